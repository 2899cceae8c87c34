// Sync history, transfers, folder status, metrics, the log level and the
// link opener over loopback HTTP, with real state and a real statistics
// tracker.
#include "api/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/time.h"
#include "endpoints_fixture.h"
#include "state/history.h"
#include "tracking/stats.h"

namespace api {
namespace {

using api_test::Expected;
using api_test::ExpectReply;
using api_test::Header;
using api_test::Reply;
using api_test::kJson;
using api_test::kText;
using api_test::WaitFor;
using Json = nlohmann::json;
using Status = http::status;
namespace fs = std::filesystem;

// One id serves the recorded history rows, the tracker's transfers and the expected JSON, so
// replies can be compared exactly.
const core::PeerId kPeer("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");

// Error replies are compared as plain text with a trailing newline, although their bodies read
// like JSON.
Expected TextErr(Status s, const std::string& body) { return {s, body + "\n", kText}; }

// Base for the tests here. Members are destroyed in reverse order, so endpoints_ goes before
// stats_, to which it holds a raw pointer, and stats_ goes before now_s_, which its clock reads.
class StatusTest : public api_test::EndpointsTest {
 protected:
  // Fills in working defaults and then lets the test change them just before they are moved into
  // the endpoints; afterwards deps is spent. A test passes a lambda here to drop the tracker, cap
  // the openers or name another opener.
  void Start(const std::function<void(StatusDeps&)>& adjust = {}) {
    StatusDeps deps;
    deps.db = db_.get();
    deps.stats = &stats_;
    // The path is set for all tests, but the script behind it is written only by
    // OpenUrlTest::SetUp.
    deps.opener = (dir_ / "opener").string();
    if (adjust) adjust(deps);
    endpoints_ = std::make_unique<StatusEndpoints>(std::move(deps));
    StartServer([this](Router& r) { endpoints_->Register(r); });
  }
  // The label is derived from the id, "label f" for "f", and the folder status test rebuilds it
  // the same way. A failed ASSERT_TRUE returns from this helper only, not from the calling test.
  void AddFolder(const std::string& id) {
    ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {id, "label " + id, "/data/" + id}));
  }
  // The path is the id plus ".bin", which the transfer test relies on when it builds its expected
  // rows.
  void RegisterTransfer(const std::string& id, core::TransferType type, const std::string& folder,
                        int64_t total) {
    stats_.RegisterTransfer(id, type, id + ".bin", "label", core::FolderId(folder), kPeer, "peer",
                            total);
  }

