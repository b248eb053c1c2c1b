/*
 * Tests the time helpers. TimeValue counts microseconds since 1970-01-01 UTC, clamped to the years
 * 0000 through 9999, that is time_min() to time_max(). The tests cover RFC 3339 text in both
 * directions, and a strict and a lenient decimal reader. They also cover saturating arithmetic,
 * conversion to a time point with a unit a thousand times finer that floors on the way back, and a
 * monotonic nanosecond clock.
 */
#include "monotonic_clock.hpp"
#include "time_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tamrelsafe;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// 2021-01-01T00:00:00Z in microseconds, as the first parse case confirms.
constexpr TimeValue k2021 = 1609459200000000;

TEST(TimeText, WritesClampedFourDigitYears) {
    struct Case {
        TimeValue time;
        const char* text;
    };
    // Values beyond the year range are written as the nearest end of it, all the way out to the
    // int64 limits.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {k2021 + 500000, "2021-01-01T00:00:00.500000Z"},
        {951782400000000, "2000-02-29T00:00:00.000000Z"},
        {kInt64Min, "0000-01-01T00:00:00.000000Z"},
        {kInt64Max, "9999-12-31T23:59:59.999999Z"},
        {time_min(), "0000-01-01T00:00:00.000000Z"},
        {time_max(), "9999-12-31T23:59:59.999999Z"},
    };
    for (const Case& time_case : cases) {
        EXPECT_EQ(time_to_text(time_case.time), time_case.text) << time_case.time;
    }
    // A time point of -1 floors to -1 microsecond, so it prints the same text as TimeValue -1.
    EXPECT_EQ(time_point_to_text(-1), "1969-12-31T23:59:59.999999Z");
}

