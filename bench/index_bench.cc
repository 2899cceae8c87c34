// Index exchange benchmark: the cost of one index exchange and the plans it
// starts between two nodes in this process, each with its own SQLite file,
// peer server and engine, over real gRPC/TLS on loopback. Both folders list
// the same N entries (nothing to move), so what is measured is exchanging,
// storing and planning:
//   whole   the first exchange: each side's whole index to the other, both
//           stored, both sides plan every path;
//   delta1  one file changed on one side afterwards: the exchange carries
//           that entry alone, both sides plan that path, the file crosses;
//   idle    rounds with nothing changed: CPU per round (both nodes) and the
//           resident memory afterwards.
// Peak resident memory is the process's (both nodes), reset between the two
// measurements through /proc/self/clear_refs.
//
//   tessary-bench-index DIR N
//
// DIR keeps prepared databases of N entries between runs.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "p2p/credentials.h"
#include "p2p/server.h"
#include "state/file_index.h"
#include "state/state.h"
#include "sync/engine.h"
#include "tracking/stats.h"

namespace {

namespace fs = std::filesystem;
constexpr char kFolder[] = "f0000000-0000-4000-8000-00000000b001";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tessary-bench-index: %s\n", what.c_str());
  std::exit(1);
}

long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
long PeakRssKb() { return StatusKb("VmHWM:"); }

// CPU seconds this process has used, all threads.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void ResetPeakRss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Identity {
  core::PeerId id;
  crypto::Keypair keys;
  p2p::TlsIdentity tls;
};

Identity MakeIdentity(const std::string& cn) {
  Identity d;
  d.id = core::PeerId(cn);
  auto k = crypto::GenerateKeypair();
  if (!k) Die("keys");
  d.keys = *k;
  auto pem = crypto::GenerateTlsCertificate(d.keys, cn);
  if (!pem) Die("certificate");
  d.tls = p2p::TlsIdentity{pem->certificate, pem->private_key};
  return d;
}

// Both databases get the same N entries: 1,000 directories of N/1,000
// files, contents that exist only as hashes (nothing is read from disk).
void Prepare(const fs::path& db_path, int64_t n) {
  auto db = state::DB::Open(db_path);
  if (!db) Die(db.error().message);
  std::vector<state::ScannedItem> items;
  items.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "d%03lld/f%07lld", static_cast<long long>(i % 1000),
                  static_cast<long long>(i));
    items.push_back({path, 1'700'000'000, 100, crypto::Sha256Hex(path), false, {}});
  }
  (void)(*db)->Exec("INSERT OR IGNORE INTO folders (id, label, local_path) VALUES (?, 'f', '/')",
                    {kFolder});
  if (auto r = state::FileIndex(**db).UpsertScanned(core::FolderId(kFolder), items); !r) {
    Die(r.error().message);
  }
}

class Side {
 public:
  Side(const fs::path& dir, const Identity& me, const Identity& other)
      : dir_(dir), me_(me), other_(other) {
    auto db = state::DB::Open(dir_ / "state.db");
    if (!db) Die(db.error().message);
    db_ = std::move(*db);
    fs::create_directories(root());
    (void)db_->Exec("UPDATE folders SET local_path = ? WHERE id = ?", {root().string(), kFolder});
    (void)db_->Exec("INSERT OR REPLACE INTO devices (peer_id, name, public_key, paired_at) VALUES "
                    "(?, 'other', ?, 1)",
                    {other_.id.str(), other_.keys.PublicKeyString()});
    (void)db_->Exec("INSERT OR IGNORE INTO folder_shares (folder_id, peer_id, shared_at) VALUES "
                    "(?, ?, 1)",
                    {kFolder, other_.id.str()});
    stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
    std::ofstream(dir_ / "cert.pem") << me_.tls.certificate_pem;
    std::ofstream(dir_ / "key.pem") << me_.tls.private_key_pem;
  }
  ~Side() {
    if (server_) server_->Shutdown();
  }

  // Listens on a free loopback port.
  int Serve() {
    p2p::Server::Options o;
    o.node_id = me_.id;
    o.node_name = "bench";
    o.db = db_.get();
    o.stats = stats_.get();
    o.path_locks = &locks_;
    o.cert_path = (dir_ / "cert.pem").string();
    o.key_path = (dir_ / "key.pem").string();
    o.on_index_stored = [this](const core::PeerId&, const core::FolderId&) {
      if (auto r = engine_->ProcessStoredIndex(folder()); !r) Die(r.error().message);
      std::lock_guard lock(mu_);
      ++passive_;
      cv_.notify_all();
    };
    server_ = std::make_unique<p2p::Server>(std::move(o));
    if (auto r = server_->Start("127.0.0.1:0"); !r) Die(r.error().message);
    return server_->port();
  }

