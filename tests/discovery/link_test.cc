// The node's discovery link against a scripted server: pairings and
// unpairings reach the device table, PIN calls go to the same server.
#include "node/discovery_link.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "fixture.h"
#include "state/state.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace node {
namespace {

using discovery_test::Authenticate;
using discovery_test::HttpAnswer;
using discovery_test::HttpCall;
using discovery_test::Inbox;
using discovery_test::LogWatch;
using discovery_test::ScriptedServer;
using nlohmann::json;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

// Both ids have the form of a UUID because the link refuses a pairing whose device id has any
// other form.
const std::string kPeerX = "a0000000-0000-4000-8000-00000000000a";
const std::string kPeerY = "b0000000-0000-4000-8000-00000000000b";
// The keys are freshly generated real ones, since a pairing is stored only if its public key
// decodes as a Base64 Ed25519 key.
const std::string kKeyX = crypto::GenerateKeypair()->PublicKeyString();
const std::string kKeyY = crypto::GenerateKeypair()->PublicKeyString();

// Brings up one authenticated and registered link per test, so a test body can send server events
// over conn_ at once. HTTP calls from the link are answered from answers_ and recorded in calls_.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load(tmp_ / "data" / config::kConfigFileName);
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg_ = *cfg;
    auto db = state::DB::Open(tmp_ / "data" / "state.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    // The call is recorded before the lookup, so a test sees it even when no answer was set and
    // the link gets the default 404.
    server_.SetHttpHandler([this](const HttpCall& call) {
      calls_.Push(call);
      std::lock_guard lock(mu_);
      auto it = answers_.find(call.target);
      return it == answers_.end() ? HttpAnswer{404, R"({"error":"not found"})"} : it->second;
    });
    DiscoveryLinkOptions o;
    o.servers = {server_.Url()};
    o.addresses = {"127.0.0.1:5000"};
    o.heartbeat_interval = 50ms;
    o.backoff_unit = 10ms;
    // The callback writes to paired_ through this, so the link must be gone before the fixture's
    // members are.
    o.on_paired = [this](const core::PeerId& p) { paired_.Push(p.str()); };
    auto link = DiscoveryLink::Start(cfg_, state::Devices(*db_), o);
    ASSERT_TRUE(link) << link.error().message;
    link_ = std::move(*link);
    // Start returns before the handshake has run, so this thread now plays the server: accept the
    // connection, authenticate it, then take the register message.
    conn_ = server_.Accept();
    ASSERT_NE(conn_, nullptr);
    ASSERT_TRUE(Authenticate(*conn_, cfg_.device_id, "").has_value());
    auto reg = conn_->ReceiveType("register");
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ((*reg)["payload"]["addresses"], json::array({"127.0.0.1:5000"}));
    // The steps above show only the server's side; this waits until the client itself knows it is
    // authenticated.
    ASSERT_TRUE(link_->client().WaitAuthenticated(10s));
  }
  // The link goes first, while the database, the inboxes and the connection it works with still
  // exist. Plain member destruction would release conn_ before link_.
  void TearDown() override {
    link_.reset();
    conn_.reset();
  }

  // Replaces any earlier answer for the same target, and it stays in force for later calls until
  // replaced again.
  void Answer(const std::string& target, HttpAnswer a) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(a);
  }
  // A failed lookup counts as not paired, so a false result alone does not prove that the table
  // was read.
  bool Paired(const std::string& id) {
    auto r = state::Devices(*db_).IsPaired(core::PeerId(id));
    return r && *r;
  }

  // Declared first and so destroyed last: the directory outlives the database opened inside it.
  testing_support::TempDir tmp_;
  config::Config cfg_;
  std::unique_ptr<state::DB> db_;
  ScriptedServer server_;
  // Guards answers_, which the HTTP handler reads and the test body changes while the link is
  // running.
  std::mutex mu_;
  std::map<std::string, HttpAnswer> answers_;
  Inbox<HttpCall> calls_;
  Inbox<std::string> paired_;  // devices the link reported as newly paired
  std::unique_ptr<DiscoveryLink> link_;
  std::shared_ptr<discovery_test::ServerConn> conn_;
};

