/*
 * Checks how a file is cut into blocks, hashed, compared with received data and summarized in
 * groups. Expected values come from a second route: a plain Adler-32 loop, a SHA-256 taken over
 * the slice itself, or the signature of the whole file. Content comes from a fixed generator, so a
 * failure repeats with the same bytes. The checks build on one another: the fast checksum is
 * compared with the plain one, whole-file signatures with slices of the content, and partial
 * signatures and group summaries then take whole-file signatures as their starting point.
 */
#include "tracking/blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/fd.h"
#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

using testing_support::TempDir;

// Adler-32 straight from its definition in RFC 1950, one byte at a time with
// no deferred reductions, to check the fast one against.
uint32_t ReferenceAdler32(std::span<const uint8_t> data) {
  // The first sum starts at 1, so empty input gives 1, not 0. For "abc", a ends at 1 + 97 + 98 +
  // 99 = 295 (0x127) and b at 98 + 196 + 295 = 589 (0x24d), which pack into 0x024d0127.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Deterministic bytes with no repeating period near any block size, so a
// block mixed up with its neighbour would show.
std::string PseudoRandom(size_t n) {
  std::string s(n, '\0');
  // The seed must not be zero: the shifts and xors below map zero to itself, and the string would
  // be all zero bytes. It is the same on each call, so a shorter result is a prefix of a longer
  // one.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// The span borrows the characters, so their owner must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Adler32, KnownValuesAndLongInput) {
  EXPECT_EQ(Adler32({}), 1u);
  EXPECT_EQ(Adler32(Bytes("a")), 0x00620062u);
  EXPECT_EQ(Adler32(Bytes("abc")), 0x024d0127u);
  EXPECT_EQ(Adler32(Bytes("Wikipedia")), 0x11E60398u);
  // All 0xff is the worst case for the sums: both must wrap many times.
  const std::vector<uint8_t> ones(1 << 20, 0xff);
  EXPECT_EQ(Adler32(ones), ReferenceAdler32(ones));
}

TEST(ComputeFileSignature, BlocksMatchTheFileSlices) {
  struct Case {
    const char* name;
    size_t file_size;
    int64_t requested_block_size;
    int64_t block_size;  // what the signature must say
  };
  const Case cases[] = {
      {"empty", 0, 65536, 65536},
      {"one byte", 1, 65536, 65536},
      {"one short of a block", 65535, 65536, 65536},
      {"exactly one block", 65536, 65536, 65536},
      {"one past a block", 65537, 65536, 65536},
      {"several blocks and a tail", 3 * 65536 + 5, 65536, 65536},
      {"zero means the default", 65537, 0, 65536},
      {"negative means the default", 3 * 65536 + 5, -1, 65536},
      {"empty with the default", 0, 0, 65536},
      {"small custom size", 10, 3, 3},
      {"custom size dividing evenly", 4096, 1024, 1024},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = PseudoRandom(c.file_size);
    const auto path = dir / "f";
    // The same path is rewritten for each case, so a shorter file must fully replace the longer
    // one before it.
    testing_support::WriteFile(path, content);

    auto sig = ComputeFileSignature(path, c.requested_block_size);
    ASSERT_TRUE(sig.has_value()) << sig.error().message;
    EXPECT_EQ(sig->block_size, c.block_size);
    const size_t bs = static_cast<size_t>(c.block_size);
    // Rounds up, so a tail gets its own block and an empty file has none. With 10 bytes in blocks
    // of 3, (10 + 2) / 3 = 4 blocks, at offsets 0, 3, 6 and 9. The loop relies on this count: a
    // block too many would make substr throw.
    ASSERT_EQ(sig->blocks.size(), (c.file_size + bs - 1) / bs);
    for (size_t i = 0; i < sig->blocks.size(); ++i) {
      SCOPED_TRACE(i);
      const BlockSignature& b = sig->blocks[i];
      // substr clamps at the end of the content, so the last slice has just the bytes left: 1 in
      // the 10-by-3 case, 5 in the case with a tail.
      const std::string_view slice = std::string_view(content).substr(i * bs, bs);
      EXPECT_EQ(b.index, static_cast<int64_t>(i));
      EXPECT_EQ(b.offset, static_cast<int64_t>(i * bs));
      EXPECT_EQ(b.size, static_cast<int32_t>(slice.size()));
      // Uses the plain loop, so a mistake in the fast checksum can't hide by being on both sides.
      EXPECT_EQ(b.weak_hash, ReferenceAdler32(Bytes(slice)));
      EXPECT_EQ(crypto::HexEncode(b.strong_hash), crypto::Sha256Hex(slice));
      EXPECT_TRUE(ValidateBlock(Bytes(slice), b));
    }
  }
}

TEST(ComputeFileSignature, ErrorsNameTheStepAndThePath) {
  TempDir dir;
  const auto missing = dir / "missing";
  auto r = ComputeFileSignature(missing, kDefaultBlockSize);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, core::Errc::kNotFound);
  EXPECT_TRUE(r.error().message.starts_with("open " + missing.string() + ": "))
      << r.error().message;

  // A directory opens fine and only fails once read.
  r = ComputeFileSignature(dir.path(), kDefaultBlockSize);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("read " + dir.path().string() + ": "))
      << r.error().message;

  testing_support::WriteFile(dir / "f", "x");
  // 2^31 is one more than an int32_t can hold, the type block sizes are compared in here. The
  // 64-bit literal keeps the shift itself from overflowing an int.
  r = ComputeFileSignature(dir / "f", int64_t{1} << 31);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, core::Errc::kInvalidArgument);
}

