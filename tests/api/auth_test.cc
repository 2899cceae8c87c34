/*
 * Exercises the authentication helpers as plain function calls, with no server or socket: signed
 * tokens, password hashes, the empty-password rule, the Host check, login throttling and the
 * masking of tokens in request targets. The current time is passed in as an argument, so expiry
 * and delays are tested by moving a time value and nothing sleeps. Larger input sets sit in tables
 * whose rows carry the expected result. The throttle tests build their own LoginThrottle, so
 * failures recorded in one cannot affect another.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/detail/auth.h"
#include "http_client.h"

namespace api::detail {
namespace {

using boost::asio::ip::make_address;

TEST(Token, SignedTokenVerifiesUnderItsSecretOnly) {
  const auto now = core::Clock::now();
  auto t = SignToken("secret", Claims{"dev", core::ToUnixSeconds(now) + 60});
  // The checks below dereference t, so the test has to stop here when signing failed.
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(VerifyToken("secret", *t, now).has_value());
  EXPECT_FALSE(VerifyToken("other", *t, now).has_value());
  // The token expires at now + 60 s, so one second later the right secret no longer helps. The
  // wrong secret above is tried while the token is still in date, so only the signature can refuse
  // it.
  EXPECT_FALSE(VerifyToken("secret", *t, now + std::chrono::seconds(61)).has_value());
}

TEST(Token, EmptySecretNeitherSignsNorVerifies) {
  EXPECT_FALSE(SignToken("", Claims{"dev", 1}).has_value());
  // A token under an empty key is what anyone could make.
  std::string forged = api_test::MakeToken(R"({"alg":"HS256","typ":"JWT"})", R"({"deviceId":"x"})", "", EVP_sha256());
  EXPECT_FALSE(VerifyToken("", forged, core::Clock::now()).has_value());
}

TEST(Token, TimeClaims) {
  const auto now = core::Clock::now();
  const int64_t t = core::ToUnixSeconds(now);
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // Expiry is exclusive: with t = 1000, exp 1005 passes and exp 1000 is already refused. Leaving
  // exp out means no time limit, but an exp that is present must be a number, so digits in quotes
  // are refused rather than ignored.
  const Case cases[] = {
      {"no exp", R"({"deviceId":"d"})", true},
      {"exp ahead", R"({"exp":)" + std::to_string(t + 5) + "}", true},
      {"exp now", R"({"exp":)" + std::to_string(t) + "}", false},
      {"exp as text", R"({"exp":")" + std::to_string(t + 5) + R"("})", false},
      {"nbf ahead", R"({"nbf":)" + std::to_string(t + 60) + "}", false},
      {"payload not an object", R"([1])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header has no typ and most payloads have no deviceId; the "exp ahead" row passing shows
    // that verification requires neither.
    std::string tok = api_test::MakeToken(R"({"alg":"HS256"})", c.payload, "k", EVP_sha256());
    EXPECT_EQ(VerifyToken("k", tok, now).has_value(), c.ok);
  }
}

TEST(Password, HashesAndChecks) {
  // Cost 4 is the lowest bcrypt allows and keeps the test quick. It comes back as the two digits
  // "04" in the hash prefix.
  auto h = HashPassword("correct horse", 4);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  EXPECT_TRUE(CheckPassword("correct horse", *h));
  EXPECT_FALSE(CheckPassword("correct horsf", *h));
  EXPECT_FALSE(CheckPassword("", *h));
  // bcrypt reads at most 72 bytes; longer passwords would match on their
  // first 72 alone, so they are refused instead of cut.
  EXPECT_FALSE(HashPassword(std::string(73, 'a'), 4).has_value());
  EXPECT_TRUE(HashPassword(std::string(72, 'a'), 4).has_value());
  // The explicit length 5 keeps the NUL inside the string. A C-string reading would stop there and
  // hash just "ab", so any password starting with "ab" and a NUL would match.
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5), 4).has_value());
}

TEST(EmptyPassword, OnlyFromLoopbackAndOnlyWhileNoneIsSet) {
  struct Case {
    const char* peer;
    bool no_password_allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},       {"::1", true},     {"::ffff:127.0.0.1", true},
      {"10.0.0.5", false}, {"::ffff:192.168.1.2", false}, {"fe80::1", false}, {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(EmptyPasswordAllowed("", make_address(c.peer)), c.no_password_allowed);
    // Once a hash is stored, the peer's address no longer matters: even the loopback rows are
    // refused.
    EXPECT_FALSE(EmptyPasswordAllowed("$2b$10$hash", make_address(c.peer)));
  }
}

TEST(HostCheck, Table) {
  const std::vector<boost::asio::ip::address> local = {make_address("192.168.7.20"), make_address("fd00::7")};
  struct Case {
    const char* name;
    // nullopt is a request without a Host header, which differs from an empty one: HTTP/1.0 may
    // omit the header, while an empty value is refused.
    std::optional<std::string_view> host;
    bool http10;
    bool ok;
  };
  const Case cases[] = {
      {"loopback v4 with port", "127.0.0.1:8090", false, true},
      {"loopback range", "127.1.2.3", false, true},
      {"localhost", "localhost:8090", false, true},
      {"localhost any case, trailing dot", "LocalHost.:8090", false, true},
      {"subdomain of localhost", "app.localhost", false, true},
      {"v6 loopback in brackets", "[::1]:8090", false, true},
      {"v6 loopback without port", "[::1]", false, true},
      {"v4-mapped loopback", "[::ffff:127.0.0.1]:1", false, true},
      {"this machine's v4", "192.168.7.20:8090", false, true},
      {"this machine's v6", "[fd00::7]:8090", false, true},
      {"this machine's name", "MyBox", false, true},
      {"this machine's mDNS name", "mybox.local:8090", false, true},
      {"rebinding name", "evil.example:8090", false, false},
      {"name that starts like loopback", "127.0.0.1.evil.example", false, false},
      {"name that starts like localhost", "localhost.evil.example", false, false},
      {"foreign address", "192.168.7.21:8090", false, false},
      {"bare v6", "::1", false, false},
      {"unclosed bracket", "[::1:8090", false, false},
      {"name in brackets", "[localhost]", false, false},
      {"bad port", "localhost:80a", false, false},
      {"empty", "", false, false},
      {"port only", ":8090", false, false},
      {"missing on HTTP/1.1", std::nullopt, false, false},
      {"missing on HTTP/1.0", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine's name is passed in lower case while one row sends "MyBox", so the comparison
    // must ignore case.
    EXPECT_EQ(HostAllowed(c.host, c.http10, local, "mybox"), c.ok);
  }
}

TEST(LoginThrottle, DelaysGrowAfterFreeFailuresAndSuccessForgives) {
  LoginThrottle t({.free_failures = 2,
                   .base_delay = std::chrono::milliseconds(100),
                   .max_delay = std::chrono::milliseconds(350),
                   .max_clients = 10});
  const auto a = make_address("10.0.0.1");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  t.Failed(a, now);
  t.Failed(a, now);
  EXPECT_EQ(t.Wait(a, now), std::nullopt);
  t.Failed(a, now);
  EXPECT_EQ(t.Wait(a, now), std::chrono::milliseconds(100));
  EXPECT_EQ(t.Wait(a, now + std::chrono::milliseconds(100)), std::nullopt);
  t.Failed(a, now);
  EXPECT_EQ(t.Wait(a, now), std::chrono::milliseconds(200));
  t.Failed(a, now);
  t.Failed(a, now);
  // Delays double from the third failure on: 100, 200, then 400 and 800 ms, the last two cut to
  // the 350 ms limit.
  EXPECT_EQ(t.Wait(a, now), std::chrono::milliseconds(350));  // capped
  EXPECT_EQ(t.Wait(make_address("10.0.0.2"), now), std::nullopt);
  t.Succeeded(a);
  EXPECT_EQ(t.Wait(a, now), std::nullopt);
}

TEST(LoginThrottle, SixtyFourPrefixIsOneClient) {
  // With no free failures the first one already causes a delay, so a single Failed call shows
  // which addresses share a record.
  LoginThrottle t({.free_failures = 0, .base_delay = std::chrono::milliseconds(100)});
  auto now = std::chrono::steady_clock::now();
  t.Failed(make_address("2001:db8:1:2::1"), now);
  EXPECT_TRUE(t.Wait(make_address("2001:db8:1:2:ffff::9"), now).has_value());
  EXPECT_FALSE(t.Wait(make_address("2001:db8:1:3::1"), now).has_value());
}

TEST(LoginThrottle, MemoryIsBounded) {
  LoginThrottle t({.free_failures = 0, .base_delay = std::chrono::milliseconds(1000), .max_clients = 3});
  auto now = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; ++i) {
    t.Failed(make_address("10.1.0." + std::to_string(i)), now + std::chrono::milliseconds(i));
  }
  int remembered = 0;
  for (int i = 1; i <= 10; ++i) {
    // At now + 10 ms even the earliest delay, which ends at now + 1001 ms, is still running. An
    // address without a wait was therefore dropped from memory, not expired.
    if (t.Wait(make_address("10.1.0." + std::to_string(i)), now + std::chrono::milliseconds(10))) ++remembered;
  }
  EXPECT_EQ(remembered, 3);
  // The latest guessers are the ones kept.
  EXPECT_TRUE(t.Wait(make_address("10.1.0.10"), now + std::chrono::milliseconds(10)).has_value());
}

TEST(RedactTarget, MasksTokenInAnySpelling) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The parameter name is decoded and compared without regard to case (%74 is "t"), yet it is
  // written back as it was sent. The whole name must match, so "tokens" keeps its value.
  const Case cases[] = {
      {"/ws?token=abc.def.ghi", "/ws?token=REDACTED"},
      {"/api/x?a=1&token=s3cr3t&b=2", "/api/x?a=1&token=REDACTED&b=2"},
      {"/api/x?%74oken=s3cr3t", "/api/x?%74oken=REDACTED"},
      {"/api/x?TOKEN=s3cr3t", "/api/x?TOKEN=REDACTED"},
      {"/api/x?tokens=kept", "/api/x?tokens=kept"},
      {"/api/x", "/api/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactTarget(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace api::detail
