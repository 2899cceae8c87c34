// Names for the copies that keep a version another one would replace.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"

namespace tracking {

// "<path without extension>.conflict-<peer>-<YYYYMMDD-HHMMSS><extension>".
// The peer's name is made safe for a file name first, so the copy always
// stays beside its original.
std::string ConflictName(const std::string& path, std::string_view peer_name, core::TimePoint now);

// The file name alone of ConflictName(rel, ...): what a copy is called in
// the directory of `rel`.
std::string ConflictFileName(std::string_view rel, std::string_view peer_name, core::TimePoint now);

// `name` with "-n" before its extension (n > 0), or `name` itself.
std::string Numbered(const std::string& name, int n);

// Renames `name` to `copy` (or a numbered variant of it) in the directory
// open as `dir_fd`, never over an existing entry. Returns the name it got,
// or "" when there was nothing at `name`.
core::Result<std::string> MoveAside(int dir_fd, const std::string& name, const std::string& copy);

}  // namespace tracking
