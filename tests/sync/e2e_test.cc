// Two peers as separate processes on loopback, keeping one folder identical
// through what users do to folders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "crypto/crypto.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Pattern;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;
using testing_support::WriteFile;

constexpr char kFolder[] = "f0000000-0000-4000-8000-0000000000e2";

// Everything below `root` as "d" (directory) or the SHA-256 of a file (only
// the size when `cheap`).
std::map<std::string, std::string> Tree(const fs::path& root, bool cheap = false) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The peers keep working while this looks: a temporary file may be gone
    // by the time it is examined. Such a tree is simply not equal this time.
    std::error_code gone;
    if (it->is_directory(gone)) {
      out[rel] = "d";
    } else if (it->is_regular_file(gone)) {
      const auto size = it->file_size(gone);
      out[rel] = gone    ? "vanished"
                 : cheap ? std::to_string(size)
                         : crypto::Sha256Hex(ReadFile(it->path()));
    }
  }
  return out;
}

class Peer {
 public:
  Peer(const TempDir& tmp, const std::string& name)
      : data_(tmp / (name + "-data")), folder_(tmp / name), out_(tmp / (name + "-out")),
        port_(testing_support::FreeLoopbackPort()) {
    fs::create_directories(folder_);
    fs::create_directories(out_);
    // A first run creates the identity.
    ChildProcess p({TESSARY_TESTPEER_BINARY, "--data", data_.string(), "--listen", Address()}, {},
                   out_);
    std::smatch m;
    std::string text;
    EXPECT_TRUE(WaitUntil(
        [&] {
          text = p.Stdout();
          return std::regex_search(text, m, std::regex(R"(^device=(\S+) key=(\S+)\n)"));
        },
        20s));
    id_ = m[1].str();
    key_ = m[2].str();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
  }

  // `wrapper` runs before the program (e.g. to start it with fewer
  // privileges).
  void Start(const Peer& other, bool active, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> args = {TESSARY_TESTPEER_BINARY,
                                     "--data", data_.string(),
                                     "--listen", Address(),
                                     "--folder", std::string(kFolder) + "=" + folder_.string(),
                                     "--pair", other.id_ + "=" + other.key_,
                                     "--share", std::string(kFolder) + "=" + other.id_};
    if (active) {
      args.insert(args.end(), {"--sync", other.id_ + "@" + other.Address(), "--interval", "1"});
    }
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    process_ = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{}, out_);
    ASSERT_TRUE(WaitUntil([&] { return process_->Stdout().find("device=") == 0; }, 20s))
        << process_->Stderr();
  }
  void Stop(int sig = SIGTERM) {
    if (!process_) return;
    process_->Signal(sig);
    process_->Wait(20s);
    process_.reset();
  }
  std::string Log() const { return process_ ? process_->Stderr() : ReadFile(out_ / "child.stderr"); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const fs::path& folder() const { return folder_; }
  fs::path operator/(const std::string& rel) const { return folder_ / rel; }

 private:
  fs::path data_, folder_, out_;
  int port_;
  std::string id_, key_;
  std::unique_ptr<ChildProcess> process_;
};

bool Converged(const Peer& a, const Peer& b, std::chrono::seconds within = 60s) {
  // Sizes first: hashing big files on every poll would slow the peers down.
  return WaitUntil(
      [&] {
        return Tree(a.folder(), true) == Tree(b.folder(), true) &&
               Tree(a.folder()) == Tree(b.folder());
      },
      within);
}

std::vector<std::string> Matching(const fs::path& root, const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& [rel, what] : Tree(root)) {
    if (rel.find(fragment) != std::string::npos) out.push_back(rel);
  }
  return out;
}

