// Batched file calls from a paired peer that sends what it should not:
// paths outside the folder, more than it announced, more than a batch may
// hold, a stream that stops inside a file. Over real gRPC and TLS on
// loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fixture.h"
#include "testing/process.h"
#include "tracking/temp_files.h"

namespace p2p::testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing_support::ReadFile;
using ::testing_support::WaitUntil;
using ::testing_support::WriteFile;
using namespace std::chrono_literals;

constexpr char kFolder[] = "f0000000-0000-4000-8000-00000000000c";

// A whole file as one piece.
FileChunk Piece(const std::string& rel, const std::string& content, bool final = true) {
  FileChunk m;
  m.set_relative_path(rel);
  m.set_version_hash(crypto::Sha256Hex(content));
  m.set_total_size(static_cast<int64_t>(content.size()));
  m.mutable_modified()->set_seconds(1'700'000'000);
  m.set_file_mode(0644);
  m.set_data(content);
  m.set_is_final(final);
  return m;
}

// Every temporary file beneath `root`.
std::vector<std::string> Temps(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (tracking::IsTempName(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

class BatchServerTest : public SharedFolderFixture {
 protected:
  BatchServerTest() : SharedFolderFixture(kFolder, "b") {}
  void SetUp() override {
    SharedFolderFixture::SetUp();
    // A fatal failure in the base SetUp leaves just that function, so it is checked for here
    // before root_ is used.
    if (HasFatalFailure()) return;
    // This pattern is why "key.secret" is refused in the tests below although it lies inside the
    // folder.
    WriteFile(root_ / ".tessaryignore", "*.secret\n");
  }

  struct Pushed {
    grpc::Status status;
    std::map<std::string, std::string> outcomes;  // path -> "" on success, else the error
  };
  // Pushes `pieces` as one batch; with `cancel`, the call is cancelled
  // after them instead of being closed.
  Pushed Push(std::vector<FileChunk> pieces, bool cancel = false) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    PushFilesResponse resp;
    auto writer = stub_->PushFiles(&ctx, &resp);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // The folder is named once, in the first message, and holds for the whole stream.
      if (i == 0) pieces[i].set_folder_id(kFolder);
      // A failed write means that the stream is already over, for instance because the server
      // refused the batch. Finish then tells why.
      if (!writer->Write(pieces[i])) break;
    }
    if (cancel) {
      ctx.TryCancel();
    } else {
      writer->WritesDone();
    }
    Pushed out;
    out.status = writer->Finish();
    for (const FileOutcome& o : resp.outcomes()) {
      // A path answered twice keeps its last answer, which is what the duplicate check relies on.
      out.outcomes[o.relative_path()] = o.success() ? "" : o.error_message();
    }
    return out;
  }
};

TEST_F(BatchServerTest, EachFileOfAPushIsCheckedAndAnsweredOnItsOwn) {
  FileChunk oversized = Piece("long.txt", "0123456789");
  // Sends 10 bytes after announcing 4.
  oversized.set_total_size(4);
  FileChunk wrong = Piece("wrong.txt", "content");
  wrong.set_version_hash(crypto::Sha256Hex("other content"));
  auto got = Push({Piece("a.txt", "alpha"), Piece("../outside.txt", "x"), Piece("key.secret", "s"),
                   oversized, wrong, Piece("a.txt", "again"), Piece("dir/b.txt", "beta")});
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  EXPECT_EQ(got.outcomes["a.txt"], "sent twice in one batch");  // the later answer wins
  EXPECT_EQ(got.outcomes["../outside.txt"], "invalid path");
  EXPECT_EQ(got.outcomes["key.secret"], "invalid path");
  EXPECT_THAT(got.outcomes["long.txt"], HasSubstr("outside the announced size"));
  EXPECT_THAT(got.outcomes["wrong.txt"], HasSubstr("hash mismatch"));
  EXPECT_EQ(got.outcomes["dir/b.txt"], "");
  // The duplicate changes the answer but not the file: the first content stays and "again" is
  // never put in place.
  EXPECT_EQ(ReadFile(root_ / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(root_ / "dir/b.txt"), "beta");
  for (const char* absent : {"long.txt", "wrong.txt", "key.secret"}) {
    EXPECT_FALSE(fs::exists(root_ / absent)) << absent;
  }
  // This is where "../outside.txt" would have landed.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "outside.txt"));
  EXPECT_EQ(Temps(root_), std::vector<std::string>{});
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("a.txt").version_hash, crypto::Sha256Hex("alpha"));
  EXPECT_EQ(index->at("dir/b.txt").version_hash, crypto::Sha256Hex("beta"));
  EXPECT_FALSE(index->contains("wrong.txt"));
}

// A batch beyond its bounds, or one that stops inside a file, is refused
// whole: nothing of it is put in place and no temporary file stays.
TEST_F(BatchServerTest, ABatchOutOfBoundsOrCutShortIsRefusedWhole) {
  struct Case {
    const char* name;
    std::function<std::vector<FileChunk>()> pieces;
    bool cancel;
    grpc::StatusCode code;
    const char* error;
  };
  const Case kCases[] = {
      {"more files than a batch holds",
       [] {
         std::vector<FileChunk> v;
         // The loop includes the limit itself, so it makes one file more than allowed.
         for (int i = 0; i <= kMaxBatchFiles; ++i) v.push_back(Piece(fmt::format("n{}", i), "x"));
         return v;
       },
       false, grpc::StatusCode::INVALID_ARGUMENT, "batch too large"},
      {"a file too large for a batch",
       [] {
         FileChunk big = Piece("big.bin", "start");
         // One byte over the limit for a file. The size is merely announced, so the refusal does
         // not depend on sending that much data.
         big.set_total_size(kMaxBatchFileBytes + 1);
         big.set_is_final(false);
         return std::vector<FileChunk>{Piece("first.txt", "1"), big};
       },
       false, grpc::StatusCode::INVALID_ARGUMENT, "in a batch, at most"},
      {"more bytes than a batch holds",
       [] {
         std::vector<FileChunk> v;
         // No piece carries data, so it is the announced sizes that must add up past the batch
         // limit. Each file stays within its own limit and gets two pieces, an opening one and a
         // closing one without a hash, so that the next file does not begin inside it.
         for (int i = 0; i < 17; ++i) {
           FileChunk f = Piece(fmt::format("m{}", i), "");
           f.set_total_size(kMaxBatchFileBytes);
           f.set_is_final(false);
           v.push_back(f);
           f.clear_version_hash();
           f.set_is_final(true);
           v.push_back(f);
         }
         return v;
       },
       false, grpc::StatusCode::INVALID_ARGUMENT, "batch too large"},
      {"the stream ends inside a file",
       [] {
         return std::vector<FileChunk>{Piece("first.txt", "1"),
                                       Piece("half.txt", "half of it", /*final=*/false)};
       },
       false, grpc::StatusCode::INVALID_ARGUMENT, "ended inside 'half.txt'"},
      {"a piece of another file inside one",
       [] {
         return std::vector<FileChunk>{Piece("first.txt", "1"),
                                       Piece("half.txt", "half of it", /*final=*/false),
                                       Piece("other.txt", "2")};
       },
       false, grpc::StatusCode::INVALID_ARGUMENT, "a piece of 'other.txt' inside 'half.txt'"},
      {"the caller goes away",
       [] {
         return std::vector<FileChunk>{Piece("first.txt", "1"),
                                       Piece("half.txt", "half of it", /*final=*/false)};
       },
       true, grpc::StatusCode::CANCELLED, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Push(c.pieces(), c.cancel);
    EXPECT_EQ(got.status.error_code(), c.code) << got.status.error_message();
    EXPECT_THAT(got.status.error_message(), HasSubstr(c.error));
    EXPECT_TRUE(got.outcomes.empty());
    // The server may still be unwinding a call its caller left.
    ASSERT_TRUE(WaitUntil([&] { return server_->calls_in_progress() == 0; }, 10s));
    // Lists everything in the folder, so finished files, temporary files and new directories would
    // all show. The cases share one folder, and this check also gives the next case a clean start.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{".tessaryignore"});
  }
}

TEST_F(BatchServerTest, RequestedFilesAreServedOrRefusedOneByOne) {
  WriteFile(root_ / "a.txt", "alpha");
  WriteFile(root_ / "key.secret", "secret");
  WriteFile(root_.parent_path() / "outside.txt", "not shared");
  WriteFile(root_ / "sized.txt", "12345");
  FilesRequest req;
  req.set_folder_id(kFolder);
  // The sizes given for "../outside.txt" and "key.secret" are their real ones, 10 and 6 bytes, so
  // a refusal can come only from the path. "sized.txt" holds 5 bytes but is asked for as 4.
  for (auto [rel, size] : {std::pair{"a.txt", 5},
                           {"../outside.txt", 10},
                           {"key.secret", 6},
                           {"sized.txt", 4},
                           {"missing.txt", 1}}) {
    WantedFile* w = req.add_files();
    w->set_relative_path(rel);
    w->set_size(size);
  }
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto reader = stub_->RequestFiles(&ctx, req);
  std::vector<std::string> got;
  FileChunk msg;
  while (reader->Read(&msg)) {
    got.push_back(msg.relative_path() + "|" +
                  (msg.failed() ? "failed: " + msg.error_message() : msg.data()));
  }
  // Files that fail are reported in their own messages; the call as a whole still succeeds.
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt|alpha", "../outside.txt|failed: invalid path",
                                           "key.secret|failed: invalid path",
                                           "sized.txt|failed: file has 5 bytes, not 4",
                                           "missing.txt|failed: file not found"}));

  // A request beyond a batch's bounds is refused before anything is read.
  for (int extra : {0, 1}) {
    // The first round asks for one file too many, each with its true size of 5. The second asks
    // for a single file that is one byte over the limit.
    FilesRequest big;
    big.set_folder_id(kFolder);
    const int n = extra == 0 ? kMaxBatchFiles + 1 : 1;
    for (int i = 0; i < n; ++i) {
      WantedFile* w = big.add_files();
      w->set_relative_path("a.txt");
      w->set_size(extra == 0 ? 5 : kMaxBatchFileBytes + 1);
    }
    grpc::ClientContext ctx2;
    Deadline(ctx2);
    auto r = stub_->RequestFiles(&ctx2, big);
    EXPECT_FALSE(r->Read(&msg));
    const grpc::Status s = r->Finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
  }
}

}  // namespace
}  // namespace p2p::testing_support
