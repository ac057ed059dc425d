/*
 * Checks an uploaded script and turns it into a MissionNode tree, refusing anything beyond calls,
 * names and literals. validate_algorithm_source first rejects NUL bytes, strips a UTF-8 byte order
 * mark and checks the UTF-8 structure. It then parses with parse_module, turning a SyntaxError
 * into an AlgorithmValidationError that carries the line. Each top-level statement must be an
 * expression, and Walker recurses from it, allowing only names in the allowed set and converting
 * literals to typed values. Every refusal is thrown, so a caller gets either the whole module or
 * an exception.
 */
#include "mission/validator.h"

#include <cerrno>
#include <cstdlib>

#include "mission/pyparser.h"

namespace nimbrel::mission {

// Built once on first use as a function-local static and returned by reference.
const std::set<std::string>& mission_api_names() {
    static const std::set<std::string> names = {"arm",          "disarm",      "takeoff",   "land",  "goto",
                                                "move",         "set_yaw",     "wait",      "get_position",
                                                "get_battery",  "list_active", "get_state", "log",   "print"};
    return names;
}

namespace {

// Keeps references to the parsed module, the source and the allowed set, so it must not outlive
// any of them.
class Walker {
public:
    Walker(const ParsedModule& m, std::string_view src, const std::set<std::string>& allowed)
        : m_(m), src_(src), allowed_(allowed) {}

    // Converts node i and its children recursively; any node kind not handled below is refused by
    // its kind name.
    MissionNode walk(int i) {
        const Node& n = m_.nodes[static_cast<size_t>(i)];
        MissionNode out;
        out.line = n.line;
        switch (n.kind) {
        case Kind::Call: {
            const Node& callee = m_.nodes[static_cast<size_t>(n.kids[0])];
            // The callee must be a bare name, so attribute calls such as a.b() or calls of call
            // results are refused.
            if (callee.kind != Kind::Name) refuse("only direct mission API calls are allowed");
            if (!allowed_.count(callee.name)) refuse("function '" + callee.name + "' is not allowed");
            out.type = MissionNode::Type::Call;
            out.text = callee.name;
            // kids[0] is the callee; the remaining kids are positional arguments, walked in order.
            for (size_t k = 1; k < n.kids.size(); ++k) out.items.push_back(walk(n.kids[k]));
            for (const auto& [name, value] : n.keywords) {
                // A keyword entry with an empty name stands for **-unpacking and is refused.
                if (name.empty()) refuse("**kwargs are not allowed");
                out.keywords.push_back(MissionKeyword{name, walk(value)});
            }
            return out;
        }
        case Kind::Name:
            // Bare names must also be in the allowed set, so a script can pass an API name as a
            // value but cannot refer to any other name.
            if (!allowed_.count(n.name)) refuse("name '" + n.name + "' is not allowed");
            out.type = MissionNode::Type::Name;
            out.text = n.name;
            return out;
        case Kind::Constant: return constant(n, std::move(out));
        case Kind::List:
        case Kind::Tuple:
            out.type = n.kind == Kind::List ? MissionNode::Type::List : MissionNode::Type::Tuple;
            for (int k : n.kids) out.items.push_back(walk(k));
            return out;
        default: refuse(std::string(kind_name(n.kind)) + " is not allowed in uploaded algorithms");
        }
    }

    [[noreturn]] static void refuse(const std::string& msg) { throw AlgorithmValidationError(msg); }

private:
    // A number literal as written, without its digit-group underscores.
    std::string literal_digits(const Node& n) const {
        // Reads the literal text from the source by the token's byte offsets.
        const Token& t = m_.tokens[n.tok_first];
        std::string digits;
        for (char c : src_.substr(t.start, t.end - t.start))
            if (c != '_') digits.push_back(c);
        return digits;
    }

