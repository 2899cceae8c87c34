/*
 * Collects system helpers for listing local IPv4 addresses, copying file ownership, finding the
 * home directory, creating directories, and reading or atomically replacing whole files. The rest
 * keeps a relative path inside a folder, in two ways. ResolveInFolder checks a path and returns it
 * as a path, while OpenBeneath and MakeDirsBeneath work from an open root descriptor, normally
 * obtained through OpenRoot, and return descriptors. OpenBeneath prefers the kernel's openat2 and
 * falls back to opening one element at a time; a process-wide flag remembers that choice. Failures
 * mostly come back as core::Result values carrying errno.
 */
#include "util/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/diag.h"
#include "core/fd.h"

namespace util {
namespace {

// Lets unique_ptr free the list on return. The list is released as a whole from its head, which is
// why the loops walk it with a separate pointer.
struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// "[a b c]": a list as the diagnostic lines print it.
std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    // Puts the space between items only, so an empty list prints as "[]".
    if (i) s += ' ';
    s += v[i];
  }
  return s + "]";
}

}  // namespace

// Walks the list once per interface name, so the result is grouped by interface in the order first
// seen. A failed query gives an empty list.
std::vector<std::string> GetLocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    core::Diag("Error getting network interfaces: {}", std::strerror(errno));
    return out;
  }
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  // getifaddrs yields one entry per address; count interfaces by name.
  std::vector<std::string> names;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    // A linear search keeps that first-seen order, which a sorted set would lose.
    if (a->ifa_name && std::find(names.begin(), names.end(), a->ifa_name) == names.end()) {
      names.emplace_back(a->ifa_name);
    }
  }
  core::Diag("NETWORK: Enumerating {} network interfaces...", names.size());
  for (const std::string& name : names) {
    for (ifaddrs* a = raw; a; a = a->ifa_next) {
      // ifa_addr may be null for an interface that has no address.
      if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr) continue;
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      in_addr v4{};
      if (a->ifa_addr->sa_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        // Only an IPv6 address that wraps an IPv4 one is of use here; others are skipped.
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        // The mapped IPv4 address is the last 4 of the 16 bytes, already in network order like
        // sin_addr.
        std::memcpy(&v4, v6.s6_addr + 12, 4);
      } else {
        continue;
      }
      // Drops loopback addresses set on ordinary interfaces, which the flag test above lets
      // through. In host order the first octet is the top byte: 0x7F000001 >> 24 is 127.
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v4, text, sizeof text);
      core::Diag("NETWORK: Found IPv4 on interface {}: {}", name, text);
      out.emplace_back(text);
    }
  }
  core::Diag("NETWORK: Total addresses collected: {}", ListText(out));
  return out;
}

core::Result<Owner> GetPathOwner(const std::filesystem::path& path) {
  struct stat st {};
  // Follows links, so for a link this gives the owner of its target.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(core::ErrnoError(errno, "stat " + path.string()));
  }
  return Owner{static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid)};
}

core::Result<void> ApplyOwnership(const std::filesystem::path& path, int64_t uid, int64_t gid) {
  // A negative id means there is no owner to apply, and either one cancels both. Passed on, -1
  // would tell lchown to leave that id unchanged.
  if (uid < 0 || gid < 0) return {};
  int rc;
  do {
    // lchown changes a link itself, never what it points to.
    rc = ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(core::ErrnoError(errno, "chown " + path.string()));
  return {};
}

// Works on the text alone: "a/b" gives "a", "f" gives "." and "/f" gives "/". A trailing slash
// counts as a separator, so "a/b/" gives "a/b".
std::string ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

core::Result<void> ApplyParentOwnership(const std::filesystem::path& path) {
  auto owner = GetPathOwner(ParentOf(path.string()));
  // Without a readable parent there is no owner to copy, and that is not treated as an error.
  if (!owner) return {};
  // Usually nothing to change; a needless chown still rewrites the inode.
  struct stat st {};
  // If this lstat fails, the code falls through and lchown reports the error.
  if (::lstat(path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_uid) == owner->uid &&
      static_cast<int64_t>(st.st_gid) == owner->gid) {
    return {};
  }
  return ApplyOwnership(path, owner->uid, owner->gid);
}

// HOME wins when set and not empty, then the user's passwd entry. If neither helps, the path is
// empty, which callers must expect.
std::filesystem::path HomeDir() {
  if (const char* home = ::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when there is no such user, leaving found null. The strings in pw
  // point into buf, so the directory is copied into the returned path before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

core::Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  // The common case, the directory exists already, costs one call.
  if (struct stat st {}; ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path partial;
  // Iterating "/a/b" yields "/", "a" and "b", so partial grows through "/", "/a" and "/a/b".
  for (const auto& part : dir) {
    partial /= part;
    struct stat st {};
    // stat follows links, so a link to a directory serves as one.
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(core::ErrnoError(ENOTDIR, "mkdir " + partial.string()));
      }
      continue;
    }
    // EEXIST means someone else created the entry between the stat and this call. The mode is
    // still reduced by the umask.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(core::ErrnoError(errno, "mkdir " + partial.string()));
    }
  }
  return {};
}

