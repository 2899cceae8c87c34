// The folder, share, offer and link routes over real loopback HTTP, on a real
// state database with a real scanner and watcher. The sync loops and the
// dashboard refresh are recorded at their function seams.
#include "api/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/types.h"
#include "http_client.h"
#include "state/devices.h"
#include "state/folders.h"
#include "state/state.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tracking/scanner.h"
#include "tracking/watcher.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api_test::BuildRequest;
using api_test::Exchange;
using api_test::Header;
using api_test::Reply;
using testing_support::WaitUntil;
using testing_support::WriteFile;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The one peer that SetUp pairs. A share can be stored only for a paired device, so tests that
// need a stored share use this ID.
const core::PeerId kAlice("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const core::PeerId kBob("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");  // never paired
// The folder ID on the peer's side of an offer. An accepted folder takes this same ID locally, so
// tests look it up with Listed(kRemote).
const std::string kRemote = "11111111-2222-4333-8444-555555555555";

// What the routes asked of the sync loops and the dashboard.
class Calls {
 public:
  // The routes' hooks call this away from the test's thread, hence the lock. Calls pile up for the
  // whole test and are not cleared, so the count given to WaitFor runs from the start of the
  // fixture.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Waits until `n` calls arrived; returns them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 10 seconds and returns whatever has arrived, so a call that never comes shows
    // up as a failed comparison in the test instead of a hang.
    cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Runs the folder routes on a real server, with a fresh configuration, database, scanner and
// watcher for each test. Requests go through Send with the token obtained in SetUp; Offer, Count
// and db_ reach past the routes to prepare or inspect stored rows. Only the sync and dashboard
// hooks are replaced, by Calls.
class FolderRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is pointed into the temporary directory before the server starts, so that routes
    // falling back on the home directory work there and not in the real one of the user running
    // the tests.
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    // When HOME was unset, saved_home_ stays empty and TearDown unsets the variable again.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);

    auto cfg = config::Load(dir_ / "config.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    shared_ = std::make_unique<config::SharedConfig>(dir_ / "config.json", *cfg);
    auto db = state::DB::Open(dir_ / "state.db");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::move(*db);
    // Pairing comes first because shares refer to a known device;
    // ShareStoresWhatItCanAndNotifiesEveryPeer shows that a share for an unpaired peer is not
    // stored.
    ASSERT_TRUE(state::Devices(*db_).Pair({kAlice, "Alice laptop", "key", 1}));

    scanner_ = std::make_unique<tracking::Scanner>(*db_);
    auto watcher = tracking::Watcher::Create(*scanner_);
    ASSERT_TRUE(watcher.has_value()) << watcher.error().message;
    watcher_ = std::move(*watcher);
    watcher_->Run();

    // The endpoints get plain pointers here; the fixture keeps ownership, so these objects have to
    // outlive endpoints_.
    FolderDeps deps;
    deps.db = db_.get();
    deps.watcher = watcher_.get();
    deps.scanner = scanner_.get();
    // The hooks record fixed texts, "sync <folder>", "notify <peer> <folder>" and "refresh", which
    // the tests compare word for word.
    deps.trigger_sync = [this](const core::FolderId& f) { calls_.Add("sync " + f.str()); };
    deps.notify_peer = [this](const core::PeerId& p, const core::FolderId& f) {
      calls_.Add("notify " + p.str() + " " + f.str());
    };
    deps.refresh_state = [this] { calls_.Add("refresh"); };
    endpoints_ = std::make_unique<FolderEndpoints>(std::move(deps));

    ServerOptions o;
    o.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; port() reads
    // the chosen one back.
    o.port = 0;
    o.threads = 2;
    o.request_log = [](std::string_view) {};
    auto server = Server::Create(*shared_, std::move(o));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    // Routes go in before Start, so the first request already finds them.
    endpoints_->Register(server_->router());
    ASSERT_TRUE(server_->Start().has_value());

    // A fresh configuration has no password, and the test connects from loopback, the one case in
    // which an empty password is accepted.
    auto login = Exchange(port(), BuildRequest("POST", "/api/login", port(), R"({"password":""})"));
    ASSERT_TRUE(login.has_value());
    ASSERT_EQ(login->result(), http::status::ok) << login->body();
    token_ = Json::parse(login->body())["token"].get<std::string>();
  }

  void TearDown() override {
    // The server stops first because its threads may still be running a route that uses
    // endpoints_. The check is needed since TearDown also runs after SetUp stopped early, when
    // there may be no server yet.
    if (server_) server_->Stop();
    endpoints_.reset();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  uint16_t port() const { return server_->port(); }

  Reply Send(std::string_view method, std::string_view target, std::string_view body = "") {
    auto r = Exchange(port(), BuildRequest(method, target, port(), body,
                                           {{"Authorization", "Bearer " + token_}}));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    // A lost reply has already failed the test at this point. The empty Reply lets the caller
    // carry on without dereferencing nothing.
    return r.value_or(Reply{});
  }
  Json SendJson(std::string_view method, std::string_view target, std::string_view body = "") {
    Reply r = Send(method, target, body);
    EXPECT_EQ(r.result(), http::status::ok) << target << ": " << r.body();
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of
    // throwing out of the test.
    return Json::parse(r.body(), nullptr, false);
  }

  // Adds a folder through the route and returns the ID the server chose. The path need not exist
  // yet, because the route creates the directory. The first scan may still be running on return,
  // so a test that needs indexed files has to wait for fileCount.
  std::string AddFolder(const std::string& label, const fs::path& path) {
    Reply r = Send("POST", "/api/folders", Json{{"label", label}, {"path", path.string()}}.dump());
    EXPECT_EQ(r.result(), http::status::created) << r.body();
    return Json::parse(r.body(), nullptr, false).value("id", "");
  }

  void Offer(const std::string& remote, const core::PeerId& peer, const std::string& label) {
    // Writes the offer straight into the database, as if the peer had announced it. The 3 and 300
    // come back from the pending route as fileCount and totalSize.
    ASSERT_TRUE(state::Devices(*db_).RecordPendingShare({remote, peer, "Alice laptop", label, 3, 300, 1}));
  }

  // The row of folder `id` in the folder listing; {} when not listed.
  Json Listed(const std::string& id) {
    // Fetches the listing anew on each call, so the tests can poll it with WaitUntil while a scan
    // or the watcher catches up.
    for (const Json& f : SendJson("GET", "/api/folders/list")) {
      if (f.value("id", "") == id) return f;
    }
    return Json::object();
  }

  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a query that delivers no row cannot be mistaken for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE(db_->Query(sql, {}, [&](const state::Row& r) -> core::Result<void> {
      n = r.Int(0);
      return {};
    }));
    return n;
  }

  // Members are destroyed in reverse order, so this order matters: the server and endpoints go
  // before the watcher, scanner and database they use, and the temporary directory goes last,
  // after everything with files open in it. calls_ stands before endpoints_ because the hooks
  // write to it.
  testing_support::TempDir dir_;
  fs::path home_;
  std::optional<std::string> saved_home_;
  Calls calls_;
  std::unique_ptr<config::SharedConfig> shared_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::Scanner> scanner_;
  std::unique_ptr<tracking::Watcher> watcher_;
  std::unique_ptr<FolderEndpoints> endpoints_;
  std::unique_ptr<Server> server_;
  std::string token_;
};

void ExpectError(const Reply& r, http::status status, const std::string& body) {
  EXPECT_EQ(r.result(), status) << body;
  // Callers give the body without its final line feed, which is added here. The reply is plain
  // text even where the body reads as JSON.
  EXPECT_EQ(r.body(), body + "\n");
  EXPECT_EQ(Header(r, http::field::content_type), "text/plain; charset=utf-8");
}

TEST_F(FolderRoutes, EveryRouteNeedsAToken) {
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/folders"},          {"GET", "/api/folders/list"},
      {"POST", "/api/folders/browse"},   {"POST", "/api/folders/accept"},
      {"POST", "/api/folders/link"},     {"GET", "/api/folders/links"},
      {"GET", "/api/folders/pending"},   {"PATCH", "/api/folders/f1"},
      {"DELETE", "/api/folders/f1"},     {"POST", "/api/folders/f1/share"},
      {"DELETE", "/api/folders/f1/share/p1"}, {"GET", "/api/folders/f1/shares"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // "{}" lacks fields that several of these routes require, and f1 and p1 name nothing stored. A
    // 401 therefore shows that the token is checked before the body or the database is looked at.
    auto r = Exchange(port(), BuildRequest(method, path, port(), "{}"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), http::status::unauthorized);
  }
}

TEST_F(FolderRoutes, AddedFolderIsScannedWatchedAndListed) {
  EXPECT_EQ(Send("GET", "/api/folders/list").body(), "[]\n");

  const fs::path root = dir_ / "docs";
  fs::create_directories(root);
  WriteFile(root / "a.txt", "hello");
  WriteFile(root / "b.txt", "world!");
  // The keys are spelled "Label" and "PATH" on purpose: their case must not matter. The path is
  // sent with a trailing slash, which the listing must not show.
  Reply r = Send("POST", "/api/folders", R"({"Label":"Docs","PATH":")" + root.string() + R"(/"})");
  ASSERT_EQ(r.result(), http::status::created) << r.body();
  EXPECT_EQ(Header(r, http::field::content_type), "application/json");
  Json reply = Json::parse(r.body());
  const std::string id = reply["id"];
  EXPECT_TRUE(core::IsUuidText(id));
  EXPECT_EQ(r.body(), R"({"id":")" + id + R"(","status":"ok"})");  // compact, no line feed

  // The scan runs after the reply.
  ASSERT_TRUE(WaitUntil([&] { return Listed(id).value("fileCount", 0) == 2; }, 10s)) << Listed(id);
  Reply list = Send("GET", "/api/folders/list");
  EXPECT_EQ(list.body().back(), '\n');
  // An ordered parse is needed because plain nlohmann::json sorts its keys and would hide the
  // order in which the server wrote them.
  OrderedJson row = OrderedJson::parse(list.body())[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "localPath", "fileCount", "totalSize",
                                            "sharedWith"}));
  EXPECT_EQ(row["label"], "Docs");
  EXPECT_EQ(row["localPath"], root.string());  // trailing separator dropped
  // 5 bytes of "hello" plus 6 of "world!".
  EXPECT_EQ(row["totalSize"], 11);
  EXPECT_EQ(row["sharedWith"], OrderedJson::object());

  // Watched from now on: a new file reaches the index without another scan.
  WriteFile(root / "c.txt", "new");
  EXPECT_TRUE(WaitUntil([&] { return Listed(id).value("fileCount", 0) == 3; }, 10s)) << Listed(id);

  // Shares appear in the listing.
  ASSERT_TRUE(SendJson("POST", "/api/folders/" + id + "/share", R"({"peerIds":[")" + kAlice.str() + R"("]})").is_object());
  EXPECT_EQ(Listed(id)["sharedWith"], (Json{{kAlice.str(), true}}));
}