TEST(ValidateBlock, AcceptsOnlyTheExactBlock) {
  const std::string block = PseudoRandom(1000);
  auto sig_of = [](std::string_view data) {
    crypto::Sha256 h;
    h.Update(data);
    return BlockSignature{.index = 0,
                          .offset = 0,
                          .size = static_cast<int32_t>(data.size()),
                          .weak_hash = Adler32(Bytes(data)),
                          .strong_hash = h.Finish()};
  };
  const BlockSignature sig = sig_of(block);

  // Same Adler-32, different bytes: +1, -1, -1, +1 on four neighbours keeps
  // both the plain sum and the position-weighted sum.
  std::string collision = block;
  // All four bytes are checked before one is changed, because a wrap from 255 to 0 would shift the
  // sum by -255 instead of +1. In the second sum the changes weigh, relative to each other, 4 - 3
  // - 2 + 1 = 0, so both halves of the checksum stay put.
  for (size_t i = 100;; ++i) {
    const auto u = [&](size_t k) { return static_cast<uint8_t>(collision[k]); };
    if (u(i) < 255 && u(i + 1) > 0 && u(i + 2) > 0 && u(i + 3) < 255) {
      collision[i] = static_cast<char>(u(i) + 1);
      collision[i + 1] = static_cast<char>(u(i + 1) - 1);
      collision[i + 2] = static_cast<char>(u(i + 2) - 1);
      collision[i + 3] = static_cast<char>(u(i + 3) + 1);
      break;
    }
  }
  ASSERT_NE(collision, block);
  // Makes sure the collision is real; otherwise the weak hash could reject it and the strong hash
  // would go untested.
  ASSERT_EQ(Adler32(Bytes(collision)), sig.weak_hash);

  // A shorter buffer whose own hashes are stored: only the size can reject it.
  const std::string shorter = block.substr(0, block.size() - 1);
  BlockSignature shorter_hashes = sig_of(shorter);
  shorter_hashes.size = sig.size;

  BlockSignature wrong_weak = sig;
  wrong_weak.weak_hash ^= 1;
  BlockSignature wrong_strong = sig;
  // Changes the last of the 32 bytes, so a comparison that stops early would be caught.
  wrong_strong.strong_hash[31] ^= 1;
  BlockSignature elsewhere = sig;  // index and offset are the caller's business
  elsewhere.index = 7;
  elsewhere.offset = 7 * 1000;

  struct Case {
    const char* name;
    std::string data;
    BlockSignature sig;
    bool ok;
  };
  const Case cases[] = {
      {"the block", block, sig, true},
      {"index and offset ignored", block, elsewhere, true},
      {"one byte shorter", shorter, sig, false},
      {"shorter, with its own hashes", shorter, shorter_hashes, false},
      {"one byte longer", block + "x", sig, false},
      {"same Adler-32, other bytes", collision, sig, false},
      {"weak hash differs", block, wrong_weak, false},
      {"strong hash differs", block, wrong_strong, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateBlock(Bytes(c.data), c.sig), c.ok);
  }
}

