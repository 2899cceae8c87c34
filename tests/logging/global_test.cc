/*
 * Takes the process-wide logger from its state before Init, through a first and a repeated Init,
 * to a level change, comparing the exact stdout text along the way.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "logging/logging.h"
#include "testing/temp_dir.h"

namespace logging {
namespace {

// The steps share one process-wide logger, so they run as one test in order.
TEST(GlobalLogger, BeforeAndAfterInit) {
  // Holds only while nothing earlier in this process has called Init.
  ASSERT_EQ(Global(), nullptr);
  EXPECT_EQ(GetLogLevel(), "INFO");
  SetLogLevel("ERROR");  // ignored before Init
  EXPECT_EQ(GetLogLevel(), "INFO");

  // Before Init even a DEBUG message is printed, although the reported level is INFO, and its tag
  // has no brackets.
  testing::internal::CaptureStdout();
  Debug("SYS", "early {}", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[DEBUG] SYS: early 1\n");

  testing_support::TempDir dir;
  ASSERT_TRUE(Init(dir / "data").has_value());
  Logger* first = Global();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Init(dir / "elsewhere").has_value());  // later calls do nothing
  EXPECT_EQ(Global(), first);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  // Now the INFO level applies: the captured text must match exactly, so a printed "hidden" would
  // fail here.
  testing::internal::CaptureStdout();
  Debug("SYS", "hidden");
  Info("SCANNER", "shown {}", "here");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] [SCANNER] shown here\n");

  SetLogLevel("WARN");
  EXPECT_EQ(GetLogLevel(), "WARN");
  testing::internal::CaptureStdout();
  Info("SYS", "filtered");
  Warn("SYS", "kept");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARN] [SYS] kept\n");
  // The level holds for the log file as well as stdout.
  EXPECT_EQ(testing_support::ReadFile(dir / "data" / "tessary.log").find("filtered"),
            std::string::npos);
}

}  // namespace
}  // namespace logging
