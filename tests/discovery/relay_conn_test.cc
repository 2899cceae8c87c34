/*
 * Drives a relay stream from both ends without a network. Tests play the remote side by calling
 * the OnRelay methods, and a recording client captures what the stream sends or closes. Payloads
 * are Base64 text on the relay side and plain bytes on the reader's side. Besides ordering and
 * deadlines, the tests fix what happens once a stream has ended: the cause of the end is what
 * later reads and writes report.
 */
#include "discovery/relay_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "crypto/crypto.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;

// Records what a relay stream asks of the discovery client.
class RecordingClient final : public DiscoveryClient {
 public:
  // The attempt is recorded before the connection check, so closes also counts a close that
  // failed.
  core::Result<void> CloseRelay(std::string_view session_id) override {
    std::lock_guard lock(mu);
    closes.emplace_back(session_id);
    if (!connected) return core::Fail(core::Errc::kIo, "not connected");
    return {};
  }
  RegisterPayload GetSelfInfo() const override { return {}; }
  bool IsConnected() const override { return connected; }
  core::Result<void> RequestConnection(std::string_view, std::string_view) override { return {}; }
  core::Result<void> RequestRelay(std::string_view, std::string_view) override { return {}; }
  // Unlike a close, a send is recorded only if it succeeded, so sent lists just what went out.
  core::Result<void> SendRelayData(std::string_view session_id, std::string_view data) override {
    std::lock_guard lock(mu);
    if (!connected) return core::Fail(core::Errc::kIo, "not connected");
    sent.emplace_back(std::string(session_id), std::string(data));
    return {};
  }
  core::Result<RelayConnectedPayload> WaitForRelayConnected(std::string_view,
                                                            std::chrono::milliseconds) override {
    return core::Fail(core::Errc::kIo, "unused");
  }
  void AttachRelaySession(const std::string&, std::shared_ptr<RelaySink>) override {}
  void DetachRelaySession(const std::string&) override {}

  std::mutex mu;
  bool connected = true;
  // Session id and payload of each send, with the payload still in Base64 as the stream passed it
  // on.
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> closes;
};

std::string B64(std::string_view s) {
  return crypto::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Makes a single Read call, so the result may be shorter than n. A failure comes back as the text
// "<error>", with the details in err if the caller passed one.
std::string ReadSome(RelayConn& c, size_t n, core::Error* err = nullptr) {
  std::vector<uint8_t> buf(n);
  auto r = c.Read(buf);
  if (!r) {
    if (err) *err = r.error();
    return "<error>";
  }
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
}

// Message borders do not show in the stream. Reading 3 bytes from "ab" and "cd" gives "abc", and
// the next read returns the single "d" at once and does not wait for two more.
TEST(RelayConn, ReadsInArrivalOrderAcrossMessages) {
  RecordingClient client;
  RelayConn conn(client, "s1", "peer");
  ASSERT_TRUE(conn.OnRelayData(B64("ab")).has_value());
  ASSERT_TRUE(conn.OnRelayData(B64("cd")).has_value());
  EXPECT_EQ(ReadSome(conn, 3), "abc");
  EXPECT_EQ(ReadSome(conn, 3), "d");
  EXPECT_EQ(conn.RemoteAddr().String(), "peer");
  EXPECT_EQ(conn.LocalAddr().String(), "local");
  EXPECT_EQ(conn.RemoteAddr().Network(), "relay");
}

// A message that does not decode is refused as a whole but does not end the stream, so the earlier
// bytes can still be read.
TEST(RelayConn, RefusesNonBase64AndKeepsTheStream) {
  RecordingClient client;
  RelayConn conn(client, "s1", "peer");
  ASSERT_TRUE(conn.OnRelayData(B64("xy")).has_value());
  EXPECT_FALSE(conn.OnRelayData("not base64!").has_value());
  EXPECT_EQ(ReadSome(conn, 10), "xy");
}

TEST(RelayConn, ReadDeadlinePasses) {
  RecordingClient client;
  RelayConn conn(client, "s1", "peer");
  conn.SetReadDeadline(core::Clock::now() + 100ms);
  const auto start = std::chrono::steady_clock::now();
  core::Error err;
  EXPECT_EQ(ReadSome(conn, 4, &err), "<error>");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message, "relay read timeout");
  EXPECT_TRUE(IsTimeout(err));
  // The deadline is set on core::Clock but measured on the steady clock, hence 10 ms of slack
  // below 100 ms. The upper bound is wide so that a slow machine does not fail the test.
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 5s);
  // Clearing the deadline lets data through again.
  conn.SetDeadline(core::TimePoint{});
  // A default TimePoint stands for no deadline, so the stream recovers from a timeout and the same
  // connection delivers data again.
  ASSERT_TRUE(conn.OnRelayData(B64("z")).has_value());
  EXPECT_EQ(ReadSome(conn, 4), "z");
}

