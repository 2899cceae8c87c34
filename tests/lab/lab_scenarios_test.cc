// Whole peers (tessary-testpeer) in the lab: a LAN, homes behind NAT
// routers, our discovery server and a STUN server on the internet segment.
// Each scenario proves one way two peers find and keep each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "lab/lab.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::WaitUntil;
using testing_support::WriteFile;

const std::string kFolder = "6c0e9a52-3b1f-4d7a-8e21-5f4b9d3c2a10";
constexpr uint16_t kPeerPort = 7400;
// The health check runs this often in the lab, so a dead peer is noticed
// within seconds.
constexpr int kHealthSeconds = 3;

std::string DiscoveryUrl() {
  return "ws://" + std::string(kDiscoveryIp) + ":" + std::to_string(kDiscoveryPort) + "/ws";
}
std::string StunServer() { return std::string(kStunIp) + ":" + std::to_string(kStunPort); }

std::string HandshakeWith(const std::string& id, const std::string& via) {
  return "(ID: " + id + ") via " + via + ".";
}

struct Identity {
  std::string id, key;
};

// One peer: a data directory and a shared folder that outlive its process,
// so it can be stopped and started again as the same device.
struct Peer {
  std::string ns;
  std::string name;
  fs::path data, folder;
  Identity self;
  ChildProcess* proc = nullptr;
  std::string Log() const { return proc != nullptr ? proc->Stderr() : ""; }
};

struct PeerFlags {
  bool mdns = false;
  std::optional<std::string> discovery;
  std::vector<std::string> stun;
};

class LabScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrerequisite(true); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<Lab>();
  }
  void TearDown() override {
    internet_.reset();
    lab_.reset();
  }

  // The internet segment with discovery (presence open to every device,
  // since these peers pair without PINs) and the STUN server.
  void BuildInternet() {
    internet_ = std::make_unique<Internet>(*lab_);
    LAB_OK(internet_->Create());
    auto disc = internet_->AddHost("disc", kDiscoveryIp);
    LAB_OK(disc);
    discovery_ns_ = *disc;
    auto stun = internet_->AddHost("stun", kStunIp);
    LAB_OK(stun);
    LAB_OK(StartStunServer(*lab_, *stun));
  }
  void StartDiscoveryServer() {
    auto d = StartDiscovery(*lab_, discovery_ns_, kDiscoveryIp, TESSARY_DISCOVERY_BINARY, true);
    LAB_OK(d);
  }

  // Creates the peer's data directory and learns its identity by starting
  // it once with nothing to do.
  Peer MakePeer(const std::string& ns, const std::string& name) {
    Peer p;
    p.ns = ns;
    p.name = name;
    p.data = lab_->dir() / (name + "-data");
    p.folder = lab_->dir() / (name + "-folder");
    fs::create_directories(p.data);
    fs::create_directories(p.folder);
    p.self = Identify(p);
    return p;
  }

  Identity Identify(const Peer& p) {
    ChildProcess& proc = lab_->Spawn(p.ns, p.name + "-id",
                                     {TESSARY_TESTPEER_BINARY, "--data", p.data.string(),
                                      "--listen", "127.0.0.1:" + std::to_string(kPeerPort)});
    Identity who;
    EXPECT_TRUE(WaitForText(proc, Stream::kStdout, "key=", 30s)) << proc.Stderr();
    std::smatch m;
    const std::string out = proc.Stdout();
    static const std::regex kLine(R"(device=(\S+) key=(\S+))");
    if (std::regex_search(out, m, kLine)) who = {m[1], m[2]};
    EXPECT_EQ(lab_->Stop(proc), 0) << proc.Stderr();
    EXPECT_FALSE(who.id.empty()) << out;
    return who;
  }

  // Starts (or restarts) `p`, paired with `partner` and sharing the folder
  // with it.
  void Start(Peer& p, const Identity& partner, const PeerFlags& flags) {
    std::vector<std::string> argv = {TESSARY_TESTPEER_BINARY,
                                     "--data",
                                     p.data.string(),
                                     "--listen",
                                     "0.0.0.0:" + std::to_string(kPeerPort),
                                     "--folder",
                                     kFolder + "=" + p.folder.string(),
                                     "--pair",
                                     partner.id + "=" + partner.key,
                                     "--share",
                                     kFolder + "=" + partner.id};
    if (flags.mdns) argv.push_back("--mdns");
    if (flags.discovery) {
      argv.push_back("--discovery");
      argv.push_back(*flags.discovery);
    }
    for (const std::string& s : flags.stun) {
      argv.push_back("--stun");
      argv.push_back(s);
    }
    // Debug lines carry the reconnect plan.
    argv.insert(argv.end(), {"--health-interval", std::to_string(kHealthSeconds), "--log-level", "DEBUG"});
    p.proc = &lab_->Spawn(p.ns, p.name, argv);
    ChildProcess& proc = *p.proc;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return proc.Stdout().find("device=" + p.self.id) != std::string::npos ||
                 proc.Wait(0ms).has_value();
        },
        30s));
    ASSERT_NE(proc.Stdout().find("device=" + p.self.id), std::string::npos) << p.Log();
  }

  // Waits until `p`'s folder holds `rel` with exactly `content`.
  static bool WaitForFile(const Peer& p, const std::string& rel, const std::string& content,
                          std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          std::error_code ec;
          const fs::path f = p.folder / rel;
          if (fs::file_size(f, ec) != content.size() || ec) return false;
          return ReadFile(f) == content;
        },
        limit);
  }

  static std::string Logs(const Peer& a, const Peer& b) {
    return "--- " + a.name + " ---\n" + a.Log() + "\n--- " + b.name + " ---\n" + b.Log();
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Internet> internet_;
  std::string discovery_ns_;
};

