/*
 * Keeps a time-limited cache of neighbours' service records and turns it into peer reports, and
 * composes this node's own announcements, answers and browse queries. On the browse side a pointer
 * record creates an instance, its service record names a host, and address records fill that host;
 * a report comes out once the three are joined. Stale entries count as present until Expire runs,
 * because the other methods do not check lifetimes, so the owner has to call it regularly. On the
 * answer side a query is reduced to a set of record kinds, held against two rate limits and
 * written out by the same helper that makes announcements.
 */
#include "network/mdns_browser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace network {

// The status is "online" even when `gone` is set, so a caller has to handle goodbyes before
// converting.
core::Peer ToPeer(const FoundPeer& f) {
  core::Peer p;
  p.id = f.id;
  p.name = f.name;
  p.addresses = f.addresses;
  p.status = "online";
  p.last_seen = f.last_seen;
  return p;
}

namespace mdns {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII octet can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "<label>._tessary._tcp.local" -> "<label>"; empty when it is not one.
std::string InstanceLabel(std::string_view full) {
  // The leading dot is part of the suffix, so a name that merely ends in the service text without
  // a label boundary is not taken. The label keeps its case: "Ab1._TESSARY._tcp.local" gives
  // "Ab1", and callers lower it for the map key.
  const std::string suffix = std::string(".") + std::string(kServiceName);
  if (full.size() <= suffix.size()) return {};
  if (!NameEquals(full.substr(full.size() - suffix.size()), suffix)) return {};
  std::string_view label = full.substr(0, full.size() - suffix.size());
  if (label.find('.') != std::string_view::npos) return {};
  return std::string(label);
}

// For AF_INET only the first four octets are read, which is where IPv4 addresses sit in the
// 16-octet array.
std::string AddrText(const std::array<uint8_t, 16>& a, int family) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, a.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

core::TimePoint ExpiryOf(uint32_t ttl, core::TimePoint now) {
  // A hostile TTL of years must not keep a record forever; the cap is the
  // longest lifetime RFC 6762 suggests for any record.
  constexpr uint32_t kMaxTtl = 75 * 60;
  // A TTL of 120 expires two minutes from now; one of 86400 is cut to 4500 seconds.
  return now + std::chrono::seconds(std::min(ttl, kMaxTtl));
}

}  // namespace

std::string NameFromTxt(const std::vector<std::string>& txt, const std::string& instance) {
  std::string name;
  for (const std::string& t : txt) {
    // There is no break, so a later entry overrides an earlier one: "name=a" followed by "name="
    // ends with the instance name.
    if (t.size() >= 5 && t.compare(0, 5, "name=") == 0) name = t.substr(5);
  }
  return name.empty() ? instance : name;
}

Browser::Browser(std::string own_instance, BrowserLimits limits)
    : own_instance_(std::move(own_instance)), limits_(limits) {}

// Addresses are kept only for hosts that some service record has already named, so unrelated
// address records on the link take no memory. A known address has its expiry renewed, and that
// works even when the list is full; only a new address counts against the limit.
void Browser::StoreAddress(const Record& r, core::TimePoint now) {
  auto it = hosts_.find(Lower(r.name));
  if (it == hosts_.end()) return;
  auto& list = r.type == kTypeA ? it->second.v4 : it->second.v6;
  const size_t n = r.type == kTypeA ? 4 : 16;
  // Only the first `n` octets are compared, four for IPv4, so whatever follows them in the array
  // has no influence.
  auto same = [&](const Addr& a) { return std::equal(a.bytes.begin(), a.bytes.begin() + n, r.addr.begin()); };
  auto found = std::find_if(list.begin(), list.end(), same);
  if (r.ttl == 0) {
    if (found != list.end()) list.erase(found);
    return;
  }
  if (found != list.end()) {
    found->expiry = ExpiryOf(r.ttl, now);
  } else if (list.size() < limits_.max_addresses) {
    list.push_back(Addr{r.addr, ExpiryOf(r.ttl, now)});
  } else {
    ++ignored_;
  }
}

