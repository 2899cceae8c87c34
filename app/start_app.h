// Brings the node up in its fixed order and keeps it running.
#pragma once

#include <filesystem>
#include <stop_token>

#include "app/shell.h"

namespace app {

inline constexpr const char* kDataDirName = ".tessary";

// The data directory: ".tessary" under the home directory, or relative to
// the working directory when no home directory is known.
std::filesystem::path DataDir();

// Runs on a thread of its own. Returns when `stop` is requested (after
// closing what it built), or at once after a start-up failure, having asked
// the shell to quit.
void StartApp(Shell& shell, std::stop_token stop);

}  // namespace app
