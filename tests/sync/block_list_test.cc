// A peer whose block list lies about offsets and sizes: the download takes
// the layout from this node's own rule (blocks of one size laid end to end
// over the announced size), so nothing it claims grows a file here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "crypto/crypto.h"
#include "scripted_peer.h"
#include "sync/transfer.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using ::testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000b1";
constexpr int64_t kAnnounced = 100;

// Answers GetBlockList with a list of the test's choosing and notes, when
// blocks are asked for, how large the downloader's temporary file already is.
class LyingBlocks final : public p2p::Tessary::Service {
 public:
  LyingBlocks(std::function<void(p2p::BlockListResponse*)> list, fs::path temp)
      : list_(std::move(list)), temp_(std::move(temp)) {}
  grpc::Status GetBlockList(grpc::ServerContext*, const p2p::BlockListRequest*,
                            p2p::BlockListResponse* resp) override {
    list_(resp);
    return grpc::Status::OK;
  }
  grpc::Status RequestBlocks(grpc::ServerContext*, const p2p::BlockRequest* req,
                             grpc::ServerWriter<p2p::BlockResponse>* writer) override {
    std::error_code ec;
    const auto n = fs::file_size(temp_, ec);
    if (!ec && n > largest_temp) largest_temp = n;
    for (int32_t i : req->block_indices()) {
      p2p::BlockResponse r;
      r.set_success(true);
      r.set_index(i);
      r.set_data(std::string(1000, 'z'));
      if (!writer->Write(r)) break;
    }
    return grpc::Status::OK;
  }
  std::atomic<std::uintmax_t> largest_temp{0};

 private:
  std::function<void(p2p::BlockListResponse*)> list_;
  fs::path temp_;
};

void Add(p2p::BlockListResponse* r, int64_t offset, int32_t size) {
  p2p::BlockInfo* b = r->add_blocks();
  b->set_offset(offset);
  b->set_size(size);
  b->set_weak_hash(1);
  b->set_strong_hash(std::string(32, '\0'));
}

TEST(LyingBlockList, NeverSizesTheDownload) {
  struct Case {
    const char* name;
    std::function<void(p2p::BlockListResponse*)> list;
  };
  const Case kCases[] = {
      {"one block far larger than announced", [](auto* r) { Add(r, 0, 64 << 20); }},
      {"a block far past the end", [](auto* r) { Add(r, 0, 50); Add(r, int64_t{1} << 26, 50); }},
      {"negative size", [](auto* r) { Add(r, 0, -5); Add(r, 0, 100); }},
      {"overlapping blocks", [](auto* r) { Add(r, 0, 100); Add(r, 50, 100); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::testing_support::TempDir tmp;
    const fs::path root = tmp / "folder";
    fs::create_directories(root);
    // An indexed local version, so the download goes block by block.
    WriteFile(root / "f.bin", "old");
    struct stat st {};
    ASSERT_EQ(::stat((root / "f.bin").c_str(), &st), 0);

    LyingBlocks service(c.list, root / "f.bin.tmp-tessary");
    auto peer = ScriptedPeer::Start(service, tmp.path(), {.peer_name = "liar"});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->RecordFolder(kFolder, root));
    ASSERT_TRUE(peer->db->UpdateFile(core::FolderId(kFolder), "f.bin", 3, st.st_mtim.tv_sec,
                                     crypto::Sha256Hex(std::string_view("old")), false, 0644));
    TransferManager transfer(peer->link);
    const SyncFolder folder = MakeSyncFolder(kFolder, root);
    core::FileMetadata remote;
    remote.relative_path = "f.bin";
    remote.size = kAnnounced;
    remote.modified = 1'700'000'000;
    remote.version_hash = crypto::Sha256Hex(std::string(kAnnounced, 'q'));

    EXPECT_FALSE(transfer.SyncFile(remote, folder).has_value());
    EXPECT_LE(service.largest_temp.load(), static_cast<std::uintmax_t>(kAnnounced));
    for (const auto& e : fs::directory_iterator(root)) {
      EXPECT_LE(fs::file_size(e.path()), static_cast<std::uintmax_t>(kAnnounced)) << e.path();
    }
    EXPECT_EQ(::testing_support::ReadFile(root / "f.bin"), "old");
  }
}

}  // namespace
}  // namespace sync_engine
