/*
 * Cuts files into fixed-size blocks and gives each a strong SHA-256 hash and, unless the caller
 * opts out, a weak Adler-32, so two copies can be compared without exchanging their bytes. The
 * whole-file functions read through to the end, while ComputeBlockSignatures reads a chosen window
 * of blocks at explicit offsets. SummarizeBlocks folds neighbouring signatures into one hash per
 * group, and ValidateBlock checks bytes against a signature. Signatures can be compared only when
 * made with the same block size. No state is kept between calls.
 */
#include "tracking/blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/fd.h"
#include "crypto/crypto.h"

namespace tracking {
namespace {

// Digests from crypto::Sha256 are stored directly as strong hashes, so the two sizes must agree.
static_assert(kStrongHashSize == crypto::kSha256Size);

using core::UniqueFd;

// Reads until `buf` is full or the file ends, so a short count means end of
// file and never a pipe-like partial read or an interrupted call.
core::Result<size_t> ReadFull(int fd, std::span<uint8_t> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The context is left empty because ReadFull knows only a descriptor; ComputeFd adds the
      // path.
      return std::unexpected(core::ErrnoError(errno, ""));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

// Reads `fd` from its current position; `path` names it in errors only.
core::Result<FileSignature> ComputeFd(const UniqueFd& fd, const std::filesystem::path& path,
                                      int64_t block_size) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(core::ErrnoError(errno, "stat " + path.string()));

  FileSignature sig{.block_size = block_size, .blocks = {}};
  // The size is only a hint for the list: the file may change while we read.
  if (st.st_size > 0) {
    // Rounds up without adding to the size first, so it cannot overflow: 300000 bytes in blocks of
    // 131072 give 2 plus 1, so 3 entries.
    sig.blocks.reserve(
        static_cast<size_t>(st.st_size / block_size + (st.st_size % block_size != 0)));
  }
  // Not zero-filled: every byte handed on was just read.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(block_size));
  const std::span<uint8_t> whole(buf.get(), static_cast<size_t>(block_size));

  int64_t offset = 0;
  for (int64_t index = 0;; ++index) {
    core::Result<size_t> n = ReadFull(fd.get(), whole);
    if (!n) return core::WrapFail(std::move(n.error()), "read " + path.string());
    // A file of exactly two blocks gives two full reads and then this empty one, so no zero-length
    // block is recorded. An empty file ends here at once with an empty list.
    if (*n == 0) break;
    const std::span<const uint8_t> block = whole.first(*n);
    crypto::Sha256 strong;
    strong.Update(block);
    sig.blocks.push_back(BlockSignature{
        .index = index,
        .offset = offset,
        .size = static_cast<int32_t>(*n),
        .weak_hash = Adler32(block),
        .strong_hash = strong.Finish(),
    });
    offset += static_cast<int64_t>(*n);
    // Only the last block may be short. Stopping here keeps each offset equal to index times block
    // size, even if the file grows during the read.
    if (*n < whole.size()) break;
  }
  return sig;
}

core::Result<FileSignature> Compute(const std::filesystem::path& path, int64_t block_size) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(core::ErrnoError(errno, "open " + path.string()));
  return ComputeFd(fd, path, block_size);
}

}  // namespace

// The starting value 1 is the standard Adler-32 seed, so empty data hashes to 1.
uint32_t Adler32(std::span<const uint8_t> data) {
  // adler32_z takes a size_t length, so no chunking is needed for buffers
  // past 4 GiB.
  return static_cast<uint32_t>(::adler32_z(1, data.data(), data.size()));
}

core::Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path,
                                                 int64_t block_size) {
  if (block_size <= 0) block_size = kDefaultBlockSize;
  // Each block's size is stored as an int32_t, so 2147483647 is the largest block size accepted.
  // Checking here keeps the narrowing casts further down exact.
  if (block_size > std::numeric_limits<int32_t>::max()) {
    return core::Fail(core::Errc::kInvalidArgument, "block size " + std::to_string(block_size) +
                                                        " does not fit a block's size field");
  }
  try {
    return Compute(path, block_size);
  } catch (const std::bad_alloc&) {
    // The block buffer and the list are sized by the caller and the file;
    // running out of memory for them is this call's failure, not the node's.
    return core::Fail(core::Errc::kInternal, "signature of " + path.string() + ": out of memory");
  }
}

core::Result<FileSignature> ComputeFileSignature(int fd, int64_t block_size) {
  if (block_size <= 0) block_size = kDefaultBlockSize;
  if (block_size > std::numeric_limits<int32_t>::max()) {
    return core::Fail(core::Errc::kInvalidArgument, "block size " + std::to_string(block_size) +
                                                        " does not fit a block's size field");
  }
  // Its own descriptor, read from the start, so the caller's offset and
  // ownership are left alone.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return std::unexpected(core::ErrnoError(errno, "dup"));
  if (::lseek(own.get(), 0, SEEK_SET) != 0) return std::unexpected(core::ErrnoError(errno, "seek"));
  try {
    return ComputeFd(own, "open file", block_size);
  } catch (const std::bad_alloc&) {
    return core::Fail(core::Errc::kInternal, "signature: out of memory");
  }
}

