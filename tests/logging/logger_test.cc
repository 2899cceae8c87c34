/*
 * Drives a real Logger in a temporary directory and checks its three outputs against each other:
 * the console descriptor, the log file and the in-memory entry queue. Most tests build a Fixture,
 * write a few lines, then read the files back and look at the queue. The rotation tests plant
 * numbered files beforehand or take the directory away midway, and the last two call Logger::Open
 * directly to control what it finds on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "logging/logging.h"
#include "testing/temp_dir.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

// A logger whose console output goes to a file we can read back.
struct Fixture {
  TempDir dir;
  int console_fd = -1;
  std::unique_ptr<Logger> logger;

  // The `data` directory is not created here, so Open has to make it. The fixture keeps console_fd
  // and closes it itself.
  explicit Fixture(int64_t rotate_bytes = kRotateBytes) {
    console_fd = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto l = Logger::Open(dir / "data", {rotate_bytes, console_fd});
    EXPECT_TRUE(l.has_value());
    logger = std::move(*l);
  }
  ~Fixture() {
    // The logger goes first because it was opened on the descriptor that is closed next.
    logger.reset();
    ::close(console_fd);
  }
  std::string Console() { return ReadFile(dir / "console"); }
  std::string File(const std::string& suffix = "") {
    return ReadFile(dir / "data" / (std::string(kLogFileName) + suffix));
  }
};

// Each case gets its own Fixture, so a filtered line must leave console, file and queue all empty.
// The two `nonsense` rows show that an unknown minimum acts as INFO: INFO passes, DEBUG does not.
TEST(Logger, LevelFilterTable) {
  struct Case {
    const char* min;
    const char* level;
    bool passes;
  };
  const Case cases[] = {
      {"WARN", "INFO", false},   {"WARN", "WARN", true},    {"WARN", "ERROR", true},
      {"INFO", "DEBUG", false},  {"DEBUG", "DEBUG", true},  {"WARN", "debug", false},
      {"INFO", "verbose", true},  // unknown text ranks as INFO
      {"ERROR", "warn", false},  {"nonsense", "INFO", true},
      {"nonsense", "DEBUG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min) + " / " + c.level);
    Fixture f;
    f.logger->SetLevel(c.min);
    f.logger->Write(c.level, "SYS", "hello");
    // The console line has no timestamp and keeps the level text as given, so `verbose` appears as
    // `[verbose] [SYS] hello`.
    const std::string want = c.passes ? fmt::format("[{}] [SYS] hello\n", c.level) : "";
    EXPECT_EQ(f.Console(), want);
    EXPECT_EQ(f.File().empty(), !c.passes);
    EXPECT_EQ(f.logger->entries().size(), c.passes ? 1u : 0u);
  }
}

TEST(Logger, FileLineHasRfc3339StampAndEntryMatches) {
  Fixture f;
  f.logger->Write("ERROR", "P2P", "gRPC listen failed: boom");
  const std::string line = f.File();
  // regex_match must cover the whole file, so a second line or a missing newline fails too.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[ERROR\] \[P2P\] )"
                       R"(gRPC listen failed: boom\n)")))
      << line;
  auto e = f.logger->entries().TryPop();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->level, "ERROR");
  EXPECT_EQ(e->category, "P2P");
  EXPECT_EQ(e->message, "gRPC listen failed: boom");
  EXPECT_NE(LogEntryJson(*e).find(R"("category":"P2P")"), std::string::npos);
}

TEST(Logger, FullQueueStillWritesConsoleAndFile) {
  Fixture f;
  // Nothing pops the queue here, so a Write that blocked on a full queue would hang this test.
  for (size_t i = 0; i < kEntryQueueCapacity; ++i) f.logger->Write("INFO", "SYS", "x");
  f.logger->Write("INFO", "SYS", "the 101st");
  EXPECT_EQ(f.logger->entries().size(), kEntryQueueCapacity);
  EXPECT_NE(f.Console().find("the 101st"), std::string::npos);
  EXPECT_NE(f.File().find("the 101st"), std::string::npos);
}

TEST(Logger, RotationShiftsOldFilesAndDropsTheOldest) {
  Fixture f(/*rotate_bytes=*/200);
  const fs::path data = f.dir / "data";
  testing_support::WriteFile(data / "tessary.log.1", "old1");
  testing_support::WriteFile(data / "tessary.log.2", "old2");
  testing_support::WriteFile(data / "tessary.log.3", "old3");

  // About 50 bytes with its stamp, well under the limit of 200.
  f.logger->Write("INFO", "SYS", "small line");
  EXPECT_EQ(f.File(".1"), "old1");  // below the limit: nothing moves
  // The line is written before the files move: .1 receives both lines, old1 goes to .2, old2 to
  // .3, and old3 is gone.
  f.logger->Write("INFO", "SYS", std::string(200, 'a'));  // crosses the limit
  EXPECT_NE(f.File(".1").find("small line"), std::string::npos);
  EXPECT_NE(f.File(".1").find(std::string(200, 'a')), std::string::npos);
  EXPECT_EQ(f.File(".2"), "old1");
  EXPECT_EQ(f.File(".3"), "old2");
  EXPECT_FALSE(fs::exists(data / "tessary.log.4"));
  EXPECT_EQ(f.File(), "");  // fresh file right after the crossing line

  f.logger->Write("INFO", "SYS", "next");
  EXPECT_NE(f.File().find("next"), std::string::npos);
  EXPECT_EQ(f.File(".1").find("next"), std::string::npos);
}

