#include "core/types.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using nlohmann::json;

TEST(Types, FolderJsonUsesPeerSetObject) {
  Folder f{FolderId("f1"), "Photos", "/home/u/Photos", {PeerId("p2"), PeerId("p1")}, 3, 1024};
  json j = f;
  EXPECT_EQ(j.dump(), R"({"fileCount":3,"id":"f1","label":"Photos","localPath":"/home/u/Photos",)"
                      R"("sharedWith":{"p1":true,"p2":true},"totalSize":1024})");
  EXPECT_EQ(j.get<Folder>(), f);
}

TEST(Types, PeerJsonOmitsEmptyPublicAddrAndWritesZeroTime) {
  Peer p;
  p.id = PeerId("p1");
  p.name = "laptop";
  p.status = "online";
  json j = p;
  EXPECT_FALSE(j.contains("publicAddr"));
  EXPECT_EQ(j["lastSeen"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["addresses"], json::array());
  EXPECT_EQ(j.get<Peer>(), p);

  p.public_addr = "203.0.113.5:50051";
  p.last_seen = FromUnixSeconds(1700000000);
  p.shared_folders = {{FolderId("f"), "Docs", "linked"}};
  p.addresses = {"192.0.2.1"};
  j = p;
  EXPECT_EQ(j["publicAddr"], "203.0.113.5:50051");
  EXPECT_EQ(j["sharedFolders"][0]["folderId"], "f");
  EXPECT_EQ(j.get<Peer>(), p);
}

TEST(Types, FileMetadataAndTransferTypeRoundTrip) {
  FileMetadata m{"a/b.txt", 1700000000, 12, std::string(64, 'a'), false, false, 0644, 0, {}};
  EXPECT_EQ(json(m).get<FileMetadata>(), m);
  EXPECT_EQ(json(TransferType::kUpload), "upload");
  EXPECT_EQ(json("download").get<TransferType>(), TransferType::kDownload);
  EXPECT_THROW(json("sideways").get<TransferType>(), json::exception);
}

TEST(Types, UuidText) {
  EXPECT_TRUE(IsUuidText("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(IsUuidText("123e4567e89b42d3a456426614174000"));
  EXPECT_FALSE(IsUuidText("123e4567-e89b-42d3-a456-42661417400g"));
  EXPECT_FALSE(IsUuidText(""));
}

}  // namespace
}  // namespace core