  // The tracker's clock, moved by the tests.
  std::atomic<int64_t> now_s_{1'800'000'000};
  // The history given to the tracker has no database; tests that need recorded rows build their
  // own History on db_. The clock lambda loads now_s_ at each call, so adding to now_s_ moves time
  // forward without sleeping.
  tracking::StatsTracker stats_{state::History(nullptr),
                                [this] { return core::FromUnixSeconds(now_s_.load()); }};
  // Stays null until Start, because the dependencies can differ from test to test.
  std::unique_ptr<StatusEndpoints> endpoints_;
};

TEST_F(StatusTest, ActivityListsTheFiftyNewestWithTheirShape) {
  Start();
  state::History history(db_.get());
  // 37 and 55 share no factor, so i * 37 % 55 takes each value from 0 to 54 once: i = 0, 1, 2 give
  // 1000, 1037, 1019.
  for (int i = 0; i < 55; ++i) {
    // Each of the timestamps 1000..1054 once, out of row order: newest is
    // by time, not by row. Row 52 gets 1054, row 49 gets 1053.
    const int64_t ts = 1000 + (i * 37) % 55;
    // Odd rows are uploads and even ones downloads, and the size equals i, so a row can be
    // recognised in the reply. Row 52, which is also the newest, is the single failure.
    ASSERT_TRUE(history.Record({core::FolderId("f"), kPeer,
                                i % 2 ? core::TransferType::kUpload : core::TransferType::kDownload,
                                "file" + std::to_string(i), i, ts, i != 52, i == 52 ? "broken" : ""}));
  }
  auto r = Call("GET", "/api/sync/activity");
  ASSERT_TRUE(r && r->result() == Status::ok);
  EXPECT_EQ(Header(*r, http::field::content_type), kJson);
  ASSERT_TRUE(r->body().ends_with("]\n"));
  const Json list = Json::parse(r->body());
  // 55 rows went in, so the five oldest, 1000 to 1004, have to be missing.
  ASSERT_EQ(list.size(), 50u);
  for (size_t i = 0; i < list.size(); ++i) {
    // The timestamps have no gaps, so the list must run from 1054 down to 1054 - 49 = 1005. A list
    // ordered by row id would fail at once.
    EXPECT_EQ(list[i]["timestamp"].get<int64_t>(), 1054 - static_cast<int64_t>(i));
  }
  // Keys in their order; the error message only where there is one.
  const std::string peer = kPeer.str();
  // Compared as raw text, because nlohmann::json sorts object keys and parsing would hide their
  // order. Row i was inserted as id i + 1, hence 53 for file52 and 50 for file49.
  EXPECT_TRUE(r->body().starts_with(
      R"([{"id":53,"folderId":"f","peerId":")" + peer +
      R"(","action":"download","relativePath":"file52","size":52,"timestamp":1054,"success":false,"errorMessage":"broken"},)"
      R"({"id":50,"folderId":"f","peerId":")" + peer +
      R"(","action":"upload","relativePath":"file49","size":49,"timestamp":1053,"success":true},)"))
      << r->body().substr(0, 400);

  // This has to come last, since the database stays closed. A failed query must show up as a 500
  // and not as an empty list.
  db_->Close();
  ExpectReply(Call("GET", "/api/sync/activity"),
              TextErr(Status::internal_server_error, R"({"error":"Failed to query sync history"})"));
}

TEST_F(StatusTest, TransfersAreWhatTheTrackerSeesMovingWithProgress) {
  Start();
  // With nothing moving the reply is an empty array, not null.
  ExpectReply(Call("GET", "/api/sync/transfers"), {Status::ok, "[]\n", kJson});
  // Taken before the clock moves: "up" starts at t0 and "down" at t0 + 10.
  const int64_t t0 = now_s_.load();
  RegisterTransfer("up", core::TransferType::kUpload, "f", 200);
  stats_.UpdateTransfer("up", 50);
  now_s_ += 10;
  // With a total of 0 there is nothing to divide by, so progress is expected to be 0.0 even after
  // 7 bytes have moved.
  RegisterTransfer("down", core::TransferType::kDownload, "g", 0);  // size not known yet
  stats_.UpdateTransfer("down", 7);

  // Builds one expected row. ordered_json keeps insertion order, so the assignments below fix the
  // key order of the text that is compared.
  auto row = [&](const char* id, const char* folder, const char* direction, int64_t total,
                 int64_t moved, double progress, int64_t started) {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["folderId"] = folder;
    j["peerId"] = kPeer.str();
    j["relativePath"] = std::string(id) + ".bin";
    j["direction"] = direction;
    j["totalBytes"] = total;
    j["transferredBytes"] = moved;
    // A fraction and not a percentage: 50 of 200 bytes is 0.25.
    j["progress"] = progress;
    j["startedAt"] = started;
    return j;
  };
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  want.push_back(row("down", "g", "download", 0, 7, 0.0, t0 + 10));  // newest first
  want.push_back(row("up", "f", "upload", 200, 50, 0.25, t0));
  ExpectReply(Call("GET", "/api/sync/transfers"), {Status::ok, want.dump() + "\n", kJson});

  // A finished transfer is no longer listed.
  stats_.CompleteTransfer("down");
  auto r = Call("GET", "/api/sync/transfers");
  ASSERT_TRUE(r && r->result() == Status::ok);
  const Json left = Json::parse(r->body());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "up");
}

