// The dashboard's live picture over real loopback HTTP and WebSocket: the
// state's shape and cache, the pushes and the log stream, and what happens
// to clients that are slow, unauthenticated, too many, or still open at
// shutdown.
#include "api/live.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "core/time.h"
#include "http_client.h"
#include "logging/logging.h"
#include "network/manager.h"
#include "state/folders.h"
#include "state/state.h"
#include "testing/temp_dir.h"
#include "tracking/stats.h"

namespace api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Keys come back in document order, since ordered_json keeps members as they were parsed. A
// comparison with a list therefore checks the order of the members as well as their names.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A dashboard connection made with Beast's own client. Messages are read on
// a thread of its own once Listen is called; a client that never listens is
// a stalled browser tab.
class WsClient {
 public:
  struct Options {
    std::string token;
    int receive_buffer = 0;  // SO_RCVBUF before connecting; 0 leaves it
  };

  // Connects and upgrades; nothing when either fails.
  static std::unique_ptr<WsClient> Open(uint16_t port, const Options& o) {
    // The constructor is private, so make_unique cannot reach it. An early return of nullptr
    // destroys the half-open client, whose destructor copes with a client that never started its
    // reader.
    auto c = std::unique_ptr<WsClient>(new WsClient());
    tcp::socket& s = c->ws_.next_layer();
    s.open(tcp::v4());
    // A small buffer limits how much the kernel takes in for a client that does not read, so a
    // stall soon backs up to the server's writes.
    if (o.receive_buffer > 0) {
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof(o.receive_buffer));
    }
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    beast::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return nullptr;
    const std::string target = o.token.empty() ? "/ws" : "/ws?token=" + o.token;
    c->ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) return nullptr;
    return c;
  }

  ~WsClient() {
    // Wakes a blocked read in the listening thread.
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    // The thread uses the stream, the mutex and the message list, so it must end before those
    // members are destroyed, and destroying a joinable std::thread would terminate the process.
    // Without a Listen call there is nothing to join.
    if (reader_.joinable()) reader_.join();
  }

  void Listen() {
    // The blocking read runs outside the lock, so Next and WaitClosed can look at the state while
    // no message is arriving. Any read error, an orderly close included, sets closed_ and ends the
    // thread for good.
    reader_ = std::thread([this] {
      beast::flat_buffer buf;
      while (true) {
        beast::error_code ec;
        ws_.read(buf, ec);
        std::lock_guard lock(mu_);
        if (ec) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        // Parsing with exceptions off turns malformed text into a discarded value. An exception
        // leaving this thread would end the whole test program.
        messages_.push_back(Json::parse(beast::buffers_to_string(buf.data()), nullptr, false));
        // A read appends to the buffer, so without this the next message would be parsed together
        // with the one before it.
        buf.consume(buf.size());
        cv_.notify_all();
      }
    });
  }

  // The next message of this type after those already taken; earlier
  // messages of other types are skipped.
  std::optional<Json> Next(const std::string& type, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    // The predicate does the work itself: it moves cursor_ and fills found while the lock is held.
    // With log, state, state queued, Next("state") returns index 1 and leaves cursor_ at 2, so the
    // log entry can no longer be fetched. closed_ is tested only after the scan, so messages that
    // came before the close are still delivered. The result is empty on a timeout or a close.
    cv_.wait_for(lock, timeout, [&] {
      for (; cursor_ < messages_.size(); ++cursor_) {
        if (messages_[cursor_].value("type", "") == type) {
          found = messages_[cursor_++];
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  // Only the listening thread sets closed_, so this is of use only after Listen. It returns true
  // at once if the connection has already ended.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  // Reads on the calling thread (for a client that does not Listen).
  beast::error_code ReadOne(std::string* text = nullptr) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (!ec && text != nullptr) *text = beast::buffers_to_string(buf.data());
    return ec;
  }

  beast::error_code WriteText(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return ec;
  }

 private:
  WsClient() = default;

  // Must be declared before ws_, which is built on it and has to be destroyed first. It is never
  // run, as each operation here is synchronous.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> messages_;  // guarded by mu_
  size_t cursor_ = 0;           // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// Polls every 5 ms. The predicate is tested before the deadline is looked at, so it runs at least
// once and a condition that already holds succeeds even with a zero timeout.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A node's worth of parts on real storage: configuration, database,
// statistics tracker and logger, served by a control API on 127.0.0.1.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load(dir_ / "config.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    cfg->device_id = "11111111-1111-4111-8111-111111111111";
    cfg->device_name = "desk";
    shared_ = std::make_unique<config::SharedConfig>(dir_ / "config.json", *cfg);
    // What opening the database prints to stderr is captured and dropped. The capture ends before
    // the assertion below, so a failure to open does not leave stderr redirected.
    testing::internal::CaptureStderr();
    auto db = state::DB::Open(dir_ / "state.db");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
    logging::Logger::Options lo;
    lo.console_fd = -1;
    auto logger = logging::Logger::Open(dir_ / "log", lo);
    ASSERT_TRUE(logger) << logger.error().message;
    logger_ = std::move(*logger);
  }

  // Either pointer is null if set-up or Start stopped early. A test may already have stopped both,
  // so a second Stop has to do no harm. The live service goes first because its routes and
  // connections hang off the server.
  void TearDown() override {
    if (live_) live_->Stop();
    if (server_) server_->Stop();
  }

  static LiveOptions Fast() {
    LiveOptions o;
    o.state_interval = 100ms;
    o.rate_interval = 100ms;
    return o;
  }

  // Builds the service on the fixture's parts, registers its routes before the server starts
  // accepting, and logs in last because that needs a running server. State and Connect use the
  // token stored here, so a test calls Start before either of them.
  void Start(LiveOptions o = Fast()) {
    LiveDeps deps;
    deps.config = shared_.get();
    deps.db = db_.get();
    deps.stats = stats_.get();
    // The service calls this and pending_shares from its own side while a test may be changing the
    // values, so both copy under mu_.
    deps.peers = [this] {
      std::lock_guard lock(mu_);
      return peers_;
    };
    deps.pending_shares = [this] {
      std::lock_guard lock(mu_);
      return pending_;
    };
    deps.logger = logger_.get();
    // The service's clock is the test's counter, replacing any now the caller set. Cached state
    // ages only when a test moves clock_ms_, however slowly the test runs.
    o.now = [this] { return core::TimePoint(std::chrono::milliseconds(clock_ms_.load())); };
    auto live = LiveService::Create(std::move(deps), std::move(o));
    ASSERT_TRUE(live) << live.error().message;
    live_ = std::move(*live);

    ServerOptions so;
    so.bind_address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The helpers ask
    // the server for the port it got.
    so.port = 0;
    so.threads = 2;
    so.request_log = [](std::string_view) {};
    auto server = Server::Create(*shared_, so);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    live_->Register(server_->router());
    ASSERT_TRUE(server_->Start());
    live_->Start();

    auto login = Get("POST", "/api/login", "", R"({"password":""})");
    ASSERT_TRUE(login && login->result() == http::status::ok);
    token_ = Json::parse(login->body())["token"].get<std::string>();
  }

  std::optional<api_test::Reply> Get(std::string_view method, std::string_view target, const std::string& token,
                                     std::string_view body = "") {
    // An empty token sends no Authorization header at all, which is how the login request and the
    // unauthenticated checks are made.
    api_test::Headers h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return api_test::Exchange(server_->port(), api_test::BuildRequest(method, target, server_->port(), body, h));
  }

  Json State() {
    auto r = Get("GET", "/api/state", token_);
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_EQ(r->result(), http::status::ok);
    EXPECT_EQ(api_test::Header(*r, http::field::content_type), "application/json");
    return Json::parse(r->body(), nullptr, false);
  }

  std::unique_ptr<WsClient> Connect(int receive_buffer = 0) {
    return WsClient::Open(server_->port(), {.token = token_, .receive_buffer = receive_buffer});
  }

  // Every push made after this returns reaches the client.
  std::unique_ptr<WsClient> ConnectListening() {
    // A refused upgrade gives null, which is passed on for the test to assert.
    auto c = Connect();
    if (c) c->Listen();
    return c;
  }

  void AddFolder(const std::string& id) {
    core::Folder f;
    f.id = core::FolderId(id);
    f.label = "label-" + id;
    f.local_path = "/data/" + id;
    ASSERT_TRUE(state::Folders(*db_).Put(f));
  }
  // Each call adds one peer to a folder: Link("f1", "peer-a") stores the remote id "remote-f1" for
  // that peer.
  void Link(const std::string& local, const std::string& peer) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) VALUES (?, ?, ?)",
        {local, "remote-" + local, peer}));
  }

  // Order matters from here down, as members are destroyed in reverse: the live service, then the
  // server, then the logger, tracker, database and configuration they hold plain pointers or
  // references to, and the directory with the files last.
  testing_support::TempDir dir_;
  std::unique_ptr<config::SharedConfig> shared_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<tracking::StatsTracker> stats_;
  std::unique_ptr<logging::Logger> logger_;
  std::atomic<int64_t> clock_ms_{1'000'000};
  std::mutex mu_;
  std::vector<network::Peer> peers_;  // guarded by mu_
  Json pending_ = nullptr;            // guarded by mu_
  std::unique_ptr<Server> server_;
  std::unique_ptr<LiveService> live_;
  std::string token_;
};

