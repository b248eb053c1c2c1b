/*
 * Converts between microsecond time values, nanosecond wall-clock time points, calendar fields and
 * text. Calendar conversion counts whole days in a year that starts on 1 March, so the leap day
 * falls at the end of each year, and it works in 400-year eras so the arithmetic repeats;
 * days_from_civil and time_to_fields are inverses over that scheme. Arithmetic and conversions
 * saturate instead of overflowing and clamp into [time_min, time_max]. The two strict parsers
 * refuse text they cannot read, while int64_from_text never refuses.
 */
#include "time_value.hpp"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace tamrelsafe {

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
constexpr std::int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr std::int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
constexpr std::int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;
constexpr std::int64_t kNanosecondsPerMicrosecond = 1000;
constexpr std::int64_t kDaysPerEra = 146097;               // 400 Gregorian years
constexpr std::int64_t kDaysFromEraStartToEpoch = 719468;  // 0000-03-01 to 1970-01-01
// INT64_MAX / 1000 microseconds is the widest time value whose nanosecond count still fits in an
// int64; the negative bound mirrors it.
constexpr std::int64_t kMaxTimePointMicroseconds =
    std::numeric_limits<std::int64_t>::max() / kNanosecondsPerMicrosecond;
constexpr std::int64_t kMinTimePointMicroseconds = -kMaxTimePointMicroseconds;
constexpr std::size_t kMinimumTimeTextLength = 20;  // seconds and a one-letter zone
constexpr std::size_t kOffsetLength = 6;            // "+HH:MM"

// Division rounding toward minus infinity for a positive divisor, where built-in division
// truncates toward zero. Example: -1 / 1000 gives quotient 0 and remainder -1, so the result is
// -1. Without this, times before 1970 would land in the wrong day and era.
std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

TimeValue clamp_time(TimeValue time) {
    return time < time_min() ? time_min() : (time > time_max() ? time_max() : time);
}

