// The node as a user runs it: a real process with its own HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "app/start_app.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "p2p/credentials.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ApiPort;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;

// Printed once startup is complete. Tests wait for it before they use a node, and check that it is
// absent when startup should have failed.
constexpr const char* kRunning = "Tessary node running in the background.";

// Every node a test starts stays on loopback: no LAN announcements, no
// discovery or STUN servers, the control API on a loopback port of its own
// choosing. The peer server listens on a port of its own choosing as well
// unless the test names one, so nodes of parallel tests never meet.
std::unique_ptr<ChildProcess> StartNode(const TempDir& home, const fs::path& out_dir,
                                        const std::vector<std::string>& extra = {}) {
  // Port 0 lets the system choose a free port; ApiPort finds out later which one the control API
  // got.
  std::vector<std::string> argv{TESSARY_NODE_BINARY, "--no-mdns",   "--no-discovery",
                                "--no-stun",         "--api-listen", "127.0.0.1:0"};
  // Appended last on purpose: when an option such as --api-listen is repeated, the later value
  // counts, so a test can override the defaults above.
  argv.insert(argv.end(), extra.begin(), extra.end());
  // HOME decides where the default ".tessary" directory goes, so each test's temporary home keeps
  // its node away from the real one. A --peer-listen option takes precedence over the address in
  // the environment.
  return std::make_unique<ChildProcess>(
      std::move(argv),
      std::map<std::string, std::string>{{"HOME", home.path()},
                                         {"TESSARY_PEER_ADDRESS", "127.0.0.1:0"}},
      out_dir);
}

// Looks at the output so far, so it is meant to be polled with WaitUntil.
bool Running(const ChildProcess& node) {
  return node.Stdout().find(kRunning) != std::string::npos;
}

// Sends one request to the control API. The result is empty when no reply came, which callers
// check before they look at the status. An empty token or body leaves out its header.
std::optional<api_test::Reply> Call(uint16_t port, std::string_view method,
                                    std::string_view target, std::string_view body = "",
                                    const std::string& token = "") {
  api_test::Headers headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return api_test::Exchange(port, api_test::BuildRequest(method, target, port, body, headers));
}

// A token for `password`, or "" with the reply's status and text.
std::string Login(uint16_t port, const std::string& password, std::string* why = nullptr) {
  auto reply = Call(port, "POST", "/api/login", nlohmann::json{{"password", password}}.dump());
  if (!reply) {
    if (why) *why = "no reply";
    return "";
  }
  // For a refused login the reason is the status code, a blank and the body, ready to be printed
  // by the failing assertion.
  if (reply->result() != boost::beast::http::status::ok) {
    if (why) *why = std::to_string(reply->result_int()) + " " + reply->body();
    return "";
  }
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so it ends
  // in "" like a reply without a token string.
  auto json = nlohmann::json::parse(reply->body(), nullptr, false);
  return json.is_object() && json.contains("token") && json["token"].is_string()
             ? json["token"].get<std::string>()
             : "";
}

// Whether the peer port completes a mutually authenticated TLS handshake
// in which the server proves the identity stored in `cfg`.
bool PeerServesIdentity(int port, const config::Config& cfg) {
  // The client identity is made afresh for each call, so the node cannot know it. The handshake
  // therefore depends on the node accepting an unknown client and proving its own key.
  auto keys = crypto::GenerateKeypair();
  if (!keys) return false;
  auto pem = crypto::GenerateTlsCertificate(*keys, "test-client");
  if (!pem) return false;
  auto expected_key = crypto::Base64Decode(cfg.public_key);
  // The copy below writes into an array of fixed size, so a key of another length has to be turned
  // away first.
  if (!expected_key || expected_key->size() != crypto::kPublicKeySize) return false;
  crypto::PublicKey pk{};
  std::copy(expected_key->begin(), expected_key->end(), pk.begin());
  // The expected device id and public key come from the node's own config file; a server holding
  // another key must not count as connected.
  auto channel = p2p::Dial("127.0.0.1:" + std::to_string(port),
                           p2p::TlsIdentity{pem->certificate, pem->private_key},
                           core::PeerId(cfg.device_id), pk);
  // Blocks until connected or until ten seconds have passed, in which case the result is false.
  return channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
}

