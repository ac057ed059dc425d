/*
 * Checks the low-pass filter and the clock-driven Kalman estimator through their public accessors.
 * The filter tests compare coefficients with design values, watch the row buffer halve when it
 * fills, and trace the output from rest. The Kalman tests share a ManualClock so every step length
 * is exact, and read velocity_filter() to see when fixes and predictions feed the velocity
 * smoother. run_with_gap replays one fixed track with a chosen last gap, so that clamped steps can
 * be compared for exact equality.
 */
#include "flight/estimator.h"

#include <cmath>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// One design point: b0 is the first numerator term, and a holds all six denominator terms, with
// a[0] being 1.
struct ButterCase {
    double cutoff, fs;
    double b0;
    std::array<double, 6> a;
};

TEST(LowPass, ButterworthCoefficientsMatchDesignValues) {
    const ButterCase cases[] = {
        {15.0, 60.0, 0.0527864045, {1, 0, 0.633436854, 0, 0.0557280900, 0}},
        {8.0, 50.0, 0.00900363343, {1, -1.777154, 1.74751334, -0.915474917, 0.26529822, -0.0320663808}},
    };
    // Numerator terms are expected to be b0 times these binomial weights, so each case only needs
    // to list b0.
    const double binom[] = {1, 5, 10, 10, 5, 1};
    for (const auto& c : cases) {
        LowPassFilter f(c.cutoff, c.fs, 1);
        ASSERT_EQ(f.b().size(), 6u);
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(f.b()[i], c.b0 * binom[i], 1e-9) << c.cutoff << " b" << i;
            // The check values are given to 6-9 significant digits.
            EXPECT_NEAR(f.a()[i], c.a[i], 1e-6) << c.cutoff << " a" << i;
        }
        // The sums of b and of a give the transfer function at zero frequency; a ratio of 1 means
        // a steady input passes through unchanged.
        double dc_num = 0, dc_den = 0;
        for (int i = 0; i < 6; ++i) dc_num += f.b()[i], dc_den += f.a()[i];
        EXPECT_NEAR(dc_num / dc_den, 1.0, 1e-12);
    }
}

TEST(LowPass, BufferHalvesAtItsSize) {
    LowPassFilter f(15.0, 60.0, 3);
    std::array<double, 3> s{1, 2, 3};
    // 299 calls fill 299 rows; the 300th reaches the default size and leaves 150, and the next
    // call adds one row, giving 151.
    for (int i = 0; i < 299; ++i) f.filter(s);
    EXPECT_EQ(f.rows(), 299u);
    f.filter(s);
    EXPECT_EQ(f.rows(), 150u);
    f.filter(s);
    EXPECT_EQ(f.rows(), 151u);

    // With a size of 301 the test expects 151 rows after halving, so an odd count keeps the larger
    // half.
    LowPassFilter odd(15.0, 60.0, 1, 5, 301);
    for (int i = 0; i < 301; ++i) odd.filter(std::array<double, 1>{0.5});
    EXPECT_EQ(odd.rows(), 151u);
}

TEST(LowPass, RefiltersFromRestAndConvergesToDc) {
    LowPassFilter f(15.0, 60.0, 1);
    auto first = f.filter(std::array<double, 1>{2.0});
    // The filter starts from rest, so the first output has only the b0 term: 2.0 times b0.
    EXPECT_DOUBLE_EQ(first[0], f.b()[0] * 2.0);
    double last = 0;
    for (int i = 0; i < 400; ++i) last = f.filter(std::array<double, 1>{2.0})[0];
    // With unit gain at zero frequency, 400 steps of a constant 2.0 settle on 2.0.
    EXPECT_NEAR(last, 2.0, 1e-9);
    // A sample wider than the channel count given at construction is refused.
    EXPECT_THROW(f.filter(std::array<double, 2>{1, 2}), std::invalid_argument);
}

class Kalman : public ::testing::Test {
protected:
    ManualClock clock;
};