TEST_F(FolderRoutes, AddFolderRefusesBadRequests) {
  const fs::path first = dir_ / "first";
  // The directory does not exist beforehand; the route makes it, which the last check of this test
  // confirms.
  const std::string id = AddFolder("First", first);
  WriteFile(dir_ / "file", "x");

  struct Case {
    const char* name;
    std::string body;
    http::status status;
    const char* error;
  };
  // Bodies are compared exactly, including the space after "error": that this route writes and the
  // accept and link routes do not. A taken path is found only when the row is stored, hence 500
  // where the other rows get 400. The last row appends "/./", so the path has to be normalized
  // before it is compared.
  const Case cases[] = {
      {"not json", "{", http::status::bad_request, R"({"error": "Invalid request body"})"},
      {"label not text", R"({"label":1,"path":"/x"})", http::status::bad_request,
       R"({"error": "Invalid request body"})"},
      {"no label", R"({"path":"/x"})", http::status::bad_request,
       R"({"error": "Label and path are required"})"},
      {"no path", R"({"label":"x"})", http::status::bad_request,
       R"({"error": "Label and path are required"})"},
      {"relative path", R"({"label":"x","path":"docs"})", http::status::bad_request,
       R"({"error": "Path must be absolute"})"},
      {"a file", Json{{"label", "x"}, {"path", (dir_ / "file").string()}}.dump(),
       http::status::bad_request, R"({"error": "Path is not a directory"})"},
      {"path taken", Json{{"label", "Second"}, {"path", first.string()}}.dump(),
       http::status::internal_server_error, R"({"error": "Failed to add folder"})"},
      {"same path spelled longer", Json{{"label", "Second"}, {"path", first.string() + "/./"}}.dump(),
       http::status::internal_server_error, R"({"error": "Failed to add folder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Send("POST", "/api/folders", c.body), c.status, c.error);
  }
  // The first folder is as it was, and nothing else was added.
  Json list = SendJson("GET", "/api/folders/list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "First");
  EXPECT_EQ(list[0]["localPath"], first.string());
  EXPECT_TRUE(fs::is_directory(first));  // created for the folder
}

TEST_F(FolderRoutes, BrowseListsVisibleSubdirectoriesInNameOrder) {
  const fs::path root = dir_ / "pick";
  // "b" is created before "a", so the expected order cannot come from creation order alone.
  for (const char* d : {"b", ".hidden", "a"}) fs::create_directories(root / d);
  WriteFile(root / "file.txt", "x");
  // The link leads to a directory but must still be left out, like the hidden directory and the
  // file.
  fs::create_directory_symlink(root / "a", root / "link-to-a");
  fs::create_directories(home_ / "InHome");
  // Computes the path the route should answer with. lexically_normal keeps a trailing slash
  // ("/x/." becomes "/x/"), so it is stripped here, except from the root "/" itself.
  auto clean = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };

  struct Case {
    const char* name;
    std::string body;
    std::string path;
    std::vector<std::string> folders;
  };
  // In the "cleaned" row, "//a/..//./" after the root cancels out and leaves the root. An
  // unreadable body counts as no path here and lists the home directory, whereas the other routes
  // answer it with 400.
  const Case cases[] = {
      {"plain", Json{{"path", root.string()}}.dump(), clean(root), {"a", "b"}},
      {"cleaned", Json{{"path", root.string() + "//a/..//./"}}.dump(), clean(root), {"a", "b"}},
      {"empty dir", Json{{"path", (root / "a").string()}}.dump(), clean(root / "a"), {}},
      {"no path is home", "{}", clean(home_), {"InHome"}},
      {"not json is home", "nonsense", clean(home_), {"InHome"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send("POST", "/api/folders/browse", c.body);
    ASSERT_EQ(r.result(), http::status::ok) << r.body();
    OrderedJson expected;
    expected["path"] = c.path;
    expected["folders"] = c.folders.empty() ? OrderedJson::array() : OrderedJson(c.folders);
    // An exact comparison, so it also fixes the key order, the compact form and the final line
    // feed.
    EXPECT_EQ(r.body(), expected.dump() + "\n");
  }
  ExpectError(Send("POST", "/api/folders/browse", Json{{"path", (dir_ / "missing").string()}}.dump()),
              http::status::bad_request, R"({"error":"Cannot read directory"})");
  ExpectError(Send("POST", "/api/folders/browse", Json{{"path", (root / "file.txt").string()}}.dump()),
              http::status::bad_request, R"({"error":"Cannot read directory"})");
}

TEST_F(FolderRoutes, AcceptFilesTheOfferUnderItsOwnIdSharedLinkedAndSynced) {
  Offer(kRemote, kAlice, "Photos");
  ASSERT_EQ(SendJson("GET", "/api/folders/pending").size(), 1u);

  // None of the three levels exists yet, so accepting has to create the parents as well.
  const fs::path target = dir_ / "new" / "parents" / "Photos";
  Reply r = Send("POST", "/api/folders/accept",
                 Json{{"remoteFolderId", kRemote}, {"peerId", kAlice.str()}, {"localPath", target.string()}}
                     .dump());
  ASSERT_EQ(r.result(), http::status::ok) << r.body();
  // The reply carries the remote ID as the folder's own, so both sides know the folder by one ID;
  // the link row below repeats it on both ends.
  EXPECT_EQ(r.body(), R"({"id":")" + kRemote + R"(","status":"accepted"})" "\n");
  EXPECT_TRUE(fs::is_directory(target));

  Json folder = Listed(kRemote);
  EXPECT_EQ(folder["label"], "Photos");  // the last element of the path
  EXPECT_EQ(folder["localPath"], target.string());
  EXPECT_EQ(folder["sharedWith"], (Json{{kAlice.str(), true}}));
  EXPECT_EQ(Send("GET", "/api/folders/links").body(),
            R"([{"localFolderId":")" + kRemote + R"(","remoteFolderId":")" + kRemote + R"(","peerId":")" +
                kAlice.str() + R"(","peerName":"Alice laptop","remoteFolderLabel":"Photos"}])" "\n");
  EXPECT_EQ(Send("GET", "/api/folders/pending").body(), "[]\n");
  // Accepting deletes the offer's row. Linking, by contrast, only hides it, as the link test
  // shows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_shares"), 0);
  // Waiting is needed because the hook may run after the reply was sent. The exact match also
  // means that no notify or refresh was recorded by then.
  EXPECT_EQ(calls_.WaitFor(1), std::vector<std::string>{"sync " + kRemote});
  // Watched from now on: a file the user puts there is indexed at once, so
  // it can reach the peer without waiting for the node's next start.
  WriteFile(target / "taken-here.jpg", "pixels");
  EXPECT_TRUE(WaitUntil([&] { return Listed(kRemote).value("fileCount", 0) == 1; }, 10s))
      << Listed(kRemote);

  // Accepting again for the same ID keeps the label and moves the path.
  ASSERT_EQ(Send("PATCH", "/api/folders/" + kRemote, R"({"label":"Holiday"})").result(), http::status::ok);
  const fs::path moved = dir_ / "moved";
  Reply again = Send("POST", "/api/folders/accept",
                     Json{{"remoteFolderId", kRemote}, {"peerId", kAlice.str()}, {"localPath", moved.string()},
                          {"label", "Ignored"}}
                         .dump());
  ASSERT_EQ(again.result(), http::status::ok) << again.body();
  EXPECT_EQ(Listed(kRemote)["label"], "Holiday");
  EXPECT_EQ(Listed(kRemote)["localPath"], moved.string());
  // The second accept updates the existing link row instead of adding another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links"), 1);
}

