// Pushes from a paired peer that races a local user, stalls, lies about its
// size or sends an older version, over real gRPC and TLS on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "fixture.h"
#include "testing/process.h"

namespace p2p::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing_support::Pattern;
using ::testing_support::ReadFile;
using ::testing_support::SetMtime;
using ::testing_support::WaitUntil;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-000000000002";
constexpr int64_t kOld = 1'000'000'000;
constexpr int64_t kNew = 1'500'000'000;

std::string Sha(std::string_view s) { return crypto::Sha256Hex(s); }

class PushTest : public SharedFolderFixture {
 protected:
  PushTest() : SharedFolderFixture(kFolder, "p") {}

  // A local file, indexed as a scan would have found it.
  void PutIndexed(const std::string& rel, const std::string& content, int64_t mtime) {
    WriteFile(root_ / rel, content);
    SetMtime(root_ / rel, mtime);
    ASSERT_TRUE(db_->UpdateFile(folder_.id, rel, static_cast<int64_t>(content.size()), mtime,
                                Sha(content), false, 0644));
  }

  static PushBlockRequest Msg(const std::string& rel, const std::string& hash, int64_t total,
                              int64_t offset, std::string data, bool final,
                              int64_t modified = kNew) {
    PushBlockRequest m;
    m.set_folder_id(kFolder);
    m.set_relative_path(rel);
    m.set_version_hash(hash);
    m.set_total_size(total);
    m.mutable_modified()->set_seconds(modified);
    m.set_offset(offset);
    m.set_data(std::move(data));
    m.set_is_final(final);
    return m;
  }

  // A push kept open by the test: sends what it is given, finishes on demand.
  struct OpenPush {
    grpc::ClientContext ctx;
    PushBlockResponse resp;
    std::unique_ptr<grpc::ClientWriter<PushBlockRequest>> writer;
    grpc::Status Finish() {
      writer->WritesDone();
      return writer->Finish();
    }
  };
  std::unique_ptr<OpenPush> Open(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto p = std::make_unique<OpenPush>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    p->writer = stub_->PushBlocks(&p->ctx, &p->resp);
    return p;
  }

  // The push's temporary file exists: the server has read the first message.
  bool WaitForPushTemp(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return WaitUntil(
        [&] {
          for (const auto& e : fs::directory_iterator(root_)) {
            if (e.path().filename().string().ends_with(".tmp-tessary-push")) return true;
          }
          return false;
        },
        within);
  }
};

// The user saves the file while the peer's push of it is still arriving:
// the push must not overwrite the edit.
TEST_F(PushTest, ALocalEditDuringThePushIsKept) {
  PutIndexed("doc.txt", "indexed version", kOld);
  const std::string pushed = Pattern(2 * kChunkBytes, 4);
  auto push = Open();
  ASSERT_TRUE(push->writer->Write(
      Msg("doc.txt", Sha(pushed), static_cast<int64_t>(pushed.size()), 0,
          pushed.substr(0, kChunkBytes), false)));
  ASSERT_TRUE(WaitForPushTemp());
  WriteFile(root_ / "doc.txt", "the user's edit, saved mid-push");
  ASSERT_TRUE(push->writer->Write(Msg("doc.txt", Sha(pushed), static_cast<int64_t>(pushed.size()),
                                      kChunkBytes, pushed.substr(kChunkBytes), true)));
  ASSERT_TRUE(push->Finish().ok());
  EXPECT_FALSE(push->resp.success());
  EXPECT_NE(push->resp.error_message().find("target changed"), std::string::npos)
      << push->resp.error_message();
  EXPECT_EQ(ReadFile(root_ / "doc.txt"), "the user's edit, saved mid-push");
  EXPECT_EQ(db_->GetIndex(folder_.id)->at("doc.txt").version_hash, Sha("indexed version"));
}

// The receiver holds a newer version (or deleted the file later than the
// pushed version was made): the push is refused and nothing changes.
TEST_F(PushTest, AnOlderVersionNeverReplacesANewerOne) {
  PutIndexed("new.txt", "newer here", kNew);
  WriteFile(root_ / "gone.txt", "x");
  ASSERT_TRUE(db_->MarkDeleted(folder_.id, "gone.txt", kNew, ""));
  fs::remove(root_ / "gone.txt");
  for (const char* rel : {"new.txt", "gone.txt"}) {
    SCOPED_TRACE(rel);
    auto push = Open();
    ASSERT_TRUE(push->writer->Write(Msg(rel, Sha("stale"), 5, 0, "stale", true, kOld)));
    ASSERT_TRUE(push->Finish().ok());
    EXPECT_FALSE(push->resp.success());
    EXPECT_NE(push->resp.error_message().find("newer"), std::string::npos)
        << push->resp.error_message();
  }
  EXPECT_EQ(ReadFile(root_ / "new.txt"), "newer here");
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("new.txt").version_hash, Sha("newer here"));
  EXPECT_TRUE(index->at("gone.txt").is_deleted);
}

// A sender that stops mid-stream holds no lock: another push of the same
// path completes while it hangs.
TEST_F(PushTest, AStalledPushBlocksNoOtherWriterOfThePath) {
  const std::string content = Pattern(2 * kChunkBytes, 5);
  auto stalled = Open();
  ASSERT_TRUE(stalled->writer->Write(Msg("s.bin", Sha(content),
                                         static_cast<int64_t>(content.size()), 0,
                                         content.substr(0, kChunkBytes), false)));
  ASSERT_TRUE(WaitForPushTemp());

  auto other = Open(std::chrono::seconds(10));
  ASSERT_TRUE(other->writer->Write(Msg("s.bin", Sha("whole"), 5, 0, "whole", true)));
  const grpc::Status st = other->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(other->resp.success()) << other->resp.error_message();
  EXPECT_EQ(ReadFile(root_ / "s.bin"), "whole");
  stalled->ctx.TryCancel();
  (void)stalled->Finish();  // cancelled by the test: its status is CANCELLED
}