TEST(EndToEnd, TwoPeersFollowEveryKindOfChange) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  fs::create_directories(a / "docs/deep/er");
  fs::create_directories(a / "empty-dir");
  WriteFile(a / "docs/readme.txt", "hello");
  WriteFile(a / "docs/deep/er/data.bin", Pattern(700000, 1));
  WriteFile(a / "empty-file", "");
  WriteFile(b / "from-b.txt", "b was here first");
  a.Start(b, true);
  b.Start(a, true);
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  EXPECT_TRUE(fs::is_directory(b / "empty-dir"));
  EXPECT_EQ(fs::file_size(b / "empty-file"), 0u);
  EXPECT_EQ(ReadFile(a / "from-b.txt"), "b was here first");

  // Edit on one side, delete and rename on the other.
  // Versions compare by whole seconds: the edit, deletion and rename must
  // fall in a later second than the files they replace. File times come
  // from the kernel's coarse clock, a few milliseconds behind this one.
  const auto since_epoch = [] { return std::chrono::system_clock::now().time_since_epoch(); };
  const auto next_second =
      std::chrono::floor<std::chrono::seconds>(since_epoch()) + 1s + 50ms;
  ASSERT_TRUE(WaitUntil([&] { return since_epoch() >= next_second; }, 5s));
  WriteFile(b / "docs/readme.txt", "hello, edited on b");
  fs::remove(a / "empty-file");
  fs::rename(a / "docs/deep/er/data.bin", a / "docs/data-moved.bin");
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  EXPECT_EQ(ReadFile(a / "docs/readme.txt"), "hello, edited on b");
  EXPECT_FALSE(fs::exists(b / "empty-file"));
  EXPECT_FALSE(fs::exists(b / "docs/deep/er/data.bin"));
  EXPECT_EQ(ReadFile(b / "docs/data-moved.bin"), Pattern(700000, 1));

  // A whole directory goes away.
  fs::remove_all(b / "docs/deep");
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  EXPECT_FALSE(fs::exists(a / "docs/deep"));
  EXPECT_TRUE(Matching(a.folder(), ".tmp-tessary").empty());
  EXPECT_TRUE(Matching(a.folder(), ".conflict-").empty());
}

TEST(EndToEnd, LargeFileResumesFromAnInterruptedDownload) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  const std::string big = Pattern(110u << 20, 7);  // over 100 MiB
  WriteFile(a / "big.bin", big);
  // What a download cut off after 60 MiB leaves behind.
  WriteFile(b / "big.bin.tmp-tessary", big.substr(0, 60u << 20));
  a.Start(b, /*active=*/false);  // only b pulls, so the resume is b's to do
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(Converged(a, b, 120s)) << b.Log();
  EXPECT_THAT(b.Log(), testing::HasSubstr("Phase 1: Resuming 1 partial downloads"));
  EXPECT_THAT(b.Log(), testing::HasSubstr("Downloaded 'big.bin'"));
  EXPECT_FALSE(fs::exists(b / "big.bin.tmp-tessary"));
}

// "note.txt" with different words on each side and the same modification
// time: neither version is the newer.
void EditAtTheSameTime(const Peer& a, const Peer& b) {
  WriteFile(a / "note.txt", "a's words");
  WriteFile(b / "note.txt", "b's words");
  const timespec same[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a / "note.txt").c_str(), same, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (b / "note.txt").c_str(), same, 0), 0);
}

TEST(EndToEnd, SimultaneousEditKeepsBothVersionsOnce) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  ASSERT_NO_FATAL_FAILURE(EditAtTheSameTime(a, b));
  b.Start(a, /*active=*/false);
  a.Start(b, /*active=*/true);
  ASSERT_TRUE(Converged(a, b)) << a.Log();
  const auto copies = Matching(a.folder(), ".conflict-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadFile(a / copies[0]), "a's words");
  EXPECT_EQ(ReadFile(a / "note.txt"), "b's words");
  EXPECT_EQ(ReadFile(b / copies[0]), "a's words");
}

