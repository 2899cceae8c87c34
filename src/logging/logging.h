// The node logger: one process-wide instance, created by Init, that every
// component logs through with a level, a category in capitals and a message.
//
// A line that passes the minimum level goes, in this order and under one
// mutex, to standard output, to "tessary.log" in the data directory (rotated
// at 10 MiB, keeping .1 .. .3), and to a bounded queue that the control API
// streams live. The queue offer never waits: a slow reader loses entries, the
// console and the file do not.
//
// Thread safety: every function and member may be called from any thread.
// The process-wide instance is never destroyed, so threads that still log
// while the process exits never touch a dead object.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/queue.h"
#include "core/time.h"

namespace logging {

inline constexpr std::string_view kDebug = "DEBUG";
inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kError = "ERROR";

inline constexpr std::string_view kLogFileName = "tessary.log";
inline constexpr int64_t kRotateBytes = 10 * 1024 * 1024;
inline constexpr size_t kEntryQueueCapacity = 100;

// DEBUG 0, INFO 1, WARN 2, ERROR 3; any other text (lower case included)
// ranks as INFO.
int LevelRank(std::string_view level);

struct LogEntry {
  core::TimePoint timestamp;
  std::string level;
  std::string message;
  std::string category;
};
// {"timestamp": RFC 3339 text, "level", "message", "category"}
std::string LogEntryJson(const LogEntry& e);

class Logger {
 public:
  struct Options {
    int64_t rotate_bytes = kRotateBytes;
    int console_fd = 1;  // standard output
  };

  // Creates `dir` (0755) and opens tessary.log in it for appending (0644).
  static core::Result<std::unique_ptr<Logger>> Open(const std::filesystem::path& dir,
                                                    Options options);
  static core::Result<std::unique_ptr<Logger>> Open(const std::filesystem::path& dir) {
    return Open(dir, Options{});
  }
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(std::string_view level) const;
  // Emits an already formatted message.
  void Write(std::string_view level, std::string_view category, std::string_view message);

  void SetLevel(std::string level);
  std::string GetLevel() const;

  // Read by exactly one consumer, the live log stream.
  core::BoundedQueue<LogEntry>& entries() { return entries_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Logger(std::filesystem::path path, int fd, int64_t size, Options options);
  void RotateLocked();

  // Constant after construction.
  const std::filesystem::path path_;
  const Options options_;
  core::BoundedQueue<LogEntry> entries_{kEntryQueueCapacity};

  mutable std::mutex mu_;
  // Guarded by mu_. fd_ is -1 while a failed rotation left no file open, so
  // no line can ever reach a file that was already rotated away.
  int fd_;
  int64_t current_size_;
  std::string min_level_{kInfo};
};

// --- The process-wide instance -------------------------------------------

// Only the first successful call does anything; later calls succeed at once.
core::Result<void> Init(const std::filesystem::path& dir);
core::Result<void> Init(const std::filesystem::path& dir, Logger::Options options);
// The instance, or nullptr before Init succeeded.
Logger* Global();
// Ignored before Init.
void SetLogLevel(std::string level);
// "INFO" before Init.
std::string GetLogLevel();

// Before Init every level is printed to standard output as
// "[LEVEL] CATEGORY: message".
void Emit(std::string_view level, std::string_view category, std::string_view message);

template <class... Args>
void Log(std::string_view level, std::string_view category, fmt::format_string<Args...> f,
         Args&&... args) {
  Logger* l = Global();
  // Filtered calls return before anything is formatted.
  if (l != nullptr && !l->Enabled(level)) return;
  Emit(level, category, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Debug(std::string_view category, fmt::format_string<Args...> f, Args&&... args) {
  Log(kDebug, category, f, std::forward<Args>(args)...);
}
template <class... Args>
void Info(std::string_view category, fmt::format_string<Args...> f, Args&&... args) {
  Log(kInfo, category, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warn(std::string_view category, fmt::format_string<Args...> f, Args&&... args) {
  Log(kWarn, category, f, std::forward<Args>(args)...);
}
template <class... Args>
void Error(std::string_view category, fmt::format_string<Args...> f, Args&&... args) {
  Log(kError, category, f, std::forward<Args>(args)...);
}

}  // namespace logging