// One byte at the very end of a huge announced file, marked final: refused
// at once, without hashing the hole.
TEST_F(PushTest, AGapIsRefusedQuickly) {
  for (const int64_t size : {int64_t{1} << 30, int64_t{1} << 36}) {
    SCOPED_TRACE(size);
    auto push = Open(std::chrono::seconds(5));
    ASSERT_TRUE(push->writer->Write(Msg("sparse.bin", Sha("x"), size, size - 1, "z", true)));
    const grpc::Status st = push->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(push->resp.success());
    EXPECT_NE(push->resp.error_message().find("incomplete"), std::string::npos)
        << push->resp.error_message();
    EXPECT_FALSE(fs::exists(root_ / "sparse.bin"));
  }
}

// A peer may not write under the name of this node's temporary files: an
// in-flight download's partial content stays as it is.
TEST_F(PushTest, TemporaryNamesCannotBePushed) {
  WriteFile(root_ / "big.iso.tmp-tessary", "partial download");
  for (const char* rel : {"big.iso.tmp-tessary", "big.iso.tmp-tessary-push"}) {
    SCOPED_TRACE(rel);
    auto push = Open();
    ASSERT_TRUE(push->writer->Write(Msg(rel, Sha("evil"), 4, 0, "evil", true)));
    const grpc::Status st = push->Finish();
    EXPECT_FALSE(st.ok() && push->resp.success());
  }
  EXPECT_EQ(ReadFile(root_ / "big.iso.tmp-tessary"), "partial download");
  EXPECT_FALSE(fs::exists(root_ / "big.iso.tmp-tessary-push"));
}

// Set-id and sticky bits never come from a peer, for a push or a rename.
TEST_F(PushTest, OnlyPermissionBitsAreApplied) {
  constexpr uint32_t kModes[] = {0640, 04755, 02755, 01777};
  for (const uint32_t mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string rel = "m" + std::to_string(mode);
    auto push = Open();
    PushBlockRequest m = Msg(rel, Sha("mode"), 4, 0, "mode", true);
    m.set_file_mode(mode);
    ASSERT_TRUE(push->writer->Write(m));
    ASSERT_TRUE(push->Finish().ok());
    ASSERT_TRUE(push->resp.success()) << push->resp.error_message();
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777);
  }
}

// A rename from the peer over a destination the user edited since it was
// indexed keeps the edit.
TEST_F(PushTest, ARenameOverAnEditedDestinationKeepsTheEdit) {
  PutIndexed("src.txt", "moved content", kOld);
  PutIndexed("dst.txt", "indexed destination", kOld);
  WriteFile(root_ / "dst.txt", "edited, not yet indexed");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  PushRenameRequest req;
  req.set_folder_id(kFolder);
  req.set_source_path("src.txt");
  req.set_destination_path("dst.txt");
  req.mutable_modified()->set_seconds(kNew);
  PushRenameResponse resp;
  ASSERT_TRUE(stub_->PushRename(&ctx, req, &resp).ok());
  EXPECT_FALSE(resp.success());
  EXPECT_NE(resp.error_message().find("target changed"), std::string::npos)
      << resp.error_message();
  EXPECT_EQ(ReadFile(root_ / "dst.txt"), "edited, not yet indexed");
}

// Our own download of a file and the peer's push of the same version often
// start together (both peers plan the same move). The push waits for the
// download under way and then finds the file in place: the bytes are not
// received a second time, and the push is answered as done.
class PushDuringDownloadTest : public PushTest {
 protected:
  void Configure(Server::Options& o) override { o.transfer_claims = &claims_; }
  tracking::PathLocks claims_;
};

TEST_F(PushDuringDownloadTest, APushWaitsForTheDownloadOfTheSameFileAndFindsItDone) {
  const std::string content = Pattern(3 * kChunkBytes, 9);
  const auto size = static_cast<int64_t>(content.size());
  std::optional<tracking::PathLocks::Guard> download(claims_.Lock(root_ / "both.bin"));
  auto push = Open();
  ASSERT_TRUE(push->writer->Write(
      Msg("both.bin", Sha(content), size, 0, content.substr(0, kChunkBytes), false)));
  // Without the wait the push would be staging its own copy by now.
  EXPECT_FALSE(WaitForPushTemp(std::chrono::milliseconds(500)));
  // The download lands as the transfer manager leaves it, and lets go.
  PutIndexed("both.bin", content, kNew);
  download.reset();
  // The server answers from the first message: the rest is never needed.
  ASSERT_TRUE(push->Finish().ok());
  EXPECT_TRUE(push->resp.success()) << push->resp.error_message();
  EXPECT_EQ(ReadFile(root_ / "both.bin"), content);
  EXPECT_EQ(stats_->GetStats().total_download, 0);
}

// A transfer that stalls holds up another transfer into the same path only
// for a while; paths of their own never wait.
TEST(TransferClaims, WaitsAreBoundedAndPerPath) {
  tracking::PathLocks claims;
  auto first = claims.Lock("/f/a");
  EXPECT_FALSE(claims.TryLockFor("/f/a", std::chrono::milliseconds(50)).has_value());
  EXPECT_TRUE(claims.TryLockFor("/f/b", std::chrono::milliseconds(0)).has_value());
  std::optional<tracking::PathLocks::Guard> held(std::move(first));
  std::jthread release([&] { held.reset(); });
  EXPECT_TRUE(claims.TryLockFor("/f/a", std::chrono::seconds(10)).has_value());
}

}  // namespace
}  // namespace p2p::testing_support
