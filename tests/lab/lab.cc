/*
 * Builds small networks out of Linux network namespaces and runs programs inside them. A Lab owns
 * the namespaces and processes and drives the system tools through shell commands; the topology
 * functions combine its steps into public hosts, homes behind NAT and a plain LAN.
 * Internet::Create has to come first, since hosts and homes plug into its bridge. A failed step
 * returns an error and leaves what already exists to the Lab's destructor. The capture records the
 * TCP payload a program sends, and HoldsMarker looks for a known text in such bytes, plain or in
 * Base64.
 */
#include "lab/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace lab {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

// The shell's exit status is the answer: `command -v` succeeds only for a name it can resolve. The
// name goes into the command line unquoted, so it must be a plain word.
bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Together with the process id this makes the tag unique, for example "tl1234x0" and then
// "tl1234x1", so several labs, or several test processes, can exist side by side.
std::atomic<int> lab_count{0};

}  // namespace

// An empty string means that everything needed is there; otherwise the text names the first thing
// missing. The STUN server counts only for callers that want one.
std::string MissingPrerequisite(bool need_stun_server) {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (!Have("ip")) return "needs iproute2 (ip)";
  if (!Have("nft")) return "needs nftables (nft)";
  if (need_stun_server && !Have("turnserver")) return "needs coturn (turnserver)";
  return "";
}

// Runs the command through the shell with stderr joined to stdout, so a failure carries the tool's
// own message. On success the output is returned as printed, trailing newline included. Callers
// build the command from plain strings, so arguments must not need quoting.
core::Result<std::string> Sh(const std::string& cmd) {
  FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return core::Fail(core::Errc::kIo, "cannot run: " + cmd);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // The wait status is nonzero for a failing exit code as well as for death by a signal.
  const int status = ::pclose(pipe);
  if (status != 0) return core::Fail(core::Errc::kIo, "'" + cmd + "' failed: " + out);
  return out;
}

// Looks through the whole output on every poll, so text printed before the call is found at once.
bool WaitForText(const ChildProcess& proc, Stream stream, const std::string& needle,
                 std::chrono::milliseconds limit) {
  return testing_support::WaitUntil(
      [&] {
        return (stream == Stream::kStdout ? proc.Stdout() : proc.Stderr()).find(needle) !=
               std::string::npos;
      },
      limit);
}

// Counts occurrences that do not overlap: "aa" occurs twice in "aaaa". The needle must not be
// empty, because the search moves on by its length.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// --- Lab -------------------------------------------------------------------

Lab::Lab() : tag_("tl" + std::to_string(::getpid()) + "x" + std::to_string(lab_count++)) {}

// Takes everything down in reverse order, processes first: a namespace stays alive as long as a
// process runs in it, even after its name has been deleted.
Lab::~Lab() {
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) Stop(**it, 5s);
  procs_.clear();
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    // A namespace that will not go is a leak the next run would trip over;
    // say so where the test log shows it.
    if (auto r = Sh("ip netns del " + *it); !r)
      std::fprintf(stderr, "lab teardown: %s\n", r.error().message.c_str());
  }
}

// The role must be new within this Lab, since creating a namespace whose name exists fails.
core::Result<std::string> Lab::AddNamespace(const std::string& role) {
  const std::string name = tag_ + role;
  if (auto r = Sh("ip netns add " + name); !r) return std::unexpected(r.error());
  // Recorded before the loopback step, so the destructor removes the namespace even if that step
  // fails.
  namespaces_.push_back(name);
  if (auto r = Sh("ip -n " + name + " link set lo up"); !r) return std::unexpected(r.error());
  return name;
}

// Creates both ends in one command, each directly in its own namespace. Interface names therefore
// only have to be unique per namespace, and every host can call its end "eth0". Both ends start
// out down.
core::Result<void> Lab::Veth(const std::string& ns_a, const std::string& if_a,
                             const std::string& ns_b, const std::string& if_b) {
  auto r =
      Sh("ip -n " + ns_a + " link add " + if_a + " type veth peer name " + if_b + " netns " + ns_b);
  if (!r) return std::unexpected(r.error());
  return {};
}

