// The node as a user runs it: a real process with its own HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "crypto/crypto.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;

constexpr const char* kRunning = "Tessary node running in the background.";

// The peer server listens on loopback, on a port of its own choosing unless
// the test names one, so nodes of parallel tests never meet.
std::unique_ptr<ChildProcess> StartNode(const TempDir& home, const fs::path& out_dir,
                                        const std::string& peer_address = "127.0.0.1:0") {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{TESSARY_NODE_BINARY},
      std::map<std::string, std::string>{{"HOME", home.path()},
                                         {"TESSARY_PEER_ADDRESS", peer_address}},
      out_dir);
}

// Runs SQL against the node's database and returns the first column of every row.
std::vector<std::string> Column(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

void Exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(h);
}

fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(Node, FirstStartCreatesTheDataDirectoryAndStopsOnSignal) {
  TempDir home, out;
  const fs::path data = home / ".tessary";
  auto node = StartNode(home, out.path());
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s))
      << node->Stdout() << node->Stderr();

  const std::string stdout_text = node->Stdout();
  EXPECT_LT(stdout_text.find("[INFO] [SYS] Tessary Peer Node Starting..."),
            stdout_text.find(kRunning));
  EXPECT_THAT(node->Stderr(), HasSubstr("Configuration file not found. Creating a new one."));
  EXPECT_THAT(node->Stderr(), HasSubstr("MIGRATIONS: Applied 8 migrations, now at version 8"));

  EXPECT_EQ(Perms(data), fs::perms(0755));
  EXPECT_EQ(Perms(data / "config.json"), fs::perms(0600));
  EXPECT_EQ(Perms(data / "key.pem"), fs::perms(0600));
  auto cfg = config::Decode(ReadFile(data / "config.json"));
  ASSERT_TRUE(cfg.has_value());
  auto cert = crypto::ParseCertificatePem(ReadFile(data / "cert.pem"));
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->common_name, cfg->device_id);
  EXPECT_TRUE(cert->is_ed25519);
  EXPECT_THAT(ReadFile(data / "tessary.log"), HasSubstr(kRunning));

  EXPECT_EQ(Column(data / "state.db", "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Column(data / "state.db", "SELECT MAX(version) FROM schema_version"),
            std::vector<std::string>{"8"});

  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
  EXPECT_THAT(node->Stdout(), HasSubstr("[INFO] [SYS] Tessary shutting down on signal TERM."));
}

TEST(Node, SecondStartReusesTheIdentityWithoutRewritingIt) {
  TempDir home, out1, out2;
  const fs::path cfg_path = home / ".tessary" / "config.json";
  {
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
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_THAT(node->Stderr(), HasSubstr("MIGRATIONS: Database up to date"));
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
}

TEST(Node, StartupFailuresEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> prepare;
    const char* message;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, out;
    c.prepare(home / ".tessary");
    auto node = StartNode(home, out.path());
    EXPECT_EQ(node->Wait(20s), 1);
    EXPECT_THAT(node->Stdout(), HasSubstr(c.message));
    EXPECT_THAT(node->Stdout(), testing::Not(HasSubstr(kRunning)));
  }
}

// The node serves peers, and watches and scans the folders it has.
TEST(Node, ServesPeersAndScansItsFolders) {
  TempDir home, out1, out2;
  const fs::path data = home / ".tessary";
  {
    auto node = StartNode(home, out1.path());
    ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
    node->Signal(SIGTERM);
    ASSERT_EQ(node->Wait(10s), 0);
  }
  fs::create_directories(home / "Docs" / "sub");
  testing_support::WriteFile(home / "Docs" / "sub" / "a.txt", "hello");
  Exec(data / "state.db",
       "INSERT INTO folders (id, label, local_path) VALUES ('f-docs', 'Docs', '" +
           (home / "Docs").string() + "')");

  auto node = StartNode(home, out2.path());
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
  const std::string text = node->Stdout();
  EXPECT_LT(text.find("[INFO] [P2P] gRPC server listening on 127.0.0.1:0"), text.find(kRunning));
  const std::string live =
      "SELECT relative_path FROM file_index WHERE folder_id = 'f-docs' AND is_deleted = 0 "
      "ORDER BY relative_path";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Column(data / "state.db", live) == std::vector<std::string>{"sub", "sub/a.txt"};
      },
      20s));
  // Watched as well as scanned.
  testing_support::WriteFile(home / "Docs" / "sub" / "b.txt", "new");
  EXPECT_TRUE(WaitUntil([&] { return Column(data / "state.db", live).size() == 3; }, 20s))
      << node->Stdout();
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
}

TEST(Node, APeerPortInUseEndsTheProcess) {
  TempDir home, out;
  const testing_support::TakenLoopbackPort taken;
  ASSERT_GT(taken.port(), 0);
  auto node = StartNode(home, out.path(), "127.0.0.1:" + std::to_string(taken.port()));
  EXPECT_EQ(node->Wait(20s), 1);
  EXPECT_THAT(node->Stdout(), HasSubstr("[ERROR] [P2P] gRPC listen failed: "));
  EXPECT_THAT(node->Stdout(), testing::Not(HasSubstr(kRunning)));
}

TEST(Node, CorruptedConfigurationIsKeptAsideAndReplaced) {
  TempDir home, out;
  fs::create_directories(home / ".tessary");
  testing_support::WriteFile(home / ".tessary" / "config.json", "{\"deviceID\": ");
  auto node = StartNode(home, out.path());
  ASSERT_TRUE(WaitUntil([&] { return node->Stdout().find(kRunning) != std::string::npos; }, 20s));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(home / ".tessary")) {
    if (e.path().filename().string().starts_with("config.json.corrupt-")) {
      kept = ReadFile(e.path()) == "{\"deviceID\": ";
    }
  }
  EXPECT_TRUE(kept);
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(10s), 0);
}

}  // namespace
