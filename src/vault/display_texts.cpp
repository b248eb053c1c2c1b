/*
 * Turns stored values into sentences for the user. Stored time texts are parsed to microseconds
 * and formatted with strftime in local time or UTC, and fall back to the raw text whenever any
 * step fails. describe_record picks a describer by entry name for hidden records: local network
 * changes, autofill uses, passkeys and passphrase records, each read from the entry's JSON
 * "record" property or its passkey data. The lock texts build on each other: lock_at_end_report
 * uses kept_copy_text, which uses kept_copy_reason, which falls back to write_failure_reason.
 */
#include "vault/display_texts.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "database.hpp"
#include "json.hpp"
#include "passkey/autofill_use.hpp"
#include "passkey/passkey.hpp"
#include "passkey/passkey_store.hpp"
#include "change_records.hpp"
#include "record_names.hpp"
#include "retired_keys.hpp"
#include "time_value.hpp"
#include "vault/text_helpers.hpp"

namespace tamrelsafe {
namespace {

// Room for the longest output, "YYYY-MM-DD HH:MM:SS UTC" (23 characters). If strftime runs out of
// room, it returns 0 and the raw text is shown.
constexpr std::size_t kFormattedTimeBytes = 64;
// Stored times count microseconds, so they are divided down to whole seconds for the C time
// functions.
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

enum class Zone { local, utc };

// Parses the text, converts it to seconds, breaks it into calendar fields for the zone, then
// formats it. A failure at any step returns the stored text unchanged.
std::string format_stored_time(std::string_view stored_time, Zone zone, const char* format) {
    const std::optional<TimeValue> time = time_from_text(stored_time);
    if (!time) {
        return std::string(stored_time);
    }
    // C++ division truncates toward zero, so negative times need one more second. Example: -1
    // microsecond gives -1 / 1000000 = 0 with remainder -1, so seconds becomes -1, which is
    // 23:59:59 UTC on the day before the epoch.
    std::int64_t seconds = *time / kMicrosecondsPerSecond;
    if (*time % kMicrosecondsPerSecond < 0) {
        --seconds;  // toward minus infinity
    }
    const std::time_t clock_seconds = static_cast<std::time_t>(seconds);
    std::tm fields{};
    // The reentrant _r variants fill the local fields instead of a shared static buffer, which
    // keeps these functions callable from any thread.
    const bool broken_down = zone == Zone::local ? localtime_r(&clock_seconds, &fields) != nullptr
                                                 : gmtime_r(&clock_seconds, &fields) != nullptr;
    if (!broken_down) {
        return std::string(stored_time);
    }
    char buffer[kFormattedTimeBytes];
    // A result of 0 means nothing usable was written.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &fields);
    if (length == 0) {
        return std::string(stored_time);
    }
    return std::string(buffer, length);
}

}  // namespace

std::string format_local_date(std::string_view stored_time) {
    return format_stored_time(stored_time, Zone::local, "%Y-%m-%d");
}

std::string format_local_date_time(std::string_view stored_time) {
    return format_stored_time(stored_time, Zone::local, "%Y-%m-%d %H:%M:%S");
}

std::string format_local_time(std::string_view stored_time) {
    return format_stored_time(stored_time, Zone::local, "%H:%M:%S");
}

std::string format_utc_date_time(std::string_view stored_time) {
    return format_stored_time(stored_time, Zone::utc, "%Y-%m-%d %H:%M:%S UTC");
}

namespace {

using tamrel_json::Json;

// The entry's "record" property parsed as JSON; null when missing or no JSON.
Json parsed_record(const tamrel_data::DataEntry& entry) {
    // A missing property gives null Json. The parse error is not reported, so callers index
    // whatever parse returned.
    const auto found = entry.properties.find(tamrel_data::kRecordProperty);
    if (found == entry.properties.end()) {
        return Json();
    }
    std::string error;
    return Json::parse(found->second, error);
}

// Builds "By <by> on <at>." for the detail line.
std::string by_on(const std::string& by, const std::string& at) { return "By " + by + " on " + at + "."; }

// The target is the site if it is a string, else "the app <name>", else a generic phrase. The
// entry name is appended after ": " only when it is a non-empty string. An add reads "Filled in …"
// with who and when; any other action reads "Forgot …" with no detail.
RecordDescription describe_use(const tamrel_data::LogLine& line) {
    const Json record = parsed_record(line.entry());
    std::string target;
    if (record["site"].is_string()) {
        target = record["site"].string_value();
    } else if (record["app"].is_string()) {
        target = "the app " + record["app"].string_value();
    } else {
        target = "a website or app";
    }
    const Json& entry = record["entry"];
    const std::string suffix = entry.is_string() && !entry.string_value().empty() ? ": " + entry.string_value() : "";
    if (line.action() == tamrel_data::Action::add) {
        return {true, "Filled in " + target + suffix,
                by_on(record["by"].string_value(), format_local_date(record["at"].string_value()))};
    }
    return {true, "Forgot " + target + suffix, ""};
}

// Removals get no detail. Additions get "By … on …" only when the passkey's public part reads.
RecordDescription describe_passkey(const tamrel_data::LogLine& line) {
    const bool removed = line.action() == tamrel_data::Action::remove;
    RecordDescription description{true, tamrel_passkey::passkey_title(line.entry()) + (removed ? " removed" : " added"),
                                  ""};
    if (!removed) {
        if (const auto passkey = tamrel_passkey::read_passkey_public(line.entry())) {
            description.detail = by_on(passkey->by, format_local_date(passkey->at));
        }
    }
    return description;
}

// Only add lines are listed; other actions come back as not listed. The record's "format" picks
// the wording.
RecordDescription describe_passphrase_record(const tamrel_data::LogLine& line) {
    if (line.action() != tamrel_data::Action::add) {
        return {false, "", ""};
    }
    const Json record = parsed_record(line.entry());
    const std::string& format = record["format"].string_value();
    const std::string by = record["by"].string_value();
    const std::string at = format_local_date(record["at"].string_value());
    // A retired key's detail uses "retired by" and "retired at", not the record's own "by" and
    // "at".
    if (format == tamrel_passphrase::kRetiredKeyFormat) {
        return {true, "Passphrase changed",
                "By " + record["retired by"].string_value() + " on " +
                    format_local_date(record["retired at"].string_value()) +
                    ". The old passphrase is not accepted anymore."};
    }
    if (format == tamrel_passphrase::kCompromiseFormat) {
        const std::size_t count = record["entries"].array_items().size();
        return {true, "Treated as compromised: " + record["reason"].string_value(),
                count_phrase(count, "entry", "entries") + " considered leaked until rolled over. " + by_on(by, at)};
    }
    // A rollover of a passkey entry gets a fixed title without the entry name, since that name is
    // an internal record name. Other entries show their name after the state.
    if (format == tamrel_passphrase::kRolloverFormat) {
        const bool rolled_over = record["state"].string_value() == tamrel_passphrase::kRolledOverState;
        const std::string& entry = record["entry"].string_value();
        std::string title;
        if (tamrel_passkey::is_passkey_entry_name(entry)) {
            title = rolled_over ? "Leaked passkey deleted at the website"
                                : "Passkey listed as leaked: made under a replaced passphrase";
        } else {
            title = (rolled_over ? "Rolled over: " : "Marked as leaked: ") + entry;
        }
        return {true, std::move(title), by_on(by, at)};
    }
    // A format this code does not know is still listed, so the line stays visible.
    return {true, "Unknown record", "Written by a newer TamrelSafe, or damaged."};
}

}  // namespace

// The first matching name test wins, in this order. Regular entries give nothing, and the caller
// describes them.
std::optional<RecordDescription> describe_record(const tamrel_data::LogLine& line) {
    const std::string_view name = line.entry_name();
    if (tamrel_data::is_local_network_record_name(name)) {
        return RecordDescription{true, "Local network devices changed", "See Menu > Local Network."};
    }
    if (tamrel_autofill::is_use_entry_name(name)) {
        return describe_use(line);
    }
    if (tamrel_passkey::is_passkey_entry_name(name)) {
        return describe_passkey(line);
    }
    if (tamrel_passphrase::is_reserved_record(name)) {
        return describe_passphrase_record(line);
    }
    return std::nullopt;
}

// Compares by position, so the same lines in another order count as different. time and
// time_unreadable are checked in addition to differs().
bool logs_differ(const std::vector<tamrel_data::LogLine>& left, const std::vector<tamrel_data::LogLine>& right) {
    if (left.size() != right.size()) {
        return true;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
        const tamrel_data::LogLine& one = left[index];
        const tamrel_data::LogLine& other = right[index];
        if (one.differs(other) || one.time != other.time || one.time_unreadable != other.time_unreadable) {
            return true;
        }
    }
    return false;
}

// Maps an errno value to a clause that follows "because". For example, ENOSPC gives "the disk is
// full". 0 means no error number was recorded, and unknown values use strerror's text.
std::string write_failure_reason(int error_number) {
    switch (error_number) {
        case ENOSPC:
        case EDQUOT:
            return "the disk is full";
        case EACCES:
        case EPERM:
        case EROFS:
            return "its folder cannot be written";
        case EEXIST:
            return "another program kept putting a file in its place";
        case ENOENT:
        case ENOTDIR:
            return "its folder is gone";
        case EFBIG:
            return "it would be larger than 64 MiB, which TamrelSafe cannot open";
        case 0:
            return "the write failed";
        default:
            return std::string("of an error: ") + std::strerror(error_number);
    }
}

std::string kept_copy_reason(KeptCopy::Why why, const std::string& database_path,
                             const std::optional<WriteFailure>& failure) {
    // Each reason except not_written is a full sentence. not_written leaves the switch for the
    // write-failure sentence below.
    switch (why) {
        case KeptCopy::Why::other_passphrase:
            return "The database file was replaced by one under another passphrase and was left as it is.";
        case KeptCopy::Why::not_a_file:
            return "A folder or a link stands where the database file was and was left as it is.";
        case KeptCopy::Why::not_merged:
            return "The database file could not be merged with the unlocked database and was left as it is.";
        case KeptCopy::Why::folder_gone:
            return "The folder of the database file, " + std::filesystem::path(database_path).parent_path().string() +
                   ", is gone and was not made again.";
        case KeptCopy::Why::too_large:
            return "The database file and the unlocked database together would be larger than 64 MiB, which "
                   "TamrelSafe cannot open, so they were not merged and the file was left as it is.";
        case KeptCopy::Why::not_written:
            break;
    }
    // Without a failure, this names the database path and uses error 0, which gives "the write
    // failed".
    return "The database could not be written to " + (failure ? failure->path : database_path) + " because " +
           write_failure_reason(failure ? failure->error_number : 0) + ".";
}

std::string kept_copy_text(const KeptCopy& copy, const std::string& database_path,
                           const std::optional<WriteFailure>& failure) {
    // The copy is "beside it" when it sits in the database file's own folder; otherwise its folder
    // is named.
    const std::filesystem::path kept_folder = std::filesystem::path(copy.path).parent_path();
    const std::string where = kept_folder == std::filesystem::path(database_path).parent_path()
                                  ? std::string("beside it")
                                  : "in " + kept_folder.string();
    return kept_copy_reason(copy.why, database_path, failure) + " The unlocked database was kept " + where +
           ": open it with \"tamrelsafe --database " + copy.path + "\" and the passphrase you unlocked it with.";
}

// A kept copy takes precedence. With no kept copy and nothing lost the report is empty; otherwise
// it names the failed write and says the missing lines are lost.
std::string lock_at_end_report(const LockOutcome& outcome, const std::string& database_path) {
    if (outcome.kept_copy) {
        return kept_copy_text(*outcome.kept_copy, database_path, outcome.failure);
    }
    if (!outcome.lost()) {
        return {};
    }
    return "The database could not be written to " + outcome.failure->path + " because " +
           write_failure_reason(outcome.failure->error_number) +
           ", and no copy of it could be kept: what that file lacks of the unlocked database is lost.";
}

}  // namespace tamrelsafe