TEST_F(FolderRoutes, AcceptWithoutRemoteIdOrFromUnpairedPeer) {
  // Without a remoteFolderId there is no ID to take over, so the server makes up a new UUID. The
  // label sent serves as the remote folder's label too.
  Reply r = Send("POST", "/api/folders/accept",
                 Json{{"peerId", kBob.str()}, {"localPath", (dir_ / "bobs").string()}, {"label", "Bob's"}}.dump());
  ASSERT_EQ(r.result(), http::status::ok) << r.body();
  const std::string id = Json::parse(r.body())["id"];
  EXPECT_TRUE(core::IsUuidText(id));
  // No share without a paired device, but the link is there.
  EXPECT_EQ(Listed(id)["sharedWith"], Json::object());
  Json links = SendJson("GET", "/api/folders/links");
  ASSERT_EQ(links.size(), 1u);
  // Bob is not paired, has made no offer and the request gives no name for him, so the name stays
  // empty.
  EXPECT_EQ(links[0]["peerName"], "");
  EXPECT_EQ(links[0]["remoteFolderLabel"], "Bob's");
}

// The dashboard's default path is "./" and the label the peer chose. Whatever
// the label, the folder is one new directory right under the home directory.
TEST_F(FolderRoutes, AcceptedDefaultPathStaysOneDirectoryUnderHome) {
  struct Case {
    const char* label;
    const char* dir;
  };
  // Slashes, backslashes and control bytes become "_", then leading dots go: "../../escape" turns
  // into ".._.._escape" and then "_.._escape". ".." has nothing left after that and gets the
  // default name.
  const Case cases[] = {
      {"../../escape", "_.._escape"},
      {"a/../../b", "a_.._.._b"},
      {"/etc/cron.d", "_etc_cron.d"},
      {".tessary", "tessary"},
      {"..", "Shared folder"},
      {"\x01x\ny\\z", "_x_y_z"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 _"},
  };
  auto entries = [&] {
    std::vector<std::string> names;
    // Names are sorted after this loop because directory_iterator gives them in no fixed order,
    // and the two snapshots are compared as lists.
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row needs its own ID, or a later accept would move the earlier folder. One digit
    // completes the UUID, so this form holds for at most ten rows.
    const std::string remote = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    Offer(remote, kAlice, c.label);
    // The last label contains the byte 0xFF, which is not valid UTF-8, and dump would throw on it
    // by default. The replace handler sends U+FFFD in its place.
    std::string body = Json{{"remoteFolderId", remote},
                            {"peerId", kAlice.str()},
                            {"localPath", "./" + std::string(c.label)},
                            {"label", c.label}}
                           .dump(-1, ' ', false, Json::error_handler_t::replace);
    Reply r = Send("POST", "/api/folders/accept", body);
    ASSERT_EQ(r.result(), http::status::ok) << r.body();
    Json folder = Listed(remote);
    const fs::path path = folder["localPath"].get<std::string>();
    // The parent being exactly the home directory proves that the label became a single path
    // element.
    EXPECT_EQ(path.parent_path(), home_.lexically_normal());
    EXPECT_TRUE(fs::is_directory(path));
    // For the replaced byte the server saw another character than the table holds, so the name is
    // not compared. The FolderName test checks the raw byte directly.
    if (std::string(c.label).find('\xff') == std::string::npos) {  // sent as U+FFFD
      EXPECT_EQ(path.filename().string(), c.dir);
    }
  }
  // Nothing was created beside the home directory.
  EXPECT_EQ(entries(), before);
}

TEST(FolderName, IsOneBoundedElement) {
  EXPECT_EQ(FolderNameFromLabel("Photos"), "Photos");
  EXPECT_EQ(FolderNameFromLabel(""), "Shared folder");
  // Blanks and dots are trimmed together, which leaves nothing, so the default name is used.
  EXPECT_EQ(FolderNameFromLabel(" . "), "Shared folder");
  EXPECT_EQ(FolderNameFromLabel("caf\xc3\xa9\xff"), "caf\xc3\xa9_");
  // 300 two-byte characters: cut at a character boundary within 255 bytes.
  std::string long_label;
  for (int i = 0; i < 300; ++i) long_label += "\xc3\xa9";
  std::string name = FolderNameFromLabel(long_label);
  // 127 characters take 254 bytes and a 128th would end at 256, past the limit of 255. Cutting at
  // exactly 255 would leave half a character.
  EXPECT_EQ(name.size(), 254u);
  EXPECT_EQ(name.substr(0, 4), "\xc3\xa9\xc3\xa9");
}

TEST_F(FolderRoutes, AcceptRefusesBadRequests) {
  const fs::path taken = dir_ / "taken";
  AddFolder("Taken", taken);
  WriteFile(dir_ / "file", "x");
  Offer(kRemote, kAlice, "Photos");

  // Peer and offer are the same valid pair in each row built here, so only the path can cause the
  // refusal.
  auto accept = [&](const std::string& path) {
    return Json{{"remoteFolderId", kRemote}, {"peerId", kAlice.str()}, {"localPath", path}}.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    http::status status;
    const char* error;
  };
  // "a file" exists but is no directory, while "under a file" fails when the directory is to be
  // created, hence two messages. The path of another folder is a good directory and is refused
  // only by the database, hence 500.
  const Case cases[] = {
      {"not json", "[", http::status::bad_request, R"({"error":"Invalid request body"})"},
      {"peer not text", R"({"peerId":7,"localPath":"/x"})", http::status::bad_request,
       R"({"error":"Invalid request body"})"},
      {"no path", Json{{"peerId", kAlice.str()}}.dump(), http::status::bad_request,
       R"({"error":"Local path and peer ID required"})"},
      {"no peer", Json{{"localPath", "/x"}}.dump(), http::status::bad_request,
       R"({"error":"Local path and peer ID required"})"},
      {"a file", accept((dir_ / "file").string()), http::status::bad_request,
       R"({"error":"Local path is not a directory"})"},
      {"under a file", accept((dir_ / "file" / "sub").string()), http::status::bad_request,
       R"({"error":"Cannot create directory"})"},
      {"path of another folder", accept(taken.string()), http::status::internal_server_error,
       R"({"error":"Failed to create folder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Send("POST", "/api/folders/accept", c.body), c.status, c.error);
  }
  // Still pending; only the first folder exists.
  EXPECT_EQ(SendJson("GET", "/api/folders/pending").size(), 1u);
  EXPECT_EQ(SendJson("GET", "/api/folders/list").size(), 1u);
  // A refused accept must leave no link behind, even in the last row, which fails as late as the
  // database write.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_links"), 0);
}

// A failure in a later write of an accept or a link leaves no earlier write
// behind: no folder without its link, no link without its unshare.
TEST_F(FolderRoutes, AcceptAndLinkAreAllOrNothing) {
  Offer(kRemote, kAlice, "Photos");
  // The trigger makes the link insert fail after the folder itself could be written. In SQLite,
  // ABORT undoes only the failing statement and keeps the transaction open, so the earlier writes
  // vanish only if the route rolls back.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_link BEFORE INSERT ON folder_links "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const fs::path target = dir_ / "photos";
  ExpectError(Send("POST", "/api/folders/accept",
                   Json{{"remoteFolderId", kRemote}, {"peerId", kAlice.str()}, {"localPath", target.string()}}
                       .dump()),
              http::status::internal_server_error, R"({"error":"Failed to create folder link"})");
  EXPECT_EQ(Send("GET", "/api/folders/list").body(), "[]\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_shares"), 0);
  // The offer survives the failed accept, so the user can try again.
  EXPECT_EQ(SendJson("GET", "/api/folders/pending").size(), 1u);
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_link"));

  const std::string local = AddFolder("Mine", dir_ / "mine");
  ASSERT_EQ(Send("POST", "/api/folders/" + local + "/share", Json{{"peerIds", Json::array({kAlice.str()})}}.dump()).result(),
            http::status::ok);
  // Linking stores the link and removes the share. Refusing the delete must therefore take the
  // link back as well.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_unshare BEFORE DELETE ON folder_shares "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ExpectError(Send("POST", "/api/folders/link",
                   Json{{"localFolderId", local}, {"remoteFolderId", kRemote}, {"peerId", kAlice.str()}}.dump()),
              http::status::internal_server_error, R"({"error":"Failed to link folder"})");
  EXPECT_EQ(Send("GET", "/api/folders/links").body(), "[]\n");
  EXPECT_EQ(Listed(local)["sharedWith"], (Json{{kAlice.str(), true}}));
}

