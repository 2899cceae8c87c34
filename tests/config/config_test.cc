/*
 * Checks how a configuration record is loaded, encoded, repaired and shared, using real files in
 * temporary directories. The usual pattern is to call Load once for a valid identity, change the
 * JSON or certificate files on disk, then call Load again and compare the returned record, the
 * bytes on disk and the text captured from stderr. Encode gives the exact bytes a rewritten file
 * must hold. The last two suites start from records built in memory: one checks the order of
 * discovery servers, the other runs readers against a writer.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/types.h"
#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison too. A
// missing file gives perms::unknown, which masks to 07777 and matches no mode expected here.
fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Evidence that a file was not written: replacing it by rename gives a new inode, while writing in
// place moves the modification time. Nanoseconds count because two loads can fall within the same
// second.
struct FileStamp {
  ino_t ino;
  timespec mtime;
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileStamp Stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim};
}

std::vector<fs::path> CorruptCopies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("config.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

// Members initialise in declaration order, so tmp_ has to stay ahead of dir_, and dir_ ahead of
// path_. The fixture does not create .tessary itself, which leaves that to the first Load.
class ConfigTest : public testing::Test {
 protected:
  TempDir tmp_;
  fs::path dir_ = tmp_ / ".tessary";
  fs::path path_ = dir_ / "config.json";
};

TEST_F(ConfigTest, FirstLoadCreatesACompleteIdentity) {
  testing::internal::CaptureStderr();
  auto cfg = Load(path_);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_THAT(err, HasSubstr("Configuration file not found. Creating a new one."));
  EXPECT_THAT(err, HasSubstr("Generated and saved new self-signed TLS certificate."));

  EXPECT_TRUE(core::IsUuidText(cfg->device_id));
  EXPECT_TRUE(core::IsUuidText(cfg->jwt_secret));
  EXPECT_NE(cfg->device_id, cfg->jwt_secret);
  EXPECT_FALSE(cfg->device_name.empty());
  EXPECT_EQ(cfg->discovery_server, kDefaultDiscoveryServer);
  EXPECT_EQ(cfg->discovery_fallbacks, std::vector<std::string>{std::string(kFallbackDiscoveryServer)});
  EXPECT_EQ(cfg->max_concurrent_downloads, 1);
  EXPECT_EQ(cfg->cert_path, (dir_ / "cert.pem").string());
  EXPECT_EQ(cfg->key_path, (dir_ / "key.pem").string());
  EXPECT_EQ(cfg->password_hash, "");
  ASSERT_TRUE(crypto::LoadKeypair(cfg->public_key, cfg->private_key).has_value());

  EXPECT_EQ(Perms(dir_), fs::perms(0755));
  EXPECT_EQ(Perms(path_), fs::perms(0600));
  EXPECT_EQ(Perms(dir_ / "key.pem"), fs::perms(0600));
  EXPECT_EQ(Perms(dir_ / "cert.pem"), fs::perms(0644));
  auto info = crypto::ParseCertificatePem(ReadFile(dir_ / "cert.pem"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->common_name, cfg->device_id);

  // The file on disk is the complete record, in the documented layout.
  const std::string text = ReadFile(path_);
  EXPECT_EQ(text, Encode(*cfg));
  EXPECT_NE(text.back(), '\n');
  auto again = Decode(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *cfg);
}

// Pins the exact bytes, including the absent newline at the end. Empty strings such as
// passwordHash and false flags are still written, while an empty custom server, an empty fallback
// list and unset STUN servers leave their keys out.
TEST_F(ConfigTest, EncodeWritesKeysInOrderWithTwoSpaceIndent) {
  Config c;
  c.device_id = "id";
  c.device_name = "n";
  c.discovery_server = "wss://a/ws";
  c.max_concurrent_downloads = 3;
  EXPECT_EQ(Encode(c),
            "{\n"
            "  \"deviceID\": \"id\",\n"
            "  \"deviceName\": \"n\",\n"
            "  \"discoveryServer\": \"wss://a/ws\",\n"
            "  \"passwordHash\": \"\",\n"
            "  \"jwtSecret\": \"\",\n"
            "  \"publicKey\": \"\",\n"
            "  \"privateKey\": \"\",\n"
            "  \"certPath\": \"\",\n"
            "  \"keyPath\": \"\",\n"
            "  \"startOnBoot\": false,\n"
            "  \"startMinimized\": false,\n"
            "  \"minimizeToTray\": false,\n"
            "  \"maxConcurrentDownloads\": 3\n"
            "}");
  c.custom_discovery_server = "wss://mine/ws";
  c.discovery_fallbacks = {"wss://f1/ws"};
  const std::string with = Encode(c);
  // A missing key cannot slip through this chain: find returns npos, the largest size_t, so the
  // key passes as the right operand in one line but fails as the left operand in the next.
  EXPECT_LT(with.find("discoveryServer"), with.find("customDiscoveryServer"));
  EXPECT_LT(with.find("customDiscoveryServer"), with.find("discoveryFallbacks"));
  EXPECT_LT(with.find("discoveryFallbacks"), with.find("passwordHash"));
}

TEST_F(ConfigTest, StunServersAreKeptOnlyWhenSet) {
  struct Case {
    std::string name;
    std::string json_value;  // empty: key absent
    // Three states have to survive a round trip: nullopt selects the built-in list, an empty
    // vector means no server, and a filled one keeps its entries in order.
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"absent: the built-in list", "", std::nullopt},
      {"null: the built-in list", "null", std::nullopt},
      {"empty: no server at all", "[]", std::vector<std::string>{}},
      {"a list", R"(["127.0.0.1:3478", "stun.example:19302"])",
       std::vector<std::string>{"127.0.0.1:3478", "stun.example:19302"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"deviceID": "id", "deviceName": "n", "discoveryServer": "wss://a/ws")";
    if (!c.json_value.empty()) text += R"(, "stun_servers": )" + c.json_value;
    text += "}";
    auto cfg = Decode(text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    EXPECT_EQ(cfg->stun_servers, c.want);
    // What is written reads back the same.
    auto again = Decode(Encode(*cfg));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->stun_servers, c.want);
  }
  EXPECT_FALSE(Decode(R"({"stun_servers": "127.0.0.1:3478"})").has_value());
}

TEST_F(ConfigTest, ValidCompleteFileIsNotWrittenAtAll) {
  auto first = Load(path_);
  ASSERT_TRUE(first.has_value());
  const FileStamp cfg_before = Stamp(path_), cert_before = Stamp(dir_ / "cert.pem"),
                  key_before = Stamp(dir_ / "key.pem");
  auto second = Load(path_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Stamp(path_), cfg_before);
  EXPECT_EQ(Stamp(dir_ / "cert.pem"), cert_before);
  EXPECT_EQ(Stamp(dir_ / "key.pem"), key_before);
}

// Each bad file costs the old identity: Load still succeeds, keeps the old bytes under a corrupt-
// name and writes a new record in their place.
TEST_F(ConfigTest, UnusableFilesAreReplacedAndKeptAside) {
  struct Case {
    const char* name;
    const char* content;
    // Text that does not parse, or holds a value of the wrong type, is reported as corrupted; JSON
    // that decodes but lacks required fields, such as {}, is reported as incomplete. Parser
    // messages can quote the input, hence the SECRETVALUE markers in the contents.
    const char* message;
  };
  const Case cases[] = {
      {"empty file", "", "Configuration file is corrupted. Recreating. Error: "},
      {"not json", "privateKey=SECRETVALUE", "Configuration file is corrupted. Recreating. Error: "},
      {"truncated", R"({"deviceID": "SECRETVALUE)", "Configuration file is corrupted."},
      {"wrong type", R"({"deviceID": 5, "privateKey": "SECRETVALUE"})",
       "Configuration file is corrupted."},
      {"float limit", R"({"maxConcurrentDownloads": 1.5})", "Configuration file is corrupted."},
      {"array", "[]", "Configuration file is corrupted."},
      {"empty object", "{}", "Configuration is incomplete or invalid. Recreating."},
      {"no server", R"({"deviceID":"a","deviceName":"b","privateKey":"SECRETVALUE"})",
       "Configuration is incomplete or invalid. Recreating."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp / "config.json";
    WriteFile(path, c.content);
    testing::internal::CaptureStderr();
    auto cfg = Load(path);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_THAT(err, Not(HasSubstr("SECRETVALUE")));  // the file's secrets stay out of logs
    EXPECT_TRUE(core::IsUuidText(cfg->device_id));
    auto aside = CorruptCopies(tmp.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), c.content);
    EXPECT_EQ(ReadFile(path), Encode(*cfg));
  }
}

TEST_F(ConfigTest, RepairsAndDownloadLimitTable) {
  auto base = Load(path_);
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    int64_t want_limit;
    // Whether Load has to change the file on disk. A zero or missing limit is raised to 1, but a
    // negative one such as -2 is kept and causes no write.
    bool rewritten;
  };
  const Case cases[] = {
      {"limit zero", [](auto& j) { j["maxConcurrentDownloads"] = 0; }, 1, true},
      {"limit missing", [](auto& j) { j.erase("maxConcurrentDownloads"); }, 1, true},
      {"limit negative", [](auto& j) { j["maxConcurrentDownloads"] = -2; }, -2, false},
      {"limit five", [](auto& j) { j["maxConcurrentDownloads"] = 5; }, 5, false},
      {"no secret", [](auto& j) { j["jwtSecret"] = ""; }, 1, true},
      {"no cert path", [](auto& j) { j.erase("certPath"); }, 1, true},
      {"unknown keys ignored", [](auto& j) { j["somethingNew"] = {1, 2}; }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = nlohmann::ordered_json::parse(Encode(*base));
    c.edit(j);
    const std::string written = j.dump(2);
    WriteFile(path_, written);
    auto cfg = Load(path_);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->max_concurrent_downloads, c.want_limit);
    EXPECT_EQ(cfg->device_id, base->device_id);
    EXPECT_EQ(cfg->cert_path, base->cert_path);
    EXPECT_FALSE(cfg->jwt_secret.empty());
    // One comparison covers both directions: with the limit at 0 the saved text must differ from
    // what was written, with the limit at 5 it must be byte for byte the same.
    EXPECT_EQ(ReadFile(path_) != written, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(ReadFile(path_), Encode(*cfg));
    }
  }
}

// Every key is upper-cased, for example deviceID to DEVICEID, and the loaded record must still
// equal the original.
TEST_F(ConfigTest, KeysMatchWithoutRegardToCase) {
  auto base = Load(path_);
  ASSERT_TRUE(base.has_value());
  auto j = nlohmann::ordered_json::parse(Encode(*base));
  nlohmann::ordered_json upper;
  for (const auto& [k, v] : j.items()) {
    std::string u = k;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper[u] = v;
  }
  WriteFile(path_, upper.dump(2));
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, *base);
}

// The stages share one directory and build on each other, so their order matters: a missing key
// file, then a certificate of another identity, then a changed device ID.
TEST_F(ConfigTest, CertificateFilesFollowTheIdentity) {
  auto base = Load(path_);
  ASSERT_TRUE(base.has_value());
  const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";

  // Deleting key.pem alone brings both back for the same device.
  fs::remove(key);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Load(path_).has_value());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("TLS certificate or key missing. Generating new self-signed certificate..."));
  ASSERT_TRUE(fs::exists(key));
  auto keys = crypto::LoadKeypair(base->public_key, base->private_key);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(crypto::CertificateMatches(ReadFile(cert), ReadFile(key), base->device_id, *keys));

  // A certificate left from another identity is replaced.
  auto other = crypto::GenerateKeypair();
  ASSERT_TRUE(other.has_value());
  // This certificate and key fit each other, so checking that both files exist and pair up would
  // accept them; the mismatch shows only against the configured identity.
  auto foreign = crypto::GenerateTlsCertificate(*other, "00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(foreign.has_value());
  WriteFile(cert, foreign->certificate);
  WriteFile(key, foreign->private_key);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Load(path_).has_value());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Generated and saved new self-signed TLS certificate."));
  EXPECT_TRUE(crypto::CertificateMatches(ReadFile(cert), ReadFile(key), base->device_id, *keys));

  // Only the device ID changed: the certificate is reissued for it.
  auto j = nlohmann::ordered_json::parse(ReadFile(path_));
  // The key pair is untouched, so a check of the keys alone would keep the old certificate.
  j["deviceID"] = "11111111-1111-4111-8111-111111111111";
  WriteFile(path_, j.dump(2));
  ASSERT_TRUE(Load(path_).has_value());
  EXPECT_EQ(crypto::ParseCertificatePem(ReadFile(cert))->common_name,
            "11111111-1111-4111-8111-111111111111");
}

// Load treats the unwritable certificate as a logged problem and still returns the configuration,
// yet it must not claim that a certificate was saved.
TEST_F(ConfigTest, CertificateWriteFailureIsReportedHonestly) {
  auto base = Load(path_);
  ASSERT_TRUE(base.has_value());
  // A certificate path in a directory that does not exist cannot be written.
  auto j = nlohmann::ordered_json::parse(ReadFile(path_));
  j["certPath"] = (dir_ / "missing" / "cert.pem").string();
  WriteFile(path_, j.dump(2));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Load(path_).has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Failed to write certificate file: "));
  EXPECT_THAT(err, Not(HasSubstr("Generated and saved new self-signed TLS certificate.")));
}

TEST_F(ConfigTest, ReadAndDirectoryFailuresAreErrors) {
  // The configuration path is a directory: reading fails for another reason
  // than absence, and nothing is replaced.
  fs::create_directories(path_);
  EXPECT_FALSE(Load(path_).has_value());
  EXPECT_TRUE(fs::is_directory(path_));
  // The data directory cannot be created.
  WriteFile(tmp_ / "plainfile", "x");
  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // permissions, even for root.
  EXPECT_FALSE(Load(tmp_ / "plainfile" / "config.json").has_value());
}

// Expected order is custom, default, then fallbacks, with an unset custom or default left out.
// When nothing is set the list still has one element, an empty string.
TEST(DiscoveryServers, OrderTable) {
  struct Case {
    const char* name;
    std::string custom, def;
    std::vector<std::string> fallbacks, want;
    std::string effective;
  };
  const Case cases[] = {
      {"custom first", "C", "D", {"F1", "F2"}, {"C", "D", "F1", "F2"}, "C"},
      {"no custom", "", "D", {"F1", "F2"}, {"D", "F1", "F2"}, "D"},
      {"custom without default", "C", "", {}, {"C"}, "C"},
      {"nothing set", "", "", {}, {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.custom_discovery_server = c.custom;
    cfg.discovery_server = c.def;
    cfg.discovery_fallbacks = c.fallbacks;
    EXPECT_EQ(GetDiscoveryServers(cfg), c.want);
    EXPECT_EQ(GetEffectiveDiscoveryServer(cfg), c.effective);
  }
}

// The writer keeps both fields equal within each update, so a reader that sees them differ has
// caught a half-applied one. Both start as a0, which makes the check valid before the first
// update.
TEST(SharedConfig, ConcurrentReadersSeeWholeUpdates) {
  TempDir tmp;
  Config c;
  c.device_name = "a0";
  c.password_hash = "a0";
  SharedConfig shared(tmp / "config.json", c);
  std::atomic<bool> torn{false};
  {
    // Leaving this scope destroys the jthreads, which requests stop and joins them, so torn is
    // final when checked. A failing ASSERT in the loop ends them the same way.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&](std::stop_token st) {
        while (!st.stop_requested()) {
          // One Get per comparison, because two calls could straddle an update and report a false
          // tear.
          Config s = shared.Get();
          if (s.device_name != s.password_hash) torn = true;
        }
      });
    }
    for (int i = 1; i <= 50; ++i) {
      ASSERT_TRUE(shared
                      .UpdateAndSave([i](Config& w) {
                        w.device_name = "name-" + std::to_string(i);
                        w.password_hash = w.device_name;
                      })
                      .has_value());
    }
  }
  EXPECT_FALSE(torn.load());
  auto saved = Decode(ReadFile(tmp / "config.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->device_name, "name-50");
  EXPECT_EQ(Perms(tmp / "config.json"), fs::perms(0600));
}

}  // namespace
}  // namespace config