// The clock starts at 1,000,000 ms. The empty picture taken then is still served at 1,000,100 and
// is rebuilt at 1,000,600. That second picture lasts through 1,001,099 and is replaced at
// 1,001,100, exactly 500 ms after it was made.
TEST_F(Live, StateHasTheDashboardShapeAndIsCachedBriefly) {
  Start();
  // An empty node: no folders is an empty list, no offers is null.
  Json empty = State();
  EXPECT_EQ(Keys(empty),
            (std::vector<std::string>{"deviceId", "deviceName", "peers", "folders", "stats", "pendingShares"}));
  EXPECT_EQ(empty["deviceId"], "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(empty["deviceName"], "desk");
  EXPECT_EQ(empty["folders"], Json::array());
  EXPECT_TRUE(empty["pendingShares"].is_null());

  AddFolder("f1");
  AddFolder("f2");
  // Linked in the order b, a on purpose: the expected sharedWith lists peer-a first, so the output
  // does not depend on insertion order.
  Link("f1", "peer-b");
  Link("f1", "peer-a");
  ASSERT_TRUE(db_->UpdateFile(core::FolderId("f1"), "a.bin", 1000, 1, "h", false, 0644));
  stats_->RegisterTransfer("f1-a.bin", core::TransferType::kDownload, "a.bin", "label-f1", core::FolderId("f1"),
                           core::PeerId("peer-a"), "Alice", 4096);
  // Progress of one transfer and the node's total are separate counters. Both get 1024 here, and
  // totalDownload must come out as 1024, not 2048.
  stats_->UpdateTransfer("f1-a.bin", 1024);
  stats_->AddDownloaded(1024);
  stats_->ReportError(core::FolderId("f2"), "Bob", "disk full");
  {
    std::lock_guard lock(mu_);
    network::Peer p;
    p.id = core::PeerId("peer-a");
    p.name = "Alice";
    p.addresses = {"192.0.2.7"};
    p.status = "connected";
    p.is_paired = true;
    p.connection_type = "direct";
    p.shared_folders = {{"f1", "label-f1", "linked"}};
    peers_ = {p};
    pending_ = Json::array({Json{{"folderId", "offer-1"}}});
  }
  // Still within the cache's life: the empty picture again.
  clock_ms_ += 100;
  EXPECT_EQ(State(), empty);

  clock_ms_ += 500;
  Json full = State();
  EXPECT_EQ(full["folders"].dump(),
            R"([{"id":"f1","label":"label-f1","localPath":"/data/f1","sharedWith":{"peer-a":true,"peer-b":true},)"
            R"("fileCount":1,"totalSize":1000},)"
            R"({"id":"f2","label":"label-f2","localPath":"/data/f2","sharedWith":{},"fileCount":0,"totalSize":0}])");
  // The peer's last-seen time was left unset above, and it is expected as the year-one timestamp
  // rather than null or a missing member.
  EXPECT_EQ(full["peers"].dump(),
            R"([{"id":"peer-a","name":"Alice","addresses":["192.0.2.7"],"status":"connected",)"
            R"("connectionType":"direct","lastSeen":"0001-01-01T00:00:00Z","isPaired":true,)"
            R"("sharedFolders":[{"folderId":"f1","label":"label-f1","mode":"linked"}]}])");
  const Json& stats = full["stats"];
  EXPECT_EQ(Keys(stats), (std::vector<std::string>{"totalUpload", "totalDownload", "currentRateUp",
                                                    "currentRateDown", "activeTransfers", "lastError"}));
  EXPECT_EQ(stats["totalDownload"], 1024);
  ASSERT_EQ(stats["activeTransfers"].size(), 1u);
  const Json& t = stats["activeTransfers"][0];
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"id", "type", "path", "folderLabel", "folderId", "peerId",
                                                "peerName", "totalSize", "transferred", "status", "startTime"}));
  EXPECT_EQ(t["type"], "download");
  EXPECT_EQ(t["totalSize"], 4096);
  EXPECT_EQ(t["transferred"], 1024);
  EXPECT_EQ(t["status"], "transferring");
  EXPECT_EQ(stats["lastError"]["error"], "disk full");
  EXPECT_EQ(stats["lastError"]["folderId"], "f2");
  EXPECT_EQ(full["pendingShares"], Json::array({Json{{"folderId", "offer-1"}}}));

  // A folder added now shows only once the cached picture is 500 ms old.
  AddFolder("f3");
  clock_ms_ += 499;
  EXPECT_EQ(State(), full);
  clock_ms_ += 1;
  EXPECT_EQ(State()["folders"].size(), 3u);

  auto no_token = Get("GET", "/api/state", "");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->result(), http::status::unauthorized);
}

