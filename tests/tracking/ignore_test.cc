#include "tracking/ignore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tracking/rules.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      // Literals and the whole-name rule.
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      // "*" is any run without "/".
      {"*", "", true},
      {"*", "anything.txt", true},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "x.tmp.bak", false},
      {"*.tmp", "dir/x.tmp", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "abcabc", true},
      {"a*b*c", "acb", false},
      {"docs/*", "docs/a", true},
      {"docs/*", "docs/a/b", false},
      {"*/b", "a/b", true},
      {"**", "a/b", false},
      // "?" is one character, never "/", and a whole UTF-8 character.
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "a/c", false},
      {"caf?", "café", true},
      {"caf??", "café", false},
      // Sets and ranges.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[0-9a-f]", "e", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[é-ë]", "ê", true},
      // "!" does not negate.
      {"[!a]", "!", true},
      {"[!a]", "b", false},
      // Characters that are special only outside a set, and vice versa.
      {"[*?[]", "[", true},
      {"[*?[]", "?", true},
      {"]", "]", true},
      {"a-b", "a-b", true},
      // Backslash quotes, inside a set too.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?\\[", "?[", true},
      {"\\a", "a", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[\\^a]", "^", true},
      {"[a\\-z]", "m", false},
      {"[a\\-z]", "-", true},
      // Malformed patterns match nothing, not even their own text.
      {"[", "[", false},
      {"[abc", "a", false},
      {"x[", "x[", false},
      {"abc\\", "abc\\", false},
      {"abc\\", "abc", false},
      {"[z-a]", "z", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[^]", "x", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a-\\", "a", false},
      // Malformed after a part that already fails: still nothing, still no crash.
      {"b[", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match);
  }
}

TEST(GlobMatch, ManyStarsOnALongNameStayFast) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string no_b(20000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GlobMatch(pattern, no_b));
  EXPECT_TRUE(GlobMatch(pattern, no_b + "b"));
  // A backtracking matcher would not finish the first call in a lifetime;
  // the bound only has to tell "linear" from "never".
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ScannerIgnore, BuiltInPatterns) {
  const IgnorePatterns rules{ScannerDefaultPatterns()};
  struct Case {
    const char* rel;
    bool ignored;
  };
  const Case cases[] = {
      {".git", true},
      {"sub/.git", true},
      {"a/b/.DS_Store", true},
      {"x.tmp", true},
      {"report.docx.tmp-tessary", true},
      {"dir/f.tmp-tessary-push", true},
      {"a.tmp-tessary.partial", true},
      {"~$report.docx", true},
      {".~lock.report.odt#", true},
      {".fuse_hidden000012", true},
      {"desktop.ini", true},
      {"Thumbs.db", true},
      {".tessaryignore", true},
      {".svn", true},
      // Only names are matched: what is below .git is kept out by the
      // scanner not descending, not by this check.
      {".git/config", false},
      {"node_modules", false},
      {".hg", false},
      {"__pycache__", false},
      {"src/main.cc", false},
      {"x.tmpl", false},
      {"notes.txt", false},
  };
  ASSERT_EQ(rules.patterns.size(), 12u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(rules.ShouldIgnore(c.rel), c.ignored);
  }
}

TEST(ScannerIgnore, PatternForms) {
  struct Case {
    const char* pattern;
    const char* rel;
    bool ignored;
  };
  const Case cases[] = {
      // "dir/": ancestors only, at any depth; never the entry itself.
      {"build/", "build/out.o", true},
      {"build/", "src/build/x", true},
      {"build/", "build/a/b/c", true},
      {"build/", "build", false},
      {"build/", "src/build", false},
      {"build/", "builds/x", false},
      {"b*/", "bin/x", true},
      // A directory pattern with an inner "/" is compared with single
      // elements and so never matches.
      {"a/b/", "a/b/c", false},
      // No "/": the base name, at any depth.
      {"docs", "docs", true},
      {"docs", "x/y/docs", true},
      {"docs", "docs/readme", false},
      {"*.log", "a/b/c.log", true},
      // Inner "/": glob over the whole path, or a plain text prefix.
      {"logs/?.log", "logs/a.log", true},
      {"logs/?.log", "logs/sub/a.log", false},
      {"logs/?.log", "x/logs/a.log", false},
      {"docs/draft", "docs/draft", true},
      {"docs/draft", "docs/drafts/a.txt", true},
      {"docs/draft", "docs/draft.txt", true},
      {"docs/draft", "other/docs/draft", false},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      // The prefix rule is plain text: meta-characters are not special.
      {"a/[x", "a/[x/y", true},
      // A malformed pattern alone ignores nothing.
      {"[abc", "[abc", false},
      {"[abc", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.rel);
    const IgnorePatterns rules{{c.pattern}};
    EXPECT_EQ(rules.ShouldIgnore(c.rel), c.ignored);
  }
}

