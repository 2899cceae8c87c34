// A control API server on 127.0.0.1 over a fresh configuration and a real
// state database in a temporary directory, for the endpoint tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "config/config.h"
#include "http_client.h"
#include "logging/logging.h"
#include "state/state.h"
#include "testing/temp_dir.h"

namespace api_test {

// Waits until `done` holds, at most `limit`; true when it did.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child's exit signal would otherwise interrupt this thread's blocking
    // reads of a reply (EINTR); threads started later inherit the mask.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, nullptr), 0);
    // The process-wide logger, set up once for the binary, so the level
    // endpoints act on a real one.
    static testing_support::TempDir* log_dir = new testing_support::TempDir();
    ASSERT_TRUE(logging::Init(log_dir->path()));

    auto cfg = config::Load(dir_ / "config.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    shared_ = std::make_unique<config::SharedConfig>(dir_ / "config.json", *cfg);
    testing::internal::CaptureStderr();
    auto db = state::DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // REQUIRES: whatever `add_routes` registers outlives the server (the
  // fixture stops it in TearDown, before members declared after it go).
  void StartServer(const std::function<void(api::Router&)>& add_routes) {
    api::ServerOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.threads = 4;
    o.request_log = [](std::string_view) {};
    auto s = api::Server::Create(*shared_, std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    server_ = std::move(*s);
    add_routes(server_->router());
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    auto login = Exchange(port(), BuildRequest("POST", "/api/login", port(), R"({"password":""})"));
    ASSERT_TRUE(login && login->result() == boost::beast::http::status::ok);
    token_ = nlohmann::json::parse(login->body())["token"].get<std::string>();
  }

  uint16_t port() const { return server_->port(); }

  // A request with the session's token.
  std::optional<Reply> Call(std::string_view method, std::string_view target,
                            std::string_view body = "") {
    return Exchange(port(), BuildRequest(method, target, port(), body,
                                         {{"Authorization", "Bearer " + token_}}));
  }
  std::optional<Reply> CallWithoutToken(std::string_view method, std::string_view target) {
    return Exchange(port(), BuildRequest(method, target, port()));
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(db_->Query(sql, {}, [&](const state::Row& r) -> core::Result<void> {
      n = r.Int(0);
      return {};
    }));
    return n;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<config::SharedConfig> shared_;
  std::unique_ptr<state::DB> db_;
  std::string token_;
  std::unique_ptr<api::Server> server_;
};

// The reply forms of the control API.
struct Expected {
  boost::beast::http::status status;
  std::string body;          // exactly
  std::string content_type;  // exactly
};
inline constexpr const char* kJson = "application/json";
inline constexpr const char* kText = "text/plain; charset=utf-8";

inline void ExpectReply(const std::optional<Reply>& r, const Expected& e) {
  ASSERT_TRUE(r.has_value()) << "no reply";
  EXPECT_EQ(r->result(), e.status);
  EXPECT_EQ(r->body(), e.body);
  EXPECT_EQ(Header(*r, boost::beast::http::field::content_type), e.content_type);
}

}  // namespace api_test
