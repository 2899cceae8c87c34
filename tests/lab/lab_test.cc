// The lab itself: routers that masquerade, drop what nobody asked for and
// forward a port; a real STUN server that sees the mappings they make; and
// our STUN client reading those mappings from inside a home.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "core/fd.h"
#include "lab/lab.h"
#include "lab/net_util.h"
#include "network/stun.h"
#include "network/stun_message.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

// One UDP socket asks both STUN addresses in turn: the mapping the router gave
// it towards each.
std::vector<network::stun::MappedAddress> MappingsFromOneSocket(
    const std::vector<const char*>& servers) {
  std::vector<network::stun::MappedAddress> out;
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return out;
  std::mt19937 rng(std::random_device{}());
  for (const char* server : servers) {
    network::stun::TransactionId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    const auto req = network::stun::BuildBindingRequest(id);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kStunPort);
    ::inet_pton(AF_INET, server, &to.sin_addr);
    if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0)
      return out;
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 3000) <= 0) return out;
    std::vector<uint8_t> buf(network::stun::kMaxResponseSize);
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    auto parsed = network::stun::ParseBindingResponse(std::span(buf.data(), static_cast<size_t>(n)),
                                                      id, network::stun::Family::kIPv4);
    if (!parsed.ok()) return out;
    out.push_back(parsed.address);
  }
  return out;
}

class LabNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrerequisite(true); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<Lab>();
    internet_ = std::make_unique<Internet>(*lab_);
    LAB_OK(internet_->Create());
  }
  void TearDown() override {
    internet_.reset();
    lab_.reset();
  }
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Internet> internet_;
};

// A node at home reaches the discovery server through its router, and the
// server's answer is on the wire the capture reads.
TEST_F(LabNet, HomeReachesDiscoveryThroughItsRouter) {
  auto server = internet_->AddHost("disc", kDiscoveryIp);
  LAB_OK(server);
  LAB_OK(StartDiscovery(*lab_, *server, kDiscoveryIp, TESSARY_DISCOVERY_BINARY, false));
  auto home = internet_->AddHome({});
  LAB_OK(home);
  auto capture = TcpCapture::Start(*server, "eth0", kDiscoveryPort);
  LAB_OK(capture);

  std::string reply;
  LAB_OK(InNamespace(home->node, [&] {
    reply = TcpExchange(kDiscoveryIp, kDiscoveryPort,
                        "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  }));
  EXPECT_NE(reply.find(" 200 "), std::string::npos) << reply;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return (*capture)->size() >= reply.size(); }, 5s));
  EXPECT_NE((*capture)->Bytes().find(reply.substr(0, reply.find("\r\n"))), std::string::npos);

  // The server saw the router's address, never the home's private one.
  auto conns = Sh("ip netns exec " + *server + " ss -Htan");
  LAB_OK(conns);
  EXPECT_NE(conns->find(home->public_ip + ":"), std::string::npos) << *conns;
  EXPECT_EQ(conns->find(home->node_ip), std::string::npos) << *conns;
}

// What comes in from outside for nobody who asked: dropped by a router that
// says so, answered (refused) by one that does not.
TEST_F(LabNet, UnsolicitedInboundIsDroppedOnlyWhereTheRouterSaysSo) {
  auto outside = internet_->AddHost("out", "203.0.113.50");
  LAB_OK(outside);
  struct Case {
    bool drop;
    Dial want;
  };
  for (const Case& c : {Case{true, Dial::kNoAnswer}, Case{false, Dial::kRefused}}) {
    SCOPED_TRACE(c.drop ? "dropping router" : "open router");
    auto home = internet_->AddHome(
        {.nat = Nat::kPortPreserving, .drop_unsolicited = c.drop, .forwarded_ports = {}});
    LAB_OK(home);
    // Something listens at home: only the router stands between it and the caller.
    core::UniqueFd listener;
    LAB_OK(InNamespace(home->node, [&] {
      listener = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(7000);
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(::listen(listener.get(), 4), 0);
    }));
    Dial to_router = Dial::kConnected;
    Dial to_node = Dial::kConnected;
    LAB_OK(InNamespace(*outside, [&] {
      to_router = DialTcp(home->public_ip, 7000, 1500ms);
      // Even knowing the private address does not help from outside.
      ASSERT_TRUE(Sh("ip -n " + *outside + " route add 192.168.0.0/16 via " + home->public_ip));
      to_node = DialTcp(home->node_ip, 7000, 1500ms);
      ASSERT_TRUE(Sh("ip -n " + *outside + " route del 192.168.0.0/16"));
    }));
    EXPECT_EQ(to_router, c.want) << DialText(to_router);
    if (c.drop) {
      EXPECT_EQ(to_node, Dial::kNoAnswer) << DialText(to_node);
    }
  }
}

// A forwarded port reaches the node, and the node sees who called.
TEST_F(LabNet, ForwardedPortReachesTheNode) {
  auto outside = internet_->AddHost("out", "203.0.113.50");
  LAB_OK(outside);
  auto home = internet_->AddHome(
      {.nat = Nat::kPortPreserving, .drop_unsolicited = true, .forwarded_ports = {7000}});
  LAB_OK(home);
  core::UniqueFd listener;
  LAB_OK(InNamespace(home->node, [&] {
    listener = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
  }));
  Dial forwarded = Dial::kNoAnswer, other = Dial::kConnected;
  LAB_OK(InNamespace(*outside, [&] {
    forwarded = DialTcp(home->public_ip, 7000, 3s);
    other = DialTcp(home->public_ip, 7001, 1500ms);
  }));
  EXPECT_EQ(forwarded, Dial::kConnected) << DialText(forwarded);
  EXPECT_EQ(other, Dial::kNoAnswer) << DialText(other);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  core::UniqueFd accepted(::accept(listener.get(), reinterpret_cast<sockaddr*>(&from), &len));
  ASSERT_TRUE(accepted.valid());
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_STREQ(ip, "203.0.113.50");
}

// Our STUN client inside each kind of home against the lab's coturn: the
// public address is the router's; a port-preserving router keeps one
// mapping for every destination, a symmetric one makes a new one each time.
TEST_F(LabNet, StunSeesWhatEachRouterDoes) {
  auto stun = internet_->AddHost("stun", kStunIp);
  LAB_OK(stun);
  LAB_OK(StartStunServer(*lab_, *stun));
  struct Case {
    Nat nat;
    network::NatType want;
    bool same_mapping_everywhere;
  };
  for (const Case& c : {Case{Nat::kPortPreserving, network::NatType::kFullCone, true},
                        Case{Nat::kSymmetric, network::NatType::kSymmetric, false}}) {
    SCOPED_TRACE(c.nat == Nat::kSymmetric ? "symmetric" : "port-preserving");
    auto home = internet_->AddHome({.nat = c.nat, .drop_unsolicited = true, .forwarded_ports = {}});
    LAB_OK(home);
    network::StunClient client(
        {.servers = {std::string(kStunIp) + ":" + std::to_string(kStunPort)}, .timeout = 3s});
    core::Result<network::StunResult> learnt = core::Fail(core::Errc::kInternal, "not asked");
    std::vector<network::stun::MappedAddress> mappings;
    LAB_OK(InNamespace(home->node, [&] {
      learnt = client.DiscoverPublicAddress();
      mappings = MappingsFromOneSocket({kStunIp, kStunIp2});
    }));
    ASSERT_TRUE(learnt) << learnt.error().message;
    EXPECT_EQ(learnt->public_ip, home->public_ip);
    EXPECT_EQ(learnt->local_ip, home->node_ip);
    EXPECT_EQ(learnt->nat_type, c.want) << network::NatTypeText(learnt->nat_type);
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[0].ip, home->public_ip);
    EXPECT_EQ(mappings[1].ip, home->public_ip);
    EXPECT_EQ(mappings[0].port == mappings[1].port, c.same_mapping_everywhere)
        << mappings[0].port << " vs " << mappings[1].port;
  }
}

