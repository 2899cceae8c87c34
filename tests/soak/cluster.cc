/*
 * Runs a discovery server and a fixed number of sync nodes as child processes on the loopback
 * address, for a test that kills and restarts them. Start brings up the server first, since its
 * port goes into every node's command line, then launches the nodes and logs them in. ShareFolder
 * comes after that and fills in each node's root, which roots() hands out. Each member keeps its
 * ports and directories across launches, while its run counter gives every launch an output
 * directory of its own.
 */
#include "soak/cluster.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

namespace soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

// A directory that already exists is not an error.
core::Result<void> MakeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return core::Fail(core::Errc::kIo, "create " + p.string() + ": " + ec.message());
  return {};
}

// The port in tessary-discovery's "Listening on HOST:PORT" line; 0 before
// the line is complete.
int ListeningPort(const std::string& stderr_text) {
  constexpr std::string_view kLine = "Listening on ";
  const size_t at = stderr_text.find(kLine);
  if (at == std::string::npos) return 0;
  // Without the newline the port may be cut short, such as 401 for 40123, so an unfinished line
  // counts as no port yet.
  const size_t end = stderr_text.find('\n', at);
  // Searching backwards from the line's end finds the colon before the port even if the host
  // contains colons. One found before the match belongs to earlier text and is rejected below.
  const size_t colon = stderr_text.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < at) return 0;
  return std::atoi(stderr_text.c_str() + colon + 1);
}

}  // namespace

core::Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  std::unique_ptr<Cluster> c(new Cluster(std::move(options)));
  const fs::path disc = c->options_.work / "discovery";
  if (auto made = MakeDirs(disc / "data"); !made) return std::unexpected(made.error());
  // Port 0: the server takes a free one and says which.
  c->discovery_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{c->options_.discovery_binary, "--listen", "127.0.0.1:0", "--data",
                               (disc / "data").string()},
      std::map<std::string, std::string>{}, disc);
  int port = 0;
  // Also stops when the server exits, so a failed start does not use up the whole limit. The wait
  // can therefore end without a port, which is why the port is tested afterwards and not the
  // outcome of the wait.
  testing_support::WaitUntil(
      [&] {
        port = ListeningPort(c->discovery_->Stderr());
        return port != 0 || c->discovery_->Wait(0ms).has_value();
      },
      20s);
  if (port == 0) {
    return core::Fail(core::Errc::kIo, "discovery never listened: " + c->discovery_->Stderr());
  }
  c->discovery_url_ = "ws://127.0.0.1:" + std::to_string(port) + "/ws";

  // Fixed ports, unlike discovery's: a node restarted must be found where
  // its peers knew it.
  std::set<int> taken{port};
  // A port found free is not in use until its node starts, so the same one could be offered twice.
  // The set, which begins with discovery's port, makes it draw again until the number is new to
  // this cluster.
  auto fresh_port = [&] {
    int p = 0;
    do p = testing_support::FreeLoopbackPort();
    while (!taken.insert(p).second);
    return p;
  };
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = std::string("node-") + static_cast<char>('a' + i);
    testing_support::Node api(name, "", static_cast<uint16_t>(fresh_port()));
    api.data = c->options_.work / name / "data";
    api.home = c->options_.work / name / "home";
    for (const fs::path& d : {api.data, api.home}) {
      if (auto made = MakeDirs(d); !made) return std::unexpected(made.error());
    }
    // Taken before the member is built, because api is moved from in that expression.
    const fs::path db = api.data / "state.db";
    c->members_.push_back(Member{std::move(api), fresh_port(), {}, db, nullptr, 0});
  }
  // All nodes are started before the first login is awaited, so they come up side by side.
  for (int i = 0; i < kNodes; ++i) c->Launch(i);
  for (int i = 0; i < kNodes; ++i) {
    if (auto in = c->LogIn(i, 60s); !in) return std::unexpected(in.error());
  }
  return c;
}

fs::path Cluster::OutputDir(int i, int run) const {
  return options_.work / "logs" / (members_[i].api.name + "." + std::to_string(run));
}

