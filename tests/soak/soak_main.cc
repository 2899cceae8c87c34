// The data-safety soak: three nodes sharing one folder, set up through their
// control APIs, under seeded random edits on every copy while now and then
// one node is killed with SIGKILL and started again. When the edits stop,
// the copies must come to hold the same files, and every version the ledger
// says is owed must be on every node; nothing torn, no temporary file left,
// every state database intact, no ERROR in the logs but the expected ones.
//
// Usage: soak_test [--seconds N] [--seed S] [--kill-every SECONDS]
//                  [--converge-within SECONDS] [--pace-ms MS]
//                  [--log-level LEVEL] [--work DIR]
// Prints name=value lines, and the ledger history of every path it found
// lost. Exit status 0 only if everything held; 2 when the run could not be
// set up.
#include <signal.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "soak/churn.h"
#include "soak/cluster.h"
#include "soak/ledger.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};

// ERROR lines a node logs in this soak with nothing wrong: lines holding
// `where` and one of `causes`. Keep it short: each entry hides lines nobody
// will read again, so it must name a cause the soak provokes on purpose and
// the product recovers from. Damage they might hide shows in the verdict.
struct ExpectedError {
  std::string_view where;
  std::vector<std::string_view> causes;
  std::string_view why;
};
const std::vector<ExpectedError>& ExpectedErrors() {
  static const std::vector<ExpectedError> kExpected = {
      {"[SYNC] Op failed for ",
       {"failed to open local file:", "file not found", "file open failed", "file has ",
        "outside the announced size", "bytes listed for a file of", "content incomplete",
        "holds a newer version"},
       "an edit raced a transfer: the file changed or went on one side after the plan was "
       "made, so the operation is dropped and the path planned again"},
      {"[SYNC] ", {"Connection refused", "Socket closed"}, "the peer at the other end was killed mid-call"},
      {"[DISCOVERY] Relay error: ", {"unknown session", "peer not online"},
       "a relay session whose far end was killed"},
      {"[SYNC] Metadata exchange failed: ",
       {"folder not found or access denied"},
       "the owner offers its folder before each guest has accepted the share"},
  };
  return kExpected;
}

struct Options {
  int seconds = 60;
  uint64_t seed = 1;
  int kill_every = 0;  // 0: a third of the run, at most 30 s
  int converge_within = 300;
  int pace_ms = 50;  // mean pause between edits
  std::string log_level = "INFO";
  std::string work;  // empty: a temporary directory, removed afterwards
};

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  auto number = [](std::string_view text, auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--seconds") ok = number(value, o.seconds) && o.seconds > 0;
    else if (flag == "--seed") ok = number(value, o.seed);
    else if (flag == "--kill-every") ok = number(value, o.kill_every) && o.kill_every > 0;
    else if (flag == "--converge-within") ok = number(value, o.converge_within) && o.converge_within > 0;
    else if (flag == "--pace-ms") ok = number(value, o.pace_ms) && o.pace_ms >= 0;
    else if (flag == "--log-level") o.log_level = value;
    else if (flag == "--work") o.work = value;
    else ok = false;
    if (!ok) return std::nullopt;
  }
  if (o.kill_every == 0) o.kill_every = std::clamp(o.seconds / 3, 1, 30);
  return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether the log line names `path` itself, not a longer name ending or
// starting with it: "docs/c.txt" names no "c.txt", but "c.txt.tmp-tessary"
// (its transfer's temporary file) and "<root>/c.txt" do.
bool Mentions(std::string_view line, std::string_view path, const fs::path& root) {
  const std::string root_prefix = root.string() + "/";
  auto name_char = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '_' || ch == '-';
  };
  for (size_t at = line.find(path); at != std::string_view::npos; at = line.find(path, at + 1)) {
    const bool starts = at == 0 || (!name_char(line[at - 1]) && line[at - 1] != '.') ||
                        line.substr(0, at).ends_with(root_prefix);
    const size_t end = at + path.size();
    const bool ends = end == line.size() || !name_char(line[end]);
    if (starts && ends) return true;
  }
  return false;
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
  return out;
}

