// A network lab made of namespaces: a LAN, an "internet" segment with our
// discovery server and a STUN server, and homes behind router namespaces
// that masquerade. Everything it creates carries a tag unique to this test
// process and is removed when the Lab object goes, whatever the test did.
//
// Needs root, iproute2 and nftables; the STUN server needs coturn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

// Asserts that a lab step succeeded, with its error text when it did not.
#define LAB_OK(expr)                                   \
  do {                                                 \
    const auto& lab_ok_r = (expr);                     \
    ASSERT_TRUE(lab_ok_r) << lab_ok_r.error().message; \
  } while (0)

namespace lab {

// Why the lab cannot run on this machine, or empty when it can. Tests skip
// with this text.
std::string MissingPrerequisite(bool need_stun_server);

// Runs `cmd` through the shell; its standard output, or an error that quotes
// the command and what it wrote.
core::Result<std::string> Sh(const std::string& cmd);

// Waits until the text `proc` wrote (standard output or error) contains
// `needle`, or `limit` passes.
enum class Stream { kStdout, kStderr };
bool WaitForText(const testing_support::ChildProcess& proc, Stream stream,
                 const std::string& needle, std::chrono::milliseconds limit);
// How often `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle);

class Lab {
 public:
  Lab();
  // Stops every process started here, then deletes the namespaces (which
  // takes their links, bridges and rules with them).
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::filesystem::path& dir() const { return tmp_.path(); }

  // A fresh namespace with loopback up; returns its full (tagged) name.
  core::Result<std::string> AddNamespace(const std::string& role);
  // A veth pair from `ns_a`/`if_a` to `ns_b`/`if_b`, both ends down.
  core::Result<void> Veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
                          const std::string& if_b);
  core::Result<void> Bridge(const std::string& ns, const std::string& bridge);
  core::Result<void> Enslave(const std::string& ns, const std::string& ifname,
                             const std::string& bridge);
  core::Result<void> Address(const std::string& ns, const std::string& ifname,
                             const std::string& cidr);
  core::Result<void> Up(const std::string& ns, const std::string& ifname);
  // Waits until the kernel reports the link operational (for a veth, once
  // both ends are up): a fresh veth drops whatever is sent before that.
  core::Result<void> WaitUp(const std::string& ns, const std::string& ifname);
  core::Result<void> DefaultRoute(const std::string& ns, const std::string& via);
  core::Result<void> Forwarding(const std::string& ns);
  // Loads an nftables rule set into the namespace.
  core::Result<void> Nft(const std::string& ns, const std::string& ruleset);

  // Starts `argv` inside `ns`; output goes to files under dir()/`name`. The
  // Lab stops it at teardown unless the caller did first.
  testing_support::ChildProcess& Spawn(const std::string& ns, const std::string& name,
                                       const std::vector<std::string>& argv);
  // SIGTERM, then SIGKILL when it does not end in time; the exit status.
  std::optional<int> Stop(testing_support::ChildProcess& proc,
                          std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  testing_support::TempDir tmp_;
  std::string tag_;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> procs_;
  int spawned_ = 0;
};

// --- The standard topology ---------------------------------------------

enum class Nat {
  kPortPreserving,  // masquerade keeps the source port where it can: one mapping for every
                    // destination
  kSymmetric,       // a random port for every new flow: a new mapping for every destination
};

struct HomeOptions {
  Nat nat = Nat::kPortPreserving;
  // Inbound packets that belong to no flow the home started are dropped
  // (instead of reaching the router's closed ports, which answer).
  bool drop_unsolicited = true;
  // TCP and UDP to these ports of the public address go to the node.
  std::vector<uint16_t> forwarded_ports;
};

struct Home {
  std::string router, node;  // namespace names
  std::string public_ip;     // the router's internet side
  std::string node_ip;       // 192.168.N.2
};

struct Lan {
  std::string a, b;  // namespace names of the two nodes
  std::string a_ip, b_ip;
};

// The internet segment: one bridge in a namespace of its own, on
// 203.0.113.0/24 (a documentation range that exists only in the lab).
class Internet {
 public:
  explicit Internet(Lab& lab) : lab_(lab) {}
  core::Result<void> Create();

  // A host on the segment with address `ip` (e.g. "203.0.113.10"); its
  // namespace name. Its interface is called "eth0".
  core::Result<std::string> AddHost(const std::string& role, const std::string& ip);
  // A router with its WAN side on the segment and one node behind it.
  core::Result<Home> AddHome(const HomeOptions& options);

 private:
  Lab& lab_;
  std::string bridge_ns_;
  int ports_ = 0;
  int homes_ = 0;
};

// Two nodes on one bridge, 10.77.0.0/24, nothing else.
core::Result<Lan> AddLan(Lab& lab);

// The nftables rule set of a home router whose WAN interface is "wan".
std::string RouterRules(const HomeOptions& options, const std::string& node_ip);

inline constexpr const char* kDiscoveryIp = "203.0.113.10";
inline constexpr const char* kStunIp = "203.0.113.20";
inline constexpr uint16_t kDiscoveryPort = 8080;
inline constexpr uint16_t kStunPort = 3478;
inline constexpr const char* kStunIp2 = "203.0.113.21";

// coturn answering STUN Binding requests only, on kStunPort of kStunIp and
// kStunIp2 (added here to the host `ns`, which has kStunIp), with
// configuration, pid and log files of its own.
core::Result<testing_support::ChildProcess*> StartStunServer(Lab& lab, const std::string& ns);
// tessary-discovery on `ip`:kDiscoveryPort with a data directory of its own.
core::Result<testing_support::ChildProcess*> StartDiscovery(Lab& lab, const std::string& ns,
                                                            const std::string& ip,
                                                            const std::string& binary,
                                                            bool open_presence);

using testing_support::InNamespace;

// Records the TCP payload a namespace's interface sends from `port`: what a
// server there puts on the wire, read by the kernel's packet socket, so
// nothing in the server can hide or add to it.
class TcpCapture {
 public:
  static core::Result<std::unique_ptr<TcpCapture>> Start(const std::string& ns,
                                                         const std::string& ifname,
                                                         uint16_t src_port);
  ~TcpCapture();
  TcpCapture(const TcpCapture&) = delete;
  TcpCapture& operator=(const TcpCapture&) = delete;

  // Everything seen so far, segments appended in arrival order.
  std::string Bytes() const;
  uint64_t size() const { return size_.load(); }

 private:
  TcpCapture() = default;
  void Loop(std::stop_token stop, uint16_t port);

  int fd_ = -1;
  mutable std::mutex mu_;
  std::string bytes_;  // guarded by mu_
  std::atomic<uint64_t> size_{0};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// True when `text` holds `marker` itself or any of its three Base64
// spellings (one per alignment in the encoded stream), which is how a relay
// that carried it in plain text would have sent it.
bool HoldsMarker(const std::string& text, const std::string& marker);
std::string Base64(const std::string& bytes);

}  // namespace lab
