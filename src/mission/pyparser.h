#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mission/pytoken.h"

namespace nimbrel::mission {

// Node kinds, named as in Python's abstract grammar.
enum class Kind : uint8_t {
    // expressions
    Name, Constant, List, Tuple, Call, Starred, Attribute, Subscript, UnaryOp, BinOp, BoolOp, Compare, IfExp,
    Lambda, Dict, Set, ListComp, SetComp, DictComp, GeneratorExp, Await, Yield, YieldFrom, NamedExpr, JoinedStr,
    Slice,
    // statements
    Expr, Assign, AugAssign, AnnAssign, For, AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, Assert,
    Import, ImportFrom, Global, Nonlocal, Pass, Break, Continue, Return, Delete, FunctionDef, AsyncFunctionDef,
    ClassDef,
};

const char* kind_name(Kind k);

enum class ConstKind : uint8_t { Str, Bytes, Int, Float, Complex, True, False, None, Ellipsis };

// A parsed node. Children are kept only where the validator or the target
// rules look at them: Tuple/List elements, the Starred value, a Call's callee,
// arguments and keywords, and an expression statement's value.
struct Node {
    Kind kind;
    int line = 0, col = 0;
    bool parens = false;
    ConstKind ckind = ConstKind::None;
    uint32_t tok_first = 0, tok_last = 0;  // Constant: its tokens (strings may be several)
    std::string name;                      // Name: identifier
    std::vector<int> kids;                 // see above; for Call, kids[0] is the callee
    std::vector<std::pair<std::string, int>> keywords;  // Call: name ("" for **) and value
};

struct ParsedModule {
    std::vector<Node> nodes;
    std::vector<int> body;  // statement nodes
    std::vector<Token> tokens;
};

// Parses a whole module with the Python 3.10 grammar; throws SyntaxError.
// Recursion is bounded, so hostile nesting ends in a SyntaxError too.
ParsedModule parse_module(std::string_view source);

// The value of a string Constant made of tokens [first, last] (escapes
// decoded; adjacent literals joined), and of a number Constant.
std::string decode_string_constant(std::string_view source, const std::vector<Token>& tokens, uint32_t first,
                                   uint32_t last);

}  // namespace nimbrel::mission
