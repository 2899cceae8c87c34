// The composition root: builds every long-lived component of a node in its
// fixed order, wires their callbacks, starts their tasks and stops them in
// reverse. Both programs run a node through it: tessary-node, and
// tessary-testpeer (which adds folders, pairs and shares from its command
// line between Build and Start, and may sync with one peer).
//
// Order. Build: state database, statistics tracker, scanner, watcher (its
// tasks running, no folders yet). Start: the connection manager and sync
// loops when connectivity is asked for, peer server listening, the
// watcher's change callback, initial folder watches and scans, maintenance,
// then the sync scheduler of the one sync peer, if any, or the rest of the
// connectivity (relay, mDNS, discovery, public address), and last the
// control API when asked for. Stop undoes Start in reverse (the control API
// first, so no request reaches a component that is going), then closes what
// Build made.
//
// Thread safety: Build, Start and Stop are called by one thread; the
// accessors may be used from any thread while the node lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/folders.h"
#include "api/live.h"
#include "api/peers.h"
#include "api/status.h"
#include "config/config.h"
#include "core/error.h"
#include "core/types.h"
#include "node/connectivity.h"
#include "p2p/server.h"
#include "state/devices.h"
#include "state/folders.h"
#include "state/state.h"
#include "sync/engine.h"
#include "sync/scheduler.h"
#include "tracking/scanner.h"
#include "tracking/served.h"
#include "tracking/stats.h"
#include "tracking/temp_files.h"
#include "tracking/watcher.h"

namespace node {

// The peer port every node listens on, on all interfaces.
inline constexpr const char* kDefaultListenAddress = "0.0.0.0:50051";
// How often expired tombstones and stale temporary files are cleaned up.
inline constexpr std::chrono::seconds kMaintenanceInterval{3600};

// When the start-up work runs: the initial full scans and the first
// maintenance round.
enum class StartupWork {
  // Scans as one task per folder, all at once, and the first maintenance
  // round on the maintenance task, while the node serves.
  kInBackground,
  // All of it, one piece after another, before the server listens: the
  // first peer to connect sees every file, and nothing of it competes with
  // the first syncs.
  kBeforeServing,
};

// The one peer a test peer syncs with actively.
struct SyncPeer {
  core::PeerId id;
  std::string address;  // host:port
  std::string name;     // shown in logs and transfer lists
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
};

struct Options {
  std::filesystem::path data_dir;  // holds state.db
  config::Config config;           // identity, certificate paths, download limit
  std::string listen_address = kDefaultListenAddress;
  StartupWork startup_work = StartupWork::kInBackground;
  std::chrono::milliseconds maintenance_interval = kMaintenanceInterval;
  tracking::Scanner::Options scanner;  // its active_temps is the node's registry
  tracking::Watcher::Options watcher;
  std::optional<SyncPeer> sync_peer;
  // Reach paired peers through the connection manager (discovery, LAN,
  // NAT traversal, relay) and sync with every one connected. Not together
  // with sync_peer.
  std::optional<ConnectivityOptions> connectivity;
  // Called on the maintenance thread after each maintenance round; may be
  // empty. For tests and diagnostics.
  std::function<void()> on_maintenance;
  // The process's one live configuration record, which the control API
  // changes and saves; outlives the node. When set, the per-peer download
  // limit is read from it each time, so a changed setting applies without a
  // restart. Required with `control_api`.
  config::SharedConfig* live_config = nullptr;
  // Serve the control API (HTTP and the live-update upgrade) once everything
  // else runs.
  std::optional<api::ServerOptions> control_api;
};

class Node {
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // Opens the database and builds tracker, scanner and watcher. Logs
  // "Failed to init DB: <error>" (SYS) and fails when the database cannot
  // be opened, set up or migrated. A watcher that cannot be created is
  // logged; the node then runs without one.
  static core::Result<std::unique_ptr<Node>> Build(Options options);

  Node(PassKey, Options options, std::unique_ptr<state::DB> db);
  ~Node();  // Stop()
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Serves peers, watches and scans every folder, starts maintenance and
  // the sync scheduler, then the connectivity and the control API. Logs
  // "gRPC listen failed: <error>" (P2P) and fails when the server cannot
  // listen; prints "HTTP server failed: <error>" (standard error) and fails
  // when the control API cannot listen. The node can then only be stopped.
  // Errors also: the sync peer has no valid stored key. Call once.
  core::Result<void> Start();
  // Stops every task and joins every thread, then closes the database.
  // Cancels maintenance waits at once; a scan or sync running at that moment
  // finishes first. Idempotent.
  void Stop();

  // What callers may change between Build and Start (and later).
  state::Folders& folders() { return folders_; }
  state::Devices& devices() { return devices_; }
  // The port the peer server listens on; 0 before Start.
  int port() const;
  // Null unless connectivity was asked for and Start built it.
  Connectivity* connectivity() { return connectivity_.get(); }
  // The port the control API listens on; 0 unless it was asked for and
  // Start got it listening.
  int api_port() const;

 private:
  void MaintenanceRound();
  // Rounds every interval, the first at once unless `first_done`.
  void RunMaintenance(std::stop_token stop, bool first_done);
  void WatchAndScan(const std::vector<core::Folder>& folders);
  core::Result<void> StartSyncPeer(const SyncPeer& peer);
  core::Result<void> StartApi();
  // Adds every endpoint group beyond the server's own routes.
  core::Result<void> RegisterApiRoutes(api::Router& router);

  // Constant after construction.
  const Options options_;
  const std::unique_ptr<state::DB> db_;
  state::Folders folders_;
  state::Devices devices_;

  // Built by Build; synchronize themselves.
  tracking::TempFileRegistry temps_;
  tracking::ServedFiles served_;
  tracking::PathLocks locks_;
  tracking::PathLocks transfer_claims_;  // transfers into a path under way
  tracking::RuleSets rules_;  // one per folder, for scanner, server and engines
  std::unique_ptr<tracking::StatsTracker> stats_;
  std::unique_ptr<tracking::Scanner> scanner_;
  std::unique_ptr<tracking::Watcher> watcher_;  // null when it could not be created

  // Built by Start, gone after Stop. Only the Start/Stop thread touches them.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<p2p::Tessary::Stub> stub_;
  std::unique_ptr<sync_engine::Semaphore> semaphore_;
  sync_engine::PeerFeatures peer_features_;  // of the sync peer
  std::unique_ptr<sync_engine::Scheduler> scheduler_;
  std::unique_ptr<p2p::Server> server_;
  // Uses the server: built before it, stopped after its calls ended and
  // destroyed before it.
  std::unique_ptr<Connectivity> connectivity_;
  // Uses everything above; stopped first. What the endpoint groups keep
  // (upgraded connections above all) is closed by `api_closers_` before the
  // server stops, as the server requires.
  // The dashboard's live state and WebSocket pushes; closed through
  // api_closers_.
  std::unique_ptr<api::LiveService> live_;
  // Own threads of their own (unpair notices, opener reaping); destroyed
  // after the server stopped.
  std::unique_ptr<api::FolderEndpoints> folder_endpoints_;
  std::unique_ptr<api::PeerEndpoints> peer_endpoints_;
  std::unique_ptr<api::StatusEndpoints> status_endpoints_;
  std::unique_ptr<api::Server> api_;
  std::vector<std::function<void()>> api_closers_;
  bool stopped_ = false;

  std::mutex maintenance_mu_;
  std::condition_variable_any maintenance_cv_;
  std::vector<std::jthread> scans_;  // one per folder in the background
  std::jthread maintenance_;         // declared last: joined first
};

}  // namespace node
