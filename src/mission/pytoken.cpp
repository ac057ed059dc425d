/*
 * Turns Python source text into a flat vector of tokens with byte offsets, lines and columns,
 * following CPython's lexical rules and error messages. One Lexer object holds all the state: the
 * cursor, the current line and its start offset, the two indentation stacks and the open-bracket
 * stack. run() drives it. At each logical line start it calls indentation(), then hands off to
 * number(), string() or op() by the first character, while identifiers are scanned inline. Every
 * lexical error is thrown as SyntaxError from fail(). tokenize() catches it and appends one Error
 * token, so the stream ends in either EndMarker or Error.
 */
#include "mission/pytoken.h"

#include <cstring>

namespace nimbrel::mission {

namespace {

// Every byte at or above 0x80 counts as an identifier start, so multi-byte UTF-8 letters pass this
// byte test. run() then decodes them and refuses code points listed by non_identifier_codepoint.
bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decodes the UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 when the bytes are not valid UTF-8.
std::pair<unsigned, size_t> decode_utf8(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. Continuation bytes and any other lead byte give 0, which is reported as
    // invalid.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is reported invalid rather than read past the end.
    if (len == 0 || i + len > s.size()) return {0, 0};
    if (len == 1) return {c, 1};
    // Masks off the length marker bits: for len 2 the mask is 0x7F>>2 = 0x1F, keeping the five
    // payload bits of 110xxxxx; len 3 keeps four bits and len 4 keeps three.
    unsigned cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits; for example C3 A9 gives (0x03<<6)|0x29 = 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point each length may encode; anything lower is an overlong form, for example
    // C0 80 decodes to 0 and is refused.
    static const unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Also refuses values past U+10FFFF and the surrogate range, which UTF-8 may not encode.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

// Non-ASCII characters that cannot appear in identifiers: the punctuation,
// symbol and emoji blocks. Letters of every script are accepted; without
// the full Unicode tables this is the practical approximation.
bool non_identifier_codepoint(unsigned cp) {
    struct Range {
        unsigned lo, hi;
    };
    static const Range ranges[] = {
        {0x80, 0xA9},     {0xAB, 0xB4},     {0xB6, 0xB6},     {0xB8, 0xB9},     {0xBB, 0xBF},
        {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2000, 0x203E}, {0x2041, 0x2053}, {0x2055, 0x206F},
        {0x20A0, 0x20CF}, {0x2100, 0x2101}, {0x2103, 0x2106}, {0x2108, 0x2109}, {0x2190, 0x23FF},
        {0x2400, 0x24FF}, {0x2500, 0x27BF}, {0x27C0, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004},
        {0x3008, 0x3020}, {0x3030, 0x3030}, {0x303D, 0x303F}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE4F},
        {0xFE50, 0xFE6F}, {0xFEFF, 0xFEFF}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF3E},
        {0xFF40, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF},
    };
    // Linear scan over the table. A code point inside any range is refused, and run() accepts any
    // code point outside all of them as part of a name.
    for (const auto& r : ranges)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

// Holds the whole tokenizer state for one source text. Its methods advance pos and append to out,
// and fail() unwinds straight to tokenize().
struct Lexer {
    std::string_view src;
    size_t pos = 0;
    // Current line number. It starts at tokenize()'s first_line and is advanced only by
    // newline_at.
    int line = 1;
    // Offset of the current line's first byte; columns are computed as pos minus this, so they
    // count bytes.
    size_t line_start = 0;
    TokenStream out;

    // Indentation stacks, both starting at column 0. indents rounds a tab up to the next multiple
    // of 8, while alt_indents counts a tab as one column. Disagreement between the two comparisons
    // means tabs and spaces were mixed ambiguously.
    std::vector<int> indents{0}, alt_indents{0};
    struct Paren {
        char ch;
        int line;
    };
    // Open brackets with the line each opened on, for mismatch and never-closed messages. While
    // this is non-empty, line ends emit no Newline and indentation is not measured.
    std::vector<Paren> parens;
    // Set after a line end outside brackets, so the next loop pass measures indentation first.
    bool at_bol = true;
    // Whether the current logical line has produced a real token. Blank and comment-only lines
    // therefore yield no Newline.
    bool line_has_tokens = false;