// Whether a listener may take the loopback port now.
bool PortFree(int port) {
  // Tries the port by really taking it, and gives it back before returning.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Binding alone is not enough: with SO_REUSEADDR set, Linux lets two sockets bind the same port
  // as long as neither listens. The option is there because old connections in TIME_WAIT would
  // otherwise make a released port look taken.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Runs SQL against the node's database and returns the first column of every row.
std::vector<std::string> Column(const fs::path& db, const std::string& sql) {
  // A failure to open or prepare gives an empty list. That lets callers poll while the node is
  // still writing, and makes a comparison with expected rows fail plainly.
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  // Read-only, so a query can neither change the node's data nor create a database that is not
  // there.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it still has to be closed;
    // closing a null one does nothing.
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      // SQL NULL arrives as a null pointer, from which a std::string must not be built, so it
      // becomes "".
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  // Must come before the close, which would otherwise report the database as busy. Finalizing a
  // null statement, left by a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Changes the database behind the node's back; the test that uses it does so while no node is
// running.
void Exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  // The message is allocated by SQLite and belongs to the caller; freeing null is allowed.
  sqlite3_free(error);
  sqlite3_close(h);
}

// The mask leaves out the file type and any unknown bits, so the result compares directly with an
// octal mode.
fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(Node, FirstStartCreatesTheDataDirectoryAndStopsOnSignal) {
  TempDir home, out;
  const fs::path data = home / ".tessary";
  auto node = StartNode(home, out.path());
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s))
      << node->Stdout() << node->Stderr();

  const std::string stdout_text = node->Stdout();
  // A missing text gives npos, the largest value, so this fails both when the first line is absent
  // and when the order is wrong.
  EXPECT_LT(stdout_text.find("[INFO] [SYS] Tessary Peer Node Starting..."),
            stdout_text.find(kRunning));
  EXPECT_THAT(node->Stderr(), HasSubstr("Configuration file not found. Creating a new one."));
  EXPECT_THAT(node->Stderr(), HasSubstr("MIGRATIONS: Applied 8 migrations, now at version 8"));

  EXPECT_EQ(Perms(data), fs::perms(0755));
  // The config and the key file hold the node's private data, so nobody but the owner may read
  // them, while the directory itself stays open at 0755.
  EXPECT_EQ(Perms(data / "config.json"), fs::perms(0600));
  EXPECT_EQ(Perms(data / "key.pem"), fs::perms(0600));
  auto cfg = config::Decode(ReadFile(data / "config.json"));
  ASSERT_TRUE(cfg.has_value());
  auto cert = crypto::ParseCertificatePem(ReadFile(data / "cert.pem"));
  ASSERT_TRUE(cert.has_value());
  // The certificate carries the device id as its common name, which ties cert.pem to the identity
  // in config.json.
  EXPECT_EQ(cert->common_name, cfg->device_id);
  EXPECT_TRUE(cert->is_ed25519);
  EXPECT_THAT(ReadFile(data / "tessary.log"), HasSubstr(kRunning));

  // WAL mode is stored in the database file, so this separate connection sees it while the node is
  // still running.
  EXPECT_EQ(Column(data / "state.db", "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Column(data / "state.db", "SELECT MAX(version) FROM schema_version"),
            std::vector<std::string>{"8"});

  node->Signal(SIGTERM);
  // A stop by signal is an orderly end: the process exits with 0 and is not killed by the signal.
  EXPECT_EQ(node->Wait(10s), 0);
  EXPECT_THAT(node->Stdout(), HasSubstr("[INFO] [SYS] Tessary shutting down on signal TERM."));
}