// Two nodes on the LAN bridge reach each other directly.
TEST_F(LabNet, LanNodesReachEachOther) {
  auto lan = AddLan(*lab_);
  LAB_OK(lan);
  core::UniqueFd listener;
  LAB_OK(InNamespace(lan->b, [&] {
    listener = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
  }));
  Dial d = Dial::kNoAnswer;
  LAB_OK(InNamespace(lan->a, [&] { d = DialTcp(lan->b_ip, 7000, 3s); }));
  EXPECT_EQ(d, Dial::kConnected) << DialText(d);
}

// Whatever a test leaves running or built, the lab takes down with it: a
// namespace left behind would collide with the next run.
TEST(LabTeardown, RemovesNamespacesAndStopsProcesses) {
  if (auto why = MissingPrerequisite(false); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> made;
  pid_t pid = -1;
  {
    Lab lab;
    Internet internet(lab);
    LAB_OK(internet.Create());
    auto home = internet.AddHome(
        {.nat = Nat::kSymmetric, .drop_unsolicited = true, .forwarded_ports = {7000}});
    LAB_OK(home);
    made = {home->router, home->node};
    testing_support::ChildProcess& p = lab.Spawn(home->node, "sleeper", {"sleep", "600"});
    pid = p.pid();
    auto listed = Sh("ip netns list");
    LAB_OK(listed);
    for (const std::string& ns : made) ASSERT_NE(listed->find(ns), std::string::npos) << *listed;
  }
  auto listed = Sh("ip netns list");
  LAB_OK(listed);
  for (const std::string& ns : made) EXPECT_EQ(listed->find(ns), std::string::npos) << *listed;
  EXPECT_NE(::kill(pid, 0), 0) << "the process outlived its lab";
}

// The marker check the relay scenario relies on finds the marker however a
// relay would have carried it, and nothing else.
TEST(LabMarker, FoundInPlainTextAndInEveryBase64Alignment) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  const std::string marker = "TESSARY-LAB-MARKER-7f3a9c";
  for (size_t lead = 0; lead < 6; ++lead) {
    SCOPED_TRACE(lead);
    const std::string payload = std::string(lead, 'q') + marker + "tail bytes";
    const std::string frame =
        R"({"type":"relay_data","payload":{"sessionId":"s","data":")" + Base64(payload) + "\"}}";
    EXPECT_TRUE(HoldsMarker(frame, marker));
    EXPECT_TRUE(HoldsMarker(payload, marker));
    std::string damaged = payload;
    damaged[lead + marker.size() / 2] ^= 1;
    EXPECT_FALSE(HoldsMarker(R"({"data":")" + Base64(damaged) + "\"}", marker));
  }
}

}  // namespace
}  // namespace lab
