/*
 * Table tests for the address and timing rules of the connection manager: how candidate addresses
 * are ranked, split and turned into dial targets, which hosts may be dialled back, how the
 * reconnect delay grows and which addresses survive ageing. Nothing here opens a socket or waits,
 * because times are plain values passed in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "network/manager_policy.h"

namespace network {
namespace {

using namespace std::chrono_literals;

// A lower number sorts earlier. The 172 rows sit on both sides of the private range 172.16 to
// 172.31. The written form matters for IPv6: a mapped IPv4 address ranks as its IPv4 part (10)
// with brackets and port, but gets 100 when bare.
TEST(AddressPriorityTest, RanksByNetwork) {
  struct Case {
    std::string address;
    int priority;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 1},        {"127.9.9.9:4000", 1},   {"192.168.1.20", 10},
      {"10.1.2.3", 20},        {"172.16.0.1", 30},      {"172.31.255.255", 30},
      {"172.32.0.1", 50},      {"172.15.0.1", 50},      {"169.254.3.4", 80},
      {"203.0.113.5", 50},     {"[2001:db8::1]:50051", 90}, {"::ffff:192.168.0.7", 100},
      {"[::ffff:192.168.0.7]:1", 10}, {"2001:db8::1", 100}, {"peer.example", 100},
      {"not an address", 100}, {"", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressPriority(c.address), c.priority) << c.address;
  }
}

TEST(AddressPriorityTest, OrdersLanBeforePublicAndNames) {
  // The ranks are 100, 50, 80, 20, 10 and 1, all different, so the expected order does not rely on
  // how ties are kept.
  const std::vector<std::string> in = {"peer.example", "203.0.113.5", "169.254.1.1",
                                       "10.0.0.2",     "192.168.1.2", "127.0.0.1"};
  EXPECT_EQ(PrioritizeAddresses(in),
            (std::vector<std::string>{"127.0.0.1", "192.168.1.2", "10.0.0.2", "203.0.113.5",
                                      "169.254.1.1", "peer.example"}));
  EXPECT_EQ(PrioritizeAddresses({"peer.example"}), std::vector<std::string>{"peer.example"});
}

// SplitHost needs brackets around an IPv6 address and yields nothing for a bare one. PublicHost
// cuts at the first colon unless the text starts with it, which is why `[2001:db8::1]:7` becomes
// `[2001`.
TEST(AddressPolicyTest, HostsAndTargets) {
  struct Case {
    std::string in;
    std::string split;
    std::string public_host;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5:40000", "203.0.113.5", "203.0.113.5"},
      {"203.0.113.5", "203.0.113.5", "203.0.113.5"},
      {"[2001:db8::1]:7", "2001:db8::1", "[2001"},
      {"2001:db8::1", "", "2001"},
      {":40000", "", ":40000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitHost(c.in), c.split) << c.in;
    EXPECT_EQ(PublicHost(c.in), c.public_host) << c.in;
  }
  EXPECT_EQ(DialTarget("203.0.113.5", 50051), "203.0.113.5:50051");
  EXPECT_EQ(DialTarget("2001:db8::1", 50051), "[2001:db8::1]:50051");
}

TEST(AddressPolicyTest, OnlyRoutableHostsAreDialledBackOnRequest) {
  // Private LAN addresses count as routable. A mapped IPv4 address is judged by its IPv4 part, so
  // mapped loopback is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"203.0.113.5", true},  {"192.168.1.2", true},      {"2001:db8::1", true},
      {"127.0.0.1", false},   {"127.1.2.3", false},       {"0.0.0.0", false},
      {"169.254.9.9", false}, {"224.0.0.251", false},     {"255.255.255.255", false},
      {"::1", false},         {"::", false},              {"fe80::1", false},
      {"ff02::fb", false},    {"::ffff:127.0.0.1", false}, {"::ffff:203.0.113.5", true},
      {"peer-id-text", false}, {"", false},
  };
  for (const auto& [host, routable] : cases) {
    EXPECT_EQ(IsRoutableAddress(host), routable) << host;
  }
}

TEST(ReconnectDelayTest, DoublesToThirtyThenStays) {
  // The factor is 2 to the power n, capped at 30: n = 4 gives 16, while n = 5 would give 32 and
  // gives 30.
  const std::vector<int> expected = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(ReconnectDelay(static_cast<int>(n), 1000ms), std::chrono::seconds(expected[n]))
        << "attempt " << n + 1;
    EXPECT_EQ(ReconnectDelay(static_cast<int>(n), 10ms), 10ms * expected[n]);
  }
  // A large count must still reach the cap; 2 to the power 1000 fits no integer type.
  EXPECT_EQ(ReconnectDelay(1000, 1000ms), 30s);
}

TEST(FreshAddressesTest, DropsStaleButNeverTheLast) {
  // The call takes no current time: an address is fresh when the map has an entry for it. With no
  // match at all, the whole list comes back.
  const auto t = std::chrono::steady_clock::time_point{} + 1000s;
  const std::map<std::string, std::chrono::steady_clock::time_point> seen = {{"10.0.0.2", t},
                                                                           {"10.0.0.9", t}};
  EXPECT_EQ(FreshAddresses({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9"}, seen),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.9"}));
  EXPECT_EQ(FreshAddresses({"10.0.0.1", "10.0.0.3"}, seen),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
}

}  // namespace
}  // namespace network
