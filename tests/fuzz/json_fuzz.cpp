// The JSON codec: any text parses or fails cleanly; what parses writes a text that parses to
// the same text again (parse-dump-parse), and the streamed reader agrees with the whole one.
#include "fuzz_support.hpp"
#include "json.hpp"

#include <cstdint>
#include <limits>
#include <string>

using tamrel_json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tamrel_fuzz::text_of(data, size);
    std::string error;
    const Json value = Json::parse(input, error);
    if (!error.empty()) {
        tamrel_fuzz::check(value.is_null(), "a failed parse gives null");
        return 0;
    }
    // The first text written may still change once: -0.0 writes "-0", which reads as the
    // integer 0, and a number too large for a double writes null. From then on it stays.
    const Json again = Json::parse(value.dump(), error);
    tamrel_fuzz::check(error.empty(), "the written text parses");
    const std::string dumped = again.dump();
    const Json third = Json::parse(dumped, error);
    tamrel_fuzz::check(error.empty() && third.dump() == dumped, "parse-dump-parse keeps the text");

    // Every member of the top object streamed: the elements and members handed over make up
    // the same values as the whole parse.
    Json::object streamed_members;
    tamrel_json::StreamedMembers streamed;
    std::string current;
    streamed.starts = [&](std::string_view member) {
        current = member;
        streamed_members[current] = Json(Json::array{});
        return tamrel_json::StreamedMembers::Kind::array;
    };
    streamed.take = [&](std::string&, Json& item) {
        Json::array items = streamed_members[current].take_array();
        items.push_back(std::move(item));
        streamed_members[current] = Json(std::move(items));
    };
    const Json with_streams = Json::parse(input, error, streamed);
    tamrel_fuzz::check(error.empty(), "the streamed reader takes what the whole reader takes");
    if (value.is_object()) {
        for (const auto& [name, member] : value.object_items()) {
            if (member.is_array()) {
                tamrel_fuzz::check(streamed_members[name] == member, "streamed elements equal the parsed array");
            }
        }
    }

    for (const Json* number : {&value, &value[0], &value[""]}) {
        const auto whole =
            number->integer_in(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
        if (whole) tamrel_fuzz::check(Json(static_cast<double>(*whole)) == *number, "a whole number reads as itself");
    }
    return 0;
}