core::Result<void> Lab::Bridge(const std::string& ns, const std::string& bridge) {
  if (auto r = Sh("ip -n " + ns + " link add " + bridge + " type bridge"); !r)
    return std::unexpected(r.error());
  // A new port would otherwise wait out the forwarding delay before it carries frames.
  if (auto r =
          Sh("ip -n " + ns + " link set " + bridge + " type bridge forward_delay 0 stp_state 0");
      !r) {
    return std::unexpected(r.error());
  }
  // A bridge reports itself down until one of its ports is up: no wait here.
  if (auto r = Sh("ip -n " + ns + " link set " + bridge + " up"); !r)
    return std::unexpected(r.error());
  return {};
}

// The interface and the bridge must be in the same namespace.
core::Result<void> Lab::Enslave(const std::string& ns, const std::string& ifname,
                                const std::string& bridge) {
  if (auto r = Sh("ip -n " + ns + " link set " + ifname + " master " + bridge); !r)
    return std::unexpected(r.error());
  return {};
}

// The prefix length also gives the namespace a route to its neighbours. An interface can hold
// several addresses; the STUN server's namespace gets a second one this way.
core::Result<void> Lab::Address(const std::string& ns, const std::string& ifname,
                                const std::string& cidr) {
  if (auto r = Sh("ip -n " + ns + " addr add " + cidr + " dev " + ifname); !r)
    return std::unexpected(r.error());
  return {};
}

core::Result<void> Lab::Up(const std::string& ns, const std::string& ifname) {
  if (auto r = Sh("ip -n " + ns + " link set " + ifname + " up"); !r)
    return std::unexpected(r.error());
  return {};
}

// Waits for the state the kernel reports, which is more than having been switched on: one end of a
// veth pair reads UP only when the other end is up too. Call Up on both ends first. A failing
// query counts as not yet up and is retried.
core::Result<void> Lab::WaitUp(const std::string& ns, const std::string& ifname) {
  const bool up = testing_support::WaitUntil(
      [&] {
        auto out = Sh("ip -n " + ns + " -o link show " + ifname);
        return out && out->find("state UP") != std::string::npos;
      },
      5s);
  if (!up) return core::Fail(core::Errc::kIo, ifname + " in " + ns + " never came up");
  return {};
}

// The kernel accepts the route only if it can already reach the gateway, so the interface needs
// its address and must be up.
core::Result<void> Lab::DefaultRoute(const std::string& ns, const std::string& via) {
  if (auto r = Sh("ip -n " + ns + " route add default via " + via); !r)
    return std::unexpected(r.error());
  return {};
}

// The setting belongs to the network namespace, so the host's own forwarding stays as it was.
core::Result<void> Lab::Forwarding(const std::string& ns) {
  if (auto r = Sh("ip netns exec " + ns + " sysctl -qw net.ipv4.ip_forward=1"); !r)
    return std::unexpected(r.error());
  return {};
}

// Passing the rules in a file keeps their quotes, braces and newlines away from the shell. The
// file number comes from the counter Spawn uses, so names do not repeat within a Lab.
core::Result<void> Lab::Nft(const std::string& ns, const std::string& ruleset) {
  const auto file = tmp_.path() / (ns + std::to_string(spawned_++) + ".nft");
  testing_support::WriteFile(file, ruleset);
  if (auto r = Sh("ip netns exec " + ns + " nft -f " + file.string()); !r)
    return std::unexpected(r.error());
  return {};
}

