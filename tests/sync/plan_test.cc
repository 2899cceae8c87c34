/*
 * Tests ComputeSyncPlan by giving it two small in-memory indexes, local and remote, and comparing
 * the operations it returns, and in two tests the log it prints, with what is expected. Table rows
 * go through RunCases, which plans each row twice: once from the full indexes, then from only the
 * paths the first plan named, with content lookups standing in for the rest. Plans are flattened
 * to sorted Op values before comparison, so the order of operations within a plan is not checked
 * here, and ExpectCarriedEntries checks the attached metadata separately. The tests after the
 * tables set up PlanChecks themselves, to cover path safety, ignore rules and log text.
 */
#include "sync/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "logging/logging.h"
#include "testing/temp_dir.h"
#include "util/util.h"

namespace sync_engine {
namespace {

using testing_support::TempDir;

// --- Building indexes -------------------------------------------------------

core::FileMetadata File(std::string path, int64_t modified, std::string hash, int32_t nanos = 0) {
  core::FileMetadata m;
  m.relative_path = std::move(path);
  m.modified = modified;
  m.modified_nanos = nanos;
  // The size is the same for every file built here, so rows can only set files apart by path, time
  // and hash.
  m.size = 100;
  m.version_hash = std::move(hash);
  m.file_mode = 0644;
  return m;
}

// A tombstone keeps the hash it had when deleted, or "deleted".
core::FileMetadata Tomb(std::string path, int64_t modified, std::string hash = "deleted",
                        int32_t nanos = 0) {
  core::FileMetadata m = File(std::move(path), modified, std::move(hash), nanos);
  m.size = 0;
  m.is_deleted = true;
  return m;
}

// The default hash is an ordinary string that a file row may carry too. Rows use File("x", 7,
// "directory") to show that an equal hash does not make a directory a source for a file's content,
// or the reverse.
core::FileMetadata Dir(std::string path, int64_t modified, std::string hash = "directory") {
  core::FileMetadata m = File(std::move(path), modified, std::move(hash));
  m.size = 0;
  m.is_directory = true;
  m.file_mode = 0755;
  return m;
}

// Entries are keyed by their own relative_path, and a later duplicate replaces an earlier one. A
// test that needs a key different from the entry's path has to write to the index directly.
Index MakeIndex(const std::vector<core::FileMetadata>& entries) {
  Index index;
  for (const auto& m : entries) index[m.relative_path] = m;
  return index;
}

// --- Comparing plans --------------------------------------------------------

// What a plan says about one path; the metadata it carries is checked apart.
struct Op {
  Action action;
  std::string path;
  std::string reason;
  // The path whose content is reused, for a local copy or a rename; rows expect it empty for the
  // other actions.
  std::string source;
  // Members compare in declaration order, so plans sort by action first, then path. The defaulted
  // operator also supplies the equality that EXPECT_EQ uses.
  auto operator<=>(const Op&) const = default;
};

// gtest finds this operator when it prints a failed comparison, and SCOPED_TRACE streams through
// it as well. The source is left out when empty.
std::ostream& operator<<(std::ostream& os, const Op& op) {
  os << ToString(op.action) << " '" << op.path << "' (" << op.reason << ")";
  if (!op.source.empty()) os << " from '" << op.source << "'";
  return os;
}

// Sorting both sides makes comparison independent of the planner's order, while a duplicated
// operation still shows up as an extra element. Expected lists compared directly, without
// RunCases, must already be written in sorted order: by action, then path, which is why a download
// of "c" can stand before a local copy to "b".
std::vector<Op> Summarise(const std::vector<SyncOp>& plan) {
  std::vector<Op> ops;
  for (const SyncOp& s : plan) ops.push_back({s.action, s.relative_path, s.reason, s.local_source});
  std::sort(ops.begin(), ops.end());
  return ops;
}

// Every op carries exactly the entry its side supplied for that path; a
// peer-driven op also the local entry at its path it was decided against,
// so that running it replaces only that version.
void ExpectCarriedEntries(const std::vector<SyncOp>& plan, const Index& local,
                          const Index& remote) {
  for (const SyncOp& op : plan) {
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    SCOPED_TRACE((Op{op.action, op.relative_path, op.reason, op.local_source}));
    switch (op.action) {
      case Action::kDownload:
      case Action::kDelete:
      case Action::kConflict:
      case Action::kLocalCopy:
        // A failed ASSERT returns from this function, so the dereferences below never touch an
        // empty optional. The remaining operations of that plan then go unchecked.
        ASSERT_TRUE(op.remote_meta.has_value());
        ASSERT_TRUE(remote.contains(op.relative_path));
        EXPECT_EQ(*op.remote_meta, remote.at(op.relative_path));
        // A tombstone counts as a local entry. With a local deletion at 10 and a remote file at
        // 11, the download must carry that tombstone; with no local entry at all, local_meta must
        // be unset.
        if (local.contains(op.relative_path)) {
          ASSERT_TRUE(op.local_meta.has_value());
          EXPECT_EQ(*op.local_meta, local.at(op.relative_path));
        } else {
          EXPECT_FALSE(op.local_meta.has_value());
        }
        break;
      case Action::kUpload:
      case Action::kPushDelete:
      case Action::kPushRename: {
        ASSERT_TRUE(op.local_meta.has_value());
        ASSERT_TRUE(local.contains(op.relative_path));
        EXPECT_EQ(*op.local_meta, local.at(op.relative_path));
        // An upload over a live file of the peer's names that file, the
        // base a push may send only the changes over; nothing else does.
        const auto it = remote.find(op.relative_path);
        // Restoring a file over the peer's tombstone is an upload without remote metadata. A
        // pushed deletion also carries none, even though the peer still has a live file at that
        // path, because only uploads qualify.
        const bool over_live_file = op.action == Action::kUpload && it != remote.end() &&
                                    !it->second.is_deleted && !it->second.is_directory;
        // The equality works both ways: metadata missing where it is needed fails, and so does
        // metadata present where it is not.
        ASSERT_EQ(op.remote_meta.has_value(), over_live_file);
        if (over_live_file) {
          EXPECT_EQ(*op.remote_meta, it->second);
        }
        break;
      }
    }
  }
}

using PathSet = std::set<std::string, std::less<>>;

// One table row. Rows are initialised by position, and cooldown and missing have the same type, so
// swapping the two sets compiles and silently tests something else.
struct Case {
  const char* name;
  std::vector<core::FileMetadata> local;
  std::vector<core::FileMetadata> remote;
  PathSet cooldown;
  PathSet missing;  // indexed locally but gone from disk
  // May be written in any order; RunCases sorts a copy.
  std::vector<Op> want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Index local = MakeIndex(c.local);
    const Index remote = MakeIndex(c.remote);
    // The lambdas hold the row by reference, which is enough because these checks are used only
    // within this iteration.
    PlanChecks checks;
    checks.in_cooldown = [&](std::string_view rel) { return c.cooldown.contains(rel); };
    checks.local_file_exists = [&](std::string_view rel) { return !c.missing.contains(rel); };
    // Allowing every path leaves time, content, cooldown and presence on disk as what decides a
    // row.
    checks.path_allowed = [](std::string_view) { return true; };

