// A recursive-descent parser for the Python 3.10 grammar. It decides exactly
// whether a text is valid Python 3.10 and names the kind of every construct;
// it keeps children only where the mission validator needs them.
#include "mission/pyparser.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace nimbrel::mission {

// Returns the display name of a Kind by using the enum's integer value as an index, so this array
// must list names in exactly the order Kind declares its enumerators. named_expression uses it to
// name the offending expression in its ':=' error.
const char* kind_name(Kind k) {
    static const char* names[] = {
        "Name", "Constant", "List", "Tuple", "Call", "Starred", "Attribute", "Subscript", "UnaryOp", "BinOp",
        "BoolOp", "Compare", "IfExp", "Lambda", "Dict", "Set", "ListComp", "SetComp", "DictComp", "GeneratorExp",
        "Await", "Yield", "YieldFrom", "NamedExpr", "JoinedStr", "Slice", "Expr", "Assign", "AugAssign",
        "AnnAssign", "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match", "Raise", "Try", "Assert",
        "Import", "ImportFrom", "Global", "Nonlocal", "Pass", "Break", "Continue", "Return", "Delete",
        "FunctionDef", "AsyncFunctionDef", "ClassDef",
    };
    return names[static_cast<int>(k)];
}

namespace {

// Limit on nesting counted by Depth guards; going past it throws a SyntaxError instead of
// recursing further. compile_fstring_expr copies the current depth into its sub-parser, so fields
// inside f-strings count toward the same limit.
constexpr int kMaxDepth = 1000;

// Keyword ids, computed once per token by the Parser constructor; NotKeyword covers identifiers
// and every non-Name token. 'match' and 'case' are not listed, so they stay ordinary names and are
// recognised by their text only where a match statement fits.
enum class Kw : uint8_t {
    NotKeyword,
    False_,
    None_,
    True_,
    And_,
    As_,
    Assert_,
    Async_,
    Await_,
    Break_,
    Class_,
    Continue_,
    Def_,
    Del_,
    Elif_,
    Else_,
    Except_,
    Finally_,
    For_,
    From_,
    Global_,
    If_,
    Import_,
    In_,
    Is_,
    Lambda_,
    Nonlocal_,
    Not_,
    Or_,
    Pass_,
    Raise_,
    Return_,
    Try_,
    While_,
    With_,
    Yield_,
};

// Keyword id of an identifier: a switch on length, then one comparison.
Kw keyword_id(std::string_view s) {
    static const std::pair<const char*, Kw> table[] = {
        {"False", Kw::False_},
        {"None", Kw::None_},
        {"True", Kw::True_},
        {"and", Kw::And_},
        {"as", Kw::As_},
        {"assert", Kw::Assert_},
        {"async", Kw::Async_},
        {"await", Kw::Await_},
        {"break", Kw::Break_},
        {"class", Kw::Class_},
        {"continue", Kw::Continue_},
        {"def", Kw::Def_},
        {"del", Kw::Del_},
        {"elif", Kw::Elif_},
        {"else", Kw::Else_},
        {"except", Kw::Except_},
        {"finally", Kw::Finally_},
        {"for", Kw::For_},
        {"from", Kw::From_},
        {"global", Kw::Global_},
        {"if", Kw::If_},
        {"import", Kw::Import_},
        {"in", Kw::In_},
        {"is", Kw::Is_},
        {"lambda", Kw::Lambda_},
        {"nonlocal", Kw::Nonlocal_},
        {"not", Kw::Not_},
        {"or", Kw::Or_},
        {"pass", Kw::Pass_},
        {"raise", Kw::Raise_},
        {"return", Kw::Return_},
        {"try", Kw::Try_},
        {"while", Kw::While_},
        {"with", Kw::With_},
        {"yield", Kw::Yield_},
    };
    // Keywords run from two letters ('as', 'if') to eight ('continue', 'nonlocal'), so any other
    // length is rejected before the table is scanned.
    if (s.size() < 2 || s.size() > 8) return Kw::NotKeyword;
    const char c = s[0];
    // Every keyword starts with a lowercase letter from a to y or with the capital F, N or T of
    // False, None and True, so any other first character cannot match.
    if (!((c >= 'a' && c <= 'y') || c == 'F' || c == 'N' || c == 'T')) return Kw::NotKeyword;
    // Linear scan that compares first character and length before the bytes: 'in' matches only the
    // two-letter entry starting with 'i' whose bytes agree, while 'int' fails the length test
    // against 'in', 'if' and 'is'.
    for (const auto& [text, id] : table)
        if (text[0] == c && std::strlen(text) == s.size() && std::memcmp(text, s.data(), s.size()) == 0) return id;
    return Kw::NotKeyword;
}

// call_arguments uses this to reject a keyword used as an argument name, e.g. 'f(True=1)' fails
// with 'cannot assign to True'.
bool is_keyword(std::string_view s) { return keyword_id(s) != Kw::NotKeyword; }

// Chooses how check_target treats a target. Store accepts nested tuples, lists and starred items;
// Del accepts tuples and lists but not starred items; Single (augmented assignment) and Annotated
// accept only a name, attribute or subscript. The mode also chooses the wording of the error.
enum class Target { Store, Del, Single, Annotated };

// Each grammar rule is a method that consumes tokens through advance and returns the index of the
// node it made in nodes_, or of its only operand when no wrapping node is needed. Errors are
// thrown as SyntaxError. The speculative rules (the parenthesised with form and the match
// statement) restore pos_ and truncate nodes_ when an attempt fails.
class Parser {
public:
    // Takes the token vector and the tokenizer's deferred error message. That message is reported
    // only when parsing reaches the Error token. Keyword ids are precomputed in kw_, which is
    // parallel to toks_, so kw_at(k) and tok(k) describe the same token.
    Parser(std::string_view src, TokenStream ts, std::vector<Node>* nodes)
        : src_(src), toks_(std::move(ts.tokens)), error_(std::move(ts.error)), error_line_(ts.error_line),
          nodes_(*nodes) {
        kw_.reserve(toks_.size());
        for (const Token& t : toks_)
            kw_.push_back(t.type == Tok::Name ? keyword_id(text(t)) : Kw::NotKeyword);
        // The reserve is only a capacity guess of about one node per two tokens. Indices stay
        // valid when the vector grows, but a Node reference from node() must not be held across a
        // later make(), since push_back may reallocate.
        nodes_.reserve(toks_.size() / 2 + 8);
    }

    std::vector<int> file();
    int fstring_expression();  // "(expr)" wrapped: star_expressions then end
    // Moves the token vector out, so the parser must not read tokens after this. parse_module
    // calls it only after file() returns, and the tok_first/tok_last indices of constants point
    // into this vector.
    std::vector<Token> take_tokens() { return std::move(toks_); }

private:
    // ---- token helpers ----
    const Token& tok(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
    // Slice of src_ given by the token's byte offsets; the view is valid only while the source
    // buffer is alive.
    std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
    bool at_op(Op o, size_t k = 0) const { return tok(k).type == Tok::Op && tok(k).op == o; }
    // Clamps the index as tok does, so a lookahead past the end sees the last token again instead
    // of reading out of bounds.
    Kw kw_at(size_t k) const { return kw_[std::min(pos_ + k, kw_.size() - 1)]; }
    bool at_kw(Kw kw, size_t k = 0) const { return tok(k).type == Tok::Name && kw_at(k) == kw; }
    // A usable identifier is a Name token that is not a keyword; 'match', 'case' and '_' pass
    // because they are not in the keyword table.
    bool at_name(size_t k = 0) const { return tok(k).type == Tok::Name && kw_at(k) == Kw::NotKeyword; }
    bool at(Tok t, size_t k = 0) const { return tok(k).type == t; }
    // Never moves past the last token, so loops that stop at EndMarker or Error keep seeing that
    // token rather than running off the vector.
    void advance() {
        if (pos_ + 1 < toks_.size()) ++pos_;
    }

    [[noreturn]] void fail(const std::string& msg) { fail_at(tok().line, msg); }
    [[noreturn]] void fail_at(int line, const std::string& msg) { throw SyntaxError(line, msg); }
    // Chooses the message from the current token: a tokenizer error is reported with its own text
    // and line, a stray Indent or Dedent gets an indentation message, and any other token gets
    // 'invalid syntax'.
    [[noreturn]] void unexpected() {
        const Token& t = tok();
        if (t.type == Tok::Error) fail_at(error_line_, error_);
        if (t.type == Tok::Indent) fail("unexpected indent");
        if (t.type == Tok::Dedent) fail("unindent does not match any outer indentation level");
        fail("invalid syntax");
    }
    void expect_op(Op o) {
        if (!at_op(o)) unexpected();
        advance();
    }
    void expect_kw(Kw kw) {
        if (!at_kw(kw)) unexpected();
        advance();
    }
    std::string expect_name() {
        if (!at_name()) unexpected();
        std::string n(text(tok()));
        advance();
        return n;
    }

    // Scoped guard that counts recursion in the rules that can nest without bound (expression,
    // inversion, factor, atom, pattern, closed_pattern, star_target). The destructor lowers the
    // count again when a SyntaxError unwinds through the rule.
    struct Depth {
        explicit Depth(Parser& p) : p_(p) {
            if (++p_.depth_ > kMaxDepth) p_.fail("too many nested expressions");
        }
        ~Depth() { --p_.depth_; }
        Parser& p_;
    };

    // Appends a node that carries a token's line and column and returns its index. Children are
    // stored as indices, not pointers, because the vector can reallocate.
    int make(Kind k, const Token& at) {
        Node n;
        n.kind = k;
        n.line = at.line;
        n.col = at.col;
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size() - 1);
    }
    Node& node(int i) { return nodes_[static_cast<size_t>(i)]; }