// The node's own log, its rotated files first, in the order written.
std::vector<std::string> NodeLog(const fs::path& data) {
  std::vector<std::string> out;
  for (const char* name : {"tessary.log.3", "tessary.log.2", "tessary.log.1", "tessary.log"}) {
    std::vector<std::string> lines = Lines(data / name);
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

// Runs `PRAGMA integrity_check` on a read-only connection; "ok" or what it
// reported instead.
std::string IntegrityCheck(const fs::path& db_path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) return fmt::format("cannot open: {}", raw ? sqlite3_errmsg(raw) : "no memory");
  // The node writes on meanwhile; a read waits for its transaction.
  sqlite3_busy_timeout(db.get(), 30'000);
  std::string result;
  auto collect = [](void* out, int, char** values, char**) {
    auto* r = static_cast<std::string*>(out);
    if (!r->empty()) *r += "; ";
    *r += values[0] != nullptr ? values[0] : "NULL";
    return 0;
  };
  char* err = nullptr;
  if (sqlite3_exec(db.get(), "PRAGMA integrity_check", collect, &result, &err) != SQLITE_OK) {
    result = fmt::format("check failed: {}", err ? err : "?");
    sqlite3_free(err);
  }
  return result;
}

// All three copies, or nothing while some copy changes under the walk.
std::optional<std::vector<Tree>> SnapshotAll(const Cluster& cluster, std::string* error) {
  std::vector<Tree> trees;
  for (int i = 0; i < Cluster::kNodes; ++i) {
    auto t = Snapshot(cluster.root(i));
    if (!t) {
      if (t.error().code != core::Errc::kNotFound) *error = t.error().message;
      return std::nullopt;
    }
    trees.push_back(std::move(*t));
  }
  return trees;
}

// Paths on which the copies differ, with what each holds.
std::vector<std::string> Differences(const std::vector<Tree>& trees) {
  std::set<std::string> paths;
  for (const Tree& t : trees) {
    for (const auto& kv : t) paths.insert(kv.first);
  }
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::vector<std::string> held;
    for (const Tree& t : trees) {
      auto it = t.find(p);
      held.push_back(it == t.end() ? "absent" : it->second.dir ? "dir" : it->second.hash.substr(0, 12));
    }
    if (std::ranges::adjacent_find(held, std::not_equal_to<>()) != held.end()) {
      std::string line = p;
      for (size_t i = 0; i < held.size(); ++i) line += fmt::format(" {}={}", NodeName(static_cast<int>(i)), held[i]);
      out.push_back(std::move(line));
    }
  }
  return out;
}

// What happened while the edits went on.
struct ChurnRun {
  int kills = 0;
  int unexpected_exits = 0;
  std::vector<std::string> notes;  // each exit nobody asked for
  Clock::time_point stopped;
};

// Edits for o.seconds, killing a random node every o.kill_every seconds and
// starting it again after a moment; a node that ends by itself is counted
// and started again too.
ChurnRun ChurnWithKills(Cluster& cluster, Churn& churn, const Options& o) {
  ChurnRun run;
  std::mt19937_64& rng = churn.rng();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  // Kills at whole multiples of the interval, none in the last half of one,
  // so that a 60 s run with kills every 20 s has exactly two.
  auto next_kill = start + std::chrono::seconds(o.kill_every);
  const auto last_kill = end - std::chrono::milliseconds(o.kill_every * 500);
  int down = -1;  // the node killed and not yet back
  Clock::time_point back_at;
  while (Clock::now() < end && !g_interrupted) {
    churn.Step();
    const auto now = Clock::now();
    if (down >= 0 && now >= back_at) {
      cluster.Launch(down);
      down = -1;
    }
    if (down < 0 && now >= next_kill && next_kill <= last_kill) {
      down = std::uniform_int_distribution<int>(0, Cluster::kNodes - 1)(rng);
      cluster.Kill(down);
      ++run.kills;
      // Down for a moment or a few seconds while edits go on, its own
      // copy's included, as when a laptop is shut.
      back_at = Clock::now() +
                std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 3000)(rng));
      next_kill += std::chrono::seconds(o.kill_every);
    }
    for (int i = 0; i < Cluster::kNodes; ++i) {
      if (i != down && !cluster.Running(i)) {
        ++run.unexpected_exits;
        run.notes.push_back(fmt::format("{} run {} ended by itself", cluster.node(i).name, cluster.runs(i)));
        cluster.Launch(i);
      }
    }
    if (o.pace_ms > 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2 * o.pace_ms)(rng)));
    }
  }
  if (down >= 0) cluster.Launch(down);
  run.stopped = Clock::now();
  return run;
}

struct Outcome {
  std::optional<std::vector<Tree>> trees;  // the copies as last seen
  std::optional<double> seconds;           // from the end of the edits; none: never agreed
  std::string error;                       // why the copies could not be read
};

