// The dashboard's live picture of the node: GET /api/state (the node's
// identity, peers, folders with their links, transfer statistics and the
// folders peers have offered, cached briefly) and the /ws WebSocket, which
// pushes that picture every couple of seconds together with every log entry.
//
// The WebSocket is one-way: frames from the dashboard are read and thrown
// away. Each connection has exactly one write in flight and a bounded queue
// of messages behind it; a client whose queue overflows, or whose write does
// not finish in time, is disconnected, so one stalled browser tab can never
// hold up what the others receive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.h"
#include "config/config.h"
#include "core/error.h"
#include "core/time.h"
#include "core/types.h"

namespace logging {
class Logger;
}
namespace network {
struct Peer;
}
namespace state {
class DB;
}
namespace tracking {
class StatsTracker;
struct StatsSnapshot;
}

namespace api {

// What the live picture is made of. Everything but `config` may be left
// empty; that part of the picture is then empty (no folders, zero
// statistics, no log stream) rather than an error. Every pointer must
// outlive the LiveService.
struct LiveDeps {
  config::SharedConfig* config = nullptr;  // device ID and name
  state::DB* db = nullptr;                 // folders and their links
  tracking::StatsTracker* stats = nullptr; // totals, rates, transfers in progress
  // The connection manager's peer list (network::Manager::GetPeers).
  std::function<std::vector<network::Peer>()> peers;
  // The folders peers have offered, after the pending-share filter, as their
  // JSON list, or JSON null when there are none.
  std::function<nlohmann::ordered_json()> pending_shares;
  // The log whose entries are streamed; its entry queue gets exactly one
  // reader, this service.
  logging::Logger* logger = nullptr;
};

struct LiveOptions {
  std::chrono::milliseconds state_interval{2000};  // periodic "state" push
  std::chrono::milliseconds rate_interval{1000};   // StatsTracker::CalculateRates
  std::chrono::milliseconds cache_for{500};        // GET /api/state reuse
  // Open WebSocket connections (handshakes included); more are closed as
  // soon as they arrive.
  size_t max_clients = 32;
  // Messages waiting behind the one being written; one more drops the client.
  size_t max_queued = 256;
  // A single frame must be taken by the client within this.
  std::chrono::milliseconds write_timeout{10'000};
  // The upgrade handshake and the closing handshake must finish within this.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A client that sends nothing (not even the answer to the ping sent
  // halfway through) for this long is disconnected.
  std::chrono::milliseconds idle_timeout{60'000};
  // The largest frame read from a client; larger ones end the connection.
  size_t max_incoming = 64 * 1024;
  // When the longest Stop waits for connections to close.
  std::chrono::milliseconds stop_timeout{5000};
  // The clock of the state cache.
  std::function<core::TimePoint()> now = core::Clock::now;
};

class LiveService {
 public:
  // Errors: a missing configuration.
  static core::Result<std::unique_ptr<LiveService>> Create(LiveDeps deps, LiveOptions options = {});
  ~LiveService();  // Stop
  LiveService(const LiveService&) = delete;
  LiveService& operator=(const LiveService&) = delete;

  // Adds GET /api/state and the /ws upgrade, both behind the token (the
  // dashboard passes it to /ws as the query parameter "token").
  // REQUIRES: before the server starts; the service outlives the server.
  void Register(Router& router);

  // Starts the dashboard-state task (rates every rate_interval, a "state"
  // push every state_interval) and the log stream. Idempotent.
  void Start();
  // Stops both tasks, closes every WebSocket connection and waits for them
  // to wind down. Idempotent; no connection is accepted afterwards.
  // REQUIRES: before Server::Stop, whose I/O threads finish the closing.
  void Stop();

  // Builds a picture with the folders, peers and pending shares but zero
  // statistics, and pushes it as "state" (after a change the dashboard
  // should see at once).
  void RefreshAndBroadcast();
  // Sends {"type": type, "payload": payload} to every connected client.
  void Broadcast(std::string_view type, const nlohmann::ordered_json& payload);

  // Connections currently open, handshakes included.
  size_t client_count() const;

  // What goes into a picture; see the kinds above.
  struct StateParts {
    bool stats = false;           // statistics from the tracker, else all zero
    bool pending_shares = false;  // pending shares, else null
  };
  nlohmann::ordered_json BuildState(StateParts parts);

  struct Hub;

 private:
  LiveService(LiveDeps deps, LiveOptions options);
  nlohmann::ordered_json FoldersJson();
  nlohmann::ordered_json StatsJson();
  Response GetState();
  void DashboardLoop(std::stop_token stop);
  void LogLoop(std::stop_token stop);

  // Constant after construction.
  const LiveDeps deps_;
  const LiveOptions options_;
  const std::shared_ptr<Hub> hub_;  // shared with every connection

  struct Cache;
  const std::unique_ptr<Cache> cache_;

  std::mutex run_mu_;  // orders Start and Stop
  // Guarded by run_mu_; declared last so they are joined first.
  bool stopped_ = false;
  std::jthread dashboard_;
  std::jthread log_stream_;
};

// --- Transfers in progress, for the transfer list and folder status -------

// What the tracker has in flight, in the transfer list's JSON form, newest
// first: id, folderId, peerId, relativePath, direction ("upload" or
// "download"), totalBytes, transferredBytes, progress (a fraction; 0 while
// the size is unknown), startedAt (Unix seconds). An empty table is [].
nlohmann::ordered_json TransferListJson(const tracking::StatsSnapshot& snapshot);

struct FolderTransfers {
  int uploads = 0;
  int downloads = 0;
  bool operator==(const FolderTransfers&) const = default;
};
// How many of the tracker's transfers in flight belong to `folder`.
FolderTransfers TransfersOf(const tracking::StatsSnapshot& snapshot, const core::FolderId& folder);

}  // namespace api
