// One tessary-discovery and three tessary-nodes on 127.0.0.1, set up the way
// a user sets them up: paired by PIN and sharing one folder, through the
// nodes' control APIs only.
//
// Each node keeps its data directory and ports for the whole run, so it can
// be killed and come back as itself. A node dials its peers at its own peer
// port, so nodes on one address with ports of their own never reach each
// other directly: they meet through the discovery server's relay. Every process started here is killed
// and reaped when the cluster goes, whatever happened before.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/node_api.h"
#include "testing/process.h"

namespace soak {

struct ClusterOptions {
  std::filesystem::path work;  // everything of the run goes below here
  std::string node_binary;
  std::string discovery_binary;
  std::string log_level = "INFO";  // the nodes' --log-level
};

class Cluster {
 public:
  static constexpr int kNodes = 3;

  // Starts discovery and the nodes and logs in to each.
  static core::Result<std::unique_ptr<Cluster>> Start(ClusterOptions options);
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() = default;

  // Pairs every two nodes by PIN; node 0 adds a folder and shares it with
  // the others, which accept it into folders of their own.
  core::Result<void> ShareFolder();

  // Node i's copy of the shared folder (after ShareFolder).
  const std::filesystem::path& root(int i) const { return members_[i].root; }
  std::vector<std::filesystem::path> roots() const;
  const testing_support::Node& node(int i) const { return members_[i].api; }
  const std::filesystem::path& state_db(int i) const { return members_[i].state_db; }

  // SIGKILL, and waits until the process is gone.
  void Kill(int i);
  // Starts node i again, as itself; does not wait for it.
  void Launch(int i);
  // Logs in to node i again once its API answers.
  core::Result<void> LogIn(int i, std::chrono::milliseconds limit);
  // Whether node i was started and has not ended since (a kill included).
  bool Running(int i);
  // How many times node i was started.
  int runs(int i) const { return members_[i].runs; }
  // What each run of node i wrote on standard output and error, oldest first.
  std::vector<std::filesystem::path> Outputs(int i) const;

 private:
  struct Member {
    testing_support::Node api;
    int peer_port = 0;
    std::filesystem::path root;
    std::filesystem::path state_db;
    std::unique_ptr<testing_support::ChildProcess> proc;
    int runs = 0;
  };
  explicit Cluster(ClusterOptions options) : options_(std::move(options)) {}
  std::filesystem::path OutputDir(int i, int run) const;

  // Constant after construction.
  ClusterOptions options_;
  std::string discovery_url_;

  std::unique_ptr<testing_support::ChildProcess> discovery_;
  std::vector<Member> members_;
};

}  // namespace soak
