// tessary-testpeer: one peer without the rest of the node, so tests,
// benchmarks and tools can run several peers as processes on one machine.
//
//   tessary-testpeer --data DIR --listen HOST:PORT [--folder ID=PATH]...
//                    [--pair PEERID=BASE64KEY]... [--share FOLDERID=PEERID]...
//
// DIR holds config.json, cert.pem, key.pem and state.db exactly as the
// node's data directory does. Prints "device=<id> key=<public key>" once it
// serves; ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/time.h"
#include "logging/logging.h"
#include "p2p/server.h"
#include "state/state.h"
#include "tracking/scanner.h"
#include "tracking/stats.h"
#include "tracking/watcher.h"

namespace {

namespace fs = std::filesystem;

struct Args {
  fs::path data;
  std::string listen;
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

  p2p::Server::Options po;
  po.node_id = core::PeerId(cfg->device_id);
  po.node_name = cfg->device_name;
  po.db = db->get();
  po.stats = &stats;
  po.path_locks = &locks;
  po.temp_files = &temps;
  po.cert_path = cfg->cert_path;
  po.key_path = cfg->key_path;
  p2p::Server server(po);
  if (auto started = server.Start(args.listen); !started) {
    logging::Error("P2P", "gRPC listen failed: {}", started.error().message);
    return 1;
  }
  std::printf("device=%s key=%s\n", cfg->device_id.c_str(), cfg->public_key.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  server.Shutdown();
  (*watcher)->Close();
  return 0;
}
