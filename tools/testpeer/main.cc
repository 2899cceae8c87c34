// tessary-testpeer: one peer without the rest of the node, so tests,
// benchmarks and tools can run several peers as processes on one machine.
//
//   tessary-testpeer --data DIR --listen HOST:PORT [--folder ID=PATH]...
//                    [--pair PEERID=BASE64KEY]... [--share FOLDERID=PEERID]...
//                    [--sync PEERID@HOST:PORT [--interval SECONDS]]
//
// With --sync it also runs an engine against that peer for every folder
// shared with or linked to it: at start, every interval (default 5 s) and
// whenever the watcher reports a change; indexes the peer sends are synced
// passively.
//
// DIR holds config.json, cert.pem, key.pem and state.db exactly as the
// node's data directory does. Prints "device=<id> key=<public key>" once it
// serves; ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/memory.h"
#include "core/time.h"
#include "logging/logging.h"
#include "p2p/server.h"
#include "sync/engine.h"
#include "state/state.h"
#include "tracking/scanner.h"
#include "tracking/stats.h"
#include "tracking/watcher.h"

namespace {

namespace fs = std::filesystem;

// The folders this node syncs with `peer`, each with the ID the peer knows
// it by: our own ID for a folder we share, the peer's ID for a link.
std::vector<sync_engine::SyncFolder> FoldersWith(state::DB& db, const std::string& peer) {
  std::vector<sync_engine::SyncFolder> out;
  auto add = [&](const state::Row& r) -> core::Result<void> {
    sync_engine::SyncFolder f;
    f.local.id = core::FolderId(r.Text(0));
    f.local.label = r.Text(1);
    f.local.local_path = r.Text(2);
    f.remote_id = r.Text(3);
    for (const auto& existing : out) {
      if (existing.local.id == f.local.id) return {};
    }
    out.push_back(std::move(f));
    return {};
  };
  (void)db.Query(
      "SELECT f.id, f.label, f.local_path, l.remote_folder_id FROM folder_links l JOIN folders f "
      "ON f.id = l.local_folder_id WHERE l.peer_id = ?",
      {peer}, add);
  (void)db.Query(
      "SELECT f.id, f.label, f.local_path, f.id FROM folder_shares s JOIN folders f ON f.id = "
      "s.folder_id WHERE s.peer_id = ?",
      {peer}, add);
  return out;
}

// Runs active syncs against one peer: at start, on a timer and on demand.
class SyncLoop {
 public:
  SyncLoop(state::DB& db, const sync_engine::PeerLink& link, sync_engine::Semaphore& sem,
           std::chrono::seconds interval)
      : db_(db), link_(link), engine_(link, sem), interval_(interval) {}

  // Begins the active syncs. Called once our own server listens: the first
  // index we send makes the peer push to us at once, and a push that finds
  // nobody listening sends the peer's channel into reconnect back-off.
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  // Syncs against an index the peer sent, unless a sync with this peer is
  // running right now: that one covers the same ground, and a second plan
  // made meanwhile would move the same files again.
  void Passive(const core::FolderId& local, const std::vector<core::FileMetadata>& files) {
    std::unique_lock busy(busy_mu_, std::try_to_lock);
    if (!busy.owns_lock()) {
      logging::Debug("SYNC", "Skipping passive sync of {}: a sync is running", local.str());
      return;
    }
    for (const auto& f : FoldersWith(db_, link_.peer_id.str())) {
      if (f.local.id != local) continue;
      if (auto r = engine_.ProcessRemoteIndex(files, f); !r) {
        logging::Error("SYNC", "Passive sync failed: {}", r.error().message);
      }
    }
  }
  void Trigger() {
    {
      std::lock_guard lock(mu_);
      triggered_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& f : FoldersWith(db_, link_.peer_id.str())) {
        if (stop.stop_requested()) return;
        std::lock_guard busy(busy_mu_);
        engine_.StartSync(f);
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, interval_, [&] { return triggered_; });
      triggered_ = false;
    }
  }

