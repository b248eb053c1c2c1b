// Known-answer files beside the protocol tests.
#pragma once

#include "hex.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace tamrel_lan_test {

// The JSON file `name` in this test folder. Keep the result in a variable
// while iterating over its members.
inline nlohmann::json load_vectors(const char* name) {
    std::ifstream file(std::string(TAMREL_TEST_DATA_DIR "/") + name);
    return nlohmann::json::parse(file);
}

// The bytes of a hex member.
inline std::string bytes_of(const nlohmann::json& object, const char* name) {
    return unhex(object[name].get<std::string>());
}

}  // namespace tamrel_lan_test