TEST_F(StatusTest, FolderStatusCountsFilesLastSyncAndTransfers) {
  Start();
  for (const char* id : {"f", "g", "h"}) AddFolder(id);
  const core::FolderId f("f");
  ASSERT_TRUE(db_->UpdateFile(f, "a", 10, 1, "h1", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(f, "b", 5, 1, "h2", false, 0644));
  ASSERT_TRUE(db_->UpdateFile(f, "gone", 100, 1, "h3", false, 0644));
  // The deleted file must count neither as a file nor in bytes, leaving 2 files and 10 + 5 = 15
  // bytes for "f".
  ASSERT_TRUE(db_->MarkDeleted(f, "gone", 2, ""));
  state::History history(db_.get());
  ASSERT_TRUE(history.Record({f, kPeer, core::TransferType::kDownload, "a", 10, 100, true, ""}));
  // A failed sync, newer than the good one. It must not move lastSyncTime, which stays at 100 for
  // "f".
  ASSERT_TRUE(history.Record({f, kPeer, core::TransferType::kDownload, "b", 5, 200, false, "x"}));
  // Newer still but in another folder, so it shows up as 300 for "g" and leaves "f" alone.
  ASSERT_TRUE(history.Record({core::FolderId("g"), kPeer, core::TransferType::kUpload, "c", 1, 300,
                              true, ""}));
  RegisterTransfer("f-up", core::TransferType::kUpload, "f", 10);
  RegisterTransfer("g-down", core::TransferType::kDownload, "g", 10);

  // Expected reply for one folder, with keys in the order in which they are sent.
  auto status = [](const char* id, int files, int size, int last, int up, int down) {
    nlohmann::ordered_json j;
    j["folderId"] = id;
    j["label"] = std::string("label ") + id;
    j["fileCount"] = files;
    j["totalSize"] = size;
    j["lastSyncTime"] = last;
    // Both of these are 0 in each reply expected here, even while a transfer is running.
    j["syncedFiles"] = 0;
    j["pendingFiles"] = 0;
    j["activeUploads"] = up;
    j["activeDownloads"] = down;
    // The status word follows from the active transfers alone: one upload makes "f" syncing, and
    // none makes it synced.
    j["status"] = up + down > 0 ? "syncing" : "synced";
    return Expected{Status::ok, j.dump() + "\n", kJson};
  };
  ExpectReply(Call("GET", "/api/folders/f/status"), status("f", 2, 15, 100, 1, 0));
  // "g" has no indexed files yet reports a last sync, because that time comes from the history and
  // not from the file index.
  ExpectReply(Call("GET", "/api/folders/g/status"), status("g", 0, 0, 300, 0, 1));
  // A folder without files, history or transfers answers with zeros, not with an error.
  ExpectReply(Call("GET", "/api/folders/h/status"), status("h", 0, 0, 0, 0, 0));
  stats_.CompleteTransfer("f-up");
  // Finishing the upload changes the active count and the status word; the file figures and
  // lastSyncTime stay as they were.
  ExpectReply(Call("GET", "/api/folders/f/status"), status("f", 2, 15, 100, 0, 0));

  ExpectReply(Call("GET", "/api/folders/nope/status"),
              TextErr(Status::not_found, R"({"error":"Folder not found"})"));
  // An empty id between the slashes still reaches the handler and gets 400, unlike an unknown id,
  // which gets 404.
  ExpectReply(Call("GET", "/api/folders//status"),
              TextErr(Status::bad_request, R"({"error":"Folder ID required"})"));
  // A database that fails is not a folder that does not exist.
  db_->Close();
  ExpectReply(Call("GET", "/api/folders/f/status"),
              TextErr(Status::internal_server_error, R"({"error":"Failed to read folder"})"));
}

TEST_F(StatusTest, LogLevelIsTheLoggersAndOnlyKnownLevelsAreTaken) {
  Start();
  // level_after is the level expected once the request has been handled, whether it was taken or
  // refused.
  struct Case {
    const char* body;
    Expected want;
    const char* level_after;
  };
  // The order matters, because a refused request must leave the level of the case before it: the
  // four refusals after "Warn" all expect WARN. Key and value are matched without regard to case.
  // An unknown or empty name is an invalid level, while a number or a body that is not JSON is an
  // invalid request.
  const Case cases[] = {
      {R"({"level":"info"})", {Status::ok, "{\"level\":\"INFO\"}\n", kJson}, "INFO"},
      {R"({"level":"debug"})", {Status::ok, "{\"level\":\"DEBUG\"}\n", kJson}, "DEBUG"},
      {R"({"LEVEL":"Warn"})", {Status::ok, "{\"level\":\"WARN\"}\n", kJson}, "WARN"},
      {R"({"level":"TRACE"})",
       TextErr(Status::bad_request, R"({"error":"Invalid level. Use DEBUG, INFO, WARN, or ERROR"})"),
       "WARN"},
      {R"({"level":""})",
       TextErr(Status::bad_request, R"({"error":"Invalid level. Use DEBUG, INFO, WARN, or ERROR"})"),
       "WARN"},
      {R"({"level":2})", TextErr(Status::bad_request, R"({"error":"Invalid request body"})"), "WARN"},
      {"level=debug", TextErr(Status::bad_request, R"({"error":"Invalid request body"})"), "WARN"},
      {R"({"level":"error"})", {Status::ok, "{\"level\":\"ERROR\"}\n", kJson}, "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectReply(Call("POST", "/api/logging/level", c.body), c.want);
    // Asks the logger directly, so a handler that merely echoed the level would fail.
    EXPECT_EQ(logging::GetLogLevel(), c.level_after);
    ExpectReply(Call("GET", "/api/logging/level"),
                {Status::ok, std::string("{\"level\":\"") + c.level_after + "\"}\n", kJson});
  }
  // The cases end on ERROR and the level belongs to the whole process, so tests that run later
  // would otherwise inherit it.
  logging::SetLogLevel("INFO");
}

// The opener stands in for xdg-open: it writes down how it was started and
// leaves, or with a FIFO named in the test, waits for the test first.
class OpenUrlTest : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    const std::string d = dir_.path().string();
    // The script reads its stdin link first, then waits if "hold" is a FIFO. It records the
    // argument count, the first argument, its pid, the stdin target and the targets of descriptors
    // above 2, one per line. Writing to opened.tmp and renaming it means a reader never sees half
    // a record. "calls" is appended before the rename, so it is up to date once "opened" exists.
    testing_support::WriteFile(dir_ / "opener",
                               "#!/bin/sh\n"
                               "fd0=$(readlink /proc/$$/fd/0)\n"
                               "if [ -p '" + d + "/hold' ]; then read line < '" + d + "/hold'; fi\n"
                               "echo x >> '" + d + "/calls'\n"
                               "exec > '" + d + "/opened.tmp'\n"
                               "echo \"$#\"\n"
                               "printf '%s\\n' \"$1\"\n"
                               "echo \"$$\"\n"
                               "echo \"$fd0\"\n"
                               "for f in /proc/$$/fd/*; do\n"
                               "  n=${f##*/}\n"
                               "  if [ \"$n\" -gt 2 ]; then readlink \"$f\"; fi\n"
                               "done\n"
                               "mv '" + d + "/opened.tmp' '" + d + "/opened'\n");
    // The node starts this file as a program, so it needs the execute bits.
    ASSERT_EQ(::chmod((dir_ / "opener").c_str(), 0755), 0);
  }
  // The opener's record of its start, once it is there.
  std::vector<std::string> Opened() {
    // EXPECT_TRUE, because the ASSERT macros cannot be used in a function that returns a value.
    // Callers check the number of lines before indexing.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "opened"); }));
    std::istringstream in(testing_support::ReadFile(dir_ / "opened"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Going through Json escapes quotes and other special characters in the URL, so it reaches the
  // handler unchanged.
  std::optional<Reply> Open(const std::string& url) {
    return Call("POST", "/api/open-url", Json{{"url", url}}.dump());
  }
};

TEST_F(OpenUrlTest, StartsTheOpenerWithTheUrlAsItsOnlyArgumentAndReapsIt) {
  Start();
  // These error texts have a space after the colon, unlike the folder and log level errors, and
  // the comparison is exact.
  const Expected bad_url = TextErr(Status::bad_request, R"({"error": "Invalid URL"})");
  const Expected bad_scheme = TextErr(Status::bad_request, R"({"error": "Invalid URL scheme"})");
  const std::pair<std::string, Expected> refused[] = {
      {"not json", bad_url},
      {R"({"url":""})", bad_url},
      {R"({"url":7})", bad_url},
      {R"({"url":"ftp://example.test/file"})", bad_scheme},
      {R"({"url":"HTTP://example.test/"})", bad_scheme},
      {R"j({"url":"javascript:alert(1)"})j", bad_scheme},
      {R"({"url":"http://example.test/a b"})", bad_url},
      {R"({"url":"http://example.test/\n--help"})", bad_url},
  };
  for (const auto& [body, want] : refused) {
    SCOPED_TRACE(body);
    ExpectReply(Call("POST", "/api/open-url", body), want);
  }

  // Everything a shell would act on stays inside the one argument.
  const std::string url = "https://example.test/p?a=1&b=$(touch${IFS}pwned);c='x'|`id`\"";
  auto r = Open(url);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), Status::ok);
  // Unlike the JSON replies of the other routes, this one has no newline at the end.
  EXPECT_EQ(r->body(), R"({"status":"ok"})");
  EXPECT_EQ(Header(*r, http::field::content_type), kJson);

  const std::vector<std::string> lines = Opened();
  // Count, URL, pid and stdin target are always written; the descriptor lines after them may be
  // absent.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], url);
  EXPECT_EQ(lines[3], "/dev/null");
  // Lines from index 4 on are link targets of inherited descriptors. Linux shows a socket as
  // "socket:[inode]", so the prefix is enough to spot one.
  for (size_t i = 4; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with("socket:")) << "the opener holds one of the node's sockets";
  }
  // Had a shell expanded the $(...) part, touch would have made this file in the working
  // directory, which a child inherits by default.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_EQ(testing_support::ReadFile(dir_ / "calls"), "x\n");  // none of the refused ones ran

  // Once it has ended, nothing of it is left: no zombie under the node.
  const std::string proc = "/proc/" + lines[2];
  // A zombie keeps its /proc entry until its parent waits for it, so the entry's disappearance
  // shows that the node collected it. This is polled because the reply does not wait for the
  // opener to end.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(proc); })) << "opener " << lines[2] << " was not reaped";
}

TEST_F(OpenUrlTest, RunningOpenersAreBoundedAndAMissingOneIsAnError) {
  Start([](StatusDeps& d) { d.max_running_openers = 1; });
  // The FIFO has to exist before the first opener starts, since the script looks for it just once.
  ASSERT_EQ(::mkfifo((dir_ / "hold").c_str(), 0600), 0);
  auto first = Open("http://example.test/1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->result(), Status::ok);
  const Expected failed = TextErr(Status::internal_server_error, R"({"error": "Failed to open URL"})");
  // Reaching the limit gives the same 500 as an opener that cannot be started.
  ExpectReply(Open("http://example.test/2"), failed);  // the first still runs

  {
    // Opening a FIFO for writing blocks until a reader has it open, so this line also waits for
    // the script to reach its read.
    std::ofstream release(dir_ / "hold");  // the first reads its line and ends
    release << "go\n";
  }
  // Waits for the record, which proves the first opener is past its read, before the FIFO is
  // removed.
  ASSERT_GE(Opened().size(), 2u);
  fs::remove(dir_ / "hold");  // the next one runs straight through
  // Reaped, so there is room again.
  EXPECT_TRUE(WaitFor([&] {
    // Retried because the slot is freed some time after the script ends. A refused attempt starts
    // nothing and so adds no line to "calls".
    auto r = Open("http://example.test/3");
    if (r && r->result() == Status::ok) return true;
    return false;
  }));
  // One line for the first URL and one for the third; the refused second left none. "opened"
  // cannot be used here, as it is still there from the first run.
  EXPECT_TRUE(WaitFor([&] { return testing_support::ReadFile(dir_ / "calls") == "x\nx\n"; }));
}

TEST_F(OpenUrlTest, AnOpenerThatCannotStartAnswers500) {
  // A path that cannot be executed must be noticed before the reply goes out, so that the caller
  // does not get an ok.
  Start([](StatusDeps& d) { d.opener = "/nonexistent/xdg-open"; });
  ExpectReply(Open("https://example.test/"),
              TextErr(Status::internal_server_error, R"({"error": "Failed to open URL"})"));
}

TEST_F(StatusTest, MetricsReportTheTrackersFiguresWithoutAToken) {
  Start();
  stats_.AddUploaded(1234);
  stats_.AddDownloaded(5678);
  // The rates are bytes over elapsed time: 1234 / 2 = 617 and 5678 / 2 = 2839.
  now_s_ += 2;
  stats_.CalculateRates();
  // One upload and two downloads spread over two folders: the metrics count across folders and
  // give 3, 1 and 2.
  RegisterTransfer("u", core::TransferType::kUpload, "f", 1);
  RegisterTransfer("d1", core::TransferType::kDownload, "f", 1);
  RegisterTransfer("d2", core::TransferType::kDownload, "g", 1);
  stats_.ReportError(core::FolderId("f"), "peer", "disk full");

  auto r = CallWithoutToken("GET", "/metrics");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result(), Status::ok);
  EXPECT_EQ(Header(*r, http::field::content_type), "text/plain; version=0.0.4");
  // The whole text is compared, including the order of the metrics, the blank line between them
  // and the absence of one after the last.
  EXPECT_EQ(r->body(),
            "# HELP tessary_bytes_uploaded_total Total bytes uploaded\n"
            "# TYPE tessary_bytes_uploaded_total counter\n"
            "tessary_bytes_uploaded_total 1234\n"
            "\n"
            "# HELP tessary_bytes_downloaded_total Total bytes downloaded\n"
            "# TYPE tessary_bytes_downloaded_total counter\n"
            "tessary_bytes_downloaded_total 5678\n"
            "\n"
            "# HELP tessary_upload_rate_bytes Current upload rate in bytes per second\n"
            "# TYPE tessary_upload_rate_bytes gauge\n"
            "tessary_upload_rate_bytes 617\n"
            "\n"
            "# HELP tessary_download_rate_bytes Current download rate in bytes per second\n"
            "# TYPE tessary_download_rate_bytes gauge\n"
            "tessary_download_rate_bytes 2839\n"
            "\n"
            "# HELP tessary_active_transfers Number of active file transfers\n"
            "# TYPE tessary_active_transfers gauge\n"
            "tessary_active_transfers 3\n"
            "\n"
            "# HELP tessary_active_uploads Number of active uploads\n"
            "# TYPE tessary_active_uploads gauge\n"
            "tessary_active_uploads 1\n"
            "\n"
            "# HELP tessary_active_downloads Number of active downloads\n"
            "# TYPE tessary_active_downloads gauge\n"
            "tessary_active_downloads 2\n"
            "\n"
            "# HELP tessary_errors_recent Recent sync errors (1 if error, 0 otherwise)\n"
            "# TYPE tessary_errors_recent gauge\n"
            "tessary_errors_recent 1\n");
}

TEST_F(StatusTest, WithoutATrackerNothingMovesAndMetricsSaySo) {
  Start([](StatusDeps& d) { d.stats = nullptr; });
  AddFolder("f");
  // A missing tracker is no error here: the reply is still 200, holding a comment line in the
  // metrics format.
  ExpectReply(CallWithoutToken("GET", "/metrics"),
              {Status::ok, "# No stats available\n", "text/plain; version=0.0.4"});
  ExpectReply(Call("GET", "/api/sync/transfers"), {Status::ok, "[]\n", kJson});
  auto r = Call("GET", "/api/folders/f/status");
  ASSERT_TRUE(r && r->result() == Status::ok);
  EXPECT_EQ(Json::parse(r->body())["status"], "synced");
}

TEST_F(StatusTest, EveryRouteButMetricsNeedsTheToken) {
  Start();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/sync/activity"},   {"GET", "/api/sync/transfers"},
      {"GET", "/api/folders/f/status"}, {"GET", "/api/logging/level"},
      {"POST", "/api/logging/level"},  {"POST", "/api/open-url"},
  };
  // The POST routes get no body and folder "f" does not exist, yet the answer is 401 each time, so
  // the token is checked before the request is looked at.
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto r = CallWithoutToken(method, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result(), Status::unauthorized);
  }
}

}  // namespace
}  // namespace api
