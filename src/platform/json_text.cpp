#include "platform/json_text.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/pyformat.h"

namespace nimbrel {

namespace {

void append_u16(std::string& out, unsigned cp) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
}

// Decodes one UTF-8 sequence at text[i]; malformed input yields U+FFFD and
// consumes one byte, so a bad byte never swallows the characters after it.
unsigned decode_utf8(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned c = byte(i);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4; continuation bytes and 0xF8 and above give 0, which marks them invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 1) {
        ++i;
        return c;
    }
    // An invalid lead byte, or a sequence cut off by the end of the text, yields the replacement
    // character.
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    unsigned cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above U+10FFFF and surrogate halves; C0 80 decodes to 0,
    // which is below 0x80 and so fails.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// depth is the nesting level and newline(level) indents by indent * level blanks; with indent 2,
// [1,[2]] is written as "[\n  1,\n  [\n    2\n  ]\n]", and indent 0 still breaks lines but adds no
// blanks.
void write_value(std::string& out, const nlohmann::ordered_json& v, int indent, int depth) {
    using value_t = nlohmann::ordered_json::value_t;
    const auto newline = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * level), ' ');
    };
    switch (v.type()) {
    case value_t::null:
        out += "null";
        return;
    case value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case value_t::number_integer:
        out += std::to_string(v.get<long long>());
        return;
    case value_t::number_unsigned:
        out += std::to_string(v.get<unsigned long long>());
        return;
    case value_t::number_float: {
        double d = v.get<double>();
        // JSON has no spelling for these values, so the bare words NaN, Infinity and -Infinity are
        // written instead.
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d < 0 ? "-Infinity" : "Infinity";
        else
            py_repr_to(out, d);
        return;
    }
    case value_t::string:
        json_quote_to(out, v.get_ref<const std::string&>());
        return;
    case value_t::array: {
        // Empty containers return early, so no line break is ever written between the brackets.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += indent >= 0 ? "," : ", ";
            first = false;
            if (indent >= 0) newline(depth + 1);
            write_value(out, item, indent, depth + 1);
        }
        if (indent >= 0) newline(depth);
        out.push_back(']');
        return;
    }
    case value_t::object: {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += indent >= 0 ? "," : ", ";
            first = false;
            if (indent >= 0) newline(depth + 1);
            json_quote_to(out, key);
            out += ": ";
            write_value(out, item, indent, depth + 1);
        }
        if (indent >= 0) newline(depth);
        out.push_back('}');
        return;
    }
    // Binary and discarded values have no JSON form and are written as null.
    case value_t::binary:
    case value_t::discarded:
        out += "null";
        return;
    }
}

}  // namespace

void json_quote_to(std::string& out, const std::string& text) {
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // decode_utf8 advances i itself, by the whole sequence or by one byte on error.
        unsigned cp = decode_utf8(text, i);
        switch (cp) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp > 0xFFFF) {
                cp -= 0x10000;
                append_u16(out, 0xD800 | (cp >> 10));
                append_u16(out, 0xDC00 | (cp & 0x3FF));
            } else {
                append_u16(out, cp);
            }
        }
    }
    out.push_back('"');
}

std::string json_text(const nlohmann::ordered_json& value, int indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

}  // namespace nimbrel