// The returned reference stays valid while more processes are added, because the vector holds
// pointers; the Lab keeps the process until its own destruction. `name` only labels the output
// directory.
ChildProcess& Lab::Spawn(const std::string& ns, const std::string& name,
                         const std::vector<std::string>& argv) {
  const auto out = tmp_.path() / ("proc-" + name + "-" + std::to_string(spawned_++));
  std::filesystem::create_directories(out);
  // `env` finds `ip` through PATH. Both replace themselves with the next program, so a signal sent
  // to this child reaches the program itself and not a wrapper.
  std::vector<std::string> full = {"/usr/bin/env", "ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  procs_.push_back(std::make_unique<ChildProcess>(full, std::map<std::string, std::string>{}, out));
  return *procs_.back();
}

// Asks first and kills after the grace period. The result is empty only if the process has not
// ended 10 s after the kill. It stays in the Lab's list, so the destructor comes past it again.
std::optional<int> Lab::Stop(ChildProcess& proc, std::chrono::milliseconds grace) {
  proc.Signal(SIGTERM);
  if (auto status = proc.Wait(grace)) return status;
  proc.Signal(SIGKILL);
  return proc.Wait(10s);
}

// --- Topology --------------------------------------------------------------

core::Result<void> Internet::Create() {
  auto ns = lab_.AddNamespace("inet");
  if (!ns) return std::unexpected(ns.error());
  // The bridge has a namespace to itself and no address: it only switches frames between the ports
  // that AddHost and AddHome plug in.
  bridge_ns_ = *ns;
  return lab_.Bridge(bridge_ns_, "br0");
}

// Adds a host directly on the public bridge. No route is set up beyond its /24, so the address
// must lie in the same /24 as whatever it is to talk to.
core::Result<std::string> Internet::AddHost(const std::string& role, const std::string& ip) {
  auto ns = lab_.AddNamespace(role);
  if (!ns) return std::unexpected(ns.error());
  // The counter is shared with AddHome, so the bridge's ports p0, p1 and so on never clash.
  const std::string port = "p" + std::to_string(ports_++);
  if (auto r = lab_.Veth(*ns, "eth0", bridge_ns_, port); !r) return std::unexpected(r.error());
  if (auto r = lab_.Enslave(bridge_ns_, port, "br0"); !r) return std::unexpected(r.error());
  if (auto r = lab_.Address(*ns, "eth0", ip + "/24"); !r) return std::unexpected(r.error());
  // The calls inside the braces all run, in this order, before the loop looks at the first result;
  // the loop then returns the earliest error. Both ends are switched on before either is waited
  // for.
  for (auto r : {lab_.Up(bridge_ns_, port), lab_.Up(*ns, "eth0"), lab_.WaitUp(bridge_ns_, port),
                 lab_.WaitUp(*ns, "eth0")}) {
    if (!r) return std::unexpected(r.error());
  }
  return *ns;
}

std::string RouterRules(const HomeOptions& o, const std::string& node_ip) {
  std::string forwards;
  for (uint16_t p : o.forwarded_ports) {
    const std::string port = std::to_string(p);
    forwards += "    iifname \"wan\" tcp dport " + port + " dnat to " + node_ip + ":" + port + "\n";
    forwards += "    iifname \"wan\" udp dport " + port + " dnat to " + node_ip + ":" + port + "\n";
  }
  // Plain masquerading keeps the source port where it is free, so a node's socket usually shows
  // the same public port to every destination. With "fully-random" each new connection gets a
  // random port, so two destinations see different ones, as behind a symmetric NAT.
  std::string rules =
      "table ip nat {\n"
      "  chain prerouting {\n"
      "    type nat hook prerouting priority dstnat; policy accept;\n" +
      forwards +
      "  }\n"
      "  chain postrouting {\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"wan\" masquerade" +
      std::string(o.nat == Nat::kSymmetric ? " fully-random" : "") +
      "\n"
      "  }\n"
      "}\n";
  // The input chain covers packets for the router itself, the forward chain those going through to
  // the node. Replies to connections opened from inside pass, and so do packets that a port
  // forward redirected; without the "dnat" rule the forwarded ports would be closed. The accepting
  // rules must stand before the drop.
  if (o.drop_unsolicited) {
    rules +=
        "table inet filter {\n"
        "  chain input {\n"
        "    type filter hook input priority filter; policy accept;\n"
        "    iifname \"wan\" ct state established,related accept\n"
        "    iifname \"wan\" drop\n"
        "  }\n"
        "  chain forward {\n"
        "    type filter hook forward priority filter; policy accept;\n"
        "    iifname \"wan\" ct state established,related accept\n"
        "    iifname \"wan\" ct status dnat accept\n"
        "    iifname \"wan\" drop\n"
        "  }\n"
        "}\n";
  }
  return rules;
}

core::Result<Home> Internet::AddHome(const HomeOptions& options) {
  const int n = ++homes_;
  Home home;
  home.public_ip = "203.0.113." + std::to_string(100 + n);
  home.node_ip = "192.168." + std::to_string(n) + ".2";
  const std::string gateway = "192.168." + std::to_string(n) + ".1";
  auto router = lab_.AddNamespace("r" + std::to_string(n));
  if (!router) return std::unexpected(router.error());
  auto node = lab_.AddNamespace("h" + std::to_string(n));
  if (!node) return std::unexpected(node.error());
  home.router = *router;
  home.node = *node;
  const std::string port = "p" + std::to_string(ports_++);
  // As in AddHost, every call runs before the first result is checked. The order matters: pairs
  // exist before they get addresses, the NAT rules are loaded before the links come up so that no
  // traffic passes the router without them, and the default route comes last because it needs a
  // reachable gateway.
  for (auto r :
       {lab_.Veth(home.router, "wan", bridge_ns_, port), lab_.Enslave(bridge_ns_, port, "br0"),
        lab_.Address(home.router, "wan", home.public_ip + "/24"),
        lab_.Veth(home.router, "lan", home.node, "eth0"),
        lab_.Address(home.router, "lan", gateway + "/24"),
        lab_.Address(home.node, "eth0", home.node_ip + "/24"), lab_.Forwarding(home.router),
        lab_.Nft(home.router, RouterRules(options, home.node_ip)), lab_.Up(bridge_ns_, port),
        lab_.Up(home.router, "wan"), lab_.Up(home.router, "lan"), lab_.Up(home.node, "eth0"),
        lab_.WaitUp(bridge_ns_, port), lab_.WaitUp(home.router, "wan"),
        lab_.WaitUp(home.router, "lan"), lab_.WaitUp(home.node, "eth0"),
        lab_.DefaultRoute(home.node, gateway)}) {
    if (!r) return std::unexpected(r.error());
  }
  return home;
}

// Two nodes on one bridge with no router and no default route, so they reach only each other. The
// namespace roles are fixed, which allows one such LAN per Lab.
core::Result<Lan> AddLan(Lab& lab) {
  auto sw = lab.AddNamespace("lan");
  if (!sw) return std::unexpected(sw.error());
  Lan lan;
  lan.a_ip = "10.77.0.2";
  lan.b_ip = "10.77.0.3";
  auto a = lab.AddNamespace("la");
  if (!a) return std::unexpected(a.error());
  auto b = lab.AddNamespace("lb");
  if (!b) return std::unexpected(b.error());
  lan.a = *a;
  lan.b = *b;
  if (auto r = lab.Bridge(*sw, "br0"); !r) return std::unexpected(r.error());
  for (auto [ns, port, ip] :
       {std::tuple{lan.a, "pa", lan.a_ip}, std::tuple{lan.b, "pb", lan.b_ip}}) {
    for (auto r : {lab.Veth(ns, "eth0", *sw, port), lab.Enslave(*sw, port, "br0"),
                   lab.Address(ns, "eth0", ip + "/24"), lab.Up(*sw, port), lab.Up(ns, "eth0"),
                   lab.WaitUp(*sw, port), lab.WaitUp(ns, "eth0")}) {
      if (!r) return std::unexpected(r.error());
    }
  }
  return lan;
}

// The namespace must already have an "eth0" that carries kStunIp, as AddHost sets up; the second
// address is added here. With two addresses a client can compare the public port it gets towards
// each and so tell the kinds of NAT apart. The returned process belongs to the Lab.
core::Result<ChildProcess*> StartStunServer(Lab& lab, const std::string& ns) {
  const auto dir = lab.dir() / ("coturn-" + ns);
  std::filesystem::create_directories(dir);
  if (auto r = lab.Address(ns, "eth0", std::string(kStunIp2) + "/24"); !r)
    return std::unexpected(r.error());
  // An empty configuration file of its own keeps coturn away from
  // /etc/turnserver.conf; the database, pid and log files live here too.
  testing_support::WriteFile(dir / "turnserver.conf", "");
  ChildProcess& p = lab.Spawn(ns, "coturn",
                              {"turnserver",
                               "-c",
                               (dir / "turnserver.conf").string(),
                               "--stun-only",
                               "--no-cli",
                               "--no-tls",
                               "--no-dtls",
                               "--listening-ip",
                               kStunIp,
                               "--listening-ip",
                               kStunIp2,
                               "--listening-port",
                               std::to_string(kStunPort),
                               "--pidfile",
                               (dir / "turnserver.pid").string(),
                               "--log-file",
                               (dir / "turnserver.log").string(),
                               "--simple-log",
                               "--userdb",
                               (dir / "turndb").string(),
                               "--no-software-attribute",
                               "--no-multicast-peers"});
  // coturn reports nothing once it listens; a UDP socket on the port is the sign.
  const bool listening = testing_support::WaitUntil(
      [&] {
        // Both addresses must show up, since each has a socket of its own and one may be open
        // before the other.
        auto out = Sh("ip netns exec " + ns + " ss -Hlun sport = :" + std::to_string(kStunPort));
        return out && out->find(kStunIp) != std::string::npos &&
               out->find(kStunIp2) != std::string::npos;
      },
      15s);
  if (!listening) {
    // The reason may be on either output stream or in the log file, so the message includes all
    // three.
    return core::Fail(core::Errc::kIo, "coturn never listened: " + p.Stderr() + p.Stdout() +
                                           testing_support::ReadFile(dir / "turnserver.log"));
  }
  return &p;
}

// Returns once the server reports that it listens. If that does not happen in time, the caller
// gets the stderr text and the process stays with the Lab until teardown.
core::Result<ChildProcess*> StartDiscovery(Lab& lab, const std::string& ns, const std::string& ip,
                                           const std::string& binary, bool open_presence) {
  // The number sets apart the data of servers started one after the other in the same namespace.
  const auto data = lab.dir() / ("discovery-" + ns + std::to_string(std::rand()));
  std::filesystem::create_directories(data);
  std::vector<std::string> argv = {binary, "--listen", ip + ":" + std::to_string(kDiscoveryPort),
                                   "--data", data.string()};
  if (open_presence) argv.push_back("--open-presence");
  ChildProcess& p = lab.Spawn(ns, "discovery", argv);
  if (!WaitForText(p, Stream::kStderr, "Listening on", 20s)) {
    return core::Fail(core::Errc::kIo, "discovery never listened: " + p.Stderr());
  }
  return &p;
}

// --- Capture ---------------------------------------------------------------

core::Result<std::unique_ptr<TcpCapture>> TcpCapture::Start(const std::string& ns,
                                                            const std::string& ifname,
                                                            uint16_t src_port) {
  std::unique_ptr<TcpCapture> cap(new TcpCapture());
  // Starts out as a failure and is cleared only at the end of the callback, so every early return
  // in between is reported as an error.
  core::Result<void> opened = core::Fail(core::Errc::kIo, "capture socket not opened");
  // A socket stays in the namespace where it was created, so only the opening has to happen there,
  // along with looking up the interface's index. The reading thread can run anywhere.
  auto entered = InNamespace(ns, [&] {
    // Only taps on every protocol see what the host itself sends.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    // Index 0 means there is no such interface. It must not reach bind, where 0 stands for all
    // interfaces.
    if (ll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      ::close(fd);
      return;
    }
    // The relay moves megabytes at once; a small queue would drop some.
    const int size = 64 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size,
                       sizeof size);  // best effort: the default still works
    // From here on the destructor closes the descriptor; the failure paths above close it
    // themselves.
    cap->fd_ = fd;
    opened = {};
  });
  if (!entered) return std::unexpected(entered.error());
  if (!opened) return std::unexpected(opened.error());
  // Started last, once the descriptor is in place. The raw pointer stays good because the object
  // does not move when its unique_ptr does, and the destructor joins the thread.
  cap->thread_ =
      std::jthread([c = cap.get(), src_port](std::stop_token st) { c->Loop(st, src_port); });
  return cap;
}

