#pragma once

#include <span>
#include <string>

namespace nimbrel {

// Number texts as the operator interface, logs and files show them. They follow
// Python's own conventions because the web interface and stored files do.

// Shortest text that reads back to the same double, always with a decimal point
// or an exponent: 0.2, 80.0, 1e-05, 0.0001, 1000000000000000.0, 1e+16, -0.0,
// inf, -inf, nan.
std::string py_repr(double value);
void py_repr_to(std::string& out, double value);

// Like "{:g}": six significant digits, trailing zeros dropped.
std::string py_g(double value);

// Fixed point with the given number of decimals, like "{:.2f}".
std::string py_fixed(double value, int decimals);

// Bracketed list forms: "[1.0, 2.5]" and "[0, 2, 3, 4]".
std::string py_list(std::span<const double> values);
std::string py_list(std::span<const long long> values);
std::string py_list(std::span<const int> values);

}  // namespace nimbrel