// Serves the first start and every restart. The old process has to be gone before the new one
// takes over the same ports and data directory.
void Cluster::Launch(int i) {
  Member& m = members_[i];
  m.proc.reset();  // reaped already, or killed and reaped now
  const fs::path out = OutputDir(i, m.runs);
  std::error_code ec;
  fs::create_directories(out, ec);  // a failure shows as the node's missing output
  m.proc = std::make_unique<ChildProcess>(
      std::vector<std::string>{options_.node_binary,
                               "--data", m.api.data.string(),
                               "--peer-listen", "127.0.0.1:" + std::to_string(m.peer_port),
                               "--api-listen", "127.0.0.1:" + std::to_string(m.api.api_port),
                               "--discovery", discovery_url_,
                               "--advertise", "127.0.0.1",
                               "--no-mdns", "--no-stun", "--headless",
                               "--log-level", options_.log_level},
      // Whatever the node might keep in a home directory stays in the run's.
      std::map<std::string, std::string>{{"HOME", m.api.home.string()}}, out);
  // A plain pointer to the process owned by m.proc, so it has to be renewed at each launch.
  m.api.proc = m.proc.get();
  // Raised only after the output directory was chosen: the first launch of node-a writes to
  // node-a.0, the next to node-a.1.
  ++m.runs;
}

// SIGKILL cannot be caught, so the node gets no chance to flush or tidy up. The process object
// stays in place until the next Launch, and Running reads the exit from it.
void Cluster::Kill(int i) {
  Member& m = members_[i];
  if (m.proc == nullptr) return;
  m.proc->Signal(SIGKILL);
  m.proc->Wait(30s);
}

bool Cluster::Running(int i) {
  Member& m = members_[i];
  return m.proc != nullptr && !m.proc->Wait(0ms).has_value();
}

core::Result<void> Cluster::LogIn(int i, std::chrono::milliseconds limit) {
  return testing_support::LogIn(members_[i].api, limit);
}

core::Result<void> Cluster::ShareFolder() {
  const testing_support::Node& owner = members_[0].api;
  // Each pair is visited once, with a below b, so guests are paired with each other and not just
  // with the owner.
  for (int a = 0; a < kNodes; ++a) {
    for (int b = a + 1; b < kNodes; ++b) {
      if (auto paired = testing_support::Pair(members_[a].api, members_[b].api); !paired) {
        return std::unexpected(core::Wrap(paired.error(), "pair"));
      }
    }
  }
  const fs::path path = owner.home / "Soak";
  if (auto made = MakeDirs(path); !made) return std::unexpected(made.error());
  auto id = testing_support::AddFolder(owner, "Soak", path);
  if (!id) return std::unexpected(id.error());
  std::vector<const testing_support::Node*> guests;
  for (int g = 1; g < kNodes; ++g) guests.push_back(&members_[g].api);
  if (auto shared = testing_support::Share(owner, *id, guests); !shared) {
    return std::unexpected(shared.error());
  }
  members_[0].root = path;
  for (int g = 1; g < kNodes; ++g) {
    auto accepted = testing_support::Accept(members_[g].api, owner, *id, "Soak");
    if (!accepted) return std::unexpected(accepted.error());
    // The guest's node reports where it put the folder, so the path is taken from its answer.
    members_[g].root = *accepted;
  }
  return {};
}

std::vector<fs::path> Cluster::roots() const {
  std::vector<fs::path> out;
  for (const Member& m : members_) out.push_back(m.root);
  return out;
}

// Runs are numbered from 0 to runs - 1, so the paths come oldest first. They are built from the
// names alone, without checking that the files exist.
std::vector<fs::path> Cluster::Outputs(int i) const {
  std::vector<fs::path> out;
  for (int run = 0; run < members_[i].runs; ++run) {
    out.push_back(OutputDir(i, run) / "child.stdout");
    out.push_back(OutputDir(i, run) / "child.stderr");
  }
  return out;
}

}  // namespace soak