TEST_F(FolderRoutes, LinkReplacesTheShareAndHidesTheOfferWhileTheFolderLives) {
  const std::string local = AddFolder("Mine", dir_ / "mine");
  ASSERT_EQ(Send("POST", "/api/folders/" + local + "/share", Json{{"peerIds", Json::array({kAlice.str()})}}.dump()).result(),
            http::status::ok);
  Offer(kRemote, kAlice, "Theirs");
  // A second offer from the same peer shows that a link hides only the offer with its own remote
  // ID, not everything that peer offers.
  Offer("other-offer", kAlice, "Other");

  const std::string link = Json{{"localFolderId", local}, {"remoteFolderId", kRemote}, {"peerId", kAlice.str()},
                                {"peerName", "Alice"}, {"remoteFolderLabel", "Theirs"}}
                               .dump();
  Reply r = Send("POST", "/api/folders/link", link);
  ASSERT_EQ(r.result(), http::status::ok) << r.body();
  EXPECT_EQ(r.body(), "{\"status\":\"linked\"}\n");
  EXPECT_EQ(Listed(local)["sharedWith"], Json::object());  // the link took the share's place
  Json pending = SendJson("GET", "/api/folders/pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["remoteFolderId"], "other-offer");
  // Parsed again from the raw body, because pending was read into a type that sorts its keys.
  OrderedJson row = OrderedJson::parse(Send("GET", "/api/folders/pending").body())[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"remoteFolderId", "peerId", "peerName", "folderLabel", "fileCount",
                                            "totalSize"}));
  EXPECT_EQ(row["fileCount"], 3);
  EXPECT_EQ(row["totalSize"], 300);

  // Linking again replaces name and label; still one link.
  ASSERT_EQ(Send("POST", "/api/folders/link",
                 Json{{"localFolderId", local}, {"remoteFolderId", kRemote}, {"peerId", kAlice.str()},
                      {"peerName", "Alice 2"}}
                     .dump())
                .result(),
            http::status::ok);
  Json links = SendJson("GET", "/api/folders/links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["peerName"], "Alice 2");
  // A field left out of the request overwrites the stored value with an empty one; it does not
  // keep the old label.
  EXPECT_EQ(links[0]["remoteFolderLabel"], "");
  // The link keeps the peer among the folder's peers.
  EXPECT_EQ(Send("GET", "/api/folders/" + local + "/shares").body(), "[\"" + kAlice.str() + "\"]\n");

  // Forgetting the local folder brings the offer back.
  ASSERT_EQ(SendJson("DELETE", "/api/folders/" + local), (Json{{"status", "deleted"}}));
  // The offer was never deleted, only hidden while its link existed. The link goes with the
  // folder, so both offers are listed again.
  EXPECT_EQ(SendJson("GET", "/api/folders/pending").size(), 2u);
  EXPECT_EQ(Send("GET", "/api/folders/links").body(), "[]\n");

  struct Case {
    const char* name;
    std::string body;
    http::status status;
    const char* error;
  };
  // `local` was deleted just above, so the last row names a folder that no longer exists. It
  // passes the field check and fails on storing.
  const Case cases[] = {
      {"not json", "nope", http::status::bad_request, R"({"error":"Invalid request body"})"},
      {"no peer", Json{{"localFolderId", "x"}, {"remoteFolderId", "y"}}.dump(), http::status::bad_request,
       R"({"error":"localFolderId, remoteFolderId, and peerId required"})"},
      {"no remote", Json{{"localFolderId", "x"}, {"peerId", "y"}}.dump(), http::status::bad_request,
       R"({"error":"localFolderId, remoteFolderId, and peerId required"})"},
      {"unknown local folder", Json{{"localFolderId", local}, {"remoteFolderId", kRemote}, {"peerId", kAlice.str()}}.dump(),
       http::status::internal_server_error, R"({"error":"Failed to link folder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Send("POST", "/api/folders/link", c.body), c.status, c.error);
  }
}

