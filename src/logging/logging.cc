/*
 * Writes log lines to the console, to a size-limited file and to a queue for live readers.
 * Logger::Write does all three under mu_ and lets RotateLocked shift the files once the counted
 * size reaches the limit. The free functions go through one global pointer that Init sets once;
 * until then Emit prints straight to standard output.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/util.h"

namespace logging {
namespace {

// Writes all of `data`, retrying short writes; returns the bytes written.
int64_t WriteAll(int fd, std::string_view data) {
  // Counts what really reached the descriptor, so a write that fails halfway still reports its
  // first part and the size count for rotation stays true.
  int64_t total = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal that interrupts the call before any byte is written is not a failure; the same data
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return total;
}

// O_APPEND puts each write at the end of the file and keeps lines from earlier runs; O_CLOEXEC
// keeps the descriptor out of programs the process executes.
int OpenLogFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

int LevelRank(std::string_view level) {
  if (level == kDebug) return 0;
  if (level == kWarn) return 2;
  if (level == kError) return 3;
  return 1;
}

std::string LogEntryJson(const LogEntry& e) {
  nlohmann::json j{{"timestamp", core::FormatRfc3339Nano(e.timestamp)},
                   {"level", e.level},
                   {"message", e.message},
                   {"category", e.category}};
  return j.dump();
}

core::Result<std::unique_ptr<Logger>> Logger::Open(const std::filesystem::path& dir,
                                                   Options options) {
  if (auto ok = util::MakeDirs(dir, 0755); !ok) return std::unexpected(ok.error());
  std::filesystem::path path = dir / kLogFileName;
  int fd = OpenLogFile(path);
  if (fd < 0) return std::unexpected(core::ErrnoError(errno, "open " + path.string()));
  // The count starts at the size of the existing file, so rotation also works across restarts. If
  // fstat fails it starts at 0.
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return std::unique_ptr<Logger>(new Logger(std::move(path), fd, size, options));
}

Logger::Logger(std::filesystem::path path, int fd, int64_t size, Options options)
    : path_(std::move(path)), options_(options), fd_(fd), current_size_(size) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

bool Logger::Enabled(std::string_view level) const {
  std::lock_guard lock(mu_);
  return LevelRank(level) >= LevelRank(min_level_);
}

void Logger::Write(std::string_view level, std::string_view category, std::string_view message) {
  std::lock_guard lock(mu_);
  // Checked again although Log asks Enabled first: the level may change in between, and Emit can
  // be called directly.
  if (LevelRank(level) < LevelRank(min_level_)) return;
  const core::TimePoint now = core::Clock::now();
  WriteAll(options_.console_fd, fmt::format("[{}] [{}] {}\n", level, category, message));
  // Only bytes written to the file count towards rotation, not those sent to the console.
  if (fd_ >= 0) {
    current_size_ += WriteAll(fd_, fmt::format("{} [{}] [{}] {}\n", core::FormatRfc3339Seconds(now),
                                               level, category, message));
  }
  // Runs after the write, so the line that crosses the limit stays in the old file.
  RotateLocked();
  entries_.TryPush(LogEntry{now, std::string(level), std::string(message), std::string(category)});
}

// The caller must hold mu_; the function swaps fd_ and current_size_.
void Logger::RotateLocked() {
  if (current_size_ < options_.rotate_bytes) return;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const std::string base = path_.string();
  // Goes from the highest number down so that no file is overwritten before it has moved: .2
  // becomes .3, replacing the old .3, then .1 becomes .2, and the live file becomes .1.
  for (int i = 2; i >= 1; --i) {
    ::rename(fmt::format("{}.{}", base, i).c_str(), fmt::format("{}.{}", base, i + 1).c_str());
  }
  ::rename(base.c_str(), (base + ".1").c_str());
  int fd = OpenLogFile(path_);
  // On failure fd_ stays -1: lines reach the console and the queue only, and
  // the next line tries the rotation again.
  if (fd < 0) return;
  fd_ = fd;
  current_size_ = 0;
}

void Logger::SetLevel(std::string level) {
  std::lock_guard lock(mu_);
  min_level_ = std::move(level);
}

std::string Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return min_level_;
}

// --- Process-wide instance --------------------------------------------------

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_init_mu;
}  // namespace

core::Result<void> Init(const std::filesystem::path& dir) { return Init(dir, Logger::Options{}); }

core::Result<void> Init(const std::filesystem::path& dir, Logger::Options options) {
  std::lock_guard lock(g_init_mu);
  // Checked under g_init_mu, so two threads calling at once can't both open a logger. After a
  // failed Open the pointer is still null and a later call may try again.
  if (g_logger.load() != nullptr) return {};
  auto logger = Logger::Open(dir, options);
  if (!logger) return std::unexpected(logger.error());
  // Deliberately never freed: see the header.
  g_logger.store(logger->release());
  return {};
}

Logger* Global() { return g_logger.load(std::memory_order_acquire); }

void SetLogLevel(std::string level) {
  if (Logger* l = Global()) l->SetLevel(std::move(level));
}

std::string GetLogLevel() {
  if (Logger* l = Global()) return l->GetLevel();
  return std::string(kInfo);
}

void Emit(std::string_view level, std::string_view category, std::string_view message) {
  if (Logger* l = Global()) {
    l->Write(level, category, message);
    return;
  }
  WriteAll(STDOUT_FILENO, fmt::format("[{}] {}: {}\n", level, category, message));
}

}  // namespace logging