    // Returns the byte k ahead as 0..255, or -1 past the end, so callers can test for end of input
    // without bounds checks.
    int peek(size_t k = 0) const { return pos + k < src.size() ? static_cast<unsigned char>(src[pos + k]) : -1; }

    [[noreturn]] void fail(int at_line, const std::string& msg) { throw SyntaxError(at_line, msg); }

    // A CRLF pair counts as one line end, so the line number advances once for it.
    void newline_at(size_t p) {
        // Called with p at a '\r' or '\n'; advances over one line end.
        if (src[p] == '\r' && p + 1 < src.size() && src[p + 1] == '\n') ++p;
        pos = p + 1;
        ++line;
        line_start = pos;
    }

    // end_line records the line at emission time, which differs from tline only for tokens that
    // crossed line ends, such as triple-quoted strings or escaped newlines.
    void emit(Tok type, size_t start, size_t end, int tline, int tcol, Op op = Op::None) {
        Token t;
        t.type = type;
        t.op = op;
        t.start = static_cast<uint32_t>(start);
        t.end = static_cast<uint32_t>(end);
        t.line = tline;
        t.col = tcol;
        t.end_line = line;
        out.tokens.push_back(t);
        // Only real tokens mark the line as non-empty; run() reads this flag to decide whether a
        // line end yields a Newline.
        if (type != Tok::Newline && type != Tok::Indent && type != Tok::Dedent) line_has_tokens = true;
    }

