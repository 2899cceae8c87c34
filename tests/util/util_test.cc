/*
 * Exercises path, ownership, directory, file-replacement, address-listing and root-confined
 * opening helpers against the real file system and kernel. Tests that touch files build their own
 * tree in a TempDir, so they share no files with one another. Those that change owners to foreign
 * ids or configure network interfaces need root and skip themselves without it. The last group
 * shares a fixture with links leading out of a root directory, opens that root once per test, and
 * passes its descriptor with relative paths to the helpers. It then looks outside the root as
 * well, since a returned error alone would not show that nothing was created there.
 */
#include "util/util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A bare name yields "." and "/" is its own parent, so code climbing from an absolute path has to
// stop at "/" itself.
TEST(ParentOf, Table) {
  struct Case {
    const char* path;
    const char* parent;
  };
  const Case cases[] = {
      {"file.txt", "."}, {"/file.txt", "/"}, {"/a/b/c.txt", "/a/b"}, {"a/b", "a"}, {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParentOf(c.path), c.parent);
  }
}

TEST(Ownership, ParentOwnershipOnOwnFileSucceedsAndChangesNothing) {
  TempDir dir;
  testing_support::WriteFile(dir / "f", "x");
  auto before = GetPathOwner(dir / "f");
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(ApplyParentOwnership(dir / "f").has_value());
  auto after = GetPathOwner(dir / "f");
  EXPECT_EQ(after->uid, before->uid);
  EXPECT_EQ(after->gid, before->gid);
  // A parent that cannot be examined is not an error.
  EXPECT_TRUE(ApplyParentOwnership(dir / "missing" / "f").has_value());
  // Negative ids mean "leave as is".
  EXPECT_TRUE(ApplyOwnership(dir / "nothing-here", -1, 5).has_value());
}

// Resolving the path fails before any permission is considered, so this needs no root. rfind with
// position 0 can match only at the start, which makes the comparison a prefix test: the text after
// the colon is left open.
TEST(Ownership, ErrorsNameChownAndThePath) {
  TempDir dir;
  auto r = ApplyOwnership(dir / "missing", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("chown " + (dir / "missing").string() + ": ", 0), 0u);
}

TEST(Ownership, NeverFollowsSymbolicLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  testing_support::WriteFile(dir / "target", "secret");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(ApplyOwnership(dir / "link", 12345, 23456).has_value());
  // lstat describes the link itself while stat follows it to the target. Comparing the two shows
  // which inode the owner change reached; the target was created by root, so it must still have
  // uid 0.
  struct stat link_st {}, target_st {};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link_st), 0);
  ASSERT_EQ(::stat((dir / "target").c_str(), &target_st), 0);
  EXPECT_EQ(link_st.st_uid, 12345u);
  EXPECT_EQ(target_st.st_uid, 0u);

  // Through the parent: the link in a folder owned by someone else takes that
  // owner, the file it points at outside the folder does not.
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::chown((dir / "folder").c_str(), 4242, 4343), 0);
  fs::create_symlink(dir / "target", dir / "folder" / "l2");
  ASSERT_TRUE(ApplyParentOwnership(dir / "folder" / "l2").has_value());
  ASSERT_EQ(::lstat((dir / "folder" / "l2").c_str(), &link_st), 0);
  ASSERT_EQ(::stat((dir / "target").c_str(), &target_st), 0);
  EXPECT_EQ(link_st.st_uid, 4242u);
  EXPECT_EQ(link_st.st_gid, 4343u);
  EXPECT_EQ(target_st.st_uid, 0u);
}

