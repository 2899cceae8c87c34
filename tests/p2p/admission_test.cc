// Who gets in, and what the sharing methods answer, over real TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>

#include "fixture.h"

namespace p2p {
namespace {

using testing_support::Device;
using ::testing::HasSubstr;

// A self-signed Ed25519 certificate whose subject has no common name.
Device DeviceWithoutCommonName() {
  // Starts from an ordinary device and replaces just the certificate. The new one is signed with
  // the device's own key, so certificate and private key still match and the TLS handshake gets as
  // far as the name check.
  Device d = Device::Make("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  // OpenSSL takes the raw Ed25519 private key, which is 32 bytes long.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               d.keys.private_key.data(), 32);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid for 86400 seconds, one day from now.
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  // An organisation entry keeps the subject from being empty while it still lacks a common name.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("No Name Ltd"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Ed25519 signs without a separate digest, so the digest argument has to be null.
  X509_sign(x, key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  d.tls.certificate_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return d;
}

class Admission : public testing_support::ServerFixture {
 protected:
  // The caller's certificate comes from `as` and the ID in the request from `claimed`. Keeping
  // them apart lets a test present one identity and claim another. The deadline turns a server
  // that hangs into a failed check.
  grpc::Status Handshake(const Device& as, const std::string& claimed, HandshakeResponse* resp) {
    HandshakeRequest req;
    req.set_peer_id(claimed);
    req.set_peer_name("caller");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return Client(as)->Handshake(&ctx, req, resp);
  }
  grpc::Status SharedFolders(const Device& as, GetSharedFoldersResponse* resp) {
    GetSharedFoldersRequest req;
    req.set_peer_id(as.id.str());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return Client(as)->GetSharedFolders(&ctx, req, resp);
  }
};

TEST_F(Admission, HandshakeTable) {
  const Device impostor = Device::Make(alice_.id.str());  // alice's ID, another key
  const Device nameless = DeviceWithoutCommonName();
  Device keyless = Device::Make("dddddddd-dddd-4ddd-8ddd-dddddddddddd");
  // The row exists but its key cannot be used, so this device has to fail on authentication and
  // not as an unpaired one.
  Pair(keyless, "not-a-key");
  struct Case {
    const char* name;
    const Device* as;
    std::string claimed;
    grpc::StatusCode code;
    std::string message;
  };
  // The refusals differ on purpose: PERMISSION_DENIED goes to a device that is merely unpaired,
  // UNAUTHENTICATED to one whose identity does not hold. Alice claiming mallory's ID gets the
  // mismatch answer, although mallory is not paired either.
  const Case cases[] = {
      {"paired device", &alice_, alice_.id.str(), grpc::StatusCode::OK, ""},
      {"unpaired device", &mallory_, mallory_.id.str(), grpc::StatusCode::PERMISSION_DENIED,
       "peer not paired"},
      {"claims another id", &alice_, mallory_.id.str(), grpc::StatusCode::UNAUTHENTICATED,
       "identity mismatch"},
      {"copied id, wrong key", &impostor, alice_.id.str(), grpc::StatusCode::UNAUTHENTICATED,
       "auth failed: "},
      {"no common name", &nameless, "", grpc::StatusCode::UNAUTHENTICATED,
       "auth failed: client certificate missing CommonName (PeerID)"},
      {"row without a usable key", &keyless, keyless.id.str(), grpc::StatusCode::UNAUTHENTICATED,
       "auth failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeResponse resp;
    grpc::Status s = Handshake(*c.as, c.claimed, &resp);
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    // An empty expected message matches whatever is returned, and "auth failed: " leaves the
    // detail after it open.
    EXPECT_THAT(s.error_message(), HasSubstr(c.message));
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(resp.success());
      EXPECT_EQ(resp.peer_id(), node_.id.str());
      EXPECT_EQ(resp.peer_name(), "node");
    }
  }
  // The server handles calls on its own threads, so what they recorded is read under the lock.
  std::lock_guard lock(events_mu_);
  ASSERT_EQ(connected_.size(), 1u);  // only the admitted handshake reports a connection
  // A recorded connection reads as ID, name and address; the name is the one sent in the request.
  EXPECT_EQ(connected_[0], alice_.id.str() + "|caller|127.0.0.1");
}

// Unlike the handshake, these methods answer an unpaired device with UNAUTHENTICATED, so one
// expected code serves both callers.
TEST_F(Admission, EveryOtherMethodRefusesUnpairedAndImpostors) {
  // Alice has a real share, so a server that went by the ID alone would have something to give the
  // impostor.
  AddFolder("f1", "Docs", {alice_.id});
  const Device impostor = Device::Make(alice_.id.str());
  for (const Device* d : std::vector<const Device*>{&mallory_, &impostor}) {
    SCOPED_TRACE(d == &mallory_ ? "unpaired" : "impostor");
    GetSharedFoldersResponse folders;
    EXPECT_EQ(SharedFolders(*d, &folders).error_code(), grpc::StatusCode::UNAUTHENTICATED);

    UnpairRequest ureq;
    // For the impostor this is alice's ID, so an Unpair that trusted it would delete her row.
    ureq.set_peer_id(d->id.str());
    UnpairResponse uresp;
    grpc::ClientContext uctx;
    EXPECT_EQ(Client(*d)->Unpair(&uctx, ureq, &uresp).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);

    NotifyPendingShareRequest nreq;
    nreq.set_peer_id(d->id.str());
    nreq.mutable_folder()->set_folder_id("x");
    NotifyPendingShareResponse nresp;
    grpc::ClientContext nctx;
    EXPECT_EQ(Client(*d)->NotifyPendingShare(&nctx, nreq, &nresp).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
  // Alice's row is still there: the impostor's Unpair did nothing.
  HandshakeResponse resp;
  EXPECT_TRUE(Handshake(alice_, alice_.id.str(), &resp).ok());
}

TEST_F(Admission, ClientRefusesAServerWithTheWrongIdentity) {
  // Dial expecting mallory's key at the node's address: the TLS handshake
  // fails before any request is sent.
  auto channel = Dial("127.0.0.1:" + std::to_string(server_->port()), alice_.tls, node_.id,
                      mallory_.keys.public_key);
  auto stub = Tessary::NewStub(channel);
  HandshakeRequest req;
  req.set_peer_id(alice_.id.str());
  HandshakeResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  // A failed connection is reported as UNAVAILABLE. A call that merely hung would end as
  // DEADLINE_EXCEEDED and fail this check.
  EXPECT_EQ(stub->Handshake(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  std::lock_guard lock(events_mu_);
  EXPECT_TRUE(connected_.empty());
}

TEST_F(Admission, SharedFolderListCombinesSharesAndLinks) {
  auto docs = AddFolder("f-docs", "Docs", {alice_.id});
  // Not shared with alice directly, so she sees it solely through the link, under her own folder
  // ID and label and not as "f-photos".
  auto photos = AddFolder("f-photos", "Photos");
  Link(photos.id, "alice-photos", alice_.id, "Alice Photos");
  Link(docs.id, "f-docs", alice_.id, "linked label");  // same id as the share: listed once
  ASSERT_TRUE(db_->UpdateFile(docs.id, "a", 10, 1, "h", false, 0));
  ASSERT_TRUE(db_->UpdateFile(docs.id, "b", 5, 1, "h", false, 0));
  // Deleted entries must not count: "a" and "b" give 2 files and 10 + 5 = 15 bytes, with "gone"
  // left out.
  ASSERT_TRUE(db_->MarkDeleted(docs.id, "gone", 1, ""));
  ASSERT_TRUE(db_->UpdateFile(photos.id, "p", 7, 1, "h", false, 0));

  GetSharedFoldersResponse resp;
  ASSERT_TRUE(SharedFolders(alice_, &resp).ok());
  ASSERT_EQ(resp.shared_folders_size(), 2);
  // The list's order is not relied on. The pointers lead into resp, which must stay unchanged
  // while the map is used.
  std::map<std::string, const SharedFolderInfo*> by_id;
  for (const auto& f : resp.shared_folders()) by_id[f.folder_id()] = &f;
  ASSERT_TRUE(by_id.contains("f-docs"));
  // Where a share and a link have the same ID, the share's label wins over the link's "linked
  // label".
  EXPECT_EQ(by_id["f-docs"]->label(), "Docs");
  EXPECT_EQ(by_id["f-docs"]->file_count(), 2);
  EXPECT_EQ(by_id["f-docs"]->total_size(), 15);
  ASSERT_TRUE(by_id.contains("alice-photos"));
  EXPECT_EQ(by_id["alice-photos"]->label(), "Alice Photos");
  EXPECT_EQ(by_id["alice-photos"]->file_count(), 1);
  std::lock_guard lock(events_mu_);
  // One call reports activity once, even though it lists two folders.
  EXPECT_EQ(activity_, std::vector<std::string>{alice_.id.str()});
}

TEST_F(Admission, UnpairRemovesTheCallerAndItsSharesOnly) {
  auto docs = AddFolder("f-docs", "Docs", {alice_.id});
  Link(docs.id, "r", alice_.id);
  // An offer from alice that is still waiting; it is written straight to the table so that no
  // other call is involved.
  ASSERT_TRUE(db_->Exec("INSERT INTO pending_shares (remote_folder_id, peer_id) VALUES ('p', ?)",
                        {alice_.id.str()}));
  UnpairRequest req;
  req.set_peer_id(alice_.id.str());
  UnpairResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(Client(alice_)->Unpair(&ctx, req, &resp).ok());
  EXPECT_TRUE(resp.success());
  auto count = [&](const char* sql) {
    // Starting at -1 keeps a query that yields no row from passing for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE(db_->Query(sql, {}, [&](const state::Row& r) -> core::Result<void> {
      n = r.Int(0);
      return {};
    }));
    return n;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_shares"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_links"), 0);
  // The waiting offer and the local folder outlive the pairing; the device, its share and its link
  // do not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_shares"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
  // Now unpaired: the next calls say so, although the server has seen this
  // very certificate before.
  HandshakeResponse hs;
  EXPECT_EQ(Handshake(alice_, alice_.id.str(), &hs).error_message(), "peer not paired");
  GetSharedFoldersResponse folders;
  EXPECT_EQ(SharedFolders(alice_, &folders).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(Admission, PendingShareOrAutoLink) {
  AddFolder("mine", "Mine", {alice_.id});
  // Returns the answer's success flag. The call itself must succeed every time, so a refused offer
  // would show up here as a failure.
  auto notify = [&](const std::string& folder, const std::string& label, int64_t count) {
    NotifyPendingShareRequest req;
    req.set_peer_id(alice_.id.str());
    req.set_peer_name("Alice");
    req.mutable_folder()->set_folder_id(folder);
    req.mutable_folder()->set_label(label);
    req.mutable_folder()->set_file_count(count);
    NotifyPendingShareResponse resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(Client(alice_)->NotifyPendingShare(&ctx, req, &resp).ok());
    return resp.success();
  };
  // No local folder has this ID, so the offer is stored as pending instead of being linked.
  EXPECT_TRUE(notify("theirs", "Holiday", 3));
  EXPECT_TRUE(notify("theirs", "Holiday 2", 4));  // an offer again updates it
  std::vector<std::string> pending;
  ASSERT_TRUE(db_->Query("SELECT folder_label, file_count FROM pending_shares", {},
                         [&](const state::Row& r) -> core::Result<void> {
                           pending.push_back(r.Text(0) + ":" + std::to_string(r.Int(1)));
                           return {};
                         }));
  // One row with the second label and count shows that the repeated offer replaced the first one.
  EXPECT_EQ(pending, std::vector<std::string>{"Holiday 2:4"});

  // Offering back a folder we already share with Alice links the two.
  stats_->RegisterTransfer("t", core::TransferType::kDownload, "x", "l", core::FolderId("mine"),
                           alice_.id, "Alice", 1);
  stats_->CompleteTransfer("t");
  ASSERT_TRUE(stats_->IsPathInCooldown("x"));
  EXPECT_TRUE(notify("mine", "Mine", 0));
  int64_t links = 0;
  ASSERT_TRUE(db_->Query("SELECT COUNT(*) FROM folder_links WHERE local_folder_id = 'mine' AND "
                         "remote_folder_id = 'mine'",
                         {}, [&](const state::Row& r) -> core::Result<void> {
                           links = r.Int(0);
                           return {};
                         }));
  EXPECT_EQ(links, 1);
  EXPECT_FALSE(stats_->IsPathInCooldown("x"));
  EXPECT_TRUE(notify("mine", "Mine", 0));  // again: still one link, no error

  // Without a folder the offer is answered with success false, while the call still ends with
  // status OK.
  NotifyPendingShareRequest bare;
  bare.set_peer_id(alice_.id.str());
  NotifyPendingShareResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(Client(alice_)->NotifyPendingShare(&ctx, bare, &resp).ok());
  EXPECT_FALSE(resp.success());
}

// A failing database says nothing about the caller: it is answered as this
// node's own fault, never as a refusal ("not paired", "access denied", "not
// found") nor as a success that silently dropped part of the answer.
TEST_F(Admission, DatabaseFailuresAreInternalErrorsNeverRefusals) {
  // The steps go from partial to total failure: first one table is dropped, then the database is
  // closed. The order cannot be turned round, since the drop and the count both need an open
  // database.
  AddFolder("mine", "Mine", {alice_.id});
  auto unpair = [&] {
    UnpairRequest req;
    req.set_peer_id(alice_.id.str());
    UnpairResponse resp;
    grpc::ClientContext ctx;
    return Client(alice_)->Unpair(&ctx, req, &resp);
  };
  auto offer = [&](const std::string& folder) {
    NotifyPendingShareRequest req;
    req.set_peer_id(alice_.id.str());
    req.mutable_folder()->set_folder_id(folder);
    NotifyPendingShareResponse resp;
    grpc::ClientContext ctx;
    return Client(alice_)->NotifyPendingShare(&ctx, req, &resp);
  };
  auto block_list = [&](const std::string& folder) {
    BlockListRequest req;
    req.set_folder_id(folder);
    req.set_relative_path("a.txt");
    BlockListResponse resp;
    grpc::ClientContext ctx;
    return Client(alice_)->GetBlockList(&ctx, req, &resp);
  };
  struct Call {
    const char* name;
    std::function<grpc::Status()> call;
  };
  // With the link table gone, admission still works but every answer that
  // needs links cannot be given.
  ASSERT_TRUE(db_->Exec("DROP TABLE folder_links"));
  const Call cases[] = {
      {"shared folder list",
       [&] {
         GetSharedFoldersResponse resp;
         return SharedFolders(alice_, &resp);
       }},
      {"handshake",
       [&] {
         HandshakeResponse resp;
         return Handshake(alice_, alice_.id.str(), &resp);
       }},
      {"folder of another id", [&] { return block_list("not-mine"); }},
      {"offer of our own shared folder", [&] { return offer("mine"); }},
      {"unpair", unpair},
  };
  for (const Call& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  }
  // The unpair failed as a whole: the device and its share are still there.
  int64_t kept = 0;
  ASSERT_TRUE(
      db_->Query("SELECT (SELECT COUNT(*) FROM devices) + (SELECT COUNT(*) FROM folder_shares)", {},
                 [&](const state::Row& r) -> core::Result<void> {
                   kept = r.Int(0);
                   return {};
                 }));
  // One device plus one share makes 2. A lower number would mean that the failed unpair had
  // already deleted something.
  EXPECT_EQ(kept, 2);

  // With no database at all, not even the caller's key can be looked up.
  db_->Close();
  const Call closed[] = {
      {"handshake",
       [&] {
         HandshakeResponse resp;
         return Handshake(alice_, alice_.id.str(), &resp);
       }},
      {"shared folder list",
       [&] {
         GetSharedFoldersResponse resp;
         return SharedFolders(alice_, &resp);
       }},
      {"unpair", unpair},
      {"offer", [&] { return offer("theirs"); }},
  };
  for (const Call& c : closed) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
    // The cause has to reach the caller, so that the failure can be told from other internal
    // errors.
    EXPECT_THAT(st.error_message(), HasSubstr("database is closed"));
  }
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

// gRPC on Linux lets several servers bind one port by default and splits the connections between
// them, so a second start could otherwise succeed unnoticed.
TEST_F(Admission, ASecondServerCannotShareThePort) {
  Server::Options o;
  o.node_id = node_.id;
  o.db = db_.get();
  o.stats = stats_.get();
  o.path_locks = &locks_;
  o.cert_path = (tmp_ / "cert.pem").string();
  o.key_path = (tmp_ / "key.pem").string();
  Server second(o);
  auto started = second.Start("127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_FALSE(started.has_value());
  // The first one still answers.
  HandshakeResponse resp;
  EXPECT_TRUE(Handshake(alice_, alice_.id.str(), &resp).ok());

  // Copies the working options and changes just the certificate path. Port 0 lets the system
  // choose, so a taken port cannot be the reason for this failure.
  Server::Options missing_cert = o;
  missing_cert.cert_path = (tmp_ / "missing.pem").string();
  Server broken(missing_cert);
  auto failed = broken.Start("127.0.0.1:0");
  ASSERT_FALSE(failed.has_value());
  // Searching from position 0 and expecting 0 tests for a prefix; the detail after it is left
  // open.
  EXPECT_EQ(failed.error().message.rfind("failed to load TLS credentials: ", 0), 0u);
}

}  // namespace
}  // namespace p2p
