// What this node announces and what it makes of others' announcements, kept
// apart from sockets and threads so that time is passed in and every rule
// can be driven by hand-made packets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "core/types.h"
#include "network/mdns_wire.h"

namespace network {

// A node found on the local link. `addresses` holds IPv4 addresses as text,
// then IPv6 addresses each in brackets ("[fe80::1]"), ready to have ":port"
// appended. A report with `gone` set says the node withdrew its service or
// its records expired; the connection manager may then drop the address.
struct FoundPeer {
  core::PeerId id;     // the service instance name
  std::string name;    // from the "name=" text record, else the instance name
  std::vector<std::string> addresses;
  uint16_t port = 0;   // from the service record
  core::TimePoint last_seen = core::ZeroTime();
  bool gone = false;
  bool operator==(const FoundPeer&) const = default;
};

// The presence record the connection manager takes: status "online", the
// fields above, everything else empty.
core::Peer ToPeer(const FoundPeer& f);

namespace mdns {

inline constexpr std::string_view kServiceType = "_tessary._tcp";
inline constexpr std::string_view kServiceName = "_tessary._tcp.local";
// Shared and unique records alike live two minutes: the browser re-asks well
// within that, and a node that vanishes without a goodbye is forgotten soon.
inline constexpr uint32_t kRecordTtl = 120;

// The name a found service's "name=" text records give it: the value of the
// last one, or `instance` when there is none or its value is empty.
std::string NameFromTxt(const std::vector<std::string>& txt, const std::string& instance);

struct BrowserLimits {
  size_t max_instances = 64;       // services tracked at once; more are ignored
  size_t max_addresses = 8;        // per host and address family
  size_t max_txt_bytes = 1024;     // text records kept per service
  // An unchanged service is reported again at most this often, so a chatty
  // or hostile neighbour cannot flood the consumer with repeats.
  std::chrono::seconds repeat_report{30};
};

// The browse side's cache of "_tessary._tcp" services. Not thread-safe: one
// owner thread calls everything.
class Browser {
 public:
  // `own_instance`: this node's instance name, never reported.
  explicit Browser(std::string own_instance, BrowserLimits limits = {});

  // Takes in the records of one response and returns the services to report:
  // newly complete ones, changed ones, due repeats, and goodbyes.
  std::vector<FoundPeer> HandleResponse(const Message& m, core::TimePoint now);
  // Forgets what expired and reports reported services that went with it.
  std::vector<FoundPeer> Expire(core::TimePoint now);
  // Questions for services whose address or service records are missing.
  std::vector<Question> MissingQuestions() const;

  size_t instance_count() const { return instances_.size(); }
  size_t ignored() const { return ignored_; }

 private:
  struct Addr {
    std::array<uint8_t, 16> bytes{};
    core::TimePoint expiry;
  };
  struct Host {
    std::vector<Addr> v4, v6;
  };
  struct Instance {
    std::string label;  // the instance name itself
    core::TimePoint ptr_expiry{};
    std::optional<core::TimePoint> srv_expiry{};
    std::string host{};
    uint16_t port = 0;
    std::vector<std::string> txt{};
    std::optional<FoundPeer> reported{};
    core::TimePoint reported_at{};
  };

  std::optional<FoundPeer> Build(const Instance& in, core::TimePoint now) const;
  FoundPeer Gone(const Instance& in, core::TimePoint now) const;
  void StoreAddress(const Record& r, core::TimePoint now);

  const std::string own_instance_;
  const BrowserLimits limits_;
  std::map<std::string, Instance> instances_;  // by lower-case label
  std::map<std::string, Host> hosts_;          // by lower-case host name
  size_t ignored_ = 0;
};

// What this node announces.
struct ServiceInfo {
  std::string instance;     // this node's PeerID
  std::string device_name;  // into "name="
  uint16_t port = 0;
  std::vector<std::array<uint8_t, 4>> v4{};
  std::vector<std::array<uint8_t, 16>> v6{};
};

// Answers queries for this node's service, with limits: each interface gets
// the same answer at most once a second (RFC 6762 section 6), and all
// interfaces together at most kMaxAnswersPerSecond, so a flood of queries
// cannot make this node flood the link.
class Responder {
 public:
  static constexpr int kMaxAnswersPerSecond = 20;

  explicit Responder(ServiceInfo info);

  // The full record set: PTR, SRV, TXT ("name=" then "id="), A, AAAA. With
  // ttl 0 it is the goodbye.
  Message Announcement(uint32_t ttl) const;
  // The answer to `query` arriving on interface `ifindex`, or nothing when
  // the query is not for us, its known answers cover ours, or a limit holds.
  std::optional<Message> Answer(const Message& query, int ifindex, core::TimePoint now);

  std::string instance_name() const;
  std::string host_name() const;
  void set_addresses(std::vector<std::array<uint8_t, 4>> v4,
                     std::vector<std::array<uint8_t, 16>> v6);

 private:
  ServiceInfo info_;
  std::map<std::pair<int, int>, core::TimePoint> last_answer_;  // (ifindex, kind)
  core::TimePoint window_start_;
  int answers_in_window_ = 0;
};

// The browse query: PTR for the service, plus `extra`.
Message BrowseQuery(std::vector<Question> extra);

}  // namespace mdns
}  // namespace network