TEST(TimeText, ParsesRfc3339) {
    struct Case {
        const char* text;
        std::optional<TimeValue> time;
    };
    // Lower-case 't' and 'z' are accepted, and the offset is subtracted, so 01:00+01:00 and
    // 23:30-00:30 on the day before both give k2021. Fraction digits past six are cut off, not
    // rounded, so .1234567 gives 123456. A time the offset pushes below time_min() or above
    // time_max() is refused.
    const std::vector<Case> cases = {
        {"2021-01-01T00:00:00Z", k2021},
        {"2021-01-01t01:00:00+01:00", k2021},
        {"2020-12-31T23:30:00-00:30", k2021},
        {"2021-01-01T00:00:00.5z", k2021 + 500000},
        {"2021-01-01T00:00:00.1234567Z", k2021 + 123456},
        {"2021-01-01T00:00:00.123456Z", k2021 + 123456},
        {"2020-02-29T00:00:00Z", 1582934400000000},
        {"2000-02-29T00:00:00Z", 951782400000000},
        {"0000-02-29T00:00:00Z", time_min() + 59 * 86400000000LL},
        {"0000-01-01T00:00:00Z", time_min()},
        {"9999-12-31T23:59:59.999999Z", time_max()},
        {"2021-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2021-04-31T00:00:00Z", std::nullopt},
        {"2021-13-01T00:00:00Z", std::nullopt},
        {"2021-00-01T00:00:00Z", std::nullopt},
        {"2021-01-01T24:00:00Z", std::nullopt},
        {"2021-01-01T00:60:00Z", std::nullopt},
        {"2021-01-01T00:00:60Z", std::nullopt},
        {"2021-01-01T00:00:00", std::nullopt},
        {"2021-01-01 00:00:00Z", std::nullopt},
        {"2021-01-01T00:00:00.Z", std::nullopt},
        {"2021-01-01T00:00:00+24:00", std::nullopt},
        {"2021-01-01T00:00:00+00:60", std::nullopt},
        {"2021-01-01T00:00:00+0100", std::nullopt},
        {"2021-01-01T00:00:00+1:00", std::nullopt},
        {"2021-01-01T00:00:00+01:00x", std::nullopt},
        {"2021-01-01T00:00:00Zx", std::nullopt},
        {" 2021-01-01T00:00:00Z", std::nullopt},
        {"2021-01-01T00:00:00Z ", std::nullopt},
        {"2021-1-01T00:00:00Z", std::nullopt},
        {"+021-01-01T00:00:00Z", std::nullopt},
        {"0000-01-01T00:30:00+01:00", std::nullopt},
        {"9999-12-31T23:59:59-00:01", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& time_case : cases) {
        EXPECT_EQ(time_from_text(time_case.text), time_case.time) << '"' << time_case.text << '"';
    }
}

TEST(TimeText, RoundTripsAcrossTheCalendar) {
    // Every 97th day of the whole range, at a time of day that changes with it.
    for (TimeValue time = time_min(); time <= time_max() - 97 * 86400000000LL; time += 97 * 86400000001LL + 7) {
        const std::string text = time_to_text(time);
        ASSERT_EQ(time_from_text(text), time) << text;
        const TimeFields fields = time_to_fields(time);
        // The fields recombine exactly: days times one day in microseconds, plus the time of day.
        ASSERT_EQ(fields.days_since_epoch * 86400000000LL + fields.hour * 3600000000LL + fields.minute * 60000000LL +
                      fields.second * 1000000LL + fields.microsecond,
                  time);
    }
}

TEST(TimeDecimal, StrictParserAcceptsOnlyPlainDigitsInRange) {
    struct Case {
        const char* text;
        std::optional<TimeValue> time;
    };
    // Only an optional leading minus and ASCII digits are read, and the value must lie within
    // time_min() to time_max(). Both twenty-character texts at the end have the value 1 in
    // magnitude, yet the unsigned one is refused and the signed one reads as -1.
    const std::vector<Case> cases = {
        {"253402300799999999", time_max()},
        {"-62167219200000000", time_min()},
        {"0", 0},
        {"-0", 0},
        {"000123", 123},
        {"253402300800000000", std::nullopt},
        {"-62167219200000001", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
        {"00000000000000000001", std::nullopt},
        {"-0000000000000000001", 1 - 2},
    };
    for (const Case& time_case : cases) {
        EXPECT_EQ(time_from_decimal(time_case.text), time_case.time) << '"' << time_case.text << '"';
    }
}

TEST(TimeDecimal, LenientReaderAndWriter) {
    EXPECT_EQ(int64_from_text(" 12abc"), 12);
    EXPECT_EQ(int64_from_text("abc"), 0);
    EXPECT_EQ(int64_from_text("-5"), -5);
    // The lenient reader skips leading spaces, stops at the first non-digit and gives 0 when it
    // finds no digits. Overlong values are clamped to time_max() and time_min(), not to the int64
    // limits.
    EXPECT_EQ(int64_from_text(std::string(30, '9')), time_max());
    EXPECT_EQ(int64_from_text("-" + std::string(30, '9')), time_min());

    EXPECT_EQ(int64_to_decimal(0), "0");
    EXPECT_EQ(int64_to_decimal(-42), "-42");
    EXPECT_EQ(int64_to_decimal(kInt64Min), "-9223372036854775808");
    EXPECT_EQ(int64_to_decimal(kInt64Max), "9223372036854775807");
    EXPECT_EQ(time_point_to_decimal_us(-1), "-1");
    // Decimal microseconds become a time point 1000 times larger.
    EXPECT_EQ(time_point_from_decimal_us("1609459200000000"), k2021 * 1000);
}

TEST(TimeArithmetic, SaturatesAtTheRange) {
    // Saturation holds even with int64 extremes as operands, including subtracting int64 min,
    // whose negation does not fit in int64.
    EXPECT_EQ(time_add(time_max(), 1), time_max());
    EXPECT_EQ(time_add(time_min(), -1), time_min());
    EXPECT_EQ(time_sub(time_min(), 1), time_min());
    EXPECT_EQ(time_add(time_max(), kInt64Max), time_max());
    EXPECT_EQ(time_sub(time_min(), kInt64Max), time_min());
    EXPECT_EQ(time_sub(time_max(), kInt64Min), time_max());
    EXPECT_EQ(time_add(time_min(), kInt64Min), time_min());
    EXPECT_EQ(time_add(k2021, 5), k2021 + 5);
    EXPECT_EQ(time_sub(k2021, 5), k2021 - 5);

    EXPECT_EQ(time_from_time_point(-1), -1);
    EXPECT_EQ(time_from_time_point(-1000), -1);
    EXPECT_EQ(time_from_time_point(1999), 1);
    // Scaling time_max() by 1000 would overflow int64, so it clamps to 9223372036854775000, the
    // largest multiple of 1000 that fits; 9223372036854775 microseconds lands exactly on that
    // value.
    EXPECT_EQ(time_to_time_point(time_max()), 9223372036854775000);
    EXPECT_EQ(time_to_time_point(time_min()), -9223372036854775000);
    EXPECT_EQ(time_to_time_point(9223372036854775), 9223372036854775000);
    EXPECT_EQ(time_to_time_point(-3), -3000);
}

TEST(Clocks, MonotonicNeverDecreasesAndWallClockIsRecent) {
    // A thousand samples in a row must never go backwards, and time_now() only has to be after
    // 2021.
    std::int64_t previous = monotonic_now_ns();
    for (int sample = 0; sample < 1000; ++sample) {
        const std::int64_t now = monotonic_now_ns();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GT(time_now(), k2021);
}

}  // namespace