    const std::vector<SyncOp> plan = ComputeSyncPlan(local, remote, checks);

    std::vector<Op> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Summarise(plan), want);
    ExpectCarriedEntries(plan, local, remote);

    // Planned from the paths the plan is about alone, every other entry
    // reached only through the content lookups (as when only those paths
    // changed), the plan is the same.
    PathSet about;
    // Only the path an operation acts on is kept, not its source. For a copy to "a" from "b", "b"
    // is therefore absent from the trimmed local index and can be found only through
    // local_by_hash. A row that expects no operations is planned again from two empty indexes and
    // must still give none.
    for (const SyncOp& op : plan) about.insert(op.relative_path);
    Index some_local, some_remote;
    for (const auto& [path, m] : local) {
      if (about.contains(path)) some_local.emplace(path, m);
    }
    for (const auto& [path, m] : remote) {
      if (about.contains(path)) some_remote.emplace(path, m);
    }
    // Builds a content lookup over a full index, which it holds by reference, so the index must
    // outlive the checks. It skips tombstones and directories and returns the first path with the
    // hash that the planner's usable callback accepts. A rejected candidate does not end the
    // search: when "b" is gone from disk, "c" with the same hash can still be the copy source.
    auto over = [](const Index& index) {
      return [&index](std::string_view hash, const std::function<bool(std::string_view)>& usable)
                 -> std::optional<std::string> {
        for (const auto& [path, m] : index) {
          if (!m.is_deleted && !m.is_directory && m.version_hash == hash && usable(path)) {
            return path;
          }
        }
        return std::nullopt;
      };
    };
    // Starts from a copy so that cooldown and disk presence give the same answers in both runs,
    // and only the way content is found differs.
    PlanChecks looked_up = checks;
    looked_up.local_by_hash = over(local);
    looked_up.remote_by_hash = over(remote);
    const std::vector<SyncOp> partial = ComputeSyncPlan(some_local, some_remote, looked_up);
    EXPECT_EQ(Summarise(partial), want) << "planned from the changed paths only";
    // Comparing with the full indexes is valid because trimming kept both sides' entries for each
    // path the first plan named.
    ExpectCarriedEntries(partial, local, remote);
  }
}

