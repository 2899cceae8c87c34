/*
 * Checks two choices made from a node's settings, the addresses it registers and the STUN servers
 * it asks, where explicit values replace the defaults.
 */
#include "node/connectivity.h"

#include <gtest/gtest.h>

#include "util/util.h"

namespace node {
namespace {

TEST(Connectivity, RegisteredAddressesFollowTheListenAddress) {
  struct Case {
    std::string listen;
    std::vector<std::string> advertise;
    std::vector<std::string> want;  // empty: the host's interface addresses
  };
  const std::vector<Case> cases = {
      {"127.0.0.2:50051", {}, {"127.0.0.2"}},
      {"[::1]:50051", {}, {"::1"}},
      {"0.0.0.0:50051", {}, {}},
      {":50051", {}, {}},
      {"0.0.0.0:50051", {"192.0.2.7"}, {"192.0.2.7"}},
      {"127.0.0.2:50051", {"127.0.0.9", "127.0.0.10"}, {"127.0.0.9", "127.0.0.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // The host's interface addresses differ by machine, so they are looked up at run time instead
    // of standing in the table.
    const auto want = c.want.empty() ? util::GetLocalAddresses() : c.want;
    EXPECT_EQ(RegisteredAddresses(c.listen, c.advertise), want);
  }
  // Every interface means no loopback address is registered.
  for (const auto& a : RegisteredAddresses("0.0.0.0:50051", {})) {
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

TEST(Connectivity, StunServersAreTheConfiguredOnesElseTheBuiltInList) {
  config::Config cfg;
  EXPECT_EQ(StunServers(cfg), network::DefaultStunServers());
  // A list that is set but empty means no STUN servers, unlike an unset one, which falls back to
  // the built-in list.
  cfg.stun_servers = std::vector<std::string>{};
  EXPECT_TRUE(StunServers(cfg).empty());
  cfg.stun_servers = std::vector<std::string>{"127.0.0.1:3478"};
  EXPECT_EQ(StunServers(cfg), std::vector<std::string>{"127.0.0.1:3478"});
}

}  // namespace
}  // namespace node