TEST(Logger, FailedRotationNeverWritesToTheOldFile) {
  Fixture f(/*rotate_bytes=*/100);
  const fs::path data = f.dir / "data";
  f.logger->Write("INFO", "SYS", "before");
  // Take the directory away so the rotation cannot reopen the log.
  fs::remove_all(data);
  // This line passes the 100-byte limit by itself, so the rotation is tried while there is no
  // directory to rotate in.
  f.logger->Write("INFO", "SYS", std::string(120, 'b'));
  f.logger->Write("INFO", "SYS", "lost in file, kept on console");
  EXPECT_NE(f.Console().find("lost in file, kept on console"), std::string::npos);
  EXPECT_EQ(f.logger->entries().size(), 3u);

  // Once the directory is back the next line retries the rotation and lands
  // in a fresh file, which holds nothing from the lost period.
  fs::create_directories(data);
  // Only the line after this one is looked for, so the test does not depend on which side of the
  // retry this one lands.
  f.logger->Write("INFO", "SYS", "recovered");
  f.logger->Write("INFO", "SYS", "after");
  const std::string now = f.File();
  EXPECT_EQ(now.find("lost in file"), std::string::npos);
  EXPECT_NE(now.find("after"), std::string::npos);
}

TEST(Logger, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file cannot have a subdirectory, so Open fails whatever rights the test runs with.
  testing_support::WriteFile(dir / "blocker", "x");
  auto l = Logger::Open(dir / "blocker" / "sub");
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().message.find("blocker"), std::string::npos);
}

TEST(Logger, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir dir;
  fs::create_directories(dir / "d");
  // The line written below takes about 100 bytes, too few to reach 200 unless these 150 are
  // counted.
  testing_support::WriteFile(dir / "d" / "tessary.log", std::string(150, 'z'));
  int devnull = ::open("/dev/null", O_WRONLY);
  auto l = Logger::Open(dir / "d", {200, devnull});
  ASSERT_TRUE(l.has_value());
  (*l)->Write("INFO", "SYS", std::string(60, 'y'));  // 150 + line >= 200: rotates now
  EXPECT_TRUE(fs::exists(dir / "d" / "tessary.log.1"));
  EXPECT_EQ(fs::file_size(dir / "d" / "tessary.log"), 0u);
  ::close(devnull);
}

}  // namespace
}  // namespace logging
