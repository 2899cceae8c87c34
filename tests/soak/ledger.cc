/*
 * Keeps an append-only list of edits and replays it to work out which contents each path still
 * owes, then checks hashed folder trees against the answer. The replays scan events_ from the
 * front, so edits must be added in the order they happened. Snapshot() reads a folder into a tree;
 * Judge() and Converged() work on such trees alone and touch no disk. Event pointers handed out,
 * those in a Verdict included, point into the ledger's vector: the ledger must outlive them, and a
 * later Add() may leave them dangling.
 */
#include "soak/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "core/fd.h"
#include "crypto/crypto.h"

namespace soak {
namespace {

namespace fs = std::filesystem;

std::string_view BaseName(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view ParentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash + 1);
}

// SHA-256 and size of the file; nothing when it vanished first.
core::Result<std::optional<std::pair<std::string, uint64_t>>> HashFile(const fs::path& p) {
  // O_NOFOLLOW makes the open fail if a symlink has taken the file's place since the walk looked
  // at it; that comes back as an error, not as a vanished file.
  core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(core::ErrnoError(errno, "open " + p.string()));
  }
  crypto::Sha256 sha;
  uint64_t size = 0;
  std::array<char, 1 << 16> buf;
  for (;;) {
    // `size` is the read offset as well as the running total. A count short of the buffer ends the
    // loop, so a file of exactly 65536 bytes takes a second read that returns 0.
    auto n = core::ReadFullAt(fd.get(), buf, static_cast<int64_t>(size));
    if (!n) return std::unexpected(core::Wrap(std::move(n.error()), "read " + p.string()));
    sha.Update(std::string_view(buf.data(), *n));
    size += *n;
    if (*n < buf.size()) break;
  }
  return std::make_pair(sha.FinishHex(), size);
}

}  // namespace

std::string NodeName(int node) { return std::string(1, static_cast<char>('A' + node)); }

