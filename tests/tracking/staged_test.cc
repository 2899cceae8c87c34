// The staged-file writer on a real file system: what it refuses to write,
// what it refuses to replace, and what a committed file looks like.
#include "tracking/staged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "core/fd.h"
#include "crypto/crypto.h"
#include "testing/temp_dir.h"

namespace tracking {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void Write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// Names in `dir` that end like a temporary file.
int TempCount(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += IsTempName(e.path().filename().string());
  return n;
}

class StagedTest : public ::testing::Test {
 protected:
  core::Result<StagedFile> Stage(const std::string& rel, const std::string& content,
                                 bool download = false, std::string concurrent_copy = {}) {
    return StagedFile::Create(root_, rel,
                              {.size = static_cast<int64_t>(content.size()),
                               .expected_hash = crypto::Sha256Hex(content),
                               .reuse_download_temp = download,
                               .registry = &registry_,
                               .concurrent_copy_name = std::move(concurrent_copy)});
  }
  // The index row a scan of `rel` as it is now would give (no disk stamp).
  core::FileMetadata RowOf(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / rel).c_str(), &st), 0);
    return {.relative_path = rel, .modified = st.st_mtim.tv_sec, .size = st.st_size,
            .version_hash = "h", .is_deleted = false, .is_directory = false, .file_mode = 0644,
            .modified_nanos = 0, .stamp = {}};
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
  TempFileRegistry registry_;
};

