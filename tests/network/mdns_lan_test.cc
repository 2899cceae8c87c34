// Two nodes in two private network namespaces joined by a veth pair: a LAN
// of their own, so multicast never leaves the test and each namespace has
// its own responder, as on separate machines.
#include "network/mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "network/mdns_wire.h"
#include "testing/netns.h"

namespace network {
namespace {

using namespace std::chrono_literals;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Collects what one node's browser hands over.
class Collector {
 public:
  Collector() : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~Collector() {
    thread_.request_stop();
    queue_.Close();
  }
  core::HandOff<FoundPeer>& queue() { return queue_; }

  bool WaitFor(const std::function<bool(const std::vector<FoundPeer>&)>& pred, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(seen_); });
  }
  std::vector<FoundPeer> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Loop(std::stop_token st) {
    while (auto p = queue_.Receive(st)) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(*p));
      cv_.notify_all();
    }
  }
  core::HandOff<FoundPeer> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FoundPeer> seen_;
  std::jthread thread_;  // last: stopped and joined first
};

bool Has(const std::vector<FoundPeer>& v, const std::string& id, bool gone) {
  return std::any_of(v.begin(), v.end(), [&](const FoundPeer& p) { return p.id.str() == id && p.gone == gone; });
}

class MdnsLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!Shell("ip -V")) GTEST_SKIP() << "needs iproute2 (ip)";
    const std::string tag = std::to_string(::getpid());
    a_ = "tmdns" + tag + "a";
    b_ = "tmdns" + tag + "b";
    const std::vector<std::string> setup = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip -n " + a_ + " link add va type veth peer name vb netns " + b_,
        "ip -n " + a_ + " addr add 10.231.0.1/24 dev va",
        "ip -n " + b_ + " addr add 10.231.0.2/24 dev vb",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " link set va up",
        "ip -n " + b_ + " link set vb up",
    };
    for (const std::string& cmd : setup) {
      if (!Shell(cmd)) {
        made_ = true;
        GTEST_SKIP() << "cannot build the namespace lab: " << cmd;
      }
    }
    made_ = true;
    // Until the kernel's link watcher marks a fresh veth operational, its
    // queue discipline drops whatever is sent: wait for that on both ends.
    for (const auto& [ns, dev] : {std::pair{a_, "va"}, std::pair{b_, "vb"}}) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!Shell("ip -n " + ns + " -o link show " + dev + " | grep -q 'state UP'")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << dev << " never came up";
        std::this_thread::sleep_for(20ms);  // polling link state: nothing to block on
      }
    }
  }
  void TearDown() override {
    if (!made_) return;
    // The veth pair goes with its namespaces.
    EXPECT_TRUE(Shell("ip netns del " + a_));
    EXPECT_TRUE(Shell("ip netns del " + b_));
  }

  std::unique_ptr<MdnsService> StartNode(const std::string& ns, const std::string& id, const std::string& name,
                                         Collector& out) {
    MdnsOptions o;
    o.peer_id = core::PeerId(id);
    o.device_name = name;
    auto svc = std::make_unique<MdnsService>(o);
    EXPECT_TRUE(testing_support::InNamespace(ns, [&] {
      auto r = svc->StartAnnounce();
      ASSERT_TRUE(r) << r.error().message;
      svc->StartBrowse(out.queue());
    }));
    return svc;
  }

  std::string a_, b_;
  bool made_ = false;
};

const std::string kIdA = "0b7c6c2e-8d0e-4a57-9a53-6f0f5f3e6b11";
const std::string kIdB = "5d4bb2b4-2f43-4c6c-8d9a-1d1d4c8f7a22";

