// Block signatures: a file described as fixed-size blocks, each with a cheap
// weak checksum and a SHA-256, so a downloader can tell which blocks it
// already holds at the same offset and fetch only the rest. There is no
// rolling search: a block is only ever compared with the bytes at its own
// offset.
//
// All functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include "core/error.h"

namespace tracking {

inline constexpr int64_t kDefaultBlockSize = 65536;
inline constexpr size_t kStrongHashSize = 32;

struct BlockSignature {
  int64_t index = 0;       // position in the file, from 0
  int64_t offset = 0;      // index * block size
  int32_t size = 0;        // the block size, except that the last block may be shorter
  uint32_t weak_hash = 0;  // Adler32 of the block
  std::array<uint8_t, kStrongHashSize> strong_hash{};  // raw SHA-256 of the block

  bool operator==(const BlockSignature&) const = default;
};

struct FileSignature {
  int64_t block_size = kDefaultBlockSize;
  // In file order; ceil(file size / block_size) entries, none for an empty
  // file.
  std::vector<BlockSignature> blocks;
};

// Adler-32 as in RFC 1950 (modulus 65521, starting value 1); 1 for no data.
uint32_t Adler32(std::span<const uint8_t> data);

// Reads `path` once, front to back, holding a single block in memory, and
// describes what it read: a file that grows or shrinks meanwhile yields the
// signature of the bytes actually seen. `block_size` <= 0 means
// kDefaultBlockSize; one above INT32_MAX is kInvalidArgument, as a block's
// size must fit its 32-bit field. Errors name the step and the path:
// "open <path>: <cause>", "stat <path>: ...", "read <path>: ...".
core::Result<FileSignature> ComputeFileSignature(const std::filesystem::path& path,
                                                 int64_t block_size);

// The same for a file the caller opened, read from its start; the
// descriptor's own offset is shared by a dup, so callers must not read it
// concurrently.
core::Result<FileSignature> ComputeFileSignature(int fd, int64_t block_size);

// What a signature of part of a file covers and computes.
struct SignatureScope {
  int64_t block_size = kDefaultBlockSize;  // as for ComputeFileSignature
  int64_t first_block = 0;                 // the first block read
  // At most this many, fewer at the end of the file.
  int64_t max_blocks = std::numeric_limits<int64_t>::max();
  // Adler-32 too; without it weak_hash is 0 and only the SHA-256 can be
  // compared, which is all a block comparison by summary needs.
  bool weak = true;
};

// The blocks `scope` names of the file open at `fd`, read with positioned
// reads (the descriptor's offset is left alone, so concurrent calls on one
// descriptor are safe). Blocks past the end of the file are not listed.
core::Result<FileSignature> ComputeBlockSignatures(int fd, const SignatureScope& scope);

// True when `data` is exactly the block `sig` describes: same length, same
// Adler-32, same SHA-256. The weak hash is compared first so that most
// mismatches never pay for SHA-256. sig.index and sig.offset are not looked
// at; the caller reads `data` from the block's offset.
bool ValidateBlock(std::span<const uint8_t> data, const BlockSignature& sig);

// The same check against a block description as it arrived from a peer,
// where nothing guarantees the sizes: a strong hash that is not 32 bytes, or
// a negative size, never matches.
bool ValidateBlock(std::span<const uint8_t> data, int64_t size, uint32_t weak_hash,
                   std::span<const uint8_t> strong_hash);

// A block list summarised for comparison with a peer's: one SHA-256 per
// group of `group_blocks` consecutive blocks (the last group may be
// shorter), over each block's size as 4 little-endian bytes followed by its
// strong hash. Two lists share a group hash only when that group's blocks
// are the same. A 1 GiB file in groups of kSummaryGroupBlocks blocks of
// 64 KiB summarises to 64 hashes. REQUIRES: group_blocks > 0.
inline constexpr int64_t kSummaryGroupBlocks = 256;
using GroupHash = std::array<uint8_t, kStrongHashSize>;
std::vector<GroupHash> SummarizeBlocks(std::span<const BlockSignature> blocks,
                                       int64_t group_blocks);

}  // namespace tracking