// Both sides sync actively, so both find the conflict at once. The path must
// survive with one version, the other kept once as a conflict copy.
TEST(EndToEnd, SimultaneousEditFoundByBothSidesKeepsThePath) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  ASSERT_NO_FATAL_FAILURE(EditAtTheSameTime(a, b));
  b.Start(a, /*active=*/true);
  a.Start(b, /*active=*/true);
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  ASSERT_TRUE(fs::exists(a / "note.txt")) << a.Log() << b.Log();
  const std::string kept = ReadFile(a / "note.txt");
  const auto copies = Matching(a.folder(), ".conflict-");
  ASSERT_EQ(copies.size(), 1u) << a.Log() << b.Log();
  const std::string moved = ReadFile(a / copies[0]);
  EXPECT_NE(kept, moved);
  EXPECT_THAT((std::vector<std::string>{kept, moved}),
              testing::UnorderedElementsAre("a's words", "b's words"));
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetTime(const fs::path& p, int64_t seconds, long nanos = 0) {
  const timespec ts[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Content that replaces a version is the newer version, whatever time the
// file carries on disk: a file moved over a newer one, a file moved into the
// name of one deleted later than its own time, and an edit within the
// second of the version before all win on both sides, and nothing becomes a
// conflict.
TEST(EndToEnd, ContentThatReplacesAVersionWinsWhateverItsDiskTime) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  const int64_t now = UnixNow();
  const std::map<std::string, std::pair<std::string, int64_t>> files = {
      {"old.bin", {"old content", now - 2000}},  {"new.bin", {"new content", now - 1000}},
      {"keep.bin", {"keep content", now - 3000}}, {"gone.bin", {"gone", now - 100}},
      {"note.txt", {"first words", now - 500}},
  };
  for (const auto& [rel, what] : files) {
    WriteFile(a / rel, what.first);
    ASSERT_NO_FATAL_FAILURE(SetTime(a / rel, what.second, 100));
  }
  a.Start(b, /*active=*/true);
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  fs::remove(a / "gone.bin");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(b / "gone.bin"); }, 60s)) << b.Log();

  fs::rename(b / "old.bin", b / "new.bin");
  fs::rename(b / "keep.bin", b / "gone.bin");
  WriteFile(a / "note.txt", "second, longer words");
  ASSERT_NO_FATAL_FAILURE(SetTime(a / "note.txt", now - 500, 900'000'000));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Tree(a.folder()) == Tree(b.folder()) && !fs::exists(a / "old.bin") &&
               !fs::exists(a / "keep.bin");
      },
      60s))
      << a.Log() << b.Log();
  for (const Peer* p : {&a, &b}) {
    EXPECT_EQ(ReadFile(*p / "new.bin"), "old content");
    EXPECT_EQ(ReadFile(*p / "gone.bin"), "keep content");
    EXPECT_EQ(ReadFile(*p / "note.txt"), "second, longer words");
  }
  EXPECT_TRUE(Matching(a.folder(), ".conflict-").empty());
}

// A file moved into a path after a peer wrote there, before that version
// reached this side, is the later version: it is dated by when it came,
// not by the old time it carries.
TEST(EndToEnd, AFileMovedInAfterThePeersWriteWins) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  WriteFile(a / "known.txt", "both have this");
  a.Start(b, /*active=*/true);
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();

  b.Stop();
  const int64_t written = UnixNow();
  WriteFile(a / "x.bin", "written on a first");
  ASSERT_TRUE(WaitUntil([&] { return UnixNow() >= written + 2; }, 10s));
  WriteFile(b / "elsewhere.bin", "moved in on b later");
  ASSERT_NO_FATAL_FAILURE(SetTime(b / "elsewhere.bin", written - 1000));
  fs::rename(b / "elsewhere.bin", b / "x.bin");
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(a / "x.bin") == "moved in on b later"; }, 60s))
      << a.Log() << b.Log();
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  EXPECT_EQ(ReadFile(b / "x.bin"), "moved in on b later");
  EXPECT_TRUE(Matching(a.folder(), ".conflict-").empty());
}