    void run();
    void indentation();
    void line_continuation();
    void number(size_t start, int tcol);
    void string(size_t start, int tcol, size_t quote_pos);
    void op(size_t start, int tcol);
    void verify_end_of_number(const char* kind);
    size_t decimal_tail(const char* kind);
};

// Refuses a number directly followed by an identifier character, such as 1abc. It lets the number
// end when the next letters begin and, else, for, if, in, is, or or not, so 1if x else y still
// tokenizes.
void Lexer::verify_end_of_number(const char* kind) {
    const int c = peek();
    // At the end of input nothing can follow the number.
    if (c < 0) return;
    const auto ahead = [&](const char* word) {
        for (size_t k = 0; word[k]; ++k)
            if (peek(1 + k) != static_cast<unsigned char>(word[k])) return false;
        return true;
    };
    bool keyword = false;
    switch (c) {
    case 'a': keyword = ahead("nd"); break;
    case 'e': keyword = ahead("lse"); break;
    case 'f': keyword = ahead("or"); break;
    case 'i': keyword = peek(1) == 'f' || peek(1) == 'n' || peek(1) == 's'; break;
    case 'o': keyword = ahead("r"); break;
    case 'n': keyword = ahead("ot"); break;
    default: break;
    }
    if (keyword) return;  // only a warning in CPython
    if (is_ident_char(static_cast<unsigned char>(c))) fail(line, std::string("invalid ") + kind + " literal");
}

// Digits with single underscores between them; returns how many digits.
size_t Lexer::decimal_tail(const char* kind) {
    size_t n = 0;
    for (;;) {
        while (is_digit(peek())) ++pos, ++n;
        if (peek() != '_') break;
        ++pos;
        if (!is_digit(peek())) fail(line, std::string("invalid ") + kind + " literal");
    }
    return n;
}

// Called with pos at the first digit, or at a '.' followed by a digit; it emits one Number token
// or fails.
void Lexer::number(size_t start, int tcol) {
    const int tline = line;
    // Shared tail for decimal forms: an optional fraction, an optional exponent, then an optional
    // j suffix that makes the literal imaginary.
    const auto fraction_and_exponent = [&](bool had_digits_before_point) {
        // At '.', 'e', 'E', 'j' or 'J' after an integer part (or at '.' first).
        bool is_float = false;
        if (peek() == '.') {
            ++pos;
            is_float = true;
            if (is_digit(peek())) decimal_tail("decimal");
            else if (!had_digits_before_point) fail(line, "invalid decimal literal");
        }
        if (peek() == 'e' || peek() == 'E') {
            const size_t e_pos = pos;
            ++pos;
            if (peek() == '+' || peek() == '-') {
                ++pos;
                // A sign must be followed by a digit, so 1e+ fails.
                if (!is_digit(peek())) fail(line, "invalid decimal literal");
            } else if (!is_digit(peek())) {
                // An e without digits is not an exponent, so the cursor returns to the e and the
                // number ends there. For example, 1else stops after 1, and verify_end_of_number
                // accepts the keyword else. This return also skips the j check.
                pos = e_pos;
                verify_end_of_number("decimal");
                emit(Tok::Number, start, pos, tline, tcol);
                return;
            }
            decimal_tail("decimal");
            is_float = true;
        }
        if (peek() == 'j' || peek() == 'J') {
            ++pos;
            verify_end_of_number("imaginary");
        } else {
            verify_end_of_number("decimal");
        }
        (void)is_float;
        emit(Tok::Number, start, pos, tline, tcol);
    };

    // Starting at '.' means there is no integer part, as in .5.
    if (src[pos] == '.') {
        fraction_and_exponent(false);
        return;
    }
    if (src[pos] == '0') {
        const int x = peek(1);
        // Handles 0x, 0o and 0b. It skips the prefix, then reads digit groups, each of which may
        // be preceded by one underscore. So 0x_FF and 0xF_F are valid, while a bare 0x or 0x__1
        // fails.
        const auto based = [&](bool (*ok)(int), const char* kind, bool digits_limited) {
            pos += 2;
            do {
                if (peek() == '_') ++pos;
                const int c = peek();
                if (!ok(c)) {
                    // For octal and binary, a decimal digit outside the base gets the specific
                    // message; for example 0o8 reports invalid digit '8' in octal literal.
                    if (digits_limited && is_digit(c))
                        fail(line, std::string("invalid digit '") + static_cast<char>(c) + "' in " + kind + " literal");
                    fail(line, std::string("invalid ") + kind + " literal");
                }
                while (ok(peek())) ++pos;
            } while (peek() == '_');
            // A digit left after the last group is out of range; for example 0b102 reads 10, then
            // reports the digit '2'.
            if (digits_limited && is_digit(peek()))
                fail(line, std::string("invalid digit '") + static_cast<char>(peek()) + "' in " + kind + " literal");
            verify_end_of_number(kind);
            emit(Tok::Number, start, pos, line, tcol);
        };
        if (x == 'x' || x == 'X') return based([](int c) { return is_xdigit(c); }, "hexadecimal", false);
        if (x == 'o' || x == 'O') return based([](int c) { return c >= '0' && c <= '7'; }, "octal", true);
        if (x == 'b' || x == 'B') return based([](int c) { return c == '0' || c == '1'; }, "binary", true);
        // Leading zeros are allowed only for zero itself, or in a float.
        bool nonzero = false;
        // Skips the first 0; the loop below takes more zeros with single underscores between them,
        // such as 0_0_0.
        ++pos;
        for (;;) {
            while (peek() == '0') ++pos;
            if (peek() == '_') {
                ++pos;
                if (!is_digit(peek())) fail(line, "invalid decimal literal");
                continue;
            }
            break;
        }
        // A nonzero digit after the zeros is an error only when no fraction, exponent or j
        // follows. So 007 fails, while 007.5 and 09j pass.
        if (is_digit(peek())) {
            nonzero = true;
            decimal_tail("decimal");
        }
        const int c = peek();
        if (c == '.' || c == 'e' || c == 'E' || c == 'j' || c == 'J') {
            fraction_and_exponent(true);
            return;
        }
        if (nonzero)
            fail(line, "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers");
        verify_end_of_number("decimal");
        emit(Tok::Number, start, pos, tline, tcol);
        return;
    }
    // Plain decimal integer or the integer part of a float.
    decimal_tail("decimal");
    const int c = peek();
    if (c == '.' || c == 'e' || c == 'E' || c == 'j' || c == 'J') {
        fraction_and_exponent(true);
        return;
    }
    verify_end_of_number("decimal");
    emit(Tok::Number, start, pos, tline, tcol);
}

// Called with start at the first prefix letter, or at the quote itself, and quote_pos at the
// opening quote; the token covers prefix and quotes. Escapes are skipped, not decoded, so a
// backslash always hides the next character, including a quote or a line end.
void Lexer::string(size_t start, int tcol, size_t quote_pos) {
    const int tline = line;
    const char q = src[quote_pos];
    pos = quote_pos + 1;
    // Two more copies of the quote make it triple-quoted. In '' followed by another character, the
    // third character differs, so it is the empty string.
    const bool triple = peek() == q && peek(1) == q;
    if (triple) pos += 2;
    for (;;) {
        const int c = peek();
        // At end of input the error is placed on the line where the string opened, and the message
        // names the line where input ran out.
        if (c < 0) {
            if (triple)
                fail(tline, "unterminated triple-quoted string literal (detected at line " + std::to_string(line) + ")");
            fail(tline, "unterminated string literal (detected at line " + std::to_string(line) + ")");
        }
        if (c == '\\') {
            const int n = peek(1);
            // A backslash as the final byte just advances, so the next pass hits the end-of-input
            // check and reports the string unterminated.
            if (n < 0) {
                ++pos;
                continue;
            }
            // An escaped line end continues even a single-quoted string; newline_at keeps the line
            // count right.
            if (n == '\r' || n == '\n') {
                newline_at(pos + 1);
            } else {
                pos += 2;
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            // A raw line end inside a single-quoted string is an error; triple-quoted strings keep
            // it as content.
            if (!triple) fail(tline, "unterminated string literal (detected at line " + std::to_string(line) + ")");
            newline_at(pos);
            continue;
        }
        if (c == q) {
            if (!triple) {
                ++pos;
                break;
            }
            // Inside a triple-quoted string, a lone quote or a pair is content; only three in a
            // row close it.
            if (peek(1) == q && peek(2) == q) {
                pos += 3;
                break;
            }
        }
        ++pos;
    }
    emit(Tok::String, start, pos, tline, tcol);
}

// Handles every character run() did not claim. It tries three- and two-character operators first,
// then single characters, and keeps the bracket stack in step.
void Lexer::op(size_t start, int tcol) {
    // Longest match first, decided by the first character.
    const int c0 = peek(), c1 = peek(1), c2 = peek(2);
    Op multi = Op::None;
    int len = 0;
    // Applies only if nothing longer has matched yet. So the three-character test must come first,
    // and the first matching two-character form wins.
    const auto two = [&](int second, Op o) {
        if (len == 0 && c1 == second) multi = o, len = 2;
    };
    switch (c0) {
    case '*':
        if (c1 == '*' && c2 == '=') multi = Op::DoubleStarEqual, len = 3;
        two('*', Op::DoubleStar);
        two('=', Op::StarEqual);
        break;
    case '.':
        // A lone '.' or '..' falls through to Dot, so '..' yields two Dot tokens.
        if (c1 == '.' && c2 == '.') multi = Op::Ellipsis, len = 3;
        break;
    case '/':
        if (c1 == '/' && c2 == '=') multi = Op::DoubleSlashEqual, len = 3;
        two('/', Op::DoubleSlash);
        two('=', Op::SlashEqual);
        break;
    case '<':
        if (c1 == '<' && c2 == '=') multi = Op::LeftShiftEqual, len = 3;
        // <> is refused as invalid syntax rather than read as two operators.
        if (c1 == '>') fail(line, "invalid syntax");
        two('<', Op::LeftShift);
        two('=', Op::LessEqual);
        break;
    case '>':
        if (c1 == '>' && c2 == '=') multi = Op::RightShiftEqual, len = 3;
        two('>', Op::RightShift);
        two('=', Op::GreaterEqual);
        break;
    case '!': two('=', Op::NotEqual); break;
    case '%': two('=', Op::PercentEqual); break;
    case '&': two('=', Op::AmperEqual); break;
    case '+': two('=', Op::PlusEqual); break;
    case '-':
        two('=', Op::MinEqual);
        two('>', Op::RArrow);
        break;
    case ':': two('=', Op::ColonEqual); break;
    case '=': two('=', Op::EqEqual); break;
    case '@': two('=', Op::AtEqual); break;
    case '^': two('=', Op::CircumflexEqual); break;
    case '|': two('=', Op::VBarEqual); break;
    default: break;
    }
    if (len > 0) {
        pos += static_cast<size_t>(len);
        emit(Tok::Op, start, pos, line, tcol, multi);
        return;
    }
    Op one = Op::None;
    switch (src[pos]) {
    case '(': one = Op::LPar; break;
    case ')': one = Op::RPar; break;
    case '[': one = Op::LSqb; break;
    case ']': one = Op::RSqb; break;
    case '{': one = Op::LBrace; break;
    case '}': one = Op::RBrace; break;
    case ':': one = Op::Colon; break;
    case ',': one = Op::Comma; break;
    case ';': one = Op::Semi; break;
    case '+': one = Op::Plus; break;
    case '-': one = Op::Minus; break;
    case '*': one = Op::Star; break;
    case '/': one = Op::Slash; break;
    case '|': one = Op::VBar; break;
    case '&': one = Op::Amper; break;
    case '<': one = Op::Less; break;
    case '>': one = Op::Greater; break;
    case '=': one = Op::Equal; break;
    case '.': one = Op::Dot; break;
    case '%': one = Op::Percent; break;
    case '~': one = Op::Tilde; break;
    case '^': one = Op::Circumflex; break;
    case '@': one = Op::At; break;
    default: break;
    }
    const unsigned char c = static_cast<unsigned char>(src[pos]);
    if (one == Op::None) {
        // A control byte is reported by its code; for example byte 0x01 gives invalid
        // non-printable character U+0001. Any other unknown character, such as $, ? or a lone !,
        // gives invalid syntax.
        if (c < 0x20 || c == 0x7F) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", c);
            fail(line, buf);
        }
        fail(line, "invalid syntax");
    }
    const char ch = src[pos];
    if (ch == '(' || ch == '[' || ch == '{') {
        // The limit counts all bracket kinds together: with 200 already open, the next opener
        // fails.
        if (parens.size() >= static_cast<size_t>(kMaxParenLevel)) fail(line, "too many nested parentheses");
        parens.push_back({ch, line});
    } else if (ch == ')' || ch == ']' || ch == '}') {
        if (parens.empty()) fail(line, std::string("unmatched '") + ch + "'");
        const Paren open = parens.back();
        parens.pop_back();
        // Expected closer for the innermost opener. A mismatch names both characters, plus the
        // opener's line when the two are on different lines.
        const char want = open.ch == '(' ? ')' : open.ch == '[' ? ']' : '}';
        if (ch != want) {
            std::string msg = std::string("closing parenthesis '") + ch + "' does not match opening parenthesis '" +
                              open.ch + "'";
            if (open.line != line) msg += " on line " + std::to_string(open.line);
            fail(line, msg);
        }
    }
    ++pos;
    emit(Tok::Op, start, pos, line, tcol, one);
}

// At a backslash: it must end its line, which then joins the next one.
void Lexer::line_continuation() {
    // Only a line end may follow the backslash, and the joined line must not be the end of input.
    const int n = peek(1);
    if (n < 0) fail(line, "unexpected EOF while parsing");
    if (n != '\n' && n != '\r') fail(line, "unexpected character after line continuation character");
    // Advances the line count without a Newline token and leaves at_bol false, so the next
    // physical line continues the same logical line.
    newline_at(pos + 1);
    if (peek() < 0) fail(line, "unexpected EOF while parsing");
}

// Measures the leading whitespace of a logical line and emits Indent or Dedent tokens by comparing
// it against both stacks.
void Lexer::indentation() {
    int col = 0, altcol = 0;
    // A backslash inside the indentation joins lines; the first one found
    // fixes the indentation of what follows (when not at column 0).
    int cont_line_col = 0;
    for (;;) {
        const int c = peek();
        if (c == ' ') {
            ++col;
            ++altcol;
        } else if (c == '\t') {
            // A tab moves col to the next multiple of 8 (3 becomes 8, 8 becomes 16), while altcol
            // grows by one.
            col = (col / 8 + 1) * 8;
            ++altcol;
        } else if (c == '\f') {
            // A form feed resets both counts, so only whitespace after it counts.
            col = altcol = 0;
        } else if (c == '\\') {
            if (cont_line_col == 0) cont_line_col = col;
            line_continuation();
            continue;
        } else {
            break;
        }
        ++pos;
    }
    if (cont_line_col != 0) col = altcol = cont_line_col;
    const int c = peek();
    // Blank lines and comment-only lines take no part in indentation.
    if (c == '#' || c == '\n' || c == '\r' || c < 0) return;
    // Indentation inside brackets is irrelevant; the stacks stay as they are.
    if (!parens.empty()) return;
    const size_t top = indents.size() - 1;
    if (col == indents[top]) {
        // Equal at tab width 8 but not at width 1 is ambiguous; for example one tab and eight
        // spaces both give col 8, but altcol 1 and 8.
        if (altcol != alt_indents[top]) fail(line, "inconsistent use of tabs and spaces in indentation");
    } else if (col > indents[top]) {
        // The stack holds column 0 plus at most kMaxIndentLevel deeper levels; pushing one more
        // fails.
        if (indents.size() > static_cast<size_t>(kMaxIndentLevel)) fail(line, "too many levels of indentation");
        // Deeper at tab width 8 must also be deeper at width 1, or the nesting would depend on tab
        // size.
        if (altcol <= alt_indents[top]) fail(line, "inconsistent use of tabs and spaces in indentation");
        indents.push_back(col);
        alt_indents.push_back(altcol);
        emit(Tok::Indent, pos, pos, line, col);
    } else {
        // Pops one Dedent per closed level, and the column must land on an earlier level. With
        // levels 0, 4 and 8, column 2 pops 8 and 4, emitting two Dedents, then fails because 2 is
        // not 0.
        while (indents.size() > 1 && col < indents.back()) {
            indents.pop_back();
            alt_indents.pop_back();
            emit(Tok::Dedent, pos, pos, line, col);
        }
        if (col != indents.back()) fail(line, "unindent does not match any outer indentation level");
        if (altcol != alt_indents.back()) fail(line, "inconsistent use of tabs and spaces in indentation");
    }
}

// Main loop: one pass per token or skipped character, until end of input emits the closing tokens.
void Lexer::run() {
    for (;;) {
        if (at_bol) {
            at_bol = false;
            line_has_tokens = false;
            indentation();
        }
        const int c = peek();
        if (c < 0) {
            // An unclosed bracket is reported at the line of the innermost opener.
            if (!parens.empty())
                fail(parens.back().line, std::string("'") + parens.back().ch + "' was never closed");
            // Closes a last line that lacked a line end, then dedents to column 0 before the
            // EndMarker.
            if (line_has_tokens) emit(Tok::Newline, pos, pos, line, static_cast<int>(pos - line_start));
            while (indents.size() > 1) {
                indents.pop_back();
                emit(Tok::Dedent, pos, pos, line, 0);
            }
            emit(Tok::EndMarker, pos, pos, line, 0);
            return;
        }
        // Column in bytes from the line start, so a tab and each byte of a multi-byte character
        // count as one.
        const int col = static_cast<int>(pos - line_start);
        if (c == ' ' || c == '\t' || c == '\f') {
            ++pos;
            continue;
        }
        if (c == '#') {
            while (peek() >= 0 && peek() != '\n' && peek() != '\r') ++pos;
            continue;
        }
        if (c == '\n' || c == '\r') {
            // Within brackets, line ends are invisible: no Newline and no indentation pass.
            const bool emit_newline = parens.empty() && line_has_tokens;
            if (emit_newline) emit(Tok::Newline, pos, pos + 1, line, col);
            newline_at(pos);
            if (parens.empty()) at_bol = true;
            continue;
        }
        if (c == '\\') {
            line_continuation();
            continue;
        }
        const size_t start = pos;
        if (is_ident_start(static_cast<unsigned char>(c))) {
            // String prefixes: the legal combinations of b, r, u and f.
            bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
            size_t p = pos;
            for (;;) {
                const int ch = p < src.size() ? static_cast<unsigned char>(src[p]) : -1;
                if (!(saw_b || saw_u || saw_f) && (ch == 'b' || ch == 'B')) saw_b = true;
                else if (!(saw_b || saw_u || saw_r || saw_f) && (ch == 'u' || ch == 'U')) saw_u = true;
                else if (!(saw_r || saw_u) && (ch == 'r' || ch == 'R')) saw_r = true;
                else if (!(saw_f || saw_b || saw_u) && (ch == 'f' || ch == 'F')) saw_f = true;
                else break;
                ++p;
                // A quote right after valid prefix letters makes a string. Otherwise pos is still
                // at start, and the letters are scanned below as an ordinary name.
                if (p < src.size() && (src[p] == '"' || src[p] == '\'')) {
                    string(start, col, p);
                    goto next;
                }
            }
            while (pos < src.size() && is_ident_char(static_cast<unsigned char>(src[pos]))) {
                // ASCII bytes need no decoding.
                if (static_cast<unsigned char>(src[pos]) < 0x80) {
                    ++pos;
                    continue;
                }
                const auto [cp, len] = decode_utf8(src, pos);
                // Bytes in a name that do not decode as UTF-8 stop tokenizing here.
                if (len == 0) fail(line, "(unicode error) 'utf-8' codec can't decode bytes: invalid UTF-8");
                // A code point in the refused ranges ends in an error that quotes its bytes and
                // its U+ code.
                if (non_identifier_codepoint(cp)) {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "U+%04X", cp);
                    fail(line, "invalid character '" + std::string(src.substr(pos, len)) + "' (" + buf + ")");
                }
                pos += len;
            }
            emit(Tok::Name, start, pos, line, col);
            continue;
        }
        // A '.' starts a number only when a digit follows, so .5 is a number while .x is a Dot
        // then a name.
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
            number(start, col);
            continue;
        }
        if (c == '"' || c == '\'') {
            string(start, col, pos);
            continue;
        }
        op(start, col);
    next:;
    }
}

}  // namespace

// first_line numbers the first line, and every reported line counts from it.
TokenStream tokenize(std::string_view source, int first_line) {
    Lexer lx;
    lx.src = source;
    lx.line = first_line;
    // Reserves roughly one token per four bytes of source to limit reallocation.
    lx.out.tokens.reserve(source.size() / 4 + 16);
    try {
        lx.run();
    } catch (const SyntaxError& e) {
        Token t;
        t.type = Tok::Error;
        // The Error token sits at the cursor where lexing stopped but carries the error's line.
        // For unterminated strings and unclosed brackets, that is the opening line.
        t.start = t.end = static_cast<uint32_t>(lx.pos);
        t.line = t.end_line = e.line;
        lx.out.tokens.push_back(t);
        lx.out.error = e.what();
        lx.out.error_line = e.line;
    }
    // Tokens emitted before an error are kept in front of the Error token.
    return std::move(lx.out);
}

}  // namespace nimbrel::mission