// Short names keep the table rows readable.
constexpr Action kDownload = Action::kDownload;
constexpr Action kUpload = Action::kUpload;
constexpr Action kDelete = Action::kDelete;
constexpr Action kPushDelete = Action::kPushDelete;
constexpr Action kConflict = Action::kConflict;
constexpr Action kLocalCopy = Action::kLocalCopy;
constexpr Action kPushRename = Action::kPushRename;

// Reasons are compared word for word, so rewording one in the planner fails the rows that expect
// it. New directories get the same texts as new files.
constexpr const char* kNewFile = "New file";
constexpr const char* kNewLocal = "New local file (active push)";

// --- The rows, one situation each -------------------------------------------

TEST(ComputeSyncPlan, PeerEntryRows) {
  // Equal hashes settle a file first: times 10 and 99 with the same content give nothing.
  // Otherwise the later time wins, and a tie depends on the kinds: two different files at 10
  // conflict, a remote deletion at 10 against a local file at 10 does nothing, and a remote file
  // at 10 against a local deletion at 10 is downloaded. Cooldown holds back downloads only;
  // uploads, conflicts and local copies go through.
  RunCases({
      {"remote tombstone, local absent", {}, {Tomb("a", 10)}, {}, {}, {}},
      {"remote and local tombstones", {Tomb("a", 5)}, {Tomb("a", 10)}, {}, {}, {}},
      {"remote deletion newer than local file",
       {File("a", 10, "h1")},
       {Tomb("a", 11, "h1")},
       {},
       {},
       {{kDelete, "a", "Remote deletion is newer", ""}}},
      {"remote deletion as old as local file: neither pass acts",
       {File("a", 10, "h1")},
       {Tomb("a", 10)},
       {},
       {},
       {}},
      {"same content, different times", {File("a", 10, "h1")}, {File("a", 99, "h1")}, {}, {}, {}},
      {"remote newer but path in cooldown",
       {File("a", 10, "h1")},
       {File("a", 11, "h2")},
       {"a"},
       {},
       {}},
      {"remote newer",
       {File("a", 10, "h1")},
       {File("a", 11, "h2")},
       {},
       {},
       {{kDownload, "a", "Remote is newer", ""}}},
      {"local newer: cooldown does not hold an upload back",
       {File("a", 11, "h1")},
       {File("a", 10, "h2")},
       {"a"},
       {},
       {{kUpload, "a", "Local is newer (active push)", ""}}},
      {"same instant: cooldown does not hold a conflict back",
       {File("a", 10, "h1")},
       {File("a", 10, "h2")},
       {"a"},
       {},
       {{kConflict, "a", "Simultaneous edit", ""}}},
      {"remote file newer than local deletion",
       {Tomb("a", 10)},
       {File("a", 11, "h1")},
       {},
       {},
       {{kDownload, "a", kNewFile, ""}}},
      {"remote file as old as local deletion: downloaded, no push_delete",
       {Tomb("a", 10)},
       {File("a", 10, "h1")},
       {},
       {},
       {{kDownload, "a", kNewFile, ""}}},
      {"remote file newer than local deletion, content held locally",
       {Tomb("a", 10), File("b", 5, "h1")},
       {File("a", 11, "h1"), File("b", 5, "h1")},
       {},
       {},
       {{kLocalCopy, "a", "Local copy detected", "b"}}},
      {"remote file newer than local deletion, in cooldown",
       {Tomb("a", 10)},
       {File("a", 11, "h1")},
       {"a"},
       {},
       {}},
      {"new remote file, content held locally",
       {File("b", 5, "h1")},
       {File("a", 7, "h1"), File("b", 5, "h1")},
       {},
       {},
       {{kLocalCopy, "a", "Local copy detected", "b"}}},
      {"local copy is not held back by cooldown",
       {File("b", 5, "h1")},
       {File("a", 7, "h1"), File("b", 5, "h1")},
       {"a"},
       {},
       {{kLocalCopy, "a", "Local copy detected", "b"}}},
      {"local copy source gone from disk: download instead",
       {File("b", 5, "h1")},
       {File("a", 7, "h1"), File("b", 5, "h1")},
       {},
       {"b"},
       {{kDownload, "a", kNewFile, ""}}},
      {"local copy falls back to another file with the same content",
       {File("b", 5, "h1"), File("c", 5, "h1")},
       {File("a", 7, "h1"), File("b", 5, "h1"), File("c", 5, "h1")},
       {},
       {"b"},
       {{kLocalCopy, "a", "Local copy detected", "c"}}},
      {"new remote file in cooldown", {}, {File("a", 7, "h1")}, {"a"}, {}, {}},
      {"new remote file", {}, {File("a", 7, "h1")}, {}, {}, {{kDownload, "a", kNewFile, ""}}},
      {"tombstones and directories are no local copy source",
       {Tomb("old", 5, "h1"), Dir("d", 5)},
       {File("new", 7, "h1"), Dir("d", 5), File("x", 7, "directory")},
       {},
       {},
       {{kDownload, "new", kNewFile, ""}, {kDownload, "x", kNewFile, ""}}},
      {"new remote directory is created like a new file",
       {},
       {Dir("d", 5)},
       {},
       {},
       {{kDownload, "d", kNewFile, ""}}},
  });
}

