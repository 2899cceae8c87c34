// The soak's record of what it did to the synced folders, and the verdict
// on what they hold afterwards.
//
// The rule for what must survive is the one a user goes by: on each path the
// latest thing anyone did wins. If that was a write, its content must be on
// every device, at the path or in one of its conflict copies; if it was a
// deletion or a rename away, nothing is owed. Two writes made deliberately at
// once on two devices, neither knowing of the other, are both owed: that is
// what conflict copies are for.
//
// Thread safety: none; the soak's one churn thread owns the ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace soak {

struct Event {
  enum class Kind {
    kWrite,   // `path` holds content `hash` on `node` from now on
    kRemove,  // `path` is gone from `node`: deleted, or renamed away to `other`
    kMkdir,
    kRmdir,
    // A write into a file that the node had already replaced with another
    // version: it never stood at `path`, so nobody owes it.
    kOrphan,
  };
  uint64_t seq = 0;  // assigned by the ledger, in the order things happened
  int64_t unix_ns = 0;
  int node = 0;
  Kind kind = Kind::kWrite;
  std::string op;  // what the user did: "create", "overwrite", "append", "rename", ...
  std::string path;
  std::string hash;  // kWrite, kOrphan: SHA-256 of the whole file afterwards
  uint64_t size = 0;
  std::string other;  // a rename's other path
  // A write made on purpose without knowledge of the write just before it
  // on the same path (on another node): both stay owed.
  bool concurrent = false;
};

// "A", "B", "C": node 0, 1, 2 as the soak reports them.
std::string NodeName(int node);
// One line: sequence number, UTC time to the millisecond, node, what was
// done where, and the content's hash and size.
std::string Describe(const Event& e);

class Ledger {
 public:
  // Records `e` with the next sequence number.
  const Event& Add(Event e);
  const std::vector<Event>& events() const { return events_; }

  // Per path, the writes still owed (see the header comment), oldest first.
  std::map<std::string, std::vector<const Event*>> Owed() const;
  // Every content that was ever a whole file at some path.
  std::set<std::string> Contents() const;
  // Every event on `path`, renames to or from it and the making and
  // removing of the directories above it included, oldest first.
  std::vector<const Event*> History(std::string_view path) const;

 private:
  std::vector<Event> events_;
};

// One folder at one moment: relative path to what is there.
struct Entry {
  bool dir = false;
  std::string hash;  // files: SHA-256 of the content
  uint64_t size = 0;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Walks `root` without following links. A file that vanishes before it is
// read is left out; a directory that vanishes under the walk fails it with
// kNotFound (a node may be moving things right then: walk again later).
core::Result<Tree> Snapshot(const std::filesystem::path& root);

// A transfer's temporary file ("*.tmp-tessary", "*.tmp-tessary-push").
bool IsNodeTemp(std::string_view rel);
// Whether `candidate` is a conflict copy of `path`: beside it, named
// "<stem>.conflict-<device>-<stamp><extension>" after path's stem and
// extension.
bool IsConflictCopyOf(std::string_view candidate, std::string_view path);

struct Loss {
  std::string path;
  const Event* owed = nullptr;
  std::vector<int> missing_on;  // node indexes
};
struct Torn {
  int node = 0;
  std::string path;
  uint64_t size = 0;
};
struct TempLeft {
  int node = 0;
  std::string path;
};
struct Verdict {
  std::vector<Loss> losses;
  std::vector<Torn> torn;
  std::vector<TempLeft> temps;
};

// Judges the nodes' trees (indexed by node) against the ledger.
Verdict Judge(const Ledger& ledger, const std::vector<Tree>& trees);

// The same paths, kinds and contents in every tree, and no transfer left
// half done in any.
bool Converged(const std::vector<Tree>& trees);

}  // namespace soak
