// The soak's verdicts on made-up histories: what a ledger says is owed, and
// how the copies' trees are judged against it. A soak whose checks could
// not fail would pass whatever the nodes did.
#include "soak/ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace soak {
namespace {

using Kind = Event::Kind;

// Leaves op, time and size at their defaults: Judge() and History() don't read them, and Add()
// sets seq.
Event Ev(Kind kind, int node, std::string path, std::string hash = "", bool concurrent = false,
         std::string other = "") {
  Event e;
  e.kind = kind;
  e.node = node;
  e.path = std::move(path);
  e.hash = std::move(hash);
  e.concurrent = concurrent;
  e.other = std::move(other);
  return e;
}
Event Write(int node, std::string path, std::string hash) {
  return Ev(Kind::kWrite, node, std::move(path), std::move(hash));
}
Event Remove(int node, std::string path) { return Ev(Kind::kRemove, node, std::move(path)); }

// The hash may be a label such as "h1", since the judging only compares it as a string. The size
// is fixed so that trees made here differ by path, kind or hash alone: Converged() compares sizes
// too.
Entry File(std::string hash) { return Entry{.dir = false, .hash = std::move(hash), .size = 1}; }
Entry Dir() { return Entry{.dir = true, .hash = {}, .size = 0}; }

// Goes between stem and extension: "d/a" + kCopy + ".txt" is a copy of "d/a.txt".
constexpr const char* kCopy = ".conflict-node-b-20250101-101010";

struct JudgeCase {
  const char* name;
  std::vector<Event> events;
  std::vector<Tree> trees;  // one per node
  // What each loss is: "path:owed hash:missing nodes".
  std::vector<std::string> losses;
  // Counts alone are checked, not which file or node they came from.
  size_t torn = 0;
  size_t temps = 0;
};

// Node numbers run together without a separator: "d/x.md:h1:012" is h1 missing on nodes 0, 1 and
// 2. That reads back clearly only for single digits.
std::string Key(const Loss& l) {
  std::string nodes;
  for (int n : l.missing_on) nodes += std::to_string(n);
  return l.path + ":" + l.owed->hash + ":" + nodes;
}

TEST(SoakLedger, Judge) {
  // Labels h1 to h3 are written versions, h9 is the content of an orphaned write, and hx and hy
  // are in no ledger. In the rename case node 2 still has h1 under a.txt: that is a loss for
  // b.txt, but not torn, since h1 was once written.
  const std::vector<JudgeCase> cases = {
      {"the last write everywhere", {Write(0, "a.txt", "h1"), Write(1, "a.txt", "h2")},
       {{{"a.txt", File("h2")}}, {{"a.txt", File("h2")}}, {{"a.txt", File("h2")}}}, {}, 0, 0},
      {"an older version left on one node",
       {Write(0, "a.txt", "h1"), Write(1, "a.txt", "h2")},
       {{{"a.txt", File("h2")}}, {{"a.txt", File("h2")}}, {{"a.txt", File("h1")}}},
       {"a.txt:h2:2"}, 0, 0},
      {"the last write nowhere", {Write(0, "d/x.md", "h1")}, {{}, {}, {}}, {"d/x.md:h1:012"}, 0, 0},
      {"deleted after its last write", {Write(0, "a.txt", "h1"), Remove(2, "a.txt")}, {{}, {}, {}}, {}, 0, 0},
      {"written back into a deleted name",
       {Write(0, "a.txt", "h1"), Remove(1, "a.txt"), Write(2, "a.txt", "h3")},
       {{{"a.txt", File("h3")}}, {}, {{"a.txt", File("h3")}}}, {"a.txt:h3:1"}, 0, 0},
      {"renamed: the new name owes the content",
       {Write(0, "a.txt", "h1"), Ev(Kind::kRemove, 1, "a.txt", "", false, "b.txt"),
        Ev(Kind::kWrite, 1, "b.txt", "h1", false, "a.txt")},
       {{{"b.txt", File("h1")}}, {{"b.txt", File("h1")}}, {{"a.txt", File("h1")}}},
       {"b.txt:h1:2"}, 0, 0},
      {"kept as a conflict copy beside it",
       {Write(0, "d/a.txt", "h1"), Write(1, "d/a.txt", "h2")},
       {{{"d/a.txt", File("h1")}, {std::string("d/a") + kCopy + ".txt", File("h2")}},
        {{"d/a.txt", File("h2")}},
        {{"d/a.txt", File("h1")}, {std::string("d/a") + kCopy + ".txt", File("h2")}}},
       {}, 0, 0},
      {"a conflict copy elsewhere is not one",
       {Write(0, "d/a.txt", "h2")},
       {{{"d/a.txt", File("h2")}}, {{std::string("a") + kCopy + ".txt", File("h2")}},
        {{"d/a.txt", File("h2")}}},
       {"d/a.txt:h2:1"}, 0, 0},
      {"both of a concurrent pair are owed",
       {Write(0, "a.txt", "h1"), Ev(Kind::kWrite, 1, "a.txt", "h2", true)},
       {{{"a.txt", File("h2")}, {std::string("a") + kCopy + ".txt", File("h1")}},
        {{"a.txt", File("h2")}},
        {{"a.txt", File("h2")}, {std::string("a") + kCopy + ".txt", File("h1")}}},
       {"a.txt:h1:1"}, 0, 0},
      {"a later write settles a concurrent pair",
       {Write(0, "a.txt", "h1"), Ev(Kind::kWrite, 1, "a.txt", "h2", true), Write(2, "a.txt", "h3")},
       {{{"a.txt", File("h3")}}, {{"a.txt", File("h3")}}, {{"a.txt", File("h3")}}}, {}, 0, 0},
      {"a write into a replaced file owes nothing",
       {Write(0, "a.txt", "h1"), Ev(Kind::kOrphan, 1, "a.txt", "h9")},
       {{{"a.txt", File("h1")}}, {{"a.txt", File("h1")}}, {{"a.txt", File("h1")}}}, {}, 0, 0},
      {"content nobody wrote is torn, wherever it is",
       {Write(0, "a.txt", "h1")},
       {{{"a.txt", File("h1")}}, {{"a.txt", File("h1")}, {"b.txt", File("hx")}},
        {{"a.txt", File("h1")}, {std::string("a") + kCopy + ".txt", File("hy")}}},
       {}, 2, 0},
      {"a write into a replaced file is no version",
       {Write(0, "a.txt", "h1"), Ev(Kind::kOrphan, 1, "a.txt", "h9")},
       {{{"a.txt", File("h1")}}, {{"a.txt", File("h1")}, {"b.txt", File("h9")}}, {{"a.txt", File("h1")}}},
       {}, 1, 0},
      {"transfer leftovers are counted, not judged torn",
       {Write(0, "a.txt", "h1")},
       {{{"a.txt", File("h1")}, {"a.txt.tmp-tessary", File("hx")}},
        {{"a.txt", File("h1")}, {"d/b.txt.tmp-tessary-push", File("hy")}, {"d", Dir()}},
        {{"a.txt", File("h1")}}},
       {}, 0, 2},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the verdict and kept until Key() has run, because each Loss points at an
    // event inside it.
    Ledger ledger;
    for (const Event& e : c.events) ledger.Add(e);
    const Verdict v = Judge(ledger, c.trees);
    std::vector<std::string> losses;
    for (const Loss& l : v.losses) losses.push_back(Key(l));
    // Order counts: Judge() goes by path in map order, then by the order of the writes owed on it.
    EXPECT_EQ(losses, c.losses);
    EXPECT_EQ(v.torn.size(), c.torn);
    EXPECT_EQ(v.temps.size(), c.temps);
  }
}

// A rename is two events, a remove and a write, each naming the other path, so both names show 3
// and 4. Directory events show only for paths below them: b.txt lies at the top and has none.
TEST(SoakLedger, HistoryFollowsRenamesAndDirectoriesAbove) {
  Ledger ledger;
  ledger.Add(Ev(Kind::kMkdir, 0, "d"));                          // 1
  ledger.Add(Write(0, "d/a.txt", "h1"));                         // 2
  ledger.Add(Ev(Kind::kRemove, 1, "d/a.txt", "", false, "b.txt"));  // 3
  ledger.Add(Ev(Kind::kWrite, 1, "b.txt", "h1", false, "d/a.txt"));  // 4
  // The directory name "dd" begins with "d" but isn't below it: 6 must stay out of this path's
  // history, and 7 out of that of d/a.txt.
  ledger.Add(Write(2, "dd/a.txt", "h2"));                        // 5
  ledger.Add(Ev(Kind::kRmdir, 1, "d"));                          // 6
  ledger.Add(Ev(Kind::kRmdir, 1, "dd"));                         // 7
  struct Case {
    const char* path;
    std::vector<uint64_t> seqs;
  };
  const Case cases[] = {
      {"d/a.txt", {1, 2, 3, 4, 6}},
      {"b.txt", {3, 4}},
      {"dd/a.txt", {5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint64_t> seqs;
    for (const Event* e : ledger.History(c.path)) seqs.push_back(e->seq);
    EXPECT_EQ(seqs, c.seqs);
  }
}

TEST(SoakLedger, ConflictCopyNames) {
  struct Case {
    const char* candidate;
    const char* path;
    bool copy;
  };
  // The first four split differently: a plain extension, none, a name that is all extension, and a
  // space in the stem. The rest each break one rule: another directory, the path itself, a longer
  // stem, another extension, nothing between prefix and extension.
  constexpr Case kCases[] = {
      {"docs/a.conflict-node-b-20250101-101010.txt", "docs/a.txt", true},
      {"notes.conflict-node-b-20250101-101010", "notes", true},
      {".conflict-node-b-20250101-101010.hidden", ".hidden", true},
      {"x y.conflict-node-b-20250101-101010.md", "x y.md", true},
      {"a.conflict-node-b-20250101-101010.txt", "docs/a.txt", false},
      {"docs/a.txt", "docs/a.txt", false},
      {"ab.conflict-node-b-20250101-101010.txt", "a.txt", false},
      {"a.conflict-node-b-20250101-101010.md", "a.txt", false},
      {"a.conflict-.txt", "a.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.candidate) + " of " + c.path);
    EXPECT_EQ(IsConflictCopyOf(c.candidate, c.path), c.copy);
  }
}

TEST(SoakLedger, Converged) {
  const Tree a = {{"a.txt", File("h1")}, {"d", Dir()}};
  const Tree other_content = {{"a.txt", File("h2")}, {"d", Dir()}};
  // Lacks only the directory: an empty folder that didn't arrive counts as a difference.
  const Tree no_dir = {{"a.txt", File("h1")}};
  Tree with_temp = a;
  with_temp["a.txt.tmp-tessary"] = File("hx");
  EXPECT_TRUE(Converged({a, a, a}));
  EXPECT_FALSE(Converged({a, other_content, a}));
  // The first pair is equal, so the comparison has to go on to the second to see it.
  EXPECT_FALSE(Converged({a, a, no_dir}));
  // All three are equal here, so only the check for temporary names can make this false.
  EXPECT_FALSE(Converged({with_temp, with_temp, with_temp}));
}

TEST(SoakLedger, SnapshotHashesFilesAndKeepsDirectories) {
  testing_support::TempDir dir;
  // d/e stays empty, so it can only show in the tree by an entry of its own.
  std::filesystem::create_directories(dir / "d/e");
  testing_support::WriteFile(dir / "d/x y.md", "hello");
  testing_support::WriteFile(dir / "top", "");
  auto tree = Snapshot(dir.path());
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(tree) << tree.error().message;
  // Keys are relative to the root, with the root itself left out; the comparison is exact, so an
  // extra entry fails as well as a missing one.
  const Tree want = {
      {"d", Dir()},
      {"d/e", Dir()},
      {"d/x y.md", Entry{.dir = false, .hash = crypto::Sha256Hex(std::string_view("hello")), .size = 5}},
      {"top", Entry{.dir = false, .hash = crypto::Sha256Hex(std::string_view("")), .size = 0}},
  };
  EXPECT_EQ(*tree, want);
}

}  // namespace
}  // namespace soak