// Chooses the end that a checked addition or subtraction overflowed toward. The caller derives
// overflow_is_positive from the operand's sign, because adding a positive amount or subtracting a
// negative one can only overflow upward.
TimeValue saturated_clamp(bool overflowed, std::int64_t result, bool overflow_is_positive) {
    if (overflowed) {
        return overflow_is_positive ? time_max() : time_min();
    }
    return clamp_time(result);
}

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// The value of `count` ASCII digits at `position`, or -1 when one is not a digit.
int read_digits(std::string_view text, std::size_t position, std::size_t count) {
    // The caller must keep position + count inside text, because there is no bounds check. With at
    // most four digits the value fits an int.
    int value = 0;
    for (std::size_t index = position; index < position + count; ++index) {
        if (!is_digit(text[index])) {
            return -1;
        }
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12. time_from_text tests the range earlier in the same condition, so the
// table is never indexed out of range.
unsigned days_in_month(std::int64_t year, int month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Treats January and February as months 13 and 14 of the previous year, so the year starts in
// March. Example 1970-01-01: shifted_year is 1969, era 4, year_of_era 369 and day_of_year 306.
// Then day_of_era is 134685 + 92 - 3 + 306 = 135080, and 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    const std::int64_t shifted_year = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_divide(shifted_year, 400);
    const std::int64_t year_of_era = shifted_year - era * 400;
    // (153*m + 2)/5 gives the days before month m, counting March as m = 0: 0, 31, 61, 92, and so
    // on.
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * kDaysPerEra + day_of_era - kDaysFromEraStartToEpoch;
}

// The zone at `position`: its offset in microseconds, or none.
std::optional<std::int64_t> read_zone(std::string_view text, std::size_t position) {
    // The position given is after the seconds or the fraction, so reaching the end here means no
    // zone was given.
    if (position >= text.size()) {
        return std::nullopt;
    }
    const char sign = text[position];
    // 'Z' must be the last byte; anything after it refuses the text.
    if (sign == 'Z' || sign == 'z') {
        return position + 1 == text.size() ? std::optional<std::int64_t>(0) : std::nullopt;
    }
    // The offset must end the text exactly, which also keeps both digit reads inside it.
    if ((sign != '+' && sign != '-') || position + kOffsetLength != text.size() || text[position + 3] != ':') {
        return std::nullopt;
    }
    const int hours = read_digits(text, position + 1, 2);
    const int minutes = read_digits(text, position + 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
        return std::nullopt;
    }
    const std::int64_t offset = hours * kMicrosecondsPerHour + minutes * kMicrosecondsPerMinute;
    // The offset is positive east of UTC, and time_from_text subtracts it to reach UTC. Example:
    // 12:00+02:00 becomes 10:00Z.
    return sign == '+' ? offset : -offset;
}

}  // namespace

TimePoint time_point_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TimeValue time_now() { return time_from_time_point(time_point_now()); }

TimeValue time_from_time_point(TimePoint nanoseconds) { return floor_divide(nanoseconds, kNanosecondsPerMicrosecond); }

// Saturates instead of overflowing. Example: time_max lies above the limit, so the result is
// 9223372036854775 us scaled to nanoseconds.
TimePoint time_to_time_point(TimeValue time) {
    if (time < kMinTimePointMicroseconds) {
        return kMinTimePointMicroseconds * kNanosecondsPerMicrosecond;
    }
    if (time > kMaxTimePointMicroseconds) {
        return kMaxTimePointMicroseconds * kNanosecondsPerMicrosecond;
    }
    return time * kNanosecondsPerMicrosecond;
}

// On overflow the builtin stores a wrapped sum, so the end is chosen from the sign of
// microseconds. Otherwise the exact sum is clamped into the year range.
TimeValue time_add(TimeValue time, std::int64_t microseconds) {
    std::int64_t sum = 0;
    const bool overflowed = __builtin_add_overflow(time, microseconds, &sum);
    return saturated_clamp(overflowed, sum, microseconds > 0);
}

// Subtracting a negative amount moves time upward, so that is the positive overflow case.
TimeValue time_sub(TimeValue time, std::int64_t microseconds) {
    std::int64_t difference = 0;
    const bool overflowed = __builtin_sub_overflow(time, microseconds, &difference);
    return saturated_clamp(overflowed, difference, microseconds < 0);
}

// Floor division splits off whole days, so rest always lies in [0, one day). Example: -1 us gives
// day -1 and 23:59:59.999999. The date is then found by counting days from 0000-03-01 and
// reversing days_from_civil.
TimeFields time_to_fields(TimeValue time) {
    TimeFields fields;
    const std::int64_t days = floor_divide(time, kMicrosecondsPerDay);
    const std::int64_t rest = time - days * kMicrosecondsPerDay;
    fields.hour = static_cast<std::uint32_t>(rest / kMicrosecondsPerHour);
    fields.minute = static_cast<std::uint32_t>((rest / kMicrosecondsPerMinute) % 60);
    fields.second = static_cast<std::uint32_t>((rest / kMicrosecondsPerSecond) % 60);
    fields.microsecond = static_cast<std::uint32_t>(rest % kMicrosecondsPerSecond);

    const std::int64_t shifted_days = days + kDaysFromEraStartToEpoch;
    const std::int64_t era = floor_divide(shifted_days, kDaysPerEra);
    const std::int64_t day_of_era = shifted_days - era * kDaysPerEra;
    // Finds the year within the era, correcting for the leap days of each 4-, 100- and 400-year
    // block. Example 1970-01-01: day_of_era 135080 gives (135080 - 92 + 3 - 0) / 365 = 369, then
    // day_of_year 306 and month_from_march 10. That yields day 1, month 1 and year 369 + 1600 + 1
    // = 1970.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    fields.day = static_cast<std::uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    fields.month = static_cast<std::uint32_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    // January and February belong to the March-based year before, hence the extra one.
    fields.year = year_of_era + era * 400 + (fields.month <= 2 ? 1 : 0);
    fields.days_since_epoch = days;
    return fields;
}

std::string time_to_text(TimeValue time) {
    // Written digit by digit (every log line is dated by this text): the clamped range has
    // four-digit years.
    const TimeFields fields = time_to_fields(clamp_time(time));
    struct Field {
        std::uint64_t value;
        std::size_t digits;
        char after;
    };
    const Field parts[] = {{static_cast<std::uint64_t>(fields.year), 4, '-'},
                           {fields.month, 2, '-'},
                           {fields.day, 2, 'T'},
                           {fields.hour, 2, ':'},
                           {fields.minute, 2, ':'},
                           {fields.second, 2, '.'},
                           {fields.microsecond, 6, 'Z'}};
    // Each part writes its digits right to left, ending at its last position, then writes its
    // separator. The final 'Z' lands at index 26, filling all 27 bytes.
    std::string text(kTimeTextLength, '\0');
    std::size_t at = 0;
    for (const Field& part : parts) {
        std::uint64_t value = part.value;
        for (std::size_t index = at + part.digits; index > at; --index) {
            text[index - 1] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        at += part.digits;
        text[at++] = part.after;
    }
    return text;
}

std::string time_point_to_text(TimePoint nanoseconds) { return time_to_text(time_from_time_point(nanoseconds)); }

std::optional<TimeValue> time_from_text(std::string_view text) {
    // Twenty bytes is the shortest form, 'YYYY-MM-DDTHH:MM:SSZ', so after this test every fixed
    // index through 19 can be read.
    if (text.size() < kMinimumTimeTextLength || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int year = read_digits(text, 0, 4);
    const int month = read_digits(text, 5, 2);
    const int day = read_digits(text, 8, 2);
    const int hour = read_digits(text, 11, 2);
    const int minute = read_digits(text, 14, 2);
    const int second = read_digits(text, 17, 2);
    // The month range is tested before days_in_month is called, and short-circuit evaluation keeps
    // that table lookup in range. Year 0000 is accepted.
    if (year < 0 || month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }

    std::size_t position = 19;
    std::int64_t microseconds = 0;
    // Each fraction digit adds its weight. scale reaches 0 after the sixth digit, so further
    // digits are read but add nothing, which truncates rather than rounds. Example: '.5' gives
    // 500000 us.
    if (text[position] == '.') {
        ++position;
        const std::size_t first_digit = position;
        std::int64_t scale = 100000;
        while (position < text.size() && is_digit(text[position])) {
            microseconds += (text[position] - '0') * scale;
            scale /= 10;
            ++position;
        }
        // A '.' with no digit after it refuses the text.
        if (position == first_digit) {
            return std::nullopt;
        }
    }
    const std::optional<std::int64_t> offset = read_zone(text, position);
    if (!offset) {
        return std::nullopt;
    }
    // This cannot overflow, because years 0 to 9999 and a 24-hour day stay far inside int64.
    const TimeValue time = days_from_civil(year, month, day) * kMicrosecondsPerDay + hour * kMicrosecondsPerHour +
                           minute * kMicrosecondsPerMinute + second * kMicrosecondsPerSecond + microseconds - *offset;
    // The offset can move a valid date outside the range. Example: 0000-01-01T00:30:00+01:00 lies
    // before time_min and is refused.
    if (time < time_min() || time > time_max()) {
        return std::nullopt;
    }
    return time;
}

std::optional<TimeValue> time_from_decimal(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // Nineteen digits always fit in uint64 (at most 9999999999999999999), so the loop below cannot
    // wrap.
    if (digits.empty() || digits.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    for (const char character : digits) {
        if (!is_digit(character)) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(character - '0');
    }
    // -time_min() is positive and representable, so both limits are exact. '-0' gives 0, and a
    // leading '+' is refused as a non-digit.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(-time_min()) : static_cast<std::uint64_t>(time_max());
    if (magnitude > limit) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

std::string int64_to_decimal(std::int64_t value) {
    // 24 bytes hold the longest int64 text, the 20 characters of its minimum. to_chars writes no
    // terminator, so the string is built from the range it reports.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string time_point_to_decimal_us(TimePoint nanoseconds) {
    return int64_to_decimal(time_from_time_point(nanoseconds));
}

TimeValue int64_from_text(const std::string& text) {
    // strtoll reads like a formatted stream extraction: white space, sign, digits, saturation.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return clamp_time(value);
}

TimePoint time_point_from_decimal_us(const std::string& text) { return time_to_time_point(int64_from_text(text)); }

}  // namespace tamrelsafe
