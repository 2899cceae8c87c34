/*
 * Tests the mDNS packet reader and writer against bytes assembled by hand. A small builder appends
 * header, names and records to a byte vector, and since it compares neither counts nor lengths
 * with the content, it yields well-formed and broken packets alike. One compressed response serves
 * three tests: decoded field by field, as a passing row in a table of packets, and cut at each
 * length short of its own. The writer is checked by reading its output back, and by names it must
 * refuse.
 */
#include "network/mdns_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace network::mdns {
namespace {

using Bytes = std::vector<uint8_t>;

// A packet written byte by byte, so broken ones can be made on purpose.
struct Packet {
  // Writes only append, so the current size is also the wire offset of whatever comes next, which
  // is what compression pointers need.
  Bytes b;
  // Writes twelve bytes, with an ID of 0. The counts go out as given, so a test can claim more
  // entries than it adds. A name that follows directly starts at offset 12.
  Packet& Header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    for (uint16_t v : {uint16_t{0}, flags, qd, an, ns, ar}) U16(v);
    return *this;
  }
  Packet& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // High byte first, as DNS sends it: 50051 becomes 0xC3 0x83.
  Packet& U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Packet& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  Packet& Label(const std::string& l) {
    U8(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    return *this;
  }
  // The zero byte ends the name. A name that ends in a pointer takes no zero, so it is put
  // together from Label and Pointer instead.
  Packet& Name(std::initializer_list<std::string> labels) {
    for (const auto& l : labels) Label(l);
    return U8(0);
  }
  // The two top bits mark a pointer and the other 14 hold the offset, so `at` must stay below
  // 16384. Offset 43 gives 0xC0 0x2B.
  Packet& Pointer(size_t at) { return U8(static_cast<uint8_t>(0xC0 | at >> 8)).U8(static_cast<uint8_t>(at)); }
  // rdlength is the caller's claim about the data to follow, not a measured size, so a record can
  // be made to lie about its length.
  Packet& RecordHead(uint16_t type, uint32_t ttl, uint16_t rdlength) {
    return U16(type).U16(kClassIn).U32(ttl).U16(rdlength);
  }
  size_t size() const { return b.size(); }
};

// A response as a peer sends it, with compressed names:
//   _tessary._tcp.local PTR abc._tessary._tcp.local
//   abc._tessary._tcp.local SRV 0 0 50051 abc.local
//   abc.local A 192.168.1.20
//   abc._tessary._tcp.local TXT "id=x" "name=Laptop"
Bytes ValidResponse() {
  Packet p;
  p.Header(kFlagResponse, 0, 4);
  const size_t service = p.size();  // 12
  p.Name({"_tessary", "_tcp", "local"});
  p.RecordHead(kTypePtr, 120, 6);
  // Offset 43: 12 bytes of header, 21 of name and 10 of record head.
  const size_t instance = p.size();
  p.Label("abc").Pointer(service);
  // Six bytes of priority, weight and port, then six of host name: a four-byte label and a
  // two-byte pointer.
  p.Pointer(instance).RecordHead(kTypeSrv, 120, 6 + 6);
  p.U16(0).U16(0).U16(50051);
  const size_t host = p.size();
  // Steps over the length bytes and text of the first two labels to reach the third one's length
  // byte: 12 + 14 = 26.
  p.Label("abc").Pointer(service + 1 + 8 + 1 + 4);  // "local"
  p.Pointer(host).RecordHead(kTypeA, 120, 4).U8(192).U8(168).U8(1).U8(20);
  p.Pointer(instance).RecordHead(kTypeTxt, 120, 5 + 12).Label("id=x").Label("name=Laptop");
  return p.b;
}

TEST(MdnsWire, DecodesCompressedResponse) {
  auto m = ParseMessage(ValidResponse());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_EQ(m->records[0].name, "_tessary._tcp.local");
  // Only "abc" is spelled out in the record data, so this matches only if the reader carries on at
  // offset 12 for the rest.
  EXPECT_EQ(m->records[0].target, "abc._tessary._tcp.local");
  EXPECT_EQ(m->records[1].name, "abc._tessary._tcp.local");
  EXPECT_EQ(m->records[1].port, 50051);
  EXPECT_EQ(m->records[1].target, "abc.local");
  EXPECT_EQ(m->records[2].name, "abc.local");
  EXPECT_EQ((std::vector<int>{m->records[2].addr[0], m->records[2].addr[1], m->records[2].addr[2],
                              m->records[2].addr[3]}),
            (std::vector<int>{192, 168, 1, 20}));
  EXPECT_EQ(m->records[3].txt, (std::vector<std::string>{"id=x", "name=Laptop"}));
}

struct Case {
  const char* name;
  Bytes packet;
  // Looked for inside the reported message, so a fragment is enough.
  const char* error;  // nullptr: parses
};

std::vector<Case> Cases() {
  std::vector<Case> cs;
  cs.push_back({"valid response", ValidResponse(), nullptr});
  {
    Packet p;
    p.Header(0, 2, 0).Name({"_tessary", "_tcp", "local"}).U16(kTypePtr).U16(kClassIn);
    p.Pointer(12).U16(kTypeAny).U16(kClassIn | kClassTopBit);
    cs.push_back({"query with a compressed second question", p.b, nullptr});
  }
  cs.push_back({"empty packet", {}, "truncated header"});
  cs.push_back({"header cut short", Bytes{0, 0, 0x84, 0, 0}, "truncated header"});
  {
    Packet p;
    p.Header(0, 65535, 0);
    cs.push_back({"question count far beyond the data", p.b, "too many questions"});
  }
  {
    Packet p;
    // The three counts add up to 120000, which a 16-bit total would wrap to 54464.
    p.Header(kFlagResponse, 0, 40000, 40000, 40000);
    cs.push_back({"record counts far beyond the data", p.b, "too many records"});
  }
  {
    Packet p;
    // So small a count passes the limit on records, and the failure comes from reading the first
    // name at the end of the data.
    p.Header(kFlagResponse, 0, 2);  // claims two, holds none
    cs.push_back({"fewer records than counted", p.b, "truncated name"});
  }
  {
    Packet p;
    // The pointer sits at offset 12 and names offset 12, so following it would never end.
    p.Header(0, 1, 0).Pointer(12).U16(kTypePtr).U16(kClassIn);
    cs.push_back({"name pointer to itself", p.b, "does not point back"});
  }
  {
    Packet p;
    // The pointer fills offsets 12 and 13. The name at 14 is well formed, so only the direction is
    // wrong.
    p.Header(0, 1, 0).Pointer(14).Name({"a"}).U16(kTypePtr).U16(kClassIn);
    cs.push_back({"name pointer forwards", p.b, "does not point back"});
  }
  {
    // Each question's name points at the previous one: a backward chain of
    // twenty pointers, longer than any honest packet needs.
    Packet p;
    p.Header(0, 21, 0);
    size_t prev = p.size();
    p.Name({"a"}).U16(kTypeA).U16(kClassIn);
    for (int i = 0; i < 20; ++i) {
      const size_t here = p.size();
      // Each jump goes backwards, so the direction rule lets it pass; only a limit on jumps stops
      // the last question, which needs twenty.
      p.Pointer(prev).U16(kTypeA).U16(kClassIn);
      prev = here;
    }
    cs.push_back({"chain of pointers", p.b, "too many name pointers"});
  }
  {
    Packet p;
    p.Header(0, 1, 0);
    const std::string l(63, 'x');
    // Each label is at its own limit of 63, but five of them take 5 * 64 + 1 = 321 octets.
    p.Name({l, l, l, l, l}).U16(kTypeA).U16(kClassIn);
    cs.push_back({"name longer than 255 octets", p.b, "name too long"});
  }
  {
    // Each name alone is fine; the second reaches past 255 through the first.
    Packet p;
    p.Header(0, 2, 0);
    const std::string l(63, 'x');
    p.Name({l, l, l}).U16(kTypeA).U16(kClassIn);
    // The first name takes 193 octets and the two labels here add 128, making 321, so the length
    // must be counted across the jump.
    p.Label(l).Label(l).Pointer(12).U16(kTypeA).U16(kClassIn);
    cs.push_back({"name too long through a pointer", p.b, "name too long"});
  }
  {
    Packet p;
    // The top bits 10 are neither a plain label (00) nor a pointer (11).
    p.Header(0, 1, 0).U8(0x80).U8(1).U16(kTypeA).U16(kClassIn);
    cs.push_back({"reserved label type", p.b, "reserved label type"});
  }
  {
    Packet p;
    p.Header(0, 1, 0).U8(10).U8('a').U8('b');
    cs.push_back({"label past the end", p.b, "truncated label"});
  }
  {
    Packet p;
    // Names are handed back as text joined with dots, where this label would look like two.
    p.Header(0, 1, 0).Name({"a.b", "local"}).U16(kTypeA).U16(kClassIn);
    cs.push_back({"label holding a dot", p.b, "label contains a dot"});
  }
  {
    Packet p;
    p.Header(0, 1, 0).Name({"a"}).U16(kTypeA);
    cs.push_back({"question without its class", p.b, "question: truncated"});
  }
  {
    Packet p;
    p.Header(kFlagResponse, 0, 1).Name({"h", "local"}).RecordHead(kTypeA, 120, 4).U8(10).U8(0);
    cs.push_back({"address cut short", p.b, "record data past the packet"});
  }
  {
    Packet p;
    p.Header(kFlagResponse, 0, 1).Name({"h", "local"}).RecordHead(kTypeA, 120, 3).U8(10).U8(0).U8(0);
    cs.push_back({"address of three bytes", p.b, "address of the wrong length"});
  }
  {
    Packet p;
    p.Header(kFlagResponse, 0, 1).Name({"h", "local"}).RecordHead(kTypeAaaa, 120, 4).U32(0);
    cs.push_back({"IPv6 address of four bytes", p.b, "address of the wrong length"});
  }
  {
    Packet p;
    p.Header(kFlagResponse, 0, 1).Name({"h", "local"}).RecordHead(kTypeTxt, 120, 3).U8(9).U8('a').U8('b');
    cs.push_back({"text string past its record", p.b, "text string past its record"});
  }
  {
    // The service record says 8 bytes of data; its host name needs more.
    Packet p;
    p.Header(kFlagResponse, 0, 2).Name({"i", "local"}).RecordHead(kTypeSrv, 120, 8);
    // Six fixed bytes leave two for a name that takes 16. The whole name is in the packet, so only
    // the record's own length shows the overrun.
    p.U16(0).U16(0).U16(1).Name({"longhost", "local"});
    cs.push_back({"service name overruns its length", p.b, "overruns its length"});
  }
  {
    Packet p;
    p.Header(kFlagResponse, 0, 1).Name({"i", "local"}).RecordHead(kTypeSrv, 120, 4).U16(0).U16(0);
    cs.push_back({"service record cut short", p.b, "truncated"});
  }
  {
    Packet p;
    // Stops two bytes into the four-byte TTL.
    p.Header(kFlagResponse, 0, 1).Name({"h", "local"}).U16(kTypeA).U16(kClassIn).U16(0);
    cs.push_back({"record header cut short", p.b, "record: truncated"});
  }
  {
    Bytes big(kMaxPacket + 1, 0);
    cs.push_back({"datagram over the size limit", big, "packet too large"});
  }
  return cs;
}

TEST(MdnsWire, ParseTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(c.packet);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().message;
    } else {
      // Leaves the whole test at a packet that parsed, since the checks below need an error to
      // look at.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().code, core::Errc::kCorrupt);
      EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
    }
  }
}

