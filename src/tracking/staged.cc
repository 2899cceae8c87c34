#include "tracking/staged.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "crypto/crypto.h"
#include "logging/logging.h"
#include "tracking/conflict_name.h"
#include "util/util.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTargetChanged = "target changed since the plan";
// Start writing back every MiB, so the final flush of a large file does not
// wait for all of it at once.
constexpr int64_t kWritebackBytes = 1 << 20;
constexpr size_t kHashChunk = 1 << 20;
constexpr int64_t kCopyPiece = 8 << 20;
// Separate ranges a file may arrive in: one per 64 KiB block covers every
// order a block download writes in, and a floor for small files. Each costs
// a map node, so a sender of scattered single bytes is stopped early.
int64_t MaxRanges(int64_t size) { return std::max<int64_t>(4096, size / 65536 + 1); }

std::atomic<uint64_t> temp_counter{0};

// Copies [from, end) of `in` to the same offsets of `out` inside the
// kernel. `unsupported` (and nothing copied) when the kernel cannot copy
// between these two files; kCorrupt when `in` ends first.
core::Result<void> KernelCopy(int in, int out, int64_t from, int64_t end, bool& unsupported) {
  loff_t at_in = from, at_out = from;
  while (at_out < end) {
    const ssize_t n =
        ::copy_file_range(in, &at_in, out, &at_out, static_cast<size_t>(end - at_out), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && at_out == from &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
         errno == EBADF)) {
      unsupported = true;
      return {};
    }
    if (n < 0) return std::unexpected(core::ErrnoError(errno, "copy"));
    if (n == 0) {
      return core::Fail(core::Errc::kCorrupt,
                        fmt::format("source ends at {}, before {}", at_in, end));
    }
  }
  return {};
}

// The same through a buffer of ours.
core::Result<void> BufferCopy(int in, int out, int64_t from, int64_t end) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(end - from, kHashChunk)), '\0');
  for (int64_t at = from; at < end;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(end - at, kHashChunk));
    auto n = core::ReadFullAt(in, std::span(buf).first(want), at);
    if (!n) return std::unexpected(core::Wrap(n.error(), "read source"));
    if (*n == 0) {
      return core::Fail(core::Errc::kCorrupt, fmt::format("source ends at {}, before {}", at, end));
    }
    if (auto w = core::WriteAllAt(out, std::string_view(buf.data(), *n), at); !w) {
      return std::unexpected(core::Wrap(w.error(), "write"));
    }
    at += static_cast<int64_t>(*n);
  }
  return {};
}

core::Error Changed(std::string detail) {
  return core::Error{core::Errc::kCancelled, fmt::format("{}: {}", kTargetChanged, detail)};
}

// A push temp name: the target's name (cut so the whole fits NAME_MAX), a
// number unique in this process, and the push suffix.
std::string FreshTempName(std::string_view name) {
  const std::string tag = fmt::format(".{:x}-{:x}", ::getpid(), temp_counter.fetch_add(1) + 1);
  const size_t room = NAME_MAX - tag.size() - kPushTempSuffix.size();
  return fmt::format("{}{}{}", name.substr(0, std::min(name.size(), room)), tag, kPushTempSuffix);
}

}  // namespace

struct StagedFile::Hasher {
  crypto::Sha256 sha;
  int64_t upto = 0;  // every byte before this was hashed in order
  bool in_order = true;
};

bool IsTargetChanged(const core::Error& e) {
  return e.code == core::Errc::kCancelled && e.message.find(kTargetChanged) != std::string::npos;
}

bool IsPeerTargetChanged(const core::Error& e) {
  return e.code == core::Errc::kPeer && e.message.find(kTargetChanged) != std::string::npos;
}

bool IsIndexedVersion(const struct stat& st, const core::FileMetadata& row) {
  if (static_cast<int64_t>(st.st_size) != row.size) return false;
  if (!row.stamp.known()) return static_cast<int64_t>(st.st_mtim.tv_sec) == row.modified;
  const core::DiskStamp now = core::StampOf(st);
  return now.inode == row.stamp.inode && now.mtime_ns == row.stamp.mtime_ns;
}

