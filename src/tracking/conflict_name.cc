#include "tracking/conflict_name.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tracking {
namespace {

// A peer's name as it may appear inside a file name: no separators, no NUL,
// no leading dots (which would hide the copy or climb directories).
std::string SafeNamePart(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '/' && c != '\0') out += c;
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? "peer" : out;
}

// The first `max` bytes of `s`, never ending inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Longest file name the file systems we run on accept, in bytes.
constexpr size_t kNameMax = 255;

}  // namespace

std::string ConflictName(const std::string& path, std::string_view peer_name, core::TimePoint now) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = path.substr(0, base);
  const std::string_view name = std::string_view(path).substr(base);
  const size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = stem.size() == name.size() ? std::string_view{} : name.substr(dot);
  std::time_t t = static_cast<std::time_t>(core::ToUnixSeconds(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The name must stay a name: the peer's part gives way first, then an
  // extension too long to keep, then the stem, each cut on a character.
  const size_t fixed = std::string_view(".conflict-").size() + 1 + stamp.size();
  const std::string peer = SafeNamePart(peer_name);
  if (ext.size() + fixed + 4 > kNameMax) ext = {};
  const size_t room = kNameMax - fixed - ext.size();
  std::string_view peer_part =
      Utf8Prefix(peer, std::max<size_t>(4, room - std::min(room, stem.size())));
  stem = Utf8Prefix(stem, room - peer_part.size());
  return fmt::format("{}{}.conflict-{}-{}{}", dir, stem, peer_part, stamp, ext);
}

// `name` with "-n" before its extension (n > 0), or `name` itself.
std::string Numbered(const std::string& name, int n) {
  if (n == 0) return name;
  const size_t dot = name.rfind('.');
  const size_t at = dot != std::string::npos && dot > 0 ? dot : name.size();
  std::string out = name;
  out.insert(at, fmt::format("-{}", n));
  return out;
}

std::string ConflictFileName(std::string_view rel, std::string_view peer_name,
                             core::TimePoint now) {
  const size_t slash = rel.rfind('/');
  return ConflictName(std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1)),
                      peer_name, now);
}

core::Result<std::string> MoveAside(int dir_fd, const std::string& name, const std::string& copy) {
  for (int n = 0; n < 100; ++n) {
    const std::string candidate = Numbered(copy, n);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno == ENOENT) return std::string();
    if (errno != EEXIST) return std::unexpected(core::ErrnoError(errno, "keep " + name + " aside"));
  }
  return core::Fail(core::Errc::kIo, "no free name to keep " + name + " aside");
}

}  // namespace tracking
