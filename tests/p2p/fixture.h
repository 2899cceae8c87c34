// A real peer server on an ephemeral loopback port with real certificates,
// and clients with identities of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "p2p/credentials.h"
#include "p2p/server.h"
#include "state/state.h"
#include "testing/temp_dir.h"
#include "tracking/stats.h"

namespace p2p::testing_support {

// A device identity: key pair, certificate and the PEM files.
struct Device {
  core::PeerId id;
  crypto::Keypair keys;
  TlsIdentity tls;

  // A certificate for `cn` signed with a fresh key (or `keys` when given).
  static Device Make(const std::string& cn, const crypto::Keypair* keys = nullptr);
  std::string PublicKeyText() const { return keys.PublicKeyString(); }
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Lets a test change the server's options before it starts.
  virtual void Configure(Server::Options& /*options*/) {}

  // Inserts a `devices` row for `d` (its real key unless `key_text` is given).
  void Pair(const Device& d, std::optional<std::string> key_text = std::nullopt);
  // A folder of this node at tmp/<name>, shared with the given peers.
  core::Folder AddFolder(const std::string& id, const std::string& name,
                         const std::vector<core::PeerId>& shared_with = {});
  void Link(const core::FolderId& local, const std::string& remote_id, const core::PeerId& peer,
            const std::string& remote_label = "remote");

  // A stub speaking as `as` to this fixture's server.
  std::unique_ptr<Tessary::Stub> Client(const Device& as);

  ::testing_support::TempDir tmp_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::StatsTracker> stats_;
  tracking::PathLocks locks_;
  tracking::ServedFiles served_;
  Device node_;   // the server's identity
  Device alice_;  // a paired peer (paired in SetUp)
  Device mallory_;  // an unpaired peer

  std::mutex events_mu_;
  std::vector<std::string> connected_;   // "id|name|host"
  std::vector<std::string> activity_;    // peer ids
  std::vector<std::pair<std::string, size_t>> indexes_;  // folder id, file count
  std::vector<std::vector<core::FileMetadata>> index_files_;  // the same indexes' entries

  std::unique_ptr<Server> server_;
};

// The server fixture with one folder of this node shared with alice, and a
// stub speaking as alice.
class SharedFolderFixture : public ServerFixture {
 protected:
  explicit SharedFolderFixture(std::string folder_id, std::string folder_name = "f")
      : folder_id_(std::move(folder_id)), folder_name_(std::move(folder_name)) {}
  void SetUp() override;

  // Alice's deletion of `rel` in the shared folder; the call itself must
  // succeed, what the server made of it is in the answer.
  PushDeleteResponse Delete(const std::string& rel, int64_t deleted_at,
                            const std::string& hash = "h");
  // Alice's rename of `src` to `dst` in the shared folder, dated `modified`;
  // the call itself must succeed.
  PushRenameResponse Rename(const std::string& src, const std::string& dst, int64_t modified,
                            uint32_t mode = 0);

  const std::string folder_id_;
  const std::string folder_name_;
  core::Folder folder_;
  std::filesystem::path root_;
  std::unique_ptr<Tessary::Stub> stub_;
};

// A deadline far past what any loopback call takes, so only a hung server
// trips it.
void Deadline(grpc::ClientContext& ctx);

}  // namespace p2p::testing_support
