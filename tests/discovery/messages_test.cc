/*
 * Checks the discovery protocol's text handling by calling it directly, with no server, socket or
 * state shared between tests. Messages are encoded to exact text and decoded from deliberately bad
 * JSON. Server URLs are then parsed and turned into a UDP destination, a proxy choice or an HTTP
 * base for the PIN calls. Most of the work sits in tables of input and expected result, with a
 * scoped trace or a message naming the row that failed.
 */
#include <gtest/gtest.h>

#include "discovery/messages.h"
#include "discovery/pin.h"
#include "discovery/url.h"

namespace discovery {
namespace {

using nlohmann::json;

// Compares the raw text and not parsed JSON, because parsing would hide the order of members and
// would treat differently written text as equal.
TEST(Messages, EncodersWriteMembersInProtocolOrder) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The rows pin down how emptiness is written. A missing address list becomes null while an empty
  // one becomes []. An empty publicAddr is left out of register and peer_update but kept in
  // connection_request.
  const Case cases[] = {
      {"register without addresses or public address",
       Encode("register", RegisterPayload{"d1", "Laptop", std::nullopt, ""}),
       R"({"type":"register","payload":{"id":"d1","name":"Laptop","addresses":null}})"},
      {"register with both",
       Encode("register", RegisterPayload{"d1", "L", std::vector<std::string>{"1.2.3.4:5"}, "9.9.9.9:1"}),
       R"({"type":"register","payload":{"id":"d1","name":"L","addresses":["1.2.3.4:5"],"publicAddr":"9.9.9.9:1"}})"},
      {"auth response",
       Encode("auth_response", AuthResponsePayload{"d1", "PK", "SIG", 17}),
       R"({"type":"auth_response","payload":{"deviceId":"d1","publicKey":"PK","signature":"SIG","timestamp":17}})"},
      {"connection request always writes publicAddr",
       Encode("connection_request", ConnectionRequestPayload{"a", "A", "r1", "b", std::nullopt, ""}),
       R"({"type":"connection_request","payload":{"requesterId":"a","requesterName":"A","requestId":"r1","targetPeerId":"b","addresses":null,"publicAddr":""}})"},
      {"connection response leaves out an empty error",
       Encode("connection_response", ConnectionResponsePayload{"r1", "a", true, ""}),
       R"({"type":"connection_response","payload":{"requestId":"r1","requesterId":"a","accepted":true}})"},
      {"connection response with error",
       Encode("connection_response", ConnectionResponsePayload{"r1", "a", false, "busy"}),
       R"({"type":"connection_response","payload":{"requestId":"r1","requesterId":"a","accepted":false,"error":"busy"}})"},
      {"relay request", Encode("relay_request", RelayRequestPayload{"t", "s"}),
       R"({"type":"relay_request","payload":{"targetPeerId":"t","sessionId":"s"}})"},
      {"relay response", Encode("relay_response", RelayResponsePayload{"s", false}),
       R"({"type":"relay_response","payload":{"sessionId":"s","accepted":false}})"},
      {"heartbeat", Encode("heartbeat", HeartbeatPayload{42}),
       R"({"type":"heartbeat","payload":{"timestamp":42}})"},
      {"peer update without public address",
       Encode("peer_update", PeerUpdatePayload{"p", "P", std::vector<std::string>{}, "", "online"}),
       R"({"type":"peer_update","payload":{"id":"p","name":"P","addresses":[],"status":"online"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// An envelope has to be a JSON object whose type, if there is one, is a string. A missing type
// gives an empty string, and neither the payload's own type nor unknown members matter at this
// stage.
TEST(Messages, EnvelopeRejectsOnlyWhatIsNoEnvelope) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
  };
  const Case cases[] = {
      {"not json", false, ""},
      {"[1,2]", false, ""},
      {"17", false, ""},
      {R"({"type":5,"payload":{}})", false, ""},
      {R"({"type":"peer_update"})", true, "peer_update"},
      {R"({"payload":{}})", true, ""},
      {R"({"type":"x","payload":[],"extra":1})", true, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ParseEnvelope(c.text);
    // This must stop the test on a mismatch, since the next step reads through e and needs it to
    // hold a value.
    ASSERT_EQ(e.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(e->type, c.type);
    }
  }
}

// Decoders return a record and not an error: a member that is missing or has the wrong type keeps
// its default, and the other members are still taken.
TEST(Messages, LenientDecodingLeavesWrongMembersEmpty) {
  // Every member has the wrong type or is missing: nothing throws, and the
  // record comes out empty.
  const json wrong = json::parse(
      R"({"id":5,"name":["x"],"addresses":"a","publicAddr":{},"status":true,"sessionId":1,
          "peerId":null,"peerName":2.5,"accepted":"yes","requestId":[],"deviceId":{},
          "unpairedById":3,"timestamp":"17","peers":[1,2]})");
  // One object feeds all the decoders below. Comparing with a default-constructed record covers
  // every member of it at once.
  EXPECT_EQ(DecodePeerUpdate(wrong), PeerUpdatePayload{});
  EXPECT_EQ(DecodeRelayConnected(wrong), RelayConnectedPayload{});
  EXPECT_EQ(DecodeConnectionResponse(wrong), ConnectionResponsePayload{});
  EXPECT_EQ(DecodePairingEvent(wrong), PairingEvent{});
  EXPECT_EQ(DecodeUnpairEvent(wrong), UnpairEventPayload{});
  // The timestamp is the string "17", and it is not converted to a number.
  EXPECT_EQ(DecodeHeartbeat(wrong).timestamp, 0);
  EXPECT_TRUE(DecodeAllPeers(wrong).peers.empty());
  // The payload itself may also be something other than an object, such as null or a list, and has
  // to decode to an empty record too.
  for (const json& not_object : {json(nullptr), json("text"), json::array({1}), json(3)}) {
    EXPECT_EQ(DecodeRelayData(not_object), RelayDataPayload{});
    EXPECT_FALSE(DecodeAuthSuccess(not_object).udp_token.has_value());
  }
  // A list with one element of the wrong type is not half-taken.
  EXPECT_FALSE(DecodePeerUpdate(json::parse(R"({"addresses":["a",1]})")).addresses.has_value());
  // Good members survive next to bad and unknown ones.
  const PeerUpdatePayload mixed = DecodePeerUpdate(
      json::parse(R"({"id":"p1","name":7,"addresses":["h:1"],"status":"online","zzz":1})"));
  // The name was the number 7 and comes out empty, zzz is dropped, and the id, address and status
  // around them are kept.
  EXPECT_EQ(mixed, (PeerUpdatePayload{"p1", "", std::vector<std::string>{"h:1"}, "", "online"}));
  // The value is 2^64 - 1, too large for a signed 64-bit integer. It gives 0 and does not wrap
  // round to -1.
  EXPECT_EQ(DecodeHeartbeat(json::parse(R"({"timestamp":18446744073709551615})")).timestamp, 0);
  // A token that is present but empty stays distinct from an absent one: the optional holds an
  // empty string here, but has no value in the loop above.
  EXPECT_EQ(DecodeAuthSuccess(json::parse(R"({"udpToken":""})")).udp_token, std::string());
}

// An entry that is not an object, like "junk" under c, still counts as a peer and gets an empty
// record, so the size is 3 and not 2.
TEST(Messages, AllPeersKeepsEveryEntry) {
  const AllPeersPayload all = DecodeAllPeers(json::parse(
      R"({"peers":{"a":{"id":"a","status":"online"},"b":{"id":"b"},"c":"junk"}})"));
  ASSERT_EQ(all.peers.size(), 3u);
  EXPECT_EQ(all.peers[0].second.status, "online");
  EXPECT_EQ(all.peers[2].second, PeerUpdatePayload{});
}

TEST(Messages, SignedTextAndDelays) {
  // The three parts are joined with no separator: "abc", "d1" and 17 give "abcd117". Signer and
  // verifier must build the same text.
  EXPECT_EQ(SignedText("abc", "d1", 17), "abcd117");
  // The delay doubles from one second and is capped at 30: attempt 4 waits 16 seconds, and attempt
  // 5 would wait 32 but gets 30.
  const int want[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ReconnectDelaySeconds(k), want[k]) << k;
}

TEST(Url, ParseAndUdpDestination) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t udp_port;
    const char* target;
  };
  // Without a port, wss and https mean 443 and ws means 80. The scheme's case is ignored, IPv6
  // brackets are taken off the host, and a missing path becomes "/". Refused are unknown or
  // missing schemes, empty hosts, user names, unclosed brackets, and ports that are empty or above
  // 65535.
  const Case cases[] = {
      {"wss://host/ws", true, "host", 443, "/ws"},
      {"ws://host:8080/ws", true, "host", 8080, "/ws"},
      {"ws://host", true, "host", 80, "/"},
      {"https://h.example", true, "h.example", 443, "/"},
      {"WSS://[::1]:9000/ws?x=1", true, "::1", 9000, "/ws?x=1"},
      {"ws://[::1]/ws", true, "::1", 80, "/ws"},
      {"ftp://host/ws", false, "", 0, ""},
      {"host/ws", false, "", 0, ""},
      {"ws:///ws", false, "", 0, ""},
      {"ws://host:99999/ws", false, "", 0, ""},
      {"ws://host:/ws", false, "", 0, ""},
      {"ws://user@host/ws", false, "", 0, ""},
      {"ws://[::1/ws", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    const UdpDestination d = UdpDestinationFor(*u);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.udp_port);
    EXPECT_EQ(u->target, c.target);
  }
  // The parsed host is bare "::1", so the brackets have to be put back for the header. Without
  // them the port could not be told from the address.
  EXPECT_EQ(ParseUrl("ws://[::1]:9/ws")->HostHeader(), "[::1]:9");
  // The authority spells out the port even though the URL left it to the default.
  EXPECT_EQ(ParseUrl("wss://h/ws")->Authority(), "h:443");
}