TEST_F(StagedTest, OnlyPermissionBitsAreApplied) {
  constexpr uint32_t kModes[] = {0644, 0600, 0755, 04755, 02755, 01777, 06777};
  for (const uint32_t mode : kModes) {
    SCOPED_TRACE(mode);
    const std::string rel = "m" + std::to_string(mode);
    auto f = Stage(rel, "content");
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE(f->Write("content", 0));
    ASSERT_TRUE(f->Verify());
    ASSERT_TRUE(f->Commit(std::nullopt, {.modified = 1'600'000'000, .modified_nanos = 5, .mode = mode}));
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    EXPECT_EQ(Read(root_ / rel), "content");
  }
  EXPECT_EQ(TempCount(root_), 0);
}

// A version arriving for a path whose own version here is dated in the same
// second (another device wrote the path at nearly the same moment): the
// version here moves beside it instead of being replaced. Any later, the
// same content, or nothing live here: replaced as usual.
TEST_F(StagedTest, AVersionWrittenAtNearlyTheSameMomentIsKeptBesideTheArrivingOne) {
  constexpr int64_t kT = 1'700'000'000;
  struct Case {
    const char* name;
    int64_t here;      // this node's version time
    int64_t arriving;  // the arriving version's time
    bool same_content;
    bool deleted_here;
    bool kept;
  };
  constexpr Case kCases[] = {
      {"same second", kT, kT, false, false, true},
      {"a second later", kT, kT + 1, false, false, false},
      {"same content", kT, kT, true, false, false},
      {"deleted here", kT, kT, false, true, false},
  };
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(i++) + ".txt";
    const std::string arriving = c.same_content ? "mine" : "theirs";
    Write(root_ / rel, "mine");
    const timespec here[2] = {{c.here, 0}, {c.here, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), here, 0), 0);
    core::FileMetadata base = RowOf(rel);
    base.version_hash = crypto::Sha256Hex(std::string_view("mine"));
    base.is_deleted = c.deleted_here;
    auto f = Stage(rel, arriving, false, "copy-" + rel);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE(f->Write(arriving, 0));
    ASSERT_TRUE(f->Verify());
    auto done = f->Commit(base, {.modified = c.arriving, .modified_nanos = 0, .mode = 0644});
    if (c.deleted_here) {
      // A file where the index says deleted is a change the index has not
      // seen yet: never replaced.
      EXPECT_FALSE(done.has_value());
      EXPECT_EQ(Read(root_ / rel), "mine");
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(Read(root_ / rel), arriving);
    EXPECT_EQ(fs::exists(root_ / ("copy-" + rel)), c.kept);
    EXPECT_EQ(f->kept_as(), c.kept ? "copy-" + rel : "");
    if (c.kept) {
      EXPECT_EQ(Read(root_ / ("copy-" + rel)), "mine");
    }
  }
  // A copy never replaces a file that has its name.
  Write(root_ / "taken.txt", "mine");
  Write(root_ / "copy.txt", "someone else's");
  core::FileMetadata base = RowOf("taken.txt");
  base.version_hash = crypto::Sha256Hex(std::string_view("mine"));
  auto f = Stage("taken.txt", "theirs", false, "copy.txt");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Write("theirs", 0));
  ASSERT_TRUE(f->Verify());
  ASSERT_TRUE(f->Commit(base, {.modified = base.modified, .modified_nanos = 0, .mode = 0644}));
  EXPECT_EQ(f->kept_as(), "copy-1.txt");
  EXPECT_EQ(Read(root_ / "copy.txt"), "someone else's");
  EXPECT_EQ(Read(root_ / "copy-1.txt"), "mine");
  EXPECT_EQ(TempCount(root_), 0);
}

TEST_F(StagedTest, NothingIsWrittenOutsideTheAnnouncedSize) {
  struct Case {
    const char* name;
    int64_t offset;
    size_t len;
  };
  constexpr Case kCases[] = {
      {"negative offset", -1, 2},
      {"past the end", 9, 2},
      {"overflowing offset", INT64_MAX - 1, 3},
  };
  auto f = Stage("t", "0123456789");
  ASSERT_TRUE(f.has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(f->Write(std::string(c.len, 'x'), c.offset).has_value());
  }
  struct stat st {};
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
}

// A transfer that fails leaves nothing behind but the resumable download
// file of the version it was after; a download file whose path then gets its
// version another way (a push, a copy) goes with that commit.
TEST_F(StagedTest, FailedAndSupersededTransfersLeaveNoTemporaryFile) {
  {
    // A download that wrote outside its announcement: nothing it wrote is
    // worth resuming from.
    auto f = Stage("bad.bin", "0123456789", /*download=*/true);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE(f->Write("01234", 0));
    EXPECT_FALSE(f->Write("xx", 9).has_value());
  }
  EXPECT_FALSE(fs::exists(root_ / "bad.bin.tmp-tessary"));
  {
    // A download cut off midway keeps its file for the next attempt.
    auto f = Stage("big.bin", "0123456789", /*download=*/true);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write("01234", 0));
  }
  ASSERT_TRUE(fs::exists(root_ / "big.bin.tmp-tessary"));
  {
    // While another download holds it, a push's commit leaves it be.
    const auto held = registry_.Register(root_ / "big.bin.tmp-tessary");
    auto push = Stage("big.bin", "pushed");
    ASSERT_TRUE(push.has_value());
    ASSERT_TRUE(push->Write("pushed", 0));
    ASSERT_TRUE(push->Verify());
    ASSERT_TRUE(push->Commit(std::nullopt, {.modified = 1'600'000'000}));
    EXPECT_TRUE(fs::exists(root_ / "big.bin.tmp-tessary"));
  }
  // Idle, it goes with the next version committed at its path.
  auto push = Stage("big.bin", "pushed again");
  ASSERT_TRUE(push.has_value());
  ASSERT_TRUE(push->Write("pushed again", 0));
  ASSERT_TRUE(push->Verify());
  ASSERT_TRUE(push->Commit(RowOf("big.bin"), {.modified = 1'600'000'001}));
  EXPECT_EQ(Read(root_ / "big.bin"), "pushed again");
  EXPECT_EQ(TempCount(root_), 0);

  // The same for a version that came by a deletion.
  Write(root_ / "gone.bin.tmp-tessary", "partial");
  RemoveDownloadLeftover(root_, "gone.bin", &registry_);
  EXPECT_EQ(TempCount(root_), 0);
}

// A download onto a file system that fills up keeps nothing: its part would
// go on holding the space, and what a failed write left is not to be
// trusted by a later attempt.
TEST_F(StagedTest, ADownloadThatFillsTheDiskLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string content(256 * 1024, 'z');
  {
    auto f = StagedFile::Create(small, "big.bin",
                                {.size = static_cast<int64_t>(content.size()),
                                 .expected_hash = crypto::Sha256Hex(content),
                                 .reuse_download_temp = true,
                                 .registry = &registry_,
                                 .concurrent_copy_name = {}});
    ASSERT_TRUE(f.has_value()) << f.error().message;
    core::Result<void> w;
    for (size_t at = 0; at < content.size() && w; at += 16 * 1024) {
      w = f->Write(std::string_view(content).substr(at, 16 * 1024), static_cast<int64_t>(at));
    }
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().message.find("No space left"), std::string::npos) << w.error().message;
  }
  EXPECT_EQ(TempCount(small), 0);
  EXPECT_FALSE(fs::exists(small / "big.bin"));
}

// A sender that announces a huge file and sends one byte at its end must
// not make this node hash the hole.
TEST_F(StagedTest, AGapIsRefusedWithoutHashing) {
  for (const int64_t size : {int64_t{1} << 30, int64_t{1} << 40}) {
    SCOPED_TRACE(size);
    auto f = StagedFile::Create(
        root_, "sparse",
        {.size = size, .expected_hash = "x", .registry = nullptr, .concurrent_copy_name = {}});
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_TRUE(f->Write("z", size - 1));
    const auto start = std::chrono::steady_clock::now();
    auto v = f->Verify();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().message.find("incomplete"), std::string::npos) << v.error().message;
  }
}

// Every separate range costs memory; a sender that scatters single bytes is
// stopped long before it could exhaust it, and the file is not kept.
TEST_F(StagedTest, ScatteredBytesAreRefusedEarly) {
  const int64_t size = int64_t{1} << 30;
  auto f = StagedFile::Create(
      root_, "scattered",
      {.size = size, .expected_hash = "x", .registry = nullptr, .concurrent_copy_name = {}});
  ASSERT_TRUE(f.has_value()) << f.error().message;
  int64_t accepted = 0;
  core::Result<void> w;
  for (int64_t at = 0; at < size && w; at += 2) {
    w = f->Write("z", at);
    if (w) ++accepted;
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message.find("separate pieces"), std::string::npos) << w.error().message;
  EXPECT_LE(accepted, size / 65536 + 1);
}

TEST_F(StagedTest, OutOfOrderWritesThatCoverEverythingVerify) {
  const std::string content(3 << 20, 'q');
  auto f = Stage("o", content);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Write(std::string_view(content).substr(1 << 20), 1 << 20));
  ASSERT_TRUE(f->Write(std::string_view(content).substr(0, 1 << 20), 0));
  EXPECT_TRUE(f->Verify());

  auto wrong = Stage("w", "abc");
  ASSERT_TRUE(wrong.has_value());
  ASSERT_TRUE(wrong->Write("abd", 0));
  auto v = wrong->Verify();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, core::Errc::kCorrupt);
}

// Ranges copied from another file inside the kernel count as written and
// hash like written bytes, in any order and mixed with writes; a source that
// ends early fails the copy without counting the range.
TEST_F(StagedTest, CopiedRangesVerifyAndAShortSourceIsRefused) {
  const std::string source_content =
      std::string(9 << 20, 'a') + std::string(12 << 20, 'b') + "tail";
  Write(root_ / "source", source_content);
  const core::UniqueFd source(::open((root_ / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source.valid());
  const auto size = static_cast<int64_t>(source_content.size());
  std::string patched = source_content;
  patched.replace(10 << 20, 5, "12345");
  struct Step {
    bool copy;  // copy [at, at+len) from the source, or write `patched` there
    int64_t at, len;
  };
  struct Case {
    const char* name;
    std::string want;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"all of it", source_content, {{true, 0, size}}},
      {"around a write, in order", patched,
       {{true, 0, 10 << 20}, {false, 10 << 20, 5}, {true, (10 << 20) + 5, size - (10 << 20) - 5}}},
      {"back to front", patched,
       {{true, (10 << 20) + 5, size - (10 << 20) - 5}, {false, 10 << 20, 5}, {true, 0, 10 << 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Stage("copied", c.want);
    ASSERT_TRUE(f.has_value());
    for (const Step& s : c.steps) {
      ASSERT_TRUE(s.copy ? f->CopyRange(source.get(), s.at, s.len)
                         : f->Write(std::string_view(patched).substr(s.at, s.len), s.at));
    }
    ASSERT_TRUE(f->Verify());
    ASSERT_TRUE(f->Commit(std::nullopt, {}));
    EXPECT_EQ(Read(root_ / "copied"), c.want);
    fs::remove(root_ / "copied");
  }

  auto f = Stage("short", source_content + "more");
  ASSERT_TRUE(f.has_value());
  auto past = f->CopyRange(source.get(), 0, size + 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().code, core::Errc::kCorrupt);
  EXPECT_NE(past.error().message.find("source ends"), std::string::npos) << past.error().message;
  auto v = f->Verify();
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message.find("incomplete"), std::string::npos) << v.error().message;
  auto outside = f->CopyRange(source.get(), 4, size + 1);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, core::Errc::kInvalidArgument);
}

// The replace-only-what-was-decided rule: every way the target can differ
// from the version the work was decided against keeps the local file.
TEST_F(StagedTest, ATargetChangedSinceTheDecisionIsKept) {
  struct Case {
    const char* name;
    // Prepares the target; returns the base the work was decided against.
    std::function<std::optional<core::FileMetadata>()> setup;
    bool replaced;
  };
  const Case kCases[] = {
      {"absent and expected absent", [] { return std::nullopt; }, true},
      {"appeared where nothing was indexed",
       [&] {
         Write(root_ / "t", "local edit");
         return std::nullopt;
       },
       false},
      {"appeared over a tombstone",
       [&] {
         Write(root_ / "t", "local edit");
         core::FileMetadata tomb;
         tomb.relative_path = "t";
         tomb.is_deleted = true;
         return std::optional(tomb);
       },
       false},
      {"unchanged since indexed",
       [&] {
         Write(root_ / "t", "indexed");
         return std::optional(RowOf("t"));
       },
       true},
      {"edited in the same second, other size",
       [&] {
         Write(root_ / "t", "indexed");
         auto row = RowOf("t");
         Write(root_ / "t", "indexed+edit");
         return std::optional(row);
       },
       false},
      {"same size and second, other nanoseconds (stamp known)",
       [&] {
         Write(root_ / "t", "indexed");
         auto row = RowOf("t");
         struct stat st {};
         EXPECT_EQ(::stat((root_ / "t").c_str(), &st), 0);
         row.stamp = {.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000 + 1,
                      .ctime_ns = 0,
                      .inode = st.st_ino};
         return std::optional(row);
       },
       false},
      {"replaced by another file of equal size and time (stamp known)",
       [&] {
         Write(root_ / "t", "indexed");
         auto row = RowOf("t");
         struct stat st {};
         EXPECT_EQ(::stat((root_ / "t").c_str(), &st), 0);
         row.stamp = {.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec,
                      .ctime_ns = 0,
                      .inode = st.st_ino + 1};
         return std::optional(row);
       },
       false},
      {"deleted since indexed",
       [&] {
         Write(root_ / "t", "indexed");
         auto row = RowOf("t");
         fs::remove(root_ / "t");
         return std::optional(row);
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "t");
    {
    auto f = Stage("t", "remote");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write("remote", 0));
    ASSERT_TRUE(f->Verify());
    const auto base = c.setup();
    const bool existed = fs::exists(root_ / "t");
    const std::string before = existed ? Read(root_ / "t") : "";
    auto done = f->Commit(base, {.modified = 1'600'000'000});
    EXPECT_EQ(done.has_value(), c.replaced) << (done ? "" : done.error().message);
    if (c.replaced) {
      EXPECT_EQ(Read(root_ / "t"), "remote");
    } else {
      EXPECT_TRUE(IsTargetChanged(done.error())) << done.error().message;
      EXPECT_EQ(fs::exists(root_ / "t"), existed);
      if (existed) {
        EXPECT_EQ(Read(root_ / "t"), before);
      }
    }
    }  // the staged file is dropped here
    EXPECT_EQ(TempCount(root_), 0);
  }
}

TEST_F(StagedTest, TemporaryNamesAreNeverTargets) {
  for (const char* rel : {"a.tmp-tessary", "d/b.tmp-tessary-push"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(Stage(rel, "x").has_value());
  }
}

// A download's leftover is reused only when it is a plain file: whatever
// is planted under the name is replaced, never written through.
TEST_F(StagedTest, PlantedDownloadTempIsNeverWrittenThrough) {
  const fs::path victim = tmp_ / "victim";
  Write(victim, "precious");
  Write(root_ / "other", "other");
  fs::create_symlink(victim, root_ / "s.tmp-tessary");
  fs::create_hard_link(root_ / "other", root_ / "h.tmp-tessary");
  for (const char* rel : {"s", "h"}) {
    SCOPED_TRACE(rel);
    auto f = Stage(rel, "pushed!", /*download=*/true);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_FALSE(f->reused());
    ASSERT_TRUE(f->Write("pushed!", 0));
    ASSERT_TRUE(f->Verify());
    ASSERT_TRUE(f->Commit(std::nullopt, {.modified = 1'600'000'000}));
    EXPECT_EQ(Read(root_ / rel), "pushed!");
  }
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Read(root_ / "other"), "other");
}

// Two writers of one path at once each get their own temporary file.
TEST_F(StagedTest, ConcurrentPushesOfOnePathDoNotShareAFile) {
  auto a = Stage("p", "first");
  auto b = Stage("p", "second");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->temp_name(), b->temp_name());
  ASSERT_TRUE(a->Write("first", 0) && b->Write("second", 0));
  ASSERT_TRUE(a->Verify() && b->Verify());
  ASSERT_TRUE(a->Commit(std::nullopt, {.modified = 1'600'000'000}));
  EXPECT_EQ(Read(root_ / "p"), "first");
  EXPECT_TRUE(registry_.IsActive(root_ / b->temp_name()));
}

// A directory swapped for a link after the path was checked: the writer
// resolves beneath the root and creates nothing outside.
TEST_F(StagedTest, NeverWritesThroughALinkedDirectory) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "folder");
  fs::create_directory_symlink(outside, root_ / "folder" / "d");
  for (const char* rel : {"d/x", "d/sub/x"}) {
    SCOPED_TRACE(rel);
    auto f = StagedFile::Create(
        root_ / "folder", rel,
        {.size = 1, .expected_hash = "h", .registry = nullptr, .concurrent_copy_name = {}});
    EXPECT_FALSE(f.has_value());
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace tracking
