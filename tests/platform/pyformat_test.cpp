/*
 * Checks py_repr and py_g against the text CPython gives for repr and format 'g'. This covers
 * exponent thresholds, shortest round-trip digits, negative zero, subnormals and non-finite
 * values. It also checks that repr text parses back to the same double, and that py_fixed and
 * py_list format like Python.
 */
#include "platform/pyformat.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// One number with its expected repr and 'g' texts.
struct NumberCase {
    double value;
    const char* repr;
    const char* g;
};

// Expected texts are what CPython prints for repr(x) and format(x, 'g').
const NumberCase kNumbers[] = {
    {0.2, "0.2", "0.2"},
    {80.0, "80.0", "80"},
    {1e-05, "1e-05", "1e-05"},
    {0.0001, "0.0001", "0.0001"},
    {0.00012345, "0.00012345", "0.00012345"},
    {1e15, "1000000000000000.0", "1e+15"},
    {1234567890123456.7, "1234567890123456.8", "1.23457e+15"},
    {1e16, "1e+16", "1e+16"},
    {1e22, "1e+22", "1e+22"},
    {-0.0, "-0.0", "-0"},
    {0.1 + 0.2, "0.30000000000000004", "0.3"},
    {123456789012345678.0, "1.2345678901234568e+17", "1.23457e+17"},
    {1.5e-7, "1.5e-07", "1.5e-07"},
    {-2.5, "-2.5", "-2.5"},
    {12345.678, "12345.678", "12345.7"},
    {5e-324, "5e-324", "4.94066e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308", "1.79769e+308"},
    {std::numeric_limits<double>::infinity(), "inf", "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
    {std::nan(""), "nan", "nan"},
};

// The repr text doubles as the failure label, so a failing row is easy to identify.
TEST(PyFormat, ReprAndGeneralFormMatchPython) {
    for (const auto& c : kNumbers) {
        EXPECT_EQ(py_repr(c.value), c.repr) << c.repr;
        EXPECT_EQ(py_g(c.value), c.g) << c.repr;
    }
}

// repr must pick digits that stod reads back to the identical double, not just a close one.
TEST(PyFormat, ReprReadsBackToTheSameDouble) {
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, -1e-300, 4503599627370497.0}) {
        EXPECT_EQ(std::stod(py_repr(v)), v);
    }
}

TEST(PyFormat, FixedAndLists) {
    EXPECT_EQ(py_fixed(0.125, 2), "0.12");  // round-half-even on the binary value, as Python
    // A negative value that rounds to zero keeps its minus sign.
    EXPECT_EQ(py_fixed(-0.00001, 4), "-0.0000");
    // Zero decimals produce no decimal point.
    EXPECT_EQ(py_fixed(2.0, 0), "2");
    std::vector<double> d{1.0, 2.5, 1e-05};
    // Doubles inside lists use repr form, so 1.0 keeps ".0".
    EXPECT_EQ(py_list(d), "[1.0, 2.5, 1e-05]");
    std::vector<int> i{0, 2, 3, 4};
    EXPECT_EQ(py_list(i), "[0, 2, 3, 4]");
    // An empty vector gives "[]".
    EXPECT_EQ(py_list(std::vector<long long>{}), "[]");
}

}  // namespace
}  // namespace nimbrel
