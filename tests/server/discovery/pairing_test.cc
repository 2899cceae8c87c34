// PIN pairing, unpairing, presence and what survives a restart, against a
// real server process.
#include <gtest/gtest.h>

#include "harness.h"

namespace discovery_test {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Tests pass altered devices through here to build requests whose ID and key do not belong
// together.
Json PinRegisterBody(const Device& d) {
  return Json{{"deviceId", d.id}, {"name", d.name}, {"publicKey", d.keys.PublicKeyString()}};
}

// Follows one PIN from issue to reuse. The guest learns who the owner is from the HTTP answer,
// while the owner learns about the guest over its WebSocket.
TEST(Pairing, PinRegisterThenPairTellsTheRegistrant) {
  ServerProcess server({"--log-level", "debug"});
  Online owner = Connect(server, NewDevice("owner"));
  Online guest = Connect(server, NewDevice("guest"));

  auto reg = Post(server.port(), "/api/pin/register", PinRegisterBody(owner.device).dump());
  ASSERT_EQ(reg.status, 200u);
  std::string pin = reg.body["pin"];
  EXPECT_EQ(pin.size(), 6u);
  // Together with the size check this means exactly six digits; the PIN is a string, so leading
  // zeros count.
  EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
  // Without --pin-lifetime a PIN lasts 300 seconds. The tolerance of 5 covers the time between the
  // server's clock reading and this one.
  EXPECT_NEAR(reg.body["expiresAt"].get<int64_t>(), Now() + 300, 5);

  auto pair = Redeem(server, guest, pin);
  ASSERT_EQ(pair.status, 200u) << pair.body.dump();
  EXPECT_EQ(pair.body["success"], true);
  EXPECT_EQ(pair.body["deviceId"], owner.device.id);
  EXPECT_EQ(pair.body["name"], "owner");
  EXPECT_EQ(pair.body["publicKey"], owner.device.keys.PublicKeyString());

  auto event = owner.ws->ReadType("pairing_complete");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["payload"], (Json{{"deviceId", guest.device.id},
                                       {"name", "guest"},
                                       {"publicKey", guest.device.keys.PublicKeyString()}}));
  // Both see each other come online.
  auto seen_by_owner = owner.ws->ReadType("peer_update");
  ASSERT_TRUE(seen_by_owner.has_value());
  EXPECT_EQ((*seen_by_owner)["payload"]["id"], guest.device.id);
  auto seen_by_guest = guest.ws->ReadType("peer_update");
  ASSERT_TRUE(seen_by_guest.has_value());
  EXPECT_EQ((*seen_by_guest)["payload"]["id"], owner.device.id);

  // The same guest that just succeeded gets the answer for an unknown PIN, so success must have
  // used it up.
  EXPECT_EQ(Redeem(server, guest, pin).status, 404u) << "a PIN works once";

  // Secrets stay out of the log, even at debug level.
  std::string log = server.Stderr();
  // Without this check an empty log would pass the search for secrets below.
  EXPECT_NE(log.find("PIN issued"), std::string::npos) << "the log is being written";
  for (const std::string& secret : {pin, owner.udp_token, guest.udp_token}) {
    // Login returns an empty token on failure, and an empty string is found at position 0 of any
    // log, which would look like a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
  }
}

TEST(Pairing, ExpiredPinIsNotFound) {
  ServerProcess server({"--pin-lifetime", "1"});
  Online owner = Connect(server, NewDevice("owner"));
  Online guest = Connect(server, NewDevice("guest"));
  auto reg = Post(server.port(), "/api/pin/register", PinRegisterBody(owner.device).dump());
  ASSERT_EQ(reg.status, 200u);
  int64_t expires = reg.body["expiresAt"];
  // Waits for the clock to pass the stated second, not just reach it: with `expires` at 101 the
  // PIN is tried from 102 on. This relies on server and test sharing one clock.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Now() > expires; }, 5s));
  EXPECT_EQ(Redeem(server, guest, reg.body["pin"]).status, 404u);
}