std::vector<std::string> WithBuiltIns(std::vector<std::string> extra) {
  std::vector<std::string> all = ScannerDefaultPatterns();
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(LoadIgnorePatterns, ReadsTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> added;
  };
  const std::string long_line(kMaxIgnoreLineBytes + 1, 'x');
  const std::string longest_line(kMaxIgnoreLineBytes, 'y');
  const Case cases[] = {
      {"comments, blanks and padding",
       "   # indented comment\n\n  \t build/  \t\n#another\n",
       {"build/"}},
      {"order kept, CRLF and no final newline", "b\r\na/\r\n*.bak", {"b", "a/", "*.bak"}},
      {"a hash after the start is part of the pattern", "a#b\n", {"a#b"}},
      {"only blanks", "\n \n\t\n", {}},
      {"an overlong line ends reading", "keep\n" + long_line + "\ndropped\n", {"keep"}},
      {"a line of exactly the limit is fine",
       "keep\n" + longest_line + "\nalso\n",
       {"keep", longest_line, "also"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / ".tessaryignore", c.content);
    EXPECT_EQ(LoadIgnorePatterns(dir.path()).patterns, WithBuiltIns(c.added));
  }
}

TEST(LoadIgnorePatterns, WithoutAFileOnlyBuiltIns) {
  TempDir dir;
  EXPECT_EQ(LoadIgnorePatterns(dir.path()).patterns, ScannerDefaultPatterns());
  EXPECT_EQ(LoadIgnorePatterns(dir / "no-such-folder").patterns, ScannerDefaultPatterns());
}

TEST(LoadIgnorePatterns, FilePatternsExtendTheBuiltIns) {
  TempDir dir;
  WriteFile(dir / ".tessaryignore", "build/\n*.bak\n");
  const IgnorePatterns rules = LoadIgnorePatterns(dir.path());
  EXPECT_TRUE(rules.ShouldIgnore("build/out.o"));
  EXPECT_TRUE(rules.ShouldIgnore("old.bak"));
  EXPECT_TRUE(rules.ShouldIgnore(".git"));
  EXPECT_TRUE(rules.ShouldIgnore(".tessaryignore"));
  EXPECT_FALSE(rules.ShouldIgnore("build"));
}

TEST(WatcherPatternsFor, FileReplacesTheDefaultsAndLogsWhich) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> patterns;
    std::string log;
  };
  TempDir dir;
  const std::string root = dir.path().string();
  const Case cases[] = {
      {"no file", nullptr, WatcherDefaultPatterns(),
       "[DEBUG] WATCHER: Using default ignore patterns for " + root + "\n"},
      {"file",
       "# mine\n*.bak\n\nout\n",
       {"*.bak", "out"},
       "[INFO] WATCHER: Loaded 2 ignore patterns from .tessaryignore for " + root + "\n"},
      {"file with no patterns",
       "# nothing\n",
       {},
       "[INFO] WATCHER: Loaded 0 ignore patterns from .tessaryignore for " + root + "\n"},
  };
  ASSERT_EQ(WatcherDefaultPatterns().size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / ".tessaryignore");
    if (c.content != nullptr) WriteFile(dir / ".tessaryignore", c.content);
    // Before the logger is set up, every level goes to standard output.
    ::testing::internal::CaptureStdout();
    const std::vector<std::string> got = WatcherPatternsFor(dir.path());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log);
    EXPECT_EQ(got, c.patterns);
  }
}

