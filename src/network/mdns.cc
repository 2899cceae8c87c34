/*
 * Announces this device on the local network by multicast DNS and finds others there, with one UDP
 * socket and two threads. The loop thread does the protocol work: it sends announcements and
 * queries on timers, answers questions and feeds responses to the browser, whose finds go into the
 * found_ backlog. The delivery thread carries them on to the consumer, so a slow consumer does not
 * hold up the protocol. Announcing and browsing are flags that the loop picks up after an eventfd
 * wake-up, so either may be started first. After Stop neither can be started again.
 */
#include "network/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "core/diag.h"

namespace network {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kGroup = "224.0.0.251";

// One entry per address, so an interface with two IPv4 addresses has two entries with the same
// ifindex. Address and mask stay in network byte order.
struct IfAddr4 {
  int ifindex = 0;
  in_addr addr{};
  in_addr mask{};
};

struct Interfaces {
  std::vector<IfAddr4> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  std::vector<int> indexes;  // multicast-capable, up, not loopback
};

core::Result<Interfaces> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(core::ErrnoError(errno, "list interfaces"));
  // Frees the list on every way out, including an exception from a vector that grows.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  Interfaces out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    const int index = static_cast<int>(::if_nametoindex(a->ifa_name));
    // Zero means the interface vanished since the list was taken. It must not get into the
    // indexes, because Send reads 0 as all interfaces.
    if (index == 0) continue;
    if (a->ifa_addr->sa_family == AF_INET && a->ifa_netmask != nullptr) {
      IfAddr4 i{.ifindex = index};
      i.addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      i.mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
      out.v4.push_back(i);
      // A second address on the same interface must not add its index again, or Send would put
      // every message on that link twice.
      if (std::find(out.indexes.begin(), out.indexes.end(), index) == out.indexes.end()) {
        out.indexes.push_back(index);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // Only the address is kept, not the index: the socket is IPv4, so an interface without an
      // IPv4 address is neither joined nor sent on.
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.v6.push_back(b);
    }
  }
  return out;
}

core::Result<core::UniqueFd> OpenSocket() {
  // Non-blocking, because the loop reads until the socket reports that it is empty; a blocking
  // read would hang there and stop the timers.
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(core::ErrnoError(errno, "open mdns socket"));
  const int one = 1;
  const int ttl = 255;  // RFC 6762 section 11
  // The two reuse options let this socket share the port with another mDNS program on the host
  // that sets them too. IP_PKTINFO makes each packet carry the interface it arrived on, without
  // which the loop drops it. IP_MULTICAST_LOOP lets programs on this same host hear what is sent.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) {
    return std::unexpected(core::ErrnoError(errno, "set mdns socket options"));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kMdnsPort);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(core::ErrnoError(errno, "bind mdns port"));
  }
  return fd;
}

