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
    const std::string dumped = value.dump();
    const Json again = Json::parse(dumped, error);
    tamrel_fuzz::check(error.empty(), "the written text parses");
    tamrel_fuzz::check(again.dump() == dumped, "parse-dump-parse keeps the text");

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
        const auto whole = number->integer_in(std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max());
        if (whole) tamrel_fuzz::check(Json(static_cast<double>(*whole)) == *number, "a whole number reads as itself");
    }
    return 0;
}