TEST_F(FolderRoutes, RenameAndForget) {
  const fs::path root = dir_ / "docs";
  fs::create_directories(root);
  WriteFile(root / "keep.txt", "data");
  const std::string id = AddFolder("Docs", root);
  // The file must be in the index before the folder is deleted; otherwise the later count of zero
  // rows in file_index would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return Listed(id).value("fileCount", 0) == 1; }, 10s));

  Reply renamed = Send("PATCH", "/api/folders/" + id, R"({"label":"Papers"})");
  EXPECT_EQ(renamed.body(), "{\"status\":\"updated\"}\n");
  EXPECT_EQ(Listed(id)["label"], "Papers");
  // Renaming an unknown folder changes no row and still reports success, and so does deleting one
  // at the end of this test. Clients cannot use the reply to learn whether the folder existed.
  EXPECT_EQ(SendJson("PATCH", "/api/folders/no-such-folder", R"({"label":"x"})"), (Json{{"status", "updated"}}));
  ExpectError(Send("PATCH", "/api/folders/" + id, "{"), http::status::bad_request,
              R"({"error":"Invalid request body"})");
  ExpectError(Send("PATCH", "/api/folders/" + id, R"({"label":""})"), http::status::bad_request,
              R"({"error":"Label is required"})");

  ASSERT_EQ(Send("POST", "/api/folders/" + id + "/share", Json{{"peerIds", Json::array({kAlice.str()})}}.dump()).result(),
            http::status::ok);
  Reply deleted = Send("DELETE", "/api/folders/" + id);
  EXPECT_EQ(deleted.body(), "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(Send("GET", "/api/folders/list").body(), "[]\n");
  // Index and share rows go along with the folder, so nothing stored still refers to its ID.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_index"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_shares"), 0);
  EXPECT_TRUE(fs::exists(root / "keep.txt"));  // files remain on disk
  EXPECT_EQ(SendJson("DELETE", "/api/folders/no-such-folder"), (Json{{"status", "deleted"}}));
}

TEST_F(FolderRoutes, ShareStoresWhatItCanAndNotifiesEveryPeer) {
  const std::string id = AddFolder("Docs", dir_ / "docs");
  // No peers is answered with "null", not with "[]" as the folder, link and pending listings do.
  // Clients have to handle both.
  EXPECT_EQ(Send("GET", "/api/folders/" + id + "/shares").body(), "null\n");

  // Bob is not a paired device, so his share cannot be stored.
  Reply r = Send("POST", "/api/folders/" + id + "/share", Json{{"peerIds", Json::array({kAlice.str(), kBob.str()})}}.dump());
  // The request succeeds as a whole although one of the two shares was not stored; the listing
  // below shows which one took hold.
  ASSERT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(r.body(), "{\"status\":\"shared\"}\n");
  EXPECT_EQ(Send("GET", "/api/folders/" + id + "/shares").body(), "[\"" + kAlice.str() + "\"]\n");
  // One notify for each peer, Bob included, and a single refresh make three. They are sorted
  // because the order in which the hooks run is not part of what is promised.
  std::vector<std::string> calls = calls_.WaitFor(3);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"notify " + kAlice.str() + " " + id,
                                             "notify " + kBob.str() + " " + id, "refresh"}));

  // Sharing again renews the time; still one row.
  ASSERT_TRUE(db_->Exec("UPDATE folder_shares SET shared_at = 5"));
  ASSERT_EQ(Send("POST", "/api/folders/" + id + "/share", Json{{"peerIds", Json::array({kAlice.str()})}}.dump()).result(),
            http::status::ok);
  // The time was set to 5 just before, far in the past, so a count of 1 means the row was
  // rewritten with a current time and not left alone or doubled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_shares WHERE shared_at > 5"), 1);

  // A peerIds of the wrong type makes the whole body invalid, whereas an empty or absent list is
  // well formed and gets the message about needing a peer.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"{", R"({"error":"Invalid request body"})"},
           {R"({"peerIds":"x"})", R"({"error":"Invalid request body"})"},
           {R"({"peerIds":[1]})", R"({"error":"Invalid request body"})"},
           {R"({"peerIds":[]})", R"({"error":"At least one peer ID required"})"},
           {"{}", R"({"error":"At least one peer ID required"})"}}) {
    SCOPED_TRACE(body);
    ExpectError(Send("POST", "/api/folders/" + id + "/share", body), http::status::bad_request, error);
  }

  // Unsharing answers 200 with no body, also when there was nothing to undo.
  for (int i = 0; i < 2; ++i) {
    // The first round removes the share and the second finds none; both must look the same to the
    // client.
    Reply u = Send("DELETE", "/api/folders/" + id + "/share/" + kAlice.str());
    EXPECT_EQ(u.result(), http::status::ok);
    EXPECT_EQ(u.body(), "");
  }
  EXPECT_EQ(Send("GET", "/api/folders/" + id + "/shares").body(), "null\n");
}

