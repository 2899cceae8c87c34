#include "core/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

namespace core {
namespace {

using namespace std::chrono;

TEST(Time, Rfc3339NanoTable) {
  struct Case {
    TimePoint t;
    const char* want;
  };
  const TimePoint base = FromUnixSeconds(1700000000);  // 2023-11-14T22:13:20Z
  const Case cases[] = {
      {ZeroTime(), "0001-01-01T00:00:00Z"},
      {base, "2023-11-14T22:13:20Z"},
      {base + milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {base + duration_cast<Clock::duration>(nanoseconds(123456789)),
       "2023-11-14T22:13:20.123456789Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRfc3339Nano(c.t), c.want);
    auto back = ParseRfc3339(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Time, ParseRejectsMalformedAndHonoursOffsets) {
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRfc3339(bad).has_value());
  }
  EXPECT_EQ(ParseRfc3339("2023-11-14T23:13:20+01:00"), FromUnixSeconds(1700000000));
  EXPECT_EQ(ParseRfc3339("2023-11-14T21:43:20-00:30"), FromUnixSeconds(1700000000));
}

TEST(Time, DurationText) {
  EXPECT_EQ(FormatDuration(seconds(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(45)), "45s");
  EXPECT_EQ(FormatDuration(seconds(120)), "2m0s");
  EXPECT_EQ(FormatDuration(seconds(3723)), "1h2m3s");
  EXPECT_EQ(FormatDuration(seconds(-61)), "-1m1s");
}

TEST(Time, LocalStampsFollowTheZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatDiagStamp(FromUnixSeconds(1700000000)), "2023/11/14 22:13:20");
  EXPECT_EQ(FormatRfc3339Seconds(FromUnixSeconds(1700000000)), "2023-11-14T22:13:20Z");
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339Seconds(FromUnixSeconds(1700000000)), "2023-11-15T03:43:20+05:30");
  setenv("TZ", "<-03>3", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339Seconds(FromUnixSeconds(1700000000)), "2023-11-14T19:13:20-03:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace core
