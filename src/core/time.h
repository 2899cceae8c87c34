// Text forms of time used across the node: the diagnostic stream's local
// "2006/01/02 15:04:05" stamp, RFC 3339 for log files and JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The zero time: an unset time, written as "0001-01-01T00:00:00Z".
TimePoint ZeroTime();

int64_t ToUnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);

// "2026/12/15 12:10:39" in local time.
std::string FormatDiagStamp(TimePoint t);

// RFC 3339 in local time to whole seconds: "2026-12-15T12:10:39+01:00", or
// with a trailing "Z" when the local zone is UTC.
std::string FormatRfc3339Seconds(TimePoint t);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// "2026-12-15T12:10:39.5Z". The zero time prints as "0001-01-01T00:00:00Z".
std::string FormatRfc3339Nano(TimePoint t);

// A duration as "1h2m3s", "2m0s", "45s" or "0s" (whole seconds).
std::string FormatDuration(std::chrono::seconds d);

// Parses what FormatRfc3339Nano and FormatRfc3339Seconds write (any offset).
std::optional<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace core