core::Result<void> CheckTarget(int dir_fd, const std::string& name,
                               const std::optional<core::FileMetadata>& base) {
  struct stat st {};
  const bool expect_file = base && !base->is_deleted;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(core::ErrnoError(errno, "stat " + name));
    if (expect_file) return std::unexpected(Changed(name + " is gone"));
    return {};
  }
  if (!expect_file) return std::unexpected(Changed(name + " appeared"));
  if (base->is_directory || !S_ISREG(st.st_mode)) {
    return std::unexpected(Changed(name + " is not the indexed regular file"));
  }
  if (!IsIndexedVersion(st, *base)) return std::unexpected(Changed(name + " was modified"));
  return {};
}

StagedFile::StagedFile(StagedFile&&) noexcept = default;

StagedFile::~StagedFile() {
  if (temp_name_.empty() || keep_ || !dir_fd_.valid()) return;
  // Best effort: a leftover is found and removed by the stale-temp clean-up.
  ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
}

core::Result<StagedFile> StagedFile::Create(const fs::path& root, std::string_view rel,
                                            const StageOptions& options) {
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.empty()) return core::Fail(core::Errc::kInvalidArgument, "empty file name");
  if (IsTempName(name)) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("'{}' is a temporary file name", rel));
  }
  if (options.size < 0) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("negative size {}", options.size));
  }
  auto root_fd = util::OpenRoot(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  auto dir_fd = util::MakeDirsBeneath(root_fd->get(), dir, 0755);
  if (!dir_fd) return std::unexpected(core::Wrap(dir_fd.error(), "create parent directory"));

  StagedFile f;
  f.dir_fd_ = std::move(*dir_fd);
  f.target_ = root / std::string(rel);
  f.name_ = std::string(name);
  f.size_ = options.size;
  f.expected_hash_ = options.expected_hash;
  f.hasher_ = std::make_unique<Hasher>();
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  f.registry_ = options.registry;
  f.reuses_download_temp_ = options.reuse_download_temp;
  f.concurrent_copy_name_ = options.concurrent_copy_name;
  if (options.reuse_download_temp) {
    f.temp_name_ = f.name_ + std::string(kDownloadTempSuffix);
    if (options.registry != nullptr) {
      f.lease_ = options.registry->Register(f.target_.string() + std::string(kDownloadTempSuffix));
    }
    // A leftover is reused only when it is a plain file of ours: a hard
    // link would carry our writes into another file.
    core::UniqueFd old(::openat(f.dir_fd_.get(), f.temp_name_.c_str(),
                                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (old.valid() && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      f.fd_ = std::move(old);
      f.reused_ = true;
    } else {
      old = core::UniqueFd();
      if (::unlinkat(f.dir_fd_.get(), f.temp_name_.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(core::ErrnoError(errno, "remove " + f.temp_name_));
      }
      f.fd_ = core::UniqueFd(::openat(f.dir_fd_.get(), f.temp_name_.c_str(), kCreate, 0644));
    }
    // A failed download keeps what arrived for the next attempt.
    f.keep_ = true;
  } else {
    // Registered before it exists, so a clean-up never takes it for an
    // idle leftover in between.
    for (int attempt = 0; attempt < 8 && !f.fd_.valid(); ++attempt) {
      f.temp_name_ = FreshTempName(name);
      if (options.registry != nullptr) {
        f.lease_ = options.registry->Register(f.target_.parent_path() / f.temp_name_);
      }
      f.fd_ = core::UniqueFd(::openat(f.dir_fd_.get(), f.temp_name_.c_str(), kCreate, 0644));
      if (!f.fd_.valid() && errno != EEXIST) break;
    }
  }
  if (!f.fd_.valid()) {
    const int e = errno;
    f.lease_.Release();
    const std::string what = "create " + f.temp_name_;
    f.temp_name_.clear();
    return std::unexpected(core::ErrnoError(e, what));
  }
  // The final length from our own word, not from anything received.
  if (::ftruncate(f.fd_.get(), static_cast<off_t>(f.size_)) != 0) {
    return std::unexpected(core::ErrnoError(errno, "truncate " + f.temp_name_));
  }
  return f;
}

core::Result<void> StagedFile::Write(std::string_view data, int64_t offset) {
  const auto len = static_cast<int64_t>(data.size());
  if (offset < 0 || offset > size_ || len > size_ - offset) {
    // A sender that writes outside its own announcement is not to be
    // trusted with what it wrote before either.
    keep_ = false;
    return core::Fail(core::Errc::kPeer,
                      fmt::format("{} bytes at offset {} outside the announced size {}", len,
                                  offset, size_));
  }
  if (auto w = core::WriteAllAt(fd_.get(), data, offset); !w) {
    // A file that could not be written (a full disk, most often) holds
    // space and nothing a later attempt can trust.
    keep_ = false;
    return std::unexpected(core::Wrap(w.error(), "write " + temp_name_));
  }
  if (hasher_->in_order && offset == hasher_->upto) {
    hasher_->sha.Update(data);
    hasher_->upto += len;
  } else {
    hasher_->in_order = false;
  }
  return Wrote(offset, len);
}

core::Result<void> StagedFile::Wrote(int64_t offset, int64_t len) {
  if (offset + len - flushed_ >= kWritebackBytes && offset >= flushed_) {
    // Only a hint to the kernel; the fsync at commit is what counts.
    if (::sync_file_range(fd_.get(), flushed_, offset + len - flushed_, SYNC_FILE_RANGE_WRITE) ==
        0) {
      flushed_ = offset + len;
    }
  }
  MarkPresent(offset, len);
  if (static_cast<int64_t>(ranges_.size()) > MaxRanges(size_)) {
    keep_ = false;
    return core::Fail(core::Errc::kPeer,
                      fmt::format("content arrives in more than {} separate pieces",
                                  MaxRanges(size_)));
  }
  return {};
}

core::Result<void> StagedFile::CopyRange(int in, int64_t offset, int64_t len) {
  if (offset < 0 || len < 0 || offset > size_ || len > size_ - offset) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("{} bytes at offset {} outside the announced size {}", len,
                                  offset, size_));
  }
  const int64_t end = offset + len;
  const int out = fd_.get();
  bool in_kernel = true;  // only the copying thread touches it
  auto copy_piece = [&, in, out](int64_t piece, int64_t piece_end) -> core::Result<void> {
    if (in_kernel) {
      bool unsupported = false;
      auto r = KernelCopy(in, out, piece, piece_end, unsupported);
      if (!unsupported) return r;
      in_kernel = false;
    }
    return BufferCopy(in, out, piece, piece_end);
  };
  // Out of order there is nothing to hash yet: copy, and Verify hashes it
  // all later.
  if (!hasher_->in_order || offset != hasher_->upto) {
    hasher_->in_order = false;
    for (int64_t piece = offset; piece < end; piece += kCopyPiece) {
      const int64_t piece_end = std::min(end, piece + kCopyPiece);
      if (auto c = copy_piece(piece, piece_end); !c) return c;
      if (auto w = Wrote(piece, piece_end - piece); !w) return w;
    }
    return {};
  }
  // In order: a helper copies piece after piece while this thread hashes
  // each one it finished, read back from the page cache, so the copy costs
  // little more than the hash. The mutex guards `copied` and `status` only.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int64_t copied = 0;
    core::Result<void> status;
  } shared{.mu = {}, .cv = {}, .copied = offset, .status = {}};
  std::jthread copier([&](std::stop_token stop) {
    for (int64_t piece = offset; piece < end && !stop.stop_requested(); piece += kCopyPiece) {
      const int64_t piece_end = std::min(end, piece + kCopyPiece);
      core::Result<void> r;
      try {
        r = copy_piece(piece, piece_end);
      } catch (const std::exception& e) {
        r = core::Fail(core::Errc::kInternal, std::string("copy: ") + e.what());
      }
      const std::lock_guard lock(shared.mu);
      if (!r) {
        shared.status = std::move(r);
      } else {
        shared.copied = piece_end;
      }
      shared.cv.notify_all();
      if (!shared.status) return;
    }
  });
  // Any way out of here stops and joins the helper before `shared` goes.
  for (int64_t piece = offset; piece < end; piece += kCopyPiece) {
    const int64_t piece_end = std::min(end, piece + kCopyPiece);
    {
      std::unique_lock lock(shared.mu);
      shared.cv.wait(lock, [&] { return shared.copied >= piece_end || !shared.status; });
      if (!shared.status) return shared.status;
    }
    if (auto h = HashWritten(piece, piece_end - piece); !h) return h;
    if (auto w = Wrote(piece, piece_end - piece); !w) return w;
  }
  return {};
}