// Two peers on one LAN with no discovery server to be had: they find each
// other by mDNS, connect directly, and an edit on one reaches the other.
TEST_F(LabScenario, LanPairFindsEachOtherWithoutDiscovery) {
  auto lan = AddLan(*lab_);
  LAB_OK(lan);
  Peer a = MakePeer(lan->a, "lan-a");
  Peer b = MakePeer(lan->b, "lan-b");
  ASSERT_FALSE(HasFailure()) << "could not set up the peers";
  // A discovery server on the LAN that does not answer: nothing but mDNS helps.
  const PeerFlags flags{.mdns = true, .discovery = "ws://10.77.0.250:8080/ws", .stun = {}};
  ASSERT_NO_FATAL_FAILURE(Start(a, b.self, flags));
  ASSERT_NO_FATAL_FAILURE(Start(b, a.self, flags));

  ASSERT_TRUE(WaitUntil(
      [&] {
        return a.Log().find(HandshakeWith(b.self.id, "direct")) != std::string::npos ||
               b.Log().find(HandshakeWith(a.self.id, "direct")) != std::string::npos;
      },
      60s))
      << Logs(a, b);
  WriteFile(a.folder / "notes.txt", "first draft\n");
  ASSERT_TRUE(WaitForFile(b, "notes.txt", "first draft\n", 60s)) << Logs(a, b);
  WriteFile(a.folder / "notes.txt", "second draft, longer than the first\n");
  EXPECT_TRUE(WaitForFile(b, "notes.txt", "second draft, longer than the first\n", 60s))
      << Logs(a, b);
}