// The thread must have ended before the descriptor is closed, since Loop polls it. When Start
// failed early there is no thread to join.
TcpCapture::~TcpCapture() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Appends the payload of each matching packet in the order seen. Sequence numbers are not looked
// at, so a retransmitted segment appears twice.
void TcpCapture::Loop(std::stop_token stop, uint16_t port) {
  // Larger than the 65535 bytes an IPv4 packet can have, so none is cut off.
  std::vector<uint8_t> buf(70000);
  while (!stop.stop_requested()) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;  // the short timeout is how a stop is noticed
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    // The tap sees both directions; keeping only outgoing IPv4 packets leaves what this end sent.
    if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
    const size_t size = static_cast<size_t>(n);
    if (size < sizeof(iphdr)) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
    // Header lengths are given in 32-bit words, so the usual value 5 means 20 bytes. The socket
    // type has already removed the link header, so the IP header is at the start of the buffer.
    const size_t ihl = ip->ihl * 4u;
    // The packet's own length leaves out padding after it, and the received size keeps the reads
    // below inside the buffer's valid part.
    const size_t total = std::min<size_t>(ntohs(ip->tot_len), size);
    if (ip->protocol != IPPROTO_TCP || ihl < sizeof(iphdr) || total < ihl + sizeof(tcphdr))
      continue;
    const auto* tcp = reinterpret_cast<const tcphdr*>(buf.data() + ihl);
    const size_t thl = tcp->doff * 4u;
    // The length check keeps the subtraction below from wrapping. With 20 bytes of IP header, 32
    // of TCP header and a total of 152, the payload is the 100 bytes from offset 52; a bare
    // acknowledgement adds none.
    if (ntohs(tcp->source) != port || total < ihl + thl) continue;
    std::lock_guard lock(mu_);
    bytes_.append(reinterpret_cast<const char*>(buf.data() + ihl + thl), total - ihl - thl);
    size_.store(bytes_.size());
  }
}