// Runs on the loop thread only.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}

  // Joins the group on interfaces that appeared since the last call; a
  // failure on one interface leaves the others working.
  void Refresh() {
    auto ifs = ListInterfaces();
    // On failure the previous interfaces and memberships stay in use until a later call succeeds.
    if (!ifs) {
      core::Diag("mDNS: {}", ifs.error().message);
      return;
    }
    ifs_ = std::move(*ifs);
    for (int index : ifs_.indexes) {
      if (std::find(joined_.begin(), joined_.end(), index) != joined_.end()) continue;
      ip_mreqn req{};
      ::inet_pton(AF_INET, kGroup, &req.imr_multiaddr);
      req.imr_ifindex = index;
      // EADDRINUSE means the socket is a member already, so the index is recorded as joined.
      // Membership belongs to the socket and not to this object, which is why a second Link on the
      // same descriptor meets this case.
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0 && errno != EADDRINUSE) {
        core::Diag("mDNS: {}", core::ErrnoError(errno, "join multicast group").message);
        continue;
      }
      joined_.push_back(index);
    }
    // An index that is gone is forgotten, so an interface that comes back under the same number is
    // joined again.
    std::erase_if(joined_, [&](int i) {
      return std::find(ifs_.indexes.begin(), ifs_.indexes.end(), i) == ifs_.indexes.end();
    });
  }

  std::vector<std::array<uint8_t, 4>> V4() const {
    std::vector<std::array<uint8_t, 4>> out;
    for (const IfAddr4& a : ifs_.v4) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &a.addr, 4);
      out.push_back(b);
    }
    return out;
  }
  const std::vector<std::array<uint8_t, 16>>& V6() const { return ifs_.v6; }

  // Only packets from an address on the subnet of the interface they came
  // in on are taken: mDNS is link-local, and anything else was routed or
  // spoofed from afar (RFC 6762 section 11).
  bool OnLink(int ifindex, in_addr src) const {
    return std::any_of(ifs_.v4.begin(), ifs_.v4.end(), [&](const IfAddr4& a) {
      return a.ifindex == ifindex && (a.addr.s_addr & a.mask.s_addr) == (src.s_addr & a.mask.s_addr);
    });
  }

  // Sends on one interface, or on all joined ones when ifindex is 0.
  void Send(const mdns::Message& m, int ifindex) {
    auto bytes = mdns::BuildMessage(m);
    if (!bytes) {
      core::Diag("mDNS: {}", core::Wrap(std::move(bytes.error()), "build message").message);
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    for (int index : joined_) {
      if (ifindex != 0 && index != ifindex) continue;
      ip_mreqn req{};
      req.imr_ifindex = index;
      // The outgoing interface is a setting of the whole socket and a datagram leaves on one
      // interface, so it is set anew before each send.
      if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0 ||
          ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) < 0) {
        // A link that went down loses this datagram; mDNS repeats itself,
        // so the next cycle makes up for it.
        if (send_errors_++ == 0) core::Diag("mDNS: {}", core::ErrnoError(errno, "send").message);
      }
    }
  }

 private:
  // Borrowed: Link does not close it, so the owner must keep the socket open while the Link is
  // used.
  const int fd_;
  Interfaces ifs_;
  std::vector<int> joined_;
  // Counts failed sends so that only the first is logged; a link that stays down would otherwise
  // add a line at every attempt.
  uint64_t send_errors_ = 0;
};

// A text record string holds at most 255 bytes, "name=" included; a longer
// device name is cut at a character boundary rather than refused.
std::string FitDeviceName(const std::string& name) {
  constexpr size_t kMax = 255 - 5;
  if (name.size() <= kMax) return name;
  // name[n] is the first byte cut off. While it is a UTF-8 continuation byte the cut moves back:
  // with a two-byte character at bytes 249 and 250, n goes from 250 to 249 and the whole character
  // is dropped.
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

std::string FormatList(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

}  // namespace

MdnsService::MdnsService(MdnsOptions options) : options_(std::move(options)) {}

MdnsService::~MdnsService() { Stop(); }

// Call with mu_ held. Opens the socket and starts the loop on the first call; later calls find the
// thread and change nothing, which lets StartAnnounce and StartBrowse share it.
core::Result<void> MdnsService::EnsureRunningLocked() {
  if (stopped_) return core::Fail(core::Errc::kCancelled, "mdns service stopped");
  if (loop_thread_.joinable()) return {};
  auto sock = OpenSocket();
  if (!sock) return std::unexpected(sock.error());
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(core::ErrnoError(errno, "eventfd"));
  // The members are set before the thread starts, because the loop uses both descriptors without
  // taking mu_.
  sock_ = std::move(*sock);
  wake_ = std::move(wake);
  // Joined here rather than only once the loop runs: whatever arrives after
  // Start returned is received, even on a loaded machine where the loop
  // thread comes late. The loop's own join of the same groups is a no-op.
  Link(sock_.get()).Refresh();
  try {
    loop_thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  } catch (const std::exception& e) {
    return core::Fail(core::Errc::kInternal, fmt::format("start mdns thread: {}", e.what()));
  }
  return {};
}

// Returns before anything is sent; the loop sends the announcements. An error means that
// announcing was not switched on.
core::Result<void> MdnsService::StartAnnounce() {
  const std::string& id = options_.peer_id.str();
  // The id becomes a single DNS label, which holds 1 to 63 bytes, and a dot would split it into
  // two.
  if (id.empty() || id.size() > 63 || id.find('.') != std::string::npos) {
    return core::Fail(core::Errc::kInvalidArgument, fmt::format("peer id {:?} is not a dns label", id));
  }
  {
    std::lock_guard lock(mu_);
    if (auto r = EnsureRunningLocked(); !r) return r;
  }
  // The flag is set before the wake-up. The other way round the loop could wake, see the flag
  // still unset and sleep on until its next timer.
  announce_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);  // the eventfd cannot fill up
  core::Diag("mDNS: Announcing service {} as '{}'", mdns::kServiceType, id);
  return {};
}