TEST(ComputeSyncPlan, LocalEntryRows) {
  // A deletion is pushed only over an older live file, here 11 against 10; a tombstone the peer
  // never had gives nothing. In the rename row "b" has hash h1, which the peer holds at "a", so
  // "b" is pushed as a rename from "a". "a" itself stays on both sides and gets no operation,
  // since its content already matches.
  RunCases({
      {"local deletion newer than remote file",
       {Tomb("a", 11, "h1")},
       {File("a", 10, "h1")},
       {},
       {},
       {{kPushDelete, "a", "Local deletion (active push)", ""}}},
      {"local tombstone the remote never had", {Tomb("a", 10)}, {}, {}, {}, {}},
      {"new local file whose content the peer holds elsewhere",
       {File("a", 5, "h1"), File("b", 7, "h1")},
       {File("a", 5, "h1")},
       {},
       {},
       {{kPushRename, "b", "Rename from a", "a"}}},
      {"new local file",
       {File("a", 5, "h2"), File("b", 7, "h1")},
       {File("a", 5, "h2")},
       {},
       {},
       {{kUpload, "b", kNewLocal, ""}}},
      {"local file newer than remote deletion",
       {File("a", 11, "h1")},
       {Tomb("a", 10, "h1")},
       {},
       {},
       {{kUpload, "a", "Restoring deleted file (local is newer)", ""}}},
      {"new local directory", {Dir("d", 5)}, {}, {}, {}, {{kUpload, "d", kNewLocal, ""}}},
      {"new local directory is never renamed from a peer file",
       {Dir("d", 5)},
       {File("x", 5, "directory")},
       {},
       {},
       {{kUpload, "d", kNewLocal, ""}, {kDownload, "x", kNewFile, ""}}},
  });
}