std::string TcpCapture::Bytes() const {
  // The lock is needed because the capture thread may be appending; the caller gets a copy of
  // everything so far.
  std::lock_guard lock(mu_);
  return bytes_;
}

// Encodes with the standard alphabet and padding; an empty input gives an empty string.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes become four characters of six bits each: "Man" gives "TWFu". Without the casts a
    // byte above 127 could be sign-extended and spoil its neighbours.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three and "=": "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Base64 of the same text looks different depending on its position modulo three in the encoded
// data, so all three positions are tried. An empty marker is found in any text.
bool HoldsMarker(const std::string& text, const std::string& marker) {
  if (text.find(marker) != std::string::npos) return true;
  // Encoded after `shift` other bytes, the marker's own characters are those
  // whose groups it fills completely: skip the group it shares with what
  // comes before and the one it shares with what follows.
  for (size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = Base64(std::string(shift, '\0') + marker);
    const size_t first_group = shift == 0 ? 0 : 1;
    // For "secret" with a shift of 1 there are seven bytes and two full groups. The first is
    // shared, so only the second is searched for: "Y3Jl", the encoding of "cre".
    const size_t full_groups = (shift + marker.size()) / 3;
    // A marker too short to fill a group at this shift is skipped, for instance three bytes at
    // shift 1. Markers should be well above that length, as a single group of four characters can
    // turn up by chance.
    if (full_groups <= first_group) continue;
    const std::string inner = encoded.substr(first_group * 4, (full_groups - first_group) * 4);
    if (text.find(inner) != std::string::npos) return true;
  }
  return false;
}

}  // namespace lab
