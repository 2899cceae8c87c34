// The control API seen from another machine: the server listens in one
// network namespace and a client on a veth pair from a second one, so the
// server sees a real non-loopback peer address and a real interface address
// of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/api.h"
#include "config/config.h"
#include "core/fd.h"
#include "http_client.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// One plain HTTP exchange with `addr`:`port`, from the calling thread's
// namespace.
std::optional<api_test::Reply> ExchangeWith(const std::string& addr, uint16_t port, const std::string& raw) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(addr), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  boost::asio::write(s, boost::asio::buffer(raw), ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buf;
  api_test::Reply r;
  http::read(s, buf, r, ec);
  if (ec) return std::nullopt;
  return r;
}

std::string LoginRequest(const std::string& host, const std::string& password) {
  std::string body = nlohmann::json{{"password", password}}.dump();
  return "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ApiAcrossNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!Shell("ip -V")) GTEST_SKIP() << "needs iproute2 (ip)";
    const std::string tag = std::to_string(::getpid());
    a_ = "tapi" + tag + "a";
    b_ = "tapi" + tag + "b";
    const std::vector<std::string> setup = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip -n " + a_ + " link add va type veth peer name vb netns " + b_,
        "ip -n " + a_ + " addr add 10.232.0.1/24 dev va",
        "ip -n " + b_ + " addr add 10.232.0.2/24 dev vb",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " link set va up",
        "ip -n " + b_ + " link set vb up",
    };
    for (const std::string& cmd : setup) {
      made_ = true;
      if (!Shell(cmd)) GTEST_SKIP() << "cannot build the namespace lab: " << cmd;
    }
    for (const auto& [ns, dev] : {std::pair{a_, "va"}, std::pair{b_, "vb"}}) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!Shell("ip -n " + ns + " -o link show " + dev + " | grep -q 'state UP'")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << dev << " never came up";
        std::this_thread::sleep_for(20ms);  // polling link state: nothing to block on
      }
    }
  }
  void TearDown() override {
    server_.reset();
    if (!made_) return;
    EXPECT_TRUE(Shell("ip netns del " + a_));
    EXPECT_TRUE(Shell("ip netns del " + b_));
  }

  std::string a_, b_;
  bool made_ = false;
  testing_support::TempDir dir_;
  std::unique_ptr<config::SharedConfig> shared_;
  std::unique_ptr<Server> server_;
};

TEST_F(ApiAcrossNamespaces, EmptyPasswordOnlyFromThisMachineAndHostMustBeOurs) {
  auto cfg = config::Load(dir_ / "config.json");
  ASSERT_TRUE(cfg.has_value());
  shared_ = std::make_unique<config::SharedConfig>(dir_ / "config.json", *cfg);
  ASSERT_TRUE(testing_support::InNamespace(a_, [&] {
    ServerOptions o;
    o.bind_address = "0.0.0.0";
    o.port = 0;
    o.threads = 2;
    o.request_log = [](std::string_view) {};
    auto s = Server::Create(*shared_, o);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start().has_value());
  }));
  ASSERT_NE(server_, nullptr);
  const uint16_t port = server_->port();
  const std::string lan_host = "10.232.0.1:" + std::to_string(port);

  ASSERT_TRUE(testing_support::InNamespace(b_, [&] {
    // A fresh node reached over the LAN: the empty password does not open it.
    auto r = ExchangeWith("10.232.0.1", port, LoginRequest(lan_host, ""));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), http::status::unauthorized);
    EXPECT_EQ(r->body().find("token"), std::string::npos);
    // A name that is not the server's own is refused whatever it resolves to.
    auto foreign = ExchangeWith("10.232.0.1", port, LoginRequest("10.232.0.2:" + std::to_string(port), ""));
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->result(), http::status::forbidden);
  }));

  std::string token;
  ASSERT_TRUE(testing_support::InNamespace(a_, [&] {
    // The same node from its own loopback: the empty password opens it, and
    // the user sets a password.
    auto r = ExchangeWith("127.0.0.1", port, LoginRequest("localhost:" + std::to_string(port), ""));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->result(), http::status::ok);
    token = nlohmann::json::parse(r->body())["token"];
    std::string body = R"({"newPassword":"lan-pass"})";
    auto set = ExchangeWith("127.0.0.1", port,
                            "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->result(), http::status::ok);
  }));

  ASSERT_TRUE(testing_support::InNamespace(b_, [&] {
    auto r = ExchangeWith("10.232.0.1", port, LoginRequest(lan_host, "lan-pass"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), http::status::ok);
  }));
}

}  // namespace
}  // namespace api
