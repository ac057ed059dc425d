/*
 * Checks the three line encoders byte for byte. The "S" state line has ten fixed four-decimal
 * values and the armed integer. The "P" line is padded with zeros or cut to exactly 17 six-decimal
 * values. The "T" trim line truncates toward zero and rejects NaN.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "flight/controller.h"

namespace nimbrel {
namespace {

TEST(Encoders, StateLineByteForByte) {
    // The state value itself does not appear in the line; only armed (1) ends it.
    Packet k{0.1234, -0.05, 0.01, 0.0, 0.0, 0.0, 1.5708, 0.1234, -0.05, 0.0, 1, State::ARMING};
    EXPECT_EQ(Controller::serialize_state(k),
              "S,0.1234,-0.0500,0.0100,0.0000,0.0000,0.0000,1.5708,0.1234,-0.0500,0.0000,1\n");
    Packet big{1234.56789, 0, 0, 0, 0, 0, -3.14159265, 0, 0, 2.00006, 2, State::HOVER};
    EXPECT_EQ(Controller::serialize_state(big),
              "S,1234.5679,0.0000,0.0000,0.0000,0.0000,0.0000,-3.1416,0.0000,0.0000,2.0001,2\n");
}

TEST(Encoders, PidLinePadsAndTruncatesTo17) {
    std::vector<double> fifteen(15, 1.5);
    std::string line = Controller::serialize_pid(fifteen);
    // 27 characters cover the last real value and two padding zeros, each with its comma, plus the
    // newline.
    EXPECT_EQ(line.rfind("1.500000,0.000000,0.000000\n"), line.size() - 27);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 17);

    std::vector<double> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(i);
    EXPECT_EQ(Controller::serialize_pid(twenty),
              "P,0.000000,1.000000,2.000000,3.000000,4.000000,5.000000,6.000000,7.000000,8.000000,"
              "9.000000,10.000000,11.000000,12.000000,13.000000,14.000000,15.000000,16.000000\n");
    // "P", then 17 copies of "," plus an eight-character "0.000000", then the newline: 155
    // characters.
    EXPECT_EQ(Controller::serialize_pid({}).size(), 1 + 17 * 9 + 1);
}

TEST(Encoders, TrimLineTruncatesTowardZero) {
    EXPECT_EQ(Controller::serialize_trim(2.9, -2.9, 0, -0.5), "T,2,-2,0,0\n");
    EXPECT_EQ(Controller::serialize_trim(10, -3, 7, 1), "T,10,-3,7,1\n");
    // NaN cannot be truncated to an integer, so it throws instead.
    EXPECT_THROW(Controller::serialize_trim(std::nan(""), 0, 0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace nimbrel