    MissionNode constant(const Node& n, MissionNode out) {
        switch (n.ckind) {
        case ConstKind::Str:
            out.type = MissionNode::Type::Str;
            out.text = decode_string_constant(src_, m_.tokens, n.tok_first, n.tok_last);
            return out;
        case ConstKind::True:
        case ConstKind::False:
            out.type = MissionNode::Type::Bool;
            out.bool_value = n.ckind == ConstKind::True;
            return out;
        case ConstKind::None: out.type = MissionNode::Type::None; return out;
        case ConstKind::Int: {
            out.type = MissionNode::Type::Int;
            const std::string digits = literal_digits(n);
            out.text = digits;
            int base = 10;
            size_t skip = 0;
            // The | 0x20 lowercases an ASCII letter, so 0X and 0x both select base 16. For
            // example, 0x_ff becomes 0xff, and strtoull reads ff as 255.
            if (digits.size() > 1 && digits[0] == '0') {
                const char b = static_cast<char>(digits[1] | 0x20);
                if (b == 'x') base = 16, skip = 2;
                if (b == 'o') base = 8, skip = 2;
                if (b == 'b') base = 2, skip = 2;
            }
            // errno is cleared first so that ERANGE can only come from this call.
            errno = 0;
            const unsigned long long v = std::strtoull(digits.c_str() + skip, nullptr, base);
            // Values above INT64_MAX, such as 9223372036854775808, set int_is_big and leave
            // int_value at 0; text still holds the digits.
            if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) out.int_is_big = true;
            else out.int_value = static_cast<long long>(v);
            return out;
        }
        case ConstKind::Float: {
            out.type = MissionNode::Type::Float;
            // strtod receives the literal without underscores; for example 1_000.5 gives 1000.5.
            out.float_value = std::strtod(literal_digits(n).c_str(), nullptr);
            return out;
        }
        // Bytes, complex numbers and Ellipsis are refused with the same message as any unknown
        // constant kind.
        case ConstKind::Bytes:
        case ConstKind::Complex:
        case ConstKind::Ellipsis: refuse("only strings, numbers, booleans and null are allowed");
        }
        refuse("only strings, numbers, booleans and null are allowed");
    }

    const ParsedModule& m_;
    std::string_view src_;
    const std::set<std::string>& allowed_;
};

}  // namespace

MissionModule validate_algorithm_source(std::string_view source, const std::set<std::string>& allowed_calls) {
    // NUL bytes are refused before any other check.
    if (source.find('\0') != std::string_view::npos)
        throw AlgorithmValidationError("script contains a NUL character");
    // A UTF-8 byte order mark is not part of the text.
    if (source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);
    // The text must be UTF-8, as CPython requires of source files.
    {
        // Counts line ends so a UTF-8 error can name its line.
        int line = 1;
        for (size_t i = 0; i < source.size();) {
            const unsigned char c = static_cast<unsigned char>(source[i]);
            if (c == '\n') ++line;
            if (c < 0x80) {
                ++i;
                continue;
            }
            // Checks only the lead byte pattern and that enough continuation bytes follow; for
            // example 0xC3 followed by 'A' fails.
            const size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
            bool ok = len != 0 && i + len <= source.size();
            for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(source[i + k]) & 0xC0) == 0x80;
            if (!ok)
                throw AlgorithmValidationError("syntax error: line " + std::to_string(line) +
                                               ": (unicode error) 'utf-8' codec can't decode the text");
            i += len;
        }
    }
    ParsedModule m;
    try {
        m = parse_module(source);
    } catch (const SyntaxError& e) {
        // A parse error becomes a message of the form syntax error: line N: followed by the
        // parser's text.
        throw AlgorithmValidationError("syntax error: line " + std::to_string(e.line) + ": " + e.what());
    }
    Walker w(m, source, allowed_calls);
    MissionModule out;
    for (int s : m.body) {
        const Node& st = m.nodes[static_cast<size_t>(s)];
        // Any top-level statement other than a bare expression is refused by its kind name.
        if (st.kind != Kind::Expr) Walker::refuse(std::string(kind_name(st.kind)) + " is not allowed in uploaded algorithms");
        out.body.push_back(w.walk(st.kids[0]));
    }
    return out;
}

}  // namespace nimbrel::mission