core::Result<void> StagedFile::HashWritten(int64_t offset, int64_t len) {
  if (!hasher_->in_order || offset != hasher_->upto) {
    hasher_->in_order = false;
    return {};
  }
  // Read back while the copy is still in the page cache: the hash is of
  // the bytes this file now holds, whatever the source did meanwhile.
  std::string buf(static_cast<size_t>(std::min<int64_t>(len, kHashChunk)), '\0');
  for (int64_t at = offset; at < offset + len;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(offset + len - at, kHashChunk));
    auto n = core::ReadFullAt(fd_.get(), std::span(buf).first(want), at);
    if (!n) return std::unexpected(core::Wrap(n.error(), "read " + temp_name_));
    if (*n != want) return core::Fail(core::Errc::kIo, temp_name_ + " shrank while hashed");
    hasher_->sha.Update(std::string_view(buf.data(), *n));
    at += static_cast<int64_t>(*n);
  }
  hasher_->upto = offset + len;
  return {};
}

core::Result<void> StagedFile::CopyFrom(int in) {
  std::string buf(kHashChunk, '\0');
  for (int64_t offset = 0;;) {
    auto n = core::ReadFullAt(in, buf, offset);
    if (!n) return std::unexpected(core::Wrap(n.error(), "read source"));
    if (*n == 0) return {};
    if (auto w = Write(std::string_view(buf.data(), *n), offset); !w) return w;
    offset += static_cast<int64_t>(*n);
    if (*n < buf.size()) return {};
  }
}

