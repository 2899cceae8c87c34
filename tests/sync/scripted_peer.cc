/*
 * Runs a test's gRPC service behind a loopback TLS server and builds the client side that calls
 * it. Start brings up the server first, because dialing needs its port, then the database, channel
 * and stub, and finally the link pointing at them.
 */
#include "scripted_peer.h"

#include <gtest/gtest.h>

namespace sync_engine {

SyncFolder MakeSyncFolder(const std::string& id, const std::filesystem::path& root) {
  // One id serves as both the local folder's and the peer's.
  return SyncFolder{core::Folder{core::FolderId(id), "f", root.string(), {}, 0, 0}, id};
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::Start(grpc::Service& service,
                                                  const std::filesystem::path& dir,
                                                  Options options) {
  std::unique_ptr<ScriptedPeer> p(new ScriptedPeer);
  p->node = p2p::testing_support::Device::Make(options.peer_id);
  p->me = p2p::testing_support::Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; the number is filled in by BuildAndStart, so read it only
  // afterwards.
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", p2p::MakeServerCredentials(p->node.tls), &port);
  builder.RegisterService(&service);
  p->server = builder.BuildAndStart();
  if (!p->server) {
    ADD_FAILURE() << "the scripted peer did not start";
    return nullptr;
  }
  auto db = state::DB::Open(dir / "state.db");
  if (!db.has_value()) {
    ADD_FAILURE() << db.error().message;
    return nullptr;
  }
  p->db = std::move(*db);
  p->stats = std::make_unique<tracking::StatsTracker>(p->db.get());
  p->channel = p2p::Dial("127.0.0.1:" + std::to_string(port), p->me.tls, p->node.id,
                         p->node.keys.public_key, options.stream_idle_timeout);
  p->stub = p2p::Tessary::NewStub(p->channel);
  // The link borrows raw pointers into this heap object, so it must not be used after the
  // ScriptedPeer is gone.
  p->link.client = p->stub.get();
  p->link.db = p->db.get();
  p->link.stats = p->stats.get();
  p->link.path_locks = &p->locks;
  p->link.peer_id = p->node.id;
  p->link.peer_name = std::move(options.peer_name);
  return p;
}

ScriptedPeer::~ScriptedPeer() {
  // The server is null when Start failed to bring it up.
  if (server) server->Shutdown();
}

core::Result<int64_t> ScriptedPeer::RecordFolder(const std::string& id,
                                                 const std::filesystem::path& root) {
  return db->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, 'f', ?)",
                  {id, root.string()});
}

}  // namespace sync_engine
