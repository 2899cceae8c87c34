#include "server/discovery/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

namespace discovery_server {
namespace {

std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

bool SetLogLevel(std::string_view name) {
  Level l;
  if (name == "debug") l = Level::kDebug;
  else if (name == "info") l = Level::kInfo;
  else if (name == "warn") l = Level::kWarn;
  else if (name == "error") l = Level::kError;
  else return false;
  g_min_level.store(static_cast<int>(l));
  return true;
}

bool LogEnabled(Level level) { return static_cast<int>(level) >= g_min_level.load(); }

void WriteLog(Level level, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line;
  line.reserve(n + message.size() + 16);
  line.append(stamp, n).append(" [").append(LevelName(level)).append("] ").append(message);
  line.push_back('\n');
  // One write per line so lines from a crash handler or a second thread never
  // interleave mid-line; a failed write to stderr has nowhere to be reported.
  ssize_t w = ::write(2, line.data(), line.size());
  (void)w;
}

}  // namespace discovery_server
