/*
 * Brings up a real server on a loopback port over a temporary database and certificates, and gives
 * tests the means to pair devices, share folders and call it as a chosen device. SetUp runs in a
 * fixed order: database, identities, alice's pairing, options, the Configure hook, then the start,
 * after which the port is known and clients can connect. The server works on the fixture's own
 * database, locks and stats through pointers, so what tests change there directly is what it sees.
 * The shared-folder variant adds one folder and a stub for alice on top.
 */
#include "fixture.h"

#include <chrono>

namespace p2p::testing_support {

Device Device::Make(const std::string& cn, const crypto::Keypair* keys) {
  Device d;
  d.id = core::PeerId(cn);
  // Passing keys lets two identities share a key pair under different ids.
  if (keys) {
    d.keys = *keys;
  } else {
    auto k = crypto::GenerateKeypair();
    EXPECT_TRUE(k.has_value());
    d.keys = *k;
  }
  // An empty cn leaves the id empty, yet the certificate is still made, under a placeholder name.
  auto pem = crypto::GenerateTlsCertificate(d.keys, cn.empty() ? "placeholder" : cn);
  EXPECT_TRUE(pem.has_value());
  d.tls = TlsIdentity{pem->certificate, pem->private_key};
  return d;
}

void ServerFixture::SetUp() {
  auto db = state::DB::Open(tmp_ / "state.db");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  db_ = std::move(*db);
  stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
  node_ = Device::Make("11111111-1111-4111-8111-111111111111");
  alice_ = Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  mallory_ = Device::Make("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  ::testing_support::WriteFile(tmp_ / "cert.pem", node_.tls.certificate_pem);
  ::testing_support::WriteFile(tmp_ / "key.pem", node_.tls.private_key_pem);
  // Needs the open database and alice's keys, so it comes after both. mallory_ gets a certificate
  // but no row, which is what makes it unpaired.
  Pair(alice_);

  Server::Options o;
  o.node_id = node_.id;
  o.node_name = "node";
  o.db = db_.get();
  o.stats = stats_.get();
  o.path_locks = &locks_;
  o.served_files = &served_;
  o.cert_path = (tmp_ / "cert.pem").string();
  o.key_path = (tmp_ / "key.pem").string();
  // The callbacks may run on the server's threads while a test reads the lists, so each takes
  // events_mu_ before it appends.
  o.on_peer_connected = [this](const core::PeerId& p, const std::string& name,
                               const std::string& host) {
    std::lock_guard lock(events_mu_);
    connected_.push_back(p.str() + "|" + name + "|" + host);
  };
  o.on_peer_activity = [this](const core::PeerId& p) {
    std::lock_guard lock(events_mu_);
    activity_.push_back(p.str());
  };
  o.on_index_received = [this](const core::PeerId&, const core::FolderId& f,
                               std::vector<core::FileMetadata> files) {
    std::lock_guard lock(events_mu_);
    indexes_.emplace_back(f.str(), files.size());
    index_files_.push_back(std::move(files));
  };
  // Comes after the defaults, so an override can replace any of them, and before the server is
  // built from them.
  Configure(o);
  server_ = std::make_unique<Server>(o);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // tells which one it was.
  auto started = server_->Start("127.0.0.1:0");
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_GT(server_->port(), 0);
}

void ServerFixture::TearDown() {
  // Runs even when SetUp stopped early, in which case there is no server to shut down.
  if (server_) server_->Shutdown();
}

// Pairing the same id again replaces its row, so a test can swap the stored key, or pass a
// key_text that does not match the certificate. The name takes the first four characters of the
// id, such as dev-aaaa.
void ServerFixture::Pair(const Device& d, std::optional<std::string> key_text) {
  ASSERT_TRUE(db_->Exec("INSERT OR REPLACE INTO devices (peer_id, name, public_key, paired_at) "
                        "VALUES (?, ?, ?, 1)",
                        {d.id.str(), "dev-" + d.id.str().substr(0, 4),
                         key_text.value_or(d.PublicKeyText())}));
}

core::Folder ServerFixture::AddFolder(const std::string& id, const std::string& name,
                                      const std::vector<core::PeerId>& shared_with) {
  core::Folder f;
  f.id = core::FolderId(id);
  f.label = name;
  f.local_path = (tmp_ / name).string();
  std::filesystem::create_directories(f.local_path);
  EXPECT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                        {id, name, f.local_path}));
  for (const auto& p : shared_with) {
    EXPECT_TRUE(db_->Exec("INSERT INTO folder_shares (folder_id, peer_id, shared_at) VALUES (?, ?, 1)",
                          {id, p.str()}));
  }
  return f;
}

void ServerFixture::Link(const core::FolderId& local, const std::string& remote_id,
                         const core::PeerId& peer, const std::string& remote_label) {
  EXPECT_TRUE(db_->Exec("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, "
                        "peer_name, remote_folder_label, created_at) VALUES (?, ?, ?, 'x', ?, 1)",
                        {local.str(), remote_id, peer.str(), remote_label}));
}

// The channel is told which node id and public key to expect, so the client checks the server as
// well as the reverse.
std::unique_ptr<Tessary::Stub> ServerFixture::Client(const Device& as) {
  auto channel = Dial("127.0.0.1:" + std::to_string(server_->port()), as.tls, node_.id,
                      node_.keys.public_key);
  return Tessary::NewStub(channel);
}

void SharedFolderFixture::SetUp() {
  ServerFixture::SetUp();
  // A failed ASSERT in the base SetUp returns from that function only; without this check the
  // lines below would use a missing database or server.
  if (HasFatalFailure()) return;
  folder_ = AddFolder(folder_id_, folder_name_, {alice_.id});
  root_ = folder_.local_path;
  stub_ = Client(alice_);
}

PushDeleteResponse SharedFolderFixture::Delete(const std::string& rel, int64_t deleted_at,
                                               const std::string& hash) {
  grpc::ClientContext ctx;
  Deadline(ctx);
  PushDeleteRequest req;
  req.set_folder_id(folder_id_);
  req.set_relative_path(rel);
  req.mutable_deleted_at()->set_seconds(deleted_at);
  req.set_version_hash(hash);
  PushDeleteResponse resp;
  EXPECT_TRUE(stub_->PushDelete(&ctx, req, &resp).ok());
  return resp;
}

PushRenameResponse SharedFolderFixture::Rename(const std::string& src, const std::string& dst,
                                               int64_t modified, uint32_t mode) {
  grpc::ClientContext ctx;
  Deadline(ctx);
  PushRenameRequest req;
  req.set_folder_id(folder_id_);
  req.set_source_path(src);
  req.set_destination_path(dst);
  req.mutable_modified()->set_seconds(modified);
  req.set_file_mode(mode);
  PushRenameResponse resp;
  EXPECT_TRUE(stub_->PushRename(&ctx, req, &resp).ok());
  return resp;
}

// The deadline is a fixed point in time, so the 30 seconds run from this call and not from the
// start of the RPC.
void Deadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

}  // namespace p2p::testing_support