// Reads until end of file instead of asking for the size, so it also copes with files that grow or
// report a size of 0. An empty file gives an empty string, not an error.
core::Result<std::string> ReadFile(const std::filesystem::path& path) {
  core::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) return std::unexpected(core::ErrnoError(errno, "open " + path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal before any data arrived is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::ErrnoError(errno, "read " + path.string()));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

core::Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode) {
  const std::string dir = ParentOf(path.string());
  // The temporary file sits beside the target because rename is atomic only within one filesystem.
  // Readers see either the old content or the complete new one.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen name into tmpl, so from here on tmpl names the real file.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::ErrnoError(errno, "create temporary file in " + dir));
  bool committed = false;
  core::UniqueFd owned(fd);
  // Removes the temporary file on every early return. It holds a reference to committed, so it
  // sees the value at scope exit; the error result has been built from errno before unlink runs.
  struct Cleanup {
    const std::string& name;
    const bool& done;
    ~Cleanup() {
      if (!done) ::unlink(name.c_str());
    }
  } cleanup{tmpl, committed};

  // mkostemp creates the file readable and writable by the owner only. fchmod sets the exact mode,
  // which the umask does not reduce.
  if (::fchmod(fd, mode) != 0) return std::unexpected(core::ErrnoError(errno, "chmod " + tmpl));
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::ErrnoError(errno, "write " + tmpl));
    // A write may take less than it was given: if 4 of 10 bytes went out, the next round offers
    // the remaining 6.
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Must come before the rename, or a crash could leave the final name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return std::unexpected(core::ErrnoError(errno, "fsync " + tmpl));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    return std::unexpected(core::ErrnoError(errno, "rename " + tmpl));
  }
  // The temporary name no longer exists, so the cleanup must leave it alone.
  committed = true;
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace util