void StagedFile::MarkPresent(int64_t offset, int64_t len) {
  if (len <= 0) return;
  int64_t start = offset, end = offset + len;
  // Merge with every range that touches [start, end).
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
}

core::Result<void> StagedFile::HashBack() {
  crypto::Sha256 sha;
  std::string buf(kHashChunk, '\0');
  for (int64_t at = 0; at < size_;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size_ - at, kHashChunk));
    auto n = core::ReadFullAt(fd_.get(), std::span(buf).first(want), at);
    if (!n) return std::unexpected(core::Wrap(n.error(), "read " + temp_name_));
    if (*n != want) return core::Fail(core::Errc::kIo, temp_name_ + " shrank while hashed");
    sha.Update(std::string_view(buf.data(), *n));
    at += static_cast<int64_t>(*n);
  }
  hasher_->sha = std::move(sha);
  hasher_->upto = size_;
  hasher_->in_order = true;
  return {};
}

core::Result<void> StagedFile::Verify() {
  const bool whole = size_ == 0 || (ranges_.size() == 1 && ranges_.begin()->first == 0 &&
                                    ranges_.begin()->second == size_);
  if (!whole) {
    keep_ = false;
    return core::Fail(core::Errc::kPeer,
                      fmt::format("content incomplete: not every byte of {} arrived", size_));
  }
  if (!hasher_->in_order || hasher_->upto != size_) {
    if (auto h = HashBack(); !h) return h;
  }
  const std::string got = hasher_->sha.FinishHex();
  if (got != expected_hash_) {
    // Content that does not match is worth nothing to a later attempt.
    keep_ = false;
    return core::Fail(core::Errc::kCorrupt,
                      fmt::format("hash mismatch: expected {}, got {}", expected_hash_, got));
  }
  return {};
}

