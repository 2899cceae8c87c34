// Three whole nodes and a discovery server in the lab, driven only the way a
// user drives them: through each node's control API, with files edited on
// disk. Two nodes on the internet segment pair by PIN, share a folder, edit
// it on both sides and unpair; a third one behind a NAT that cannot reach
// the first directly pairs with it and syncs a folder over the relay.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lab/lab.h"
#include "testing/node_api.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::ApiReply;
using testing_support::ListsDevice;
using testing_support::Logs;
using testing_support::Node;
using testing_support::PeerInState;
using testing_support::ReadFile;
using testing_support::WaitUntil;
using testing_support::WriteFile;

constexpr uint16_t kPeerPort = 7400;
// Every node serves its API on loopback inside its own namespace, which is
// the only place the empty password is good from.
constexpr uint16_t kApiPort = 8090;
constexpr const char* kIpA = "203.0.113.31";
constexpr const char* kIpB = "203.0.113.32";

std::string DiscoveryUrl() {
  return "ws://" + std::string(kDiscoveryIp) + ":" + std::to_string(kDiscoveryPort) + "/ws";
}

// Waits until `path` holds exactly `content`.
bool WaitForFile(const fs::path& path, const std::string& content, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        std::error_code ec;
        if (fs::file_size(path, ec) != content.size() || ec) return false;
        return ReadFile(path) == content;
      },
      limit);
}

// Asserts that a step through the API succeeded, with the nodes' logs when
// it did not.
#define STEP_OK(expr, ...)                                                   \
  do {                                                                       \
    const auto& step_ok_r = (expr);                                          \
    ASSERT_TRUE(step_ok_r) << step_ok_r.error().message << Logs({__VA_ARGS__}); \
  } while (0)

class NodeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrerequisite(false); !why.empty()) GTEST_SKIP() << why;
    if (!Sh("command -v tc").has_value()) GTEST_SKIP() << "needs iproute2's tc";
    lab_ = std::make_unique<Lab>();
  }
  void TearDown() override {
    internet_.reset();
    lab_.reset();
  }

  // Starts the node in `ns` and logs in with the empty password, which a
  // fresh node accepts from loopback.
  void Start(Node& n) {
    n.data = lab_->dir() / (n.name + "-data");
    n.home = lab_->dir() / (n.name + "-home");
    fs::create_directories(n.data);
    fs::create_directories(n.home);
    n.proc = &lab_->Spawn(n.ns, n.name,
                          {TESSARY_NODE_BINARY, "--data", n.data.string(), "--peer-listen",
                           "0.0.0.0:" + std::to_string(kPeerPort), "--api-listen",
                           "127.0.0.1:" + std::to_string(kApiPort), "--discovery", DiscoveryUrl(),
                           "--no-stun", "--no-mdns", "--log-level", "DEBUG"});
    STEP_OK(LogIn(n, 30s), &n);
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Internet> internet_;
};