TEST(WatcherShouldIgnore, Table) {
  using List = std::vector<std::string>;
  const List defaults = WatcherDefaultPatterns();
  struct Case {
    const char* name;
    List patterns;
    const char* root;
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"directory at the root", defaults, "/r", "/r/.git", true},
      {"below it, by prefix", defaults, "/r", "/r/.git/objects/ab", true},
      {"base name anywhere", defaults, "/r", "/r/a/b/.DS_Store", true},
      {"base name glob", defaults, "/r", "/r/sub/x.tmp", true},
      {"below a deeper match: not by these rules", defaults, "/r", "/r/a/node_modules/x.js", false},
      {"ignore file itself is acted on", defaults, "/r", "/r/.tessaryignore", false},
      {"scanner-only built-in", defaults, "/r", "/r/desktop.ini", false},
      {"ordinary file", defaults, "/r", "/r/notes.txt", false},
      {"name that only starts like a pattern", defaults, "/r", "/r/.gitignore", false},
      // The file's list replaces the defaults.
      {"file list: .git acted on", {"*.bak"}, "/r", "/r/.git/config", false},
      {"file list: its own pattern", {"*.bak"}, "/r", "/r/d/old.bak", true},
      {"plain name: the entry", {"docs"}, "/r", "/r/docs", true},
      {"plain name: below it at the root", {"docs"}, "/r", "/r/docs/a/b.txt", true},
      {"plain name: same base name deeper", {"docs"}, "/r", "/r/x/docs", true},
      {"plain name: below it deeper", {"docs"}, "/r", "/r/x/docs/a.txt", false},
      {"plain name: longer name", {"docs"}, "/r", "/r/docsx/a", false},
      {"path glob", {"a/*.log"}, "/r", "/r/a/x.log", true},
      {"path glob: one level only", {"a/*.log"}, "/r", "/r/a/b/x.log", false},
      {"path prefix", {"a/b"}, "/r", "/r/a/b/c/d", true},
      {"trailing slash matches nothing", {"build/"}, "/r", "/r/build/x", false},
      {"trailing slash, entry", {"build/"}, "/r", "/r/build", false},
      // Temporaries come before everything else.
      {"temporary, empty list", {}, "/r", "/r/a.tmp-tessary.partial", true},
      {"temporary, outside the root", {"x"}, "/r", "/elsewhere/f.tmp-tessary", true},
      {"empty list", {}, "/r", "/r/.git", false},
      // The relative path is worked out as text and never leaves the root.
      {"outside", defaults, "/r", "/other/.git", false},
      {"sibling sharing the prefix", defaults, "/r", "/rx/.git", false},
      {"escaping with ..", defaults, "/r", "/r/../x/.git", false},
      {"relative against absolute", defaults, "/r", "r/.git", false},
      {"the root itself", defaults, "/r", "/r", false},
      {"the root by its own name", {"r"}, "/r", "/r", true},
      {"untidy paths", defaults, "/r/", "/r//a/./.git", true},
      {".. staying inside", defaults, "/r", "/r/a/../.git/x", true},
      {"filesystem root", defaults, "/", "/.git/x", true},
      {"relative root", defaults, "top", "top/.svn/entries", true},
      {"dot root", defaults, ".", ".git/x", true},
      {"dot root, escaping", defaults, ".", "../.git/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WatcherShouldIgnore(c.patterns, c.root, c.path), c.ignored);
  }
}

// A folder's rules judge a whole path: anything below an ignored directory
// is ignored too (the full scan never walks into it), and so is any of this
// node's transfer temporaries.
TEST(FolderRules, IgnoresAPathBelowAnIgnoredDirectory) {
  const FolderRules rules(IgnorePatterns{{".git", "*.log", "build/", "docs/draft"}});
  struct Case {
    const char* rel;
    bool ignored;
    bool entry_ignored;  // judged as a walk does, its ancestors admitted
  };
  const Case cases[] = {
      {"a.txt", false, false},
      {".git", true, true},
      {".git/hooks/pre-commit", true, false},
      {"sub/.git/config", true, false},
      {"logs/run.log", true, true},
      {"build", false, false},
      {"build/out.o", true, true},
      {"docs/draft.txt", true, true},
      {"x/f.txt.tmp-tessary", true, true},
      {"x/f.txt.tmp-tessary-push", true, true},
      {"x/f.tmp-tessary.keep", true, true},  // any name holding the marker
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(rules.Ignores(c.rel), c.ignored);
    EXPECT_EQ(rules.IgnoresEntry(c.rel), c.entry_ignored);
  }
}

TEST(RuleSets, OneCompiledSetPerFolderUntilTheIgnoreFileChanges) {
  TempDir dir;
  RuleSets sets;
  const core::FolderId a("a"), b("b");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  WriteFile(dir / "a" / ".tessaryignore", "*.bak\n");
  const auto first = sets.For(a, dir / "a");
  EXPECT_TRUE(first->Ignores("x.bak"));
  EXPECT_EQ(sets.For(a, dir / "a"), first);  // shared, not compiled again
  EXPECT_FALSE(sets.For(b, dir / "b")->Ignores("x.bak"));

  WriteFile(dir / "a" / ".tessaryignore", "*.bak\n*.iso\n");
  const auto second = sets.For(a, dir / "a");
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->Ignores("disk.iso"));
  EXPECT_FALSE(first->Ignores("disk.iso"));  // a holder keeps the set it had

  fs::remove(dir / "a" / ".tessaryignore");
  EXPECT_FALSE(sets.For(a, dir / "a")->Ignores("x.bak"));
}

}  // namespace
}  // namespace tracking