TEST(RelayConn, WaitingReaderWakesOnEveryEnd) {
  struct Case {
    const char* name;
    std::function<void(RelayConn&)> end;
    const char* want;
  };
  const Case cases[] = {
      {"local close", [](RelayConn& c) { (void)c.Close(); }, "use of closed network connection"},
      {"remote close", [](RelayConn& c) { c.OnRelayClose(); }, "EOF"},
      {"remote error", [](RelayConn& c) { c.OnRelayError("peer gone"); }, "peer gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    RelayConn conn(client, "s1", "peer");
    // The reader thread writes err and got without a lock, so they may be looked at only after the
    // join.
    core::Error err;
    std::string got;
    std::thread reader([&] { got = ReadSome(conn, 4, &err); });
    // The reader may or may not be waiting yet; either way it must end.
    c.end(conn);
    reader.join();
    EXPECT_EQ(got, "<error>");
    EXPECT_EQ(err.message, c.want);
    // Writes fail the same way and send nothing.
    auto w = conn.Write("x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, c.want);
    EXPECT_TRUE(client.sent.empty());
  }
}

TEST(RelayConn, RemoteCloseDiscardsBufferedBytes) {
  RecordingClient client;
  RelayConn conn(client, "s1", "peer");
  ASSERT_TRUE(conn.OnRelayData(B64("left over")).has_value());
  conn.OnRelayClose();
  core::Error err;
  // Nine bytes were buffered, yet the read fails: a remote close takes effect at once and does not
  // wait for the buffer to drain.
  EXPECT_EQ(ReadSome(conn, 100, &err), "<error>");
  EXPECT_TRUE(IsEndOfStream(err));
  // The remote end already knows: closing sends nothing.
  EXPECT_TRUE(conn.Close().has_value());
  EXPECT_TRUE(client.closes.empty());
}

TEST(RelayConn, WritesOneMessagePerCallAndClosesOnce) {
  RecordingClient client;
  RelayConn conn(client, "s1", "peer");
  auto w = conn.Write("hello");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 5u);
  // An empty write still goes out as a message of its own, which is why two sends are expected
  // below.
  ASSERT_TRUE(conn.Write("").has_value());
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[0], (std::pair<std::string, std::string>{"s1", B64("hello")}));
  EXPECT_EQ(client.sent[1].second, "");

  client.connected = false;
  auto failed = conn.Write("x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "not connected");
  // The first Close reports the client's error, the second is silent.
  auto c1 = conn.Close();
  ASSERT_FALSE(c1.has_value());
  EXPECT_EQ(c1.error().message, "not connected");
  EXPECT_TRUE(conn.Close().has_value());
  // The single entry is the first, failed attempt. The second Close returned success without
  // calling the client again.
  EXPECT_EQ(client.closes, std::vector<std::string>{"s1"});
}

TEST(RelayConn, ReadBufferIsBounded) {
  RecordingClient client;
  RelayConn conn(client, "s1", "peer", /*max_buffered=*/10);
  // The bound counts decoded bytes: these 8 fit into 10, although their Base64 text is 12
  // characters long. The next 3 would make 11 and are refused.
  ASSERT_TRUE(conn.OnRelayData(B64("12345678")).has_value());
  auto over = conn.OnRelayData(B64("abc"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "relay read buffer full");
  core::Error err;
  // Overflow ends the stream for good. Even the 8 bytes accepted earlier are not handed out, so a
  // reader never sees data with a gap in it.
  EXPECT_EQ(ReadSome(conn, 100, &err), "<error>");
  EXPECT_EQ(err.message, "relay read buffer full");
  // Reading makes room: a reader that keeps up never hits the bound.
  RelayConn steady(client, "s2", "peer", 10);
  // In total 400 bytes pass through a buffer of 10, because each read frees the space before the
  // next message arrives.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(steady.OnRelayData(B64("12345678")).has_value()) << i;
    ASSERT_EQ(ReadSome(steady, 100), "12345678");
  }
}

}  // namespace
}  // namespace discovery