TEST(ValidateBlock, WireFormRejectsOddSizes) {
  const std::string block = PseudoRandom(300);
  crypto::Sha256 h;
  h.Update(block);
  const crypto::Sha256Digest digest = h.Finish();
  const uint32_t weak = Adler32(Bytes(block));
  // 33 bytes whose first 32 are the right digest: comparing just that prefix would wrongly accept
  // it.
  std::vector<uint8_t> longer(digest.begin(), digest.end());
  longer.push_back(0);

  EXPECT_TRUE(ValidateBlock(Bytes(block), 300, weak, digest));
  EXPECT_FALSE(ValidateBlock(Bytes(block), 300, weak, std::span(digest).first(31)));
  EXPECT_FALSE(ValidateBlock(Bytes(block), 300, weak, longer));
  EXPECT_FALSE(ValidateBlock(Bytes(block), 300, weak, {}));
  EXPECT_FALSE(ValidateBlock({}, -1, 1, digest));
  // An empty buffer is its own empty block.
  EXPECT_TRUE(ValidateBlock(
      {}, 0, 1,
      crypto::Sha256Digest{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                           0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                           0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55}));
}

// Part of a file, with or without weak hashes, is described exactly as the
// same blocks of the whole file's signature.
TEST(ComputeBlockSignatures, PartsMatchTheWholeSignature) {
  TempDir tmp;
  const std::string content = PseudoRandom(10 * 4096 + 123);
  testing_support::WriteFile(tmp / "f", content);
  auto whole = ComputeFileSignature(tmp / "f", 4096);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->blocks.size(), 11u);
  // One descriptor serves all the cases, so a result must not depend on where an earlier call left
  // the file position.
  const core::UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case {
    const char* name;
    SignatureScope scope;
    // A run is cut at the end of the file: from block 9 with at most 5, blocks 9 and 10 remain.
    // Starting at 11, just past the last block, is a success with no blocks, unlike a negative
    // start, which is an error.
    size_t first, count;  // the expected slice of the whole signature
  };
  const Case cases[] = {
      {"everything", {.block_size = 4096}, 0, 11},
      {"a middle run", {.block_size = 4096, .first_block = 3, .max_blocks = 4}, 3, 4},
      {"a run over the end", {.block_size = 4096, .first_block = 9, .max_blocks = 5}, 9, 2},
      {"past the end", {.block_size = 4096, .first_block = 11, .max_blocks = 5}, 11, 0},
      {"strong hashes only", {.block_size = 4096, .first_block = 2, .max_blocks = 2, .weak = false},
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto part = ComputeBlockSignatures(fd.get(), c.scope);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    ASSERT_EQ(part->blocks.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      BlockSignature want = whole->blocks[c.first + i];
      // With weak hashes off the field must be zero, while index, offset, size and strong hash
      // still equal those in the whole signature.
      if (!c.scope.weak) want.weak_hash = 0;
      EXPECT_EQ(part->blocks[i], want) << i;
    }
  }
  EXPECT_FALSE(ComputeBlockSignatures(fd.get(), {.block_size = 4096, .first_block = -1}));
}

// A group's hash changes with any block in it, and only that group's.
TEST(SummarizeBlocks, EachGroupAnswersForItsBlocksOnly) {
  TempDir tmp;
  const std::string base = PseudoRandom(10 * 4096 + 123);
  auto summary = [&](const std::string& content) {
    testing_support::WriteFile(tmp / "s", content);
    auto sig = ComputeFileSignature(tmp / "s", 4096);
    EXPECT_TRUE(sig.has_value());
    return SummarizeBlocks(sig->blocks, 4);
  };
  const auto before = summary(base);
  ASSERT_EQ(before.size(), 3u);  // 4 + 4 + 3 blocks
  struct Case {
    const char* name;
    std::string content;
    // Its length is also the number of groups expected, and is at most the 3 of the base content,
    // which keeps before[g] in range.
    std::vector<bool> changed;  // per group of the new summary
  };
  std::string mid = base;
  // Byte 20480 is the first of block 5, and 5 / 4 puts that block in group 1.
  mid[5 * 4096] ^= 1;
  const Case cases[] = {
      {"one byte in the second group", mid, {false, true, false}},
      {"a longer last block", base + "x", {false, false, true}},
      {"one block fewer", base.substr(0, 10 * 4096), {false, false, true}},
      {"two groups fewer", base.substr(0, 4 * 4096), {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = summary(c.content);
    ASSERT_EQ(after.size(), c.changed.size());
    for (size_t g = 0; g < after.size(); ++g) EXPECT_EQ(after[g] != before[g], c.changed[g]) << g;
  }
  EXPECT_TRUE(SummarizeBlocks({}, 4).empty());
}

}  // namespace
}  // namespace tracking