// The two kinds of push carry different parts. The periodic one has live transfers but null
// pendingShares even though an offer is waiting; the refresh has the offer but null
// activeTransfers even though an upload is in flight. A null there means "not in this push", not
// "none".
TEST_F(Live, PeriodicAndRefreshPushesCarryTheirParts) {
  Start();
  stats_->RegisterTransfer("f1-up", core::TransferType::kUpload, "up.bin", "label-f1", core::FolderId("f1"),
                           core::PeerId("peer-a"), "Alice", 10);
  {
    std::lock_guard lock(mu_);
    pending_ = Json::array({Json{{"folderId", "offer-1"}}});
  }
  auto c = ConnectListening();
  ASSERT_TRUE(c);
  auto periodic = c->Next("state");
  ASSERT_TRUE(periodic);
  EXPECT_TRUE((*periodic)["payload"]["pendingShares"].is_null());
  ASSERT_EQ((*periodic)["payload"]["stats"]["activeTransfers"].size(), 1u);
  EXPECT_EQ((*periodic)["payload"]["stats"]["activeTransfers"][0]["type"], "upload");

  live_->RefreshAndBroadcast();
  std::optional<Json> refreshed;
  // Periodic pushes keep coming every 100 ms and may arrive before the refresh, so they are
  // skipped until one carries offers. If none comes, Next returns empty, the loop ends and the
  // assertion below fails.
  while ((refreshed = c->Next("state")) && (*refreshed)["payload"]["pendingShares"].is_null()) {
  }
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["payload"]["pendingShares"][0]["folderId"], "offer-1");
  EXPECT_EQ((*refreshed)["payload"]["stats"].dump(),
            R"({"totalUpload":0,"totalDownload":0,"currentRateUp":0,"currentRateDown":0,)"
            R"("activeTransfers":null,"lastError":null})");

  // The rate timer runs: bytes moved show up as a rate within a few pushes.
  stats_->AddUploaded(50'000);
  std::optional<Json> rated;
  // The number of pushes before the rate is measured is not fixed, so this waits for the first
  // non-zero rate instead of checking a particular push.
  while ((rated = c->Next("state")) && (*rated)["payload"]["stats"]["currentRateUp"] == 0) {
  }
  ASSERT_TRUE(rated);
  EXPECT_GT((*rated)["payload"]["stats"]["currentRateUp"].get<int64_t>(), 0);
}