// A deletion keeps the time it was made at wherever it travels. The peer
// that applies it later must not date it anew: a version made after the
// deletion, but before the peer applied it, survives.
TEST(EndToEnd, AReceivedDeletionKeepsItsDate) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  WriteFile(a / "f.bin", "first version");
  ASSERT_NO_FATAL_FAILURE(SetTime(a / "f.bin", UnixNow() - 1000));
  a.Start(b, /*active=*/true);
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();

  b.Stop();
  const int64_t deleted = UnixNow();
  fs::remove(a / "f.bin");
  // b comes back seconds later and applies the deletion then.
  ASSERT_TRUE(WaitUntil([&] { return UnixNow() >= deleted + 4; }, 10s));
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(b / "f.bin"); }, 60s)) << b.Log();
  ASSERT_TRUE(WaitUntil([&] { return UnixNow() >= deleted + 6; }, 10s));

  // A version dated after the deletion, as an edit on a device that had
  // not heard of it yet would be.
  WriteFile(a / "f.bin", "made after the deletion");
  ASSERT_NO_FATAL_FAILURE(SetTime(a / "f.bin", deleted + 2));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(b / "f.bin"); }, 60s)) << a.Log() << b.Log();
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  EXPECT_EQ(ReadFile(a / "f.bin"), "made after the deletion");
  EXPECT_EQ(ReadFile(b / "f.bin"), "made after the deletion");
}

// A download file left from an earlier attempt goes once its path has the
// version by other means: here the peer pushes it, and this side never
// downloads at all.
TEST(EndToEnd, ALeftoverDownloadGoesWhenThePathGetsItsVersionByAPush) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  WriteFile(a / "f.bin", Pattern(300000, 3));
  WriteFile(b / "f.bin.tmp-tessary", Pattern(1000, 9));
  a.Start(b, /*active=*/true);
  b.Start(a, /*active=*/false);
  ASSERT_TRUE(Converged(a, b)) << a.Log() << b.Log();
  EXPECT_EQ(ReadFile(b / "f.bin"), Pattern(300000, 3));
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());
}

// A tmpfs of `size` over `at` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool Remount(const std::string& options) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (options == "ro" ? MS_RDONLY : 0),
                   options == "ro" ? nullptr : options.c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A folder whose disk fills up, then turns read-only: nothing partial is
// ever left in place, no temporary file stays, and syncing picks up by
// itself once the disk has room and is writable again.
TEST(EndToEnd, AFullOrReadOnlyDiskLosesNothingAndSyncResumesByItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  SmallDisk disk(b.folder(), "256k");
  ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
  WriteFile(a / "small.txt", "fits");
  WriteFile(a / "big.bin", Pattern(1 << 20, 4));
  a.Start(b, /*active=*/false);
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(b / "small.txt"); }, 60s)) << b.Log();
  ASSERT_TRUE(WaitUntil([&] { return b.Log().find("big.bin") != std::string::npos &&
                                     b.Log().find("No space left") != std::string::npos; },
                        60s))
      << b.Log();
  EXPECT_FALSE(fs::exists(b / "big.bin"));
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());

  ASSERT_TRUE(disk.Remount("size=8m")) << std::strerror(errno);
  ASSERT_TRUE(Converged(a, b, 120s)) << b.Log();

  ASSERT_TRUE(disk.Remount("ro")) << std::strerror(errno);
  WriteFile(a / "later.txt", "written while b could not");
  ASSERT_TRUE(WaitUntil([&] { return b.Log().find("Read-Only") != std::string::npos; }, 60s))
      << b.Log();
  EXPECT_FALSE(fs::exists(b / "later.txt"));
  ASSERT_TRUE(disk.Remount("rw")) << std::strerror(errno);
  ASSERT_TRUE(Converged(a, b, 120s)) << b.Log();
  EXPECT_EQ(ReadFile(b / "later.txt"), "written while b could not");
  EXPECT_EQ(ReadFile(b / "big.bin"), Pattern(1 << 20, 4));
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());
}

