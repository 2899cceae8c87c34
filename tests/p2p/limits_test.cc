// What one caller may cost the server: calls in progress, streams left
// hanging, and places in the queue of received indexes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fixture.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using testing_support::Device;
using testing_support::ServerFixture;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000b1";
constexpr char kBobFolder[] = "f0000000-0000-4000-8000-0000000000b2";
constexpr int kCallsPerPeer = 3;

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LimitsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    bob_ = Device::Make("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
    Pair(bob_);
    AddFolder(kFolder, "f", {alice_.id});
    AddFolder(kBobFolder, "b", {bob_.id});
  }

  // One complete index exchange; the status it ends with.
  grpc::Status Exchange(Tessary::Stub& stub, const std::string& folder) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto stream = stub.ExchangeIndex(&ctx);
    IndexUpdateRequest req;
    req.set_folder_id(folder);
    stream->Write(req);
    stream->WritesDone();
    IndexUpdateRequest msg;
    while (stream->Read(&msg)) {
    }
    return stream->Finish();
  }

  Device bob_;
};

class CallLimitTest : public LimitsTest {
 protected:
  void Configure(Server::Options& o) override {
    o.max_calls_per_peer = kCallsPerPeer;
    o.stream_idle_timeout = 60s;  // the stalled streams must outlast the test
  }
};

TEST_F(CallLimitTest, OneCallerIsRefusedBeyondItsLimitWhileOthersAreServed) {
  auto alice = Client(alice_);
  // Streams that open and then send nothing: each holds a server thread.
  struct Stalled {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<IndexUpdateRequest, IndexUpdateRequest>> stream;
  };
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < kCallsPerPeer; ++i) {
    auto s = std::make_unique<Stalled>();
    s->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    s->stream = alice->ExchangeIndex(&s->ctx);
    stalled.push_back(std::move(s));
  }
  ASSERT_TRUE(WaitFor([&] { return server_->calls_in_progress() == kCallsPerPeer; }));

  // One more stream from the same caller is refused at once, and does
  // nothing: the push creates no file.
  const grpc::Status refused = Exchange(*alice, kFolder);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::CANCELLED) << refused.error_message();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    PushBlockResponse resp;
    auto writer = alice->PushBlocks(&ctx, &resp);
    PushBlockRequest msg;
    msg.set_folder_id(kFolder);
    msg.set_relative_path("refused.txt");
    msg.set_total_size(1);
    msg.set_version_hash(crypto::Sha256Hex("x"));  // a push that would succeed
    msg.set_data("x");
    msg.set_is_final(true);
    writer->Write(msg);
    writer->WritesDone();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "f" / "refused.txt"));
  }
  // Unary calls are not counted: they cannot be left hanging.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    GetSharedFoldersRequest req;
    req.set_peer_id(alice_.id.str());
    GetSharedFoldersResponse resp;
    EXPECT_TRUE(alice->GetSharedFolders(&ctx, req, &resp).ok());
  }
  // Another caller is still served.
  auto bob = Client(bob_);
  const grpc::Status served = Exchange(*bob, kBobFolder);
  EXPECT_TRUE(served.ok()) << served.error_message();

  // Once the stalled calls end, the caller's calls are served again.
  for (auto& s : stalled) s->ctx.TryCancel();
  for (auto& s : stalled) (void)s->stream->Finish();  // cancelled by us: nothing to check
  ASSERT_TRUE(WaitFor([&] { return server_->calls_in_progress() == 0; }));
  const grpc::Status again = Exchange(*alice, kFolder);
  EXPECT_TRUE(again.ok()) << again.error_message();
}

class IdleStreamTest : public LimitsTest {
 protected:
  void Configure(Server::Options& o) override { o.stream_idle_timeout = 300ms; }
};

// A peer that opens a stream and goes quiet loses it after the idle time,
// not after its own deadline: until then it holds a thread (and for a push,
// a temporary file).
TEST_F(IdleStreamTest, AStalledStreamEndsWithinTheIdleTime) {
  auto alice = Client(alice_);
  const auto client_deadline = 20s;
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext&)> stall;
  };
  const Case cases[] = {
      {"index exchange without an index",
       [&](grpc::ClientContext& ctx) {
         auto stream = alice->ExchangeIndex(&ctx);
         IndexUpdateRequest msg;
         while (stream->Read(&msg)) {
         }
         return stream->Finish();
       }},
      {"push that stops after its first chunk",
       [&](grpc::ClientContext& ctx) {
         PushBlockResponse resp;
         auto writer = alice->PushBlocks(&ctx, &resp);
         PushBlockRequest first;
         first.set_folder_id(kFolder);
         first.set_relative_path("stalled.bin");
         first.set_total_size(1 << 20);
         first.set_version_hash(std::string(64, '0'));
         first.set_data(std::string(1024, 'x'));
         writer->Write(first);
         return writer->Finish();  // without WritesDone: the push just stops
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + client_deadline);
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status st = c.stall(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
    EXPECT_LT(took, client_deadline / 2);
  }
  EXPECT_TRUE(WaitFor([&] { return server_->calls_in_progress() == 0; }));
}

// Received indexes wait for a single worker. One caller sending index after
// index must not fill the queue: its newest index replaces the waiting one,
// and another caller's index still gets its turn.
class IndexQueueTest : public LimitsTest {
 protected:
  void Configure(Server::Options& o) override {
    o.on_index_received = [this](const core::PeerId& peer, const core::FolderId& folder,
                                 std::vector<core::FileMetadata> files) {
      std::unique_lock lock(mu_);
      seen_.push_back(peer.str() + " " + folder.str() + " " + std::to_string(files.size()));
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });  // the first one holds the worker
    };
  }
  void TearDown() override {
    Release();
    LimitsTest::TearDown();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool WaitSeen(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }

  grpc::Status ExchangeWith(Tessary::Stub& stub, const std::string& folder, int entries) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto stream = stub.ExchangeIndex(&ctx);
    IndexUpdateRequest req;
    req.set_folder_id(folder);
    for (int i = 0; i < entries; ++i) {
      req.add_files()->set_relative_path("f" + std::to_string(i));
    }
    stream->Write(req);
    stream->WritesDone();
    IndexUpdateRequest msg;
    while (stream->Read(&msg)) {
    }
    return stream->Finish();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool released_ = false;
};

TEST_F(IndexQueueTest, OneCallerCannotCrowdOutAnother) {
  auto alice = Client(alice_);
  auto bob = Client(bob_);
  ASSERT_TRUE(ExchangeWith(*alice, kFolder, 1).ok());
  ASSERT_TRUE(WaitSeen(1));  // the worker is now held by alice's first index
  // More than the queue holds; each exchange is answered before the next.
  for (int i = 2; i <= 100; ++i) ASSERT_TRUE(ExchangeWith(*alice, kFolder, i).ok());
  ASSERT_TRUE(ExchangeWith(*bob, kBobFolder, 7).ok());
  Release();
  ASSERT_TRUE(WaitSeen(3));
  const std::string a = alice_.id.str() + " " + kFolder + " ";
  EXPECT_EQ(Seen(), (std::vector<std::string>{a + "1", a + "100",
                                              bob_.id.str() + " " + kBobFolder + " 7"}));
}

}  // namespace
}  // namespace p2p
