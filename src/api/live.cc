#include "api/live.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "network/manager.h"
#include "state/folder_overview.h"
#include "tracking/stats.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCategory = "API";

class WsSession;

}  // namespace

// The set of open connections (the client set) and what they share. Held
// by the service and by every connection, so a connection that outlives the
// service (its last handler destroyed with the server's I/O context) still
// finds it.
struct LiveService::Hub {
  explicit Hub(const LiveOptions& o) : options(o) {}

  // Adds a connection unless the service stopped or the cap is reached.
  bool Add(const std::shared_ptr<WsSession>& s);
  void Remove(WsSession* s);
  void Broadcast(const std::shared_ptr<const std::string>& frame);
  // Closes every connection and waits up to `timeout` for all to be gone.
  bool CloseAll(std::chrono::milliseconds timeout);
  size_t size() const {
    std::shared_lock lock(mu);
    return sessions.size();
  }

  const LiveOptions options;
  mutable std::shared_mutex mu;
  std::condition_variable_any gone;  // notified under mu when sessions shrinks
  // Guarded by mu. Weak, so connections die with their last handler even if
  // nobody calls CloseAll.
  std::unordered_map<WsSession*, std::weak_ptr<WsSession>> sessions;
  bool stopping = false;
};

namespace {

// One dashboard WebSocket. All its I/O runs on its own strand; Send is the
// only entry point from other threads.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<LiveService::Hub> hub)
      : strand_(socket.get_executor()), ws_(std::move(socket)), write_timer_(strand_), hub_(std::move(hub)) {}

  // Frames broadcast from here on are owed to the client: they wait in
  // the queue until the handshake is done.
  void Start(HttpRequest req) {
    req_ = std::move(req);
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    asio::dispatch(strand_, [self = shared_from_this()] { self->Accept(); });
  }

  // Queues one text frame. Never waits: a client that has fallen too far
  // behind is disconnected instead.
  void Send(const std::shared_ptr<const std::string>& frame) {
    bool start = false;
    bool drop = false;
    {
      std::lock_guard lock(mu_);
      if (!open_ || closing_) return;
      if (queue_.size() >= hub_->options.max_queued) {
        closing_ = true;
        drop = true;
      } else {
        queue_.push_back(frame);
        start = handshook_ && !writing_;
        if (start) writing_ = true;
      }
    }
    if (drop) {
      logging::Warn(kCategory, "UI WebSocket client too slow, disconnecting it");
      Close();
    } else if (start) {
      asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
    }
  }

  void Close() {
    asio::post(strand_, [self = shared_from_this()] { self->Finish(); });
  }

 private:
  void Accept() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout = hub_->options.handshake_timeout;
    t.idle_timeout = hub_->options.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(hub_->options.max_incoming);
    ws_.text(true);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      self->req_ = {};
      if (ec) return self->Finish();
      bool start = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->closing_) return;
        self->handshook_ = true;
        start = !self->queue_.empty() && !self->writing_;
        if (start) self->writing_ = true;
      }
      self->connected_ = true;
      logging::Info(kCategory, "UI WebSocket client connected");
      self->Read();
      if (start) self->WriteNext();
    });
  }

  // The dashboard sends nothing of interest; reading keeps pings answered
  // and notices when the client goes.
  void Read() {
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Finish();
      self->read_buf_.clear();
      self->Read();
    });
  }

  void WriteNext() {
    if (finished_) return;
    std::shared_ptr<const std::string> frame;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    const uint64_t gen = ++write_gen_;
    write_timer_.expires_after(hub_->options.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      // A timer that fired just as its write finished belongs to an older
      // write and must not end this connection.
      if (ec || gen != self->write_gen_ || self->finished_) return;
      logging::Warn(kCategory, "UI WebSocket client did not take a message in time, disconnecting it");
      self->Finish();
    });
    ws_.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, size_t) {
      ++self->write_gen_;
      self->write_timer_.cancel();
      if (ec) return self->Finish();
      self->WriteNext();
    });
  }

  // Ends the connection once; runs on the strand.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      queue_.clear();
    }
    write_timer_.cancel();
    beast::error_code ec;
    // A hard close: pending reads and writes end at once with an error.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    hub_->Remove(this);
    if (connected_) logging::Info(kCategory, "UI WebSocket client disconnected");
  }

  // Constant after construction.
  const asio::any_io_executor strand_;

  // Used on the strand only.
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer write_timer_;
  beast::flat_buffer read_buf_;
  HttpRequest req_;
  uint64_t write_gen_ = 0;
  bool connected_ = false;  // the handshake succeeded
  bool finished_ = false;

  const std::shared_ptr<LiveService::Hub> hub_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool open_ = false;       // frames may be queued
  bool handshook_ = false;  // frames may be written
  bool writing_ = false;    // a WriteNext chain is running
  bool closing_ = false;
};