  state::DB& db_;
  const sync_engine::PeerLink link_;
  sync_engine::Engine engine_;
  const std::chrono::seconds interval_;
  std::mutex busy_mu_;  // held while a sync with the peer runs
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool triggered_ = false;
  std::jthread thread_;  // last: joined first
};

struct Args {
  fs::path data;
  std::string listen;
  std::string sync_peer, sync_address;
  int interval_seconds = 5;
  std::vector<std::pair<std::string, std::string>> folders, pairs, shares;
};

bool SplitEq(const std::string& s, std::pair<std::string, std::string>& out) {
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return false;
  out = {s.substr(0, eq), s.substr(eq + 1)};
  return true;
}

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    std::pair<std::string, std::string> kv;
    if (flag == "--data") {
      a.data = value;
    } else if (flag == "--listen") {
      a.listen = value;
    } else if (flag == "--sync") {
      size_t at = value.find('@');
      if (at == std::string::npos || at == 0 || at + 1 == value.size()) return false;
      a.sync_peer = value.substr(0, at);
      a.sync_address = value.substr(at + 1);
    } else if (flag == "--interval") {
      try {
        a.interval_seconds = std::stoi(value);
      } catch (const std::exception&) {
        return false;
      }
      if (a.interval_seconds <= 0) return false;
    } else if ((flag == "--folder" || flag == "--pair" || flag == "--share") && SplitEq(value, kv)) {
      (flag == "--folder" ? a.folders : flag == "--pair" ? a.pairs : a.shares).push_back(kv);
    } else {
      return false;
    }
  }
  return !a.data.empty() && !a.listen.empty();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "tessary-testpeer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  core::KeepFreedMemoryForReuse();
  Args args;
  if (!Parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s --data DIR --listen HOST:PORT [--folder ID=PATH]... "
                 "[--pair PEERID=BASE64KEY]... [--share FOLDERID=PEERID]...\n",
                 argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Standard output carries only the one line that tells callers who we are.
  logging::Logger::Options log_options;
  log_options.console_fd = STDERR_FILENO;
  (void)logging::Init(args.data, log_options);
  auto cfg = config::Load(args.data / config::kConfigFileName);
  if (!cfg) return Fail("load config: " + cfg.error().message);
  auto db = state::DB::Open(args.data / "state.db");
  if (!db) return Fail(db.error().message);

  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  std::vector<core::Folder> folders;
  for (const auto& [id, path] : args.folders) {
    const std::string abs = fs::absolute(path).lexically_normal().string();
    std::error_code ec;
    fs::create_directories(abs, ec);
    auto r = (*db)->Exec(
        "INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE "
        "SET local_path = excluded.local_path",
        {id, fs::path(abs).filename().string(), abs});
    if (!r) return Fail("add folder: " + r.error().message);
  }
  for (const auto& [peer, key] : args.pairs) {
    auto r = (*db)->Exec(
        "INSERT INTO devices (peer_id, name, public_key, paired_at, status) VALUES (?, ?, ?, ?, "
        "'paired') ON CONFLICT(peer_id) DO UPDATE SET public_key = excluded.public_key",
        {peer, "peer-" + peer.substr(0, 8), key, now});
    if (!r) return Fail("pair: " + r.error().message);
  }
  for (const auto& [folder, peer] : args.shares) {
    auto r = (*db)->Exec(
        "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, "
        "'sync', ?) ON CONFLICT(folder_id, peer_id) DO NOTHING",
        {folder, peer, now});
    if (!r) return Fail("share: " + r.error().message);
  }
  (void)(*db)->Query("SELECT id, label, local_path FROM folders", {},
                     [&](const state::Row& r) -> core::Result<void> {
                       core::Folder f;
                       f.id = core::FolderId(r.Text(0));
                       f.label = r.Text(1);
                       f.local_path = r.Text(2);
                       folders.push_back(std::move(f));
                       return {};
                     });

  tracking::StatsTracker stats(db->get());
  tracking::TempFileRegistry temps;
  tracking::ServedFiles served;
  tracking::PathLocks locks;
  tracking::Scanner::Options so;
  so.active_temps = &temps;
  tracking::Scanner scanner(**db, so);
  auto watcher = tracking::Watcher::Create(scanner);
  if (!watcher) return Fail("watcher: " + watcher.error().message);
  (*watcher)->Run();
  for (const auto& f : folders) {
    (void)(*watcher)->AddFolder(f);
    (void)scanner.ScanFolder(f);
  }

  // The peer to sync with, if any: its stored key authenticates it.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<p2p::Tessary::Stub> stub;
  sync_engine::PeerLink link;
  sync_engine::Semaphore semaphore(std::max<int64_t>(1, cfg->max_concurrent_downloads));
  if (!args.sync_peer.empty()) {
    std::string key_text;
    (void)(*db)->Query("SELECT public_key FROM devices WHERE peer_id = ?", {args.sync_peer},
                       [&](const state::Row& r) -> core::Result<void> {
                         key_text = r.Text(0);
                         return {};
                       });
    auto key = crypto::Base64Decode(key_text);
    if (!key || key->size() != crypto::kPublicKeySize) {
      return Fail("--sync names a peer without a valid --pair key");
    }
    crypto::PublicKey pk{};
    std::copy(key->begin(), key->end(), pk.begin());
    auto identity = p2p::LoadTlsIdentity(cfg->cert_path, cfg->key_path);
    if (!identity) return Fail(identity.error().message);
    channel = p2p::Dial(args.sync_address, *identity, core::PeerId(args.sync_peer), pk);
    stub = p2p::Tessary::NewStub(channel);
    link.client = stub.get();
    link.db = db->get();
    link.stats = &stats;
    link.path_locks = &locks;
    link.temp_files = &temps;
    link.served = &served;
    link.peer_id = core::PeerId(args.sync_peer);
    link.peer_name = "peer-" + args.sync_peer.substr(0, 8);
  }

  p2p::Server::Options po;
  po.node_id = core::PeerId(cfg->device_id);
  po.node_name = cfg->device_name;
  po.db = db->get();
  po.stats = &stats;
  po.path_locks = &locks;
  po.temp_files = &temps;
  po.served_files = &served;
  po.cert_path = cfg->cert_path;
  po.key_path = cfg->key_path;
  // Created before the server so a received index always finds it.
  std::unique_ptr<SyncLoop> loop;
  if (link.client != nullptr) {
    loop = std::make_unique<SyncLoop>(**db, link, semaphore,
                                      std::chrono::seconds(args.interval_seconds));
    po.on_index_received = [&loop, &link, &channel](const core::PeerId& peer,
                                                    const core::FolderId& local,
                                                    std::vector<core::FileMetadata> files) {
      if (peer != link.peer_id) return;
      // The peer just reached us, so it is up: a connection attempt that
      // failed before it started must not hold back our calls to it.
      grpc::experimental::ChannelResetConnectionBackoff(channel.get());
      (void)channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
      loop->Passive(local, files);
    };
  }
  p2p::Server server(po);
  if (auto started = server.Start(args.listen); !started) {
    logging::Error("P2P", "gRPC listen failed: {}", started.error().message);
    return 1;
  }
  std::printf("device=%s key=%s\n", cfg->device_id.c_str(), cfg->public_key.c_str());
  std::fflush(stdout);

  if (loop) {
    loop->Start();
    (*watcher)->SetOnChange([&loop](const core::FolderId&) { loop->Trigger(); });
  }

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  (*watcher)->SetOnChange(nullptr);
  // The server's index worker calls into the loop: stop it first.
  server.Shutdown();
  loop.reset();
  (*watcher)->Close();
  return 0;
}