std::string Describe(const Event& e) {
  const std::time_t secs = static_cast<std::time_t>(e.unix_ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("#{} {:02}:{:02}:{:02}.{:03}Z {} {} {}", e.seq, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, (e.unix_ns / 1'000'000) % 1000, NodeName(e.node), e.op, e.path);
  if (!e.other.empty()) {
    out += fmt::format(" ({} {})", e.kind == Event::Kind::kRemove ? "to" : "from", e.other);
  }
  if (e.kind == Event::Kind::kWrite || e.kind == Event::Kind::kOrphan) {
    out += fmt::format(" sha256={} size={}", e.hash.substr(0, 12), e.size);
  }
  if (e.kind == Event::Kind::kOrphan) out += " (landed in a file already replaced)";
  if (e.concurrent) out += " (concurrent with the write before)";
  return out;
}

// Numbers start at 1 and follow the position in events_, whatever seq the caller set.
const Event& Ledger::Add(Event e) {
  e.seq = events_.size() + 1;
  events_.push_back(std::move(e));
  return events_.back();
}

std::map<std::string, std::vector<const Event*>> Ledger::Owed() const {
  std::map<std::string, std::vector<const Event*>> owed;
  for (const Event& e : events_) {
    switch (e.kind) {
      case Event::Kind::kWrite: {
        std::vector<const Event*>& live = owed[e.path];
        // A plain write settles all before it; a concurrent one joins them. Writes h1, then h2
        // concurrent, leave {h1, h2}; a plain h3 after that leaves {h3}.
        if (!e.concurrent) live.clear();
        live.push_back(&e);
        break;
      }
      case Event::Kind::kRemove:
        // Drops every version owed here, both of a concurrent pair included. A rename's new name
        // gets its debt from a kWrite event of its own.
        owed.erase(e.path);
        break;
      case Event::Kind::kMkdir:
      case Event::Kind::kRmdir:
      case Event::Kind::kOrphan:
        break;
    }
  }
  return owed;
}

std::set<std::string> Ledger::Contents() const {
  std::set<std::string> out;
  for (const Event& e : events_) {
    // Versions since overwritten or deleted count too, so a stale copy is not taken for torn.
    if (e.kind == Event::Kind::kWrite) out.insert(e.hash);
  }
  return out;
}

std::vector<const Event*> Ledger::History(std::string_view path) const {
  std::vector<const Event*> out;
  for (const Event& e : events_) {
    // The length test keeps the index below in range, and the slash test keeps "d" from counting
    // as above "dd/a.txt".
    const bool above = (e.kind == Event::Kind::kMkdir || e.kind == Event::Kind::kRmdir) &&
                       path.size() > e.path.size() && path.starts_with(e.path) &&
                       path[e.path.size()] == '/';
    if (e.path == path || e.other == path || above) out.push_back(&e);
  }
  return out;
}

core::Result<Tree> Snapshot(const fs::path& root) {
  Tree tree;
  // A branch removed under the walk leaves the iterator unusable, so the
  // whole walk fails with kNotFound and the caller walks again later.
  auto failed = [&](const std::error_code& ec, const fs::path& at) {
    const core::Errc code =
        ec == std::errc::no_such_file_or_directory ? core::Errc::kNotFound : core::Errc::kIo;
    return std::unexpected(core::Error{code, "walk " + at.string() + ": " + ec.message()});
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return failed(ec, root);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return failed(ec, root);
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(root).generic_string();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return failed(ec, p);
    if (fs::is_directory(st)) {
      tree[rel] = Entry{.dir = true, .hash = {}, .size = 0};
    } else if (!fs::is_regular_file(st)) {
      // Nothing the soak makes; shows as a content no ledger holds.
      tree[rel] = Entry{.dir = false, .hash = "<not a regular file>", .size = 0};
    } else {
      auto hashed = HashFile(p);
      if (!hashed) return std::unexpected(std::move(hashed.error()));
      if (*hashed) tree[rel] = Entry{.dir = false, .hash = (*hashed)->first, .size = (*hashed)->second};
    }
  }
  return tree;
}

bool IsNodeTemp(std::string_view rel) {
  return BaseName(rel).find(".tmp-tessary") != std::string_view::npos;
}

bool IsConflictCopyOf(std::string_view candidate, std::string_view path) {
  if (ParentOf(candidate) != ParentOf(path)) return false;
  // The stem and extension split as the node splits them: at the last dot,
  // a name starting with its only dot being all extension.
  const std::string_view name = BaseName(path);
  // Path "a.tar.gz" gives stem "a.tar" and extension ".gz"; ".hidden" gives an empty stem, so its
  // copies start with ".conflict-".
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  const std::string prefix = std::string(stem) + ".conflict-";
  const std::string_view cand = BaseName(candidate);
  // The strict size test asks for at least one character between prefix and extension and keeps
  // them from overlapping: "a.conflict-.txt" has 15 characters, 11 + 4, and is refused.
  return cand.size() > prefix.size() + ext.size() && cand.starts_with(prefix) &&
         cand.ends_with(ext);
}

// Goes both ways: from each owed write to the trees for losses, then from each file in the trees
// to the ledger for torn content.
Verdict Judge(const Ledger& ledger, const std::vector<Tree>& trees) {
  Verdict v;
  for (const auto& [path, owed] : ledger.Owed()) {
    for (const Event* e : owed) {
      Loss loss{.path = path, .owed = e, .missing_on = {}};
      for (size_t n = 0; n < trees.size(); ++n) {
        const Tree& t = trees[n];
        auto held = [&](const auto& kv) {
          return !kv.second.dir && kv.second.hash == e->hash &&
                 (kv.first == path || IsConflictCopyOf(kv.first, path));
        };
        if (std::ranges::none_of(t, held)) loss.missing_on.push_back(static_cast<int>(n));
      }
      if (!loss.missing_on.empty()) v.losses.push_back(std::move(loss));
    }
  }
  const std::set<std::string> contents = ledger.Contents();
  for (size_t n = 0; n < trees.size(); ++n) {
    for (const auto& [path, entry] : trees[n]) {
      if (entry.dir) continue;
      // Tested first: a half-written transfer file would match no recorded content and be counted
      // as torn.
      if (IsNodeTemp(path)) {
        v.temps.push_back({static_cast<int>(n), path});
      } else if (!contents.contains(entry.hash)) {
        v.torn.push_back({static_cast<int>(n), path, entry.size});
      }
    }
  }
  return v;
}

bool Converged(const std::vector<Tree>& trees) {
  for (const Tree& t : trees) {
    if (std::ranges::any_of(t, [](const auto& kv) { return IsNodeTemp(kv.first); })) return false;
  }
  // Neighbours being equal makes all equal. The temp check above can't be left to this, since the
  // same leftover in every tree would still compare equal.
  return std::ranges::adjacent_find(trees, std::not_equal_to<>()) == trees.end();
}

}  // namespace soak