// Registering a PIN allows exactly one pairing. The steps build on each other: the first notice
// uses the PIN up, the second is refused for that reason, and the unpairing needs the stored
// device.
TEST_F(LinkTest, PairingByOurPinStoresTheDeviceAndUnpairForgetsIt) {
  LogWatch log;
  const int64_t expires = core::ToUnixSeconds(core::Clock::now()) + 300;
  Answer("/api/pin/register", {200, json{{"pin", "123456"}, {"expiresAt", expires}}.dump()});
  auto pin = link_->RegisterPin();
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_EQ(*pin, "123456");
  auto call = calls_.Pop(10s);
  ASSERT_TRUE(call.has_value());
  // The whole body is compared, so an additional member in the request would fail as well.
  EXPECT_EQ(json::parse(call->body),
            (json{{"deviceId", cfg_.device_id}, {"name", cfg_.device_name},
                  {"publicKey", cfg_.public_key}}));
  EXPECT_EQ(log.Count("123456"), 0u) << "the PIN is a secret and stays out of the log";

  ASSERT_TRUE(conn_->Send("pairing_complete",
                          {{"deviceId", kPeerX}, {"name", "Phone"}, {"publicKey", kKeyX}}));
  ASSERT_TRUE(WaitUntil([&] { return Paired(kPeerX); }, 10s));
  EXPECT_TRUE(log.WaitFor("[INFO] [PAIRING] Successfully paired with Phone"));
  EXPECT_EQ(log.Count("[INFO] [PAIRING] Received pairing from Phone (" + kPeerX + ")"), 1u);
  EXPECT_EQ(state::Devices(*db_).PublicKey(core::PeerId(kPeerX))->value_or(""), kKeyX);

  // The PIN is used up: a second pairing for it is refused.
  ASSERT_TRUE(conn_->Send("pairing_complete",
                          {{"deviceId", kPeerY}, {"name", "Intruder"}, {"publicKey", kKeyY}}));
  // Waiting for the refusal makes the next check meaningful. Without it, the device could be
  // absent just because the message had not been handled yet.
  EXPECT_TRUE(log.WaitFor("Ignoring pairing event from Intruder"));
  EXPECT_FALSE(Paired(kPeerY));
  // Reported once it was stored, and only the device that was.
  EXPECT_EQ(paired_.Pop(10s), kPeerX);
  EXPECT_EQ(paired_.size(), 0u);

  ASSERT_TRUE(conn_->Send("unpair_event", {{"unpairedById", kPeerX}, {"unpairedByName", "Phone"}}));
  ASSERT_TRUE(WaitUntil([&] { return !Paired(kPeerX); }, 10s));

  // An update from a device that is not paired is still logged, which also shows that the
  // connection outlived the refused pairing and the unpairing.
  ASSERT_TRUE(conn_->Send("peer_update", {{"id", kPeerY}, {"name", "Tab"}, {"status", "online"}}));
  EXPECT_TRUE(log.WaitFor("Peer update: Tab (" + kPeerY + ") is online"));
}

// All cases share one link and one device table, so the successful case has to come last: once
// kPeerY is stored, a later failing case would find it paired.
TEST_F(LinkTest, PairWithPinOutcomes) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string error;  // "" = paired
  };
  const Case cases[] = {
      {"unknown PIN", {404, R"({"error":"PIN unknown"})"}, "Invalid or expired PIN"},
      {"own PIN",
       {200, json{{"success", true}, {"deviceId", cfg_.device_id}, {"name", "me"}, {"publicKey", kKeyX}}.dump()},
       "Cannot pair with yourself"},
      {"server error", {500, "boom"}, "pair with pin: discovery server error: boom"},
      {"key that is no key",
       {200, json{{"success", true}, {"deviceId", kPeerY}, {"name", "Tab"}, {"publicKey", "KY"}}.dump()},
       "pair with pin: public key is not a Base64 Ed25519 key"},
      {"id that is no UUID",
       {200, json{{"success", true}, {"deviceId", "../../x"}, {"name", "Tab"}, {"publicKey", kKeyY}}.dump()},
       "pair with pin: device id is not a UUID"},
      {"paired",
       {200, json{{"success", true}, {"deviceId", kPeerY}, {"name", "Tab"}, {"publicKey", kKeyY}}.dump()},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/api/pin/pair", c.answer);
    // The scripted answer is chosen by path alone, so the PIN passed here has no influence on the
    // outcome.
    auto r = link_->PairWithPin("654321");
    auto call = calls_.Pop(10s);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->target, "/api/pin/pair");
    EXPECT_EQ(json::parse(call->body)["requesterId"], cfg_.device_id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->name, "Tab");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(Paired(kPeerY), c.error.empty());
    // Nothing is popped inside the loop, so this is a running total: 0 after each of the five
    // failures and 1 after the final success.
    EXPECT_EQ(paired_.size(), c.error.empty() ? 1u : 0u);
  }
  EXPECT_EQ(paired_.Pop(0ms), kPeerY);
}

// The server is untrusted: a pairing that names a device no certificate
// could ever be checked against is not stored.
TEST_F(LinkTest, APairingWithoutAUsableKeyIsNotStored) {
  // The PIN is registered first so that the notice is expected and gets as far as the key check,
  // instead of being ignored for want of a PIN.
  LogWatch log;
  const int64_t expires = core::ToUnixSeconds(core::Clock::now()) + 300;
  Answer("/api/pin/register", {200, json{{"pin", "123456"}, {"expiresAt", expires}}.dump()});
  ASSERT_TRUE(link_->RegisterPin());
  ASSERT_TRUE(conn_->Send("pairing_complete",
                          {{"deviceId", kPeerX}, {"name", "Phone"}, {"publicKey", "not a key"}}));
  EXPECT_TRUE(log.WaitFor("Failed to add paired device: public key is not a Base64 Ed25519 key"));
  EXPECT_FALSE(Paired(kPeerX));
}

}  // namespace
}  // namespace node
