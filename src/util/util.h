// Small host-facing operations: addresses of this machine, file ownership,
// the home directory, and durable file replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace util {

// IPv4 addresses (dotted decimal, no port) of every interface that is up and
// not loopback, in the order the system lists them. Prints its findings on
// the diagnostic stream. Never fails: an error yields an empty list.
std::vector<std::string> GetLocalAddresses();

struct Owner {
  int64_t uid = -1;
  int64_t gid = -1;
};

// Owner and group of `path`, following a symbolic link.
core::Result<Owner> GetPathOwner(const std::filesystem::path& path);

// Gives `path` the owner and group when both are >= 0; otherwise does
// nothing. Never follows a symbolic link: a link in a synced folder gets its
// own ownership changed, never that of whatever it points at. EINTR is
// retried. Error: "chown <path>: <cause>".
core::Result<void> ApplyOwnership(const std::filesystem::path& path, int64_t uid, int64_t gid);

// The directory part of a path as text: before the last "/", "/" when that
// is the first character, "." when there is none.
std::string ParentOf(std::string_view path);

// Gives `path` the owner and group of its parent directory, so files created
// by a privileged node belong to whoever owns the folder. Succeeds without
// doing anything when the parent cannot be examined.
core::Result<void> ApplyParentOwnership(const std::filesystem::path& path);

// $HOME, or the password database's home directory for this user when HOME
// is unset or empty. Empty when neither is known.
std::filesystem::path HomeDir();

// Creates `dir` and its missing parents with `mode` (existing ones are left
// as they are).
core::Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode = 0755);

// The whole content of a regular file.
core::Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces `path` so that a crash or a full disk leaves either the old or the
// new content, never a truncated file: a temporary file with `mode` in the
// same directory, written, fsynced, renamed over `path`, and the directory
// fsynced.
core::Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode);

}  // namespace util

namespace util {

// The one policy for turning a relative path that came from outside (a peer,
// a remote index) into a path inside a folder. Refuses an empty path, ".",
// an absolute path, a NUL byte, any "." or ".." element or empty element,
// and any path whose existing part resolves through a symbolic link to a
// place outside the folder. Returns root joined with rel. The final element
// may be a link that stays inside; callers that replace it (rename over it)
// replace the link, never its target.
core::Result<std::filesystem::path> ResolveInFolder(const std::filesystem::path& root,
                                                    std::string_view rel);

}  // namespace util

namespace util {

// Folder-relative paths used through a handle of the folder root, so that
// nothing a local user swaps in between a check and a use (a directory
// replaced by a symbolic link) can lead outside the folder: every element is
// resolved beneath the root and no link is followed, the last element
// included. openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the
// kernel has it, an openat walk with O_NOFOLLOW otherwise.
//
// `rel` is "/"-separated; "" names the root itself. An element that is
// empty, "." or ".." is refused (kInvalidArgument) before any call. A link
// on the way fails with ELOOP or ENOTDIR as the kernel reports it.

// A handle of the root directory, opened for reading so it can be fsynced.
core::Result<core::UniqueFd> OpenRoot(const std::filesystem::path& root);

// openat(root_fd, rel, flags, mode) resolved beneath the root. O_NOFOLLOW
// and O_CLOEXEC are always added.
core::Result<core::UniqueFd> OpenBeneath(int root_fd, std::string_view rel, int flags,
                                         mode_t mode = 0);

// The directory `rel` beneath the root, created with `mode` where missing
// (parents too), each new one given the owner of the directory it was made
// in. Returns a handle opened for reading (usable with *at calls and fsync).
core::Result<core::UniqueFd> MakeDirsBeneath(int root_fd, std::string_view rel, mode_t mode);

// Gives the file behind `fd` the owner and group of `dir_fd`'s directory,
// when they differ: a needless chown still rewrites the inode.
core::Result<void> ApplyOwnershipOf(int dir_fd, int fd);

namespace detail {
// The walk used where openat2 is missing; exposed so tests run it on
// kernels that have openat2.
core::Result<core::UniqueFd> OpenBeneathByWalk(int root_fd, std::string_view rel, int flags,
                                               mode_t mode);
}  // namespace detail

}  // namespace util
