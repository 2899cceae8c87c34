// A depth-first walk of a directory tree in lexical order of names that never
// follows symbolic links: a link is reported as itself.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tracking {

enum class WalkStep { kContinue, kSkipDir };

struct WalkEntry {
  const std::filesystem::path& full;
  std::string_view rel;    // "/"-separated below the walk's base; "" for the start
  const struct stat* st;   // lstat of the entry; null when `err` is set
  int err;                 // errno of lstat, or of reading a directory's entries
  bool listing_failed;     // the directory itself was reported before; its entries cannot be read
};

// Visits `start` (with `start_rel` as its relative path) and everything below
// it. A directory is reported before its entries; when its entries cannot be
// read it is reported a second time with listing_failed set and `err`.
// Returning kSkipDir for a directory skips its entries. With `follow_start`
// the start itself may be a link to a directory (a folder root kept
// elsewhere); nothing below it is ever followed.
void Walk(const std::filesystem::path& start, const std::string& start_rel, bool follow_start,
          const std::function<WalkStep(const WalkEntry&)>& visit);

// "a/b" + "c" -> "a/b/c"; "" + "c" -> "c".
std::string JoinRel(std::string_view parent, std::string_view name);

}  // namespace tracking