// The same socket, with its handlers serialized on a strand of its own: the
// server's I/O context runs on several threads, and a WebSocket stream's
// reads, writes and timers must never run at once.
core::Result<tcp::socket> OnOwnStrand(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return core::Fail(core::Errc::kIo, "websocket socket: " + ec.message());
  asio::any_io_executor strand = asio::make_strand(socket.get_executor());
  const int fd = socket.release(ec);
  if (ec) return core::Fail(core::Errc::kIo, "websocket socket: " + ec.message());
  tcp::socket out(strand);
  out.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::Fail(core::Errc::kIo, "websocket socket: " + ec.message());
  }
  return out;
}

Json TimeJson(core::TimePoint t) { return core::FormatRfc3339Nano(t); }

// RFC 3339 in the local zone with the fraction of the second (up to nine
// digits, trailing zeros dropped): how log entries carry their time.
std::string LocalTimeText(core::TimePoint t) {
  std::string s = core::FormatRfc3339Seconds(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) % std::chrono::seconds(1);
  if (ns.count() < 0) ns += std::chrono::seconds(1);
  constexpr size_t kSecondsEnd = 19;  // "2006-01-02T15:04:05"
  if (ns.count() == 0 || s.size() < kSecondsEnd) return s;
  std::string frac = fmt::format(".{:09d}", ns.count());
  while (frac.back() == '0') frac.pop_back();
  s.insert(kSecondsEnd, frac);
  return s;
}

Json PeerJson(const network::Peer& p) {
  Json j;
  j["id"] = p.id.str();
  j["name"] = p.name;
  j["addresses"] = p.addresses;
  if (!p.public_addr.empty()) j["publicAddr"] = p.public_addr;
  j["status"] = p.status;
  j["connectionType"] = p.connection_type;
  // The connection manager keeps no last-seen time for a peer.
  j["lastSeen"] = TimeJson(core::ZeroTime());
  j["isPaired"] = p.is_paired;
  Json shared = Json::array();
  for (const network::SharedFolderEntry& s : p.shared_folders) {
    shared.push_back(Json{{"folderId", s.folder_id}, {"label", s.label}, {"mode", s.mode}});
  }
  j["sharedFolders"] = std::move(shared);
  return j;
}

Json TransferJson(const tracking::ActiveTransfer& t) {
  return Json{{"id", t.id},
              {"type", std::string(core::ToString(t.type))},
              {"path", t.path},
              {"folderLabel", t.folder_label},
              {"folderId", t.folder_id.str()},
              {"peerId", t.peer_id.str()},
              {"peerName", t.peer_name},
              {"totalSize", t.total_size},
              {"transferred", t.transferred},
              {"status", t.status},
              {"startTime", TimeJson(t.start_time)}};
}

Json StatsToJson(const tracking::StatsSnapshot* s) {
  Json j;
  j["totalUpload"] = s ? s->total_upload : 0;
  j["totalDownload"] = s ? s->total_download : 0;
  j["currentRateUp"] = s ? s->current_rate_up : 0;
  j["currentRateDown"] = s ? s->current_rate_down : 0;
  if (s == nullptr) {
    j["activeTransfers"] = nullptr;
  } else {
    // Oldest first, so rows keep their places from one push to the next.
    std::vector<const tracking::ActiveTransfer*> rows;
    for (const auto& t : s->active_transfers) rows.push_back(&t);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
      return std::tie(a->start_time, a->id) < std::tie(b->start_time, b->id);
    });
    Json list = Json::array();
    for (const auto* t : rows) list.push_back(TransferJson(*t));
    j["activeTransfers"] = std::move(list);
  }
  if (s != nullptr && s->last_error) {
    const tracking::SyncError& e = *s->last_error;
    j["lastError"] = Json{{"folderId", e.folder_id.str()},
                          {"peerName", e.peer_name},
                          {"error", e.error},
                          {"occurredAt", TimeJson(e.occurred_at)}};
  } else {
    j["lastError"] = nullptr;
  }
  return j;
}

}  // namespace

bool LiveService::Hub::Add(const std::shared_ptr<WsSession>& s) {
  std::unique_lock lock(mu);
  if (stopping || sessions.size() >= options.max_clients) return false;
  sessions.emplace(s.get(), s);
  return true;
}

void LiveService::Hub::Remove(WsSession* s) {
  std::unique_lock lock(mu);
  if (sessions.erase(s) > 0) gone.notify_all();
}

