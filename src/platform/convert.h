#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

// How event handlers and the settings loader turn JSON values into numbers and
// truth values. Each returns nothing when the value does not convert.

// A number keeps its value; true/false give 1.0/0.0; text holding a decimal
// number (sign, digits, fraction, exponent, blanks around) gives that number.
std::optional<double> to_float(const nlohmann::ordered_json& value);

// A number truncated toward zero (non-finite or out of range fails); true/false
// give 1/0; text holding a whole decimal number gives it ("2.5" fails).
std::optional<long long> to_int(const nlohmann::ordered_json& value);

// Only a JSON number or boolean, as a double; text fails.
std::optional<double> number_or_bool(const nlohmann::ordered_json& value);

// False for false, null, zero, "", [] and {}; true for everything else
// (the text "false" included).
bool truthy(const nlohmann::ordered_json& value);

// The value as Python's str() shows it: text as is, 5 -> "5", 5.0 -> "5.0",
// true -> "True", null -> "None", [1, "a"] -> "[1, 'a']".
std::string to_text(const nlohmann::ordered_json& value);

// The text forms used above, exposed for the console's own argument parsing.
std::optional<double> parse_decimal(std::string_view text);
std::optional<long long> parse_integer(std::string_view text);

}  // namespace nimbrel