// Lets a caller sign a large file piece by piece. The result is shorter than max_blocks when the
// file ends first, and empty when first_block lies past the end. With `weak` off the weak hash is
// stored as 0, so such signatures are not suited to ValidateBlock, which compares it.
core::Result<FileSignature> ComputeBlockSignatures(int fd, const SignatureScope& scope) {
  const int64_t block_size = scope.block_size <= 0 ? kDefaultBlockSize : scope.block_size;
  if (block_size > std::numeric_limits<int32_t>::max()) {
    return core::Fail(core::Errc::kInvalidArgument, "block size " + std::to_string(block_size) +
                                                        " does not fit a block's size field");
  }
  if (scope.first_block < 0 || scope.max_blocks < 0) {
    return core::Fail(core::Errc::kInvalidArgument, "negative block range");
  }
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(core::ErrnoError(errno, "stat"));
    FileSignature sig{.block_size = block_size, .blocks = {}};
    // Blocks from first_block to the end: 300000 bytes in blocks of 131072 are 3 blocks, so a
    // start at 2 leaves 1. A start past the end makes this negative, and nothing is reserved.
    const int64_t in_file = (st.st_size + block_size - 1) / block_size - scope.first_block;
    // The size is only a hint for the list: the file may change while we read.
    if (in_file > 0) sig.blocks.reserve(static_cast<size_t>(std::min(in_file, scope.max_blocks)));
    const auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(block_size));
    const std::span<char> whole(buf.get(), static_cast<size_t>(block_size));
    crypto::Sha256 strong;
    for (int64_t i = 0; i < scope.max_blocks; ++i) {
      const int64_t index = scope.first_block + i;
      // Tested by division because the product on the next line would overflow before it could be
      // compared. No file reaches such an offset, so stopping is the same as reaching the end.
      if (index > std::numeric_limits<int64_t>::max() / block_size) break;
      const int64_t offset = index * block_size;
      core::Result<size_t> n = core::ReadFullAt(fd, whole, offset);
      if (!n) return core::WrapFail(std::move(n.error()), "read");
      if (*n == 0) break;
      const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(whole.data()), *n);
      // A finished hash cannot take more data, so each block after the first starts with a new
      // one.
      if (i != 0) strong = crypto::Sha256();
      strong.Update(block);
      sig.blocks.push_back(BlockSignature{
          .index = index,
          .offset = offset,
          .size = static_cast<int32_t>(*n),
          .weak_hash = scope.weak ? Adler32(block) : 0,
          .strong_hash = strong.Finish(),
      });
      if (*n < whole.size()) break;
    }
    return sig;
  } catch (const std::bad_alloc&) {
    return core::Fail(core::Errc::kInternal, "signature: out of memory");
  }
}

bool ValidateBlock(std::span<const uint8_t> data, int64_t size, uint32_t weak_hash,
                   std::span<const uint8_t> strong_hash) {
  // The sign is checked before the cast, since a negative size would turn into a huge unsigned
  // number.
  if (size < 0 || static_cast<uint64_t>(size) != data.size()) return false;
  if (strong_hash.size() != kStrongHashSize) return false;
  // The cheap checksum goes first, so most damaged or different blocks are turned away without
  // computing a SHA-256. A match here proves little, and the strong hash decides.
  if (Adler32(data) != weak_hash) return false;
  crypto::Sha256 h;
  h.Update(data);
  return std::ranges::equal(h.Finish(), strong_hash);
}

bool ValidateBlock(std::span<const uint8_t> data, const BlockSignature& sig) {
  return ValidateBlock(data, sig.size, sig.weak_hash, sig.strong_hash);
}

// Needs a positive `group_blocks`, which is both divisor and step. Ten blocks in groups of 4 give
// (10 + 3) / 4 = 3 hashes, over 4, 4 and 2 blocks. Two sides must use the same group size for
// their summaries to be comparable.
std::vector<GroupHash> SummarizeBlocks(std::span<const BlockSignature> blocks,
                                       int64_t group_blocks) {
  std::vector<GroupHash> out;
  const auto n = static_cast<int64_t>(blocks.size());
  out.reserve(static_cast<size_t>((n + group_blocks - 1) / group_blocks));
  for (int64_t first = 0; first < n; first += group_blocks) {
    crypto::Sha256 h;
    for (int64_t i = first; i < std::min(n, first + group_blocks); ++i) {
      const BlockSignature& b = blocks[static_cast<size_t>(i)];
      // The size is hashed byte by byte, lowest first, so machines of either byte order get the
      // same result: 131072 becomes 0, 0, 2, 0. Including it ties the group hash to the block
      // lengths as well as the contents.
      const auto size = static_cast<uint32_t>(b.size);
      const std::array<uint8_t, 4> le{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                      static_cast<uint8_t>(size >> 16),
                                      static_cast<uint8_t>(size >> 24)};
      h.Update(le);
      h.Update(b.strong_hash);
    }
    out.push_back(h.Finish());
  }
  return out;
}

}  // namespace tracking