// Two homes whose routers drop everything unasked and map every flow anew:
// no direct dial, hole punch or reverse connection can work, and the relay
// through the discovery server carries a 5 MiB file byte-exact. What the
// server puts on the wire never shows the file's content.
TEST_F(LabScenario, SymmetricHomesSyncThroughTheRelayWithoutExposingContent) {
  ASSERT_NO_FATAL_FAILURE(BuildInternet());
  auto capture = TcpCapture::Start(discovery_ns_, "eth0", kDiscoveryPort);
  LAB_OK(capture);
  ASSERT_NO_FATAL_FAILURE(StartDiscoveryServer());
  const HomeOptions symmetric{
      .nat = Nat::kSymmetric, .drop_unsolicited = true, .forwarded_ports = {}};
  auto h1 = internet_->AddHome(symmetric);
  LAB_OK(h1);
  auto h2 = internet_->AddHome(symmetric);
  LAB_OK(h2);
  Peer a = MakePeer(h1->node, "home-a");
  Peer b = MakePeer(h2->node, "home-b");
  ASSERT_FALSE(HasFailure()) << "could not set up the peers";
  const PeerFlags flags{.mdns = false, .discovery = DiscoveryUrl(), .stun = {StunServer()}};
  ASSERT_NO_FATAL_FAILURE(Start(a, b.self, flags));
  ASSERT_NO_FATAL_FAILURE(Start(b, a.self, flags));

  ASSERT_TRUE(WaitUntil(
      [&] {
        return a.Log().find(HandshakeWith(b.self.id, "relay")) != std::string::npos ||
               b.Log().find(HandshakeWith(a.self.id, "relay")) != std::string::npos;
      },
      120s))
      << Logs(a, b);
  for (const Peer* p : {&a, &b}) {
    EXPECT_EQ(p->Log().find(") via direct."), std::string::npos) << p->Log();
    EXPECT_EQ(p->Log().find(") via holepunch."), std::string::npos) << p->Log();
    EXPECT_EQ(p->Log().find("Hole punch successful"), std::string::npos) << p->Log();
  }

  // Random bytes with the marker every 256 KiB: plenty of copies that no
  // message boundary can cut.
  const std::string marker = "LAB-PLAINTEXT-MARKER-d41d8cd98f00b204";
  std::string content = testing_support::Pattern(5 * 1024 * 1024, 12);
  for (size_t at = 1000; at + marker.size() < content.size(); at += 256 * 1024)
    content.replace(at, marker.size(), marker);
  const size_t before = (*capture)->size();
  WriteFile(a.folder / "big.bin", content);
  ASSERT_TRUE(WaitForFile(b, "big.bin", content, 180s)) << Logs(a, b);

  // The file went through the server: at least its size (more, in Base64)
  // left the server's port after it was written.
  EXPECT_GT((*capture)->size() - before, content.size()) << "the capture missed the relayed bytes";
  EXPECT_FALSE(HoldsMarker((*capture)->Bytes(), marker))
      << "the server forwarded the content in the clear";
}

// Two homes that keep one UDP mapping per socket: the hole punch's
// datagrams meet (each side answers the other), yet the TCP dial through
// the unforwarded port fails and the relay takes over.
TEST_F(LabScenario, PortPreservingHomesPunchUdpThenFallBackToTheRelay) {
  ASSERT_NO_FATAL_FAILURE(BuildInternet());
  ASSERT_NO_FATAL_FAILURE(StartDiscoveryServer());
  const HomeOptions preserving{
      .nat = Nat::kPortPreserving, .drop_unsolicited = true, .forwarded_ports = {}};
  auto h1 = internet_->AddHome(preserving);
  LAB_OK(h1);
  auto h2 = internet_->AddHome(preserving);
  LAB_OK(h2);
  Peer a = MakePeer(h1->node, "home-a");
  Peer b = MakePeer(h2->node, "home-b");
  ASSERT_FALSE(HasFailure()) << "could not set up the peers";
  const PeerFlags flags{.mdns = false, .discovery = DiscoveryUrl(), .stun = {StunServer()}};
  ASSERT_NO_FATAL_FAILURE(Start(a, b.self, flags));
  ASSERT_NO_FATAL_FAILURE(Start(b, a.self, flags));

  // Whoever starts the punch logs success towards the other's public
  // address; the other logs the answer it sent from there.
  auto punched = [&](const Peer& from, const Home& to_home, const Peer& to, const Home& from_home) {
    return from.Log().find("Hole punch successful to " + to_home.public_ip + ":") !=
               std::string::npos &&
           to.Log().find("Answered hole punch from " + from_home.public_ip + ":") !=
               std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return punched(a, *h2, b, *h1) || punched(b, *h1, a, *h2); }, 120s))
      << Logs(a, b);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return a.Log().find(HandshakeWith(b.self.id, "relay")) != std::string::npos ||
               b.Log().find(HandshakeWith(a.self.id, "relay")) != std::string::npos;
      },
      120s))
      << Logs(a, b);
  EXPECT_EQ(a.Log().find(") via holepunch."), std::string::npos) << a.Log();
  EXPECT_EQ(b.Log().find(") via holepunch."), std::string::npos) << b.Log();
  WriteFile(a.folder / "after-punch.txt", "relayed after the punch\n");
  EXPECT_TRUE(WaitForFile(b, "after-punch.txt", "relayed after the punch\n", 60s)) << Logs(a, b);
}

