/*
 * Formats doubles and lists as Python prints them. py_repr_to gets the shortest round-trip digits
 * from std::to_chars in scientific form, splits them into a bare digit string and a decimal
 * exponent, then lays them out in exponent or positional form. py_g and py_fixed hand the work to
 * fmt, and the py_list overloads share one bracket-and-comma builder.
 */
#include "platform/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace nimbrel {

void py_repr_to(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+03".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    // The exponent text keeps its sign, as in "+01" or "-05", which atoi reads.
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    char digits[32];
    size_t nd = 0;
    for (char c : mant)
        if (c != '.') digits[nd++] = c;
    // Position of the decimal point relative to the digit string.
    const int decpt = exp10 + 1;

    if (negative) out.push_back('-');
    // Exponent form is used only outside the positional range: 1e-05 has decpt -4 and 1e+16 has
    // decpt 17, while 0.0001 (decpt -3) and 1e15 (decpt 16) stay positional.
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        int e = std::abs(exp10);
        // The exponent always gets at least two digits, so 5 prints as "e-05".
        if (e < 10) out.push_back('0');
        out += std::to_string(e);
        return;
    }
    // Leading zeros after "0.": 0.0001 arrives as digit "1" with decpt -3, giving "0." plus three
    // zeros plus "1".
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (static_cast<size_t>(decpt) >= nd) {
        out.append(digits, nd);
        out.append(static_cast<size_t>(decpt) - nd, '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, nd - static_cast<size_t>(decpt));
    }
}

std::string py_repr(double value) {
    std::string out;
    py_repr_to(out, value);
    return out;
}

std::string py_g(double value) {
    return fmt::format("{:g}", value);
}

std::string py_fixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);
}

namespace {
template <typename T, typename Write>
std::string bracketed(std::span<const T> values, Write write) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        // The separator goes before every element but the first, so an empty span gives "[]".
        if (i) out += ", ";
        write(out, values[i]);
    }
    out += "]";
    return out;
}
}  // namespace

std::string py_list(std::span<const double> values) {
    return bracketed(values, [](std::string& o, double v) { py_repr_to(o, v); });
}

std::string py_list(std::span<const long long> values) {
    return bracketed(values, [](std::string& o, long long v) { o += std::to_string(v); });
}

std::string py_list(std::span<const int> values) {
    return bracketed(values, [](std::string& o, int v) { o += std::to_string(v); });
}

}  // namespace nimbrel