TEST_F(Live, BroadcastReachesEveryClientAndTheirFramesGetNoAnswer) {
  LiveOptions o = Fast();
  // An hour between periodic pushes keeps them out of this test, so what the clients receive comes
  // from the broadcasts.
  o.state_interval = 1h;
  Start(o);
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  // WriteText returns an error code, which converts to false on success, so ASSERT_FALSE checks
  // that the frame was sent.
  ASSERT_FALSE(a->WriteText("hello server"));
  ASSERT_FALSE(a->WriteText(std::string(1000, 'x')));
  a->Listen();
  b->Listen();
  for (int i = 1; i <= 3; ++i) live_->Broadcast("note", Json{{"n", i}});
  for (WsClient* c : {a.get(), b.get()}) {
    for (int i = 1; i <= 3; ++i) {
      auto m = c->Next("note");
      ASSERT_TRUE(m);
      EXPECT_EQ(m->dump(), R"({"type":"note","payload":{"n":)" + std::to_string(i) + "}}");
    }
  }
  EXPECT_EQ(live_->client_count(), 2u);
}

// A client that stops reading is dropped, by whichever limit it hits
// first, while the other client gets every push without delay.
class StalledClient : public Live {
 protected:
  void Run(size_t max_queued, std::chrono::milliseconds write_timeout);
};

