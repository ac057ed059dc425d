#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

// JSON text laid out the way the stored files and payload logs are:
//  indent >= 0: every element on its own line, indented by `indent` blanks per
//               level, ", " never used, ": " after keys, "[]" / "{}" when empty;
//  indent < 0:  one line with ", " and ": " separators.
// Non-ASCII characters become \u escapes (surrogate pairs beyond the BMP), reals
// are written by py_repr (so 80.0 and 1e-05), non-finite reals as NaN/Infinity,
// integers without a point, keys in insertion order. No trailing line feed.
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);

// Appends the quoted, escaped form of a UTF-8 string.
void json_quote_to(std::string& out, const std::string& text);

}  // namespace nimbrel