TEST(Node, SecondStartReusesTheIdentityWithoutRewritingIt) {
  TempDir home, out1, out2;
  const fs::path cfg_path = home / ".tessary" / "config.json";
  {
    // The inner scope ends the first node completely before the second one starts on the same
    // home.
    auto node = StartNode(home, out1.path());
    ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
    node->Signal(SIGINT);
    ASSERT_EQ(node->Wait(10s), 0);
  }
  const std::string first = ReadFile(cfg_path);
  struct stat before {};
  ASSERT_EQ(::stat(cfg_path.c_str(), &before), 0);

  auto node = StartNode(home, out2.path());
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
  struct stat after {};
  ASSERT_EQ(::stat(cfg_path.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(cfg_path), first);
  // A rewrite through a temporary file and a rename would change the inode, and one in place would
  // change the modification time, even if the contents came out the same.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_THAT(node->Stderr(), HasSubstr("MIGRATIONS: Database up to date"));
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
}

TEST(Node, StartupFailuresEndTheProcess) {
  // prepare gets the path of the data directory before the node runs and puts an obstacle there.
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> prepare;
    const char* message;
  };
  // The obstacles are a file where a directory belongs, directories where files belong, and a file
  // without an SQLite header. Unlike permission bits, these also stop a process that runs as root.
  const Case cases[] = {
      {"data directory cannot be made",
       [](const fs::path& data) { testing_support::WriteFile(data, "in the way"); },
       "[ERROR] SYS: Failed to load config: "},
      {"config.json unreadable", [](const fs::path& data) {
         fs::create_directories(data / "config.json");
       },
       "[ERROR] [SYS] Failed to load config: "},
      {"state.db unusable", [](const fs::path& data) {
         fs::create_directories(data / "state.db");
       },
       "[ERROR] [SYS] Failed to init DB: "},
      {"state.db not a database", [](const fs::path& data) {
         fs::create_directories(data);
         testing_support::WriteFile(data / "state.db", std::string(8192, 'x'));
       },
       "[ERROR] [SYS] Failed to init DB: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, out;
    c.prepare(home / ".tessary");
    auto node = StartNode(home, out.path());
    // Failures during startup exit with 1; bad arguments exit with 2 and are tested separately.
    EXPECT_EQ(node->Wait(20s), 1);
    EXPECT_THAT(node->Stdout(), HasSubstr(c.message));
    EXPECT_THAT(node->Stdout(), testing::Not(HasSubstr(kRunning)));
    EXPECT_THAT(node->Stdout(), testing::Not(HasSubstr("HTTP server listening")));
  }
}

// The node serves peers, and watches and scans the folders it has.
TEST(Node, ServesPeersAndScansItsFolders) {
  TempDir home, out1, out2;
  const fs::path data = home / ".tessary";
  {
    // This first run is there to create the database and its tables, so that a folder can be
    // inserted while the node is down.
    auto node = StartNode(home, out1.path());
    ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
    node->Signal(SIGTERM);
    ASSERT_EQ(node->Wait(10s), 0);
  }
  // Made while no node is running, so a watcher cannot have seen them and only a scan can bring
  // them into the index.
  fs::create_directories(home / "Docs" / "sub");
  testing_support::WriteFile(home / "Docs" / "sub" / "a.txt", "hello");
  Exec(data / "state.db",
       "INSERT INTO folders (id, label, local_path) VALUES ('f-docs', 'Docs', '" +
           (home / "Docs").string() + "')");

  auto node = StartNode(home, out2.path());
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
  const std::string text = node->Stdout();
  // The log repeats the requested address, so it shows port 0 and not the port that was chosen.
  EXPECT_LT(text.find("[INFO] [P2P] gRPC server listening on 127.0.0.1:0"), text.find(kRunning));
  const std::string live =
      "SELECT relative_path FROM file_index WHERE folder_id = 'f-docs' AND is_deleted = 0 "
      "ORDER BY relative_path";
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Directories are indexed as well as files, so "sub" has a row of its own.
        return Column(data / "state.db", live) == std::vector<std::string>{"sub", "sub/a.txt"};
      },
      20s));
  // Watched as well as scanned.
  testing_support::WriteFile(home / "Docs" / "sub" / "b.txt", "new");
  // The third live row is sub/b.txt, next to sub and sub/a.txt.
  EXPECT_TRUE(WaitUntil([&] { return Column(data / "state.db", live).size() == 3; }, 20s))
      << node->Stdout();
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
}