// Waits up to `limit` for the copies to agree: equal, no transfer half done,
// and still the same on the next look a second later, so that a moment of
// agreement halfway is not taken for the end.
Outcome AwaitAgreement(const Cluster& cluster, Clock::time_point stopped, std::chrono::seconds limit) {
  Outcome out;
  std::optional<std::vector<Tree>> agreed;
  Clock::time_point agreed_at, polled{};
  testing_support::WaitUntil(
      [&] {
        if (g_interrupted) return true;
        // Reading every copy costs more than the wait between looks.
        if (Clock::now() - polled < 1s) return false;
        polled = Clock::now();
        out.trees = SnapshotAll(cluster, &out.error);
        if (!out.trees || !Converged(*out.trees)) {
          agreed.reset();
          return false;
        }
        if (agreed && *agreed == *out.trees) {
          out.seconds = Seconds(agreed_at - stopped);
          return true;
        }
        agreed = out.trees;
        agreed_at = polled;
        return false;
      },
      limit);
  // Never agreed: judge the copies as they are once a walk gets through.
  testing_support::WaitUntil(
      [&] {
        if (!out.trees) out.trees = SnapshotAll(cluster, &out.error);
        return out.trees.has_value();
      },
      10s);
  return out;
}

// ERROR lines outside the expected list, each after its node's name.
std::vector<std::string> UnexpectedErrors(const Cluster& cluster) {
  std::vector<std::string> out;
  for (int i = 0; i < Cluster::kNodes; ++i) {
    for (const fs::path& file : cluster.Outputs(i)) {
      for (const std::string& line : Lines(file)) {
        if (line.find("[ERROR]") == std::string::npos) continue;
        const bool expected = std::ranges::any_of(ExpectedErrors(), [&](const ExpectedError& e) {
          return line.find(e.where) != std::string::npos &&
                 std::ranges::any_of(e.causes, [&](std::string_view c) {
                   return line.find(c) != std::string::npos;
                 });
        });
        if (!expected) out.push_back(cluster.node(i).name + ": " + line);
      }
    }
  }
  return out;
}

// A lost path: what was owed and where it is missing, the path's history,
// what each node holds there now, and the nodes' log lines naming it.
void PrintLoss(const std::string& path, const Verdict& verdict, const Ledger& ledger,
               const std::vector<Tree>& trees, const Cluster& cluster) {
  fmt::print("lost: {}\n", path);
  for (const Loss& l : verdict.losses) {
    if (l.path != path) continue;
    std::vector<std::string> where;
    for (int n : l.missing_on) where.push_back(NodeName(n));
    fmt::print("  owed #{} missing on {}\n", l.owed->seq, fmt::join(where, ","));
  }
  for (const Event* e : ledger.History(path)) fmt::print("  {}\n", Describe(*e));
  for (int i = 0; i < Cluster::kNodes; ++i) {
    std::vector<std::string> held;
    for (const auto& [p, entry] : trees[i]) {
      if (p == path || IsConflictCopyOf(p, path)) {
        held.push_back(fmt::format("{}={}", p, entry.dir ? "dir" : entry.hash.substr(0, 12)));
      }
    }
    fmt::print("  now on {}: {}\n", NodeName(i), held.empty() ? "nothing" : fmt::format("{}", fmt::join(held, " ")));
  }
  for (int i = 0; i < Cluster::kNodes; ++i) {
    constexpr size_t kMaxLines = 80;
    size_t shown = 0;
    for (const std::string& line : NodeLog(cluster.node(i).data)) {
      if (!Mentions(line, path, cluster.root(i))) continue;
      if (shown++ < kMaxLines) fmt::print("  log {}: {}\n", NodeName(i), line);
    }
    if (shown > kMaxLines) fmt::print("  log {}: ({} more lines)\n", NodeName(i), shown - kMaxLines);
  }
}