// Failures are logged and not returned; they leave browse_started_ unset, so a later call can try
// again. The delivery thread keeps a pointer to out, which must therefore live until Stop has
// returned.
void MdnsService::StartBrowse(core::HandOff<FoundPeer>& out) {
  std::lock_guard lock(mu_);
  // A second call keeps the first consumer and ignores the new one.
  if (browse_started_) return;
  if (auto r = EnsureRunningLocked(); !r) {
    core::Diag("mDNS: Failed to initialize resolver: {}", r.error().message);
    return;
  }
  try {
    deliver_thread_ = std::jthread([this, o = &out](std::stop_token st) { Deliver(st, o); });
  } catch (const std::exception& e) {
    core::Diag("mDNS: Failed to browse: {}", e.what());
    return;
  }
  browse_started_ = true;
  browse_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);  // the eventfd cannot fill up
}

void MdnsService::Stop() {
  // Held to the end, so no start can slip in between the joins. The joins cannot deadlock on it,
  // since neither thread function takes mu_.
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (loop_thread_.joinable()) {
    // Besides setting the token this runs the loop's stop callback, which ends a poll in progress.
    loop_thread_.request_stop();
    loop_thread_.join();  // the loop sends the goodbye on its way out
  }
  // The backlog is closed after the loop, its producer, has been joined and before its reader is.
  found_.Close();
  if (deliver_thread_.joinable()) {
    deliver_thread_.request_stop();
    deliver_thread_.join();
  }
}

void MdnsService::Deliver(std::stop_token stop, core::HandOff<FoundPeer>* out) {
  while (auto p = found_.Pop(stop)) {
    if (p->gone) {
      core::Diag("mDNS: Peer '{}' withdrew its service", p->name.empty() ? p->id.str() : p->name);
    } else {
      core::Diag("mDNS: Discovered peer '{}' at {}", p->name, FormatList(p->addresses));
    }
    if (!out->Send(std::move(*p), stop)) return;
  }
}

