// The plain diagnostic stream: lines on standard error stamped with the local
// date and time ("2026/12/15 12:10:39 "), outside the node logger's level
// filter, file and live stream. Used by start-up code that runs before or
// beside the logger (configuration, database set-up, scanner summaries).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace core {

// Writes one stamped line with a single write call so concurrent lines never
// interleave. A trailing newline is added when missing.
void DiagLine(std::string_view message);

template <class... Args>
void Diag(fmt::format_string<Args...> f, Args&&... args) {
  DiagLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