void LiveService::Hub::Broadcast(const std::shared_ptr<const std::string>& frame) {
  std::shared_lock lock(mu);
  for (const auto& [raw, weak] : sessions) {
    if (auto s = weak.lock()) s->Send(frame);
  }
}

bool LiveService::Hub::CloseAll(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<WsSession>> open;
  {
    std::unique_lock lock(mu);
    stopping = true;
    for (const auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (const auto& s : open) s->Close();
  open.clear();
  std::unique_lock lock(mu);
  return gone.wait_for(lock, timeout, [&] {
    // Entries whose connection already died with its handlers count as gone.
    std::erase_if(sessions, [](const auto& kv) { return kv.second.expired(); });
    return sessions.empty();
  });
}

// --- The service ------------------------------------------------------------

struct LiveService::Cache {
  std::shared_mutex mu;
  // Guarded by mu.
  std::optional<Json> state;
  core::TimePoint built_at;  // when the request that built it started
};

core::Result<std::unique_ptr<LiveService>> LiveService::Create(LiveDeps deps, LiveOptions options) {
  if (deps.config == nullptr) return core::Fail(core::Errc::kInvalidArgument, "live updates: no configuration");
  if (!options.now) options.now = core::Clock::now;
  options.max_clients = std::max<size_t>(options.max_clients, 1);
  options.max_queued = std::max<size_t>(options.max_queued, 1);
  return std::unique_ptr<LiveService>(new LiveService(std::move(deps), std::move(options)));
}

LiveService::LiveService(LiveDeps deps, LiveOptions options)
    : deps_(std::move(deps)),
      options_(std::move(options)),
      hub_(std::make_shared<Hub>(options_)),
      cache_(std::make_unique<Cache>()) {}

LiveService::~LiveService() { Stop(); }

void LiveService::Register(Router& router) {
  router.Handle(http::verb::get, "/api/state", Access::kToken, [this](const Request&) { return GetState(); });
  router.Upgrade("/ws", Access::kToken, [hub = hub_](tcp::socket socket, Request req) {
    auto own = OnOwnStrand(std::move(socket));
    if (!own) {
      logging::Warn(kCategory, "UI WebSocket: {}", own.error().message);
      return;
    }
    auto session = std::make_shared<WsSession>(std::move(*own), hub);
    if (!hub->Add(session)) {
      // Nothing was started on it; dropping the last reference closes it.
      logging::Warn(kCategory, "UI WebSocket refused: too many clients or shutting down");
      return;
    }
    session->Start(std::move(req.msg));
  });
}

void LiveService::Start() {
  std::lock_guard lock(run_mu_);
  if (stopped_ || dashboard_.joinable()) return;
  dashboard_ = std::jthread([this](std::stop_token stop) { DashboardLoop(stop); });
  if (deps_.logger != nullptr) log_stream_ = std::jthread([this](std::stop_token stop) { LogLoop(stop); });
}

void LiveService::Stop() {
  std::lock_guard lock(run_mu_);
  if (stopped_) return;
  stopped_ = true;
  dashboard_ = {};  // requests stop and joins
  log_stream_ = {};
  if (!hub_->CloseAll(options_.stop_timeout)) {
    logging::Error(kCategory, "UI WebSocket connections still open after {} ms", options_.stop_timeout.count());
  }
}

size_t LiveService::client_count() const { return hub_->size(); }

void LiveService::Broadcast(std::string_view type, const nlohmann::ordered_json& payload) {
  std::shared_ptr<const std::string> frame;
  try {
    frame = std::make_shared<const std::string>(Json{{"type", std::string(type)}, {"payload", payload}}.dump());
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot be encoded; nothing is sent.
    logging::Error(kCategory, "broadcast {}: {}", std::string(type), e.what());
    return;
  }
  hub_->Broadcast(frame);
}

void LiveService::RefreshAndBroadcast() { Broadcast("state", BuildState({.stats = false, .pending_shares = true})); }

Json LiveService::FoldersJson() {
  if (deps_.db == nullptr) return nullptr;
  auto folders = state::FoldersWithLinks(*deps_.db);
  if (!folders) {
    logging::Error(kCategory, "GetFoldersWithShares: failed to query folders: {}", folders.error().message);
    return nullptr;
  }
  Json list = Json::array();
  for (const core::Folder& f : *folders) {
    Json shared = Json::object();
    for (const core::PeerId& p : f.shared_with) shared[p.str()] = true;
    list.push_back(Json{{"id", f.id.str()},
                        {"label", f.label},
                        {"localPath", f.local_path},
                        {"sharedWith", std::move(shared)},
                        {"fileCount", f.file_count},
                        {"totalSize", f.total_size}});
  }
  return list;
}

Json LiveService::StatsJson() {
  if (deps_.stats == nullptr) return StatsToJson(nullptr);
  tracking::StatsSnapshot s = deps_.stats->GetStats();
  return StatsToJson(&s);
}

Json LiveService::BuildState(StateParts parts) {
  const config::Config cfg = deps_.config->Get();
  Json peers = Json::array();
  if (deps_.peers) {
    for (const network::Peer& p : deps_.peers()) peers.push_back(PeerJson(p));
  }
  Json j;
  j["deviceId"] = cfg.device_id;
  j["deviceName"] = cfg.device_name;
  j["peers"] = std::move(peers);
  j["folders"] = FoldersJson();
  j["stats"] = parts.stats ? StatsJson() : StatsToJson(nullptr);
  j["pendingShares"] = parts.pending_shares && deps_.pending_shares ? deps_.pending_shares() : Json(nullptr);
  return j;
}

Response LiveService::GetState() {
  const core::TimePoint started = options_.now();
  {
    std::shared_lock lock(cache_->mu);
    if (cache_->state && started - cache_->built_at < options_.cache_for && started >= cache_->built_at) {
      return JsonReply(http::status::ok, *cache_->state);
    }
  }
  Json state = BuildState({.stats = true, .pending_shares = true});
  {
    std::unique_lock lock(cache_->mu);
    cache_->state = state;
    cache_->built_at = started;
  }
  return JsonReply(http::status::ok, state);
}

void LiveService::DashboardLoop(std::stop_token stop) {
  using SteadyClock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any wake;  // only the stop request wakes it
  SteadyClock::time_point next_rates = SteadyClock::now() + options_.rate_interval;
  SteadyClock::time_point next_state = SteadyClock::now() + options_.state_interval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, std::min(next_rates, next_state), [] { return false; });
    }
    if (stop.stop_requested()) return;
    // One timer at a time: a slow push delays the next rate computation.
    try {
      const auto now = SteadyClock::now();
      if (now >= next_rates) {
        if (deps_.stats != nullptr) deps_.stats->CalculateRates();
        next_rates += options_.rate_interval;
        if (next_rates <= now) next_rates = now + options_.rate_interval;
      } else if (now >= next_state) {
        Broadcast("state", BuildState({.stats = true, .pending_shares = false}));
        next_state += options_.state_interval;
        if (next_state <= now) next_state = now + options_.state_interval;
      }
    } catch (const std::exception& e) {
      logging::Error(kCategory, "dashboard state: {}", e.what());
    } catch (...) {
      logging::Error(kCategory, "dashboard state failed");
    }
  }
}

