// The server's log: one line per event on standard error, filtered by a
// process-wide minimum level. Secrets (PINs, tokens, challenges) and whole
// client messages never go through here above DEBUG.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace discovery_server {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// False for an unknown name; the level then stays as it was.
bool SetLogLevel(std::string_view name);
bool LogEnabled(Level level);
void WriteLog(Level level, std::string_view message);

template <class... Args>
void Log(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (!LogEnabled(level)) return;
  WriteLog(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace discovery_server