// The first row is a valid request from the one connected device. The 403 rows each break a single
// link between ID, key, address and live connection, and the 400 rows break the shape of the body.
TEST(Pairing, HttpCallsMustComeFromTheConnectedDevice) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  Device stranger = NewDevice("stranger");
  // Keeps a's ID and swaps the key, so only the key check can refuse it.
  Device wrong_key = a.device;
  wrong_key.keys = NewDevice("x").keys;
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::string source_ip;
    unsigned status;
  };
  const Case kCases[] = {
      {"connected device", "/api/pin/register", PinRegisterBody(a.device), "127.0.0.1", 200},
      {"device never connected", "/api/pin/register", PinRegisterBody(stranger), "127.0.0.1", 403},
      {"another address", "/api/pin/register", PinRegisterBody(a.device), "127.0.0.2", 403},
      {"another key", "/api/pin/register", PinRegisterBody(wrong_key), "127.0.0.1", 403},
      {"pair with another key", "/api/pin/pair",
       Json{{"pin", "123456"}, {"requesterId", a.device.id}, {"requesterName", "a"},
            {"requesterPublicKey", wrong_key.keys.PublicKeyString()}},
       "127.0.0.1", 403},
      {"unpair for a stranger", "/api/unpair",
       Json{{"requesterId", stranger.id}, {"requesterName", "s"}, {"targetPeerId", a.device.id}}, "127.0.0.1", 403},
      {"missing member", "/api/pin/register", Json{{"deviceId", a.device.id}}, "127.0.0.1", 400},
      {"wrong member type", "/api/pin/register", Json{{"deviceId", 5}, {"name", "a"}, {"publicKey", "k"}}, "127.0.0.1",
       400},
      {"not an object", "/api/pin/pair", Json::array({1, 2}), "127.0.0.1", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Post(server.port(), c.path, c.body.dump(), c.source_ip);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    // Refusals must explain themselves in a JSON body, whichever status they use.
    if (c.status != 200) {
      EXPECT_TRUE(r.body.contains("error")) << r.body.dump();
    }
  }
  // 65536 spaces are not valid JSON either, so 413 instead of 400 shows that size is judged before
  // content.
  auto big = Post(server.port(), "/api/pin/register", std::string(64 * 1024, ' '));
  EXPECT_EQ(big.status, 413u);
}

// A fresh server starts with no failed guesses, so the count below is exact: ten wrong PINs get
// 404, and the eleventh request gets 429.
TEST(Pairing, PinGuessingIsThrottledPerAddress) {
  ServerProcess server;
  Online owner = Connect(server, NewDevice("owner"));
  Online guesser = Connect(server, NewDevice("guesser"));
  std::string pin = IssuePin(server, owner);
  // Stays wrong even in the one case where the issued PIN is 000000.
  std::string wrong = pin == "000000" ? "000001" : "000000";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Redeem(server, guesser, wrong).status, 404u);
  }
  // Sends the valid PIN on purpose. A wrong one could not show that the limit is applied ahead of
  // the lookup.
  auto r = Redeem(server, guesser, pin);
  EXPECT_EQ(r.status, 429u) << "even the right PIN is refused once the address guessed too often";
  EXPECT_TRUE(r.body.contains("error"));
}

// An unpair must reach a device that was away, whether it was requested over HTTP or over the
// WebSocket.
TEST(Pairing, UnpairOfAnOfflineDeviceArrivesAtItsNextLogin) {
  struct Case {
    const char* name;
    bool over_websocket;
  };
  // Each round has its own server, so no notice or pairing from the HTTP round can satisfy the
  // WebSocket round.
  for (const Case c : {Case{"http", false}, Case{"websocket", true}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    Online a = Connect(server, NewDevice("a"));
    Online b = Connect(server, NewDevice("b"));
    Pair(server, a, b);
    b.ws.reset();
    // Waiting for this makes sure the server has noticed the disconnect. Otherwise the unpair
    // could go to b's dying connection instead of being kept.
    auto off = a.ws->ReadType("peer_update");
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ((*off)["payload"]["status"], "offline");

    if (c.over_websocket) {
      // Names only the target, because the connection already identifies the sender; the HTTP form
      // has to name the requester as well.
      a.ws->Send("unpair", Json{{"targetPeerId", b.device.id}});
    } else {
      auto r = Post(server.port(), "/api/unpair",
                    Json{{"requesterId", a.device.id}, {"requesterName", "a"}, {"targetPeerId", b.device.id}}.dump());
      ASSERT_EQ(r.status, 200u);
    }
    // A bare client instead of Connect, whose Register would skip the unpair_event while looking
    // for all_peers.
    WsClient again(server.port());
    again.Login(b.device);
    auto ev = again.ReadType("unpair_event");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["payload"], (Json{{"unpairedById", a.device.id}, {"unpairedByName", "a"}}));
    // No longer paired: b's presence list holds only itself.
    Json all = again.Register(b.device);
    EXPECT_EQ(all["peers"].size(), 1u) << all.dump();
  }
}