// Every prefix of a valid packet is refused cleanly (never read past its end:
// the ASan build proves the bounds).
TEST(MdnsWire, EveryTruncationOfAValidPacketIsRefused) {
  const Bytes full = ValidResponse();
  // Lengths 0 to 117. Below 12 the header itself is short; from there on it claims four records
  // that are not all whole.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ParseMessage({full.data(), n}));
  }
}

TEST(MdnsWire, WrittenMessageReadsBack) {
  Message m;
  m.flags = kFlagResponse;
  m.questions.push_back({.name = "_tessary._tcp.local", .type = kTypePtr, .unicast_response = true});
  Record ptr;
  ptr.name = "_tessary._tcp.local";
  ptr.type = kTypePtr;
  ptr.ttl = 120;
  ptr.target = "id1._tessary._tcp.local";
  Record srv;
  srv.name = ptr.target;
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.port = 50051;
  srv.target = "id1.local";
  Record txt;
  txt.name = ptr.target;
  txt.type = kTypeTxt;
  // In mDNS a TTL of 0 withdraws a record, so zero has to survive the round trip as a real value.
  txt.ttl = 0;
  txt.txt = {"name=Laptop", "id=id1"};
  Record aaaa;
  aaaa.name = "id1.local";
  aaaa.type = kTypeAaaa;
  aaaa.ttl = 120;
  aaaa.addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  m.records = {ptr, srv, txt, aaaa};

  auto bytes = BuildMessage(m);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto back = ParseMessage(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  // The class must come back without its top bit, which carries unicast_response in a question and
  // cache_flush in a record.
  EXPECT_EQ(back->questions[0].klass, kClassIn);
  ASSERT_EQ(back->records.size(), 4u);
  EXPECT_EQ(back->records[0].target, ptr.target);
  EXPECT_TRUE(back->records[1].cache_flush);
  EXPECT_EQ(back->records[1].klass, kClassIn);
  EXPECT_EQ(back->records[1].port, 50051);
  EXPECT_EQ(back->records[1].target, "id1.local");
  EXPECT_EQ(back->records[2].txt, txt.txt);
  EXPECT_EQ(back->records[2].ttl, 0u);
  EXPECT_EQ(back->records[3].addr, aaaa.addr);
}

TEST(MdnsWire, RefusesToWriteBadNames) {
  const std::string l63(63, 'x');
  // An empty label would be written as the zero byte that ends a name, 64 does not fit the six
  // length bits, and the last name needs 4 * 64 + 6 + 1 = 263 octets.
  const std::vector<std::string> bad = {"a..b", ".local", std::string(64, 'x') + ".local",
                                        l63 + "." + l63 + "." + l63 + "." + l63 + ".local"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    Message m;
    m.questions.push_back({.name = name, .type = kTypeA});
    EXPECT_FALSE(BuildMessage(m));
  }
}

}  // namespace
}  // namespace network::mdns
