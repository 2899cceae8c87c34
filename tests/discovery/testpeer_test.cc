// Two test peer processes pair by PIN through a scripted discovery server
// that plays the real server's part: the PIN call of one, the redemption
// of the other, and the pairing notice back to the first.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/time.h"
#include "fixture.h"
#include "state/devices.h"
#include "state/state.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using discovery_test::Authenticate;
using discovery_test::HttpAnswer;
using discovery_test::HttpCall;
using discovery_test::ScriptedServer;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

// How a peer process names itself: the device id and public key it prints at startup. The scripted
// server needs both to answer for that peer.
struct Identity {
  std::string id, key;
};

// "device=<id> key=<key>" from the peer's first line.
std::optional<Identity> WaitIdentity(ChildProcess& p) {
  std::string out;
  // Waits for the line break, because output read earlier could end in the middle of the key.
  if (!WaitUntil([&] { return (out = p.Stdout()).find('\n') != std::string::npos; }, 30s)) {
    return std::nullopt;
  }
  const size_t d = out.find("device="), k = out.find(" key=");
  if (d != 0 || k == std::string::npos) return std::nullopt;
  // The offsets 7 and 5 are the lengths of "device=" and " key=". For "device=ab key=XY" and a
  // line break at 16, k is 9: the id is 2 characters from 7, and the key is 16 - 9 - 5 = 2
  // characters from 14.
  return Identity{out.substr(7, k - 7), out.substr(k + 5, out.find('\n') - k - 5)};
}

// Looks into a peer's own database file from this process. A database that does not open and a
// lookup that fails both give false.
bool PairedIn(const std::filesystem::path& data, const std::string& peer) {
  auto db = state::DB::Open(data / "state.db");
  if (!db) return false;
  auto r = state::Devices(**db).IsPaired(core::PeerId(peer));
  return r && *r;
}

// The peers are started one after the other, because peer B can redeem the PIN only once peer A
// has registered it.
TEST(TestPeerDiscovery, TwoPeersPairByPin) {
  testing_support::TempDir tmp;
  ScriptedServer server;
  std::mutex mu;
  // Both stay empty until the peers have printed their identities. The HTTP handler reads them
  // too, so mu guards each access that can overlap with it.
  Identity a, b;
  server.SetHttpHandler([&](const HttpCall& call) -> HttpAnswer {
    std::lock_guard lock(mu);
    const json body = json::parse(call.body, nullptr, false);
    if (call.target == "/api/pin/register" && body.value("deviceId", "") == a.id) {
      return {200, json{{"pin", "123456"},
                        {"expiresAt", core::ToUnixSeconds(core::Clock::now()) + 300}}
                       .dump()};
    }
    // The PIN alone is not enough: the requester must be peer B, and any other combination falls
    // through to the 404.
    if (call.target == "/api/pin/pair" && body.value("pin", "") == "123456" &&
        body.value("requesterId", "") == b.id) {
      return {200, json{{"success", true}, {"deviceId", a.id}, {"name", "peer-a"},
                        {"publicKey", a.key}}
                       .dump()};
    }
    return {404, R"({"error":"PIN unknown"})"};
  });
  const std::string bin = TESSARY_TESTPEER_BINARY;
  const int port_a = testing_support::FreeLoopbackPort();
  ChildProcess peer_a({bin, "--data", (tmp / "a").string(), "--listen",
                       "127.0.0.1:" + std::to_string(port_a), "--discovery", server.Url(),
                       "--register-pin"},
                      {}, tmp.path());
  auto id_a = WaitIdentity(peer_a);
  ASSERT_TRUE(id_a) << peer_a.Stderr();
  {
    // The handler compares callers with a.id and answers 404 for an id it does not have, so the
    // identity is stored as soon as it is known.
    std::lock_guard lock(mu);
    a = *id_a;
  }
  // Peer B does not exist yet, so this connection can only be peer A's.
  auto conn_a = server.Accept(30s);
  ASSERT_NE(conn_a, nullptr);
  ASSERT_TRUE(Authenticate(*conn_a, a.id, "").has_value());
  auto reg = conn_a->ReceiveType("register");
  ASSERT_TRUE(reg.has_value());
  // The registered address is the bare host, although the peer was told to listen on a host and
  // port.
  EXPECT_EQ((*reg)["payload"]["addresses"], json::array({"127.0.0.1"}));
  // The line breaks on both sides require the PIN to stand on a line of its own, not merely to
  // appear somewhere in the output.
  ASSERT_TRUE(WaitUntil([&] { return peer_a.Stdout().find("\nPIN 123456\n") != std::string::npos; },
                        30s))
      << peer_a.Stdout() << peer_a.Stderr();

  testing_support::TempDir tmp_b;
  ChildProcess peer_b({bin, "--data", (tmp_b / "b").string(), "--listen",
                       "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()),
                       "--discovery", server.Url(), "--pair-pin", "123456"},
                      {}, tmp_b.path());
  auto id_b = WaitIdentity(peer_b);
  ASSERT_TRUE(id_b) << peer_b.Stderr();
  {
    std::lock_guard lock(mu);
    b = *id_b;
  }
  auto conn_b = server.Accept(30s);
  ASSERT_NE(conn_b, nullptr);
  ASSERT_TRUE(Authenticate(*conn_b, b.id, "").has_value());
  // Peer B finishes on the HTTP answer alone. Peer A has not been told anything at this point and
  // learns of the pairing from the notice below.
  ASSERT_TRUE(WaitUntil([&] { return peer_b.Stderr().find("Instant pairing complete with peer-a") !=
                                     std::string::npos; },
                        30s))
      << peer_b.Stderr();
  // The server tells the PIN's owner who redeemed it.
  ASSERT_TRUE(conn_a->Send("pairing_complete",
                           {{"deviceId", b.id}, {"name", "peer-b"}, {"publicKey", b.key}}));
  ASSERT_TRUE(WaitUntil([&] { return peer_a.Stderr().find("Successfully paired with peer-b") !=
                                     std::string::npos; },
                        30s))
      << peer_a.Stderr();

  // Exit code 0 shows that the peer handled SIGTERM and shut down by itself, since a process
  // killed by the signal would not report it. Waiting here also ensures that both have finished
  // before their databases are opened.
  for (ChildProcess* p : {&peer_a, &peer_b}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0);
  }
  // Each side closed its discovery connection properly.
  EXPECT_EQ(conn_a->WaitEnded(), 1000);
  // 1000 is the WebSocket code for a normal closure, which a connection that was merely dropped
  // would not deliver.
  EXPECT_EQ(conn_b->WaitEnded(), 1000);
  // The pairing must be stored on both sides, each database naming the other peer.
  EXPECT_TRUE(PairedIn(tmp / "a", b.id));
  EXPECT_TRUE(PairedIn(tmp_b / "b", a.id));
  conn_a.reset();
  conn_b.reset();
}

}  // namespace
