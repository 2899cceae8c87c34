// A peer played by a gRPC service of the test's, served over real TLS on a
// loopback port, and this node's side of a link to it: its own state
// database, stats, path locks and a stub, wired into a ready PeerLink.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fixture.h"
#include "p2p/credentials.h"
#include "sync/transfer.h"

namespace sync_engine {

// The sync folder `id` at `root`, as the engine is handed it.
SyncFolder MakeSyncFolder(const std::string& id, const std::filesystem::path& root);

struct ScriptedPeer {
  struct Options {
    std::string peer_name = "peer";
    // The peer's device ID (its certificate's name).
    std::string peer_id = "11111111-1111-4111-8111-111111111111";
    std::chrono::milliseconds stream_idle_timeout = p2p::kDefaultStreamIdleTimeout;
  };

  // Serves `service` as the peer and opens the database in `dir`; null
  // (with the failure recorded) when either cannot be had.
  static std::unique_ptr<ScriptedPeer> Start(grpc::Service& service,
                                             const std::filesystem::path& dir, Options options);
  static std::unique_ptr<ScriptedPeer> Start(grpc::Service& service,
                                             const std::filesystem::path& dir) {
    return Start(service, dir, Options{});
  }
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Records `root` in the database as this node's folder `id`.
  [[nodiscard]] core::Result<int64_t> RecordFolder(const std::string& id,
                                                   const std::filesystem::path& root);

  p2p::testing_support::Device node;  // the peer's identity
  p2p::testing_support::Device me;    // this node's identity
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<state::DB> db;
  std::unique_ptr<tracking::StatsTracker> stats;
  tracking::PathLocks locks;
  std::shared_ptr<grpc::Channel> channel;  // the stub's
  std::unique_ptr<p2p::Tessary::Stub> stub;
  PeerLink link;

 private:
  ScriptedPeer() = default;
};

}  // namespace sync_engine