TEST(ComputeSyncPlan, CombinedSituations) {
  // Moves appear as a pair of operations, one for each path. An entry missing from the remote
  // index is not taken as a deletion; that needs a tombstone, so four local entries against an
  // empty remote give three uploads and nothing for the tombstone "t". Times compare by seconds,
  // then nanoseconds: 10.000000500 is later than 10, but 11 is later than 10.999999999.
  RunCases({
      {"moved on this side: rename on the peer, then delete the old path",
       {Tomb("old", 20, "h1"), File("new", 20, "h1")},
       {File("old", 10, "h1")},
       {},
       {},
       {{kPushRename, "new", "Rename from old", "old"},
        {kPushDelete, "old", "Local deletion (active push)", ""}}},
      {"moved on the peer: copy locally, delete the old path",
       {File("old", 10, "h1")},
       {Tomb("old", 20, "h1"), File("new", 20, "h1")},
       {},
       {},
       {{kLocalCopy, "new", "Local copy detected", "old"},
        {kDelete, "old", "Remote deletion is newer", ""}}},
      {"empty remote index: every live entry uploaded, nothing deleted",
       {File("a", 5, "h1"), Dir("d", 5), File("d/b", 5, "h2"), Tomb("t", 5)},
       {},
       {},
       {},
       {{kUpload, "a", kNewLocal, ""},
        {kUpload, "d", kNewLocal, ""},
        {kUpload, "d/b", kNewLocal, ""}}},
      {"directories on both sides, whatever their times or hashes",
       {Dir("d", 5), Dir("e", 9)},
       {Dir("d", 9, "odd"), Dir("e", 5)},
       {},
       {},
       {}},
      {"remote later by nanoseconds",
       {File("a", 10, "h1")},
       {File("a", 10, "h2", 500)},
       {},
       {},
       {{kDownload, "a", "Remote is newer", ""}}},
      {"remote deletion later by a nanosecond",
       {File("a", 10, "h1")},
       {Tomb("a", 10, "h1", 1)},
       {},
       {},
       {{kDelete, "a", "Remote deletion is newer", ""}}},
      {"remote file later than local deletion by nanoseconds: no push_delete",
       {Tomb("a", 10)},
       {File("a", 10, "h1", 500)},
       {},
       {},
       {{kDownload, "a", kNewFile, ""}}},
      {"seconds decide before nanoseconds",
       {File("a", 11, "h1")},
       {File("a", 10, "h2", 999'999'999)},
       {},
       {},
       {{kUpload, "a", "Local is newer (active push)", ""}}},
  });
}

// A rename makes the peer copy its own file; the copy must find the content
// the local file has, so no other operation of the plan may be about the
// source. Its deletion runs after the copies and is the ordinary move.
TEST(ComputeSyncPlan, RenameOnlyFromAStableSource) {
  // In the first row the peer's "old" holds h1, the content "new" needs, but the same plan uploads
  // h2 over it, so "new" is uploaded in full. In the cooldown row the download of "old" is held
  // back, leaving no operation on that path, and the rename is allowed again.
  RunCases({
      {"source uploaded by the same plan",
       {File("new", 10, "h1"), File("old", 20, "h2")},
       {File("old", 10, "h1")},
       {},
       {},
       {{kUpload, "old", "Local is newer (active push)", ""}, {kUpload, "new", kNewLocal, ""}}},
      {"source downloaded by the same plan",
       {File("new", 10, "h1"), File("old", 5, "h2")},
       {File("old", 10, "h1")},
       {},
       {},
       {{kDownload, "old", "Remote is newer", ""}, {kUpload, "new", kNewLocal, ""}}},
      {"source in conflict",
       {File("new", 10, "h1"), File("old", 10, "h2")},
       {File("old", 10, "h1")},
       {},
       {},
       {{kConflict, "old", "Simultaneous edit", ""}, {kUpload, "new", kNewLocal, ""}}},
      {"source copied locally by the same plan",
       {File("new", 10, "h1")},
       {File("old", 5, "h1")},
       {},
       {},
       {{kLocalCopy, "old", "Local copy detected", "new"}, {kUpload, "new", kNewLocal, ""}}},
      {"source whose download cooldown holds back stays a rename",
       {File("new", 10, "h1"), File("old", 5, "h2")},
       {File("old", 10, "h1")},
       {"old"},
       {},
       {{kPushRename, "new", "Rename from old", "old"}}},
      {"one source for two new files: other renames do not touch it",
       {File("a", 5, "h1"), File("b", 7, "h1"), File("c", 7, "h1")},
       {File("a", 5, "h1")},
       {},
       {},
       {{kPushRename, "b", "Rename from a", "a"}, {kPushRename, "c", "Rename from a", "a"}}},
  });
}

// --- The checks --------------------------------------------------------------