int Run(const Options& o) {
  std::unique_ptr<testing_support::TempDir> temp;
  fs::path work = o.work;
  std::error_code ec;
  if (work.empty()) {
    temp = std::make_unique<testing_support::TempDir>();
    work = temp->path();
  } else if (fs::exists(work, ec) && !fs::is_empty(work, ec)) {
    // Nodes started on an earlier run's data would judge this run by it.
    fmt::print(stderr, "soak: {} is not empty\n", work.string());
    return 2;
  }
  fmt::print("seed={}\nchurn_seconds={}\nkill_every_seconds={}\n", o.seed, o.seconds, o.kill_every);
  std::fflush(stdout);

  auto started =
      Cluster::Start(ClusterOptions{work, TESSARY_NODE_BINARY, TESSARY_DISCOVERY_BINARY, o.log_level});
  if (!started) {
    fmt::print(stderr, "soak: start: {}\n", started.error().message);
    return 2;
  }
  Cluster& cluster = **started;
  if (auto shared = cluster.ShareFolder(); !shared) {
    fmt::print(stderr, "soak: set up: {}\n", shared.error().message);
    for (int i = 0; i < Cluster::kNodes; ++i) {
      fmt::print(stderr, "--- {} ---\n{}\n", cluster.node(i).name, cluster.node(i).Log());
    }
    return 2;
  }

  Ledger ledger;
  Churn churn(cluster.roots(), o.seed, ledger);
  ChurnRun run = ChurnWithKills(cluster, churn, o);
  bool all_up = true;
  for (int i = 0; i < Cluster::kNodes; ++i) {
    if (auto in = cluster.LogIn(i, 60s); !in) {
      all_up = false;
      run.notes.push_back(fmt::format("{} not up after the edits: {}", cluster.node(i).name, in.error().message));
    }
  }
  const Outcome outcome = AwaitAgreement(cluster, run.stopped, std::chrono::seconds(o.converge_within));
  {
    // The whole ledger beside the nodes' data, for a look after the run.
    std::ofstream out(work / "ledger.txt");
    for (const Event& e : ledger.events()) out << Describe(e) << "\n";
  }
  if (!outcome.trees) {
    fmt::print(stderr, "soak: cannot read the copies: {}\n", outcome.error);
    return 2;
  }
  const std::vector<Tree>& trees = *outcome.trees;

  const Verdict verdict = Judge(ledger, trees);
  std::set<std::string> lost_paths;
  for (const Loss& l : verdict.losses) lost_paths.insert(l.path);
  std::vector<std::string> damaged;
  for (int i = 0; i < Cluster::kNodes; ++i) {
    const std::string r = IntegrityCheck(cluster.state_db(i));
    if (r != "ok") damaged.push_back(fmt::format("{}: {}", cluster.node(i).name, r));
  }
  const std::vector<std::string> errors = UnexpectedErrors(cluster);
  const auto orphans = std::ranges::count_if(
      ledger.events(), [](const Event& e) { return e.kind == Event::Kind::kOrphan; });

  // Stopped from outside: the figures describe a run cut short.
  if (g_interrupted) fmt::print("interrupted=yes\n");
  fmt::print("operations={}\nledger_events={}\norphaned_writes={}\nkills={}\nunexpected_exits={}\n",
             churn.operations(), ledger.events().size(), orphans, run.kills, run.unexpected_exits);
  fmt::print("converged={}\nseconds_to_converge={}\n", outcome.seconds ? "yes" : "no",
             outcome.seconds ? fmt::format("{:.1f}", *outcome.seconds) : "NA");
  fmt::print("lost_paths={}\ntorn_files={}\ntemp_files_left={}\nintegrity={}\nunexpected_errors={}\n",
             lost_paths.size(), verdict.torn.size(), verdict.temps.size(), damaged.empty() ? "ok" : "bad",
             errors.size());

  for (const std::string& n : run.notes) fmt::print("exit: {}\n", n);
  for (const std::string& d : damaged) fmt::print("integrity: {}\n", d);
  if (!outcome.seconds) {
    for (const std::string& d : Differences(trees)) fmt::print("differs: {}\n", d);
  }
  for (const std::string& path : lost_paths) PrintLoss(path, verdict, ledger, trees, cluster);
  for (const Torn& t : verdict.torn) fmt::print("torn: {} {} size={}\n", NodeName(t.node), t.path, t.size);
  for (const TempLeft& t : verdict.temps) fmt::print("temp left: {} {}\n", NodeName(t.node), t.path);
  for (const std::string& e : errors) fmt::print("error: {}\n", e);

  const bool held = all_up && run.unexpected_exits == 0 && outcome.seconds && lost_paths.empty() &&
                    verdict.torn.empty() && verdict.temps.empty() && damaged.empty() && errors.empty() &&
                    !g_interrupted;
  return held ? 0 : 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  const std::optional<soak::Options> options = soak::Parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: soak_test [--seconds N] [--seed S] [--kill-every SECONDS]\n"
                 "                 [--converge-within SECONDS] [--pace-ms MS]\n"
                 "                 [--log-level LEVEL] [--work DIR]\n");
    return 2;
  }
  // Stopped from outside, the run still ends through its destructors, which
  // kill and reap every node it started.
  struct sigaction sa {};
  sa.sa_handler = [](int) { soak::g_interrupted = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return soak::Run(*options);
}
