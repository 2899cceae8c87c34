// Random edits to the copies of one synced folder, made the way people and
// their programs make them, each recorded in the ledger as it lands.
//
// Edits use a small fixed set of names, so that the copies keep meeting on
// the same paths: files are overwritten, renamed over each other and brought
// back under names deleted earlier. Whole files are written beside their
// target and renamed into place, as editors save, so that every state a
// node can see at a path is one the ledger knows; appends and truncations
// change the file in place, one system call each.
//
// Thread safety: none; one thread drives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "soak/ledger.h"

namespace soak {

class Churn {
 public:
  // `roots[i]` is node i's copy. REQUIRES: `ledger` outlives the churn.
  Churn(std::vector<std::filesystem::path> roots, uint64_t seed, Ledger& ledger);

  // Makes one edit to a randomly chosen copy.
  void Step();
  // Edits that landed.
  uint64_t operations() const { return operations_; }
  std::mt19937_64& rng() { return rng_; }

 private:
  using Op = bool (Churn::*)(int node);
  struct Weighted {
    const char* name;
    int weight;
    Op run;
  };
  static const Weighted kOps[];

  // Each returns false when it found nothing to act on or its edit did not
  // land; the ledger then holds nothing of it.
  bool Create(int node);
  bool Overwrite(int node);
  bool Append(int node);
  bool Truncate(int node);
  bool Rename(int node);
  bool Delete(int node);
  bool MakeDir(int node);
  bool RemoveDir(int node);
  bool Conflict(int node);

  // Writes `content` beside `rel` and renames it into place.
  bool WriteWhole(int node, const std::string& rel, const std::string& content, const char* op,
                  bool concurrent);
  // Creates the missing directories above `rel` (or `rel` itself), each
  // recorded.
  bool EnsureDirs(int node, const std::string& rel, bool including_self);
  // Opens a random file of `node`, reads it, lets `edit` change the open
  // file and its copy of the content, and records the result as `op`.
  bool EditInPlace(int node, const char* op,
                   const std::function<bool(int fd, std::string& content)>& edit);
  // The names of the set that are regular files in node's copy now.
  std::vector<std::string> FilesOn(int node) const;
  std::filesystem::path Abs(int node, const std::string& rel) const { return roots_[node] / rel; }
  uint64_t PickSize();
  std::string NewContent(uint64_t size);
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  void Record(Event e);

  // Constant after construction.
  std::vector<std::filesystem::path> roots_;
  Ledger& ledger_;

  std::mt19937_64 rng_;
  std::set<std::string> removed_;  // names deleted or renamed away at some point
  uint64_t operations_ = 0;
};

}  // namespace soak
