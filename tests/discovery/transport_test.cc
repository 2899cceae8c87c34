/*
 * Runs the discovery client and the PIN calls against small local servers: a TLS endpoint, a
 * scripted WebSocket server, a CONNECT proxy and an HTTP stub. Client cases start from one common
 * set of options and change only the field under test. The PIN calls take an HTTP base address,
 * mostly derived from the same kind of WebSocket URL the client uses. Counters and recorded
 * requests on the server side then show how far each attempt got, which the client's own result
 * cannot prove.
 */
#include <gtest/gtest.h>

#include "discovery/client.h"
#include "discovery/pin.h"
#include "fixture.h"
#include "testing/process.h"

namespace discovery {
namespace {

using discovery_test::ConnectProxy;
using discovery_test::HttpStub;
using discovery_test::ScriptedServer;
using discovery_test::TlsServer;
using namespace std::chrono_literals;

// The proxy settings are set here explicitly and left empty; the proxy test replaces them. The
// time limits are short so that a failing case does not hold up the run.
ClientOptions Base(const std::string& url) {
  ClientOptions o;
  o.server_url = url;
  o.self_info = {"dev-self", "Self", std::nullopt, ""};
  o.proxy = ProxySettings{};
  o.handshake_timeout = 5s;
  o.close_wait = 200ms;
  return o;
}

TEST(DiscoveryTls, VerifiesChainAndHostName) {
  TlsServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    bool ok;
  };
  // The two refused cases each break one half of the check: the first has the right name but no CA
  // file, the second has the CA file but dials the address instead of the name.
  const Case cases[] = {
      {"trusted CA and matching name", "wss://localhost:" + port + "/ws",
       TESTDATA_DIR "/localhost.crt", true},
      {"system trust store does not know the CA", "wss://localhost:" + port + "/ws", "", false},
      {"name not in the certificate", "wss://127.0.0.1:" + port + "/ws",
       TESTDATA_DIR "/localhost.crt", false},
  };
  // Handshakes the server should have completed so far. The server outlives both loops, so the
  // count runs on: 1 after the first loop, 2 after the second.
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = Base(c.url);
    o.ca_file = c.ca_file;
    Client client(o);
    auto r = client.Connect();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    // EXPECT_EQ does not stop the test, so `r` may hold a value even where a failure was expected;
    // `error()` may be read only when it does not.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().message.find("tls handshake"), std::string::npos);
    }
    if (c.ok) {
      ++accepted;
      // The server counts on its own side and may lag behind the client's return from Connect,
      // hence the wait.
      EXPECT_TRUE(testing_support::WaitUntil([&] { return server.handshakes() == accepted; }, 10s));
    }
    client.Close();
  }
  EXPECT_EQ(server.handshakes(), accepted);

  // The pairing calls verify the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("https: ") + c.name);
    std::string base = HttpBaseUrl(c.url);
    auto reply = RegisterPin(base, "d", "n", "k", {.ca_file = c.ca_file, .timeout = 5s});
    // This has to be an ASSERT: the branches below read either the reply or the error, and a wrong
    // outcome would make that access invalid.
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error().message);
    if (c.ok) {
      EXPECT_EQ(reply->status, 200);
      ++accepted;
    } else {
      EXPECT_NE(reply.error().message.find("tls handshake"), std::string::npos);
    }
  }
  EXPECT_EQ(server.handshakes(), accepted);
}

TEST(DiscoveryProxy, TunnelsThroughConnectUnlessExempt) {
  ScriptedServer server;
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    int proxy_status;
    std::string no_proxy;
    bool ok;
    // Zero proves that the exempt case went directly; a refused tunnel still counts as one
    // request.
    size_t proxy_requests;
  };
  const Case cases[] = {
      {"through the proxy", 200, "", true, 1},
      {"exempt by no_proxy", 200, "localhost,127.0.0.1", true, 0},
      {"proxy refuses", 403, "", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new proxy, so its request list starts empty.
    ConnectProxy proxy(c.proxy_status);
    ClientOptions o = Base(server.Url());
    o.proxy = ProxySettings{"http://127.0.0.1:" + std::to_string(proxy.port()), "", c.no_proxy};
    Client client(o);
    auto r = client.Connect();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (c.ok) {
      auto conn = server.Accept();
      ASSERT_NE(conn, nullptr);
      // The tunnel carries the WebSocket both ways.
      ASSERT_TRUE(conn->Send("auth_challenge", {{"challenge", "x"}}));
      client.Run();
      client.Close();
      // 1000 is the WebSocket code for a normal closure, so the server received the client's close
      // frame and not just a dropped connection.
      EXPECT_EQ(conn->WaitEnded(), 1000);
    } else {
      EXPECT_NE(r.error().message.find("proxy refused tunnel: 403"), std::string::npos);
    }
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), c.proxy_requests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0], "CONNECT " + target + " HTTP/1.1");
    }
  }
}

TEST(DiscoveryHttp, PinCallsSendTheirBodies) {
  struct Case {
    const char* name;
    std::function<core::Result<HttpReply>(const std::string&)> call;
    const char* target;
    // Compared as text, so the order of the keys counts as well as their values.
    const char* body;
  };
  const Case cases[] = {
      {"register", [](const std::string& b) { return RegisterPin(b, "d1", "Laptop", "PK"); },
       "/api/pin/register", R"({"deviceId":"d1","name":"Laptop","publicKey":"PK"})"},
      {"pair",
       [](const std::string& b) { return RedeemPin(b, "123456", "d2", "Phone", "PK2"); },
       "/api/pin/pair",
       R"({"pin":"123456","requesterId":"d2","requesterName":"Phone","requesterPublicKey":"PK2"})"},
      {"unpair", [](const std::string& b) { return SendUnpairNotice(b, "d1", "Laptop", "d2"); },
       "/api/unpair", R"({"requesterId":"d1","requesterName":"Laptop","targetPeerId":"d2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub(404, R"({"error":"PIN unknown"})");
    const std::string base = HttpBaseUrl("ws://127.0.0.1:" + std::to_string(stub.port()) + "/ws");
    auto reply = c.call(base);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    // Any status is a value for the caller to judge.
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, R"({"error":"PIN unknown"})");
    auto req = stub.Next();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, c.target);
    EXPECT_EQ(req->content_type, "application/json");
    EXPECT_EQ(req->body, c.body);
  }
}

// Three ways to end without any HTTP status: a refused connection, a time limit and an address
// that cannot be parsed. Each must come back as an error, unlike the 404 above, which is a reply.
TEST(DiscoveryHttp, FailuresAreErrors) {
  // Nothing listens.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
  EXPECT_FALSE(RegisterPin(closed, "d", "n", "k").has_value());
  // A server that never answers is given up on after the time limit.
  HttpStub silent(200, "", /*silent=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto r = RedeemPin("http://127.0.0.1:" + std::to_string(silent.port()), "123456", "d", "n", "k",
                     {.ca_file = "", .timeout = 300ms});
  ASSERT_FALSE(r.has_value());
  // The bound is far above the 300 ms limit so that a busy machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(RegisterPin("not a url", "d", "n", "k").has_value());
}

}  // namespace
}  // namespace discovery