// Unpairing an ID the server has not seen succeeds, yet must leave nothing behind for whoever
// later logs in under it.
TEST(Pairing, NoNoticeIsKeptForADeviceTheServerNeverMet) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  Device unknown = NewDevice("unknown");
  auto r = Post(server.port(), "/api/unpair",
                Json{{"requesterId", a.device.id}, {"requesterName", "a"}, {"targetPeerId", unknown.id}}.dump());
  EXPECT_EQ(r.status, 200u);
  WsClient ws(server.port());
  ws.Login(unknown);
  // Sent by hand because Register would silently skip a queued notice. The plain Read below takes
  // the very first message, so a notice ahead of all_peers would show.
  ws.Send("register", Json{{"id", unknown.id}, {"name", "unknown"}, {"addresses", Json::array()}});
  auto first = ws.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["type"], "all_peers") << "nothing was queued for the made-up ID: " << first->dump();
}

// Both devices stay connected throughout, so "offline" here means no longer visible to the other,
// not disconnected.
TEST(Pairing, UnpairOfOnlineDevicesEndsTheirPresenceToEachOther) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  Online b = Connect(server, NewDevice("b"));
  Pair(server, a, b);
  a.ws->Send("unpair", Json{{"targetPeerId", b.device.id}});
  auto ev = b.ws->ReadType("unpair_event");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["payload"], (Json{{"unpairedById", a.device.id}, {"unpairedByName", "a"}}));
  // Read after unpair_event because that is the order b must receive them in; ReadType would have
  // dropped a peer_update that came earlier.
  auto b_sees = b.ws->ReadType("peer_update");
  ASSERT_TRUE(b_sees.has_value());
  EXPECT_EQ((*b_sees)["payload"]["id"], a.device.id);
  EXPECT_EQ((*b_sees)["payload"]["status"], "offline");
  auto a_sees = a.ws->ReadType("peer_update");
  ASSERT_TRUE(a_sees.has_value());
  EXPECT_EQ((*a_sees)["payload"]["id"], b.device.id);
  EXPECT_EQ((*a_sees)["payload"]["status"], "offline");
  // Unpaired devices no longer reach each other.
  a.ws->Send("relay_request", Json{{"targetPeerId", b.device.id}, {"sessionId", "s1"}});
  // The error is the one for an absent device, so a learns nothing about whether b is still
  // connected.
  auto refused = a.ws->ReadType("relay_error");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["payload"]["error"], "peer not online");
}

// Checks both directions: the list b gets when it registers, and the update a gets, or does not
// get, when b appears.
TEST(Presence, UnpairedDevicesSeeEachOtherOnlyWithOpenPresence) {
  struct Case {
    bool open;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.open ? "open" : "default");
    ServerProcess server(c.open ? std::vector<std::string>{"--open-presence"} : std::vector<std::string>{});
    Online a = Connect(server, NewDevice("a"));
    ASSERT_TRUE(a.all_peers["peers"].contains(a.device.id)) << "the device itself is listed";
    Online b = Connect(server, NewDevice("b"));
    EXPECT_EQ(b.all_peers["peers"].contains(a.device.id), c.open) << b.all_peers.dump();
    // Whatever a was told about b arrives before the answer to its own register.
    a.ws->Send("register", Json{{"id", a.device.id}, {"name", "a"}, {"addresses", Json::array()}});
    bool told = false;
    // The answer to a's own register marks the end of what could have been sent before it. That
    // proves the absence of an update without waiting for a timeout, which would close the
    // connection.
    while (true) {
      auto m = a.ws->Read();
      ASSERT_TRUE(m.has_value());
      if ((*m)["type"] == "all_peers") break;
      if ((*m)["type"] == "peer_update" && (*m)["payload"]["id"] == b.device.id) told = true;
    }
    EXPECT_EQ(told, c.open);
  }
}

TEST(Presence, PairedDevicesSeeOnlineAndOffline) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  Online b = Connect(server, NewDevice("b"));
  Pair(server, a, b);
  b.ws.reset();
  auto off = a.ws->ReadType("peer_update");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)["payload"]["id"], b.device.id);
  EXPECT_EQ((*off)["payload"]["status"], "offline");
  // Reuses the same ID and keys, since the server ties an ID to its key, and the pairing has to be
  // recognised on the new connection.
  Online b2 = Connect(server, b.device);
  EXPECT_TRUE(b2.all_peers["peers"].contains(a.device.id));
  auto on = a.ws->ReadType("peer_update");
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ((*on)["payload"]["status"], "online");
  EXPECT_EQ((*on)["payload"]["name"], "b");
}

