// The in-order stream writer on a real file system: whatever the pieces it
// is fed, the staged file holds exactly the stream, passes its hash check
// without a second read, and keeps its descriptor usable for plain I/O.
#include "tracking/stream_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;
using testing_support::Pattern;
using testing_support::TempDir;

constexpr size_t kBuf = StreamWriter::kBufferBytes;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StreamWriterTest : public ::testing::Test {
 protected:
  core::Result<StagedFile> Stage(const std::string& rel, const std::string& content,
                                 int64_t announced) {
    return StagedFile::Create(root_, rel,
                              {.size = announced,
                               .expected_hash = crypto::Sha256Hex(content),
                               .reuse_download_temp = true,
                               .registry = &registry_,
                               .concurrent_copy_name = {}});
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
  TempFileRegistry registry_;
};

TEST_F(StreamWriterTest, AnyPiecesMakeTheExactFile) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;  // the stream arrives in pieces of this size
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"below one block", 4095, 1000},
      {"one block", 4096, 4096},
      {"one buffer less a byte", kBuf - 1, 131072},
      {"one buffer", kBuf, 131072},
      {"buffer and a block", kBuf + 4096, size_t{1} << 20},
      {"odd pieces across buffers", 2 * kBuf + 12345, 99991},
      {"pieces larger than the buffer", 3 * kBuf + 7, kBuf + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string(c.name) + ".bin";
    const std::string content = Pattern(c.size, static_cast<uint32_t>(c.size));
    auto staged = Stage(rel, content, static_cast<int64_t>(c.size));
    ASSERT_TRUE(staged.has_value()) << staged.error().message;
    const int flags = ::fcntl(staged->fd(), F_GETFL);
    {
      StreamWriter writer(*staged);
      for (size_t at = 0; at < content.size(); at += c.piece) {
        ASSERT_TRUE(writer.Append(std::string_view(content).substr(at, c.piece)));
      }
      EXPECT_EQ(writer.size(), static_cast<int64_t>(c.size));
      auto done = writer.Finish();
      ASSERT_TRUE(done) << done.error().message;
      // Later reads of the file (a hash check over it) use plain buffers.
      EXPECT_EQ(::fcntl(staged->fd(), F_GETFL), flags);
    }
    auto verified = staged->Verify();
    ASSERT_TRUE(verified) << verified.error().message;
    ASSERT_TRUE(staged->Commit(std::nullopt, {.modified = 1'600'000'000}));
    EXPECT_EQ(Read(root_ / rel), content);
  }
}

// A stream longer than the size the peer announced fails, however the
// excess is split, and the file never passes its check.
TEST_F(StreamWriterTest, MoreThanAnnouncedFails) {
  const size_t sizes[] = {10, kBuf, kBuf + 10};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size + 1, 7);
    auto staged = Stage("long" + std::to_string(size), content, static_cast<int64_t>(size));
    ASSERT_TRUE(staged.has_value()) << staged.error().message;
    StreamWriter writer(*staged);
    auto appended = writer.Append(content);
    auto finished = appended ? writer.Finish() : appended;
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message.find("outside the announced size"), std::string::npos)
        << finished.error().message;
  }
}

// A writer given up midway (the stream broke) leaves the descriptor as it
// found it.
TEST_F(StreamWriterTest, AbandonedWriterRestoresTheDescriptor) {
  const std::string content = Pattern(2 * kBuf, 3);
  auto staged = Stage("abandoned.bin", content, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  const int flags = ::fcntl(staged->fd(), F_GETFL);
  {
    StreamWriter writer(*staged);
    ASSERT_TRUE(writer.Append(std::string_view(content).substr(0, kBuf + 100)));
  }
  EXPECT_EQ(::fcntl(staged->fd(), F_GETFL), flags);
  // What was written is plain file content: the rest completes the file.
  ASSERT_TRUE(staged->Write(std::string_view(content).substr(kBuf), static_cast<int64_t>(kBuf)));
  auto verified = staged->Verify();
  ASSERT_TRUE(verified) << verified.error().message;
}

}  // namespace
}  // namespace tracking
