// The one way content from elsewhere (a peer's push or rename, a download,
// a copy of another local file) becomes a file in a folder: written beside
// its target into a temporary file created exclusively beneath the folder
// root, checked for every byte and against the announced SHA-256, flushed,
// and renamed into place only while the target is still the version the
// decision to replace it was made from.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "core/types.h"
#include "tracking/temp_files.h"

namespace tracking {

// Whether the regular file `st` describes is still the version `row` was
// indexed from: the same size and, with a known disk stamp, the same inode
// and nanosecond mtime; without one, the same whole-second mtime.
bool IsIndexedVersion(const struct stat& st, const core::FileMetadata& row);

// Is the entry at `name` in `dir_fd` still the one `base` describes? No row,
// or a tombstone, means nothing may be there. With a known disk stamp the
// inode, size and nanosecond mtime must match; without one, size and whole
// seconds against the row. A mismatch is the error IsTargetChanged accepts.
core::Result<void> CheckTarget(int dir_fd, const std::string& name,
                               const std::optional<core::FileMetadata>& base);

// The target was changed since the work was decided (a local edit): the
// local file was kept and nothing was done; the next plan decides again.
bool IsTargetChanged(const core::Error& e);
// The same refusal as a peer reports it, in its answer to a push.
bool IsPeerTargetChanged(const core::Error& e);

// Only the permission bits: set-id and sticky bits never come from elsewhere.
inline constexpr uint32_t kPermissionBits = 0777;

struct StageOptions {
  // The size the content was announced with: nothing is written past it,
  // and a commit needs every byte of it.
  int64_t size = 0;
  // The hex SHA-256 the content must have.
  std::string expected_hash;
  // Downloads use "<name>.tmp-tessary", whose leftover content a block
  // download may reuse; pushes, renames and copies a fresh name of their own
  // so concurrent writers of one path never share a file.
  bool reuse_download_temp = false;
  TempFileRegistry* registry = nullptr;  // may be null; outlives the file
  // Where, in the target's directory, a different version dated in the
  // same second as this one goes instead of being replaced: written on two
  // devices at nearly the same moment, neither is the later, and a plan
  // made before the one here appeared must not decide between them.
  // Empty: replaced as usual.
  std::string concurrent_copy_name;
};

struct FileAttrs {
  int64_t modified = 0;  // Unix seconds
  int32_t modified_nanos = 0;
  uint32_t mode = 0;  // 0: leave the default; otherwise only kPermissionBits apply
};

// Move-only. Removes its temporary file when dropped uncommitted. Not safe
// for concurrent use; one writer per object.
class StagedFile {
 public:
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;  // would drop a temporary file unseen
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Creates (or, with reuse_download_temp, reopens a plain leftover of) the
  // temporary file beside folder-relative `rel`, creating missing parent
  // directories, all beneath `root`. Refuses a target whose name is itself a
  // temporary name.
  static core::Result<StagedFile> Create(const std::filesystem::path& root, std::string_view rel,
                                         const StageOptions& options);

  // Writes `data` at `offset`; refused past the announced size.
  core::Result<void> Write(std::string_view data, int64_t offset);
  // Copies all of `in` (read from offset 0) to the same offsets; a source
  // longer than the announced size fails rather than being cut.
  core::Result<void> CopyFrom(int in);
  // Copies [offset, offset+len) of `in` to the same offsets, inside the
  // kernel where the file system allows; a source that ends before
  // offset+len fails (kCorrupt) and what it did not copy stays counted
  // absent. Refused past the announced size.
  core::Result<void> CopyRange(int in, int64_t offset, int64_t len);
  // The temporary file goes with this object even if it is a download's
  // leftover: no later attempt can use it (the peer no longer has the file).
  void Abandon() { keep_ = false; }
  // Counts [offset, offset+len) as present: bytes a reused leftover holds
  // already and the caller has checked.
  void MarkPresent(int64_t offset, int64_t len);

  // Every byte present and the content hashing to the expected value. A gap
  // is refused before anything is hashed.
  core::Result<void> Verify();

  // Gives the file `attrs` and the owner of its directory, flushes it, and
  // renames it over the target if CheckTarget(base) passes, then flushes the
  // directory. REQUIRES: Verify succeeded; the caller holds the target's
  // path lock. On failure the target is untouched; the temporary file goes
  // when this object does (a download's verified leftover stays for the
  // next attempt).
  core::Result<void> Commit(const std::optional<core::FileMetadata>& base,
                            const FileAttrs& attrs);
  // Commit in two steps, for callers that flush many files together
  // (GroupCommit): Prepare gives the file `attrs` and the directory's owner
  // and, with `flush`, flushes it; Place checks the target and renames, and
  // with `sync_dir` flushes the directory. A file prepared without `flush`
  // must be flushed by the caller before Place; a directory not flushed by
  // Place must be flushed by the caller before the file is reported done.
  // REQUIRES: as for Commit; Place only after Prepare succeeded.
  core::Result<void> Prepare(const FileAttrs& attrs, bool flush);
  core::Result<void> Place(const std::optional<core::FileMetadata>& base, bool sync_dir);

  // The committed file as it now is (valid after Commit).
  const struct stat& committed() const { return committed_; }
  // Its disk stamp, for the index row that records it.
  core::DiskStamp committed_stamp() const { return core::StampOf(committed_); }
  int fd() const { return fd_.get(); }
  // The target's directory, open beneath the folder root.
  int dir_fd() const { return dir_fd_.get(); }
  const std::string& temp_name() const { return temp_name_; }
  // "<folder>/<rel>": what path locks and registries are keyed by.
  const std::filesystem::path& target() const { return target_; }
  // True when the temporary file existed before (download reuse only).
  bool reused() const { return reused_; }
  // The name the replaced version was kept under (see concurrent_copy_name),
  // or empty.
  const std::string& kept_as() const { return kept_as_; }

 private:
  StagedFile() = default;
  core::Result<void> HashBack();
  // Continues the inline hash over [offset, offset+len) of the temporary
  // file, just written by other means, or gives it up if out of order.
  core::Result<void> HashWritten(int64_t offset, int64_t len);
  // The write-back hint and the range bookkeeping after any write.
  core::Result<void> Wrote(int64_t offset, int64_t len);

  core::UniqueFd dir_fd_;
  core::UniqueFd fd_;
  std::filesystem::path target_;
  std::string name_;       // the target's base name
  std::string temp_name_;  // empty once committed or removed
  TempFileRegistry::Lease lease_;
  const TempFileRegistry* registry_ = nullptr;
  bool reuses_download_temp_ = false;
  int64_t size_ = 0;
  std::string expected_hash_;
  bool reused_ = false;
  bool keep_ = false;  // a download leftover worth keeping when dropped
  std::string concurrent_copy_name_;
  std::string kept_as_;
  int64_t modified_ = 0;  // the time Prepare gave the file
  // Written ranges, start -> end, merged; in-order writes extend the last.
  std::map<int64_t, int64_t> ranges_;
  // Content hashed inline while every write continues the previous one.
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
  int64_t flushed_ = 0;  // write-back started up to here
  struct stat committed_ {};
};

}  // namespace tracking
