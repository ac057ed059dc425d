/*
 * Drives the mission script validator with a table of small scripts and a few targeted checks.
 * verdict turns each call into a string, either "ok" or the refusal text, so a table row can name
 * an exact message or just "syntax" for any syntax error. The targeted tests fix the order of
 * checks: a NUL byte comes before everything, any syntax error anywhere beats any refusal, and
 * deep nesting is reported as a syntax error. An accepted script yields a MissionModule whose
 * nodes hold the parsed values.
 */
#include "mission/validator.h"

#include <gtest/gtest.h>

namespace nimbrel::mission {
namespace {

// What the validator says of a script: "ok" or the refusal message.
std::string verdict(const std::string& source) {
    // Any exception other than AlgorithmValidationError propagates and fails the test.
    try {
        validate_algorithm_source(source, mission_api_names());
        return "ok";
    } catch (const AlgorithmValidationError& e) {
        return e.what();
    }
}

// rfind starting from position 0 can only match at the start, so this is a prefix test.
bool is_syntax_error(const std::string& v) { return v.rfind("syntax error: line ", 0) == 0; }

struct Case {
    const char* source;
    const char* expected;  // "ok", "syntax", or the exact message
};

// Rows go from accepted scripts, to refusals by construct kind, to syntax errors. Some rows pin
// the order of checks: -1 as a number is a refused UnaryOp while the string '-1' passes; an
// unknown function is named before its bad argument; a bad positional argument is reported before
// **kwargs; and a Starred positional wins over a keyword written before it. Empty source and
// comment-only source are both accepted.
const Case kCases[] = {
    // accepted
    {"arm()\ntakeoff(0.5)\ngoto(1.0, 0.5, z=0.8)\nlog('battery', get_battery('d1'))\n", "ok"},
    {"wait(2); land()", "ok"},
    {"# nothing but comments\n\n# here\n", "ok"},
    {"", "ok"},
    {"'''docstring'''\n42\nTrue\nNone\narm\n", "ok"},
    {"[arm(), land()]\n(1, 'two', 3.0)", "ok"},
    {"log(True, None, 1.5, 'x', [1, (2, 3)])", "ok"},
    {"log(\"d\" 'a' '''b''' r'\\c' u'd', 0x1F, 0o17, 0b101, 1_000, 1e-3, .5, 5.)", "ok"},
    {"log(arm)", "ok"},
    {"(arm)()", "ok"},
    {"print('x', sep='')", "ok"},
    {"arm()\r\nland()\r\n", "ok"},
    {"arm()\rland()\r", "ok"},
    {"goto('-1', 0, 1)", "ok"},
    {"log(x=1, y=2)", "ok"},
    {"goto(1,\n     2,\n     3)\n", "ok"},
    {"log('a' \\\n    'b')", "ok"},
    // refused constructs, by kind
    {"x = 1", "Assign is not allowed in uploaded algorithms"},
    {"x += 1", "AugAssign is not allowed in uploaded algorithms"},
    {"x: int = 1", "AnnAssign is not allowed in uploaded algorithms"},
    {"if True: arm()", "If is not allowed in uploaded algorithms"},
    {"for i in (1, 2): arm()", "For is not allowed in uploaded algorithms"},
    {"while False: pass", "While is not allowed in uploaded algorithms"},
    {"import os", "Import is not allowed in uploaded algorithms"},
    {"from os import path", "ImportFrom is not allowed in uploaded algorithms"},
    {"def f(): pass", "FunctionDef is not allowed in uploaded algorithms"},
    {"async def f(): pass", "AsyncFunctionDef is not allowed in uploaded algorithms"},
    {"class A: pass", "ClassDef is not allowed in uploaded algorithms"},
    {"return 1", "Return is not allowed in uploaded algorithms"},
    {"break", "Break is not allowed in uploaded algorithms"},
    {"continue", "Continue is not allowed in uploaded algorithms"},
    {"nonlocal x", "Nonlocal is not allowed in uploaded algorithms"},
    {"global x", "Global is not allowed in uploaded algorithms"},
    {"pass", "Pass is not allowed in uploaded algorithms"},
    {"del x", "Delete is not allowed in uploaded algorithms"},
    {"assert x", "Assert is not allowed in uploaded algorithms"},
    {"raise", "Raise is not allowed in uploaded algorithms"},
    {"try:\n    arm()\nfinally:\n    land()", "Try is not allowed in uploaded algorithms"},
    {"with a: pass", "With is not allowed in uploaded algorithms"},
    {"match x:\n    case 1: pass", "Match is not allowed in uploaded algorithms"},
    {"await arm()", "Await is not allowed in uploaded algorithms"},
    {"yield", "Yield is not allowed in uploaded algorithms"},
    {"yield from x", "YieldFrom is not allowed in uploaded algorithms"},
    {"goto(-1, 0, 1)", "UnaryOp is not allowed in uploaded algorithms"},
    {"log(1 + 2)", "BinOp is not allowed in uploaded algorithms"},
    {"log(a and b)", "BoolOp is not allowed in uploaded algorithms"},
    {"log(1 < 2)", "Compare is not allowed in uploaded algorithms"},
    {"log(1 if 2 else 3)", "IfExp is not allowed in uploaded algorithms"},
    {"log(lambda: 1)", "Lambda is not allowed in uploaded algorithms"},
    {"log({})", "Dict is not allowed in uploaded algorithms"},
    {"log({1})", "Set is not allowed in uploaded algorithms"},
    {"log([i for i in (1,)])", "ListComp is not allowed in uploaded algorithms"},
    {"log({i for i in (1,)})", "SetComp is not allowed in uploaded algorithms"},
    {"log({i: i for i in (1,)})", "DictComp is not allowed in uploaded algorithms"},
    {"log(i for i in (1,))", "GeneratorExp is not allowed in uploaded algorithms"},
    {"(log := 1)", "NamedExpr is not allowed in uploaded algorithms"},
    {"log(f'{1}')", "JoinedStr is not allowed in uploaded algorithms"},
    {"log('a' f'b')", "JoinedStr is not allowed in uploaded algorithms"},
    {"log(arm.x)", "Attribute is not allowed in uploaded algorithms"},
    {"log(arm[0])", "Subscript is not allowed in uploaded algorithms"},
    {"goto(*[1, 2, 3])", "Starred is not allowed in uploaded algorithms"},
    {"goto(**{'x': 1})", "**kwargs are not allowed"},
    {"log(...)", "only strings, numbers, booleans and null are allowed"},
    {"log(1j)", "only strings, numbers, booleans and null are allowed"},
    {"log(b'x')", "only strings, numbers, booleans and null are allowed"},
    {"drone.arm()", "only direct mission API calls are allowed"},
    {"arm()()", "only direct mission API calls are allowed"},
    {"f[0]()", "only direct mission API calls are allowed"},
    {"open('x')", "function 'open' is not allowed"},
    {"goto(x, 1, 2)", "name 'x' is not allowed"},
    {"foo(1 + 2)", "function 'foo' is not allowed"},
    {"arm(1 + 2, **k)", "BinOp is not allowed in uploaded algorithms"},
    {"log(a=x, *b)", "Starred is not allowed in uploaded algorithms"},  // positional first
    // syntax errors
    {"arm(); x = 1; land(", "syntax"},
    {"takeoff(z=1.0, z=2.0)", "syntax"},
    {"takeoff(__debug__=1)", "syntax"},
    {"  arm()", "syntax"},
    {"goto(z=1, 2)", "syntax"},
    {"log(0777)", "syntax"},
    {"log(b'x' 'y')", "syntax"},
    {"log((1, 2]", "syntax"},
    {"log(1abc)", "syntax"},
    {"print 'x'", "syntax"},
    {"log(a[*b])", "syntax"},
    {"def f(*a: *b): pass", "syntax"},
    {"log(a[(*b,)])", "Subscript is not allowed in uploaded algorithms"},
    {"try:\n    pass\nexcept* E:\n    pass", "syntax"},
    {"log(f'{}')", "syntax"},
    {"log('\\x4')", "syntax"},
    {"x := 1", "syntax"},
    {"f() = 1", "syntax"},
    {"del f()", "syntax"},
    {"if x:\npass", "syntax"},
    {"def f(a=1, b): pass", "syntax"},
    {"log('unterminated)", "syntax"},
    {"arm()\n\tland()", "syntax"},
    {"x = 1\n€ = 2", "syntax"},
};

TEST(Validator, ExamplesTable) {
    // Every row runs even after a failure, and the source is printed beside the mismatch.
    for (const auto& c : kCases) {
        const std::string v = verdict(c.source);
        // "syntax" rows accept any line number and wording; other rows need the text exactly.
        if (std::string(c.expected) == "syntax")
            EXPECT_TRUE(is_syntax_error(v)) << c.source << "\n  -> " << v;
        else
            EXPECT_EQ(v, c.expected) << c.source;
    }
}

TEST(Validator, SyntaxErrorsWinOverEarlierRefusals) {
    EXPECT_EQ(verdict("x = 1\narm()\nland("), "syntax error: line 3: '(' was never closed");
    EXPECT_EQ(verdict("arm()\nlog(1)\n  land()"), "syntax error: line 3: unexpected indent");
    EXPECT_EQ(verdict("arm()\ntakeoff(z=1.0,\n        z=2.0)"), "syntax error: line 3: keyword argument repeated: z");
}

TEST(Validator, NulIsRefusedFirst) {
    // The length 11 keeps the NUL and the unclosed tail in the string; the NUL message still wins
    // over the syntax error that follows it.
    EXPECT_EQ(verdict(std::string("arm()\0x = (", 11)), "script contains a NUL character");
}

// Each input nests far past a usable depth: brackets, calls, unary minus and ~, chains of not and
// lambda, and parentheses inside an f-string field. All of them must come back as syntax errors.
TEST(Validator, HostileNestingIsAnErrorNotACrash) {
    const std::string brackets(100000, '(');
    EXPECT_TRUE(is_syntax_error(verdict(brackets))) << verdict(brackets);
    std::string calls;
    for (int i = 0; i < 10000; ++i) calls += "log(";
    calls += "1";
    for (int i = 0; i < 10000; ++i) calls += ")";
    EXPECT_TRUE(is_syntax_error(verdict(calls)));
    EXPECT_TRUE(is_syntax_error(verdict("log(" + std::string(100000, '-') + "1)")));
    EXPECT_TRUE(is_syntax_error(verdict("log(" + std::string(50000, '~') + "1)")));
    std::string nots = "log(";
    for (int i = 0; i < 30000; ++i) nots += "not ";
    EXPECT_TRUE(is_syntax_error(verdict(nots + "1)")));
    std::string lambdas;
    for (int i = 0; i < 30000; ++i) lambdas += "lambda: ";
    // The lambda chain nests expressions without any brackets at all.
    EXPECT_TRUE(is_syntax_error(verdict(lambdas + "1")));
    std::string nested_f = "log(f'{";
    for (int i = 0; i < 150; ++i) nested_f += "(";
    EXPECT_TRUE(is_syntax_error(verdict(nested_f + "}')")));
    // 100 levels stay legal, as in CPython.
    EXPECT_EQ(verdict("log" + std::string(100, '(') + "1" + std::string(100, ')')), "ok");
}

// Hex 0x10 is stored as 16, the adjacent literals 'a\n' and "b" join into one text, a bare name
// inside a tuple stays a Name node, and the 30-digit integer is flagged int_is_big with its digits
// kept in text.
TEST(Validator, AcceptedTreeCarriesTheValues) {
    const MissionModule m = validate_algorithm_source(
        "goto(1, 2.5, z=0x10)\nlog('a\\n' \"b\", [True, None], (arm,))\n"
        "log(123456789012345678901234567890)",
        mission_api_names());
    ASSERT_EQ(m.body.size(), 3u);
    const MissionNode& go = m.body[0];
    EXPECT_EQ(go.type, MissionNode::Type::Call);
    EXPECT_EQ(go.text, "goto");
    // Positional arguments go to items and keyword arguments to keywords, so goto has two items
    // and one keyword.
    ASSERT_EQ(go.items.size(), 2u);
    EXPECT_EQ(go.items[0].int_value, 1);
    EXPECT_EQ(go.items[1].float_value, 2.5);
    ASSERT_EQ(go.keywords.size(), 1u);
    EXPECT_EQ(go.keywords[0].name, "z");
    EXPECT_EQ(go.keywords[0].value.int_value, 16);
    const MissionNode& log = m.body[1];
    // After joining, log's first argument is a single string node.
    EXPECT_EQ(log.items[0].text, "a\nb");
    EXPECT_EQ(log.items[1].type, MissionNode::Type::List);
    EXPECT_TRUE(log.items[1].items[0].bool_value);
    EXPECT_EQ(log.items[1].items[1].type, MissionNode::Type::None);
    EXPECT_EQ(log.items[2].type, MissionNode::Type::Tuple);
    EXPECT_EQ(log.items[2].items[0].type, MissionNode::Type::Name);
    EXPECT_TRUE(m.body[2].items[0].int_is_big);
    EXPECT_EQ(m.body[2].items[0].text, "123456789012345678901234567890");
}

TEST(Validator, CustomAllowedSet) {
    // The given names replace the mission API list, so arm is refused here.
    AlgorithmSourceValidator v({"hop"});
    EXPECT_NO_THROW(v.validate("hop()"));
    EXPECT_THROW(v.validate("arm()"), AlgorithmValidationError);
}

}  // namespace
}  // namespace nimbrel::mission