    // ---- statements ----
    void statements_until(Tok end, std::vector<int>* out);
    void statement(std::vector<int>* out);
    void simple_stmts(std::vector<int>* out);
    int simple_stmt();
    int expression_statement();
    void block();
    // Shared tail of if, while, for and try: the 'else' clause is optional, and when it is present
    // its body is a full block.
    void optional_else() {
        if (!at_kw(Kw::Else_)) return;
        advance();
        block();
    }
    bool compound_stmt(std::vector<int>* out);
    int if_stmt();
    int while_stmt();
    int for_stmt(bool is_async, const Token& start);
    int with_stmt(bool is_async, const Token& start);
    int try_stmt();
    int function_def(bool is_async, const Token& start);
    int class_def();
    bool try_match_stmt(std::vector<int>* out);
    int import_stmt();
    void params(Op close, bool annotations);
    void dotted_name();

    // ---- patterns ----
    void patterns();
    void pattern();
    void or_pattern();
    void closed_pattern();
    void sequence_items(Op close);
    void signed_number_pattern(bool allow_complex);
    bool capture_target_ok() const;
    void name_or_attr(bool* dotted);

    // ---- expressions ----
    int star_expressions();
    int star_expression();
    int starred();
    int star_named_expression();
    int named_expression();
    int expression();
    int yield_expr();
    int lambdef();
    int bool_chain(Kw op, int (Parser::*next)());
    int disjunction();
    int conjunction();
    int inversion();
    int comparison();
    int bitwise_or();
    int bitwise_xor();
    int bitwise_and();
    int shift_expr();
    int sum();
    int term();
    int factor();
    int power();
    int await_primary();
    int primary();
    int atom();
    int strings();
    int paren_atom(const Token& open);
    int list_atom(const Token& open);
    int brace_atom(const Token& open);
    void slices();
    void for_if_clauses();
    void call_arguments(int call, Op close, bool allow_genexp = true);
    int star_targets();
    int star_target();

    void check_target(int n, Target mode);
    void check_string(const Token& t, bool* is_bytes, bool* is_f);
    void check_fstring(std::string_view body, bool raw, int line, int recurse);
    size_t fstring_scan(std::string_view body, size_t i, bool raw, int line, int recurse);
    void fstring_expr(std::string_view body, size_t* i, bool raw, int line, int recurse);
    void compile_fstring_expr(std::string_view expr, int line);