std::vector<FoundPeer> Browser::HandleResponse(const Message& m, core::TimePoint now) {
  std::vector<FoundPeer> out;
  std::vector<std::string> touched;
  // Collects each affected key once. Reports are built after all records are in, so one packet
  // yields at most one report per service from the final loop, however many of its records
  // changed.
  auto touch = [&](const std::string& key) {
    if (std::find(touched.begin(), touched.end(), key) == touched.end()) touched.push_back(key);
  };
  // The goodbye is made before the erase because it is built from the entry. A service that was
  // never reported disappears silently. The iterator is invalid afterwards, so both callers move
  // on to the next record at once.
  auto forget = [&](std::map<std::string, Instance>::iterator it) {
    if (it->second.reported) out.push_back(Gone(it->second, now));
    instances_.erase(it);
  };

  // Pointers first, so service and address records in the same packet find
  // the instance they belong to.
  for (const Record& r : m.records) {
    if (r.type != kTypePtr || !NameEquals(r.name, kServiceName)) continue;
    const std::string label = InstanceLabel(r.target);
    // Since this node's own pointer never creates an entry, its service and text records find
    // nothing in the second loop and are dropped there too.
    if (label.empty() || label == own_instance_) continue;
    const std::string key = Lower(label);
    auto it = instances_.find(key);
    if (r.ttl == 0) {
      if (it != instances_.end()) forget(it);
      continue;
    }
    if (it == instances_.end()) {
      // The cap applies to new labels only; services already tracked are still refreshed when the
      // map is full.
      if (instances_.size() >= limits_.max_instances) {
        ++ignored_;
        continue;
      }
      // The new entry has no service expiry yet. Until that record arrives Build returns nothing
      // for it, and MissingQuestions asks for it.
      it = instances_.emplace(key, Instance{.label = label}).first;
    }
    it->second.ptr_expiry = ExpiryOf(r.ttl, now);
    touch(key);
  }
  for (const Record& r : m.records) {
    if (r.type != kTypeSrv && r.type != kTypeTxt) continue;
    const std::string label = InstanceLabel(r.name);
    if (label.empty()) continue;
    auto it = instances_.find(Lower(label));
    if (it == instances_.end()) continue;
    Instance& in = it->second;
    if (r.type == kTypeSrv) {
      if (r.ttl == 0) {
        // Withdrawing the service record drops the whole instance, just as withdrawing the pointer
        // does. In a full goodbye the pointer has already removed it, so this record finds no
        // entry and no second report is made.
        forget(it);
        continue;
      }
      in.srv_expiry = ExpiryOf(r.ttl, now);
      in.host = Lower(r.target);
      in.port = r.port;
      // The bare subscript creates an empty host entry, without which StoreAddress would ignore
      // the addresses that follow. At the cap only hosts already present pass.
      if (hosts_.size() < limits_.max_instances || hosts_.contains(in.host)) hosts_[in.host];
    } else {
      size_t bytes = 0;
      std::vector<std::string> kept;
      for (const std::string& t : r.txt) {
        // Whole strings are kept up to the limit and the rest is dropped. With 1024, four strings
        // of 255 octets make 1020 and stay; a fifth of 10 would make 1030 and ends the loop.
        if ((bytes += t.size()) > limits_.max_txt_bytes) break;
        kept.push_back(t);
      }
      in.txt = std::move(kept);
    }
    touch(it->first);
  }
  // A cache-flush address record replaces what was known for that host and
  // family (RFC 6762 section 10.2): a node that changed address is not
  // dialled at the old one until it expires.
  for (const Record& r : m.records) {
    if ((r.type != kTypeA && r.type != kTypeAaaa) || !r.cache_flush) continue;
    auto h = hosts_.find(Lower(r.name));
    if (h != hosts_.end()) (r.type == kTypeA ? h->second.v4 : h->second.v6).clear();
  }
  for (const Record& r : m.records) {
    if (r.type != kTypeA && r.type != kTypeAaaa) continue;
    StoreAddress(r, now);
    // Several services may share a host, so an address record touches each instance that points at
    // it.
    for (auto& [key, in] : instances_) {
      if (NameEquals(in.host, r.name)) touch(key);
    }
  }

  for (const std::string& key : touched) {
    auto it = instances_.find(key);
    // A key touched by its pointer may have been forgotten by a service goodbye later in the same
    // packet.
    if (it == instances_.end()) continue;
    Instance& in = it->second;
    std::optional<FoundPeer> peer = Build(in, now);
    if (!peer) continue;
    // The fields are compared one by one because `last_seen` is new in every build and would make
    // each report look changed. The first test also guards the dereferences after it.
    const bool changed = !in.reported || in.reported->name != peer->name ||
                         in.reported->addresses != peer->addresses || in.reported->port != peer->port;
    // With the default of 30 seconds, a service reported at 0 s and heard unchanged at 12 s stays
    // quiet; heard again at 31 s it is repeated. A change goes out at once.
    if (!changed && now - in.reported_at < limits_.repeat_report) continue;
    in.reported = *peer;
    in.reported_at = now;
    out.push_back(std::move(*peer));
  }
  return out;
}