void LiveService::LogLoop(std::stop_token stop) {
  while (std::optional<logging::LogEntry> e = deps_.logger->entries().Pop(stop)) {
    try {
      Broadcast("log", Json{{"timestamp", LocalTimeText(e->timestamp)},
                            {"level", e->level},
                            {"message", e->message},
                            {"category", e->category}});
    } catch (...) {
      // Only memory can run out here. The entry is lost for the dashboard
      // (the console and the file have it); logging the loss would feed
      // this very loop.
    }
  }
}

Json TransferListJson(const tracking::StatsSnapshot& snapshot) {
  std::vector<const tracking::ActiveTransfer*> rows;
  for (const auto& t : snapshot.active_transfers) rows.push_back(&t);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    return std::tie(b->start_time, b->id) < std::tie(a->start_time, a->id);
  });
  Json list = Json::array();
  for (const tracking::ActiveTransfer* t : rows) {
    const double progress =
        t->total_size > 0 ? static_cast<double>(t->transferred) / static_cast<double>(t->total_size) : 0.0;
    list.push_back(Json{{"id", t->id},
                        {"folderId", t->folder_id.str()},
                        {"peerId", t->peer_id.str()},
                        {"relativePath", t->path},
                        {"direction", std::string(core::ToString(t->type))},
                        {"totalBytes", t->total_size},
                        {"transferredBytes", t->transferred},
                        {"progress", progress},
                        {"startedAt", core::ToUnixSeconds(t->start_time)}});
  }
  return list;
}

FolderTransfers TransfersOf(const tracking::StatsSnapshot& snapshot, const core::FolderId& folder) {
  FolderTransfers out;
  for (const tracking::ActiveTransfer& t : snapshot.active_transfers) {
    if (t.folder_id != folder) continue;
    (t.type == core::TransferType::kUpload ? out.uploads : out.downloads)++;
  }
  return out;
}

}  // namespace api
