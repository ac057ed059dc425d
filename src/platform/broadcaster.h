#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

// Sends one named event with a JSON object payload to every connected browser.
class Broadcaster {
public:
    virtual ~Broadcaster() = default;
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace nimbrel