// Needs a service record and at least one address. Text records are optional, since the name falls
// back to the label.
std::optional<FoundPeer> Browser::Build(const Instance& in, core::TimePoint now) const {
  if (!in.srv_expiry) return std::nullopt;
  auto h = hosts_.find(in.host);
  if (h == hosts_.end()) return std::nullopt;
  FoundPeer p;
  p.id = core::PeerId(in.label);
  p.name = NameFromTxt(in.txt, in.label);
  p.port = in.port;
  p.last_seen = now;
  for (const Addr& a : h->second.v4) p.addresses.push_back(AddrText(a.bytes, AF_INET));
  for (const Addr& a : h->second.v6) p.addresses.push_back(fmt::format("[{}]", AddrText(a.bytes, AF_INET6)));
  if (p.addresses.empty()) return std::nullopt;
  return p;
}

FoundPeer Browser::Gone(const Instance& in, core::TimePoint now) const {
  // Starts from the last report rather than the current cache, so the goodbye carries the
  // addresses the consumer was given.
  FoundPeer p = in.reported.value_or(FoundPeer{});
  p.id = core::PeerId(in.label);
  p.last_seen = now;
  p.gone = true;
  return p;
}

// The order matters: hosts are swept last, when it is known which instances still refer to them. A
// service whose addresses all expired is not reported as gone; its host stays, empty, and
// MissingQuestions asks for the addresses again.
std::vector<FoundPeer> Browser::Expire(core::TimePoint now) {
  std::vector<FoundPeer> out;
  for (auto& [host, h] : hosts_) {
    std::erase_if(h.v4, [&](const Addr& a) { return a.expiry <= now; });
    std::erase_if(h.v6, [&](const Addr& a) { return a.expiry <= now; });
  }
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& in = it->second;
    // An instance still waiting for its service record is not expired by this test; it lives as
    // long as its pointer.
    const bool srv_expired = in.srv_expiry && *in.srv_expiry <= now;
    if (in.ptr_expiry <= now || srv_expired) {
      if (in.reported) out.push_back(Gone(in, now));
      it = instances_.erase(it);
      continue;
    }
    ++it;
  }
  std::erase_if(hosts_, [&](const auto& kv) {
    return std::none_of(instances_.begin(), instances_.end(),
                        [&](const auto& in) { return in.second.host == kv.first; });
  });
  return out;
}

std::vector<Question> Browser::MissingQuestions() const {
  std::vector<Question> qs;
  for (const auto& [key, in] : instances_) {
    // One instance can add two questions, so room for two is required before each.
    if (qs.size() + 2 > kMaxQuestions) break;
    if (!in.srv_expiry) {
      // Type ANY fetches everything in one round: Responder answers it with service, text and
      // address records.
      qs.push_back({.name = in.label + "." + std::string(kServiceName), .type = kTypeAny});
      continue;
    }
    auto h = hosts_.find(in.host);
    if (h == hosts_.end() || (h->second.v4.empty() && h->second.v6.empty())) {
      qs.push_back({.name = in.host, .type = kTypeA});
      qs.push_back({.name = in.host, .type = kTypeAaaa});
    }
  }
  return qs;
}

Responder::Responder(ServiceInfo info) : info_(std::move(info)) {}

// The instance must not contain a dot. PutName splits at dots and would write two labels, and
// InstanceLabel on the receiving side refuses such a name.
std::string Responder::instance_name() const {
  return info_.instance + "." + std::string(kServiceName);
}
std::string Responder::host_name() const { return info_.instance + ".local"; }

void Responder::set_addresses(std::vector<std::array<uint8_t, 4>> v4,
                              std::vector<std::array<uint8_t, 16>> v6) {
  info_.v4 = std::move(v4);
  info_.v6 = std::move(v6);
}