TEST(HomeDir, FallsBackToThePasswordDatabase) {
  const char* old = ::getenv("HOME");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(HomeDir(), fs::path("/somewhere/else"));
  ::unsetenv("HOME");
  fs::path fallback = HomeDir();
  ::setenv("HOME", "", 1);
  EXPECT_EQ(HomeDir(), fallback);
  if (old) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(fallback.empty());
  EXPECT_TRUE(fallback.is_absolute());
}

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemporary) {
  TempDir dir;
  // The old content is 26 bytes and the new one 3, so overwriting in place without truncating
  // would leave a visible tail.
  testing_support::WriteFile(dir / "c.json", "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(dir / "c.json", "new", 0600).has_value());
  EXPECT_EQ(testing_support::ReadFile(dir / "c.json"), "new");
  EXPECT_EQ(fs::status(dir / "c.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Only c.json may remain; a temporary left beside it would make the count 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A directory that does not exist: an error, nothing created.
  EXPECT_FALSE(WriteFileAtomic(dir / "nope" / "c.json", "x", 0600).has_value());
  // A directory in the way of the rename: an error, the temporary removed.
  fs::create_directories(dir / "d" / "busy" / "child");
  EXPECT_FALSE(WriteFileAtomic(dir / "d" / "busy", "x", 0600).has_value());
  // The iterator does not descend, so "busy" counts once and its child not at all. A second entry
  // would be a leftover temporary.
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "d")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(MakeDirs, CreatesParentsAndRejectsFilesInTheWay) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a" / "b" / "c", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // Directories that already exist count as success, so callers can repeat the call.
  EXPECT_TRUE(MakeDirs(dir / "a" / "b", 0755).has_value());
  testing_support::WriteFile(dir / "file", "x");
  EXPECT_FALSE(MakeDirs(dir / "file" / "sub", 0755).has_value());
}

// Runs `body` in a child process inside a network namespace of its own and
// returns its exit status; the host's interfaces are never touched.
int InFreshNetns(const std::function<int()>& body) {
  // The child leaves through _exit, so it neither runs the exit handlers inherited from the test
  // process nor flushes its copied output buffers a second time. Status 77 means the namespace
  // could not be created and 99 that the child did not exit normally; `body` should return other
  // values, within 0 to 255.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(GetLocalAddresses, OnlyUpNonLoopbackIpv4) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 missing";
  // gtest failures recorded in the child would not reach the parent, so each step returns its own
  // code: a result of 13, for instance, says that an address was listed while t0 was still down.
  int rc = InFreshNetns([] {
    if (::system("ip link set lo up") != 0) return 10;
    if (!GetLocalAddresses().empty()) return 11;  // loopback only
    if (::system("ip link add t0 type veth peer name t1 && ip addr add 10.200.0.7/24 dev t0 && "
                 "ip -6 addr add fd00::7/64 dev t0") != 0) {
      return 12;
    }
    if (!GetLocalAddresses().empty()) return 13;  // t0 is still down
    // A veth end has carrier only while its peer is up too, hence both. The exact comparison below
    // then also rules out the loopback address, t0's IPv6 address and anything from t1, and
    // expects the address without its /24.
    if (::system("ip link set t0 up && ip link set t1 up") != 0) return 14;
    auto got = GetLocalAddresses();
    if (got != std::vector<std::string>{"10.200.0.7"}) return 15;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "unshare(CLONE_NEWNET) not permitted here";
  EXPECT_EQ(rc, 0);
}


// A folder whose directory "d" a local user swapped for a link to a place
// outside after the path was checked; "l" is a link to a file outside.
class BeneathTest : public ::testing::Test {
 protected:
  // The outside file really exists, so opening it through "d" or "l" would succeed if links were
  // followed; a refusal cannot be mistaken for a missing file.
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    Write(outside_ / "secret", "outside");
    fs::create_directories(root_ / "a");
    Write(root_ / "a" / "b", "inside");
    fs::create_directory_symlink(outside_, root_ / "d");
    fs::create_symlink(outside_ / "secret", root_ / "l");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step uses it.
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  // Must stay ahead of root_ and outside_: members are initialized in declaration order and both
  // paths are built from it.
  TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  fs::path outside_ = tmp_ / "outside";
};

using OpenFn = core::Result<core::UniqueFd> (*)(int, std::string_view, int, mode_t);
struct Resolver {
  const char* name;
  OpenFn open;
};
// Both entries share one signature, so every case runs through each and must give the same
// verdict.
constexpr Resolver kResolvers[] = {
    {"openat2", [](int r, std::string_view p, int f, mode_t m) { return OpenBeneath(r, p, f, m); }},
    {"openat walk", &detail::OpenBeneathByWalk},
};

// "a/./b" and "a//b" name the existing file a/b, which a plain open would accept, so their refusal
// concerns the spelling of the path. The mode 0644 matters only for the case with O_CREAT.
TEST_F(BeneathTest, NothingOutsideTheRootIsOpenedOrCreated) {
  struct Case {
    const char* name;
    const char* rel;
    int flags;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"plain file", "a/b", O_RDONLY, true},
      {"root itself", "", O_RDONLY | O_DIRECTORY, true},
      {"read through a swapped directory", "d/secret", O_RDONLY, false},
      {"create through a swapped directory", "d/planted", O_WRONLY | O_CREAT | O_EXCL, false},
      {"final link to outside", "l", O_RDONLY, false},
      {"parent escape", "../outside/secret", O_RDONLY, false},
      {"dot element", "a/./b", O_RDONLY, false},
      {"empty element", "a//b", O_RDONLY, false},
  };
  auto root = OpenRoot(root_);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  for (const Resolver& r : kResolvers) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.name);
      auto fd = r.open(root->get(), c.rel, c.flags, 0644);
      EXPECT_EQ(fd.has_value(), c.ok) << (fd ? "" : fd.error().message);
    }
  }
  // Checked after both resolvers have run, because an open could report an error and still have
  // left the file behind.
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
}

TEST_F(BeneathTest, MakeDirsCreatesBelowTheRootOnly) {
  auto root = OpenRoot(root_);
  ASSERT_TRUE(root.has_value());
  auto made = MakeDirsBeneath(root->get(), "x/y/z", 0755);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));
  // The inode comparison ties the returned descriptor to the last element, z, rather than to x or
  // y.
  struct stat got {}, want {};
  ASSERT_EQ(::fstat(made->get(), &got), 0);
  ASSERT_EQ(::stat((root_ / "x/y/z").c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);  // the handle is the directory just made
  // "d" leads to the outside directory, so following it would create "sub" there; the last check
  // looks for exactly that.
  EXPECT_FALSE(MakeDirsBeneath(root->get(), "d/sub", 0755).has_value());
  EXPECT_FALSE(MakeDirsBeneath(root->get(), "a/b/sub", 0755).has_value());  // a file in the way
  EXPECT_FALSE(fs::exists(outside_ / "sub"));
}

}  // namespace
}  // namespace util
