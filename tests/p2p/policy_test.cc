// The shared rules every file operation from a peer goes through.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "p2p/server.h"
#include "testing/temp_dir.h"
#include "tracking/temp_files.h"
#include "util/util.h"

namespace p2p {
namespace {

namespace fs = std::filesystem;

// Builds a real directory tree with links that lead inside and outside the root, then runs one
// table of relative paths through ResolveInFolder. Links are judged by where they end, so in-link
// passes while out-link and deep-out fail.
TEST(PathPolicy, ResolveInFolderTable) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "outside");
  fs::create_symlink(tmp / "outside", root / "out-link");
  fs::create_symlink(root / "sub", root / "in-link");
  // The target x is never created, so a check that follows only existing targets would miss that
  // this link leaves the root.
  fs::create_symlink(tmp / "outside" / "x", root / "dangling-out");
  fs::create_symlink(tmp / "outside", root / "sub" / "deep-out");
  fs::create_symlink(root, tmp / "root-link");
  struct Case {
    const char* name;
    std::string rel;
    bool ok;
  };
  // "sub/../../x" goes down one level and up two, ending one above the root. The NUL case passes
  // its length, 3, because a std::string built from the bare literal would stop at the NUL and
  // become a plain "a".
  const Case cases[] = {
      {"plain", "a.txt", true},
      {"nested, not yet there", "new/dir/a.txt", true},
      {"inside link", "in-link/a.txt", true},
      {"empty", "", false},
      {"dot", ".", false},
      {"parent", "../x", false},
      {"climbs back", "sub/../../x", false},
      {"absolute", "/etc/passwd", false},
      {"NUL", std::string("a\0b", 3), false},
      {"empty element", "sub//a", false},
      {"trailing slash", "sub/", false},
      {"through link out", "out-link/x", false},
      {"link out itself", "out-link", false},
      {"dangling link out", "dangling-out", false},
      {"link out below a plain directory", "sub/deep-out/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = util::ResolveInFolder(root, c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? r->string() : r.error().message);
    if (r) {
      // An accepted path comes back unresolved: "in-link/a.txt" gives root/in-link/a.txt, not
      // root/sub/a.txt.
      EXPECT_EQ(*r, root / c.rel);
    }
  }
  // A root reached through a link is still the root.
  auto linked = util::ResolveInFolder(tmp / "root-link", "sub/a.txt");
  ASSERT_TRUE(linked.has_value()) << linked.error().message;
  EXPECT_EQ(*linked, tmp / "root-link" / "sub/a.txt");
  EXPECT_FALSE(util::ResolveInFolder(tmp / "root-link", "sub/deep-out/x").has_value());
}

TEST(PathLocks, WritersOfOnePathTakeTurnsOthersDoNot) {
  tracking::PathLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 50; ++n) {
          auto g = locks.Lock("/f/a.txt");
          int now = ++inside;
          max_inside = std::max(max_inside.load(), now);
          // Yielding while counted as inside gives the other threads a chance to enter if the lock
          // let them.
          std::this_thread::yield();
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(max_inside.load(), 1);

  // Held through a pointer so the test can release it midway. The reset must come before the
  // futures go out of scope, because the destructor of a std::async future waits for its task, and
  // the second task waits for this lock.
  auto held = std::make_unique<tracking::PathLocks::Guard>(locks.Lock("/f/a.txt"));
  auto other = std::async(std::launch::async, [&] { auto g = locks.Lock("/f/./b.txt"); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Another spelling of /f/a.txt must reach the same lock, so the wait times out until the guard
  // is released.
  auto same = std::async(std::launch::async, [&] { auto g = locks.Lock("/f/sub/../a.txt"); });
  EXPECT_EQ(same.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(same.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(RemoteAddress, Table) {
  struct Case {
    const char* peer;
    const char* host;
  };
  // The port follows the closing bracket in the IPv6 form, so the colons of "::1" stay in the
  // host. An address without a port is kept whole.
  const Case cases[] = {
      {"ipv4:127.0.0.1:50123", "127.0.0.1"},
      {"ipv6:[::1]:50123", "::1"},
      {"ipv4:10.0.0.2", "10.0.0.2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(ExtractRemoteAddress(c.peer), c.host);
  }
}

}  // namespace
}  // namespace p2p