// A home that forwards the peer's port: the other side dials the public
// address and connects directly.
TEST_F(LabScenario, PortForwardedHomeIsReachedDirectly) {
  ASSERT_NO_FATAL_FAILURE(BuildInternet());
  ASSERT_NO_FATAL_FAILURE(StartDiscoveryServer());
  auto forwarded = internet_->AddHome(
      {.nat = Nat::kPortPreserving, .drop_unsolicited = true, .forwarded_ports = {kPeerPort}});
  LAB_OK(forwarded);
  auto closed =
      internet_->AddHome({.nat = Nat::kSymmetric, .drop_unsolicited = true, .forwarded_ports = {}});
  LAB_OK(closed);
  Peer server_side = MakePeer(forwarded->node, "forwarded");
  Peer client_side = MakePeer(closed->node, "closed");
  ASSERT_FALSE(HasFailure()) << "could not set up the peers";
  const PeerFlags flags{.mdns = false, .discovery = DiscoveryUrl(), .stun = {StunServer()}};
  ASSERT_NO_FATAL_FAILURE(Start(server_side, client_side.self, flags));
  ASSERT_NO_FATAL_FAILURE(Start(client_side, server_side.self, flags));

  // Only the forwarded public address leads into that home, so a direct
  // connection from the other one went through it. The public address may
  // become known only after a first race ended on the relay: the direct
  // path then replaces the relayed one.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return client_side.Log().find(HandshakeWith(server_side.self.id, "direct")) !=
               std::string::npos;
      },
      90s))
      << Logs(client_side, server_side);
  const std::string log = client_side.Log();
  const std::string via = "(ID: " + server_side.self.id + ") via ";
  EXPECT_EQ(log.compare(log.rfind(via) + via.size(), 6, "direct"), 0)
      << "the last connection made is not the direct one\n" << log;
  WriteFile(client_side.folder / "direct.txt", "over the forwarded port\n");
  EXPECT_TRUE(WaitForFile(server_side, "direct.txt", "over the forwarded port\n", 60s))
      << Logs(client_side, server_side);
}

// A peer killed outright: the survivor drops it within one health-check
// window, keeps trying with back-off and reconnects once it returns; a file
// changed while it was away syncs then.
TEST_F(LabScenario, KilledPeerIsDroppedAndReconnectedWhenItReturns) {
  auto lan = AddLan(*lab_);
  LAB_OK(lan);
  Peer a = MakePeer(lan->a, "survivor");
  Peer b = MakePeer(lan->b, "victim");
  ASSERT_FALSE(HasFailure()) << "could not set up the peers";
  const PeerFlags flags{.mdns = true, .discovery = std::nullopt, .stun = {}};
  ASSERT_NO_FATAL_FAILURE(Start(a, b.self, flags));
  ASSERT_NO_FATAL_FAILURE(Start(b, a.self, flags));
  const std::string a_connected = HandshakeWith(b.self.id, "direct");
  ASSERT_TRUE(WaitUntil([&] { return a.Log().find(a_connected) != std::string::npos; }, 60s))
      << Logs(a, b);
  WriteFile(a.folder / "shared.txt", "before the crash\n");
  ASSERT_TRUE(WaitForFile(b, "shared.txt", "before the crash\n", 60s)) << Logs(a, b);

  const size_t handshakes_before = Count(a.Log(), a_connected);
  b.proc->Signal(SIGKILL);
  ASSERT_TRUE(b.proc->Wait(10s).has_value());
  const std::string dropped = "Disconnected from peer " + b.self.id + ", scheduling reconnect";
  ASSERT_TRUE(WaitUntil([&] { return a.Log().find(dropped) != std::string::npos; },
                        std::chrono::seconds(kHealthSeconds + 5)))
      << "not dropped within the health-check window\n"
      << a.Log();

  WriteFile(a.folder / "shared.txt", "changed while the peer was down\n");
  // While it is away the survivor keeps trying, each time waiting longer:
  // 1, 2, 4 ... s up to 30 s, as its plan in the log says.
  const std::regex planned("Will attempt to reconnect to " + b.self.id +
                           R"( in ([0-9.]+)(ms|s) \(attempt ([0-9]+)\))");
  ASSERT_TRUE(WaitUntil([&] { return a.Log().find("(attempt 3)") != std::string::npos; }, 20s))
      << a.Log();
  const std::string log_before_return = a.Log();
  int plans = 0;
  for (auto it = std::sregex_iterator(log_before_return.begin(), log_before_return.end(), planned);
       it != std::sregex_iterator(); ++it) {
    const double seconds = std::stod((*it)[1]) / ((*it)[2] == "ms" ? 1000.0 : 1.0);
    const int attempt = std::stoi((*it)[3]);
    const double want = attempt >= 6 ? 30.0 : static_cast<double>(1 << (attempt - 1));
    EXPECT_DOUBLE_EQ(seconds, want) << it->str();
    ++plans;
  }
  EXPECT_GE(plans, 3) << log_before_return;

  ASSERT_NO_FATAL_FAILURE(Start(b, a.self, flags));
  // The longest back-off is 30 s: by then one side has connected again
  // (the returning peer may well dial first).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count(a.Log(), a_connected) > handshakes_before ||
               b.Log().find(HandshakeWith(a.self.id, "direct")) != std::string::npos;
      },
      40s))
      << Logs(a, b);
  EXPECT_EQ(Count(log_before_return, a_connected), handshakes_before) << "connected to a dead peer";
  EXPECT_TRUE(WaitForFile(b, "shared.txt", "changed while the peer was down\n", 60s)) << Logs(a, b);
}