namespace util {

// Returns root joined with rel, or an error if rel is malformed or leads out of root. The text is
// checked first, then a quick test looks for links, and only if that cannot decide are the links
// resolved. Parts that do not exist yet are allowed.
core::Result<std::filesystem::path> ResolveInFolder(const std::filesystem::path& root,
                                                    std::string_view rel) {
  auto bad = [&](std::string_view why) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("unsafe path: {}", why));
  };
  if (rel.empty()) return bad("empty");
  // System calls stop at a NUL, so they would act on a shorter name than the one checked here.
  if (rel.find('\0') != std::string_view::npos) return bad("contains NUL");
  if (rel.front() == '/') return bad("absolute");
  size_t start = 0;
  // The <= matters for a trailing slash: for "a/" start becomes 2, equal to the size, and the
  // empty last element is then refused.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return bad("bad element");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Fast path, taken for nearly every path of a sync: when no element below
  // the root is a link, the path cannot leave the root, whatever the root
  // itself resolves to. One lstat per existing element instead of resolving
  // the root and the whole path again (a readlink per element of both).
  if (struct stat st {}; ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string full = root.string();
    if (full.empty() || full.back() != '/') full += '/';
    const size_t base = full.size();
    full += rel;
    bool plain = true;
    for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
      // end counts within rel, and base shifts it into full. For root "/r" and "a/b", base is 3
      // and end is 1, giving "/r/a"; the last round tests the whole path.
      const std::string prefix =
          end == std::string_view::npos ? full : full.substr(0, base + end);
      if (::lstat(prefix.c_str(), &st) != 0) {
        if (errno == ENOENT) return root / std::string(rel);  // nothing further exists
        // Any other error leaves the decision to the slower check below.
        plain = false;
      } else if (S_ISLNK(st.st_mode)) {
        plain = false;
      }
      if (!plain || end == std::string_view::npos) break;
    }
    if (plain) return root / std::string(rel);
  }
  std::error_code ec;
  // Links in the root are resolved as well, so the comparison at the end is between two real
  // paths.
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return core::Fail(core::Errc::kNotFound, "folder root: " + ec.message());
  const std::filesystem::path joined = root / std::string(rel);
  // Resolve the longest part of the path that exists; it must stay inside.
  std::filesystem::path probe = joined;
  // Climbs from the full path: if only "/r/a" exists of "/r/a/b/c", probe ends there. lstat makes
  // a dangling link count as existing, so it is not passed over.
  while (true) {
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0) break;
    if (probe == root || !probe.has_parent_path()) break;
    probe = probe.parent_path();
  }
  // weakly_canonical stops at a dangling link instead of following it, so
  // links are followed by hand (a link that leads nowhere today may lead
  // outside the moment its target appears).
  std::filesystem::path real = probe;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    // Ends chains that loop, such as two links pointing at each other.
    if (hops > 40) return bad("too many links");
    if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::filesystem::path target = std::filesystem::read_symlink(real, ec);
    if (ec) return core::Fail(core::Errc::kIo, "resolve path: " + ec.message());
    // A relative target counts from the directory holding the link: "/r/a" pointing to "../x"
    // becomes "/r/../x", which normalises to "/x" and is refused for root "/r".
    real = target.is_absolute() ? target : real.parent_path() / target;
  }
  real = std::filesystem::weakly_canonical(real, ec);
  if (ec) return core::Fail(core::Errc::kIo, "resolve path: " + ec.message());
  const std::string r = real_root.string(), p = real.string();
  // The character after the prefix must be a slash, otherwise "/database" would pass as being
  // inside "/data". A root of "/" already ends in one.
  const bool inside =
      p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
                 (r == "/" || p[r.size()] == '/'));
  if (!inside) return bad("leads outside the folder");
  // The caller gets the path in its own terms, not the resolved one.
  return joined;
}

}  // namespace util

namespace util {
namespace {

// The elements of a folder-relative path; refuses what could climb or
// alias ("", ".", "..") so both resolvers see the same set of names.
core::Result<std::vector<std::string_view>> Elements(std::string_view rel) {
  // The views point into rel's buffer and must not outlive it. An empty rel gives an empty list,
  // meaning the folder itself, whereas ResolveInFolder refuses it.
  std::vector<std::string_view> parts;
  if (rel.empty()) return parts;
  if (rel.find('\0') != std::string_view::npos) {
    return core::Fail(core::Errc::kInvalidArgument, "unsafe path: contains NUL");
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : slash - start);
    // Also catches a leading, doubled or trailing slash, since each produces an empty element.
    if (part.empty() || part == "." || part == "..") {
      return core::Fail(core::Errc::kInvalidArgument, "unsafe path: bad element");
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// O_NOFOLLOW together with O_DIRECTORY makes the open fail when the element is a link, even one to
// a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once the kernel said it has no openat2; from then on the walk is used.
std::atomic<bool> no_openat2{false};

core::Result<core::UniqueFd> OpenAt2(int root_fd, std::string_view rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // O_TMPFILE includes O_DIRECTORY's bit: compare the whole of it.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  // openat2 rejects a non-zero mode when the flags create nothing, where openat would ignore it.
  how.mode = creates ? mode : 0;
  // The kernel enforces both rules during the lookup: it may not leave root_fd, and a link in any
  // element makes it fail.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // An empty path is not valid for the call, so the folder itself is opened as ".".
  const std::string name = rel.empty() ? std::string(".") : std::string(rel);
  // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
    // EINTR is retried without limit. EAGAIN is retried only while attempt is below 8, so without
    // interruptions the ninth such answer is returned as an error.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    if (errno == ENOSYS) {
      // Relaxed order is enough: the flag only ever turns true and guards no other data. A thread
      // that misses it gets ENOSYS itself and takes the same fallback.
      no_openat2.store(true, std::memory_order_relaxed);
      return detail::OpenBeneathByWalk(root_fd, rel, flags, mode);
    }
    return std::unexpected(core::ErrnoError(errno, "open " + name));
  }
}

}  // namespace

namespace detail {

// Opens each element relative to the descriptor of the one before. For "a/b/c", a and b are opened
// as directories without following links, and only c gets the caller's flags and mode.
core::Result<core::UniqueFd> OpenBeneathByWalk(int root_fd, std::string_view rel, int flags,
                                               mode_t mode) {
  auto parts = Elements(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) {
    core::UniqueFd fd(::openat(root_fd, ".", flags | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "open ."));
    return fd;
  }
  core::UniqueFd dir;
  int at = root_fd;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string part((*parts)[i]);
    core::UniqueFd next(::openat(at, part.c_str(), kDirFlags));
    if (!next.valid()) return std::unexpected(core::ErrnoError(errno, "open " + std::string(rel)));
    dir = std::move(next);
    // Read again after the move, since dir now holds a different descriptor. dir must stay alive
    // as long as at is in use.
    at = dir.get();
  }
  const std::string last(parts->back());
  core::UniqueFd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "open " + std::string(rel)));
  return fd;
}

}  // namespace detail