TEST_F(Kalman, UninitialisedPredictReturnsZeros) {
    KalmanFilter kf(clock);
    for (std::optional<double> dt : {std::optional<double>{}, std::optional<double>{1.0}}) {
        Estimate e = kf.predict_only(dt);
        EXPECT_EQ(e.position, (std::array<float, 3>{0, 0, 0}));
        EXPECT_EQ(e.velocity, (std::array<float, 3>{0, 0, 0}));
    }
    EXPECT_FALSE(kf.initialised());
}

TEST_F(Kalman, FirstUpdateReturnsTheFix) {
    KalmanFilter kf(clock);
    Estimate e = kf.update({0.1, -0.2, 1.3});
    EXPECT_TRUE(kf.initialised());
    EXPECT_EQ(e.position, (std::array<float, 3>{0.1f, -0.2f, 1.3f}));
    EXPECT_EQ(e.velocity, (std::array<float, 3>{0, 0, 0}));
    // The first fix only seeds the state; the velocity filter has no rows yet.
    EXPECT_EQ(kf.velocity_filter().rows(), 0u);
}

TEST_F(Kalman, FirstVelocityIsB0TimesRawVelocity) {
    KalmanFilter kf(clock);
    kf.update({0, 0, 0});
    clock.advance(0.1);
    Estimate e = kf.update({0.1, 0, 0});
    const double b0 = kf.velocity_filter().b()[0];
    const auto raw = kf.state();
    ASSERT_GT(raw[3], 0.0f);
    // With the filter at rest, the first smoothed velocity is exactly b0 times the raw velocity
    // held in state slots 3 to 5.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.velocity[i], static_cast<float>(b0 * raw[3 + i]));
    clock.advance(1.0 / 60);
    Estimate e2 = kf.predict_only();
    EXPECT_GT(e2.velocity[0], e.velocity[0]);  // rises from rest over the next ticks
    // There are two rows, one from the second update and one from predict_only; the first update
    // added none.
    EXPECT_EQ(kf.velocity_filter().rows(), 2u);
}

// Feeds the same moving fixes to a filter, with `gap` seconds before the last.
Estimate run_with_gap(double gap) {
    ManualClock clock;
    KalmanFilter kf(clock);
    // Ten fixes 1/30 s apart, moving along x and y; the loop's last advance already counts 1/30 s
    // toward the gap.
    for (int i = 0; i < 10; ++i) {
        kf.update({0.05 * i, 0.02 * i, 1.0});
        clock.advance(1.0 / 30);
    }
    clock.advance(gap - 1.0 / 30);
    return kf.update({0.6, 0.2, 1.0});
}

TEST(KalmanClock, StepIsClampedAtBothEnds) {
    const auto same = [](const Estimate& a, const Estimate& b) {
        return a.position == b.position && a.velocity == b.velocity;
    };
    // Gaps of 5 s and 0.2 s give identical results, so the step is capped at or below 0.2 s; 1e-7
    // s and 0.001 s agree, so the floor is at least 0.001 s.
    EXPECT_TRUE(same(run_with_gap(5.0), run_with_gap(0.2)));
    EXPECT_TRUE(same(run_with_gap(1e-7), run_with_gap(0.001)));
    // 0.1 s and 0.2 s differ, so the cap lies above 0.1 s.
    EXPECT_FALSE(same(run_with_gap(0.1), run_with_gap(0.2)));
}

TEST_F(Kalman, ExplicitStepExtrapolatesAndResetForgets) {
    KalmanFilter kf(clock);
    // x grows by 0.1 m every 0.1 s, a steady 1 m/s.
    for (int i = 0; i < 30; ++i) {
        kf.update({0.1 * i, 0, 0});
        clock.advance(0.1);
    }
    const float x = kf.predict_only(0.0).position[0];
    const float ahead = kf.predict_only(1.0).position[0];
    EXPECT_NEAR(ahead - x, 1.0, 0.1);  // about one second at 1 m/s
    // reset drops both the state and the velocity filter's rows, so the next update is treated as
    // a first fix again.
    kf.reset();
    EXPECT_FALSE(kf.initialised());
    EXPECT_EQ(kf.velocity_filter().rows(), 0u);
    EXPECT_EQ(kf.predict_only().position, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(kf.update({3, 2, 1}).position, (std::array<float, 3>{3, 2, 1}));
}

}  // namespace
}  // namespace nimbrel
