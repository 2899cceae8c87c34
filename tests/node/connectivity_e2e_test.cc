// Two test peers find each other through a real tessary-discovery process
// on loopback, connect through their connection managers and keep a shared
// folder in step both ways: directly when each can dial the other, through
// the discovery server's relay when neither can.
//
// Each peer listens on its own loopback address with the same port, the
// one every node dials its peers at.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;

// Both peers get this same ID, in --folder with their own path and in --share with the other's
// device ID.
constexpr const char* kFolder = "shared-folder";

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty checks for existence first.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream's destructor flushes and closes it, so the text is
// written out on return.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class DiscoveryServer {
 public:
  // The port is picked before the child starts because it goes on the command line. A constructor
  // cannot use ASSERT, which returns a value-less failure, so a server that never comes up is
  // reported here and the test carries on.
  DiscoveryServer() : port_(testing_support::FreeLoopbackPort()) {
    // Open presence: the peers are paired locally, not through the server.
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TESSARY_DISCOVERY_BINARY, "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--data",
                                 (tmp_ / "data").string(), "--open-presence"},
        std::map<std::string, std::string>{}, tmp_.path());
    // Waiting for the log line keeps a peer from dialling a port that nobody listens on yet.
    EXPECT_TRUE(WaitUntil([&] { return proc_->Stderr().find("Listening on") != std::string::npos; },
                          20s))
        << proc_->Stderr();
  }
  ~DiscoveryServer() {
    // The process is stopped and waited for while tmp_ still exists, since its data directory lies
    // in there.
    proc_->Signal(SIGTERM);
    proc_->Wait(20s);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string Log() const { return proc_->Stderr(); }

 private:
  TempDir tmp_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
};

class Peer {
 public:
  // The identity is loaded before any process runs, because each peer's command line names the
  // other's ID and key. So both peers must be constructed before either is started. The child
  // later gets the same data directory through --data.
  Peer(const TempDir& tmp, const std::string& name, std::string host, int port)
      : data_(tmp / (name + "-data")), folder_(tmp / name), out_(tmp / (name + "-out")),
        host_(std::move(host)), port_(port) {
    fs::create_directories(folder_);
    fs::create_directories(out_);
    auto cfg = config::Load(data_ / config::kConfigFileName);
    EXPECT_TRUE(cfg.has_value());
    if (cfg) {
      id_ = cfg->device_id;
      key_ = cfg->public_key;
    }
  }
  ~Peer() { Stop(); }

  // An ASSERT in here leaves only Start, not the test that called it.
  void Start(const Peer& other, const DiscoveryServer& server, std::vector<std::string> extra) {
    std::vector<std::string> args = {TESSARY_TESTPEER_BINARY,
                                     "--data", data_.string(),
                                     "--listen", host_ + ":" + std::to_string(port_),
                                     "--folder", std::string(kFolder) + "=" + folder_.string(),
                                     "--pair", other.id_ + "=" + other.key_,
                                     "--share", std::string(kFolder) + "=" + other.id_,
                                     "--discovery", server.Url(),
                                     "--interval", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{}, out_);
    // Position 0 means that stdout must begin with "device="; the same text further on would not
    // count.
    ASSERT_TRUE(WaitUntil([&] { return process_->Stdout().find("device=") == 0; }, 20s))
        << process_->Stderr();
  }
  // Does nothing without a process, so the destructor may follow an explicit call. The exit code
  // must be 0, which makes a crash during shutdown fail the test.
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(30s), 0) << Log();
    process_.reset();
  }
  // Reads from the running child, or from the file left in its output directory once process_ is
  // reset.
  std::string Log() const {
    return process_ ? process_->Stderr() : ReadFile(out_ / "child.stderr");
  }
  // Searches the whole log at each poll, so a line written before the call counts too.
  bool Logged(const std::string& text, std::chrono::milliseconds within) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, within);
  }
  const std::string& id() const { return id_; }
  fs::path operator/(const std::string& rel) const { return folder_ / rel; }

 private:
  fs::path data_, folder_, out_;
  std::string host_;
  int port_;
  std::string id_, key_;
  std::unique_ptr<ChildProcess> process_;
};

// Compares the full content, so a file that is there but incomplete keeps the wait going instead
// of failing it. The existence check comes first because a missing file would read as empty.
bool Arrives(const fs::path& p, const std::string& content) {
  return WaitUntil([&] { return fs::exists(p) && ReadFile(p) == content; }, 60s);
}

struct Case {
  std::string name;
  // Each peer's registered address; empty: where it listens.
  std::string advertise_a, advertise_b;
  // Used twice: as the word expected in the connection log line, and to choose the extra relay
  // checks.
  std::string via;
};

class ConnectivityE2E : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectivityE2E, PeersConnectThroughTheManagerAndSyncBothWays) {
  const Case& c = GetParam();
  TempDir tmp;
  DiscoveryServer server;
  // One port serves both peers because they bind different loopback addresses.
  const int port = testing_support::FreeLoopbackPort();
  Peer a(tmp, "a", "127.0.0.2", port);
  Peer b(tmp, "b", "127.0.0.3", port);
  auto extra = [](const std::string& advertise) {
    return advertise.empty() ? std::vector<std::string>{}
                             : std::vector<std::string>{"--advertise", advertise};
  };
  // Peer a starts while b is not yet running, so its early attempts may find nobody; the long
  // connection limit below leaves time for later ones.
  a.Start(b, server, extra(c.advertise_a));
  b.Start(a, server, extra(c.advertise_b));

  const auto connect_within = 90s;
  EXPECT_TRUE(a.Logged("(ID: " + b.id() + ") via " + c.via + ".", connect_within)) << a.Log();
  EXPECT_TRUE(b.Logged("(ID: " + a.id() + ") via " + c.via + ".", connect_within)) << b.Log();
  if (c.via == "relay") {
    EXPECT_TRUE(a.Logged("carries an authenticated channel to " + b.id(), 5s)) << a.Log();
    // Neither ever reached the other directly.
    EXPECT_EQ(a.Log().find("via direct"), std::string::npos) << a.Log();
    EXPECT_EQ(b.Log().find("via direct"), std::string::npos) << b.Log();
  }

  // Written after the connection checks, under different names, so that the two directions cannot
  // conflict with each other.
  WriteFile(a / "from-a.txt", "written on a\n");
  WriteFile(b / "from-b.txt", "written on b\n");
  EXPECT_TRUE(Arrives(b / "from-a.txt", "written on a\n")) << b.Log();
  EXPECT_TRUE(Arrives(a / "from-b.txt", "written on b\n")) << a.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectivityE2E,
    ::testing::Values(
        Case{"direct", "", "", "direct"},
        // Each registers an address where nothing listens: no race, punch
        // (no STUN) or dial-back (a loopback address is never dialled back)
        // can succeed, only the relay.
        Case{"relay", "127.0.0.9", "127.0.0.10", "relay"}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