TEST_F(NodeEndToEnd, PairShareEditUnpairAndRelayThroughTheApi) {
  internet_ = std::make_unique<Internet>(*lab_);
  LAB_OK(internet_->Create());
  auto disc_ns = internet_->AddHost("disc", kDiscoveryIp);
  LAB_OK(disc_ns);
  // Presence stays closed: only devices paired through the server hear of
  // each other.
  LAB_OK(StartDiscovery(*lab_, *disc_ns, kDiscoveryIp, TESSARY_DISCOVERY_BINARY, false));
  auto ns_a = internet_->AddHost("node-a", kIpA);
  LAB_OK(ns_a);
  auto ns_b = internet_->AddHost("node-b", kIpB);
  LAB_OK(ns_b);
  // C's home maps every flow anew and drops whatever it did not ask for;
  // its router also drops everything to and from A, so only the relay
  // through the discovery server joins the two.
  auto home_c =
      internet_->AddHome({.nat = Nat::kSymmetric, .drop_unsolicited = true, .forwarded_ports = {}});
  LAB_OK(home_c);
  LAB_OK(lab_->Nft(home_c->router, std::string("table inet cut_off_a {\n"
                                               "  chain forward {\n"
                                               "    type filter hook forward priority filter;\n"
                                               "    ip daddr ") +
                                       kIpA + " drop\n    ip saddr " + kIpA + " drop\n  }\n}\n"));

  Node a("node-a", *ns_a, kApiPort);
  Node b("node-b", *ns_b, kApiPort);
  Node c("node-c", home_c->node, kApiPort);
  ASSERT_NO_FATAL_FAILURE(Start(a));
  ASSERT_NO_FATAL_FAILURE(Start(b));
  ASSERT_NO_FATAL_FAILURE(Start(c));

  std::string docs_id;
  fs::path b_docs;
  {
    SCOPED_TRACE("A and B pair by PIN");
    STEP_OK(Pair(a, b), &a, &b);
  }
  {
    SCOPED_TRACE("A shares a folder, B accepts it, edits flow both ways");
    const auto docs = ShareAndAccept(a, b, "Docs");
    STEP_OK(docs, &a, &b);
    docs_id = docs->id;
    b_docs = docs->guest_path;
    const fs::path a_docs = a.home / "Docs";
    WriteFile(a_docs / "from-a.txt", "written on A\n");
    ASSERT_TRUE(WaitForFile(b_docs / "from-a.txt", "written on A\n", 60s)) << Logs({&a, &b});
    fs::create_directories(b_docs / "notes");
    WriteFile(b_docs / "notes" / "from-b.txt", "written on B\n");
    ASSERT_TRUE(WaitForFile(a_docs / "notes" / "from-b.txt", "written on B\n", 60s))
        << Logs({&a, &b});
    WriteFile(a_docs / "notes" / "from-b.txt", "written on B, then edited on A\n");
    EXPECT_TRUE(WaitForFile(b_docs / "notes" / "from-b.txt", "written on B, then edited on A\n", 60s))
        << Logs({&a, &b});
    WriteFile(b_docs / "from-a.txt", "written on A, then edited on B, longer\n");
    EXPECT_TRUE(WaitForFile(a_docs / "from-a.txt", "written on A, then edited on B, longer\n", 60s))
        << Logs({&a, &b});
  }
  {
    SCOPED_TRACE("a large file shows as a transfer in progress, then in the activity");
    // A's uplink slowed to about 1 MiB/s, so the file takes seconds to move.
    LAB_OK(Sh("ip netns exec " + a.ns +
              " tc qdisc add dev eth0 root tbf rate 8mbit burst 32kb latency 400ms"));
    const std::string big = testing_support::Pattern(4 * 1024 * 1024 + 123, 7);
    WriteFile(a.home / "Docs" / "big.bin", big);
    Json seen;
    auto in_progress = [&](const Node& n, const char* direction) {
      const Json list = n.Call("GET", "/api/sync/transfers").json();
      if (!list.is_array()) return false;
      for (const Json& t : list) {
        if (t.value("relativePath", "") != "big.bin" || t.value("direction", "") != direction)
          continue;
        const int64_t done = t.value("transferredBytes", int64_t{0});
        if (done > 0 && done < static_cast<int64_t>(big.size())) {
          seen = t;
          return true;
        }
      }
      return false;
    };
    // The folder's status says the same while the file moves.
    auto syncing = [&] {
      const Json st = b.Call("GET", "/api/folders/" + docs_id + "/status").json();
      return st.is_object() && st.value("status", "") == "syncing" &&
             st.value("activeDownloads", 0) >= 1;
    };
    bool saw_transfer = false, saw_syncing = false;
    WaitUntil(
        [&] {
          saw_transfer = saw_transfer || in_progress(b, "download");
          saw_syncing = saw_syncing || syncing();
          return saw_transfer && saw_syncing;
        },
        60s);
    EXPECT_TRUE(saw_transfer) << Logs({&a, &b});
    EXPECT_TRUE(saw_syncing) << Logs({&a, &b});
    if (!seen.is_null()) {
      EXPECT_EQ(seen.value("folderId", ""), docs_id) << seen.dump();
      EXPECT_EQ(seen.value("peerId", ""), a.id) << seen.dump();
      EXPECT_EQ(seen.value("totalBytes", int64_t{0}), static_cast<int64_t>(big.size()))
          << seen.dump();
      const double progress = seen.value("progress", 0.0);
      EXPECT_GT(progress, 0.0) << seen.dump();
      EXPECT_LT(progress, 1.0) << seen.dump();
    }
    ASSERT_TRUE(WaitForFile(b_docs / "big.bin", big, 90s)) << Logs({&a, &b});
    LAB_OK(Sh("ip netns exec " + a.ns + " tc qdisc del dev eth0 root"));
    // Done: nothing left moving for the folder.
    EXPECT_TRUE(WaitUntil(
        [&] {
          const Json st = b.Call("GET", "/api/folders/" + docs_id + "/status").json();
          return st.is_object() && st.value("status", "") == "synced" &&
                 st.value("activeDownloads", -1) == 0;
        },
        30s));

    // Each side's history shows what it received, and from whom.
    struct Received {
      const Node* at;
      const Node* from;
      const char* path;
    };
    for (const Received& r : {Received{&b, &a, "big.bin"}, Received{&b, &a, "from-a.txt"},
                              Received{&a, &b, "notes/from-b.txt"}}) {
      SCOPED_TRACE(r.at->name + " received " + r.path);
      const Json activity = r.at->Call("GET", "/api/sync/activity").json();
      ASSERT_TRUE(activity.is_array()) << activity.dump();
      EXPECT_TRUE(std::ranges::any_of(activity, [&](const Json& e) {
        return e.value("relativePath", "") == r.path && e.value("folderId", "") == docs_id &&
               e.value("peerId", "") == r.from->id && e.value("success", false);
      })) << activity.dump(1);
    }
  }

  fs::path c_photos;
  {
    SCOPED_TRACE("C behind its NAT pairs with A and syncs over the relay");
    STEP_OK(Pair(a, c), &a, &c);
    const auto photos = ShareAndAccept(a, c, "Photos");
    STEP_OK(photos, &a, &c);
    c_photos = photos->guest_path;
    const std::string via_relay = "(ID: " + a.id + ") via relay.";
    const std::string c_via_relay = "(ID: " + c.id + ") via relay.";
    EXPECT_TRUE(WaitUntil(
        [&] {
          return c.Log().find(via_relay) != std::string::npos ||
                 a.Log().find(c_via_relay) != std::string::npos;
        },
        60s))
        << Logs({&a, &c});
    for (const char* how : {"direct.", "holepunch."}) {
      EXPECT_EQ(c.Log().find("(ID: " + a.id + ") via " + how), std::string::npos) << how;
      EXPECT_EQ(a.Log().find("(ID: " + c.id + ") via " + how), std::string::npos) << how;
    }
    // The side that dialled lists the other as relayed (the other may list
    // it as only connected in, until its own dial is through as well).
    auto relayed = [](const Node& n, const Node& other) {
      const Json peer = PeerInState(n, other.id);
      return peer.is_object() && peer.value("connectionType", "") == "relay";
    };
    EXPECT_TRUE(WaitUntil([&] { return relayed(c, a) || relayed(a, c); }, 30s))
        << PeerInState(c, a.id).dump() << "\n"
        << PeerInState(a, c.id).dump();

    const std::string photo = testing_support::Pattern(300 * 1024 + 17, 3);
    WriteFile(a.home / "Photos" / "a.jpg", photo);
    ASSERT_TRUE(WaitForFile(c_photos / "a.jpg", photo, 90s)) << Logs({&a, &c});
    const std::string reply = testing_support::Pattern(64 * 1024 + 5, 4);
    WriteFile(c_photos / "c.jpg", reply);
    ASSERT_TRUE(WaitForFile(a.home / "Photos" / "c.jpg", reply, 90s)) << Logs({&a, &c});
  }
  {
    SCOPED_TRACE("A unpairs B: the share stops, C goes on");
    const ApiReply removed = a.Call("DELETE", "/api/devices/" + b.id);
    ASSERT_EQ(removed.status, 204) << removed.body;
    EXPECT_EQ(ListsDevice(a, b.id), false);
    EXPECT_TRUE(WaitUntil([&] { return ListsDevice(b, a.id) == false; }, 30s)) << Logs({&a, &b});
    EXPECT_TRUE(WaitUntil(
        [&] { return PeerInState(a, b.id).is_null() && PeerInState(b, a.id).is_null(); }, 30s))
        << a.Call("GET", "/api/state").body << "\n"
        << b.Call("GET", "/api/state").body;

    // Each side keeps its folder and files, shared with nobody now.
    auto shared_with = [&](const Node& n, const std::string& peer) -> std::optional<bool> {
      const Json list = n.Call("GET", "/api/folders/list").json();
      if (!list.is_array()) return std::nullopt;
      for (const Json& f : list) {
        if (f.value("id", "") == docs_id) return f["sharedWith"].contains(peer);
      }
      return std::nullopt;  // the folder itself must stay
    };
    EXPECT_EQ(shared_with(a, b.id), false);
    EXPECT_TRUE(WaitUntil([&] { return shared_with(b, a.id) == false; }, 30s));
    EXPECT_EQ(ReadFile(b_docs / "from-a.txt"), "written on A, then edited on B, longer\n");

    WriteFile(a.home / "Docs" / "after-unpair-a.txt", "B must not see this\n");
    WriteFile(b_docs / "after-unpair-b.txt", "A must not see this\n");
    // The same moment's change in the folder A still shares with C arrives:
    // A did sync then, just not with B.
    WriteFile(a.home / "Photos" / "after-unpair.txt", "C sees this\n");
    ASSERT_TRUE(WaitForFile(c_photos / "after-unpair.txt", "C sees this\n", 60s))
        << Logs({&a, &c});
    const bool leaked = WaitUntil(
        [&] {
          return fs::exists(b_docs / "after-unpair-a.txt") ||
                 fs::exists(a.home / "Docs" / "after-unpair-b.txt");
        },
        8s);
    EXPECT_FALSE(leaked) << Logs({&a, &b});
    EXPECT_EQ(ListsDevice(a, b.id), false);
    EXPECT_EQ(ListsDevice(b, a.id), false);
  }
}

}  // namespace
}  // namespace lab