// Each case puts the other limit out of reach: a queue of 8 with an hour to write, then a queue of
// 100,000 with one second to write. The drop can thus only come from the limit being tested.
TEST_F(StalledClient, DroppedWhenItsQueueOverflows) { Run(8, 1h); }
TEST_F(StalledClient, DroppedWhenAWriteTakesTooLong) { Run(100'000, 1s); }

void StalledClient::Run(size_t max_queued, std::chrono::milliseconds write_timeout) {
  LiveOptions o = Fast();
  o.state_interval = 1h;
  o.max_queued = max_queued;
  o.write_timeout = write_timeout;
  Start(o);
  auto stalled = Connect(/*receive_buffer=*/4096);
  auto good = Connect();
  ASSERT_TRUE(stalled && good);
  good->Listen();
  // One round trip first shows that both clients are registered and that the stalled one could
  // receive, so a later drop is due to the stall and not to a bad connection.
  live_->Broadcast("hello", nullptr);
  ASSERT_TRUE(good->Next("hello"));
  std::string first;
  ASSERT_FALSE(stalled->ReadOne(&first));
  ASSERT_EQ(first, R"({"type":"hello","payload":null})");  // from now on it reads nothing

  // Each push is 64 KiB against a requested receive buffer of 4 KiB, so the kernel's buffers fill
  // after few pushes and writes to the stalled client stop completing.
  const Json big = std::string(64 * 1024, 'z');
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Sending waits for the good client to take each push, so its own queue never builds up towards
  // the limit of 8. The loop ends when a client is dropped or after 30 s, and the count check
  // below tells the two apart.
  while (live_->client_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    live_->Broadcast("fill", Json{{"seq", sent}, {"data", big}});
    // The good client keeps pace with every push, stall or not.
    auto m = good->Next("fill");
    ASSERT_TRUE(m) << "good client starved at " << sent;
    ASSERT_EQ((*m)["payload"]["seq"], sent);
    ++sent;
  }
  ASSERT_EQ(live_->client_count(), 1u) << "stalled client still connected after " << sent << " pushes";
  live_->Broadcast("after", nullptr);
  EXPECT_TRUE(good->Next("after"));

  // The stalled side finds its connection ended once it drains what arrived.
  beast::error_code ec;
  while (!(ec = stalled->ReadOne())) {
  }
  // Any of these three codes would mean that the read merely ran out of time on an open
  // connection, not that the server had ended it.
  EXPECT_NE(ec, beast::error::timeout);
  EXPECT_NE(ec, asio::error::would_block);
  EXPECT_NE(ec, asio::error::try_again);
}

TEST_F(Live, UpgradeNeedsAValidTokenAndRespectsTheCap) {
  LiveOptions o = Fast();
  o.max_clients = 1;
  Start(o);
  struct Case {
    const char* name;
    std::string token;
  };
  const Case refused[] = {{"no token", ""}, {"bad token", token_ + "x"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WsClient::Open(server_->port(), {.token = c.token}));
    const std::string target = c.token.empty() ? "/ws" : "/ws?token=" + c.token;
    // Open reports only that the upgrade failed, so the same upgrade is sent again as a raw
    // request to see the status, which must be 401.
    auto r = api_test::Exchange(server_->port(),
                                api_test::BuildRequest("GET", target, server_->port(), "",
                                                       {{"Connection", "Upgrade"},
                                                        {"Upgrade", "websocket"},
                                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                        {"Sec-WebSocket-Version", "13"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result(), http::status::unauthorized);
  }
  EXPECT_EQ(live_->client_count(), 0u);

  auto first = ConnectListening();
  ASSERT_TRUE(first);
  // The token is valid here, so the refusal comes from the cap of one client, and the client
  // already connected must stay.
  EXPECT_FALSE(WsClient::Open(server_->port(), {.token = token_}));
  EXPECT_EQ(live_->client_count(), 1u);
  // A departed client frees its place.
  first.reset();
  // The server learns of the departure on its own threads some time after the socket closes, so
  // the count is polled rather than read once.
  ASSERT_TRUE(WaitUntil([&] { return live_->client_count() == 0; }));
  EXPECT_TRUE(ConnectListening());
}

TEST_F(Live, LogEntriesAreStreamed) {
  Start();
  auto c = ConnectListening();
  ASSERT_TRUE(c);
  logger_->Write(logging::kWarn, "SYNC", "disk almost full");
  std::optional<Json> m;
  // Other log entries may be streamed on the same connection, so entries are passed over until the
  // one written above appears.
  while ((m = c->Next("log")) && (*m)["payload"]["message"] != "disk almost full") {
  }
  ASSERT_TRUE(m);
  const Json& p = (*m)["payload"];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"timestamp", "level", "message", "category"}));
  EXPECT_EQ(p["level"], "WARN");
  EXPECT_EQ(p["category"], "SYNC");
  // Local time with its offset, to the fraction of a second.
  const std::string stamp = p["timestamp"].get<std::string>();
  auto when = core::ParseRfc3339(stamp);
  ASSERT_TRUE(when.has_value()) << stamp;
  // Compared with the real clock, because the logger is not given the fixture's clock_ms_.
  EXPECT_LT(std::chrono::abs(core::Clock::now() - *when), 60s) << stamp;
  const std::string local = core::FormatRfc3339Seconds(*when);
  // The first 19 characters are the date and time to the second, and what follows in local is the
  // offset. For "2001-02-03T04:05:06.789+02:00" the parts compared are "2001-02-03T04:05:06" and
  // "+02:00", which leaves the fraction out.
  EXPECT_EQ(stamp.substr(0, 19), local.substr(0, 19));
  EXPECT_TRUE(stamp.ends_with(local.substr(19))) << stamp;
}

TEST_F(Live, StopClosesOpenConnectionsAndRefusesNewOnes) {
  LiveOptions o = Fast();
  o.stop_timeout = 5s;
  Start(o);
  auto a = ConnectListening();
  auto b = ConnectListening();
  auto half = Connect();  // upgraded but never read from
  ASSERT_TRUE(a && b && half);
  EXPECT_EQ(live_->client_count(), 3u);

  const auto started = std::chrono::steady_clock::now();
  live_->Stop();
  // Finishing below the 5 s limit shows that Stop does not sit out its timeout, even though one
  // client never reads and so cannot answer a closing handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - started, o.stop_timeout);
  EXPECT_EQ(live_->client_count(), 0u);
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  // Only the live service has stopped at this point and the server is still up, so this checks
  // that the service itself turns new upgrades away.
  EXPECT_FALSE(Connect());
  EXPECT_EQ(live_->client_count(), 0u);
  // The server's own shutdown finds nothing of ours left on its threads.
  server_->Stop();
}

// The transfer list and folder status read what the tracker has in flight,
// progress included.
TEST(LiveTransfers, ListAndPerFolderCountsFollowTheTracker) {
  std::atomic<int64_t> now_s{1'700'000'000};
  // This tracker gets no database and takes its time from now_s, so start times are exact.
  tracking::StatsTracker stats(nullptr, [&] { return core::FromUnixSeconds(now_s.load()); });
  EXPECT_EQ(TransferListJson(stats.GetStats()), Json::array());

  const core::FolderId f1("f1");
  const core::FolderId f2("f2");
  const core::PeerId peer("peer-a");
  stats.RegisterTransfer("f1-a", core::TransferType::kDownload, "a.bin", "one", f1, peer, "Alice", 4000);
  // The clock moves one second between registrations, giving start times ending in 0, 1 and 2.
  // Without distinct times, the newest-first order checked below would not be determined.
  ++now_s;
  stats.RegisterTransfer("f1-b-upload", core::TransferType::kUpload, "b.bin", "one", f1, peer, "Alice", 0);
  ++now_s;
  stats.RegisterTransfer("f2-c", core::TransferType::kDownload, "c.bin", "two", f2, peer, "Alice", 10);
  stats.UpdateTransfer("f1-a", 1000);
  stats.UpdateTransfer("f1-b-upload", 50);

  const tracking::StatsSnapshot snap = stats.GetStats();
  const Json list = TransferListJson(snap);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "f2-c");  // newest first
  EXPECT_EQ(list[1]["id"], "f1-b-upload");
  // Progress is a fraction of the total: 1000 of 4000 bytes gives 0.25. This was the first
  // transfer registered, so startedAt is the clock's initial value.
  EXPECT_EQ(list[2].dump(),
            R"({"id":"f1-a","folderId":"f1","peerId":"peer-a","relativePath":"a.bin","direction":"download",)"
            R"("totalBytes":4000,"transferredBytes":1000,"progress":0.25,"startedAt":1700000000})");
  // 50 bytes have moved but the total is 0, so progress is reported as 0 instead of dividing by
  // zero.
  EXPECT_EQ(list[1]["progress"], 0.0);  // size unknown
  EXPECT_EQ(list[1]["direction"], "upload");

  struct Case {
    const char* folder;
    FolderTransfers want;
  };
  // The counts are uploads, then downloads: f1 has one of each and f2 has a single download. A
  // folder the tracker has never seen gives zeros, not an error.
  const Case cases[] = {{"f1", {1, 1}}, {"f2", {0, 1}}, {"f3", {0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(TransfersOf(snap, core::FolderId(c.folder)), c.want);
  }
  stats.CompleteTransfer("f2-c");
  // A fresh snapshot is needed, as snap was taken while the transfer was still running.
  EXPECT_EQ(TransfersOf(stats.GetStats(), f2), (FolderTransfers{0, 0}));
}

}  // namespace
}  // namespace api