namespace {

// Bit values, so that one query can ask for several kinds; the combined mask is also part of the
// rate limit key.
enum Kind { kKindPtr = 1, kKindService = 2, kKindAddress = 4 };

void AddRecords(const ServiceInfo& info, const std::string& instance, const std::string& host,
                int kinds, uint32_t ttl, std::vector<Record>& out) {
  if (kinds & kKindPtr) {
    // No cache-flush bit here: every node offering the service has a pointer under this same name,
    // and flushing would tell listeners to discard the others' pointers. The records below belong
    // to this node alone and do set it.
    out.push_back({.name = std::string(kServiceName), .type = kTypePtr, .ttl = ttl, .target = instance});
  }
  if (kinds & kKindService) {
    out.push_back({.name = instance, .type = kTypeSrv, .cache_flush = true, .ttl = ttl,
                   .target = host, .port = info.port});
    out.push_back({.name = instance, .type = kTypeTxt, .cache_flush = true, .ttl = ttl,
                   .txt = {"name=" + info.device_name, "id=" + info.instance}});
  }
  if (kinds & kKindAddress) {
    constexpr size_t kMaxEach = 8;  // keeps the message well under one datagram
    for (size_t i = 0; i < info.v4.size() && i < kMaxEach; ++i) {
      Record r{.name = host, .type = kTypeA, .cache_flush = true, .ttl = ttl};
      std::copy(info.v4[i].begin(), info.v4[i].end(), r.addr.begin());
      out.push_back(std::move(r));
    }
    for (size_t i = 0; i < info.v6.size() && i < kMaxEach; ++i) {
      out.push_back({.name = host, .type = kTypeAaaa, .cache_flush = true, .ttl = ttl, .addr = info.v6[i]});
    }
  }
}

}  // namespace

// Bypasses the limits in Answer and does not count towards them, so pacing announcements is up to
// the caller.
Message Responder::Announcement(uint32_t ttl) const {
  Message m;
  m.flags = kFlagResponse;
  AddRecords(info_, instance_name(), host_name(), kKindPtr | kKindService | kKindAddress, ttl,
             m.records);
  m.answer_count = static_cast<uint16_t>(m.records.size());
  return m;
}

std::optional<Message> Responder::Answer(const Message& query, int ifindex, core::TimePoint now) {
  if (query.is_response()) return std::nullopt;
  const std::string instance = instance_name();
  const std::string host = host_name();
  bool ptr_asked = false;
  int kinds = 0;
  for (const Question& q : query.questions) {
    // DNS uses the same number for "any" as a class and as a type, hence the type constant in a
    // class test.
    if (q.klass != kClassIn && q.klass != kTypeAny) continue;
    if (NameEquals(q.name, kServiceName) && (q.type == kTypePtr || q.type == kTypeAny)) {
      ptr_asked = true;
    } else if (NameEquals(q.name, instance) &&
               (q.type == kTypeSrv || q.type == kTypeTxt || q.type == kTypeAny)) {
      kinds |= kKindService | kKindAddress;
    } else if (NameEquals(q.name, host) &&
               (q.type == kTypeA || q.type == kTypeAaaa || q.type == kTypeAny)) {
      kinds |= kKindAddress;
    }
  }
  // Known-answer suppression (RFC 6762 section 7.1): a querier that already
  // holds our pointer with at least half its lifetime left needs no answer
  // to its browse question.
  for (const Record& r : query.records) {
    // Half of 120 is 60: a known answer with 60 seconds left suppresses the reply, one with 59
    // does not. Only the browse question is affected; a host question in the same query is still
    // answered.
    if (r.type == kTypePtr && NameEquals(r.name, kServiceName) && NameEquals(r.target, instance) &&
        r.ttl >= kRecordTtl / 2) {
      ptr_asked = false;
    }
  }
  if (ptr_asked) kinds |= kKindPtr | kKindService | kKindAddress;
  if (kinds == 0) return std::nullopt;

  auto& last = last_answer_[{ifindex, kinds}];
  // A default time point marks a combination that was never answered. `last` is written only when
  // an answer goes out, so refused queries do not prolong the wait.
  if (last != core::TimePoint{} && now - last < std::chrono::seconds(1)) return std::nullopt;
  // One window is shared by all interfaces. If it opened at 10.0 s and 20 answers have gone out by
  // 10.4 s, a query at 10.9 s gets nothing and one at 11.0 s opens a new window.
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    answers_in_window_ = 0;
  }
  if (answers_in_window_ >= kMaxAnswersPerSecond) return std::nullopt;
  ++answers_in_window_;
  last = now;
  if (last_answer_.size() > 256) {
    // Interface indexes are few; this only guards against growth over a
    // very long life.
    std::erase_if(last_answer_, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(1); });
  }

  Message m;
  m.flags = kFlagResponse;
  AddRecords(info_, instance, host, kinds, kRecordTtl, m.records);
  m.answer_count = static_cast<uint16_t>(m.records.size());
  return m;
}

// The browse question takes the first slot and surplus extras are dropped, because BuildMessage
// refuses a message with more than kMaxQuestions.
Message BrowseQuery(std::vector<Question> extra) {
  Message m;
  m.questions.push_back({.name = std::string(kServiceName), .type = kTypePtr});
  for (Question& q : extra) {
    if (m.questions.size() >= kMaxQuestions) break;
    m.questions.push_back(std::move(q));
  }
  return m;
}

}  // namespace mdns
}  // namespace network
