#include "platform/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbrel {
namespace {

using ojson = nlohmann::ordered_json;

TEST(JsonText, IndentedLayoutMatchesPythonDumps) {
    ojson v;
    v["a"] = ojson::array();
    v["b"] = ojson::object();
    // Mixes a Latin letter, U+2028, an emoji outside the BMP, a quote, a backslash, a newline and
    // the control bytes 0x01 and 0x7f, each with its own escape in the expected text.
    v["c"] = ojson::array({1, 2.0, ojson{{"d", "\u00e9\u2028\U0001F600\"\\\n\x01\x7f"}}});
    v["e"] = std::numeric_limits<double>::infinity();
    v["f"] = nullptr;
    v["g"] = true;
    const char* expected =
        "{\n"
        "  \"a\": [],\n"
        "  \"b\": {},\n"
        "  \"c\": [\n"
        "    1,\n"
        "    2.0,\n"
        "    {\n"
        "      \"d\": \"\\u00e9\\u2028\\ud83d\\ude00\\\"\\\\\\n\\u0001\\u007f\"\n"
        "    }\n"
        "  ],\n"
        "  \"e\": Infinity,\n"
        "  \"f\": null,\n"
        "  \"g\": true\n"
        "}";
    // Indent 2; empty arrays and objects stay on one line as [] and {}.
    EXPECT_EQ(json_text(v, 2), expected);
}

TEST(JsonText, KeyOrderFloatsAndCompactForm) {
    ojson v;
    v["z"] = ojson::array({1, 2.5, 80.0, 1e15, 1e16, -0.0, 1e-05});
    v["a"] = "x";
    // With no indent argument the output is compact. 1e15 is still written out in full with ".0",
    // while 1e16 switches to exponent form.
    EXPECT_EQ(json_text(v), "{\"z\": [1, 2.5, 80.0, 1000000000000000.0, 1e+16, -0.0, 1e-05], \"a\": \"x\"}");
    EXPECT_EQ(json_text(ojson::array({ojson::array(), 3}), 4), "[\n    [],\n    3\n]");
}

TEST(JsonText, MalformedUtf8BecomesReplacementCharacter) {
    // Each invalid byte, including the unfinished lead byte at the end, becomes one U+FFFD.
    EXPECT_EQ(json_text(ojson(std::string("a\xff" "b\xc3"))), "\"a\\ufffdb\\ufffd\"");
    // An encoded surrogate is rejected byte by byte, so three bytes give three replacement
    // characters.
    EXPECT_EQ(json_text(ojson(std::string("\xed\xa0\x80"))), "\"\\ufffd\\ufffd\\ufffd\"");  // lone surrogate
}

}  // namespace
}  // namespace nimbrel
