// Pairing and the device list over loopback HTTP, with real state and a
// scripted discovery server and connection manager behind the function
// objects the node fills in.
#include "api/peers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "endpoints_fixture.h"
#include "state/devices.h"

namespace api {
namespace {

using api_test::Expected;
using api_test::ExpectReply;
using api_test::Header;
using api_test::Reply;
using api_test::kJson;
using api_test::kText;
using api_test::WaitFor;
using Json = nlohmann::json;
using Status = http::status;

// The one remote device in these tests. RowsOfPeer pastes it straight into SQL text, so its value
// must hold no quote.
const core::PeerId kPeer("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
// 32 bytes, Base64: the shape of an Ed25519 public key.
const std::string kPeerKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// What the discovery server answers, scripted per test, and what it was
// asked.
struct FakeDiscovery {
  // Guards the fields below, which the endpoints' callbacks write while the test reads them. Don't
  // hold it across a Call whose route reaches a callback: the callback would block on it and the
  // reply would never come.
  std::mutex mu;
  std::condition_variable cv;
  // Stays in force for later calls until replaced; it is not a queue. The default has neither a
  // PIN nor a device in it, so a test that needs a grant or a pairing has to script one first.
  core::Result<discovery::HttpReply> reply = discovery::HttpReply{200, "{}"};
  // Filled on entry to Answer, before any waiting, so a call that is still held already counts
  // here.
  std::vector<DiscoveryCaller> callers;
  std::vector<std::string> pins;
  std::vector<int64_t> issued;
  // Filled only after Answer has returned, unlike `callers` and `pins`. While `hold` is set it
  // stays empty, which is how a test tells a notice under way from one that is done.
  std::vector<core::PeerId> notices;
  std::vector<core::PeerId> unpaired, removed;
  // Devices the connection manager was told of, each with whether its row
  // was already stored when it was told.
  std::vector<std::pair<core::PeerId, bool>> paired;
  core::Result<void> unpair_result;
  // While set, calls wait here (the test holds the discovery server up).
  bool hold = false;
  // Calls now inside Answer. With `hold` set, a value of 1 tells the test that a call has arrived
  // and is stuck, so it can go on without guessing at a delay.
  int waiting = 0;

  // The common path of the three discovery calls: record the caller, wait while held, then hand
  // back a copy of `reply`. The reply is read after the wait, so a script set while a call is held
  // decides what that call gets.
  core::Result<discovery::HttpReply> Answer(const DiscoveryCaller& c) {
    std::unique_lock lock(mu);
    callers.push_back(c);
    ++waiting;
    cv.notify_all();
    // The wait gives up `mu` while it sleeps, so Get and Release still work during a hold. With
    // `hold` false the predicate passes at once and the call doesn't block.
    cv.wait(lock, [&] { return !hold; });
    --waiting;
    return reply;
  }
  // Frees the calls now held and lets later ones straight through. Calling it twice does no harm,
  // and TearDown relies on that after tests that released already.
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Copies one field under the lock, named by pointer to member, as in Get(&FakeDiscovery::pins).
  // The copy can be compared at leisure while other threads go on adding to the original. Two
  // calls in a row may see different states.
  template <class T>
  T Get(T FakeDiscovery::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }

  // The callbacks capture this object, and `paired` also captures `db` by reference, so both must
  // outlive the endpoints built from the result.
  PeerDeps Deps(config::SharedConfig& cfg, state::DB& db) {
    PeerDeps d;
    d.config = &cfg;
    d.db = &db;
    d.register_pin = [this](const DiscoveryCaller& c) { return Answer(c); };
    d.redeem_pin = [this](const DiscoveryCaller& c, const std::string& pin) {
      {
        // The inner scope lets go of `mu` before Answer locks it again; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lock(mu);
        pins.push_back(pin);
      }
      return Answer(c);
    };
    d.send_unpair_notice = [this](const DiscoveryCaller& c, const core::PeerId& p) {
      // Answer comes first and the lock second, so the notice is recorded only once the scripted
      // server has replied.
      auto r = Answer(c);
      std::lock_guard lock(mu);
      notices.push_back(p);
      return r;
    };
    d.pin_issued = [this](int64_t at) {
      std::lock_guard lock(mu);
      issued.push_back(at);
    };
    d.unpair_peer = [this](const core::PeerId& p) {
      std::lock_guard lock(mu);
      unpaired.push_back(p);
      return unpair_result;
    };
    d.remove_peer = [this](const core::PeerId& p) {
      std::lock_guard lock(mu);
      removed.push_back(p);
    };
    d.paired = [this, &db](const core::PeerId& p) {
      // Asks the database at the moment of the callback, which catches an endpoint that reports a
      // device before storing it. A failed query counts as not stored.
      auto stored = state::Devices(db).IsPaired(p);
      std::lock_guard lock(mu);
      paired.emplace_back(p, stored && *stored);
    };
    return d;
  }
};

class PeersTest : public api_test::EndpointsTest {
 protected:
  // Call this first in each test: it builds the endpoints and starts the server. `adjust` runs
  // after the fakes are filled in and before the endpoints take them, so it can replace a
  // callback, clear it or set a limit. `own_id_` is empty until this returns.
  void Start(const std::function<void(PeerDeps&)>& adjust = {}) {
    PeerDeps deps = fake_.Deps(*shared_, *db_);
    if (adjust) adjust(deps);
    endpoints_ = std::make_unique<PeerEndpoints>(std::move(deps));
    StartServer([this](Router& r) { endpoints_->Register(r); });
    own_id_ = shared_->Get().device_id;
  }
  void Script(core::Result<discovery::HttpReply> reply) {
    std::lock_guard lock(fake_.mu);
    fake_.reply = std::move(reply);
  }
  static core::Result<discovery::HttpReply> Http(int status, std::string body) {
    return discovery::HttpReply{status, std::move(body)};
  }
  void TearDown() override {
    // Must come before the base class's TearDown: a notice still waiting in Answer, say after a
    // failed assertion, would otherwise never finish.
    fake_.Release();
    EndpointsTest::TearDown();
  }

  // Declared before `endpoints_` so that it is destroyed after it; the endpoints hold callbacks
  // that point into this object.
  FakeDiscovery fake_;
  std::unique_ptr<PeerEndpoints> endpoints_;
  std::string own_id_;
};

// Differs from TextErr in the content type alone; both bodies are a JSON object with an `error`
// key and a closing newline. Here, generate-pin failures are expected as JSON, and those of
// pairing, listing and removal as text.
Expected JsonErr(Status s, const std::string& message) {
  return {s, Json{{"error", message}}.dump() + "\n", kJson};
}
Expected TextErr(Status s, const std::string& message) {
  return {s, Json{{"error", message}}.dump() + "\n", kText};
}

// The WebSocket scheme maps to its HTTP counterpart, ws to http and wss to https. A final /ws is
// dropped, while another path such as /pairing is kept. An empty custom server falls back to the
// default one.
TEST(DiscoveryBase, FollowsTheConfiguredServer) {
  struct Case {
    const char* custom;
    const char* base;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7/ws", "http://127.0.0.1:7"},
      {"wss://disco.example/ws", "https://disco.example"},
      {"wss://disco.example/pairing", "https://disco.example/pairing"},
      {"", "https://discovery.tessary.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom);
    config::Config cfg;
    cfg.discovery_server = std::string(config::kDefaultDiscoveryServer);
    cfg.custom_discovery_server = c.custom;
    EXPECT_EQ(DiscoveryHttpBase(cfg), c.base);
  }
}

TEST_F(PeersTest, GeneratePinPassesTheServersObjectOnOrExplainsTheFailure) {
  Start();
  // Saved after the server has started, so the base URL and device name checked below can only
  // come from a configuration read per request.
  ASSERT_TRUE(shared_->UpdateAndSave([](config::Config& c) {
    c.custom_discovery_server = "ws://127.0.0.1:9/ws";
    c.device_name = "desk";
  }));
  struct Case {
    const char* name;
    core::Result<discovery::HttpReply> reply;
    Expected want;
  };
  const Case cases[] = {
      {"unreachable", core::Fail(core::Errc::kIo, "connection refused"),
       JsonErr(Status::internal_server_error,
               "Failed to connect to discovery server at http://127.0.0.1:9: connection refused")},
      {"refused", Http(503, "down for maintenance"),
       JsonErr(Status::internal_server_error, "Discovery server returned 503: down for maintenance")},
      {"not an object", Http(200, "[1,2]"),
       JsonErr(Status::internal_server_error, "Invalid response from discovery server: [1,2]")},
      {"no pin", Http(200, R"({"expiresAt":5})"),
       JsonErr(Status::internal_server_error,
               R"(Invalid response from discovery server: {"expiresAt":5})")},
      {"granted", Http(200, R"({"pin":"K3X9QZ","zeta":true,"expiresAt":1900000000})"),
       {Status::ok, R"({"expiresAt":1900000000,"pin":"K3X9QZ","zeta":true})" "\n", kJson}},
  };
  // The granted case has to stay last: the checks after the loop use callers.back(), and the later
  // generate-pin call still runs on its script.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.reply);
    ExpectReply(Call("POST", "/api/devices/generate-pin"), c.want);
  }
  // Only the granted PIN opens the discovery client to a pairing, until the
  // server's expiry.
  EXPECT_EQ(fake_.Get(&FakeDiscovery::issued), std::vector<int64_t>{1900000000});
  auto callers = fake_.Get(&FakeDiscovery::callers);
  // All five cases get as far as the server, the failing ones too, yet only one expiry was issued.
  ASSERT_EQ(callers.size(), std::size(cases));
  EXPECT_EQ(callers.back().base_url, "http://127.0.0.1:9");
  EXPECT_EQ(callers.back().device_name, "desk");
  EXPECT_EQ(callers.back().device_id, own_id_);
  EXPECT_EQ(callers.back().public_key, shared_->Get().public_key);

  // A changed custom server counts from the next request on.
  ASSERT_TRUE(shared_->UpdateAndSave([](config::Config& c) { c.custom_discovery_server = "wss://other.test/ws"; }));
  Call("POST", "/api/devices/generate-pin");
  EXPECT_EQ(fake_.Get(&FakeDiscovery::callers).back().base_url, "https://other.test");
}

// A node started with a server of its own uses that one for pairing, and
// says so: logs and errors name the server actually asked, not the one the
// configuration holds.
TEST_F(PeersTest, AServerGivenAtStartTakesThePairingCallsAndIsTheOneNamed) {
  Start([](PeerDeps& d) { d.discovery_base = "http://203.0.113.10:8080"; });
  // The configuration now names another server, so the expected message shows that the address
  // given at start wins even over a later save.
  ASSERT_TRUE(shared_->UpdateAndSave([](config::Config& c) { c.custom_discovery_server = "ws://127.0.0.1:9/ws"; }));
  Script(core::Fail(core::Errc::kIo, "connection refused"));
  ExpectReply(Call("POST", "/api/devices/generate-pin"),
              JsonErr(Status::internal_server_error,
                      "Failed to connect to discovery server at http://203.0.113.10:8080: connection refused"));
  Script(Http(404, "not found"));
  Call("POST", "/api/devices/pair", R"({"pin":"ABCDEF"})");
  for (const DiscoveryCaller& c : fake_.Get(&FakeDiscovery::callers)) {
    EXPECT_EQ(c.base_url, "http://203.0.113.10:8080");
  }
  // One call from generate-pin and one from pair. Without this count the loop above would also
  // pass on an empty list.
  EXPECT_EQ(fake_.Get(&FakeDiscovery::callers).size(), 2u);
}

TEST_F(PeersTest, PairWithPinChecksThePinAndWhatTheServerClaims) {
  Start();
  // Also scripted for the cases that must fail before the server is asked: if a bad PIN slipped
  // through, the pairing would succeed and the case would fail loudly.
  const std::string good = Json{{"success", true}, {"deviceId", kPeer.str()}, {"name", "laptop"},
                                {"publicKey", kPeerKey}}.dump();
  struct Case {
    const char* name;
    const char* body;
    core::Result<discovery::HttpReply> reply;
    Expected want;
    bool asks_server;
  };
  // The key in the last case is valid Base64 but too short: eight characters with one pad hold 5
  // bytes, not 32. The missing `success` is not what fails it, since another test pairs without
  // that field.
  const Case cases[] = {
      {"not json", "{pin", Http(200, good), TextErr(Status::bad_request, "Invalid request body"), false},
      {"pin not text", R"({"pin":123456})", Http(200, good),
       TextErr(Status::bad_request, "Invalid request body"), false},
      {"five", R"({"pin":"12345"})", Http(200, good), TextErr(Status::bad_request, "Invalid PIN format"),
       false},
      {"seven", R"({"pin":"1234567"})", Http(200, good),
       TextErr(Status::bad_request, "Invalid PIN format"), false},
      {"unreachable", R"({"pin":"ABCDEF"})", core::Fail(core::Errc::kIo, "timed out"),
       TextErr(Status::internal_server_error, "Failed to connect to discovery server"), true},
      {"unknown pin", R"({"pin":"ABCDEF"})", Http(404, "not found"),
       TextErr(Status::bad_request, "Invalid or expired PIN"), true},
      {"server fails", R"({"pin":"ABCDEF"})", Http(500, "oops"),
       TextErr(Status::internal_server_error, "Discovery server error"), true},
      {"garbled reply", R"({"pin":"ABCDEF"})", Http(200, "<html>"),
       TextErr(Status::internal_server_error, "Discovery server error"), true},
      {"bad key", R"({"pin":"ABCDEF"})",
       Http(200, Json{{"deviceId", kPeer.str()}, {"name", "x"}, {"publicKey", "c2hvcnQ="}}.dump()),
       TextErr(Status::internal_server_error, "Discovery server error"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `pins` grows over the whole loop, so each case compares with the count just before it:
    // unchanged for the first four, one more for the other five.
    const size_t asked = fake_.Get(&FakeDiscovery::pins).size();
    Script(c.reply);
    ExpectReply(Call("POST", "/api/devices/pair", c.body), c.want);
    EXPECT_EQ(fake_.Get(&FakeDiscovery::pins).size(), asked + (c.asks_server ? 1 : 0));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 0);  // nothing stored on any failure
  EXPECT_TRUE(fake_.Get(&FakeDiscovery::paired).empty());

  // Its own PIN, handed back by the server.
  Script(Http(200, Json{{"deviceId", own_id_}, {"name", "me"}, {"publicKey", kPeerKey}}.dump()));
  ExpectReply(Call("POST", "/api/devices/pair", R"({"pin":"SELF00"})"),
              TextErr(Status::bad_request, "Cannot pair with yourself"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM devices"), 0);

  // A good pairing; keys of the request match in any case, the PIN passes
  // as typed.
  Script(Http(200, good));
  ExpectReply(Call("POST", "/api/devices/pair", R"({"PIN":"abcDEF","extra":1})"),
              {Status::ok,
               Json{{"deviceId", kPeer.str()}, {"deviceName", "laptop"},
                    {"message", "Successfully paired with laptop!"}, {"status", "paired"}}
                       .dump() + "\n",
               kJson});
  EXPECT_EQ(fake_.Get(&FakeDiscovery::pins).back(), "abcDEF");
  // The connection manager hears of the device once it is stored, so a
  // presence it skipped as unpaired a moment ago is acted on now.
  using Told = std::vector<std::pair<core::PeerId, bool>>;
  // A single entry in the whole test also shows that neither the failed attempts nor the
  // self-pairing was announced.
  EXPECT_EQ(fake_.Get(&FakeDiscovery::paired), (Told{{kPeer, true}}));
  auto list = state::Devices(*db_).List();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].name, "laptop");
  EXPECT_EQ((*list)[0].status, "paired");
}

TEST_F(PeersTest, PairingAgainUpdatesTheOneRowAndTheListShowsIt) {
  Start();
  ExpectReply(Call("GET", "/api/devices"), {Status::ok, "[]\n", kJson});
  // The same id is paired twice under two names; the list must then show one row with the second
  // name.
  for (const char* name : {"old name", "new name"}) {
    Script(Http(200, Json{{"deviceId", kPeer.str()}, {"name", name}, {"publicKey", kPeerKey}}.dump()));
    auto r = Call("POST", "/api/devices/pair", R"({"pin":"ABCDEF"})");
    ASSERT_TRUE(r && r->result() == Status::ok) << (r ? r->body() : "no reply");
  }
  // Written by an older version: no pairing time, never seen.
  ASSERT_TRUE(db_->Exec("INSERT INTO devices (peer_id, name, public_key, paired_at, status, "
                        "last_seen_at) VALUES ('cccccccc-cccc-4ccc-8ccc-cccccccccccc', 'old', 'k', "
                        "0, 'paired', 0)"));
  auto r = Call("GET", "/api/devices");
  ASSERT_TRUE(r && r->result() == Status::ok);
  EXPECT_EQ(Header(*r, http::field::content_type), kJson);
  ASSERT_TRUE(r->body().ends_with("\n"));
  const Json list = Json::parse(r->body());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["peerId"], kPeer.str());
  EXPECT_EQ(list[0]["name"], "new name");
  EXPECT_EQ(list[0]["publicKey"], kPeerKey);
  EXPECT_EQ(list[0]["status"], "paired");
  EXPECT_GT(list[0]["pairedAt"].get<int64_t>(), 0);
  EXPECT_EQ(list[0]["lastSeen"], list[0]["pairedAt"]);
  // Compares the whole object, so it also demands that `pairedAt` and `lastSeen` are absent when
  // stored as 0, rather than sent as zeros.
  EXPECT_EQ(list[1], (Json{{"peerId", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"},
                           {"name", "old"},
                           {"publicKey", "k"},
                           {"status", "paired"}}));

  // Closing the database is what makes the listing fail, so this has to be the last step of the
  // test.
  db_->Close();
  ExpectReply(Call("GET", "/api/devices"),
              TextErr(Status::internal_server_error, "Failed to list devices"));
}

class RemoveDeviceTest : public PeersTest {
 protected:
  // The peer with a folder shared with it, a folder it offered and a link.
  void PairWithFolders() {
    // Leaves one row for the peer in each of four tables, which is the 4 that RowsOfPeer returns
    // before a removal. The folder `f` is local and is not part of that count.
    ASSERT_TRUE(state::Devices(*db_).Pair({kPeer, "laptop", kPeerKey, 10}));
    ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES ('f', 'F', '/d/f')"));
    ASSERT_TRUE(state::Devices(*db_).Share(core::FolderId("f"), kPeer, 11));
    ASSERT_TRUE(state::Devices(*db_).RecordPendingShare({"offered", kPeer, "laptop", "O", 1, 2, 3}));
    ASSERT_TRUE(db_->Exec("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) "
                          "VALUES ('f', 'theirs', ?)",
                          {kPeer.str()}));
  }
  int64_t RowsOfPeer() {
    int64_t n = 0;
    for (const char* table : {"devices", "folder_shares", "pending_shares", "folder_links"}) {
      n += Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE peer_id = '" + kPeer.str() + "'");
    }
    return n;
  }
};

TEST_F(RemoveDeviceTest, AnOfflinePeerIsForgottenWithoutWaitingForTheDiscoveryServer) {
  Start();
  PairWithFolders();
  ASSERT_EQ(RowsOfPeer(), 4);
  {
    std::lock_guard lock(fake_.mu);
    fake_.unpair_result = core::Fail(core::Errc::kUnreachable, "peer not connected");
    fake_.hold = true;  // the discovery server does not answer yet
  }
  // That this returns at all while `hold` is set shows the reply doesn't wait for the notice. The
  // failed unpair call doesn't stop the removal either.
  auto r = Call("DELETE", "/api/devices/" + kPeer.str());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), Status::no_content);
  EXPECT_EQ(r->body(), "");
  EXPECT_EQ(RowsOfPeer(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 1);  // local folders stay
  EXPECT_EQ(fake_.Get(&FakeDiscovery::unpaired), std::vector<core::PeerId>{kPeer});
  EXPECT_EQ(fake_.Get(&FakeDiscovery::removed), std::vector<core::PeerId>{kPeer});
  // The notice went out on its own and is still waiting for the server.
  EXPECT_TRUE(WaitFor([&] { return fake_.Get(&FakeDiscovery::waiting) == 1; }));
  EXPECT_TRUE(fake_.Get(&FakeDiscovery::notices).empty());
  fake_.Release();
  EXPECT_TRUE(WaitFor([&] { return fake_.Get(&FakeDiscovery::notices).size() == 1; }));
  EXPECT_EQ(fake_.Get(&FakeDiscovery::notices)[0], kPeer);
  EXPECT_EQ(fake_.Get(&FakeDiscovery::callers)[0].device_id, own_id_);

  ExpectReply(Call("DELETE", "/api/devices/"), TextErr(Status::bad_request, "Device ID required"));
}

TEST_F(RemoveDeviceTest, AFailedCleanUpLeavesEverythingAsItWas) {
  Start();
  PairWithFolders();
  // The last table of the clean-up refuses: the earlier deletions must not
  // stay done, or shares would outlive the device they belong to.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE DELETE ON folder_links "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ExpectReply(Call("DELETE", "/api/devices/" + kPeer.str()),
              TextErr(Status::internal_server_error, "Failed to remove device"));
  EXPECT_EQ(RowsOfPeer(), 4);
  // The peer is dropped from the connection manager only when the database clean-up succeeded, so
  // a failed removal leaves rows and connection in step.
  EXPECT_TRUE(fake_.Get(&FakeDiscovery::removed).empty());  // the connection stays too
}

TEST_F(RemoveDeviceTest, WorksWithoutAConnectionManager) {
  // Both callbacks are optional. Calling an empty std::function throws, so the endpoints have to
  // test them before use.
  Start([](PeerDeps& d) {
    d.unpair_peer = nullptr;
    d.remove_peer = nullptr;
  });
  PairWithFolders();
  auto r = Call("DELETE", "/api/devices/" + kPeer.str());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), Status::no_content);
  EXPECT_EQ(RowsOfPeer(), 0);
}

TEST_F(PeersTest, CallsThatWaitOnTheOutsideAreBounded) {
  Start([](PeerDeps& d) { d.max_outside_calls = 1; });
  {
    std::lock_guard lock(fake_.mu);
    fake_.hold = true;
  }
  Script(Http(404, ""));
  // Runs on its own thread because the call stays blocked until Release, and the test thread has
  // to make the second call meanwhile.
  auto first = std::async(std::launch::async,
                          [&] { return Call("POST", "/api/devices/pair", R"({"pin":"ABCDEF"})"); });
  // Makes sure the first call holds the only slot; otherwise the second could take it and be held
  // itself instead of refused.
  ASSERT_TRUE(WaitFor([&] { return fake_.Get(&FakeDiscovery::waiting) == 1; }));
  // The server's other threads stay free: a second call is turned away.
  auto second = Call("POST", "/api/devices/generate-pin");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->result(), Status::service_unavailable);
  EXPECT_EQ(Header(*second, http::field::retry_after), "2");
  // Listing never asks the discovery server, so it takes no slot and is answered even while the
  // limit is reached.
  ExpectReply(Call("GET", "/api/devices"), {Status::ok, "[]\n", kJson});
  fake_.Release();
  ExpectReply(first.get(), TextErr(Status::bad_request, "Invalid or expired PIN"));
  // The slot is free again.
  ExpectReply(Call("POST", "/api/devices/pair", R"({"pin":"ABCDEF"})"),
              TextErr(Status::bad_request, "Invalid or expired PIN"));
}

TEST_F(PeersTest, EveryRouteNeedsTheToken) {
  Start();
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/devices/generate-pin"},
      {"POST", "/api/devices/pair"},
      {"GET", "/api/devices"},
      {"DELETE", "/api/devices/x"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto r = CallWithoutToken(method, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), Status::unauthorized);
  }
  // The status alone wouldn't show that a refused request had no effect; an empty list shows that
  // none of them reached the discovery server.
  EXPECT_TRUE(fake_.Get(&FakeDiscovery::callers).empty());
}

}  // namespace
}  // namespace api
