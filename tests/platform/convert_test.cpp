/*
 * Checks the payload conversions in platform/convert against fixed tables. to_float, to_int and
 * truthy are each run over one JSON value per row. number_or_bool is checked to accept numbers and
 * booleans but refuse text. to_text is checked to render values the way Python's str does. A last
 * test shows that real numbers with no integer value fail to_int.
 */
#include "platform/convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbrel {
namespace {

using ojson = nlohmann::ordered_json;

// One row of the conversion table: JSON source text and the expected results of to_float, to_int
// and truthy, where nullopt means the conversion refuses the value.
struct ConvCase {
    const char* json;
    std::optional<double> as_float;
    std::optional<long long> as_int;
    bool truth;
};

// Reals truncate toward zero as integers ("-2.9" gives -2). Strings convert after trimming
// whitespace. Integer text like "+4" or "007" converts to both, but "2.5" or "1e3" only to float.
// Malformed text, words, hex and "inf" refuse both. The empty string is the only falsy string ("
// " is truthy), and empty containers are falsy.
const ConvCase kCases[] = {
    {"2.9", 2.9, 2, true},
    {"-2.9", -2.9, -2, true},
    {"180.9", 180.9, 180, true},
    {"5", 5.0, 5, true},
    {"0", 0.0, 0, false},
    {"0.0", 0.0, 0, false},
    {"true", 1.0, 1, true},
    {"false", 0.0, 0, false},
    {"\" 0.5 \"", 0.5, std::nullopt, true},
    {"\"2.5\"", 2.5, std::nullopt, true},
    {"\"3\"", 3.0, 3, true},
    {"\" -7\\t\"", -7.0, -7, true},
    {"\"+4\"", 4.0, 4, true},
    {"\"007\"", 7.0, 7, true},
    {"\"1e3\"", 1000.0, std::nullopt, true},
    {"\".5\"", 0.5, std::nullopt, true},
    {"\"5.\"", 5.0, std::nullopt, true},
    {"\"+-5\"", std::nullopt, std::nullopt, true},
    {"\"-\"", std::nullopt, std::nullopt, true},
    {"\".\"", std::nullopt, std::nullopt, true},
    {"\"1e\"", std::nullopt, std::nullopt, true},
    {"\"x\"", std::nullopt, std::nullopt, true},
    {"\"false\"", std::nullopt, std::nullopt, true},
    {"\"0x10\"", std::nullopt, std::nullopt, true},
    {"\"inf\"", std::nullopt, std::nullopt, true},
    {"\"\"", std::nullopt, std::nullopt, false},
    {"\"  \"", std::nullopt, std::nullopt, true},
    {"\"99999999999999999999\"", 1e20, std::nullopt, true},
    {"1e300", 1e300, std::nullopt, true},
    {"18446744073709551615", 18446744073709551615.0, std::nullopt, true},
    {"null", std::nullopt, std::nullopt, false},
    {"[]", std::nullopt, std::nullopt, false},
    {"[0]", std::nullopt, std::nullopt, true},
    {"{}", std::nullopt, std::nullopt, false},
    {"{\"a\":1}", std::nullopt, std::nullopt, true},
};

TEST(Convert, PayloadConversionsTable) {
    for (const auto& c : kCases) {
        // The row's text is parsed as JSON first, so "\"3\"" is a JSON string while "3" is a
        // number.
        const ojson v = ojson::parse(c.json);
        EXPECT_EQ(to_float(v), c.as_float) << c.json;
        EXPECT_EQ(to_int(v), c.as_int) << c.json;
        EXPECT_EQ(truthy(v), c.truth) << c.json;
    }
}

// A default-constructed ojson is null and, like text, yields nullopt.
TEST(Convert, NumberOrBoolRefusesText) {
    EXPECT_EQ(number_or_bool(ojson::parse("true")), 1.0);
    EXPECT_EQ(number_or_bool(ojson::parse("3")), 3.0);
    EXPECT_EQ(number_or_bool(ojson::parse("\"0.5\"")), std::nullopt);
    EXPECT_EQ(number_or_bool(ojson()), std::nullopt);
}

// Top-level strings lose their quotes, while nested strings use single quotes unless they contain
// one. Reals keep ".0", large reals switch to "e+" form, and true and null become True and None.
TEST(Convert, TextFormIsPythonStr) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"d1\"", "d1"},          {"5", "5"},       {"5.0", "5.0"},         {"1e16", "1e+16"},
        {"true", "True"},            {"null", "None"}, {"[1, \"a\", null]", "[1, 'a', None]"},
        {"{\"k\": \"it's\"}", "{'k': \"it's\"}"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(to_text(ojson::parse(json)), text) << json;
}

// -9.3e18 lies below the smallest long long (about -9.22e18), so it is rejected like infinity and
// NaN rather than wrapping.
TEST(Convert, NonFiniteRealFailsAsInteger) {
    EXPECT_EQ(to_int(ojson(std::numeric_limits<double>::infinity())), std::nullopt);
    EXPECT_EQ(to_int(ojson(std::nan(""))), std::nullopt);
    EXPECT_EQ(to_int(ojson(-9.3e18)), std::nullopt);
}

}  // namespace
}  // namespace nimbrel