TEST(Node, APortInUseEndsTheProcess) {
  // on_stderr tells where the message is expected: the peer server's failure is logged on stdout,
  // the control API's goes to stderr.
  struct Case {
    const char* name;
    const char* flag;
    const char* message;
    bool on_stderr;
  };
  const Case cases[] = {
      {"peer port", "--peer-listen", "[ERROR] [P2P] gRPC listen failed: ", false},
      // Given after the default loopback address, so this one counts.
      {"control API port", "--api-listen", "HTTP server failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, out;
    // Holds its port until the end of the loop body, so the port is still taken when the node
    // tries it.
    const testing_support::TakenLoopbackPort taken;
    ASSERT_GT(taken.port(), 0);
    auto node = StartNode(home, out.path(), {c.flag, "127.0.0.1:" + std::to_string(taken.port())});
    EXPECT_EQ(node->Wait(20s), 1);
    EXPECT_THAT(c.on_stderr ? node->Stderr() : node->Stdout(), HasSubstr(c.message));
    EXPECT_THAT(node->Stdout(), testing::Not(HasSubstr(kRunning)));
  }
}

// The whole node as a user drives it: the control API answers on loopback,
// the peer port proves the stored identity, the settings it changes land in
// the data directory given on the command line, and a signal ends it all.
TEST(Node, ServesTheControlApiAndPeersUntilTerminated) {
  TempDir home, data_parent, out;
  const fs::path data = data_parent / "node-data";
  // Chosen beforehand because the test has to dial this port and the peer server's log line
  // repeats only the address it was given. The control API's port is read back from the output
  // instead.
  const int peer_port = testing_support::FreeLoopbackPort();
  auto node = StartNode(home, out.path(),
                        {"--data", data.string(), "--peer-listen",
                         "127.0.0.1:" + std::to_string(peer_port)});
  ASSERT_TRUE(WaitUntil([&] { return Running(*node); }, 20s)) << node->Stdout() << node->Stderr();
  const std::string text = node->Stdout();
  // The control API comes last, once peers are served.
  EXPECT_LT(text.find("[P2P] gRPC server listening"), text.find("[API] HTTP server listening"));
  EXPECT_LT(text.find("[API] HTTP server listening"), text.find(kRunning));
  // --data replaces the default directory entirely, so nothing may appear under HOME.
  EXPECT_FALSE(fs::exists(home / ".tessary"));
  auto cfg = config::Decode(ReadFile(data / "config.json"));
  ASSERT_TRUE(cfg.has_value());

  const uint16_t api_port = ApiPort(*node);
  ASSERT_GT(api_port, 0) << text;
  auto health = Call(api_port, "GET", "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->result_int(), 200);

  // A fresh node: the empty password from loopback.
  std::string why;
  const std::string token = Login(api_port, "", &why);
  ASSERT_FALSE(token.empty()) << why;
  auto read = Call(api_port, "GET", "/api/config", "", token);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->result_int(), 200) << read->body();
  EXPECT_EQ(nlohmann::json::parse(read->body(), nullptr, false).value("deviceName", ""),
            cfg->device_name);

  // Uses the token from the empty password; from here on that password must be refused and the new
  // one accepted.
  auto set = Call(api_port, "POST", "/api/settings", R"({"newPassword":"correct horse"})", token);
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->result_int(), 200) << set->body();
  EXPECT_TRUE(Login(api_port, "").empty());
  EXPECT_FALSE(Login(api_port, "correct horse", &why).empty()) << why;
  // Read from disk again, to show that the password was stored as a hash and that saving it did
  // not disturb the device id.
  auto saved = config::Decode(ReadFile(data / "config.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->password_hash.empty());
  EXPECT_EQ(saved->device_id, cfg->device_id);

  // Checked against the config read before the settings changed, so the peer side must still prove
  // the identity it had at the start.
  EXPECT_TRUE(PeerServesIdentity(peer_port, *cfg));

  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0) << node->Stdout();
  EXPECT_THAT(node->Stdout(), HasSubstr("[INFO] [SYS] Tessary shutting down on signal TERM."));
  // Both listeners have to be gone along with the process, otherwise a restart on the same ports
  // would fail.
  EXPECT_TRUE(PortFree(peer_port));
  EXPECT_TRUE(PortFree(api_port));
}

// A second node told to use a running node's peer port gives up, and the
// first one goes on serving.
TEST(Node, ASecondNodeOnTheSamePeerPortEnds) {
  TempDir home1, home2, out1, out2;
  const int peer_port = testing_support::FreeLoopbackPort();
  const std::vector<std::string> same{"--peer-listen", "127.0.0.1:" + std::to_string(peer_port)};
  auto first = StartNode(home1, out1.path(), same);
  // The first node must hold the port before the second one starts; otherwise it would be open
  // which of them loses.
  ASSERT_TRUE(WaitUntil([&] { return Running(*first); }, 20s)) << first->Stdout();

  // It has a home of its own, so the peer port is the one thing the two nodes compete for.
  auto second = StartNode(home2, out2.path(), same);
  EXPECT_EQ(second->Wait(20s), 1);
  EXPECT_THAT(second->Stdout(), HasSubstr("[ERROR] [P2P] gRPC listen failed: "));
  EXPECT_THAT(second->Stdout(), testing::Not(HasSubstr(kRunning)));
  // Peers are served before the control API opens, so a node that fails on the peer port never
  // gets that far.
  EXPECT_THAT(second->Stdout(), testing::Not(HasSubstr("HTTP server listening")));

  auto cfg = config::Decode(ReadFile(home1 / ".tessary" / "config.json"));
  ASSERT_TRUE(cfg.has_value());
  // Checked with the first node's config: whoever answers on the port must still be the first
  // node.
  EXPECT_TRUE(PeerServesIdentity(peer_port, *cfg));
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(10s), 0);
}

