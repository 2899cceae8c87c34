/*
 * Drives a running API server over loopback sockets and checks what a client sees: status,
 * headers, body and when a connection is closed. The fixture loads a configuration in a temporary
 * directory, lets a test change it or the options, then creates the server, adds test routes and
 * starts it. The configuration object is shared by test and server, so a test can prepare it
 * before the start and compare memory and disk afterwards. Request log lines come in through a
 * callback and are kept under a lock. Tests of limits and timeouts shrink them, so that short
 * requests and short waits are enough to reach them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <boost/asio/read.hpp>
#include <thread>

#include "api/api.h"
#include "api/detail/auth.h"
#include "config/config.h"
#include "core/time.h"
#include "http_client.h"
#include "testing/temp_dir.h"

namespace api {
namespace {

using api_test::BuildRequest;
using api_test::Exchange;
using api_test::Header;
using api_test::Reply;
using Json = nlohmann::json;

// A server on 127.0.0.1 with a fresh configuration in a temporary directory,
// the test dashboard, and its request log kept for inspection.
class ApiServer : public ::testing::Test {
 protected:
  // Only the configuration is made here. The server waits for Start, so a test can still change
  // options or settings, or replace shared_ altogether. A failed ASSERT in SetUp keeps the test
  // body from running.
  void SetUp() override {
    auto cfg = config::Load(dir_ / "config.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    shared_ = std::make_unique<config::SharedConfig>(dir_ / "config.json", *cfg);
  }

  // Port 0 lets the system pick a free port, so no fixed number can clash with another process;
  // port() tells the real one after the start. Tests take these options and override single limits
  // before passing them to Start.
  ServerOptions Options() {
    ServerOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    o.static_files = api_test::TestFiles();
    // May run on a server thread while the test reads log_, hence the lock. The line is copied
    // into a string, because a string_view does not own its text.
    o.request_log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return o;
  }

  // REQUIRES: routes registered by `extra` only touch the router.
  void Start(ServerOptions o, const std::function<void(Router&)>& extra = {}) {
    // Extra routes go in between Create and Start, before requests are served, and server_ has to
    // be assigned first because the router is reached through it. A failed ASSERT returns from
    // this helper only, not from the test that called it.
    auto s = Server::Create(*shared_, std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    server_ = std::move(*s);
    if (extra) extra(server_->router());
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
  }
  void Start() { Start(Options()); }

  // To be called only after Start, since server_ is null before that.
  uint16_t port() const { return server_->port(); }

  // No value means that no reply came back, as when the server closes the connection at once.
  // Tests that dereference the result directly count on a reply.
  std::optional<Reply> Send(std::string_view method, std::string_view target, std::string_view body = "",
                            const api_test::Headers& headers = {}) {
    return Exchange(port(), BuildRequest(method, target, port(), body, headers));
  }

  // Gives the token, or an empty string when no reply came or the status is not 200, so callers
  // check for empty before they use it. A 200 reply whose token is missing or not a string makes
  // get throw, which fails the test.
  std::string Login(const std::string& password) {
    auto r = Send("POST", "/api/login", Json{{"password", password}}.dump());
    if (!r || r->result() != http::status::ok) return {};
    return Json::parse(r->body())["token"].get<std::string>();
  }

  // Returns a copy taken under the lock, so the caller can walk through it while more lines are
  // added.
  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Members are destroyed in reverse order: server_ goes before the shared_ it was created from,
  // and the directory with the saved file goes last.
  testing_support::TempDir dir_;
  std::unique_ptr<config::SharedConfig> shared_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Plain-text errors share one shape: the text, one newline, and the nosniff header. Callers pass
// the text without the newline. The ASSERT leaves only this helper, and at() throws when the
// header is absent, which fails the test as well.
void ExpectText(const std::optional<Reply>& r, http::status status, const std::string& text) {
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), status);
  EXPECT_EQ(r->body(), text + "\n");
  EXPECT_EQ(Header(*r, http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(r->at("X-Content-Type-Options"), "nosniff");
}

TEST_F(ApiServer, HealthNeedsNoToken) {
  Start();
  auto r = Send("GET", "/health");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), http::status::ok);
  // Unlike the plain-text errors and the login reply, this body does not end in a newline. The
  // HEAD test below counts on its 15 bytes.
  EXPECT_EQ(r->body(), R"({"status":"ok"})");
  EXPECT_EQ(Header(*r, http::field::content_type), "application/json");
}

TEST_F(ApiServer, RoutingOverHttp) {
  // The routes are public, so a missing token cannot hide the routing result. The handler echoes
  // the id it was given.
  Start(Options(), [](Router& r) {
    auto ok = [](const Request& req) { return JsonReply(http::status::ok, Json{{"id", req.Param("id")}}); };
    r.Handle(http::verb::get, "/api/folders/pending", Access::kPublic, ok);
    r.Handle(http::verb::delete_, "/api/folders/{id}", Access::kPublic, ok);
    r.Handle(http::verb::patch, "/api/folders/{id}", Access::kPublic, ok);
  });
  // The path is split into segments before it is decoded, so f%2F1 stays one segment and arrives
  // as f/1. Decoding first would make two segments, and the {id} route would no longer match.
  auto del = Send("DELETE", "/api/folders/f%2F1");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->body(), R"({"id":"f/1"})");

  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // The Allow header is compared as text, order included. The dashboard answers GET where no route
  // does, so GET follows DELETE and PATCH for f1 and stands alone for an unknown path. For pending
  // the route itself has GET, and it is listed once.
  const Case not_allowed[] = {
      {"POST", "/api/folders/f1", "DELETE, PATCH, GET"},
      {"DELETE", "/api/folders/pending", "GET"},  // never taken as a folder id
      {"POST", "/health", "GET"},
      {"POST", "/no/such/route", "GET"},
      {"PUT", "/", "GET"},
  };
  for (const Case& c : not_allowed) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Send(c.method, c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), http::status::method_not_allowed);
    EXPECT_EQ(Header(*r, http::field::allow), c.allow);
    EXPECT_EQ(r->body(), "");
  }
  // A GET no route takes is the dashboard's.
  auto page = Send("GET", "/api/folders/f1");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->result(), http::status::ok);
  EXPECT_NE(page->body().find("test app"), std::string::npos);
}

TEST_F(ApiServer, LoginAndTokenOpenProtectedRoutes) {
  Start();
  // A fresh node: the empty password, from this machine, opens it.
  std::string first = Login("");
  ASSERT_FALSE(first.empty());
  // A well-formed body with a wrong password gives 401. Text that is not JSON, or a password that
  // is not a string, gives 400 instead.
  ExpectText(Send("POST", "/api/login", R"({"password":"guess"})"), http::status::unauthorized, "Invalid password");
  ExpectText(Send("POST", "/api/login", "not json"), http::status::bad_request, "Invalid request body");
  ExpectText(Send("POST", "/api/login", R"({"password":5})"), http::status::bad_request, "Invalid request body");

  // A body without a password counts as the empty password, which still opens the fresh node. The
  // reply ends with the token's closing quote, a brace and a newline.
  auto login = Send("POST", "/api/login", "{}");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(Header(*login, http::field::content_type), "application/json");
  ASSERT_TRUE(login->body().ends_with("\"}\n"));
  EXPECT_EQ(Send("GET", "/api/config", "", {{"Authorization", "Bearer " + first}})->result(), http::status::ok);

  // The token obtained with the empty password is enough to set the first real one.
  auto set = Send("POST", "/api/settings", R"({"newPassword":"hunter22"})", {{"Authorization", "Bearer " + first}});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->result(), http::status::ok);
  EXPECT_EQ(set->body(), R"({"status":"ok"})");

  // Once a password is set, the empty one no longer works, not even from loopback. hunter2 is the
  // new password without its last character, so a comparison that accepted a prefix would show
  // here.
  ExpectText(Send("POST", "/api/login", R"({"password":""})"), http::status::unauthorized, "Invalid password");
  ExpectText(Send("POST", "/api/login", R"({"password":"hunter2"})"), http::status::unauthorized, "Invalid password");
  std::string second = Login("hunter22");
  ASSERT_FALSE(second.empty());
  // A token from before the password change stays good until it expires.
  EXPECT_EQ(Send("GET", "/api/config", "", {{"Authorization", "Bearer " + first}})->result(), http::status::ok);
  EXPECT_EQ(Send("GET", "/api/config", "", {{"Authorization", "Bearer " + second}})->result(), http::status::ok);
}

TEST_F(ApiServer, EmptyPasswordFromAnotherMachineIsRefused) {
  Start();
  // The login route itself, with the client's address as a LAN peer would
  // have it; the socket layer cannot fake a non-loopback peer on loopback.
  Router::Match m = server_->router().Find(http::verb::post, "/api/login");
  ASSERT_EQ(m.kind, Router::Match::kFound);
  Request req;
  req.msg.method(http::verb::post);
  req.msg.body() = R"({"password":""})";
  req.peer = boost::asio::ip::make_address("192.168.1.50");
  Response r = m.route->handler(req);
  EXPECT_EQ(r.result(), http::status::unauthorized);
  // The status alone is not enough: a refusal must not carry a token in its body either.
  EXPECT_EQ(r.body().find("token"), std::string::npos);
  req.peer = boost::asio::ip::make_address("::ffff:127.0.0.1");
  EXPECT_EQ(m.route->handler(req).result(), http::status::ok);
}

TEST_F(ApiServer, TokenForms) {
  Start();
  // The copy is taken after Start, which creates a secret if there was none. It needs a name
  // because key refers into it and is used until the end of the test.
  const config::Config cfg = shared_->Get();
  const std::string& key = cfg.jwt_secret;
  const int64_t now = core::ToUnixSeconds(core::Clock::now());
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Expires ten minutes from now, so expiry plays no part in the cases built on this payload.
  const std::string live = R"({"deviceId":"d","exp":)" + std::to_string(now + 600) + "}";
  const std::string good = api_test::MakeToken(hs256, live, key, EVP_sha256());
  std::string tampered = good;
  {
    // Same signature over a payload whose expiry was pushed out.
    std::string later = R"({"deviceId":"d","exp":)" + std::to_string(now + 999999) + "}";
    // This token is correctly signed for the later expiry. Its header and payload, up to the last
    // dot, are then joined to the dot and signature of the good token, so the signature no longer
    // belongs to the payload.
    std::string forged = api_test::MakeToken(hs256, later, key, EVP_sha256());
    tampered = forged.substr(0, forged.rfind('.')) + good.substr(good.rfind('.'));
  }
  std::string bad_sig = good;
  bad_sig.back() = bad_sig.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string authorization;  // "" sends none
    std::string query;
    http::status status;
  };
  // The algorithm is fixed and not taken from the token's own header: HS512 is refused even with
  // the right key, and so is a token labelled HS256 but signed with SHA-384. The Bearer prefix is
  // optional but matched by case, so with a lower-case one the whole header value is read as the
  // token. An exp one second in the past is already too old.
  const Case cases[] = {
      {"bearer", "Bearer " + good, "", http::status::ok},
      {"bare token in header", good, "", http::status::ok},
      {"query token", "", "?token=" + good, http::status::ok},
      {"encoded query key", "", "?%74oken=" + good, http::status::ok},
      {"lower-case bearer is part of the token", "bearer " + good, "", http::status::unauthorized},
      {"none", "", "", http::status::unauthorized},
      {"expired", "Bearer " + api_test::MakeToken(hs256, R"({"exp":)" + std::to_string(now - 1) + "}", key,
                                                  EVP_sha256()),
       "", http::status::unauthorized},
      {"alg none, unsigned", "Bearer " + api_test::MakeToken(R"({"alg":"none","typ":"JWT"})", live, key, nullptr), "",
       http::status::unauthorized},
      {"alg none, signed anyway",
       "Bearer " + api_test::MakeToken(R"({"alg":"none","typ":"JWT"})", live, key, EVP_sha256()), "",
       http::status::unauthorized},
      {"HS512 under the same key", "Bearer " + api_test::MakeToken(R"({"alg":"HS512"})", live, key, EVP_sha512()), "",
       http::status::unauthorized},
      {"HS256 label, HS384 signature",
       "Bearer " + api_test::MakeToken(hs256, live, key, EVP_sha384()), "", http::status::unauthorized},
      {"bad signature", "Bearer " + bad_sig, "", http::status::unauthorized},
      {"tampered payload", "Bearer " + tampered, "", http::status::unauthorized},
      {"other key", "Bearer " + api_test::MakeToken(hs256, live, key + "x", EVP_sha256()), "",
       http::status::unauthorized},
      {"garbage", "Bearer a.b", "", http::status::unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_test::Headers h;
    // The header is added only when there is a value; otherwise the case without a token would
    // send an empty header instead of none.
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    auto r = Send("GET", "/api/config" + c.query, "", h);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), c.status);
    // The refusals share one text, so a client cannot tell an expired token from one with a wrong
    // signature.
    if (c.status == http::status::unauthorized) ExpectText(r, c.status, "Unauthorized");
  }
}

TEST_F(ApiServer, MissingSecretIsCreatedAndSaved) {
  // The secret is cleared before Start, so the server finds none and has to make one on its way
  // up.
  shared_->UpdateAndSave([](config::Config& c) { c.jwt_secret.clear(); });
  Start();
  const std::string secret = shared_->Get().jwt_secret;
  EXPECT_GE(secret.size(), 32u);
  // The file is loaded again because a secret held only in memory would change with the next
  // start, and tokens handed out before would stop working.
  auto reloaded = config::Load(dir_ / "config.json");
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->jwt_secret, secret);
  // Nothing signed under the empty key opens anything.
  std::string forged = api_test::MakeToken(R"({"alg":"HS256"})", R"({"deviceId":"x"})", "", EVP_sha256());
  EXPECT_EQ(Send("GET", "/api/config", "", {{"Authorization", forged}})->result(), http::status::unauthorized);
}

TEST_F(ApiServer, HostCheckOverHttp) {
  Start();
  const std::string p = std::to_string(port());
  struct Case {
    const char* name;
    std::string request;
    http::status status;
  };
  // The requests are written out by hand because the Host line is what is being tested. A foreign
  // name gives 403 on a route, on the login and on the dashboard alike. HTTP/1.1 demands a Host,
  // so leaving it out gives 400, while HTTP/1.0 does not and gets its answer.
  const Case cases[] = {
      {"loopback address", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", http::status::ok},
      {"localhost", "GET /health HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", http::status::ok},
      {"rebinding name", "GET /health HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n", http::status::forbidden},
      {"rebinding name on login", "POST /api/login HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 2\r\n\r\n{}",
       http::status::forbidden},
      {"rebinding name on the dashboard", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", http::status::forbidden},
      {"no Host, HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", http::status::bad_request},
      {"no Host, HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", http::status::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(port(), c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), c.status);
  }
  // An address of this machine's own interfaces is a name the user may type.
  for (const auto& a : detail::LocalAddresses()) {
    // Loopback is in the table already, and an IPv6 address would need brackets in the Host
    // header. The connection itself does not use the interface's address; only the Host text
    // changes.
    if (a.is_loopback() || !a.is_v4()) continue;
    auto r = Exchange(port(), "GET /health HTTP/1.1\r\nHost: " + a.to_string() + ":" + p + "\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), http::status::ok) << a.to_string();
  }
}

TEST_F(ApiServer, SizeLimits) {
  ServerOptions o = Options();
  // Small limits let short requests cross them; they are separate, one for the header block and
  // one for the body.
  o.header_limit = 2048;
  o.body_limit = 4096;
  Start(o);
  // 100 spaces and {} make 102 bytes, well under 4096. JSON allows leading blanks, and the absent
  // password opens a fresh node, so this gives 200.
  auto small = Send("POST", "/api/login", std::string(100, ' ') + "{}");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->result(), http::status::ok);
  // The 5000 letters alone exceed the 4096 allowed for a body, so the answer is 413 and the
  // password is never judged.
  auto big_body = Send("POST", "/api/login", R"({"password":")" + std::string(5000, 'a') + R"("})");
  ASSERT_TRUE(big_body.has_value());
  EXPECT_EQ(big_body->result(), http::status::payload_too_large);
  // One header of 3000 characters passes the limit of 2048 although the request has no body; this
  // is 431, not 413.
  auto big_header = Send("GET", "/health", "", {{"X-Filler", std::string(3000, 'x')}});
  ASSERT_TRUE(big_header.has_value());
  EXPECT_EQ(big_header->result(), http::status::request_header_fields_too_large);
  // Turning down oversized requests must leave the server able to answer the next one.
  EXPECT_EQ(Send("GET", "/health")->result(), http::status::ok);
}

TEST_F(ApiServer, StalledRequestIsDropped) {
  ServerOptions o = Options();
  // 300 ms keep the test short, while the 5 seconds allowed below leave room for a loaded machine.
  o.read_timeout = std::chrono::milliseconds(300);
  Start(o);
  boost::asio::io_context ioc;
  auto s = api_test::Connect(ioc, port(), 10);
  // Headers that never end: the server must not wait for the rest forever.
  boost::asio::write(s, boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")));
  const auto start = std::chrono::steady_clock::now();
  char c;
  boost::system::error_code ec;
  // Blocks until the server acts. An eof without a single byte means an orderly close with no
  // reply sent, where a reset would give another error.
  size_t n = s.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // An idle keep-alive connection goes the same way.
  auto idle = api_test::Connect(ioc, port(), 10);
  boost::asio::write(idle, boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  boost::beast::flat_buffer buf;
  Reply r;
  http::read(idle, buf, r, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The first read took the reply; this one waits for a message that never comes. end_of_stream
  // means the connection ended between two messages, whereas a reply cut off in the middle would
  // give partial_message.
  http::read(idle, buf, r, ec);
  EXPECT_EQ(ec, http::error::end_of_stream) << ec.message();
}

TEST_F(ApiServer, ConnectionsBeyondTheLimitAreClosed) {
  ServerOptions o = Options();
  o.max_connections = 2;
  Start(o);
  boost::asio::io_context ioc;
  // Two connections that answered once and stay open hold both places.
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    // The sockets have to stay in held, since a socket that goes out of scope closes and gives its
    // place back. Reading a reply on each one makes sure the server has taken it in before the
    // next connection is tried.
    held.push_back(api_test::Connect(ioc, port()));
    boost::asio::write(held.back(),
                       boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    boost::beast::flat_buffer buf;
    Reply r;
    boost::system::error_code ec;
    http::read(held.back(), buf, r, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The third connection is closed without any reply, not answered with an error status.
  EXPECT_EQ(Send("GET", "/health"), std::nullopt);
  held.clear();
  // Places free up once the server has seen the two close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server notices the closed sockets in its own time, so the first attempts may still be
  // turned away. Each attempt is a new connection, repeated until a reply comes or the deadline
  // passes.
  std::optional<Reply> r;
  while (!r && std::chrono::steady_clock::now() < deadline) r = Send("GET", "/health");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), http::status::ok);
}

TEST_F(ApiServer, ClientThatStopsReadingIsDropped) {
  ServerOptions o = Options();
  // With a single place, /health can be answered only after the stalled connection is gone, which
  // makes the drop visible from outside.
  o.max_connections = 1;
  o.write_timeout = std::chrono::milliseconds(300);
  // This must be more than the socket buffers of both ends can hold together. A smaller reply
  // could be sent off completely without anyone reading it, and the write would never stall.
  constexpr size_t kBig = 32 * 1024 * 1024;
  Start(o, [](Router& r) {
    r.Handle(http::verb::get, "/big", Access::kPublic, [](const Request&) {
      // 11 is Beast's way of writing HTTP version 1.1.
      Response res{http::status::ok, 11};
      res.body().assign(kBig, 'x');
      return res;
    });
  });
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket stalled(ioc);
  stalled.open(boost::asio::ip::tcp::v4());
  // The socket is opened by hand so that the small receive buffer is in place before connect, when
  // TCP settles the window it offers. A small window makes the server's write stall early.
  stalled.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(stalled, boost::asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  // The one connection place is taken until the server gives up on the
  // reader that never reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<Reply> r;
  while (!r && std::chrono::steady_clock::now() < deadline) r = Send("GET", "/health");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), http::status::ok);
  // What the stalled client still finds is cut short.
  timeval tv{10, 0};
  setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  boost::system::error_code ec;
  // Reads until the connection ends, so an error in ec is expected and not checked. Bytes that
  // were already buffered still arrive, so got need not be empty; it only has to fall short of the
  // full 32 MiB.
  boost::asio::read(stalled, boost::asio::dynamic_buffer(got), ec);
  EXPECT_LT(got.size(), kBig);
}

TEST_F(ApiServer, RepeatedFailedLoginsAreSlowedDown) {
  // The hash is stored before Start, so this node never accepts the empty password.
  ASSERT_TRUE(shared_->UpdateAndSave([](config::Config& c) { c.password_hash = *detail::HashPassword("right", 4); }));
  ServerOptions o = Options();
  // Two failures cost nothing. The third one in the loop below is still answered with 401 but
  // starts the wait, so the fourth request gets 429 whatever password it brings.
  o.login_throttle.free_failures = 2;
  // Long enough that the next request surely comes before it runs out,
  // even on a loaded machine.
  o.login_throttle.base_delay = std::chrono::milliseconds(2000);
  Start(o);
  for (int i = 0; i < 3; ++i) {
    ExpectText(Send("POST", "/api/login", R"({"password":"wrong"})"), http::status::unauthorized, "Invalid password");
  }
  // Even the right password waits its turn now.
  auto held = Send("POST", "/api/login", R"({"password":"right"})");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->result(), http::status::too_many_requests);
  // Retry-After counts whole seconds. Some of the 2000 ms have passed by the time the request
  // arrives, so both 1 and 2 are right.
  const std::string retry = Header(*held, http::field::retry_after);
  EXPECT_TRUE(retry == "1" || retry == "2") << retry;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string token;
  // Keeps asking throughout the wait. Attempts turned away with 429 must not count as new
  // failures, because they would keep extending the wait and this loop would run into its
  // deadline.
  while (token.empty() && std::chrono::steady_clock::now() < deadline) {
    auto r = Send("POST", "/api/login", R"({"password":"right"})");
    ASSERT_TRUE(r.has_value());
    if (r->result() == http::status::ok) {
      token = Json::parse(r->body())["token"];
    } else {
      // Only 429 is acceptable before success; a 401 would mean that the right password was judged
      // wrong.
      ASSERT_EQ(r->result(), http::status::too_many_requests);
    }
  }
  EXPECT_FALSE(token.empty());
  // A success forgives: the next wrong guess is answered at once again.
  ExpectText(Send("POST", "/api/login", R"({"password":"wrong"})"), http::status::unauthorized, "Invalid password");
}

TEST_F(ApiServer, SettingsAreSavedAndReadBack) {
  Start();
  const std::string token = Login("");
  ASSERT_FALSE(token.empty());
  const api_test::Headers auth = {{"Authorization", "Bearer " + token}};
  auto post = [&](const std::string& body) { return Send("POST", "/api/settings", body, auth); };
  // Gives the settings as raw text, so the comparisons below also fix the order of the keys and
  // show which ones are left out.
  auto config_json = [&] {
    auto r = Send("GET", "/api/config", "", auth);
    EXPECT_EQ(Header(*r, http::field::content_type), "application/json");
    return r->body();
  };

  ASSERT_EQ(post(R"({"deviceName":"Desk","customDiscoveryServer":"wss://mine.example/ws","startOnBoot":true,)"
                 R"("minimizeToTray":true,"maxConcurrentDownloads":50})")
                ->result(),
            http::status::ok);
  // The untouched startMinimized is listed as false, so a switch that is off is still shown,
  // unlike an unset custom server.
  EXPECT_EQ(config_json(),
            R"({"deviceName":"Desk","startOnBoot":true,"startMinimized":false,"minimizeToTray":true,)"
            R"("customDiscoveryServer":"wss://mine.example/ws","maxConcurrentDownloads":50})");
  // The read-out could come from memory alone; loading the file again shows that the change was
  // saved.
  auto on_disk = config::Load(dir_ / "config.json");
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->device_name, "Desk");
  EXPECT_EQ(on_disk->custom_discovery_server, "wss://mine.example/ws");
  EXPECT_TRUE(on_disk->start_on_boot);
  EXPECT_EQ(on_disk->max_concurrent_downloads, 50);

  // Only what is named changes; empty strings count as absent except the
  // custom server, which "" clears.
  ASSERT_EQ(post(R"({"startMinimized":true,"deviceName":""})")->result(), http::status::ok);
  EXPECT_EQ(config::Load(dir_ / "config.json")->custom_discovery_server, "wss://mine.example/ws");
  // Counts below 1 are raised to 1, both the 0 here and the -5 further down. The cleared server
  // disappears from the read-out and is not shown as an empty string.
  ASSERT_EQ(post(R"({"customDiscoveryServer":"","maxConcurrentDownloads":0})")->result(), http::status::ok);
  EXPECT_EQ(config_json(),
            R"({"deviceName":"Desk","startOnBoot":true,"startMinimized":true,"minimizeToTray":true,)"
            R"("maxConcurrentDownloads":1})");
  ASSERT_EQ(post(R"({"maxConcurrentDownloads":-5})")->result(), http::status::ok);
  EXPECT_EQ(config::Load(dir_ / "config.json")->max_concurrent_downloads, 1);

  // An empty body, a JSON array and fields of the wrong type are refused. 1.5 is refused too and
  // not rounded, because the count has to be an integer.
  for (const char* bad : {"", "[1]", R"({"startOnBoot":"yes"})", R"({"maxConcurrentDownloads":1.5})",
                          R"({"deviceName":7})"}) {
    SCOPED_TRACE(bad);
    ExpectText(post(bad), http::status::bad_request, "Invalid request body");
  }
  // A password bcrypt would cut short is refused and nothing changes.
  const config::Config before = shared_->Get();
  // bcrypt uses 72 bytes of a password at most, so 73 is the shortest length that would be cut.
  // The new device name travels in the same request to show that a refused password holds back the
  // other fields as well.
  ExpectText(post(R"({"deviceName":"Other","newPassword":")" + std::string(73, 'p') + R"("})"),
             http::status::internal_server_error, "Failed to hash password");
  // Memory and file are both compared with the earlier state, since a change could slip into
  // either one alone.
  EXPECT_EQ(shared_->Get(), before);
  EXPECT_EQ(*config::Load(dir_ / "config.json"), before);
  // Secrets never leave through the read-out.
  const std::string out = config_json();
  EXPECT_EQ(out.find(before.jwt_secret), std::string::npos);
  EXPECT_EQ(out.find("passwordHash"), std::string::npos);
  ExpectText(Send("POST", "/api/settings", "{}"), http::status::unauthorized, "Unauthorized");
}

TEST_F(ApiServer, SettingsSaveFailureIsReported) {
  // A configuration whose directory is gone cannot be saved.
  shared_ = std::make_unique<config::SharedConfig>(dir_ / "gone" / "config.json", shared_->Get());
  // The server starts only now because it works on the object shared_ points to; replacing that
  // object after the start would take it away from a running server. The new one was built from
  // the old one's settings before the old one was destroyed.
  Start();
  const std::string token = Login("");
  ExpectText(Send("POST", "/api/settings", R"({"deviceName":"Kept"})", {{"Authorization", "Bearer " + token}}),
             http::status::internal_server_error, "Failed to save configuration");
  // The 500 is about the file only. The new name is not rolled back, unlike the fields that come
  // with a refused password.
  EXPECT_EQ(shared_->Get().device_name, "Kept");  // the change holds in memory
}

TEST_F(ApiServer, StaticFiles) {
  Start();
  struct Case {
    const char* name;
    std::string target;
    http::status status;
    const char* content_type;
    std::string body;  // "" skips
  };
  const std::string index = "<!doctype html><title>test app</title><div id=\"root\"></div>\n";
  // A path without a file gets the index page with 200, and so do a missing asset and a directory,
  // so a page path can be opened directly in the browser. The query plays no part in finding the
  // file. A dot-dot segment is refused with 400, plain or encoded, and not resolved, although
  // /blob does exist.
  const Case cases[] = {
      {"root", "/", http::status::ok, "text/html; charset=utf-8", index},
      {"asset", "/assets/app.js", http::status::ok, "text/javascript; charset=utf-8", "console.log(\"app\");\n"},
      {"stylesheet", "/assets/style.css?v=2", http::status::ok, "text/css; charset=utf-8", "body{}\n"},
      {"sniffed binary", "/blob", http::status::ok, "application/octet-stream", ""},
      {"page path", "/folders/f1", http::status::ok, "text/html; charset=utf-8", index},
      {"missing asset", "/assets/gone.js", http::status::ok, "text/html; charset=utf-8", index},
      {"directory", "/assets", http::status::ok, "text/html; charset=utf-8", index},
      {"dot-dot", "/assets/../blob", http::status::bad_request, "text/plain; charset=utf-8", "invalid URL path\n"},
      {"encoded dot-dot", "/assets/%2e%2e/blob", http::status::bad_request, "text/plain; charset=utf-8",
       "invalid URL path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("GET", c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), c.status);
    EXPECT_EQ(Header(*r, http::field::content_type), c.content_type);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body(), c.body);
    }
  }
  // The page is served under / only. The relative target ./ is resolved against /index.html by the
  // client and leads there.
  auto redirect = Send("GET", "/index.html");
  EXPECT_EQ(redirect->result(), http::status::moved_permanently);
  EXPECT_EQ(Header(*redirect, http::field::location), "./");

  // The file has 20 bytes, numbered 0 to 19. Both ends of a range count, so 0-6 gives the 7 bytes
  // of console, and -3 gives the last three. 20- starts one past the end, so nothing can be served
  // and the answer is 416.
  auto part = Send("GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part->result(), http::status::partial_content);
  EXPECT_EQ(part->body(), "console");
  EXPECT_EQ(Header(*part, http::field::content_range), "bytes 0-6/20");
  auto tail = Send("GET", "/assets/app.js", "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail->body(), ");\n");
  EXPECT_EQ(Send("GET", "/assets/app.js", "", {{"Range", "bytes=20-"}})->result(),
            http::status::range_not_satisfiable);
}

#if TESSARY_DASHBOARD_EMBEDDED
// The node carries the built dashboard: its fixed set of files, each served
// under its own type, and the page for every other path.
TEST_F(ApiServer, BuiltInDashboard) {
  ServerOptions o = Options();
  // Replaces the fixture's test files with the ones built into the program.
  o.static_files = DashboardFiles();
  Start(o);
  struct Case {
    std::string path;
    std::string type;
    std::string contains;
  };
  // /devices names no file of the set and gets the page, recognised by its title. PNG stands in
  // the signature at the start of each PNG file.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<div id=\"root\"></div>"},
      {"/devices", "text/html; charset=utf-8", "<title>Tessary - Decentralized File Sync</title>"},
      {"/assets/index.js", "text/javascript; charset=utf-8", ""},
      {"/assets/index.css", "text/css; charset=utf-8", "#6366f1"},
      {"/favicon.ico", "image/vnd.microsoft.icon", ""},
      {"/icon.png", "image/png", "PNG"},
  };
  for (const Case& c : cases) {
    auto r = Send("GET", c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->result(), http::status::ok) << c.path;
    EXPECT_EQ(Header(*r, http::field::content_type), c.type) << c.path;
    EXPECT_FALSE(r->body().empty()) << c.path;
    EXPECT_NE(r->body().find(c.contains), std::string::npos) << c.path;
  }
  auto index = Send("GET", "/");
  ASSERT_TRUE(index.has_value());
  // The page has to name its script and stylesheet by the same paths that the table fetches;
  // otherwise each file could be served correctly and the page still not load them.
  EXPECT_NE(index->body().find("/assets/index.js"), std::string::npos);
  EXPECT_NE(index->body().find("/assets/index.css"), std::string::npos);
  EXPECT_NE(index->body().find("content=\"#6366f1\""), std::string::npos);
}
#else
// Built only when the dashboard is not embedded. A page path then still answers 200, with a page
// that says what is missing.
TEST_F(ApiServer, BuiltInPlaceholderPage) {
  ServerOptions o = Options();
  o.static_files = DashboardFiles();
  Start(o);
  auto r = Send("GET", "/any/page");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), http::status::ok);
  EXPECT_NE(r->body().find("not built into this binary"), std::string::npos);
}
#endif

TEST_F(ApiServer, RequestLogNeverHoldsQueryTokens) {
  Start();
  const std::string token = Login("");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Send("GET", "/api/config?token=" + token + "&x=1")->result(), http::status::ok);
  // The key is encoded here, so a log that looked only for the literal text token= would let this
  // value through.
  EXPECT_EQ(Send("GET", "/api/config?%74oken=" + token)->result(), http::status::ok);
  EXPECT_EQ(Send("GET", "/api/config", "", {{"Authorization", "Bearer " + token}})->result(), http::status::ok);
  std::vector<std::string> lines = LogLines();
  // The login is logged as well, which makes four lines with the three requests above, and
  // lines[1] is the first of those. The lines have to be in the log by the time the replies have
  // been read.
  ASSERT_EQ(lines.size(), 4u);
  // The signature is what follows the last dot. Searching for it instead of the whole token also
  // catches a line that holds just the end of a token.
  const std::string signature = token.substr(token.rfind('.') + 1);
  for (const std::string& l : lines) EXPECT_EQ(l.find(signature), std::string::npos) << l;
  EXPECT_NE(lines[1].find("\"GET http://127.0.0.1:" + std::to_string(port()) +
                          "/api/config?token=REDACTED&x=1 HTTP/1.1\" from 127.0.0.1 - 200"),
            std::string::npos)
      << lines[1];
}

TEST_F(ApiServer, BodyAfterContinueAndHeadWithoutBody) {
  Start();
  boost::asio::io_context ioc;
  auto s = api_test::Connect(ioc, port());
  const std::string body = R"({"password":""})";
  // The buffer only points at the temporary string, which lives until the end of this statement.
  // That is enough because the write is synchronous.
  boost::asio::write(s, boost::asio::buffer("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The body goes only after the server said to continue.
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  // read_header stops after the header block of the 100 reply, which has no body. The same buf
  // serves each read on this connection, because bytes received beyond one message stay in it and
  // belong to the next.
  http::response_parser<http::empty_body> cont;
  http::read_header(s, buf, cont, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(cont.get().result(), http::status::continue_);
  boost::asio::write(s, boost::asio::buffer(body));
  Reply r;
  http::read(s, buf, r, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_NE(r.body().find("token"), std::string::npos);

  // HEAD: the headers GET would have, and no body (the next reply on the
  // same connection starts right after them).
  boost::asio::write(s, boost::asio::buffer(std::string("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                                        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  http::response_parser<http::string_body> head;
  // The reply to HEAD announces 15 bytes but sends none, and skip tells the parser so. Without it
  // the parser would take the first 15 bytes of the GET reply as this body, and the next read
  // would start in the middle of a message.
  head.skip(true);
  http::read(s, buf, head, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(head.get().result(), http::status::ok);
  EXPECT_EQ(Header(head.get(), http::field::content_length), "15");
  EXPECT_EQ(head.get().body(), "");
  Reply after;
  http::read(s, buf, after, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(after.body(), R"({"status":"ok"})");
}

TEST_F(ApiServer, ThrowingHandlerAnswers500AndServerGoesOn) {
  Start(Options(), [](Router& r) {
    // The return type is written out because a body that only throws would be deduced as void.
    r.Handle(http::verb::get, "/boom", Access::kPublic, [](const Request&) -> Response {
      throw std::runtime_error("handler bug");
    });
    // An int is not a std::exception, so a catch for that type alone would let it escape.
    r.Handle(http::verb::get, "/boom2", Access::kPublic, [](const Request&) -> Response { throw 42; });
  });
  // Both cases give the same fixed text; the exception's own message does not reach the client.
  ExpectText(Send("GET", "/boom"), http::status::internal_server_error, "Internal server error");
  ExpectText(Send("GET", "/boom2"), http::status::internal_server_error, "Internal server error");
  EXPECT_EQ(Send("GET", "/health")->result(), http::status::ok);
}

TEST_F(ApiServer, UpgradeHookGetsTheConnectionAfterTheTokenCheck) {
  std::mutex mu;
  std::vector<std::string> seen;
  Start(Options(), [&](Router& r) {
    // The socket is passed by value, so the handler owns the connection. It closes when the
    // handler returns, and that ends the client's read below.
    r.Upgrade("/ws/{room}", Access::kToken, [&](boost::asio::ip::tcp::socket s, Request req) {
      {
        // Guards seen against the test's thread. The entry is made before the reply is written, so
        // a client that has the reply will find the entry in place.
        std::lock_guard lock(mu);
        seen.push_back(req.path + " " + req.Param("room"));
      }
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\nhello")), ec);
    });
  });
  const api_test::Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                     {"Sec-WebSocket-Version", "13"}};
  // The upgrade headers are complete here, so the 401 comes from the missing token alone.
  ExpectText(Send("GET", "/ws/r1", "", upgrade), http::status::unauthorized, "Unauthorized");
  const std::string token = Login("");
  boost::asio::io_context ioc;
  auto s = api_test::Connect(ioc, port());
  // The reverse case: the token is good, but without the upgrade headers the route has nothing to
  // hand over and answers 400.
  ExpectText(Send("GET", "/ws/r1?token=" + token), http::status::bad_request, "Bad Request");
  // Written by hand because the handler answers with raw bytes and then closes; the test reads up
  // to the end of the connection and compares all of it.
  std::string raw = "GET /ws/r1?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : upgrade) raw += k + ": " + v + "\r\n";
  boost::asio::write(s, boost::asio::buffer(raw + "\r\n"));
  std::string got;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
  std::lock_guard lock(mu);
  // The path comes without its query, so the token is not in it. A single entry also shows that
  // the two refused requests never reached the handler.
  EXPECT_EQ(seen, std::vector<std::string>{"/ws/r1 r1"});
}

}  // namespace
}  // namespace api
