#include "node/node.h"

#include <algorithm>
#include <utility>

#include "core/diag.h"
#include "crypto/crypto.h"
#include "discovery/pin.h"
#include "logging/logging.h"
#include "p2p/credentials.h"

namespace node {

core::Result<std::unique_ptr<Node>> Node::Build(Options options) {
  auto db = state::DB::Open(options.data_dir / "state.db");
  if (!db) {
    logging::Error("SYS", "Failed to init DB: {}", db.error().message);
    return core::WrapFail(std::move(db.error()), "init db");
  }
  return std::make_unique<Node>(PassKey{}, std::move(options), std::move(*db));
}

Node::Node(PassKey, Options options, std::unique_ptr<state::DB> db)
    : options_(std::move(options)), db_(std::move(db)), folders_(*db_), devices_(*db_) {
  stats_ = std::make_unique<tracking::StatsTracker>(db_.get());
  tracking::Scanner::Options so = options_.scanner;
  so.active_temps = &temps_;
  so.rules = &rules_;
  scanner_ = std::make_unique<tracking::Scanner>(*db_, std::move(so));
  auto watcher = tracking::Watcher::Create(*scanner_, options_.watcher);
  if (watcher) {
    watcher_ = std::move(*watcher);
    watcher_->Run();
  } else {
    logging::Error("SYS", "File watcher unavailable, changes are found by scans only: {}",
                   watcher.error().message);
  }
}

Node::~Node() { Stop(); }

int Node::port() const { return server_ ? server_->port() : 0; }

int Node::api_port() const { return api_ ? api_->port() : 0; }

core::Result<void> Node::Start() {
  if (stopped_) return core::Fail(core::Errc::kCancelled, "node is stopped");
  if (options_.sync_peer && options_.connectivity) {
    return core::Fail(core::Errc::kInvalidArgument, "a sync peer and connectivity together");
  }
  if (options_.control_api && options_.live_config == nullptr) {
    return core::Fail(core::Errc::kInvalidArgument, "control api without the live configuration");
  }
  if (options_.sync_peer) {
    if (auto r = StartSyncPeer(*options_.sync_peer); !r) return r;
  }
  if (options_.connectivity) {
    ConnectivityContext cc;
    cc.config = options_.config;
    cc.db = db_.get();
    cc.link.db = db_.get();
    cc.link.stats = stats_.get();
    cc.link.path_locks = &locks_;
    cc.link.temp_files = &temps_;
    cc.link.served = &served_;
    cc.link.rules = &rules_;
    cc.link.transfer_claims = &transfer_claims_;
    cc.scanner = scanner_.get();
    cc.listen_address = options_.listen_address;
    if (config::SharedConfig* live = options_.live_config) {
      cc.max_concurrent_downloads = [live] { return live->Get().max_concurrent_downloads; };
    }
    connectivity_ = std::make_unique<Connectivity>(std::move(cc), *options_.connectivity);
  }

  auto folders = folders_.List();
  if (!folders) {
    // The node still serves and syncs; the watcher and scans start with the
    // folders a later start can read.
    logging::Error("SYS", "Cannot read folders to watch: {}", folders.error().message);
    folders = std::vector<core::Folder>{};
  }
  const bool before_serving = options_.startup_work == StartupWork::kBeforeServing;
  if (before_serving) {
    WatchAndScan(*folders);
    MaintenanceRound();
  }

  p2p::Server::Options po;
  po.node_id = core::PeerId(options_.config.device_id);
  po.node_name = options_.config.device_name;
  po.db = db_.get();
  po.stats = stats_.get();
  po.path_locks = &locks_;
  po.temp_files = &temps_;
  po.served_files = &served_;
  po.rules = &rules_;
  po.transfer_claims = &transfer_claims_;
  po.cert_path = options_.config.cert_path;
  po.key_path = options_.config.key_path;
  if (scheduler_) {
    const core::PeerId sync_peer = options_.sync_peer->id;
    po.on_index_received = [this, sync_peer](const core::PeerId& peer, const core::FolderId& local,
                                             std::vector<core::FileMetadata> files) {
      if (peer != sync_peer) return;
      // The peer just reached us, so it is up: a connection attempt that
      // failed before it started must not hold back our calls to it.
      grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
      // Bounded wait, and not fatal: a passive sync over a channel that
      // still connects fails its calls and the next round retries.
      (void)channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
      scheduler_->Passive(local, files);
    };
    po.on_index_stored = [this, sync_peer](const core::PeerId& peer, const core::FolderId& local) {
      if (peer != sync_peer) return;
      grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
      // Bounded and not fatal, as above.
      (void)channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
      scheduler_->PassiveStored(local);
    };
  }
  if (connectivity_) connectivity_->WireServer(po);
  server_ = std::make_unique<p2p::Server>(std::move(po));
  if (auto started = server_->Start(options_.listen_address); !started) {
    logging::Error("P2P", "gRPC listen failed: {}", started.error().message);
    return core::WrapFail(std::move(started.error()), "listen");
  }

  if (watcher_ && scheduler_) {
    watcher_->SetOnChange([this](const core::FolderId&) { scheduler_->Trigger(); });
  }
  if (watcher_ && connectivity_) {
    watcher_->SetOnChange([this](const core::FolderId& f) { connectivity_->FolderChanged(f); });
  }
  if (!before_serving) WatchAndScan(*folders);
  maintenance_ = std::jthread(
      [this, before_serving](std::stop_token stop) { RunMaintenance(stop, before_serving); });
  if (scheduler_) scheduler_->Start();
  if (connectivity_) {
    if (auto r = connectivity_->Start(server_.get()); !r) return r;
  }
  if (options_.control_api) {
    if (auto r = StartApi(); !r) return r;
  }
  return {};
}

core::Result<void> Node::StartApi() {
  auto created = api::Server::Create(*options_.live_config, *options_.control_api);
  if (!created) {
    core::Diag("HTTP server failed: {}", created.error().message);
    return core::WrapFail(std::move(created.error()), "control api");
  }
  api_ = std::move(*created);
  if (auto r = RegisterApiRoutes(api_->router()); !r) {
    core::Diag("HTTP server failed: {}", r.error().message);
    return r;
  }
  if (auto started = api_->Start(); !started) {
    core::Diag("HTTP server failed: {}", started.error().message);
    return core::WrapFail(std::move(started.error()), "control api");
  }
  // Last: its first push goes out to a server that serves.
  if (live_) live_->Start();
  return {};
}

// ---------------------------------------------------------------------------
// Control API endpoint groups: register each one here.
//
// The server's own routes (/health, login, settings, config read-out, the
// static files) are in place already. Each further group is a
// `Register...Routes(router, deps)` call; its dependencies come from the
// node's members: db_, folders_, devices_, stats_, scanner_, watcher_ (may be
// null), temps_, rules_, connectivity_ (null without connectivity; it holds
// the manager, the sync loops and the discovery link), options_.live_config
// (the live configuration) and options_.data_dir. A group that keeps state
// of its own (a live-update hub, background tasks) is owned by a member
// declared before `api_` and adds to `api_closers_` what must close its
// upgraded connections and end its tasks: those run before the server stops.
// Groups run after the peer server and the connectivity started, so every
// member named above is in place.
core::Result<void> Node::RegisterApiRoutes(api::Router& router) {
  api::LiveDeps live;
  live.config = options_.live_config;
  live.db = db_.get();
  live.stats = stats_.get();
  if (connectivity_) {
    live.peers = [this] { return connectivity_->manager().GetPeers(); };
  }
  live.logger = logging::Global();
  live.pending_shares = [this]() -> nlohmann::ordered_json {
    auto pending = devices_.OpenPendingShares();
    if (!pending) {
      logging::Error("API", "Failed to list pending shares: {}", pending.error().message);
      return nullptr;
    }
    if (pending->empty()) return nullptr;
    return api::PendingSharesJson(*pending);
  };
  auto service = api::LiveService::Create(std::move(live));
  if (!service) return core::WrapFail(std::move(service.error()), "live state");
  live_ = std::move(*service);
  live_->Register(router);
  api_closers_.push_back([this] { live_->Stop(); });

  api::FolderDeps folders;
  folders.db = db_.get();
  folders.watcher = watcher_.get();
  folders.scanner = scanner_.get();
  if (connectivity_) {
    folders.trigger_sync = [this](const core::FolderId& f) {
      connectivity_->loops().TriggerSyncForFolder(f);
    };
    folders.notify_peer = [this](const core::PeerId& p, const core::FolderId& f) {
      connectivity_->loops().NotifyPeerOfPendingShare(p, f);
    };
  }
  folders.refresh_state = [this] { live_->RefreshAndBroadcast(); };
  folder_endpoints_ = std::make_unique<api::FolderEndpoints>(std::move(folders));
  folder_endpoints_->Register(router);

  api::PeerDeps peers;
  peers.config = options_.live_config;
  peers.db = db_.get();
  // The discovery server the node itself uses, when it was given one;
  // otherwise the configuration's, as the endpoints work it out.
  std::string base;
  discovery::HttpCallOptions http;
  if (options_.connectivity) {
    if (!options_.connectivity->discovery_servers.empty()) {
      base = discovery::HttpBaseUrl(options_.connectivity->discovery_servers.front());
    }
    http.ca_file = options_.connectivity->discovery_ca;
  }
  peers.discovery_base = base;
  peers.register_pin = [http](const api::DiscoveryCaller& c) {
    return discovery::RegisterPin(c.base_url, c.device_id, c.device_name, c.public_key, http);
  };
  peers.redeem_pin = [http](const api::DiscoveryCaller& c, const std::string& pin) {
    return discovery::RedeemPin(c.base_url, pin, c.device_id, c.device_name, c.public_key, http);
  };
  peers.send_unpair_notice = [http](const api::DiscoveryCaller& c, const core::PeerId& target) {
    return discovery::SendUnpairNotice(c.base_url, c.device_id, c.device_name, target.str(), http);
  };
  if (connectivity_) {
    peers.pin_issued = [this](int64_t expires_at) {
      if (auto* link = connectivity_->discovery()) link->client().ExpectPairing(expires_at);
    };
    peers.unpair_peer = [this](const core::PeerId& peer) {
      return connectivity_->manager().UnpairPeer(peer);
    };
    peers.remove_peer = [this](const core::PeerId& peer) {
      connectivity_->manager().RemovePeer(peer);
    };
    peers.paired = [this](const core::PeerId& peer) {
      connectivity_->manager().HandlePaired(peer);
    };
  }
  peer_endpoints_ = std::make_unique<api::PeerEndpoints>(std::move(peers));
  peer_endpoints_->Register(router);

  api::StatusDeps status;
  status.db = db_.get();
  status.stats = stats_.get();
  status_endpoints_ = std::make_unique<api::StatusEndpoints>(std::move(status));
  status_endpoints_->Register(router);
  return {};
}
// ---------------------------------------------------------------------------


core::Result<void> Node::StartSyncPeer(const SyncPeer& peer) {
  auto key_text = devices_.PublicKey(peer.id);
  if (!key_text) return core::WrapFail(std::move(key_text.error()), "sync peer");
  std::optional<std::vector<uint8_t>> key;
  if (*key_text) {
    if (auto decoded = crypto::Base64Decode(**key_text)) key = std::move(*decoded);
  }
  if (!key || key->size() != crypto::kPublicKeySize) {
    return core::Fail(core::Errc::kInvalidArgument,
                      "sync peer " + peer.id.str() + " has no valid stored key");
  }
  crypto::PublicKey pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  auto identity = p2p::LoadTlsIdentity(options_.config.cert_path, options_.config.key_path);
  if (!identity) return core::WrapFail(std::move(identity.error()), "sync peer");
  channel_ = p2p::Dial(peer.address, *identity, peer.id, pk);
  stub_ = p2p::Tessary::NewStub(channel_);
  semaphore_ = std::make_unique<sync_engine::Semaphore>(
      std::max<int64_t>(1, options_.config.max_concurrent_downloads));

  sync_engine::PeerLink link;
  link.client = stub_.get();
  link.db = db_.get();
  link.stats = stats_.get();
  link.path_locks = &locks_;
  link.temp_files = &temps_;
  link.served = &served_;
  link.rules = &rules_;
  link.transfer_claims = &transfer_claims_;
  link.features = &peer_features_;
  link.peer_id = peer.id;
  link.peer_name = peer.name;
  scheduler_ = std::make_unique<sync_engine::Scheduler>(devices_, link, *semaphore_, peer.interval);
  return {};
}

void Node::WatchAndScan(const std::vector<core::Folder>& folders) {
  for (const core::Folder& f : folders) {
    if (watcher_) {
      if (auto r = watcher_->AddFolder(f); !r) {
        logging::Error("SYS", "Cannot watch folder {}: {}", f.local_path, r.error().message);
      }
    }
    auto scan = [this, f] {
      if (auto r = scanner_->ScanFolder(f); !r) {
        logging::Error("SYS", "Initial scan of {} failed: {}", f.local_path, r.error().message);
      }
    };
    if (options_.startup_work == StartupWork::kBeforeServing) {
      scan();
    } else {
      scans_.emplace_back(std::move(scan));
    }
  }
}

void Node::MaintenanceRound() {
  scanner_->CleanupExpiredTombstones();
  scanner_->CleanupOrphanedTempFiles();
  if (options_.on_maintenance) options_.on_maintenance();
}

void Node::RunMaintenance(std::stop_token stop, bool first_done) {
  try {
    bool wait = first_done;
    while (!stop.stop_requested()) {
      if (wait) {
        std::unique_lock lock(maintenance_mu_);
        // Nothing ever notifies: the wait ends at the interval or at Stop.
        if (maintenance_cv_.wait_for(lock, stop, options_.maintenance_interval,
                                     [] { return false; }) ||
            stop.stop_requested()) {
          return;
        }
      }
      MaintenanceRound();
      wait = true;
    }
  } catch (const std::exception& e) {
    logging::Error("SYS", "Maintenance stopped: {}", e.what());
  }
}

void Node::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Requests use every component below: none may still run while they go.
  for (auto& close : api_closers_) close();
  if (api_) api_->Stop();
  api_.reset();
  api_closers_.clear();
  // Their threads (unpair notices to the discovery server, opener reaping)
  // end here, while the connectivity they may call still runs.
  folder_endpoints_.reset();
  peer_endpoints_.reset();
  status_endpoints_.reset();
  live_.reset();
  if (watcher_) watcher_->SetOnChange(nullptr);
  // The server's index worker calls into the scheduler: stop it first.
  if (server_) server_->Shutdown();
  if (scheduler_) scheduler_->Stop();
  if (connectivity_) connectivity_->Stop();
  maintenance_.request_stop();
  if (maintenance_.joinable()) maintenance_.join();
  scans_.clear();  // joins: a scan runs to its end
  if (watcher_) watcher_->Close();
  scheduler_.reset();
  connectivity_.reset();
  server_.reset();
  // The scanner's own delayed clean-up may still be pending: cancel it
  // before the database it would use goes.
  watcher_.reset();
  scanner_.reset();
  db_->Close();
}

}  // namespace node