TEST_F(MdnsLan, NodesFindEachOtherAndSeeAGoodbye) {
  Collector seen_a, seen_b;
  auto node_a = StartNode(a_, kIdA, "Alpha", seen_a);
  auto node_b = StartNode(b_, kIdB, "Bravo", seen_b);

  ASSERT_TRUE(seen_a.WaitFor([](const auto& v) { return Has(v, kIdB, false); }, 5s));
  ASSERT_TRUE(seen_b.WaitFor([](const auto& v) { return Has(v, kIdA, false); }, 5s));

  auto check = [](const std::vector<FoundPeer>& v, const std::string& id, const char* name, const char* addr) {
    auto it = std::find_if(v.begin(), v.end(), [&](const FoundPeer& p) { return p.id.str() == id; });
    ASSERT_NE(it, v.end());
    EXPECT_EQ(it->name, name);
    EXPECT_EQ(it->port, 50051);
    ASSERT_FALSE(it->addresses.empty());
    EXPECT_EQ(it->addresses[0], addr) << "IPv4 first";
    for (size_t i = 1; i < it->addresses.size(); ++i) {
      EXPECT_EQ(it->addresses[i].front(), '[') << "then bracketed IPv6";
    }
  };
  check(seen_a.seen(), kIdB, "Bravo", "10.231.0.2");
  check(seen_b.seen(), kIdA, "Alpha", "10.231.0.1");

  node_b->Stop();
  ASSERT_TRUE(seen_a.WaitFor([](const auto& v) { return Has(v, kIdB, true); }, 5s));

  // Each node hears its own multicast too; it never reports itself.
  for (const FoundPeer& p : seen_a.seen()) EXPECT_NE(p.id.str(), kIdA);
  for (const FoundPeer& p : seen_b.seen()) EXPECT_NE(p.id.str(), kIdB);
  node_a->Stop();
}

// Broken and hostile datagrams on the link, sent from the mDNS port as a
// responder would, are dropped without harm to what follows.
TEST_F(MdnsLan, HostilePacketsDoNotStopDiscovery) {
  Collector seen_a, seen_b;
  auto node_a = StartNode(a_, kIdA, "Alpha", seen_a);

  constexpr int kRounds = 50;
  constexpr uint64_t kBad = 3 * kRounds;
  ASSERT_TRUE(testing_support::InNamespace(b_, [&] {
    core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5353);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(::if_nametoindex("vb"));
    ASSERT_NE(via.imr_ifindex, 0);
    ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    const std::vector<std::vector<uint8_t>> bad = {
        {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 12},
        {0, 0, 0x84, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0, 0, 0x84},
    };
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& p : bad) {
        ASSERT_GE(::sendto(fd.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      }
    }
  }));

  // They reached the parser and were refused, not lost on the way.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (node_a->packets_refused() < kBad && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // polling a counter: nothing to block on
  }
  EXPECT_EQ(node_a->packets_refused(), kBad);

  auto node_b = StartNode(b_, kIdB, "Bravo", seen_b);
  EXPECT_TRUE(seen_a.WaitFor([](const auto& v) { return Has(v, kIdB, false); }, 5s));
  node_b->Stop();
  node_a->Stop();
}

// A text record string holds 255 bytes; a longer device name is cut at a
// character boundary, and the node is still found.
TEST_F(MdnsLan, LongDeviceNameIsCutAtACharacter) {
  std::string long_name = "x";  // so byte 250 falls inside a character
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";  // "é", two bytes each
  Collector seen_a, seen_b;
  auto node_a = StartNode(a_, kIdA, "Alpha", seen_a);
  auto node_b = StartNode(b_, kIdB, long_name, seen_b);
  ASSERT_TRUE(seen_a.WaitFor([](const auto& v) { return Has(v, kIdB, false); }, 5s));
  const std::vector<FoundPeer> v = seen_a.seen();
  auto it = std::find_if(v.begin(), v.end(), [](const FoundPeer& p) { return p.id.str() == kIdB; });
  ASSERT_NE(it, v.end());
  EXPECT_EQ(it->name, long_name.substr(0, 249));
  node_b->Stop();
  node_a->Stop();
}

}  // namespace
}  // namespace network
