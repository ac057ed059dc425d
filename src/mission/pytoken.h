#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::mission {

// A syntax error with the 1-based line the parser places it at.
struct SyntaxError : std::runtime_error {
    SyntaxError(int line_, const std::string& msg) : std::runtime_error(msg), line(line_) {}
    int line;
};

enum class Tok : uint8_t {
    Name,
    Number,
    String,
    Op,
    Newline,
    Indent,
    Dedent,
    EndMarker,
    Error,  // the tokenizer stopped here; `error` holds why
};

// Operators and delimiters, one id each.
enum class Op : uint8_t {
    None,
    LPar, RPar, LSqb, RSqb, LBrace, RBrace,
    Colon, Comma, Semi, Plus, Minus, Star, Slash, VBar, Amper, Less, Greater, Equal, Dot, Percent,
    Tilde, Circumflex, At,
    EqEqual, NotEqual, LessEqual, GreaterEqual, LeftShift, RightShift, DoubleStar, DoubleSlash,
    PlusEqual, MinEqual, StarEqual, SlashEqual, PercentEqual, AmperEqual, VBarEqual, CircumflexEqual,
    LeftShiftEqual, RightShiftEqual, DoubleStarEqual, DoubleSlashEqual, AtEqual,
    RArrow, Ellipsis, ColonEqual,
};

struct Token {
    Tok type;
    Op op = Op::None;
    uint32_t start = 0, end = 0;  // byte offsets into the source
    int line = 0, col = 0;        // start position
    int end_line = 0;
};

struct TokenStream {
    std::vector<Token> tokens;
    std::string error;  // set when the last token is Tok::Error
    int error_line = 0;
};

// Splits Python 3.10 source into tokens: indentation, line joining, all
// literal forms, operators. Stops at the first lexical error with an Error
// token carrying the message, as CPython reports it.
TokenStream tokenize(std::string_view source, int first_line = 1);

// Bracket nesting allowed by the tokenizer, as in CPython.
inline constexpr int kMaxParenLevel = 200;
inline constexpr int kMaxIndentLevel = 100;

}  // namespace nimbrel::mission