core::Result<void> StagedFile::Commit(const std::optional<core::FileMetadata>& base,
                                      const FileAttrs& attrs) {
  if (auto prepared = Prepare(attrs, /*flush=*/true); !prepared) return prepared;
  return Place(base, /*sync_dir=*/true);
}

core::Result<void> StagedFile::Prepare(const FileAttrs& attrs, bool flush) {
  const int fd = fd_.get();
  modified_ = attrs.modified;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(attrs.modified);
  ts.tv_nsec = attrs.modified_nanos >= 0 && attrs.modified_nanos < 1'000'000'000
                   ? attrs.modified_nanos
                   : 0;
  const timespec times[2] = {ts, ts};
  if (::futimens(fd, times) != 0) {
    return std::unexpected(core::ErrnoError(errno, "set times of " + temp_name_));
  }
  if (attrs.mode != 0 && ::fchmod(fd, static_cast<mode_t>(attrs.mode & kPermissionBits)) != 0) {
    return std::unexpected(core::ErrnoError(errno, "set mode of " + temp_name_));
  }
  if (auto owned = util::ApplyOwnershipOf(dir_fd_.get(), fd); !owned) {
    return std::unexpected(core::Wrap(owned.error(), temp_name_));
  }
  if (flush && ::fsync(fd) != 0) {
    return std::unexpected(core::ErrnoError(errno, "fsync " + temp_name_));
  }
  if (::fstat(fd, &committed_) != 0) {
    return std::unexpected(core::ErrnoError(errno, "stat " + temp_name_));
  }
  return {};
}

core::Result<void> StagedFile::Place(const std::optional<core::FileMetadata>& base, bool sync_dir) {
  const int fd = fd_.get();
  if (auto same = CheckTarget(dir_fd_.get(), name_, base); !same) {
    // The local file won: the next plan compares it anew, and most often
    // finds nothing more to fetch, so the staged content would only linger
    // as a stray temporary file. Any other failure keeps a download's
    // verified content for its next attempt.
    if (IsTargetChanged(same.error())) keep_ = false;
    return same;
  }
  if (!concurrent_copy_name_.empty() && base && !base->is_deleted && !base->is_directory &&
      base->version_hash != expected_hash_ && base->modified == modified_) {
    auto kept = MoveAside(dir_fd_.get(), name_, concurrent_copy_name_);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!kept->empty()) {
      kept_as_ = std::move(*kept);
      logging::Warn("SYNC",
                    "Kept the version of '{}' written here at nearly the same moment as '{}'",
                    target_.string(), kept_as_);
    }
  }
  if (::renameat(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), name_.c_str()) != 0) {
    return std::unexpected(core::ErrnoError(errno, "rename " + temp_name_));
  }
  // A download's leftover of an earlier version is of no use now that the
  // path holds this one; a download of it in flight holds it in the registry.
  if (!reuses_download_temp_ && registry_ != nullptr) {
    const std::string leftover = name_ + std::string(kDownloadTempSuffix);
    if (!registry_->IsActive(target_.parent_path() / leftover)) {
      ::unlinkat(dir_fd_.get(), leftover.c_str(), 0);  // ENOENT is the usual answer
    }
  }
  temp_name_.clear();
  lease_.Release();
  if (sync_dir && ::fsync(dir_fd_.get()) != 0) {
    return std::unexpected(core::ErrnoError(errno, "fsync directory of " + name_));
  }
  // The rename moved the inode's ctime; the index wants the stamp the file
  // has now. A write that slipped in since the first stat moved the mtime as
  // well: then the first stat stays, so the next scan sees a change.
  if (struct stat after {}; ::fstat(fd, &after) == 0 && after.st_size == committed_.st_size &&
                            after.st_mtim.tv_sec == committed_.st_mtim.tv_sec &&
                            after.st_mtim.tv_nsec == committed_.st_mtim.tv_nsec) {
    committed_ = after;
  }
  if (auto closed = fd_.Close("close " + name_); !closed) return closed;
  return {};
}

}  // namespace tracking