// Prepares three kinds of state before the restart: a and b stay paired, c has an unpair notice
// waiting, and a's ID is bound to a's key. Each is checked separately afterwards.
TEST(Restart, KeysPairingsAndQueuedNoticesSurvive) {
  ServerProcess server;
  Device a = NewDevice("a"), b = NewDevice("b"), c = NewDevice("c");
  {
    // The inner scope drops these connections before the server is stopped.
    Online oa = Connect(server, a), ob = Connect(server, b), oc = Connect(server, c);
    Pair(server, oa, ob);
    Pair(server, oa, oc);
    oc.ws.reset();
    // c has to be seen as offline first, or the notice would be delivered at once and nothing
    // would be queued to survive.
    ASSERT_TRUE(oa.ws->ReadType("peer_update").has_value());
    oa.ws->Send("unpair", Json{{"targetPeerId", c.id}});
    // A round trip so the unpair has been handled before the restart.
    oa.ws->Send("register", Json{{"id", a.id}, {"name", "a"}, {"addresses", Json::array()}});
    ASSERT_TRUE(oa.ws->ReadType("all_peers").has_value());
  }
  // An exit code of 0 shows that SIGTERM was handled as an orderly shutdown, not as death by
  // signal.
  ASSERT_EQ(server.Stop(), std::optional<int>(0));
  server.Start();

  // a connects first so that it is online when b's list is built. Both calls read the port anew,
  // as it may differ after the restart.
  Online oa = Connect(server, a);
  Online ob = Connect(server, b);
  EXPECT_TRUE(ob.all_peers["peers"].contains(a.id)) << "the pairing survived: " << ob.all_peers.dump();

  WsClient oc(server.port());
  oc.Login(c);
  auto ev = oc.ReadType("unpair_event");
  ASSERT_TRUE(ev.has_value()) << "the queued notice survived";
  EXPECT_EQ((*ev)["payload"]["unpairedById"], a.id);

  // Has a's ID but its own keys. The signature is valid for the key it presents, so what gives it
  // away is the remembered key.
  Device impostor = NewDevice("impostor");
  impostor.id = a.id;
  WsClient bad(server.port());
  auto ch = bad.Read();
  ASSERT_TRUE(ch.has_value());
  bad.Send("auth_response", AuthPayload(impostor, (*ch)["payload"]["challenge"], Now()));
  // 1008 is the WebSocket close code for a policy violation; a timeout would give -1 instead.
  EXPECT_EQ(bad.WaitClosed(), 1008) << "the key binding survived";
}

// b is paired with both a and c, but a and c are not paired with each other. That makes c a
// plausible bystander in the first half and an invisible target in the second.
TEST(ConnectionRequests, ForwardedWithTheSendersIdentityAndAnsweredOnlyToIt) {
  ServerProcess server;
  Online a = Connect(server, NewDevice("a"));
  Online b = Connect(server, NewDevice("b"));
  Online c = Connect(server, NewDevice("c"));
  Pair(server, a, b);
  Pair(server, c, b);

  // Claims to come from c under a false name, although it travels over a's connection.
  a.ws->Send("connection_request", Json{{"requesterId", c.device.id},
                                        {"requesterName", "forged"},
                                        {"requestId", "r1"},
                                        {"targetPeerId", b.device.id},
                                        {"addresses", {"192.0.2.1:22000"}},
                                        {"publicAddr", ""}});
  auto req = b.ws->ReadType("connection_request");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ((*req)["payload"]["requesterId"], a.device.id) << "the claimed identity is replaced";
  EXPECT_EQ((*req)["payload"]["requestId"], "r1");
  EXPECT_EQ((*req)["payload"]["addresses"], Json::array({"192.0.2.1:22000"}));

  // c cannot answer a request that was not sent to it.
  c.ws->Send("connection_response", Json{{"requestId", "r1"}, {"requesterId", a.device.id}, {"accepted", true}});
  // c's answer says true and b's says false, so the value of `accepted` tells whose answer reached
  // a.
  b.ws->Send("connection_response",
             Json{{"requestId", "r1"}, {"requesterId", a.device.id}, {"accepted", false}, {"error", "busy"}});
  auto resp = a.ws->ReadType("connection_response");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ((*resp)["payload"]["accepted"], false) << "the first answer a sees is b's";
  EXPECT_EQ((*resp)["payload"]["error"], "busy");

  // A device a may not see counts as not online.
  a.ws->Send("connection_request", Json{{"requesterId", a.device.id},
                                        {"requestId", "r2"},
                                        {"targetPeerId", c.device.id},
                                        {"addresses", Json::array()},
                                        {"publicAddr", ""}});
  // The server answers on c's behalf, in the same message type a real refusal would use, so the
  // requester needs no separate error path.
  auto refused = a.ws->ReadType("connection_response");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["payload"], (Json{{"requestId", "r2"},
                                         {"requesterId", a.device.id},
                                         {"accepted", false},
                                         {"error", "peer not online"}}));
}

}  // namespace
}  // namespace discovery_test
