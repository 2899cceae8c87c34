/*
 * Feeds hand-built announcements and queries into the browsing and answering halves of the mDNS
 * code and checks what comes out, with no sockets involved. Browser tests mostly let a Responder
 * build the Message and pass it to HandleResponse, so the two halves are checked against each
 * other. A Browser keeps its instances between calls and a Responder remembers its recent answers,
 * so the order of calls and the times passed in decide the results. Tests that need a clean
 * history build a new object.
 */
#include "network/mdns_browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace network::mdns {
namespace {

using std::chrono::seconds;

// The base for the times handed to the code under test. No test reads a clock or sleeps, so
// lifetimes and rate limits are crossed by adding to this value.
const core::TimePoint kT0 = core::FromUnixSeconds(1'800'000'000);

std::array<uint8_t, 4> V4(const char* text) {
  std::array<uint8_t, 4> a{};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns an array.
  EXPECT_EQ(::inet_pton(AF_INET, text, a.data()), 1) << text;
  return a;
}
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

ServiceInfo Info(std::string id, std::string name = "Laptop") {
  ServiceInfo i;
  i.instance = std::move(id);
  i.device_name = std::move(name);
  i.port = 50051;
  i.v4 = {V4("192.168.1.20")};
  i.v6 = {V6("fe80::1")};
  return i;
}

// What a browser makes of one node's announcement.
std::vector<FoundPeer> Seen(Browser& b, const ServiceInfo& info, core::TimePoint at, uint32_t ttl = kRecordTtl) {
  // The Responder is new on each call, so state carried between calls lives in the Browser alone.
  // A ttl of 0 makes the announcement a goodbye.
  return b.HandleResponse(Responder(info).Announcement(ttl), at);
}

Record Txt(const std::string& instance, std::vector<std::string> txt) {
  Record r;
  r.name = instance + "._tessary._tcp.local";
  r.type = kTypeTxt;
  r.ttl = kRecordTtl;
  r.txt = std::move(txt);
  return r;
}

TEST(MdnsBrowser, NameFromTextRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> txt;
    const char* want;
  };
  // Only the exact prefix "name=" counts, and the last such string decides even when it is empty:
  // {"name=A", "name="} gives the fallback "inst", not "A".
  const Case cases[] = {
      {"id and name", {"id=x", "name=Laptop"}, "Laptop"},
      {"no name record", {"id=x"}, "inst"},
      {"empty name", {"name=", "id=x"}, "inst"},
      {"last name wins", {"name=A", "name=B"}, "B"},
      {"last is empty", {"name=A", "name="}, "inst"},
      {"prefix only in part", {"nam", "names=x"}, "inst"},
      {"no records", {}, "inst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameFromTxt(c.txt, "inst"), c.want);
  }
}

TEST(MdnsBrowser, AnnouncementBecomesPeer) {
  Browser b("me");
  auto found = Seen(b, Info("peer-1"), kT0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id.str(), "peer-1");
  EXPECT_EQ(found[0].name, "Laptop");
  EXPECT_EQ(found[0].addresses, (std::vector<std::string>{"192.168.1.20", "[fe80::1]"}));
  EXPECT_EQ(found[0].port, 50051);
  EXPECT_FALSE(found[0].gone);

  const core::Peer p = ToPeer(found[0]);
  core::Peer want;
  want.id = core::PeerId("peer-1");
  want.name = "Laptop";
  want.addresses = {"192.168.1.20", "[fe80::1]"};
  want.status = "online";
  // The time passed to HandleResponse comes through FoundPeer and ends up as last_seen.
  want.last_seen = kT0;
  EXPECT_EQ(p, want);
}

TEST(MdnsBrowser, AnnouncementCarriesTextRecordsInOrder) {
  const Message m = Responder(Info("peer-1", "Desk")).Announcement(kRecordTtl);
  std::vector<std::string> txt;
  for (const Record& r : m.records) {
    if (r.type == kTypeTxt) txt = r.txt;
  }
  EXPECT_EQ(txt, (std::vector<std::string>{"name=Desk", "id=peer-1"}));
}

TEST(MdnsBrowser, OwnAnnouncementIsNotAPeer) {
  Browser b("me");
  EXPECT_TRUE(Seen(b, Info("me"), kT0).empty());
  // The own id is dropped before it is stored, so it takes no place among the counted instances.
  EXPECT_EQ(b.instance_count(), 0u);
}

TEST(MdnsBrowser, NameFallsBackToInstanceWhenTextHasNone) {
  Browser b("me");
  Message m = Responder(Info("peer-1", "")).Announcement(kRecordTtl);
  auto found = b.HandleResponse(m, kT0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "peer-1");
  // A later text record with a name renames it at once.
  Message rename;
  rename.flags = kFlagResponse;
  rename.records = {Txt("peer-1", {"id=x", "name=Laptop"})};
  // This message holds a text record alone, so the peer is still reportable only because the
  // earlier records were kept. It comes one second after the first report, when an unchanged
  // repeat would be held back.
  found = b.HandleResponse(rename, kT0 + seconds(1));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Laptop");
  EXPECT_EQ(found[0].id.str(), "peer-1");
}

TEST(MdnsBrowser, RepeatsAreRateLimitedButChangesAreNot) {
  Browser b("me");
  ASSERT_EQ(Seen(b, Info("peer-1"), kT0).size(), 1u);
  EXPECT_TRUE(Seen(b, Info("peer-1"), kT0 + seconds(1)).empty());
  // The repeat at 1 s is silent and the one at 31 s is reported, so the repeat interval lies
  // between them.
  EXPECT_EQ(Seen(b, Info("peer-1"), kT0 + seconds(31)).size(), 1u);

  ServiceInfo moved = Info("peer-1");
  moved.v4 = {V4("192.168.1.21")};
  // Just one second after the report at 31 s, so the changed address alone can explain this one.
  auto found = Seen(b, moved, kT0 + seconds(32));
  ASSERT_EQ(found.size(), 1u);
  // The address records flush the cache, so the old address is not kept.
  EXPECT_EQ(found[0].addresses, (std::vector<std::string>{"192.168.1.21", "[fe80::1]"}));
}

TEST(MdnsBrowser, GoodbyeAndExpiryReportThePeerGone) {
  struct Case {
    const char* name;
    bool goodbye;
    seconds expire_at;
  };
  const Case cases[] = {
      {"goodbye", true, seconds(0)},
      {"records expire", false, seconds(kRecordTtl)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b("me");
    ASSERT_EQ(Seen(b, Info("peer-1"), kT0).size(), 1u);
    // One second before the lifetime ends nothing may expire. The goodbye case then steps back to
    // kT0 + 1 s, which works because time is only an argument.
    EXPECT_TRUE(b.Expire(kT0 + seconds(kRecordTtl - 1)).empty());
    // Expiry is tested at exactly kRecordTtl, so a record whose full lifetime has passed already
    // counts as gone.
    std::vector<FoundPeer> gone =
        c.goodbye ? Seen(b, Info("peer-1"), kT0 + seconds(1), 0) : b.Expire(kT0 + c.expire_at);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_TRUE(gone[0].gone);
    EXPECT_EQ(gone[0].id.str(), "peer-1");
    EXPECT_EQ(b.instance_count(), 0u);
    // Found again after it comes back.
    EXPECT_EQ(Seen(b, Info("peer-1"), kT0 + seconds(200)).size(), 1u);
  }
}

TEST(MdnsBrowser, HostileLifetimeIsCapped) {
  Browser b("me");
  // 0xFFFFFFFF seconds is about 136 years. The two checks below place the real limit between 74
  // and 76 minutes.
  ASSERT_EQ(Seen(b, Info("peer-1"), kT0, 0xFFFFFFFF).size(), 1u);
  EXPECT_TRUE(b.Expire(kT0 + std::chrono::minutes(74)).empty());
  EXPECT_EQ(b.Expire(kT0 + std::chrono::minutes(76)).size(), 1u);
}

TEST(MdnsBrowser, MemoryIsBoundedAgainstAFlood) {
  BrowserLimits limits;
  Browser b("me", limits);
  // All arrive at the same time, so no expiry can make room. The count has to stop at
  // max_instances, which must not exceed 1000 for this test to hold.
  for (int i = 0; i < 1000; ++i) Seen(b, Info("peer-" + std::to_string(i)), kT0);
  EXPECT_EQ(b.instance_count(), limits.max_instances);
  EXPECT_GT(b.ignored(), 0u);

  // One host claiming a hundred addresses keeps only a few.
  Browser one("me", limits);
  ServiceInfo info = Info("peer-x");
  info.v4.clear();
  for (int i = 1; i <= 100; ++i) info.v4.push_back(V4(("10.0.0." + std::to_string(i)).c_str()));
  Message m = Responder(info).Announcement(kRecordTtl);
  // The responder itself sends no more than a few; a hostile one adds more.
  for (int i = 101; i <= 200; ++i) {
    Record r;
    // Must match the host name the announcement uses for peer-x, or these addresses would belong
    // to another host and test nothing.
    r.name = "peer-x.local";
    r.type = kTypeA;
    r.ttl = kRecordTtl;
    const auto a = V4(("10.0.1." + std::to_string(i)).c_str());
    std::copy(a.begin(), a.end(), r.addr.begin());
    m.records.push_back(r);
  }
  auto found = one.HandleResponse(m, kT0);
  ASSERT_EQ(found.size(), 1u);
  // The limit applies to IPv4 by itself. If both families shared it, the total would be
  // max_addresses and the IPv6 address could be crowded out.
  EXPECT_EQ(found[0].addresses.size(), limits.max_addresses + 1);  // + the IPv6 one
}

TEST(MdnsBrowser, ServiceWithoutAddressIsNotReportedButAskedFor) {
  Browser b("me");
  Message m = Responder(Info("peer-1")).Announcement(kRecordTtl);
  // The service and text records stay, so the browser knows the host's name but has no address for
  // it.
  std::erase_if(m.records, [](const Record& r) { return r.type == kTypeA || r.type == kTypeAaaa; });
  EXPECT_TRUE(b.HandleResponse(m, kT0).empty());
  const auto qs = b.MissingQuestions();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].name, "peer-1.local");
}

Message Query(std::vector<Question> qs) {
  Message m;
  m.questions = std::move(qs);
  return m;
}

TEST(MdnsResponder, AnswersOnlyItsOwnNames) {
  struct Case {
    const char* name;
    Question q;
    bool answered;
  };
  const Case cases[] = {
      {"browse", {.name = "_tessary._tcp.local", .type = kTypePtr}, true},
      {"browse, any type, other case", {.name = "_TESSARY._tcp.local", .type = kTypeAny}, true},
      {"instance", {.name = "me._tessary._tcp.local", .type = kTypeSrv}, true},
      {"host", {.name = "me.local", .type = kTypeA}, true},
      {"other service", {.name = "_http._tcp.local", .type = kTypePtr}, false},
      {"other instance", {.name = "you._tessary._tcp.local", .type = kTypeSrv}, false},
      {"wrong type", {.name = "me.local", .type = kTypeSrv}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Responder for each case, so the per-link limit cannot turn an expected answer into a
    // refusal.
    Responder r(Info("me"));
    EXPECT_EQ(r.Answer(Query({c.q}), 1, kT0).has_value(), c.answered);
  }
  Responder r(Info("me"));
  Message response = r.Announcement(kRecordTtl);
  response.questions.push_back({.name = "_tessary._tcp.local", .type = kTypePtr});
  // The added question is the one the browse case gets answered, and this Responder has answered
  // nothing yet, so being a response is the only ground for refusal.
  EXPECT_FALSE(r.Answer(response, 1, kT0)) << "a response is never answered";
}

TEST(MdnsResponder, AnswerRateIsLimited) {
  Responder r(Info("me"));
  const Message q = Query({{.name = "_tessary._tcp.local", .type = kTypePtr}});
  ASSERT_TRUE(r.Answer(q, 1, kT0));
  EXPECT_FALSE(r.Answer(q, 1, kT0 + std::chrono::milliseconds(500))) << "same link within a second";
  EXPECT_TRUE(r.Answer(q, 2, kT0 + std::chrono::milliseconds(500))) << "another link";
  // Exactly one second after the first answer is enough. The refused query at 500 ms did not
  // restart the wait, and the answer on link 2 did not affect link 1.
  EXPECT_TRUE(r.Answer(q, 1, kT0 + std::chrono::milliseconds(1000)));

  // Across many links together, no more than the global cap per second.
  Responder many(Info("me"));
  int answered = 0;
  // Each link asks once, so the per-link limit never applies, and all 100 queries fall within 100
  // ms. Only the global cap can hold answers back.
  for (int i = 1; i <= 100; ++i) answered += many.Answer(q, i, kT0 + std::chrono::milliseconds(i)).has_value();
  EXPECT_EQ(answered, Responder::kMaxAnswersPerSecond);
}

TEST(MdnsResponder, KnownAnswerSuppressesBrowseAnswer) {
  Message q = Query({{.name = "_tessary._tcp.local", .type = kTypePtr}});
  Record known;
  known.name = "_tessary._tcp.local";
  known.type = kTypePtr;
  // The querier lists the very record the Responder would send, with its full lifetime left, so an
  // answer would tell it nothing new.
  known.target = "me._tessary._tcp.local";
  known.ttl = kRecordTtl;
  q.records.push_back(known);
  EXPECT_FALSE(Responder(Info("me")).Answer(q, 1, kT0));
  // Half its life gone: the querier needs a refresh.
  q.records[0].ttl = kRecordTtl / 2 - 1;
  // Another new Responder, so the result depends on the remaining lifetime alone. One second below
  // half is enough to bring the answer back.
  EXPECT_TRUE(Responder(Info("me")).Answer(q, 1, kT0));
}

}  // namespace
}  // namespace network::mdns