// Unlike the elements below it, the root may itself be a link, so O_NOFOLLOW is left out.
core::Result<core::UniqueFd> OpenRoot(const std::filesystem::path& root) {
  core::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "open folder " + root.string()));
  return fd;
}

core::Result<core::UniqueFd> OpenBeneath(int root_fd, std::string_view rel, int flags,
                                         mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // Checked ahead of both resolvers because openat2 alone would accept "a/../b", which stays
  // beneath the root.
  if (auto parts = Elements(rel); !parts) return std::unexpected(parts.error());
  if (no_openat2.load(std::memory_order_relaxed)) {
    return detail::OpenBeneathByWalk(root_fd, rel, flags, mode);
  }
  return OpenAt2(root_fd, rel, flags, mode);
}

// Gives an open file the user and group of an open directory. Working on descriptors, it acts on
// exactly the objects the caller opened, whatever happens to their names meanwhile.
core::Result<void> ApplyOwnershipOf(int dir_fd, int fd) {
  struct stat dir {}, st {};
  // Nothing to copy from a directory we cannot examine; the file keeps ours.
  if (::fstat(dir_fd, &dir) != 0) return {};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::ErrnoError(errno, "stat"));
  // Skips the chown when both ids already match.
  if (st.st_uid == dir.st_uid && st.st_gid == dir.st_gid) return {};
  int rc;
  do {
    rc = ::fchown(fd, dir.st_uid, dir.st_gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(core::ErrnoError(errno, "chown"));
  return {};
}

// Returns a descriptor for the last directory of rel, creating what is missing on the way. An
// empty rel gives the root.
core::Result<core::UniqueFd> MakeDirsBeneath(int root_fd, std::string_view rel, mode_t mode) {
  // The common case, the directory exists already, costs one call.
  if (auto fd = OpenBeneath(root_fd, rel, O_RDONLY | O_DIRECTORY); fd) return fd;
  auto parts = Elements(rel);
  if (!parts) return std::unexpected(parts.error());
  // Opens the root a second time to get a descriptor this function owns, so at can be replaced at
  // each step without touching the caller's root_fd.
  auto dir = OpenBeneath(root_fd, "", O_RDONLY | O_DIRECTORY);
  if (!dir) return dir;
  core::UniqueFd at = std::move(*dir);
  std::string so_far;
  for (const std::string_view p : *parts) {
    const std::string part(p);
    so_far += so_far.empty() ? part : "/" + part;
    core::UniqueFd next(::openat(at.get(), part.c_str(), kDirFlags));
    // Only a missing element is created. A link or a plain file in its place fails with another
    // error and ends the walk below.
    if (!next.valid() && errno == ENOENT) {
      // With EEXIST another process was faster; the open that follows decides whether its entry is
      // a directory.
      if (::mkdirat(at.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(core::ErrnoError(errno, "mkdir " + so_far));
      }
      next = core::UniqueFd(::openat(at.get(), part.c_str(), kDirFlags));
      if (next.valid()) {
        // Each new directory takes the owner of the parent just opened, so if only a exists of
        // "a/b/c", both b and c end up with a's owner. Directories found by the first open keep
        // theirs.
        if (auto owned = ApplyOwnershipOf(at.get(), next.get()); !owned) {
          return std::unexpected(core::Wrap(owned.error(), so_far));
        }
      }
    }
    if (!next.valid()) return std::unexpected(core::ErrnoError(errno, "open " + so_far));
    // The directory just opened becomes the parent for the next element.
    at = std::move(next);
  }
  return at;
}

}  // namespace util