void MdnsService::Loop(std::stop_token stop) {
  // An exception that left the thread function would terminate the process; here it ends the loop
  // and is logged.
  try {
    std::stop_callback wake_on_stop(stop, [this] {
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);  // the eventfd cannot fill up
    });
    using Steady = std::chrono::steady_clock;
    Link link(sock_.get());
    link.Refresh();
    mdns::Responder responder({.instance = options_.peer_id.str(),
                               .device_name = FitDeviceName(options_.device_name),
                               .port = options_.port});
    responder.set_addresses(link.V4(), link.V6());
    mdns::Browser browser(options_.peer_id.str(), options_.limits);

    // announcing and browsing follow announce_ and browse_: the round that first sees a flag set
    // starts its timers, and from then on the local copy stays true.
    bool announcing = false;
    int announcements_left = 0;
    Steady::time_point next_announce{};
    bool browsing = false;
    std::chrono::seconds query_interval{1};
    Steady::time_point next_query{};
    Steady::time_point next_refresh = Steady::now() + std::chrono::seconds(10);
    Steady::time_point next_expire = Steady::now() + std::chrono::seconds(1);

    auto report = [&](std::vector<FoundPeer> found) {
      for (FoundPeer& p : found) {
        // Backlog full: the consumer is slow. The service is reported again
        // on its next answer, so nothing is lost for good.
        (void)found_.TryPush(std::move(p));
      }
    };

    std::vector<uint8_t> buf(mdns::kMaxPacket);
    while (!stop.stop_requested()) {
      const auto now = Steady::now();
      if (announce_ && !announcing) {
        announcing = true;
        announcements_left = 2;  // RFC 6762 section 8.3: at least twice, a second apart
        next_announce = now;
      }
      if (browse_ && !browsing) {
        browsing = true;
        next_query = now;
      }
      // Picks up interfaces and addresses that changed while running, so that later answers name
      // the current ones.
      if (now >= next_refresh) {
        link.Refresh();
        responder.set_addresses(link.V4(), link.V6());
        next_refresh = now + std::chrono::seconds(10);
      }
      if (announcing && announcements_left > 0 && now >= next_announce) {
        link.Send(responder.Announcement(mdns::kRecordTtl), 0);
        --announcements_left;
        next_announce = now + std::chrono::seconds(1);
      }
      if (browsing && now >= next_query) {
        link.Send(mdns::BrowseQuery(browser.MissingQuestions()), 0);
        next_query = now + query_interval;
        // The gap doubles up to the configured maximum: below it, queries go out 0, 1, 3 and 7
        // seconds after browsing began.
        query_interval = std::min(query_interval * 2, options_.max_query_interval);
      }
      if (now >= next_expire) {
        // The browser is given core::Clock times here and with each response, so the two can be
        // compared; the steady clock is for the loop's own timers.
        report(browser.Expire(core::Clock::now()));
        next_expire = now + std::chrono::seconds(1);
      }

      // These two timers are set at all times; the others count only while their work is pending,
      // or a past due time would keep poll from sleeping.
      Steady::time_point wake_at = std::min(next_refresh, next_expire);
      if (announcing && announcements_left > 0) wake_at = std::min(wake_at, next_announce);
      if (browsing) wake_at = std::min(wake_at, next_query);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Steady::now());
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // An overdue timer makes the wait negative, which poll would take as no time limit, so it is
      // raised to 0.
      const int n = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000)));
      if (n < 0 && errno != EINTR) {
        core::Diag("mDNS: {}", core::ErrnoError(errno, "poll").message);
        break;
      }
      // A timeout or an interrupting signal goes back to the top, where the due timers are run.
      if (n <= 0) continue;
      if (fds[1].revents & POLLIN) {
        // Left unread, the eventfd would stay readable and every later poll would return at once.
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);  // only clears the wake-up
      }
      // A bounded batch per wake-up, so a flood cannot starve the timers.
      for (int i = 0; i < 64 && (fds[0].revents & POLLIN); ++i) {
        // Packets beyond the batch stay in the socket, so the next poll returns at once, after the
        // timers had their turn.
        sockaddr_in from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        // recvmsg overwrites this length and the control length, so the header is built anew for
        // each packet.
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // With MSG_TRUNC the result is the datagram's real length even when it exceeds the buffer,
        // so the check below can tell a cut packet and skip it.
        const ssize_t got = ::recvmsg(sock_.get(), &msg, MSG_TRUNC);
        if (got < 0) break;  // EAGAIN: drained
        if (static_cast<size_t>(got) > buf.size() || (msg.msg_flags & MSG_TRUNC)) continue;
        int ifindex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ifindex = info.ipi_ifindex;
          }
        }
        // An index of 0 means that no packet information came along, so the subnet cannot be
        // checked and the packet is dropped.
        if (ifindex == 0 || !link.OnLink(ifindex, from.sin_addr)) continue;
        auto m = mdns::ParseMessage({buf.data(), static_cast<size_t>(got)});
        if (!m) {
          // Hostile or broken: nothing of it is used.
          refused_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (m->is_response()) {
          // RFC 6762 section 6: responses not from port 5353 are ignored.
          if (ntohs(from.sin_port) != kMdnsPort || !browsing) continue;
          report(browser.HandleResponse(*m, core::Clock::now()));
        } else if (announcing && ntohs(from.sin_port) == kMdnsPort) {
          // The answer goes out only on the interface the question came from. A query from another
          // source port gets none.
          if (auto a = responder.Answer(*m, ifindex, core::Clock::now())) link.Send(*a, ifindex);
        }
      }
    }
    // A time to live of 0 tells listeners to drop the records. This is also reached after a failed
    // poll, but not after an exception.
    if (announcing) link.Send(responder.Announcement(0), 0);
  } catch (const std::exception& e) {
    core::Diag("mDNS: loop ended: {}", e.what());
  }
}

}  // namespace network