    std::string_view src_;
    std::vector<Token> toks_;
    std::vector<Kw> kw_;
    std::string error_;
    int error_line_ = 0;
    std::vector<Node>& nodes_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// ---------------------------------------------------------------- statements

std::vector<int> Parser::file() {
    // The module body is every statement up to EndMarker. Only the indices of top-level statements
    // are returned; nested blocks are parsed so they are validated, but their statement lists are
    // dropped.
    std::vector<int> body;
    statements_until(Tok::EndMarker, &body);
    return body;
}

// The EndMarker check matters only when `end` is Dedent: reaching the end of the stream inside a
// block is reported through unexpected().
void Parser::statements_until(Tok end, std::vector<int>* out) {
    while (!at(end)) {
        if (at(Tok::EndMarker)) unexpected();
        statement(out);
    }
}

// compound_stmt must run first. It claims lines that start with a decorator or a compound keyword
// and tries 'match' speculatively; anything it declines is a line of simple statements.
void Parser::statement(std::vector<int>* out) {
    if (compound_stmt(out)) return;
    simple_stmts(out);
}

// Parses 'a; b; c' on one logical line, pushing one node per statement. A trailing ';' before the
// NEWLINE is accepted, so 'x = 1;' yields a single Assign. The line must end in NEWLINE, which is
// consumed.
void Parser::simple_stmts(std::vector<int>* out) {
    for (;;) {
        out->push_back(simple_stmt());
        if (at_op(Op::Semi)) {
            advance();
            if (at(Tok::Newline)) break;
            continue;
        }
        break;
    }
    if (!at(Tok::Newline)) unexpected();
    advance();
}

// Parses ':' followed by either an indented suite (NEWLINE INDENT statements DEDENT) or simple
// statements on the same line, as in 'if x: pass'. The body's nodes are created but are not linked
// to the parent statement.
void Parser::block() {
    expect_op(Op::Colon);
    if (at(Tok::Newline)) {
        advance();
        // A tokenizer error where the Indent should be is reported with its own message instead of
        // the missing-block one.
        if (!at(Tok::Indent)) {
            if (at(Tok::Error)) unexpected();
            fail("expected an indented block");
        }
        advance();
        std::vector<int> body;
        statements_until(Tok::Dedent, &body);
        // Consumes the Dedent that stopped statements_until.
        advance();
        return;
    }
    std::vector<int> body;
    simple_stmts(&body);
}

bool Parser::compound_stmt(std::vector<int>* out) {
    // The first token, '@' or 'async' included, becomes the node position, so a decorated def
    // records the line of its first '@'.
    const Token start = tok();
    if (at_op(Op::At)) {
        // Each decorator is '@' named_expression NEWLINE; after the decorators only def, async def
        // or class may follow.
        while (at_op(Op::At)) {
            advance();
            named_expression();
            if (!at(Tok::Newline)) unexpected();
            advance();
        }
        if (at_kw(Kw::Def_)) out->push_back(function_def(false, start));
        else if (at_kw(Kw::Async_) && at_kw(Kw::Def_, 1)) {
            advance();
            out->push_back(function_def(true, start));
        } else if (at_kw(Kw::Class_)) out->push_back(class_def());
        else unexpected();
        return true;
    }
    // Each comma expression pushes the statement's node and returns true in a single statement.
    if (at_kw(Kw::Def_)) return out->push_back(function_def(false, start)), true;
    if (at_kw(Kw::Class_)) return out->push_back(class_def()), true;
    if (at_kw(Kw::If_)) return out->push_back(if_stmt()), true;
    if (at_kw(Kw::While_)) return out->push_back(while_stmt()), true;
    if (at_kw(Kw::For_)) return out->push_back(for_stmt(false, start)), true;
    if (at_kw(Kw::With_)) return out->push_back(with_stmt(false, start)), true;
    if (at_kw(Kw::Try_)) return out->push_back(try_stmt()), true;
    // After 'async' only def, for or with are valid. 'async' is consumed here, which is why the
    // callers get `start` to record its position.
    if (at_kw(Kw::Async_)) {
        advance();
        if (at_kw(Kw::Def_)) return out->push_back(function_def(true, start)), true;
        if (at_kw(Kw::For_)) return out->push_back(for_stmt(true, start)), true;
        if (at_kw(Kw::With_)) return out->push_back(with_stmt(true, start)), true;
        unexpected();
    }
    // 'match' is not a keyword, so a Name with that text starts a speculative parse. If that parse
    // fails, false lets simple_stmts read 'match' as an ordinary name, e.g. 'match = 3'.
    if (tok().type == Tok::Name && text(tok()) == "match") return try_match_stmt(out);
    return false;
}

// Conditions are named expressions, so both 'if n := f():' and 'if (n := f()):' parse. The elif
// chain and the optional else are consumed under the same If node.
int Parser::if_stmt() {
    const int n = make(Kind::If, tok());
    advance();
    named_expression();
    block();
    while (at_kw(Kw::Elif_)) {
        advance();
        named_expression();
        block();
    }
    optional_else();
    return n;
}

int Parser::while_stmt() {
    const int n = make(Kind::While, tok());
    advance();
    named_expression();
    block();
    optional_else();
    return n;
}

// Targets are parsed by star_targets so that 'in' ends them instead of being read as a comparison.
// The iterable is star_expressions, which allows 'for x in a, b:'.
int Parser::for_stmt(bool is_async, const Token& start) {
    const int n = make(is_async ? Kind::AsyncFor : Kind::For, start);
    expect_kw(Kw::For_);
    star_targets();
    expect_kw(Kw::In_);
    star_expressions();
    block();
    optional_else();
    return n;
}

int Parser::with_stmt(bool is_async, const Token& start) {
    const int n = make(is_async ? Kind::AsyncWith : Kind::With, start);
    expect_kw(Kw::With_);
    // One item: an expression, optionally followed by 'as' and a single target. The target must be
    // followed by ',', ')' or ':', so 'with a as b c:' is rejected at the 'c'.
    const auto with_item = [this] {
        expression();
        if (at_kw(Kw::As_)) {
            advance();
            star_target();
            if (!at_op(Op::Comma) && !at_op(Op::RPar) && !at_op(Op::Colon)) unexpected();
        }
    };
    if (at_op(Op::LPar)) {
        // Parenthesised items first; if that does not fit, the parenthesis
        // belongs to the first item's expression.
        const size_t save = pos_;
        // Resizing nodes_ back to this mark discards the nodes made by a failed attempt, so no
        // stored index points past the live nodes.
        const size_t mark = nodes_.size();
        bool ok = false;
        try {
            advance();
            for (;;) {
                with_item();
                if (at_op(Op::Comma)) {
                    advance();
                    if (at_op(Op::RPar)) break;
                    continue;
                }
                break;
            }
            // The parenthesised form holds only if ')' is directly followed by ':'. 'with (a, b):'
            // qualifies. In 'with (a) + b:' the ')' is followed by '+', so the attempt is dropped
            // and the '(' is read again as part of the first expression.
            if (at_op(Op::RPar) && at_op(Op::Colon, 1)) {
                advance();
                ok = true;
            }
        } catch (const SyntaxError&) {
        }
        // A syntax error inside the attempt is not final: the code falls through to the
        // unparenthesised reading, which reports its own error if it fails too.
        if (!ok) {
            pos_ = save;
            nodes_.resize(mark);
        } else {
            block();
            return n;
        }
    }
    // Unparenthesised items separated by commas. A trailing comma fails here, because a ',' must
    // be followed by another item.
    for (;;) {
        with_item();
        if (!at_op(Op::Comma)) break;
        advance();
    }
    block();
    return n;
}

// Any number of except clauses, then an else (only when at least one handler exists), then
// finally. A try with neither handlers nor finally fails; 'try: ... else:' also fails, because the
// else is not taken without handlers.
int Parser::try_stmt() {
    const int n = make(Kind::Try, tok());
    advance();
    block();
    bool handlers = false;
    while (at_kw(Kw::Except_)) {
        handlers = true;
        advance();
        // A bare 'except:' goes straight to the block. Otherwise the exception type is a plain
        // expression, so a tuple of types needs parentheses: 'except A, B:' fails at the comma.
        if (!at_op(Op::Colon)) {
            expression();
            if (at_kw(Kw::As_)) {
                advance();
                expect_name();
            }
        }
        block();
    }
    if (handlers) optional_else();
    if (at_kw(Kw::Finally_)) {
        advance();
        block();
    } else if (!handlers) {
        fail("expected 'except' or 'finally' block");
    }
    return n;
}

// The node is placed at `start`, which is the decorator or 'async' token when there is one.
// Parameters allow annotations and defaults, and an optional '-> expression' return annotation
// comes before the body.
int Parser::function_def(bool is_async, const Token& start) {
    const int n = make(is_async ? Kind::AsyncFunctionDef : Kind::FunctionDef, start);
    expect_kw(Kw::Def_);
    expect_name();
    expect_op(Op::LPar);
    params(Op::RPar, true);
    expect_op(Op::RPar);
    if (at_op(Op::RArrow)) {
        advance();
        expression();
    }
    block();
    return n;
}

// Base classes are parsed as call arguments into a throwaway Call node. This reuses the keyword
// and ordering checks and forbids a bare generator such as 'class C(x for x in y):'.
int Parser::class_def() {
    const int n = make(Kind::ClassDef, tok());
    expect_kw(Kw::Class_);
    expect_name();
    if (at_op(Op::LPar)) {
        advance();
        const int call = make(Kind::Call, tok());
        // -1 fills the callee slot kids[0], so the bases sit at kids[1..] as in a real Call;
        // anything reading this node must not treat -1 as a node index.
        node(call).kids.push_back(-1);
        call_arguments(call, Op::RPar, false);
        expect_op(Op::RPar);
    }
    block();
    return n;
}

// Parameters of a def (with annotations) or a lambda (without), up to `close`.
void Parser::params(Op close, bool annotations) {
    // slash, star and kwargs record which markers have been seen. seen_default keeps non-default
    // positional parameters from following defaulted ones. after_star counts keyword-only names
    // after '*', and bare_star marks a '*' with no name.
    bool slash = false, star = false, kwargs = false, seen_default = false;
    int positional = 0;
    bool bare_star = false;
    int after_star = 0;
    for (;;) {
        if (at_op(close)) break;
        if (kwargs) fail("arguments cannot follow var-keyword argument");
        // Rules for '/': it may appear once, before '*', and after at least one parameter, so 'def
        // f(/, a)' fails the third check.
        if (at_op(Op::Slash)) {
            if (slash) fail("/ may appear only once");
            if (star) fail("/ must be ahead of *");
            if (positional == 0) fail("at least one argument must precede /");
            advance();
            slash = true;
        } else if (at_op(Op::Star)) {
            if (star) fail("* argument may appear only once");
            advance();
            star = true;
            if (at_op(Op::Comma) || at_op(close)) {
                bare_star = true;
            } else {
                expect_name();
                if (annotations && at_op(Op::Colon)) {
                    advance();
                    expression();
                }
            }
        } else if (at_op(Op::DoubleStar)) {
            advance();
            expect_name();
            if (annotations && at_op(Op::Colon)) {
                advance();
                expression();
            }
            // Rejects 'def f(*, **kw)': no named parameter sits between the bare '*' and '**'.
            if (bare_star && after_star == 0) fail("named arguments must follow bare *");
            kwargs = true;
        } else {
            expect_name();
            if (annotations && at_op(Op::Colon)) {
                advance();
                expression();
            }
            bool has_default = false;
            if (at_op(Op::Equal)) {
                advance();
                expression();
                has_default = true;
            }
            // Keyword-only parameters may mix defaults and non-defaults, so the ordering check
            // applies only before '*': 'def f(a=1, *, b)' is valid, but 'def f(a=1, b)' is not.
            if (star) {
                ++after_star;
            } else {
                ++positional;
                if (has_default) seen_default = true;
                else if (seen_default) fail("non-default argument follows default argument");
            }
        }
        // After a ',' the next pass sees `close` and stops, so a trailing comma such as 'def
        // f(a,)' is accepted.
        if (at_op(Op::Comma)) {
            advance();
            continue;
        }
        if (!at_op(close)) unexpected();
        break;
    }
    // A bare '*' with nothing named after it, as in 'def f(a, *)', is rejected here.
    if (bare_star && after_star == 0 && !kwargs) fail("named arguments must follow bare *");
}

// 'import a.b as c, d' makes an Import node; the other entry path, 'from', makes ImportFrom.
// Module names and aliases are checked and consumed but not stored.
int Parser::import_stmt() {
    if (at_kw(Kw::Import_)) {
        const int n = make(Kind::Import, tok());
        advance();
        for (;;) {
            dotted_name();
            if (at_kw(Kw::As_)) {
                advance();
                expect_name();
            }
            if (!at_op(Op::Comma)) break;
            advance();
        }
        return n;
    }
    const int n = make(Kind::ImportFrom, tok());
    expect_kw(Kw::From_);
    bool dots = false;
    // Relative import levels accept both '.' and '...', since '...' arrives as a single Ellipsis
    // token; 'from .... import x' is therefore two tokens.
    while (at_op(Op::Dot) || at_op(Op::Ellipsis)) {
        advance();
        dots = true;
    }
    // The module name may be left out only after dots: 'from . import x' is valid, 'from import x'
    // is not.
    if (!at_kw(Kw::Import_)) dotted_name();
    else if (!dots) unexpected();
    expect_kw(Kw::Import_);
    if (at_op(Op::Star)) {
        advance();
        return n;
    }
    // Only a parenthesised name list allows a trailing comma; without parentheses every ',' must
    // be followed by another name.
    const bool paren = at_op(Op::LPar);
    if (paren) advance();
    for (;;) {
        expect_name();
        if (at_kw(Kw::As_)) {
            advance();
            expect_name();
        }
        if (!at_op(Op::Comma)) break;
        advance();
        if (paren && at_op(Op::RPar)) break;
        if (!paren && !at_name()) fail("trailing comma not allowed without surrounding parentheses");
    }
    if (paren) expect_op(Op::RPar);
    return n;
}

// Consumes NAME ('.' NAME)*, e.g. 'os.path', without recording anything.
void Parser::dotted_name() {
    expect_name();
    while (at_op(Op::Dot)) {
        advance();
        expect_name();
    }
}

// Dispatches on the keyword id of the first token to the keyword statements. Any other start,
// including non-keyword names such as 'match' or '_', is an expression statement or an assignment.
int Parser::simple_stmt() {
    const Token& t = tok();
    if (t.type == Tok::Name && kw_at(0) != Kw::NotKeyword) {
        const Kw w = kw_at(0);
        // Makes a node at the keyword token and consumes that token.
        const auto simple = [&](Kind k) {
            const int n = make(k, t);
            advance();
            return n;
        };
        if (w == Kw::Pass_) return simple(Kind::Pass);
        if (w == Kw::Break_) return simple(Kind::Break);
        if (w == Kw::Continue_) return simple(Kind::Continue);
        if (w == Kw::Return_) {
            const int n = simple(Kind::Return);
            // A bare 'return' is allowed; only NEWLINE or ';' means no value follows.
            if (!at(Tok::Newline) && !at_op(Op::Semi)) star_expressions();
            return n;
        }
        if (w == Kw::Import_ || w == Kw::From_) return import_stmt();
        if (w == Kw::Raise_) {
            const int n = simple(Kind::Raise);
            // A bare 'raise' has no operands. 'raise X from Y' takes two plain expressions, so
            // 'raise a, b' fails at the comma.
            if (!at(Tok::Newline) && !at_op(Op::Semi)) {
                expression();
                if (at_kw(Kw::From_)) {
                    advance();
                    expression();
                }
            }
            return n;
        }
        if (w == Kw::Global_ || w == Kw::Nonlocal_) {
            const int n = simple(w == Kw::Global_ ? Kind::Global : Kind::Nonlocal);
            for (;;) {
                expect_name();
                if (!at_op(Op::Comma)) break;
                advance();
            }
            return n;
        }
        // The targets are parsed as ordinary expressions and then checked with the Del rules: 'del
        // a, b[0]' passes, while 'del f()' fails with 'cannot delete function call'.
        if (w == Kw::Del_) {
            const int n = simple(Kind::Delete);
            const int targets = star_expressions();
            check_target(targets, Target::Del);
            // A leftover token fails here, e.g. the '=' in 'del x = 1'.
            if (!at(Tok::Newline) && !at_op(Op::Semi)) unexpected();
            return n;
        }
        if (w == Kw::Assert_) {
            const int n = simple(Kind::Assert);
            expression();
            if (at_op(Op::Comma)) {
                advance();
                expression();
            }
            return n;
        }
    }
    return expression_statement();
}

// Parses the first expression (or a yield) once and decides from the next token: ':' makes an
// annotated assignment, an augmented operator makes AugAssign, '=' makes an assignment chain, and
// anything else makes an Expr. Targets were parsed as expressions, so check_target validates them
// afterwards.
int Parser::expression_statement() {
    const Token start = tok();
    const int first = at_kw(Kw::Yield_) ? yield_expr() : star_expressions();
    if (at_op(Op::Colon)) {
        // Annotated assignment: one target only.
        const Node& t = node(first);
        // Tuple and list targets get their own messages; 'a, b: int' reports the tuple case before
        // check_target's generic wording applies.
        if (t.kind == Kind::Tuple) fail_at(t.line, "only single target (not tuple) can be annotated");
        if (t.kind == Kind::List) fail_at(t.line, "only single target (not list) can be annotated");
        check_target(first, Target::Annotated);
        const int n = make(Kind::AnnAssign, start);
        advance();
        expression();
        // The value is optional: 'x: int' declares the name without assigning it.
        if (at_op(Op::Equal)) {
            advance();
            if (at_kw(Kw::Yield_)) yield_expr();
            else star_expressions();
        }
        return n;
    }
    // Tokens that are not operators map to Op::None, so the switch matches only real operator
    // tokens.
    const Op o = tok().type == Tok::Op ? tok().op : Op::None;
    switch (o) {
    case Op::PlusEqual: case Op::MinEqual: case Op::StarEqual: case Op::AtEqual: case Op::SlashEqual:
    case Op::PercentEqual: case Op::AmperEqual: case Op::VBarEqual: case Op::CircumflexEqual:
    case Op::LeftShiftEqual: case Op::RightShiftEqual: case Op::DoubleStarEqual: case Op::DoubleSlashEqual: {
        // Augmented assignment needs exactly one name, attribute or subscript; 'a, b += 1' reports
        // the tuple as illegal.
        check_target(first, Target::Single);
        const int n = make(Kind::AugAssign, start);
        advance();
        if (at_kw(Kw::Yield_)) yield_expr();
        else star_expressions();
        return n;
    }
    default:
        break;
    }
    // In 'a = b = c', every expression before an '=' is checked as a store target and the last one
    // is the value: a and b are checked, c is not. The targets and the value are not linked to the
    // Assign node.
    if (at_op(Op::Equal)) {
        const int n = make(Kind::Assign, start);
        int last = first;
        while (at_op(Op::Equal)) {
            check_target(last, Target::Store);
            advance();
            last = at_kw(Kw::Yield_) ? yield_expr() : star_expressions();
        }
        return n;
    }
    // Expr is the only statement node here that records its child expression.
    const int n = make(Kind::Expr, start);
    node(n).kids.push_back(first);
    return n;
}

bool Parser::try_match_stmt(std::vector<int>* out) {
    // "match" is a keyword only where a match statement fits.
    const size_t save = pos_;
    const size_t mark = nodes_.size();
    const Token start = tok();
    // The subject is read as star_named_expression items. The attempt succeeds only if ':' comes
    // next and is followed by NEWLINE, so 'match(x)' as a call statement or 'match: int = 1' rolls
    // back. A single starred subject with no comma, such as 'match *x:', is refused, while 'match
    // *x, y:' is allowed.
    try {
        advance();
        const int first = star_named_expression();
        if (at_op(Op::Comma)) {
            advance();
            while (!at_op(Op::Colon)) {
                star_named_expression();
                if (!at_op(Op::Comma)) break;
                advance();
            }
        } else if (node(first).kind == Kind::Starred) {
            unexpected();
        }
        if (!at_op(Op::Colon) || !at(Tok::Newline, 1)) unexpected();
    } catch (const SyntaxError&) {
        // Restores the position and drops the nodes made by the attempt; false tells compound_stmt
        // to parse the line as simple statements.
        pos_ = save;
        nodes_.resize(mark);
        return false;
    }
    // From here 'match' is committed: errors inside the case blocks are final and are not retried
    // as simple statements.
    advance();  // ':'
    advance();  // NEWLINE
    if (!at(Tok::Indent)) {
        if (at(Tok::Error)) unexpected();
        fail("expected an indented block after 'match' statement");
    }
    advance();
    const int n = make(Kind::Match, start);
    bool any = false;
    // 'case' is matched by its text because it is not a keyword. Each case has patterns, an
    // optional 'if' guard and a block. At least one case is required, and the suite must end with
    // a Dedent.
    while (tok().type == Tok::Name && text(tok()) == "case") {
        any = true;
        advance();
        patterns();
        if (at_kw(Kw::If_)) {
            advance();
            named_expression();
        }
        block();
    }
    if (!any || !at(Tok::Dedent)) unexpected();
    advance();
    out->push_back(n);
    return true;
}

// ---------------------------------------------------------------- patterns

void Parser::patterns() {
    // open_sequence_pattern | pattern
    if (at_op(Op::Star)) {
        // A leading '*' means an open sequence such as 'case *rest, last:', and sequence_items
        // reads the whole list up to ':'.
        sequence_items(Op::Colon);
        return;
    }
    pattern();
    // 'case a, b:' is an open sequence; 'case a,:' with a single trailing comma is a one-item
    // sequence.
    if (at_op(Op::Comma)) {
        advance();
        if (!at_op(Op::Colon) && !at_kw(Kw::If_)) sequence_items(Op::Colon);
    }
}

// Items of a sequence pattern up to (not including) `close`; for an open
// sequence `close` is the ':' (or 'if') that ends the patterns.
void Parser::sequence_items(Op close) {
    // Items are patterns or '*name' captures. A trailing comma is accepted because `close` is
    // tested after every ','. The '*' form accepts any non-keyword name, including '_'.
    for (;;) {
        if (at_op(close) || (close == Op::Colon && at_kw(Kw::If_))) return;
        if (at_op(Op::Star)) {
            advance();
            if (!at_name()) unexpected();
            advance();
        } else {
            pattern();
        }
        if (!at_op(Op::Comma)) return;
        advance();
    }
}

// An or-pattern with an optional 'as NAME' binding. The bound name cannot be '_', and a following
// '.', '(' or '=' is refused.
void Parser::pattern() {
    Depth d(*this);
    or_pattern();
    if (at_kw(Kw::As_)) {
        advance();
        if (!at_name() || text(tok()) == "_") unexpected();
        advance();
        if (at_op(Op::Dot) || at_op(Op::LPar) || at_op(Op::Equal)) unexpected();
    }
}

// Alternatives separated by '|', e.g. '1 | 2 | 3'.
void Parser::or_pattern() {
    closed_pattern();
    while (at_op(Op::VBar)) {
        advance();
        closed_pattern();
    }
}

void Parser::signed_number_pattern(bool allow_complex) {
    // signed_number, or real '+'/'-' imaginary
    const auto is_imag = [this](const Token& t) {
        const std::string_view s = text(t);
        return !s.empty() && (s.back() == 'j' || s.back() == 'J');
    };
    // Only a leading '-' is taken, so '+1' is not a number pattern.
    if (at_op(Op::Minus)) advance();
    if (!at(Tok::Number)) unexpected();
    const Token real = tok();
    advance();
    // The complex form 'real + imag' or 'real - imag', e.g. '-1 + 2j': the left part must be real
    // and the right part imaginary, each with its own message.
    if (allow_complex && (at_op(Op::Plus) || at_op(Op::Minus))) {
        if (is_imag(real)) fail_at(real.line, "real number required in complex literal");
        advance();
        if (!at(Tok::Number)) unexpected();
        if (!is_imag(tok())) fail("imaginary number required in complex literal");
        advance();
    }
}

// Consumes NAME ('.' NAME)* and reports through *dotted whether any '.' was seen, so callers can
// tell a bare name from a value pattern such as 'Color.RED'.
void Parser::name_or_attr(bool* dotted) {
    expect_name();
    *dotted = false;
    while (at_op(Op::Dot)) {
        advance();
        expect_name();
        *dotted = true;
    }
}

// Chooses the pattern kind from the first token: a number or '-' for numeric literals, then
// strings, None/True/False, '(' for a group or tuple, '[' for a sequence, '{' for a mapping, and
// names for captures, values and class patterns. Patterns get no nodes of their own; only string
// literals add nodes, through strings().
void Parser::closed_pattern() {
    Depth d(*this);
    const Token& t = tok();
    if (at(Tok::Number) || at_op(Op::Minus)) {
        signed_number_pattern(true);
        return;
    }
    if (at(Tok::String)) {
        strings();
        return;
    }
    if (at_kw(Kw::None_) || at_kw(Kw::True_) || at_kw(Kw::False_)) {
        advance();
        return;
    }
    // '()' is an empty sequence; '(*a, b)' and '(p, ...)' are sequences; '(p)' is a group around
    // one pattern.
    if (at_op(Op::LPar)) {
        advance();
        if (at_op(Op::RPar)) {
            advance();
            return;
        }
        if (at_op(Op::Star)) {
            sequence_items(Op::RPar);
            expect_op(Op::RPar);
            return;
        }
        pattern();
        if (at_op(Op::Comma)) {
            advance();
            sequence_items(Op::RPar);
        }
        expect_op(Op::RPar);
        return;
    }
    if (at_op(Op::LSqb)) {
        advance();
        sequence_items(Op::RSqb);
        expect_op(Op::RSqb);
        return;
    }
    // Mapping pattern: each key is a literal or a dotted value name, followed by ':' and a
    // pattern. '**rest' must come last, may be followed by one trailing comma, and cannot be '_'.
    if (at_op(Op::LBrace)) {
        advance();
        for (;;) {
            if (at_op(Op::RBrace)) break;
            if (at_op(Op::DoubleStar)) {
                advance();
                if (!at_name() || text(tok()) == "_") unexpected();
                advance();
                if (at_op(Op::Comma)) advance();
                if (!at_op(Op::RBrace)) unexpected();
                break;
            }
            // key: literal or dotted name
            if (at(Tok::Number) || at_op(Op::Minus)) signed_number_pattern(true);
            else if (at(Tok::String)) strings();
            else if (at_kw(Kw::None_) || at_kw(Kw::True_) || at_kw(Kw::False_)) advance();
            else {
                bool dotted = false;
                name_or_attr(&dotted);
                // A bare name key such as '{x: 1}' is rejected; only dotted names like 'Color.RED'
                // act as value keys.
                if (!dotted) unexpected();
            }
            expect_op(Op::Colon);
            pattern();
            if (!at_op(Op::Comma)) break;
            advance();
        }
        expect_op(Op::RBrace);
        return;
    }
    if (at_name()) {
        bool dotted = false;
        const bool underscore = text(t) == "_";
        name_or_attr(&dotted);
        if (at_op(Op::LPar)) {
            // class pattern
            advance();
            bool keywords = false;
            for (;;) {
                if (at_op(Op::RPar)) break;
                if (at_name() && at_op(Op::Equal, 1)) {
                    advance();
                    advance();
                    pattern();
                    keywords = true;
                } else {
                    if (keywords) fail("positional patterns follow keyword patterns");
                    pattern();
                }
                if (!at_op(Op::Comma)) break;
                advance();
            }
            expect_op(Op::RPar);
            return;
        }
        // A capture or value name cannot be followed by '=' or '.', e.g. 'case x = 1:' fails here.
        if (at_op(Op::Equal) || at_op(Op::Dot)) unexpected();
        (void)underscore;
        return;
    }
    unexpected();
}

// ---------------------------------------------------------------- expressions

int Parser::star_expressions() {
    // The Tuple node takes the position of the first item, not of the first comma.
    const Token start = tok();
    const int first = star_expression();
    // One item without a comma is returned as itself, so 'x' stays a Name while 'x,' becomes a
    // one-element Tuple.
    if (!at_op(Op::Comma)) return first;
    const int tup = make(Kind::Tuple, start);
    node(tup).kids.push_back(first);
    // A trailing comma ends the tuple at any token that cannot start an item. The operator range
    // test assumes the augmented-assignment operators lie together in Op from PlusEqual to
    // AtEqual, so 'x, += 1' stops at '+=' and check_target then rejects the tuple.
    while (at_op(Op::Comma)) {
        advance();
        // A trailing comma ends the tuple.
        if (at(Tok::Newline) || at_op(Op::Semi) || at_op(Op::Equal) || at_op(Op::RPar) || at_op(Op::Colon) ||
            at(Tok::EndMarker) || at(Tok::Error) || (tok().type == Tok::Op && tok().op >= Op::PlusEqual &&
                                                     tok().op <= Op::AtEqual))
            break;
        const int e = star_expression();
        node(tup).kids.push_back(e);
    }
    return tup;
}

// '*' bitwise_or, as in star_expression and star_named_expression.
int Parser::starred() {
    // The operand is a bitwise_or, which binds tighter than comparisons and boolean operators, so
    // '*a or b' stops before 'or'.
    const int n = make(Kind::Starred, tok());
    advance();
    const int v = bitwise_or();
    node(n).kids.push_back(v);
    return n;
}

int Parser::star_expression() { return at_op(Op::Star) ? starred() : expression(); }
int Parser::star_named_expression() { return at_op(Op::Star) ? starred() : named_expression(); }

// 'name := expr' is recognised by two-token lookahead, so the walrus target must be a plain name.
// Any other expression followed by ':=' fails and the message names its kind, e.g. 'a.b := 1'
// reports Attribute.
int Parser::named_expression() {
    if (at_name() && at_op(Op::ColonEqual, 1)) {
        const int n = make(Kind::NamedExpr, tok());
        advance();
        advance();
        expression();
        return n;
    }
    const int e = expression();
    if (at_op(Op::ColonEqual)) fail("cannot use assignment expressions with " + std::string(kind_name(node(e).kind)));
    return e;
}

// A lambda, or a disjunction optionally followed by 'if' condition 'else' expression. The else
// part recurses into expression, so 'a if b else c if d else e' nests to the right.
int Parser::expression() {
    Depth d(*this);
    if (at_kw(Kw::Lambda_)) return lambdef();
    const Token start = tok();
    const int body = disjunction();
    if (at_kw(Kw::If_)) {
        advance();
        disjunction();
        expect_kw(Kw::Else_);
        expression();
        // IfExp is made after its parts, so its index is larger than theirs, but its position is
        // the first token of the body.
        return make(Kind::IfExp, start);
    }
    return body;
}

// Lambda parameters follow the def rules without annotations and end at ':'; the body is a single
// expression.
int Parser::lambdef() {
    const int n = make(Kind::Lambda, tok());
    advance();
    params(Op::Colon, false);
    expect_op(Op::Colon);
    expression();
    return n;
}

// 'yield from' requires an expression. A bare 'yield' takes a value only when the next token is
// not one of the listed closers or statement ends, so '(yield)' and 'x = yield' have no value.
int Parser::yield_expr() {
    const Token start = tok();
    expect_kw(Kw::Yield_);
    if (at_kw(Kw::From_)) {
        advance();
        expression();
        return make(Kind::YieldFrom, start);
    }
    if (!at(Tok::Newline) && !at_op(Op::RPar) && !at_op(Op::RSqb) && !at_op(Op::RBrace) && !at_op(Op::Semi) &&
        !at_op(Op::Equal) && !at(Tok::EndMarker) && !at_op(Op::Colon))
        star_expressions();
    return make(Kind::Yield, start);
}

// a OP b OP c ... for 'or' and 'and': one BoolOp node.
int Parser::bool_chain(Kw op, int (Parser::*next)()) {
    // `next` is a member pointer, so one routine serves both levels: disjunction passes
    // conjunction, and conjunction passes inversion. The operand nodes are not attached to the
    // BoolOp.
    const Token start = tok();
    const int first = (this->*next)();
    if (!at_kw(op)) return first;
    while (at_kw(op)) {
        advance();
        (this->*next)();
    }
    return make(Kind::BoolOp, start);
}

int Parser::disjunction() { return bool_chain(Kw::Or_, &Parser::conjunction); }
int Parser::conjunction() { return bool_chain(Kw::And_, &Parser::inversion); }

// 'not' is right-recursive, so 'not not x' makes two UnaryOp nodes; the Depth guard bounds long
// chains.
int Parser::inversion() {
    Depth d(*this);
    if (at_kw(Kw::Not_)) {
        const int n = make(Kind::UnaryOp, tok());
        advance();
        inversion();
        return n;
    }
    return comparison();
}

// Consumes any chain of comparison operators, including the two-token 'not in' and 'is not'. One
// Compare node covers the whole chain, e.g. 'a < b <= c'; with no operator, the operand is
// returned unchanged.
int Parser::comparison() {
    const Token start = tok();
    const int first = bitwise_or();
    bool any = false;
    for (;;) {
        if (at_op(Op::EqEqual) || at_op(Op::NotEqual) || at_op(Op::Less) || at_op(Op::LessEqual) ||
            at_op(Op::Greater) || at_op(Op::GreaterEqual) || at_kw(Kw::In_)) {
            advance();
        } else if (at_kw(Kw::Not_) && at_kw(Kw::In_, 1)) {
            advance();
            advance();
        } else if (at_kw(Kw::Is_)) {
            advance();
            if (at_kw(Kw::Not_)) advance();
        } else {
            break;
        }
        bitwise_or();
        any = true;
    }
    return any ? make(Kind::Compare, start) : first;
}

// Defines a left-associative binary level: parse `next`, and while `cond` holds consume the
// operator and one more operand. A single operand passes through unchanged; otherwise one BinOp
// spans the whole chain, so 'a + b - c' is a single node.
#define NIMBREL_BINARY(fn, next, cond)          \
    int Parser::fn() {                          \
        const Token start = tok();              \
        const int first = next();               \
        if (!(cond)) return first;              \
        while (cond) {                          \
            advance();                          \
            next();                             \
        }                                       \
        return make(Kind::BinOp, start);        \
    }

// Precedence from loosest to tightest: '|', '^', '&', shifts, '+'/'-', then '*', '/', '//', '%'
// and '@'. Each level calls the next tighter one.
NIMBREL_BINARY(bitwise_or, bitwise_xor, at_op(Op::VBar))
NIMBREL_BINARY(bitwise_xor, bitwise_and, at_op(Op::Circumflex))
NIMBREL_BINARY(bitwise_and, shift_expr, at_op(Op::Amper))
NIMBREL_BINARY(shift_expr, sum, at_op(Op::LeftShift) || at_op(Op::RightShift))
NIMBREL_BINARY(sum, term, at_op(Op::Plus) || at_op(Op::Minus))
NIMBREL_BINARY(term, factor,
               at_op(Op::Star) || at_op(Op::Slash) || at_op(Op::DoubleSlash) || at_op(Op::Percent) || at_op(Op::At))
#undef NIMBREL_BINARY

int Parser::factor() {
    // Unary '+', '-' and '~' recurse into factor, and power sits below them, so '-x ** 2' parses
    // as -(x ** 2).
    Depth d(*this);
    if (at_op(Op::Plus) || at_op(Op::Minus) || at_op(Op::Tilde)) {
        const int n = make(Kind::UnaryOp, tok());
        advance();
        factor();
        return n;
    }
    return power();
}

// The right operand of '**' is a factor, which makes '**' right-associative and lets a sign
// follow: 'a ** -b' parses, and 'a ** b ** c' means a ** (b ** c).
int Parser::power() {
    const Token start = tok();
    const int base = await_primary();
    if (at_op(Op::DoubleStar)) {
        advance();
        factor();
        return make(Kind::BinOp, start);
    }
    return base;
}

// 'await' takes a primary with its trailers, so 'await x.y()' awaits the call's result, and it
// binds tighter than '**'.
int Parser::await_primary() {
    if (at_kw(Kw::Await_)) {
        const int n = make(Kind::Await, tok());
        advance();
        primary();
        return n;
    }
    return primary();
}

// Applies trailers from left to right: attribute, call and subscript. Attribute and Subscript
// nodes keep no children, while a Call keeps its callee in kids[0] and its arguments after it.
// Every trailer node takes the position of the primary's first token.
int Parser::primary() {
    const Token start = tok();
    int cur = atom();
    for (;;) {
        if (at_op(Op::Dot)) {
            advance();
            expect_name();
            cur = make(Kind::Attribute, start);
        } else if (at_op(Op::LPar)) {
            advance();
            const int call = make(Kind::Call, start);
            // The primary parsed so far becomes the callee, so in 'f(x)(y)' the outer Call's
            // kids[0] is the inner Call.
            node(call).kids.push_back(cur);
            call_arguments(call, Op::RPar);
            expect_op(Op::RPar);
            cur = call;
        } else if (at_op(Op::LSqb)) {
            advance();
            slices();
            expect_op(Op::RSqb);
            cur = make(Kind::Subscript, start);
        } else {
            return cur;
        }
    }
}

// Each comma-separated item is an index expression or a slice 'a:b:c' with any part left out. A
// trailing comma is allowed, as in 'x[1,]'.
void Parser::slices() {
    const auto slice = [this] {
        if (!at_op(Op::Colon)) {
            const int e = named_expression();
            if (!at_op(Op::Colon)) return;
            // An unparenthesised walrus cannot start a slice: 'x[a := 1 : 2]' is rejected, while
            // 'x[(a := 1):2]' passes because paren_atom sets `parens` on the node.
            if (node(e).kind == Kind::NamedExpr && !node(e).parens) unexpected();
        }
        advance();  // first ':'
        if (!at_op(Op::Colon) && !at_op(Op::Comma) && !at_op(Op::RSqb)) expression();
        if (at_op(Op::Colon)) {
            advance();
            if (!at_op(Op::Comma) && !at_op(Op::RSqb)) expression();
        }
    };
    for (;;) {
        slice();
        if (!at_op(Op::Comma)) return;
        advance();
        if (at_op(Op::RSqb)) return;
    }
}

// Arguments of a call (or a class's bases) up to `close`, with their order rules.
void Parser::call_arguments(int call, Op close, bool allow_genexp) {
    // Positional arguments go into the Call's kids after the callee, with '*x' as a Starred child.
    // Keyword arguments and '**x' go into keywords, with an empty name for '**'. Order rules: no
    // positional argument after a keyword or '**', and no '*' after '**'.
    bool keyword = false, double_star = false;
    // Keyword names seen so far; insert().second is false for a repeat, as in 'f(a=1, a=2)'.
    std::set<std::string> names;
    bool first = true;
    while (!at_op(close)) {
        const Token at_tok = tok();
        if (at_op(Op::Star)) {
            if (double_star) fail("iterable argument unpacking follows keyword argument unpacking");
            const int n = make(Kind::Starred, tok());
            advance();
            const int v = expression();
            node(n).kids.push_back(v);
            node(call).kids.push_back(n);
        } else if (at_op(Op::DoubleStar)) {
            advance();
            const int v = expression();
            node(call).keywords.emplace_back("", v);
            double_star = true;
        } else if (tok().type == Tok::Name && at_op(Op::Equal, 1)) {
            const std::string name(text(tok()));
            if (is_keyword(name)) fail("cannot assign to " + name);
            advance();
            advance();
            const int v = expression();
            // These checks report the line of the argument's name token rather than the current
            // token.
            if (name == "__debug__") fail_at(at_tok.line, "cannot assign to __debug__");
            if (!names.insert(name).second) fail_at(at_tok.line, "keyword argument repeated: " + name);
            node(call).keywords.emplace_back(name, v);
            keyword = true;
        } else {
            const int v = named_expression();
            if (at_kw(Kw::For_) || (at_kw(Kw::Async_) && at_kw(Kw::For_, 1))) {
                // A bare generator expression is allowed only as the sole argument.
                for_if_clauses();
                // Among class bases a bare generator is invalid syntax. In a call it must be the
                // only argument, first and followed directly by the close: 'f(x for x in y)'
                // passes, and 'f(a, x for x in y)' does not.
                if (!allow_genexp) fail_at(at_tok.line, "invalid syntax");
                if (!first || !at_op(close)) fail_at(at_tok.line, "Generator expression must be parenthesized");
                const int g = make(Kind::GeneratorExp, at_tok);
                node(call).kids.push_back(g);
                return;
            }
            // An expression other than a plain name followed by '=' lands here, e.g. 'f(a.b=1)',
            // and gets the '==' hint.
            if (at_op(Op::Equal)) fail("expression cannot contain assignment, perhaps you meant \"==\"?");
            if (double_star) fail_at(at_tok.line, "positional argument follows keyword argument unpacking");
            if (keyword) fail_at(at_tok.line, "positional argument follows keyword argument");
            node(call).kids.push_back(v);
        }
        first = false;
        if (!at_op(Op::Comma)) break;
        advance();
    }
    // When the last argument has no trailing comma, only the closing token may follow it.
    if (!at_op(close)) unexpected();
}

// One or more 'for targets in iterable' clauses, each optionally 'async' and each with any number
// of 'if' filters. The iterable and the filters are disjunctions, so a following 'if' always
// starts a new filter.
void Parser::for_if_clauses() {
    while (at_kw(Kw::For_) || (at_kw(Kw::Async_) && at_kw(Kw::For_, 1))) {
        if (at_kw(Kw::Async_)) advance();
        advance();
        star_targets();
        expect_kw(Kw::In_);
        disjunction();
        while (at_kw(Kw::If_)) {
            advance();
            disjunction();
        }
    }
}

// Makes the leaf nodes: a Name node keeps its text and a Constant keeps a ConstKind. True, False
// and None become Constants; any other keyword fails here.
int Parser::atom() {
    Depth d(*this);
    const Token t = tok();
    switch (t.type) {
    case Tok::Name: {
        const Kw k = kw_at(0);
        if (k == Kw::True_ || k == Kw::False_ || k == Kw::None_) {
            const int n = make(Kind::Constant, t);
            node(n).ckind = k == Kw::True_ ? ConstKind::True : k == Kw::False_ ? ConstKind::False : ConstKind::None;
            advance();
            return n;
        }
        if (k != Kw::NotKeyword) unexpected();
        const std::string_view w = text(t);
        const int n = make(Kind::Name, t);
        node(n).name = std::string(w);
        advance();
        return n;
    }
    case Tok::Number: {
        const int n = make(Kind::Constant, t);
        const std::string_view s = text(t);
        // Numbers are classified by their text. A trailing j makes Complex; a '.', 'e' or 'E'
        // makes Float unless the literal is hex, where 'e' and 'E' are digits: '0xE' is Int and
        // '1e3' is Float.
        const bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        if (s.back() == 'j' || s.back() == 'J') node(n).ckind = ConstKind::Complex;
        else if (!hex && s.find_first_of(".eE") != std::string_view::npos) node(n).ckind = ConstKind::Float;
        else node(n).ckind = ConstKind::Int;
        // A number constant stores its token index so its literal text can be read back from the
        // token vector.
        node(n).tok_first = node(n).tok_last = static_cast<uint32_t>(pos_);
        advance();
        return n;
    }
    case Tok::String: return strings();
    case Tok::Op:
        switch (t.op) {
        // The opening bracket is consumed before dispatch, and its token is passed so the
        // resulting node takes its position.
        case Op::LPar: advance(); return paren_atom(t);
        case Op::LSqb: advance(); return list_atom(t);
        case Op::LBrace: advance(); return brace_atom(t);
        case Op::Ellipsis: {
            const int n = make(Kind::Constant, t);
            node(n).ckind = ConstKind::Ellipsis;
            advance();
            return n;
        }
        default: break;
        }
        break;
    default: break;
    }
    unexpected();
}

// Tells apart '()' (empty tuple), '(yield ...)', a generator expression, a parenthesised single
// expression and a tuple. It sets `parens` on the result, which lets slices and brace_atom tell
// '(a := 1)' from a bare walrus.
int Parser::paren_atom(const Token& open) {
    if (at_op(Op::RPar)) {
        advance();
        const int n = make(Kind::Tuple, open);
        node(n).parens = true;
        return n;
    }
    if (at_kw(Kw::Yield_)) {
        const int y = yield_expr();
        expect_op(Op::RPar);
        node(y).parens = true;
        return y;
    }
    const int first = star_named_expression();
    // A generator needs a non-starred first element, so '(*a for a in b)' falls through and fails.
    if (node(first).kind != Kind::Starred && (at_kw(Kw::For_) || (at_kw(Kw::Async_) && at_kw(Kw::For_, 1)))) {
        for_if_clauses();
        expect_op(Op::RPar);
        return make(Kind::GeneratorExp, open);
    }
    if (at_op(Op::RPar)) {
        // '(*a)' alone is rejected; a starred item is allowed only inside a tuple, as in '(*a,)'.
        if (node(first).kind == Kind::Starred) fail("cannot use starred expression here");
        advance();
        node(first).parens = true;
        return first;
    }
    if (!at_op(Op::Comma)) unexpected();
    const int tup = make(Kind::Tuple, open);
    node(tup).parens = true;
    node(tup).kids.push_back(first);
    while (at_op(Op::Comma)) {
        advance();
        if (at_op(Op::RPar)) break;
        const int e = star_named_expression();
        node(tup).kids.push_back(e);
    }
    expect_op(Op::RPar);
    return tup;
}

int Parser::list_atom(const Token& open) {
    // The List node is made before its items so it can turn into ListComp in place. List displays
    // keep their items as kids, which check_target walks for targets like '[a, b] = c'.
    const int list = make(Kind::List, open);
    if (at_op(Op::RSqb)) {
        advance();
        return list;
    }
    const int first = star_named_expression();
    if (node(first).kind != Kind::Starred && (at_kw(Kw::For_) || (at_kw(Kw::Async_) && at_kw(Kw::For_, 1)))) {
        for_if_clauses();
        expect_op(Op::RSqb);
        node(list).kind = Kind::ListComp;
        return list;
    }
    node(list).kids.push_back(first);
    while (at_op(Op::Comma)) {
        advance();
        if (at_op(Op::RSqb)) break;
        const int e = star_named_expression();
        node(list).kids.push_back(e);
    }
    expect_op(Op::RSqb);
    return list;
}

// Decides between dict, set and their comprehensions from the first item: '**x' or 'key:' means a
// dict; a plain item followed by 'for' is a set comprehension; otherwise it is a set. '{}' is an
// empty Dict. None of these nodes keep children.
int Parser::brace_atom(const Token& open) {
    if (at_op(Op::RBrace)) {
        advance();
        return make(Kind::Dict, open);
    }
    const auto is_comp = [this] { return at_kw(Kw::For_) || (at_kw(Kw::Async_) && at_kw(Kw::For_, 1)); };
    // Dict values are plain expressions; '{k: *v}' gets a specific message.
    const auto dict_value = [this] {
        if (at_op(Op::Star)) fail("cannot use a starred expression in a dictionary value");
        expression();
    };
    // The rest of a dict display after its first item.
    const auto dict_rest = [&] {
        // Each further item is '**mapping' or 'key: value'. The '**' operand is a bitwise_or, so
        // '{**a or b}' fails at 'or'.
        while (at_op(Op::Comma)) {
            advance();
            if (at_op(Op::RBrace)) break;
            if (at_op(Op::DoubleStar)) {
                advance();
                bitwise_or();
                continue;
            }
            expression();
            expect_op(Op::Colon);
            dict_value();
        }
        expect_op(Op::RBrace);
        return make(Kind::Dict, open);
    };
    if (at_op(Op::DoubleStar)) {
        advance();
        bitwise_or();
        if (is_comp()) fail("dict unpacking cannot be used in dict comprehension");
        return dict_rest();
    }
    const int first = star_named_expression();
    if (at_op(Op::Colon)) {
        // A starred key or an unparenthesised walrus key cannot come before ':', e.g. '{a := 1:
        // 2}' is rejected.
        if (node(first).kind == Kind::Starred || (node(first).kind == Kind::NamedExpr && !node(first).parens))
            unexpected();
        advance();
        dict_value();
        if (is_comp()) {
            for_if_clauses();
            expect_op(Op::RBrace);
            return make(Kind::DictComp, open);
        }
        return dict_rest();
    }
    if (node(first).kind != Kind::Starred && is_comp()) {
        for_if_clauses();
        expect_op(Op::RBrace);
        return make(Kind::SetComp, open);
    }
    // The remaining set items may be starred, e.g. '{*a, b}'.
    while (at_op(Op::Comma)) {
        advance();
        if (at_op(Op::RBrace)) break;
        star_named_expression();
    }
    expect_op(Op::RBrace);
    return make(Kind::Set, open);
}

// Targets of 'for' and comprehensions: parsed as targets so that 'in' ends them.
int Parser::star_targets() {
    const Token start = tok();
    const int first = star_target();
    if (!at_op(Op::Comma)) return first;
    const int tup = make(Kind::Tuple, start);
    node(tup).kids.push_back(first);
    while (at_op(Op::Comma)) {
        advance();
        // A trailing comma ends the target list when 'in' or '=' follows.
        if (at_kw(Kw::In_) || at_op(Op::Equal)) break;
        const int t = star_target();
        node(tup).kids.push_back(t);
    }
    return tup;
}

int Parser::star_target() {
    // A target is '*' followed by a nested target, or a primary checked as a store target; a
    // second '*', as in '**x', is rejected. Parsing only a primary keeps 'in' and the comparison
    // operators out of the target.
    Depth d(*this);
    if (at_op(Op::Star)) {
        const int n = make(Kind::Starred, tok());
        advance();
        if (at_op(Op::Star)) unexpected();
        const int v = star_target();
        node(n).kids.push_back(v);
        return n;
    }
    const int t = primary();
    check_target(t, Target::Store);
    return t;
}

// Checks whether a parsed expression can be assigned or deleted under `mode`, recursing into
// tuples and lists and, for Store, into starred items; anything else throws with a description of
// what it found. Trailer nodes keep no children, so 'a.b[0]' passes without its parts being
// inspected.
void Parser::check_target(int n, Target mode) {
    const Node& t = node(n);
    // Fallback description, e.g. a BinOp in 'a + b = 1' gives 'cannot assign to expression'.
    const char* what = "expression";
    switch (t.kind) {
    case Kind::Name:
    case Kind::Attribute:
    case Kind::Subscript: return;
    case Kind::Starred:
        if (mode == Target::Store) return check_target(t.kids[0], mode);
        what = "starred";
        break;
    case Kind::Tuple:
    case Kind::List:
        if (mode == Target::Store || mode == Target::Del) {
            for (int k : t.kids) check_target(k, mode);
            return;
        }
        what = t.kind == Kind::Tuple ? "tuple" : "list";
        break;
    case Kind::Call: what = "function call"; break;
    case Kind::Constant: what = "literal"; break;
    case Kind::JoinedStr: what = "f-string expression"; break;
    default: break;
    }
    // The mode sets the wording: Del gives 'cannot delete X', Single names X as illegal for
    // augmented assignment, and Store and Annotated give 'cannot assign to X'.
    if (mode == Target::Del) fail_at(t.line, std::string("cannot delete ") + what);
    if (mode == Target::Single)
        fail_at(t.line, std::string("'") + what + "' is an illegal expression for augmented assignment");
    fail_at(t.line, std::string("cannot assign to ") + what);
}

// ---------------------------------------------------------------- strings

int Parser::strings() {
    const Token first = tok();
    const uint32_t first_index = static_cast<uint32_t>(pos_);
    // Adjacent string tokens form one node: each token is checked, and any f-string among them
    // makes the whole group a JoinedStr. Mixing bytes and text, as in b'a' 'b', is an error.
    bool any_bytes = false, any_text = false, any_f = false;
    while (at(Tok::String)) {
        bool is_bytes = false, is_f = false;
        check_string(tok(), &is_bytes, &is_f);
        (is_bytes ? any_bytes : any_text) = true;
        any_f |= is_f;
        advance();
    }
    if (any_bytes && any_text) fail_at(first.line, "cannot mix bytes and nonbytes literals");
    const int n = make(any_f ? Kind::JoinedStr : Kind::Constant, first);
    node(n).ckind = any_bytes ? ConstKind::Bytes : ConstKind::Str;
    // tok_first and tok_last cover the group's tokens so that decode_string_constant can rebuild
    // the value later.
    node(n).tok_first = first_index;
    node(n).tok_last = static_cast<uint32_t>(pos_ - 1);
    return n;
}

// Checks one literal's escapes (and an f-string's fields).
void Parser::check_string(const Token& t, bool* is_bytes, bool* is_f) {
    const std::string_view s = text(t);
    size_t i = 0;
    bool raw = false;
    // Prefix letters are compared case-insensitively by OR-ing in 0x20, which lowers an ASCII
    // capital, so 'Rb' sets both raw and bytes.
    while (i < s.size() && s[i] != '\'' && s[i] != '"') {
        const char c = static_cast<char>(s[i] | 0x20);
        if (c == 'b') *is_bytes = true;
        if (c == 'r') raw = true;
        if (c == 'f') *is_f = true;
        ++i;
    }
    const char q = s[i];
    // Triple quotes need at least six characters from the first quote on, so '""' is an empty
    // single-quoted literal while '""""""' is an empty triple-quoted one.
    const size_t qlen = (s.size() - i >= 6 && s[i + 1] == q && s[i + 2] == q) ? 3 : 1;
    const std::string_view body = s.substr(i + qlen, s.size() - i - 2 * qlen);
    if (*is_bytes) {
        // A bytes literal may contain only ASCII bytes in its source text.
        for (unsigned char c : body)
            if (c >= 0x80) fail_at(t.line, "bytes can only contain ASCII literal characters");
    }
    if (*is_f) {
        check_fstring(body, raw, t.line, 0);
        return;
    }
    // Raw literals keep backslashes as they are, so there are no escapes to check.
    if (raw) return;
    for (size_t k = 0; k < body.size(); ++k) {
        if (body[k] != '\\') continue;
        ++k;
        if (k >= body.size()) break;
        const char e = body[k];
        // Checks that the n characters after the escape letter are hex digits and reports a
        // shortfall in bytes or text wording; for bytes the position is that of the backslash in
        // the body. It then rejects values above 0x10FFFF and skips the digits, so '\x4' fails at
        // its second digit.
        const auto hex_digits = [&](size_t n, const char* what) {
            for (size_t j = 1; j <= n; ++j) {
                const char h = k + j < body.size() ? body[k + j] : '\0';
                if (!std::isxdigit(static_cast<unsigned char>(h)))
                    fail_at(t.line, *is_bytes ? std::string("(value error) invalid \\x escape at position ") +
                                                    std::to_string(k - 1)
                                              : std::string("(unicode error) 'unicodeescape' codec can't decode "
                                                            "bytes: truncated ") + what + " escape");
            }
            unsigned long v = std::stoul(std::string(body.substr(k + 1, n)), nullptr, 16);
            if (v > 0x10FFFF)
                fail_at(t.line, "(unicode error) 'unicodeescape' codec can't decode bytes: illegal Unicode character");
            k += n;
        };
        if (e == 'x') hex_digits(2, "\\xXX");
        else if (!*is_bytes && e == 'u') hex_digits(4, "\\uXXXX");
        else if (!*is_bytes && e == 'U') hex_digits(8, "\\UXXXXXXXX");
        else if (!*is_bytes && e == 'N') {
            // \N needs '{', a closing '}' and a non-empty name; the name itself is not looked up.
            const size_t close = body.find('}', k);
            if (k + 1 >= body.size() || body[k + 1] != '{' || close == std::string_view::npos || close == k + 2)
                fail_at(t.line, "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape");
            // Skips to the '}', so nothing inside the name is read as an escape.
            k = close;
        }
    }
}

// Scans literal text and fields from body[i]. At the top level it runs to
// the end; inside a format specifier it stops at the closing '}' and returns its
// index. Mirrors CPython's f-string scanner, quirks included.
size_t Parser::fstring_scan(std::string_view body, size_t i, bool raw, int line, int recurse) {
    while (i < body.size()) {
        char c = body[i++];
        // Escapes are checked as in check_string, but '\N{...}' is skipped whole so that its
        // braces are not taken for a field.
        if (!raw && c == '\\' && i < body.size()) {
            c = body[i++];
            if (c == 'N') {
                if (i < body.size() && body[i++] == '{') {
                    while (i < body.size() && body[i++] != '}') {
                    }
                    continue;
                }
                fail_at(line, "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape");
            }
            if (c == 'x' || c == 'u' || c == 'U') {
                const size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
                for (size_t j = 0; j < n; ++j)
                    if (i + j >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[i + j])))
                        fail_at(line, "(unicode error) 'unicodeescape' codec can't decode bytes: truncated escape");
                if (n == 8 && std::stoul(std::string(body.substr(i, 8)), nullptr, 16) > 0x10FFFF)
                    fail_at(line, "(unicode error) 'unicodeescape' codec can't decode bytes: illegal Unicode character");
            }
        }
        if (c == '{' || c == '}') {
            // At the top level a doubled '{{' or '}}' is literal text. Inside a format specifier
            // braces are never folded, so a '}' there closes the specifier.
            if (recurse == 0 && i < body.size() && body[i] == c) {
                ++i;
                continue;
            }
            if (c == '}') {
                if (recurse == 0) fail_at(line, "f-string: single '}' is not allowed");
                // Returns the index of the '}' that closes the enclosing field, which fstring_expr
                // then checks.
                return i - 1;
            }
            // A single '{' starts a field; fstring_expr moves `at` past its closing '}'.
            size_t at = i - 1;
            fstring_expr(body, &at, raw, line, recurse);
            i = at;
        }
    }
    // Running out of text inside a format specifier means the enclosing field never closed.
    if (recurse > 0) fail_at(line, "f-string: expecting '}'");
    return i;
}