TEST(Node, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  // Addresses must be numeric and have a port, so "localhost" is refused. 65536 is one above the
  // highest port, "5x" has trailing text, and an IPv6 address needs brackets to set its port
  // apart. --discovery may be repeated, but naming servers and switching them off at once is a
  // contradiction. --headless takes no value.
  const Case cases[] = {
      {{}, true},
      {{"--data", "/tmp/x", "--peer-listen", "[::1]:0", "--api-listen", "127.0.0.1:8091"}, true},
      {{"--discovery", "ws://127.0.0.1:1/ws", "--discovery", "ws://127.0.0.1:2/ws"}, true},
      {{"--log-level", "debug", "--no-mdns", "--no-stun", "--no-discovery"}, true},
      {{"--headless"}, true},
      {{"--headless", "yes"}, false},
      {{"--bogus"}, false},
      {{"--data"}, false},
      {{"--api-listen", "localhost:8090"}, false},
      {{"--api-listen", "127.0.0.1"}, false},
      {{"--api-listen", "127.0.0.1:65536"}, false},
      {{"--peer-listen", "::1:50051"}, false},
      {{"--peer-listen", "127.0.0.1:5x"}, false},
      {{"--discovery", "ws://127.0.0.1:1/ws", "--no-discovery"}, false},
      {{"--stun", "127.0.0.1:3478", "--no-stun"}, false},
      {{"--log-level", "loud"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = app::ParseArgs(c.args);
    EXPECT_EQ(parsed.has_value(), c.ok);
  }
  auto defaults = app::ParseArgs({});
  ASSERT_TRUE(defaults.has_value());
  // Without options the control API listens on all interfaces, which is why StartNode always
  // passes a loopback address.
  EXPECT_EQ(defaults->api_listen, "0.0.0.0:8090");
  EXPECT_TRUE(defaults->mdns);
  // Unset means that nothing was said on the command line; this is different from the empty list
  // that --no-discovery gives.
  EXPECT_FALSE(defaults->discovery_servers.has_value());
  EXPECT_FALSE(defaults->stun_servers.has_value());
  EXPECT_FALSE(defaults->headless);
  const std::vector<std::string> offline{"--no-discovery", "--no-stun", "--log-level", "warn",
                                         "--headless"};
  auto off = app::ParseArgs(offline);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->headless);
  // Present but empty: the option was used and no servers are wanted. Treating this like an unset
  // value would lose that choice.
  EXPECT_EQ(off->discovery_servers, std::vector<std::string>{});
  EXPECT_EQ(off->stun_servers, std::vector<std::string>{});
  // Level names are accepted in any case of these tests' lower-case spellings and kept in upper
  // case.
  EXPECT_EQ(off->log_level, "WARN");
}

// Bad arguments end the process before it touches anything.
TEST(Node, BadArgumentsEndBeforeAnythingStarts) {
  TempDir home, out;
  auto node = StartNode(home, out.path(), {"--api-listen", "nowhere"});
  // Exit code 2 sets a usage error apart from a failed startup, which gives 1.
  EXPECT_EQ(node->Wait(20s), 2);
  EXPECT_THAT(node->Stderr(), HasSubstr("usage: tessary-node"));
  EXPECT_FALSE(fs::exists(home / ".tessary"));
}

TEST(Node, CorruptedConfigurationIsKeptAsideAndReplaced) {
  TempDir home, out;
  fs::create_directories(home / ".tessary");
  // JSON that breaks off after the key, as a file cut short would.
  testing_support::WriteFile(home / ".tessary" / "config.json", "{\"deviceID\": ");
  auto node = StartNode(home, out.path());
  // Unlike a config.json that cannot be read at all, a damaged one does not stop the node.
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(home / ".tessary")) {
    // The name goes on after the dash with a part the test does not know, so it matches the prefix
    // and then compares the contents byte for byte.
    if (e.path().filename().string().starts_with("config.json.corrupt-")) {
      kept = ReadFile(e.path()) == "{\"deviceID\": ";
    }
  }
  EXPECT_TRUE(kept);
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
}

}  // namespace
