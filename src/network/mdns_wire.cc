/*
 * Converts between DNS packets and Message values, with limits on size, counts and name length in
 * both directions. Parsing runs a bounds-checked cursor over the packet: header first, then
 * questions, then records, whose data is decoded by type; the first error refuses the whole
 * packet, so callers never see a partial message. Building appends to a byte vector in the same
 * order and fills in each record's data length once the data is written. Names are dotted text in
 * memory, and their compression is understood when reading but not used when writing.
 */
#include "network/mdns_wire.h"

#include <fmt/format.h>

#include <cstring>

namespace network::mdns {
namespace {

using core::Errc;

// A cursor over one packet. `pos_` never passes the end, which keeps the subtraction in
// remaining() from wrapping. The fixed-width reads and Skip leave the position alone when they
// fail.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> p) : p_(p) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return p_.size() - pos_; }

  core::Result<uint8_t> U8() {
    if (remaining() < 1) return Short("octet");
    return p_[pos_++];
  }
  core::Result<uint16_t> U16() {
    if (remaining() < 2) return Short("16-bit field");
    // Network order, high octet first: 0x14 0xE9 reads as 0x14E9, which is 5353.
    const uint16_t v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  core::Result<uint32_t> U32() {
    if (remaining() < 4) return Short("32-bit field");
    const uint32_t v = uint32_t{p_[pos_]} << 24 | uint32_t{p_[pos_ + 1]} << 16 |
                       uint32_t{p_[pos_ + 2]} << 8 | uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  core::Result<void> Skip(size_t n) {
    if (remaining() < n) return Short("data");
    pos_ += n;
    return {};
  }

  // A possibly compressed name starting at the current position. Pointers
  // must point strictly before the label that holds them, which rules out
  // loops; the jump count is capped as well so a long backward chain stays
  // cheap.
  core::Result<std::string> Name() {
    std::string out;
    size_t at = pos_;
    // Counts length octets and label octets as they are read, including labels reached through
    // pointers, so a short packet cannot expand into a name beyond kMaxNameOctets. "local" counts
    // 6, plus 1 for the closing zero.
    size_t wire_octets = 0;
    int jumps = 0;
    bool jumped = false;
    while (true) {
      if (at >= p_.size()) return Short("name");
      const uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return Short("name pointer");
        // The low six bits and the next octet form an offset from the start of the packet: 0xC0
        // 0x0C gives 12, the first octet after the header.
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | p_[at + 1];
        if (target >= at) return core::Fail(Errc::kCorrupt, "name pointer does not point back");
        if (++jumps > kMaxPointerJumps) return core::Fail(Errc::kCorrupt, "too many name pointers");
        // In the packet the name ends right after its first pointer, so the cursor is set there
        // once. Later jumps read elsewhere and must not move it.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Pointers were handled above, so this refuses the prefixes 01 and 10. From here on `len` is
      // at most 63.
      if ((len & 0xC0) != 0) return core::Fail(Errc::kCorrupt, "reserved label type");
      wire_octets += 1 + len;
      if (wire_octets > kMaxNameOctets) return core::Fail(Errc::kCorrupt, "name too long");
      // The zero-length root label ends the name. A name made of nothing else comes back as an
      // empty string, which is not an error.
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      // A label may end exactly at the packet's end; the missing terminator is then caught at the
      // top of the loop.
      if (at + 1 + len > p_.size()) return Short("label");
      const auto* label = reinterpret_cast<const char*>(p_.data() + at + 1);
      if (std::memchr(label, '.', len) != nullptr) {
        // Dotted text could not tell this label from two; such names are
        // never ours, so they are refused rather than misread.
        return core::Fail(Errc::kCorrupt, "label contains a dot");
      }
      if (!out.empty()) out.push_back('.');
      out.append(label, len);
      at += 1 + len;
    }
  }

 private:
  static std::unexpected<core::Error> Short(std::string_view what) {
    return core::Fail(Errc::kCorrupt, fmt::format("truncated {}", what));
  }

  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

// Expects `rec.type` to be set and `r` to stand at the start of the data; on success `r` stands
// right after it, whatever the type. Names are read through the packet-wide reader because a
// pointer may refer to anything earlier in the packet, not just to this record.
core::Result<void> ParseRdata(Reader& r, std::span<const uint8_t> packet, uint16_t rdlength,
                              Record& rec) {
  const size_t end = r.pos() + rdlength;
  if (r.remaining() < rdlength) return core::Fail(Errc::kCorrupt, "record data past the packet");
  switch (rec.type) {
    case kTypeA:
    case kTypeAaaa: {
      const size_t want = rec.type == kTypeA ? 4 : 16;
      if (rdlength != want) return core::Fail(Errc::kCorrupt, "address of the wrong length");
      std::memcpy(rec.addr.data(), packet.data() + r.pos(), want);
      break;
    }
    case kTypePtr: {
      auto n = r.Name();
      if (!n) return std::unexpected(n.error());
      rec.target = std::move(*n);
      break;
    }
    case kTypeSrv: {
      auto pr = r.U16();
      auto we = r.U16();
      auto po = r.U16();
      // All three reads are tested before any is dereferenced. The position test catches a record
      // that declares fewer than 6 octets, where the reads succeeded by taking bytes of whatever
      // follows.
      if (!pr || !we || !po || r.pos() > end) {
        return core::Fail(Errc::kCorrupt, "truncated service record");
      }
      rec.priority = *pr;
      rec.weight = *we;
      rec.port = *po;
      auto n = r.Name();
      if (!n) return std::unexpected(n.error());
      rec.target = std::move(*n);
      break;
    }
    case kTypeTxt: {
      size_t at = r.pos();
      // Each string is a length octet and its text, so "name=a" takes 7 octets. A zero length
      // yields an empty string, and a record without data yields no strings.
      while (at < end) {
        const size_t len = packet[at];
        if (at + 1 + len > end) return core::Fail(Errc::kCorrupt, "text string past its record");
        rec.txt.emplace_back(reinterpret_cast<const char*>(packet.data() + at + 1), len);
        at += 1 + len;
      }
      break;
    }
    // Other types are not an error: their data is skipped and the record is kept without it, so
    // one unfamiliar record does not cost the rest of the packet.
    default:
      break;
  }
  // A name in the data may be compressed and end before `end`, but it must
  // not run past it.
  if (r.pos() > end) return core::Fail(Errc::kCorrupt, "record data overruns its length");
  // Address and text data were read straight from `packet` without moving `r`, so the skip covers
  // them in full, 4 octets for an IPv4 address. After a name it is normally 0. The check above
  // keeps the subtraction from wrapping.
  const size_t skip = end - r.pos();
  return r.Skip(skip);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

// "ab.local" becomes 2 "ab" 5 "local" 0, 10 octets in all; the count starts at 1 for that closing
// zero. Empty labels as in "a..b" are refused, but a single trailing dot is accepted. After a
// failure `out` may hold part of the name, so the caller must discard it.
core::Result<void> PutName(std::vector<uint8_t>& out, std::string_view name) {
  size_t octets = 1;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) {
      return core::Fail(Errc::kInvalidArgument, fmt::format("bad label in {:?}", name));
    }
    octets += 1 + label.size();
    if (octets > kMaxNameOctets) return core::Fail(Errc::kInvalidArgument, "name too long");
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return {};
}

}  // namespace

// Folds ASCII letters only, as DNS does, and independently of the locale; other octets must match
// exactly.
bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

core::Result<Message> ParseMessage(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacket) return core::Fail(Errc::kCorrupt, "packet too large");
  Reader r(packet);
  Message m;
  uint16_t counts[4];
  {
    auto id = r.U16();
    auto flags = r.U16();
    if (!id || !flags) return core::Fail(Errc::kCorrupt, "truncated header");
    m.id = *id;
    m.flags = *flags;
    for (uint16_t& c : counts) {
      auto v = r.U16();
      if (!v) return core::Fail(Errc::kCorrupt, "truncated header");
      c = *v;
    }
  }
  // Counts are checked before anything is reserved: a 12-byte header may
  // claim 65535 records of each kind.
  if (counts[0] > kMaxQuestions) return core::Fail(Errc::kCorrupt, "too many questions");
  // The answer, authority and additional sections go into one list, in packet order. The browser
  // thus also uses addresses sent as additional records, and `answer_count` tells where the
  // answers end.
  const size_t nrec = size_t{counts[1]} + counts[2] + counts[3];
  if (nrec > kMaxRecords) return core::Fail(Errc::kCorrupt, "too many records");
  m.answer_count = counts[1];
  m.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.Name();
    if (!name) return core::WrapFail(std::move(name.error()), "question");
    auto type = r.U16();
    auto klass = r.U16();
    if (!type || !klass) return core::Fail(Errc::kCorrupt, "question: truncated");
    q.name = std::move(*name);
    q.type = *type;
    // In a question the top class bit asks for a unicast reply; in a record the same bit means
    // cache flush. It is stripped in both places so that `klass` can be compared with plain class
    // values.
    q.unicast_response = (*klass & kClassTopBit) != 0;
    q.klass = *klass & ~kClassTopBit;
    m.questions.push_back(std::move(q));
  }
  m.records.reserve(nrec);
  for (size_t i = 0; i < nrec; ++i) {
    Record rec;
    auto name = r.Name();
    if (!name) return core::WrapFail(std::move(name.error()), "record");
    auto type = r.U16();
    auto klass = r.U16();
    auto ttl = r.U32();
    auto rdlength = r.U16();
    // The four reads are checked together before any is used; a read that fails does not stop the
    // next from being tried.
    if (!type || !klass || !ttl || !rdlength) return core::Fail(Errc::kCorrupt, "record: truncated");
    rec.name = std::move(*name);
    rec.type = *type;
    rec.cache_flush = (*klass & kClassTopBit) != 0;
    rec.klass = *klass & ~kClassTopBit;
    rec.ttl = *ttl;
    if (auto d = ParseRdata(r, packet, *rdlength, rec); !d) {
      return core::WrapFail(std::move(d.error()), fmt::format("record {:?}", rec.name));
    }
    m.records.push_back(std::move(rec));
  }
  return m;
}

// Applies the same count and size limits as ParseMessage. An error returns no bytes at all, so a
// half-written buffer never gets out.
core::Result<std::vector<uint8_t>> BuildMessage(const Message& m) {
  if (m.questions.size() > kMaxQuestions || m.records.size() > kMaxRecords) {
    return core::Fail(Errc::kInvalidArgument, "too many entries");
  }
  std::vector<uint8_t> out;
  out.reserve(512);
  PutU16(out, m.id);
  PutU16(out, m.flags);
  PutU16(out, static_cast<uint16_t>(m.questions.size()));
  // Every record is written as an answer and the other two sections are empty; `m.answer_count` is
  // not consulted.
  PutU16(out, static_cast<uint16_t>(m.records.size()));
  PutU16(out, 0);
  PutU16(out, 0);
  for (const Question& q : m.questions) {
    if (auto n = PutName(out, q.name); !n) return std::unexpected(n.error());
    PutU16(out, q.type);
    PutU16(out, static_cast<uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const Record& rec : m.records) {
    if (auto n = PutName(out, rec.name); !n) return std::unexpected(n.error());
    PutU16(out, rec.type);
    PutU16(out, static_cast<uint16_t>(rec.klass | (rec.cache_flush ? kClassTopBit : 0)));
    PutU32(out, rec.ttl);
    // The length is unknown until the data is written, so two zero octets hold its place. With
    // `len_at` 40 and an IPv4 address the buffer ends at 46, and 46 - 40 - 2 gives the 4 that is
    // patched in below.
    const size_t len_at = out.size();
    PutU16(out, 0);
    switch (rec.type) {
      case kTypeA:
        out.insert(out.end(), rec.addr.begin(), rec.addr.begin() + 4);
        break;
      case kTypeAaaa:
        out.insert(out.end(), rec.addr.begin(), rec.addr.end());
        break;
      case kTypePtr:
        if (auto n = PutName(out, rec.target); !n) return std::unexpected(n.error());
        break;
      case kTypeSrv:
        PutU16(out, rec.priority);
        PutU16(out, rec.weight);
        PutU16(out, rec.port);
        if (auto n = PutName(out, rec.target); !n) return std::unexpected(n.error());
        break;
      case kTypeTxt:
        for (const std::string& s : rec.txt) {
          // The length prefix is a single octet. As "name=" takes 5, a device name over 250 octets
          // makes the whole message fail.
          if (s.size() > 255) return core::Fail(Errc::kInvalidArgument, "text string too long");
          out.push_back(static_cast<uint8_t>(s.size()));
          out.insert(out.end(), s.begin(), s.end());
        }
        // An empty TXT record still holds one empty string (RFC 6763 6.1).
        if (rec.txt.empty()) out.push_back(0);
        break;
      default:
        // Stricter than the parser, which keeps records of other types: a parsed message
        // containing one cannot be written back.
        return core::Fail(Errc::kInvalidArgument, fmt::format("cannot write record type {}", rec.type));
    }
    const size_t rdlength = out.size() - len_at - 2;
    if (rdlength > 0xFFFF) return core::Fail(Errc::kInvalidArgument, "record data too long");
    out[len_at] = static_cast<uint8_t>(rdlength >> 8);
    out[len_at + 1] = static_cast<uint8_t>(rdlength);
  }
  if (out.size() > kMaxPacket) return core::Fail(Errc::kInvalidArgument, "message too large");
  return out;
}

}  // namespace network::mdns
