// Scan benchmark: builds a deterministic data set, then times a full scan
// into an empty index (every file hashed) and a rescan that finds nothing
// changed. Prints name=value lines; bench/run adds the reference figures.
//
//   tessary-bench-scan generate DIR large|small|mixed
//   tessary-bench-scan scan DIR NAME
//
// The sync benchmark (bench/run sync) uses the same generator.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "state/state.h"
#include "tracking/scanner.h"

namespace {

namespace fs = std::filesystem;

bool WriteDeterministic(const fs::path& p, uint64_t bytes, uint64_t seed) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  while (bytes > 0) {
    for (auto& w : buf) w = rng();
    size_t n = std::min<uint64_t>(bytes, buf.size() * sizeof(uint64_t));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    bytes -= n;
  }
  return ::close(fd) == 0;
}

// 2,000 files in 20 directories (two of them nested), sizes from 0 B to
// 8 MiB: every 50th file is empty, every 50th (offset 1) exactly 8 MiB, the
// rest log-uniform between 1 B and 8 MiB, so small files dominate the count
// and large ones the bytes. About 1.2 GiB in all; the fixed seed makes the
// same set every time.
int GenerateMixed(const fs::path& dir) {
  constexpr uint64_t kMax = 8ull << 20;
  std::mt19937_64 sizes(20240601);
  for (int i = 0; i < 2000; ++i) {
    const int d = i / 100;
    char name[32];
    std::snprintf(name, sizeof name, "d%d", d);
    fs::path sub = dir / name;
    if (d % 10 == 9) sub /= "nested";
    fs::create_directories(sub);
    const double u = static_cast<double>(sizes() >> 11) * 0x1.0p-53;  // [0, 1)
    uint64_t size = static_cast<uint64_t>(std::exp2(u * 23.0));       // [1, 8 MiB)
    if (i % 50 == 0) size = 0;
    if (i % 50 == 1) size = kMax;
    std::snprintf(name, sizeof name, "m%d.dat", i);
    if (!WriteDeterministic(sub / name, size, static_cast<uint64_t>(i) + 100000)) {
      return 1;
    }
  }
  return 0;
}

int Generate(const fs::path& dir, const std::string& kind) {
  fs::create_directories(dir);
  if (kind == "large") return WriteDeterministic(dir / "large.bin", 1ull << 30, 1) ? 0 : 1;
  if (kind == "mixed") return GenerateMixed(dir);
  if (kind != "small") return 2;
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = dir / ("dir" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) {
      if (!WriteDeterministic(sub / ("file" + std::to_string(f) + ".dat"), 4096,
                              static_cast<uint64_t>(d * 100 + f + 7))) {
        return 1;
      }
    }
  }
  return 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Scan(const fs::path& dir, const std::string& name) {
  // The per-item diagnostic lines would measure the terminal, not the scan.
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);
  ::close(devnull);
  const fs::path work = fs::temp_directory_path() / ("tessary-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto db = state::DB::Open(work / "state.db");
  if (!db) {
    std::fprintf(stdout, "error=%s\n", db.error().message.c_str());
    return 1;
  }
  core::Folder folder;
  folder.id = core::FolderId("bench");
  folder.label = "bench";
  folder.local_path = fs::absolute(dir).string();
  (void)(*db)->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                    {"bench", "bench", folder.local_path});
  tracking::Scanner::Options o;
  o.first_temp_cleanup = std::chrono::hours(1);
  tracking::Scanner scanner(**db, o);

  uint64_t bytes = 0, files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      bytes += e.file_size();
      ++files;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  auto cold = scanner.ScanFolder(folder);
  const double cold_s = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  auto warm = scanner.ScanFolder(folder);
  const double warm_s = Seconds(t0);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%s_files=%llu\n", name.c_str(), static_cast<unsigned long long>(files));
  std::printf("%s_bytes=%llu\n", name.c_str(), static_cast<unsigned long long>(bytes));
  std::printf("%s_cold_changes=%lld\n", name.c_str(), static_cast<long long>(cold.value_or(-1)));
  std::printf("%s_cold_seconds=%.4f\n", name.c_str(), cold_s);
  std::printf("%s_cold_mb_per_s=%.1f\n", name.c_str(), bytes / 1e6 / cold_s);
  std::printf("%s_cold_files_per_s=%.0f\n", name.c_str(), files / cold_s);
  std::printf("%s_rescan_changes=%lld\n", name.c_str(), static_cast<long long>(warm.value_or(-1)));
  std::printf("%s_rescan_seconds=%.4f\n", name.c_str(), warm_s);
  std::printf("%s_rescan_files_per_s=%.0f\n", name.c_str(), files / warm_s);
  std::printf("%s_max_rss_kb=%ld\n", name.c_str(), ru.ru_maxrss);
  std::fflush(stdout);
  (*db)->Close();
  fs::remove_all(work);
  return cold && warm ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return Generate(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0) return Scan(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s generate DIR large|small|mixed | scan DIR NAME\n", argv[0]);
  return 2;
}