// The disk under a node's database fills up: what arrives meanwhile waits
// (nothing half-recorded is taken for a local change, nothing is lost, no
// temporary file stays), and syncing picks up by itself once there is room.
TEST(EndToEnd, ADatabaseOnAFullDiskLosesNothingAndSyncResumesByItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir tmp;
  fs::create_directories(tmp / "b-data");
  SmallDisk disk(tmp / "b-data", "8m");
  ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
  Peer a(tmp, "a"), b(tmp, "b");
  WriteFile(a / "before.txt", "synced first");
  WriteFile(b / "mine-before.txt", "b's, synced first");
  a.Start(b, /*active=*/false);
  b.Start(a, /*active=*/true);
  ASSERT_TRUE(Converged(a, b)) << b.Log();

  const fs::path filler = tmp / "b-data" / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  WriteFile(a / "during.txt", "written while b's disk was full");
  WriteFile(a / "before.txt", "edited while b's disk was full");
  WriteFile(b / "mine-during.txt", "b's own, written while full");
  ASSERT_TRUE(
      WaitUntil([&] { return b.Log().find("database or disk is full") != std::string::npos; }, 60s))
      << b.Log();
  EXPECT_EQ(ReadFile(b / "mine-during.txt"), "b's own, written while full");
  EXPECT_EQ(ReadFile(b / "mine-before.txt"), "b's, synced first");
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());

  fs::remove(filler);
  ASSERT_TRUE(Converged(a, b, 120s)) << b.Log();
  EXPECT_EQ(ReadFile(b / "during.txt"), "written while b's disk was full");
  EXPECT_EQ(ReadFile(b / "before.txt"), "edited while b's disk was full");
  EXPECT_EQ(ReadFile(a / "mine-during.txt"), "b's own, written while full");
  EXPECT_TRUE(Matching(a.folder(), ".conflict-").empty());
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());
}

// A directory this node may not write to, as any user can end up with:
// what belongs there waits with a clear error naming the path, the rest of
// the folder is not held up, what the directory holds is neither lost nor
// replaced, and the sync completes by itself once it is writable again.
TEST(EndToEnd, ADirectoryWithoutWritePermissionLosesNothingAndSyncResumesByItself) {
  TempDir tmp;
  Peer a(tmp, "a"), b(tmp, "b");
  for (const Peer* p : {&a, &b}) fs::create_directories(*p / "locked");
  WriteFile(a / "open.txt", "not held up");
  WriteFile(a / "locked/new.txt", "new from a");
  WriteFile(b / "locked/mine.txt", "b's own");
  WriteFile(a / "locked/shared.txt", "a's newer version");
  WriteFile(b / "locked/shared.txt", "b's older version");
  const timespec older[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (b / "locked/shared.txt").c_str(), older, 0), 0);
  ASSERT_EQ(::chmod((b / "locked").c_str(), 0555), 0);
  // Root writes anywhere; without the capabilities that let it, it meets
  // permission bits as any user does.
  std::vector<std::string> as_a_user;
  if (::geteuid() == 0) {
    as_a_user = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
  }
  a.Start(b, /*active=*/false);
  b.Start(a, /*active=*/true, as_a_user);

  ASSERT_TRUE(WaitUntil(
      [&] { return fs::exists(b / "open.txt") && fs::exists(a / "locked/mine.txt"); }, 60s))
      << b.Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = b.Log();
        return log.find("locked/new.txt") != std::string::npos &&
               log.find("locked/shared.txt") != std::string::npos &&
               log.find("Permission denied") != std::string::npos;
      },
      60s))
      << b.Log();
  EXPECT_EQ(ReadFile(b / "locked/shared.txt"), "b's older version");
  EXPECT_EQ(ReadFile(b / "locked/mine.txt"), "b's own");
  EXPECT_FALSE(fs::exists(b / "locked/new.txt"));
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());

  ASSERT_EQ(::chmod((b / "locked").c_str(), 0755), 0);
  ASSERT_TRUE(Converged(a, b, 120s)) << b.Log();
  EXPECT_EQ(ReadFile(b / "locked/new.txt"), "new from a");
  EXPECT_EQ(ReadFile(b / "locked/shared.txt"), "a's newer version");
  EXPECT_EQ(ReadFile(a / "locked/mine.txt"), "b's own");
  EXPECT_TRUE(Matching(b.folder(), ".tmp-tessary").empty());
}

}  // namespace
