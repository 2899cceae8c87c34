// Which files and directories of a synced folder are neither indexed nor
// watched.
//
// A folder may hold ".tessaryignore" at its root, one glob per line. Two rule
// sets come out of it, and they deliberately differ:
//   - the scanner's (IgnorePatterns): its built-in list extended by the file,
//     matched per element, with "dir/" patterns for ancestors;
//   - the watcher's (WatcherPatternsFor / WatcherShouldIgnore): the file's
//     patterns instead of its built-in list, matched against the base name,
//     the relative path, or as a leading directory of it.
// Both always ignore the node's own transfer temporaries (any base name
// containing ".tmp-tessary"), whatever the patterns say.
//
// Everything here is a pure function of its arguments or of the ignore file
// as read at call time; all of it may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tracking {

inline constexpr std::string_view kIgnoreFileName = ".tessaryignore";
// Any base name containing this is one of our own temporaries.
inline constexpr std::string_view kTempMarker = ".tmp-tessary";
// A line longer than this ends the reading of the ignore file; the patterns
// before it stay in effect.
inline constexpr size_t kMaxIgnoreLineBytes = 64 * 1024;

// Shell-style matching of one name, with these meta-characters:
//   *       any run of characters other than "/", also the empty one
//   ?       exactly one character other than "/"
//   [set]   one character of the set; items are characters and ranges
//           "lo-hi" (lo <= hi). "[^set]" matches any character outside it
//           ("!" is an ordinary character). A literal "]", "-", "^" at the
//           start, or "\" inside a set must be quoted with a backslash. The
//           set is a plain character set: "[^a]" also matches "/".
//   \c      the character c itself, also inside a set
// Characters are UTF-8 code points; a byte that is not part of valid UTF-8
// counts as a character of its own. The whole name must match.
//
// A malformed pattern (an unclosed or empty "[...]", a range whose ends are
// reversed or missing, a trailing backslash) matches nothing, even where a
// lenient reading would have matched. Time is O(pattern x name): no pattern
// can make it blow up.
bool GlobMatch(std::string_view pattern, std::string_view name);

// ---- Scanner rules ----------------------------------------------------------

// The built-in scanner patterns, always first in IgnorePatterns::patterns.
const std::vector<std::string>& ScannerDefaultPatterns();

struct IgnorePatterns {
  // Built-ins first, then the ignore file's patterns in file order.
  std::vector<std::string> patterns;

  // `rel` is relative to the folder root with "/" separators and no leading
  // or trailing "/". For each pattern, the first one that matches decides:
  //   "p/"         p matches an ancestor element of rel (not rel's own base
  //                name: "build/" hides what is below build, not build);
  //   p without /  p matches the base name of rel, at any depth;
  //   p with /     p matches all of rel, or rel begins with p as plain text
  //                (so "docs/draft" also hides "docs/draft.txt").
  bool ShouldIgnore(std::string_view rel) const;
};

// Reads `root`/.tessaryignore afresh on every call, so an edit takes effect
// at the next full scan. Lines are trimmed at both ends; empty lines and lines
// starting with "#" are skipped. A missing or unreadable file leaves the
// built-ins only; a read error part way keeps what was read before it.
IgnorePatterns LoadIgnorePatterns(const std::filesystem::path& root);

// ---- Watcher rules ----------------------------------------------------------

// The watcher's list used when a folder has no ignore file.
const std::vector<std::string>& WatcherDefaultPatterns();

// The watcher's list for a folder: the ignore file's patterns alone when the
// file can be opened (possibly none at all), otherwise WatcherDefaultPatterns.
// Logs which of the two it chose under "WATCHER".
std::vector<std::string> WatcherPatternsFor(const std::filesystem::path& root);

// Whether the watcher ignores `full_path` in the folder at `root`, given that
// folder's list. The path relative to the root is worked out lexically ("."
// and ".." elements and repeated "/" are resolved as text, links are not
// followed); a path that is not the root itself or below it is never ignored,
// except for the temporaries rule, which comes first. Each pattern ignores the
// path if it matches its base name or its relative path R, or if R equals it
// or begins with it followed by "/". An empty list ignores nothing else.
bool WatcherShouldIgnore(const std::vector<std::string>& patterns, std::string_view root,
                         std::string_view full_path);

}  // namespace tracking
