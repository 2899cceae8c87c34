/*
 * Walks a tree depth first and hands each entry, or the errno that kept it from being read, to a
 * visitor. A directory is visited before its names are listed, so kSkipDir returned there prunes
 * it; the visitor's other results are ignored. Errors do not stop the walk, which goes on with the
 * next sibling.
 */
#include "tracking/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tracking {
namespace {

// Names in a directory, sorted. Returns an errno value on failure.
// Only the walk's start may be opened through a link.
int ListNames(const std::filesystem::path& dir, bool follow, std::vector<std::string>& names) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    // Until fdopendir succeeds the descriptor is ours to close; afterwards closedir does it.
    return e;
  }
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, so errno must be zero before each call
    // to tell them apart.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return e;
}

void WalkDir(const std::filesystem::path& full, const std::string& rel, const struct stat& st,
             bool follow, const std::function<WalkStep(const WalkEntry&)>& visit) {
  if (visit(WalkEntry{full, rel, &st, 0, false}) == WalkStep::kSkipDir) return;
  std::vector<std::string> names;
  if (int e = ListNames(full, follow, names); e != 0) {
    // The directory's second visit, with the flag set; a partly read listing is discarded.
    visit(WalkEntry{full, rel, &st, e, true});
    return;
  }
  for (const std::string& name : names) {
    const std::filesystem::path child = full / name;
    const std::string child_rel = JoinRel(rel, name);
    struct stat cst {};
    // lstat keeps a link to a directory from being descended into, which also rules out link
    // cycles.
    if (::lstat(child.c_str(), &cst) != 0) {
      visit(WalkEntry{child, child_rel, nullptr, errno, false});
      continue;
    }
    if (S_ISDIR(cst.st_mode)) {
      WalkDir(child, child_rel, cst, /*follow=*/false, visit);
    } else {
      visit(WalkEntry{child, child_rel, &cst, 0, false});
    }
  }
}

}  // namespace

std::string JoinRel(std::string_view parent, std::string_view name) {
  // No leading slash at the top: "" and "a" give "a", then "a" and "b" give "a/b".
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append("/").append(name);
  return out;
}

void Walk(const std::filesystem::path& start, const std::string& start_rel, bool follow_start,
          const std::function<WalkStep(const WalkEntry&)>& visit) {
  struct stat st {};
  if ((follow_start ? ::stat(start.c_str(), &st) : ::lstat(start.c_str(), &st)) != 0) {
    visit(WalkEntry{start, start_rel, nullptr, errno, false});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    visit(WalkEntry{start, start_rel, &st, 0, false});
    return;
  }
  WalkDir(start, start_rel, st, follow_start, visit);
}

}  // namespace tracking
