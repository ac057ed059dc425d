/*
 * Converts JSON values into numbers, truth values and Python-style text. The two text parsers
 * check the decimal grammar by hand before handing the text to strtod or from_chars, so spellings
 * those functions would half-read, such as "inf", "0x10" or "5x", fail outright. to_float and
 * to_int accept booleans, numbers and text, while number_or_bool accepts no text. to_text walks
 * the value recursively, writing top-level text bare but quoting it inside lists and objects, and
 * formats reals through py_repr_to.
 */
#include "platform/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/pyformat.h"

namespace nimbrel {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims the six whitespace characters from both ends; all-blank text becomes empty, which both
// parsers then reject.
std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN and the infinities fail before
// std::trunc is reached.
std::optional<long long> truncate_to_int(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    double t = std::trunc(d);
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
    // The range check above keeps t inside long long, so this cast is defined; -2^63 itself passes
    // and converts exactly.
    return static_cast<long long>(t);
}

}  // namespace

// Accepts an optional sign, digits, an optional point with digits, and at least one digit in
// total, then an optional exponent that needs its own digits; " 5. " gives 5.0, ".5" gives 0.5,
// while "." and "1e" fail.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view s = strip(text);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // A lone sign or a lone point has no digits and fails here.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Leftover characters, as in "1.2.3" or "5x", mean the text is not wholly a number.
    if (i != s.size()) return std::nullopt;
    // The grammar is checked above; strtod handles rounding and overflow to inf.
    return std::strtod(std::string(s).c_str(), nullptr);
}

// from_chars rejects a leading plus, so it is removed here first; after a plus, a minus no longer
// counts as a sign, so "+-5" fails.
std::optional<long long> parse_integer(std::string_view text) {
    std::string_view s = strip(text);
    bool plus = false;
    if (!s.empty() && s.front() == '+') {
        plus = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Requiring a digit right after the optional minus rejects "-" and "- 5" before from_chars
    // sees them.
    size_t first_digit = (s.front() == '-' && !plus) ? 1 : 0;
    if (first_digit >= s.size() || !is_digit(s[first_digit])) return std::nullopt;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow and trailing characters both fail; "2.5" stops at the point, so it does not parse
    // as 2.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Text goes through parse_decimal, so "1e3" gives 1000.0; null, arrays and objects give nothing.
std::optional<double> to_float(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<long long> to_int(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // nlohmann's is_number_integer also holds for unsigned values, so unsigned ones are excluded
    // here and range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        // An unsigned value above INT64_MAX, for example 2^63, cannot be represented and fails.
        if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
        return static_cast<long long>(u);
    }
    // Reals are truncated, so 3.7 gives 3 and 1e300 fails.
    if (value.is_number_float()) return truncate_to_int(value.get<double>());
    if (value.is_string()) return parse_integer(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> number_or_bool(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

namespace {

// Quotes text the way Python's repr does: it's becomes "it's" and a'b"c becomes 'a\'b"c'; only the
// chosen quote and backslashes are escaped, and bytes from 0x80 up pass through unchanged.
void py_repr_text(std::string& out, const std::string& s) {
    // Python picks single quotes unless the text holds one and no double quote.
    const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    out.push_back(q);
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(q);
}

// The nested flag separates top-level text, which is written bare, from text inside containers,
// which goes through repr; "a" gives a, while ["a"] gives ['a']. Binary and discarded values
// append nothing.
void py_str_to(std::string& out, const nlohmann::ordered_json& v, bool nested) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (v.type()) {
    case value_t::null: out += "None"; return;
    case value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case value_t::number_integer: out += std::to_string(v.get<long long>()); return;
    case value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
    // py_repr_to keeps a point on whole reals, which is why 5.0 stays "5.0" and does not become
    // "5".
    case value_t::number_float: py_repr_to(out, v.get<double>()); return;
    case value_t::string:
        if (nested)
            py_repr_text(out, v.get_ref<const std::string&>());
        else
            out += v.get_ref<const std::string&>();
        return;
    case value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            py_str_to(out, item, true);
        }
        out.push_back(']');
        return;
    }
    case value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            // Keys are always text, so they are always quoted, as in a Python dict with str keys.
            py_repr_text(out, key);
            out += ": ";
            py_str_to(out, item, true);
        }
        out.push_back('}');
        return;
    }
    default: return;
    }
}

}  // namespace

std::string to_text(const nlohmann::ordered_json& value) {
    std::string out;
    py_str_to(out, value, false);
    return out;
}

// Follows Python truthiness for each JSON type; binary and discarded values reach the default
// branch and count as true.
bool truthy(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case value_t::null: return false;
    case value_t::boolean: return value.get<bool>();
    case value_t::number_integer: return value.get<long long>() != 0;
    case value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case value_t::number_float: return value.get<double>() != 0.0;  // nan is true, as in Python
    case value_t::string: return !value.get_ref<const std::string&>().empty();
    case value_t::array:
    case value_t::object: return !value.empty();
    default: return true;
    }
}

}  // namespace nimbrel