  void Connect(int other_port) {
    stub_ = p2p::Tessary::NewStub(p2p::Dial("127.0.0.1:" + std::to_string(other_port), me_.tls,
                                            other_.id, other_.keys.public_key));
    sync_engine::PeerLink link;
    link.client = stub_.get();
    link.db = db_.get();
    link.stats = stats_.get();
    link.path_locks = &locks_;
    link.peer_id = other_.id;
    link.peer_name = "other";
    link.features = &features_;
    engine_ = std::make_unique<sync_engine::Engine>(link, semaphore_);
  }

  void Sync() { (void)engine_->StartSync(folder()); }
  // Waits until the other side's exchanges have been planned here `n` times.
  void WaitPassive(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return passive_ >= n; });
  }
  int passive() {
    std::lock_guard lock(mu_);
    return passive_;
  }
  state::DB& db() { return *db_; }
  fs::path root() const { return dir_ / "folder"; }
  sync_engine::SyncFolder folder() const {
    return {core::Folder{core::FolderId(kFolder), "f", root().string(), {}, 0, 0}, kFolder};
  }

 private:
  fs::path dir_;
  Identity me_, other_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::StatsTracker> stats_;
  tracking::PathLocks locks_;
  sync_engine::PeerFeatures features_;
  sync_engine::Semaphore semaphore_{4};
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  std::unique_ptr<sync_engine::Engine> engine_;
  std::unique_ptr<p2p::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passive_ = 0;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: tessary-bench-index DIR N");
  const fs::path dir = argv[1];
  const int64_t n = std::stoll(argv[2]);
  const fs::path prepared = dir / ("prepared-" + std::to_string(n) + ".db");
  if (!fs::exists(prepared)) {
    fs::create_directories(dir);
    Prepare(dir / "preparing.db", n);
    fs::rename(dir / "preparing.db", prepared);
  }
  const fs::path work = dir / "work";
  fs::remove_all(work);
  for (const char* side : {"a", "b"}) {
    fs::create_directories(work / side);
    fs::copy_file(prepared, work / side / "state.db");
  }

  const Identity a_id = MakeIdentity("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const Identity b_id = MakeIdentity("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  Side a(work / "a", a_id, b_id);
  Side b(work / "b", b_id, a_id);
  const int a_port = a.Serve(), b_port = b.Serve();
  a.Connect(b_port);
  b.Connect(a_port);

  ResetPeakRss();
  auto t0 = std::chrono::steady_clock::now();
  a.Sync();
  b.WaitPassive(1);
  const double whole_s = Since(t0);
  const long whole_kb = PeakRssKb();

  // One file changed on a, as its scanner would record it.
  const std::string content = "changed";
  std::ofstream(a.root() / "changed.txt") << content;
  struct stat st {};
  ::stat((a.root() / "changed.txt").c_str(), &st);
  ResetPeakRss();
  t0 = std::chrono::steady_clock::now();
  if (auto r = a.db().UpdateFile(core::FolderId(kFolder), "changed.txt",
                                 static_cast<int64_t>(content.size()), st.st_mtim.tv_sec,
                                 crypto::Sha256Hex(content), false, 0644);
      !r) {
    Die(r.error().message);
  }
  const int before = b.passive();
  a.Sync();
  b.WaitPassive(before + 1);
  const double delta_s = Since(t0);
  const long delta_kb = PeakRssKb();
  if (!fs::exists(b.root() / "changed.txt")) Die("the changed file did not arrive");

  // Settle: the rows the last transfer wrote are planned once more.
  a.Sync();
  a.Sync();
  constexpr int kIdleRounds = 20;
  const double cpu0 = CpuSeconds();
  for (int i = 0; i < kIdleRounds; ++i) a.Sync();
  const double idle_cpu = (CpuSeconds() - cpu0) / kIdleRounds;
  ::malloc_trim(0);
  const long idle_kb = StatusKb("VmRSS:");

  std::printf("index_%lld_whole_seconds=%.4f\n", static_cast<long long>(n), whole_s);
  std::printf("index_%lld_whole_max_rss_kb=%ld\n", static_cast<long long>(n), whole_kb);
  std::printf("index_%lld_delta1_seconds=%.4f\n", static_cast<long long>(n), delta_s);
  std::printf("index_%lld_delta1_max_rss_kb=%ld\n", static_cast<long long>(n), delta_kb);
  std::printf("index_%lld_idle_round_cpu_seconds=%.5f\n", static_cast<long long>(n), idle_cpu);
  std::printf("index_%lld_idle_rss_kb=%ld\n", static_cast<long long>(n), idle_kb);
  return 0;
}