// With the database gone every route answers its own failure, never a
// success it could not deliver.
TEST_F(FolderRoutes, DatabaseFailuresAreReported) {
  // The server keeps running and the token from SetUp stays valid, so the requests reach the
  // routes and fail only at the database.
  db_->Close();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    http::status status;
    const char* error;
  };
  const auto kFail = http::status::internal_server_error;
  // Each body passes the route's own checks, and the two paths can be created, so a 400 cannot
  // hide the database failure. Two of the share routes answer with bare text instead of a JSON
  // object.
  const Case cases[] = {
      {"GET", "/api/folders/list", "", kFail, R"({"error":"Failed to list folders"})"},
      {"GET", "/api/folders/links", "", kFail, R"({"error":"Failed to list links"})"},
      {"GET", "/api/folders/pending", "", kFail, R"({"error":"Failed to list pending shares"})"},
      {"GET", "/api/folders/f1/shares", "", kFail, "Failed to get folder shares"},
      {"PATCH", "/api/folders/f1", R"({"label":"x"})", kFail, R"({"error":"Failed to update folder"})"},
      {"DELETE", "/api/folders/f1", "", kFail, R"({"error":"Failed to delete folder"})"},
      {"DELETE", "/api/folders/f1/share/p1", "", kFail, "Failed to unshare folder"},
      {"POST", "/api/folders/link", R"({"localFolderId":"a","remoteFolderId":"b","peerId":"c"})", kFail,
       R"({"error":"Failed to link folder"})"},
      {"POST", "/api/folders", Json{{"label", "x"}, {"path", (dir_ / "x").string()}}.dump(), kFail,
       R"({"error": "Failed to add folder"})"},
      {"POST", "/api/folders/accept", Json{{"peerId", "p"}, {"localPath", (dir_ / "y").string()}}.dump(), kFail,
       R"({"error":"Failed to create folder"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ExpectError(Send(c.method, c.path, c.body), c.status, c.error);
  }
  // Sharing reports per peer on the console only.
  EXPECT_EQ(Send("POST", "/api/folders/f1/share", R"({"peerIds":["p"]})").body(), "{\"status\":\"shared\"}\n");
}

}  // namespace
}  // namespace api