// The peer's paths go through the same policy that guards every file
// operation; what it refuses is neither acted on nor used as a rename source.
TEST(ComputeSyncPlan, UnsafePeerPathsAreIgnored) {
  // The test reads the log from captured stdout, so it is skipped once a global logger is
  // installed.
  if (logging::Global() != nullptr) GTEST_SKIP() << "needs the console before Init";
  TempDir root;
  TempDir outside;
  // "out/x" looks like an ordinary relative path; only a check that follows links on disk can tell
  // that it leads outside the root.
  std::filesystem::create_directory_symlink(outside.path(), root / "out");

  core::FileMetadata smuggled = File("ok.txt", 50, "h5");
  // The entry is filed under "ok.txt" but names another path inside. The plan has to follow the
  // key, and the metadata it hands on must agree with it, which the loop over the plan checks.
  smuggled.relative_path = "../evil";
  // The explicit length keeps the bytes after the NUL; without it the string would end at "n".
  const std::string with_nul("n\0ul", 4);
  Index remote = MakeIndex({
      File("../../.ssh/authorized_keys", 50, "hk"), File("/etc/x", 50, "h9"), Tomb("a/../../b", 50),
      File(with_nul, 50, "h7"), File("out/x", 50, "h6"),  // through a link that leaves the folder
  });
  remote[""] = File("", 50, "h8");
  remote["ok.txt"] = smuggled;
  // "new.txt" would become a rename if the refused entry with hash hk could serve as a source, so
  // an upload is expected. "out/x" is older than the peer's entry and would otherwise be
  // downloaded; it must give no operation in either direction.
  const Index local = MakeIndex({
      File("new.txt", 10, "hk"),  // same content as the hostile entry
      File("out/x", 10, "h0"),    // stale entry from before "out" became a link
  });

  PathSet asked;
  PlanChecks checks;
  checks.path_allowed = [&](std::string_view rel) {
    // Recording each question allows the later check that the policy was asked about every remote
    // key, the empty one included, and about no path that exists only locally.
    asked.emplace(rel);
    return util::ResolveInFolder(root.path(), rel).has_value();
  };

  // Capture must begin before planning and be collected right after it, so that the text holds
  // only this plan's output.
  testing::internal::CaptureStdout();
  const std::vector<SyncOp> plan = ComputeSyncPlan(local, remote, checks);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(Summarise(plan), (std::vector<Op>{{kDownload, "ok.txt", kNewFile, ""},
                                              {kUpload, "new.txt", kNewLocal, ""}}));
  for (const SyncOp& op : plan) {
    if (op.remote_meta) {
      EXPECT_EQ(op.remote_meta->relative_path, op.relative_path);
    }
  }
  PathSet all_remote;
  for (const auto& [path, m] : remote) all_remote.insert(path);
  EXPECT_EQ(asked, all_remote);

  size_t warnings = 0;
  // Moving one character past each hit keeps the same warning from being counted twice; the loop
  // ends when find returns npos.
  for (size_t at = 0; (at = log.find("[WARN] SYNC: Ignoring remote entry with unsafe path", at)) !=
                      std::string::npos;
       ++at) {
    ++warnings;
  }
  // Seven remote keys less the accepted "ok.txt" leaves six: two that climb out with "..", one
  // absolute, one with a NUL, one through the link and the empty one. The tombstone is warned
  // about like the files.
  EXPECT_EQ(warnings, 6u);
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a peer's NUL reached the log";
  // In the raw string the backslash is literal: the NUL must appear in the log as the four
  // characters \x00.
  EXPECT_NE(log.find(R"(unsafe path "n\x00ul")"), std::string::npos) << log;
}

// Unset checks hold back nothing but unsafe paths: a caller that forgot the
// path policy, or passed one that allows everything, still gets no
// operation outside the folder.
TEST(ComputeSyncPlan, UnsafePathsAreRefusedWhateverTheChecks) {
  const Index local = MakeIndex({File("a", 5, "h1")});
  // "./c2" and "e//f" would stay inside the folder but are not in plain form, and they are refused
  // as well. Of the new paths only "b", whose content is held at "a", and "c" remain.
  Index remote = MakeIndex({File("a", 5, "h1"), File("b", 7, "h1"), File("c", 7, "h2"),
                            File("../x", 7, "h3"), File("d/../../y", 7, "h4"),
                            File("/etc/z", 7, "h5"), File("./c2", 7, "h6"),
                            File("e//f", 7, "h7"), File(std::string("n\0ul", 4), 7, "h8")});
  remote[""] = File("", 7, "h9");
  PlanChecks allow_all;
  allow_all.path_allowed = [](std::string_view) { return true; };
  // A default PlanChecks leaves every callback empty, so this also shows that planning works
  // without cooldown, disk or lookup functions.
  for (const PlanChecks& checks : {PlanChecks{}, allow_all}) {
    SCOPED_TRACE(checks.path_allowed ? "allow all" : "unset");
    EXPECT_EQ(Summarise(ComputeSyncPlan(local, remote, checks)),
              (std::vector<Op>{{kDownload, "c", kNewFile, ""},
                               {kLocalCopy, "b", "Local copy detected", "a"}}));
  }
}