TEST(Url, ProxyChoice) {
  struct Case {
    const char* name;
    ProxySettings settings;
    const char* url;
    const char* want;  // "" = direct, "error" = refused
  };
  // The settings are the HTTP proxy, the HTTPS proxy and the no_proxy list, in that order. A list
  // entry matches whole labels: ".example" covers a.example but "ample" does not. An entry with a
  // port applies to that port only, so "a.example:80" matches a ws URL with no port and
  // "a.example:81" does not.
  const Case cases[] = {
      {"wss uses https_proxy", {"http://hp:1", "http://sp:2", ""}, "wss://a.example/ws", "sp:2"},
      {"ws uses http_proxy", {"http://hp:1", "http://sp:2", ""}, "ws://a.example/ws", "hp:1"},
      {"no proxy set", {"", "", ""}, "wss://a.example/ws", ""},
      {"no scheme means http", {"hp:3128", "", ""}, "ws://a.example/ws", "hp:3128"},
      {"no_proxy exact", {"hp:1", "", "x.org, a.example"}, "ws://a.example/ws", ""},
      {"no_proxy subdomain", {"hp:1", "", ".example"}, "ws://a.example/ws", ""},
      {"no_proxy not a suffix match", {"hp:1", "", "ample"}, "ws://a.example/ws", "hp:1"},
      {"no_proxy star", {"hp:1", "", "*"}, "ws://a.example/ws", ""},
      {"no_proxy other port", {"hp:1", "", "a.example:81"}, "ws://a.example/ws", "hp:1"},
      {"no_proxy same port", {"hp:1", "", "a.example:80"}, "ws://a.example/ws", ""},
      {"no_proxy ipv6", {"hp:1", "", "[::1]"}, "ws://[::1]:5/ws", ""},
      {"socks refused", {"socks5://hp:1", "", ""}, "ws://a.example/ws", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.settings.ProxyFor(*ParseUrl(c.url));
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // There are two layers here: the result says whether the choice succeeded, and the optional
    // inside it is empty for a direct connection.
    EXPECT_EQ(p->has_value() ? (*p)->Authority() : "", c.want);
  }
}

TEST(Pin, HttpBaseUrl) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The scheme maps from ws to http and from wss to https. Just one trailing "/ws" is removed, so
  // "/ws/ws" leaves "/ws", and any other path is kept as a prefix.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"wss://d.example/ws", "https://d.example"},
      {"wss://d.example/discovery", "https://d.example/discovery"},
      {"wss://d.example/ws/ws", "https://d.example/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpBaseUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace discovery
