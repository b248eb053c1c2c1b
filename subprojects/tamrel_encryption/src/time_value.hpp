// Time values: signed microseconds since 1970-01-01T00:00:00Z (UTC, proleptic Gregorian,
// no leap seconds), always kept within the years 0000 to 9999, and their text forms.
//
// Time points are signed nanoseconds since 1970 read from the system wall clock; edit times
// are kept as time points in memory. None of these functions fails: bad input gives an
// empty optional or a clamped value. All may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrelsafe {

using TimeValue = std::int64_t;  // microseconds since 1970
using TimePoint = std::int64_t;  // nanoseconds since 1970, wall clock

// 0000-01-01T00:00:00.000000Z and 9999-12-31T23:59:59.999999Z.
[[nodiscard]] constexpr TimeValue time_min() { return -62167219200000000; }
[[nodiscard]] constexpr TimeValue time_max() { return 253402300799999999; }

// Length of the time text "YYYY-MM-DDTHH:MM:SS.ffffffZ".
inline constexpr std::size_t kTimeTextLength = 27;

struct TimeFields {
    std::int64_t year = 0;
    std::uint32_t month = 1;  // 1-12
    std::uint32_t day = 1;    // 1-31
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    std::uint32_t microsecond = 0;
    std::int64_t days_since_epoch = 0;  // whole days since 1970-01-01, rounded toward minus infinity
};

// The system wall clock.
[[nodiscard]] TimePoint time_point_now();
[[nodiscard]] TimeValue time_now();

// floor(ns / 1000): -1 ns gives -1 us.
[[nodiscard]] TimeValue time_from_time_point(TimePoint nanoseconds);
// us x 1000, clamped to what a time point can hold (about 292 years around 1970).
[[nodiscard]] TimePoint time_to_time_point(TimeValue time);

// Exact sum and difference, clamped to [time_min, time_max], without overflow.
[[nodiscard]] TimeValue time_add(TimeValue time, std::int64_t microseconds);
[[nodiscard]] TimeValue time_sub(TimeValue time, std::int64_t microseconds);

[[nodiscard]] TimeFields time_to_fields(TimeValue time);

// The 27-character time text of the clamped value; it sorts in time order as bytes.
[[nodiscard]] std::string time_to_text(TimeValue time);
[[nodiscard]] std::string time_point_to_text(TimePoint nanoseconds);

// RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction (first six digits kept, never
// rounded), then "Z" or "+HH:MM"/"-HH:MM". 'T' and 'Z' in either case; nothing before or after.
[[nodiscard]] std::optional<TimeValue> time_from_text(std::string_view text);

// Strict decimal microseconds: an optional '-', digits only, within [time_min, time_max].
[[nodiscard]] std::optional<TimeValue> time_from_decimal(std::string_view text);

// Plain decimal of the full int64 range.
[[nodiscard]] std::string int64_to_decimal(std::int64_t value);
[[nodiscard]] std::string time_point_to_decimal_us(TimePoint nanoseconds);

// Lenient: leading white space, an optional sign, the digits up to the first other character
// (0 when there are none, saturated on overflow), then clamped to [time_min, time_max].
// The last resort for a stored time that neither parser accepts.
[[nodiscard]] TimeValue int64_from_text(const std::string& text);
[[nodiscard]] TimePoint time_point_from_decimal_us(const std::string& text);

}  // namespace tamrelsafe