// A peer that does not share this node's ignore rules (or a hostile one)
// sends entries for paths this node keeps out of the folder: nothing is
// fetched, deleted or renamed there, and nothing is pushed over them.
TEST(ComputeSyncPlan, PathsThisNodeIgnoresAreLeftOut) {
  // Without the ignore rule each of these would act: "build/out" would be deleted, since 20 is
  // later than 9, the hook would be downloaded, and "secret.env" would be copied from "keep",
  // which has the same hash. "keep" matches on both sides and needs nothing.
  const Index local = MakeIndex({File("keep", 5, "h1"), File("build/out", 9, "h2")});
  const Index remote = MakeIndex({File("keep", 5, "h1"), File(".git/hooks/pre-commit", 7, "h3"),
                                  Tomb("build/out", 20), File("secret.env", 7, "h1"),
                                  File("new", 7, "h4")});
  PlanChecks checks;
  checks.ignored = [](std::string_view rel) {
    return rel.starts_with(".git/") || rel.starts_with("build/") || rel == "secret.env";
  };
  EXPECT_EQ(Summarise(ComputeSyncPlan(local, remote, checks)),
            (std::vector<Op>{{kDownload, "new", kNewFile, ""}}));
}

// Operators read these lines to learn why a path did or did not move.
TEST(ComputeSyncPlan, ExplainsDecisionsInTheLog) {
  if (logging::Global() != nullptr) GTEST_SKIP() << "needs the console before Init";
  // Longer than the eight characters the log shows, so the expected lines also check the
  // shortening to "abcdef01".
  const std::string h = "abcdef0123456789";
  const Index local = MakeIndex({
      File("c", 10, "h1"),
      Tomb("k", 20),
      Tomb("s", 10),
      Tomb("t", 5),
      File("orig", 10, h),
      File("moved", 20, h),
      File("u", 5, "1234567890abcdef"),
  });
  // Five live entries with five different hashes, which is the len=5 expected in the line for 'u'.
  // Adding one with new content means updating that line.
  const Index remote = MakeIndex({
      File("c", 11, "h2"),
      File("n", 11, "h3"),
      File("k", 10, "h4"),
      File("s", 10, "h7", 500),
      File("orig", 10, h),
  });
  // "c" exists on both sides and "n" only on the peer, so the two produce different wording for a
  // download held back by cooldown.
  const PathSet cooldown = {"c", "n"};
  PlanChecks checks;
  checks.in_cooldown = [&](std::string_view rel) { return cooldown.contains(rel); };

  testing::internal::CaptureStdout();
  // The returned plan is dropped; only the log matters here.
  ComputeSyncPlan(local, remote, checks);
  const std::string log = testing::internal::GetCapturedStdout();

  const std::vector<std::string> lines = {
      "[DEBUG] SYNC: Skipping download of 'c' - path is in cooldown (hash mismatch)",
      "[DEBUG] SYNC: Skipping download of 'n' - path is in cooldown",
      "[DEBUG] SYNC: Skipping download of 'k' - local deletion is newer (local: 20, remote: 10)",
      "[INFO] SYNC: Generating push_delete for 'k' (local: 20, remote: 10)",
      "[DEBUG] SYNC: Will download 's' - remote is newer than local deletion",
      "[DEBUG] SYNC: Skipping push_delete for 's' - remote is newer (local: 10, remote: "
      "10.000000500)",
      "[DEBUG] SYNC: Local tombstone 't' - remote doesn't have this file",
      "[INFO] SYNC: Detected rename: 'orig' -> 'moved' (hash abcdef01 already on remote)",
      "[INFO] SYNC: Uploading 'u' (hash: 12345678) - NOT in remoteByHash (len=5)",
  };
  // The added newline makes each line match to its end, so extra text after it fails. Order is not
  // checked, and other log lines may appear in between.
  for (const std::string& line : lines) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\nin:\n" << log;
  }
}

}  // namespace
}  // namespace sync_engine