void Parser::check_fstring(std::string_view body, bool raw, int line, int recurse) {
    fstring_scan(body, 0, raw, line, recurse);
}

// At body[*i] == '{': one replacement field, leaving *i after its '}'.
void Parser::fstring_expr(std::string_view body, size_t* i, bool raw, int line, int recurse) {
    // A field can nest only once inside a format specifier: 'f"{x:{y}}"' parses, but in
    // 'f"{x:{y:{z}}}"' the innermost field fails here.
    if (recurse >= 2) fail_at(line, "f-string: expressions nested too deeply");
    size_t p = *i + 1;
    const size_t start = p;
    // quote and string_type follow a string literal inside the expression (1 for single, 3 for
    // triple quotes), so brackets and ':' inside it are ignored. The bracket stack keeps ':' and
    // '!' in, e.g., '{d[a:b]}' from ending the expression.
    char quote = 0;
    int string_type = 0;
    std::vector<char> stack;
    while (p < body.size()) {
        const char ch = body[p];
        // A backslash is refused anywhere in the field, even inside a nested string literal.
        if (ch == '\\') fail_at(line, "f-string expression part cannot include a backslash");
        if (quote) {
            if (ch == quote) {
                if (string_type == 3) {
                    if (p + 2 < body.size() && body[p + 1] == ch && body[p + 2] == ch) {
                        p += 3;
                        quote = 0;
                        continue;
                    }
                } else {
                    quote = 0;
                }
            }
            ++p;
            continue;
        }
        if (ch == '\'' || ch == '"') {
            if (p + 2 < body.size() && body[p + 1] == ch && body[p + 2] == ch) {
                string_type = 3;
                p += 2;
            } else {
                string_type = 1;
            }
            quote = ch;
            ++p;
            continue;
        }
        if (ch == '[' || ch == '{' || ch == '(') {
            if (stack.size() >= static_cast<size_t>(kMaxParenLevel)) fail_at(line, "f-string: too many nested parenthesis");
            stack.push_back(ch);
            ++p;
            continue;
        }
        if (ch == '#') fail_at(line, "f-string expression part cannot include '#'");
        // At bracket depth zero, '!', ':', '}' and '=' end the expression, except in the operators
        // '!=', '==', '<=' and '>='; a lone '<' or '>' is always an operator. So '{a!=b}'
        // continues, while '{a!r}' ends at '!'.
        if (stack.empty() && (ch == '!' || ch == ':' || ch == '}' || ch == '=' || ch == '>' || ch == '<')) {
            if (p + 1 < body.size()) {
                const char next = body[p + 1];
                if ((ch == '!' && next == '=') || (ch == '=' && next == '=') || (ch == '<' && next == '=') ||
                    (ch == '>' && next == '=')) {
                    p += 2;
                    continue;
                }
            }
            if (ch == '>' || ch == '<') {
                ++p;
                continue;
            }
            break;
        }
        if (ch == ']' || ch == '}' || ch == ')') {
            if (stack.empty()) fail_at(line, std::string("f-string: unmatched '") + ch + "'");
            const char open = stack.back();
            stack.pop_back();
            if (!((open == '(' && ch == ')') || (open == '[' && ch == ']') || (open == '{' && ch == '}')))
                fail_at(line, std::string("f-string: closing parenthesis '") + ch +
                                  "' does not match opening parenthesis '" + open + "'");
        }
        ++p;
    }
    if (quote) fail_at(line, "f-string: unterminated string");
    if (!stack.empty()) fail_at(line, std::string("f-string: unmatched '") + stack.back() + "'");
    if (p >= body.size()) fail_at(line, "f-string: expecting '}'");
    // The expression text is parsed by a sub-parser before the conversion and format specifier are
    // read.
    compile_fstring_expr(body.substr(start, p - start), line);
    // An '=' after the expression is the self-documenting form, e.g. f'{x=}'; whitespace after it
    // is skipped.
    if (body[p] == '=') {
        ++p;
        while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p]))) ++p;
        if (p >= body.size()) fail_at(line, "f-string: expecting '}'");
    }
    // The conversion must be exactly one of s, r or a.
    if (body[p] == '!') {
        ++p;
        if (p >= body.size()) fail_at(line, "f-string: expecting '}'");
        const char conv = body[p++];
        if (conv != 's' && conv != 'r' && conv != 'a')
            fail_at(line, "f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    if (p >= body.size()) fail_at(line, "f-string: expecting '}'");
    // The specifier is scanned with recurse + 1, which returns at its closing '}', so p must point
    // at that '}' afterwards.
    if (body[p] == ':') {
        ++p;
        if (p >= body.size()) fail_at(line, "f-string: expecting '}'");
        // The format specifier may hold nested fields; it ends at the matching '}'.
        p = fstring_scan(body, p, raw, line, recurse + 1);
    }
    if (p >= body.size() || body[p] != '}') fail_at(line, "f-string: expecting '}'");
    *i = p + 1;
}

// Wraps the text in parentheses and parses it with a new Parser over a new token stream, so a
// top-level tuple such as '{a, b}' parses. The sub-parser's nodes go to a scratch vector that is
// thrown away, and it starts at this parser's depth so nesting still counts toward kMaxDepth.
void Parser::compile_fstring_expr(std::string_view expr, int line) {
    if (std::all_of(expr.begin(), expr.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
        fail_at(line, "f-string: empty expression not allowed");
    std::string wrapped = "(";
    wrapped.append(expr);
    wrapped += ")";
    std::vector<Node> scratch;
    TokenStream ts = tokenize(wrapped, line);
    Parser sub(wrapped, std::move(ts), &scratch);
    sub.depth_ = depth_;
    try {
        sub.fstring_expression();
    } catch (const SyntaxError& e) {
        const std::string msg = e.what();
        // rfind(prefix, 0) == 0 is a starts-with test. An error that lacks the 'f-string' prefix
        // gets it, and the sub-parser's line is kept.
        fail_at(e.line, msg.rfind("f-string", 0) == 0 ? msg : "f-string: " + msg);
    }
}

// The wrapped text must be one star_expressions; any token left before the line end is an error.
int Parser::fstring_expression() {
    const int e = star_expressions();
    if (!at(Tok::Newline) && !at(Tok::EndMarker)) unexpected();
    return e;
}

}  // namespace

// Entry point: tokenizes the whole source, parses it into m.nodes, and returns the top-level
// statement indices together with the token vector that constants' tok_first/tok_last index. A
// SyntaxError propagates to the caller.
ParsedModule parse_module(std::string_view source) {
    ParsedModule m;
    TokenStream ts = tokenize(source);
    Parser p(source, std::move(ts), &m.nodes);
    m.body = p.file();
    m.tokens = p.take_tokens();
    return m;
}

// Rebuilds a string constant's value from tokens first..last by joining each literal's body with
// escapes decoded and code points written as UTF-8. It expects literals that already passed
// check_string, so escapes are well formed; bytes and text literals are decoded the same way.
std::string decode_string_constant(std::string_view source, const std::vector<Token>& tokens, uint32_t first,
                                   uint32_t last) {
    std::string out;
    for (uint32_t k = first; k <= last; ++k) {
        const Token& t = tokens[k];
        const std::string_view s = source.substr(t.start, t.end - t.start);
        size_t i = 0;
        bool raw = false;
        while (i < s.size() && s[i] != '\'' && s[i] != '"') {
            // Only the raw flag affects decoding; the other prefix letters are skipped.
            if ((s[i] | 0x20) == 'r') raw = true;
            ++i;
        }
        const char q = s[i];
        const size_t qlen = (s.size() - i >= 6 && s[i + 1] == q && s[i + 2] == q) ? 3 : 1;
        const std::string_view body = s.substr(i + qlen, s.size() - i - 2 * qlen);
        // UTF-8 encoding in one to four bytes: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
        const auto put_utf8 = [&out](unsigned long cp) {
            if (cp < 0x80) out.push_back(static_cast<char>(cp));
            else if (cp < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        };
        for (size_t j = 0; j < body.size(); ++j) {
            char c = body[j];
            if (c == '\r') {
                // Line ends inside literals read as "\n".
                out.push_back('\n');
                // A CR LF pair gives a single '\n'.
                if (j + 1 < body.size() && body[j + 1] == '\n') ++j;
                continue;
            }
            // Ordinary characters, every character of a raw literal and a backslash at the very
            // end are copied unchanged.
            if (c != '\\' || raw || j + 1 >= body.size()) {
                out.push_back(c);
                continue;
            }
            const char e = body[++j];
            switch (e) {
            // A backslash before a line end is a line continuation and produces nothing.
            case '\n': break;
            case '\r':
                if (j + 1 < body.size() && body[j + 1] == '\n') ++j;
                break;
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case 'x':
            case 'u':
            case 'U': {
                const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                put_utf8(std::stoul(std::string(body.substr(j + 1, n)), nullptr, 16));
                j += n;
                break;
            }
            case 'N': {
                // Character names need the Unicode database; keep the escape as written.
                const size_t close = body.find('}', j);
                // Copies from the backslash through the '}' inclusive: j - 1 is the backslash, and
                // close - j + 2 characters reach the brace.
                out.append(body.substr(j - 1, close - j + 2));
                j = close;
                break;
            }
            default:
                // An octal escape takes one to three digits, so '\101' is 65, which is 'A'. Any
                // other character after a backslash, such as '8', is kept together with the
                // backslash.
                if (e >= '0' && e <= '7') {
                    unsigned long v = static_cast<unsigned long>(e - '0');
                    for (int d = 0; d < 2 && j + 1 < body.size() && body[j + 1] >= '0' && body[j + 1] <= '7'; ++d)
                        v = v * 8 + static_cast<unsigned long>(body[++j] - '0');
                    put_utf8(v);
                } else {
                    out.push_back('\\');
                    out.push_back(e);
                }
            }
        }
    }
    return out;
}

}  // namespace nimbrel::mission