// A device that claims a paired peer's ID but holds another key is never
// connected, in either direction, and never sees the shared folder; the
// real peer at the same place is.
TEST_F(LabScenario, ImpostorWithAPairedIdIsNeverConnected) {
  auto lan = AddLan(*lab_);
  LAB_OK(lan);
  Peer a = MakePeer(lan->a, "owner");
  Peer b = MakePeer(lan->b, "real");
  Peer fake = MakePeer(lan->b, "impostor");
  ASSERT_FALSE(HasFailure()) << "could not set up the peers";
  // The impostor keeps its own fresh key pair and takes the real peer's ID.
  {
    const fs::path cfg_path = fake.data / "config.json";
    auto cfg = nlohmann::json::parse(ReadFile(cfg_path));
    ASSERT_NE(cfg.value("publicKey", ""), b.self.key);
    cfg["deviceID"] = b.self.id;
    WriteFile(cfg_path, cfg.dump(2));
    fake.self.id = b.self.id;
  }
  WriteFile(a.folder / "private.txt", "for the real peer only\n");
  const PeerFlags flags{.mdns = true, .discovery = std::nullopt, .stun = {}};
  ASSERT_NO_FATAL_FAILURE(Start(a, b.self, flags));
  ASSERT_NO_FATAL_FAILURE(Start(fake, a.self, flags));
  ASSERT_NE(fake.proc->Stdout().find("key=" + fake.self.key), std::string::npos)
      << fake.proc->Stdout();

  // Both sides get to try: the owner hears of the impostor over mDNS (or
  // from its dial) and the impostor dials the owner it believes it is
  // paired with; each side's log names the other's address once it has.
  const std::string connected = "(ID: " + b.self.id + ")";
  const bool both_tried = WaitUntil(
      [&] {
        return a.Log().find(lan->b_ip) != std::string::npos &&
               fake.Log().find(lan->a_ip) != std::string::npos;
      },
      std::chrono::seconds(std::max(30, 2 * kHealthSeconds)));
  if (!both_tried)
    std::fprintf(stderr, "not both sides named the other; judged on the whole window\n");
  EXPECT_EQ(a.Log().find("Handshake successful with"), std::string::npos) << Logs(a, fake);
  EXPECT_EQ(a.Log().find("MarkPeerActive"), std::string::npos) << Logs(a, fake);
  EXPECT_EQ(fake.Log().find("Handshake successful with"), std::string::npos) << Logs(a, fake);
  EXPECT_FALSE(fs::exists(fake.folder / "private.txt"));
  const std::string owner_log_with_impostor = a.Log();
  ASSERT_EQ(lab_->Stop(*fake.proc), 0);

  // The same place with the real key: connected, so the owner was able to.
  ASSERT_NO_FATAL_FAILURE(Start(b, a.self, flags));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return a.Log().find(HandshakeWith(b.self.id, "direct")) != std::string::npos ||
               b.Log().find(HandshakeWith(a.self.id, "direct")) != std::string::npos;
      },
      60s))
      << Logs(a, b);
  EXPECT_TRUE(WaitForFile(b, "private.txt", "for the real peer only\n", 60s)) << Logs(a, b);
  EXPECT_EQ(owner_log_with_impostor.find(connected + " via"), std::string::npos)
      << owner_log_with_impostor;
}

}  // namespace
}  // namespace lab
