/*
 * Converts clock times to and from text and whole Unix seconds. The local-time formatters floor to
 * seconds through ToUnixSeconds and split them with LocalTm, while FormatRfc3339Nano does its
 * calendar arithmetic in UTC and keeps the fraction. ParseRfc3339 shares the zero-time text with
 * that formatter, so the sentinel survives a round trip.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace core {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// gmtoff may be null; otherwise it receives the seconds east of UTC in force locally at that very
// time, daylight saving included.
std::tm LocalTm(int64_t secs, long* gmtoff) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  if (gmtoff) *gmtoff = tm.tm_gmtoff;
  return tm;
}

}  // namespace

// Year 1 lies outside what a nanosecond system clock can hold, so the zero
// time is a sentinel that formats and parses as "0001-01-01T00:00:00Z".
TimePoint ZeroTime() { return TimePoint::min(); }

namespace {
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
}  // namespace

// Floors rather than truncates: half a second before the epoch gives -1, not 0.
int64_t ToUnixSeconds(TimePoint t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(int64_t s) { return TimePoint(seconds(s)); }

std::string FormatDiagStamp(TimePoint t) {
  std::tm tm = LocalTm(ToUnixSeconds(t), nullptr);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRfc3339Seconds(TimePoint t) {
  long off = 0;
  std::tm tm = LocalTm(ToUnixSeconds(t), &off);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (off == 0) return s + "Z";
  // An offset of -19800 gives '-' and a = 19800, printed as -05:30. The sign is split off first
  // because / and % would carry it into both fields.
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return s + fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string FormatRfc3339Nano(TimePoint t) {
  if (t == ZeroTime()) return std::string(kZeroText);
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring keeps the rest non-negative before 1970: one second before the epoch is day -1 plus
  // 86399 seconds, 1969-12-31T23:59:59Z.
  auto day = std::chrono::floor<days>(ns);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  auto rest = ns - day;
  auto h = std::chrono::floor<std::chrono::hours>(rest);
  rest -= h;
  auto m = std::chrono::floor<std::chrono::minutes>(rest);
  rest -= m;
  auto s = std::chrono::floor<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (rest.count() > 0) {
    // Padding keeps the place value: 5000 ns is 000005000, then 000005 once the zeros go.
    std::string frac = fmt::format("{:09}", rest.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatDuration(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  if (s < 60) return fmt::format("{}{}s", sign, s);
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, (s % 3600) / 60, s % 60);
}

std::optional<TimePoint> ParseRfc3339(std::string_view text) {
  if (text == kZeroText) return ZeroTime();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int n = 0;
  std::string str(text);
  // %n is not counted among the six fields. It must reach 19, so the unpadded 2026-1-02T03:04:05,
  // which ends at 18, is refused.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
      n != 19) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Second 60 is accepted and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  nanoseconds frac{0};
  size_t i = 19;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int64_t scale = 100000000;
    size_t start = i;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
      // The first digit is worth 100000000 ns, so .5 adds 500000000. After nine digits scale is 0
      // and further digits are dropped, not rounded.
      if (scale > 0) frac += nanoseconds((str[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    ++i;
  } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // +01:00 gives 3600, subtracted below, so 12:10:39+01:00 becomes 11:10:39 UTC.
    offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != str.size()) return std::nullopt;
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            seconds(s) - seconds(offset);
  return TimePoint(std::chrono::duration_cast<Clock::duration>(tp.time_since_epoch() + frac));
}

}  // namespace core
