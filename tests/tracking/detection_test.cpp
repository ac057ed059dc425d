/*
 * Tests _detect_bright_spot on small synthetic BGR frames. A table of cases is drawn onto black
 * 200x120 frames to check thresholding, removal of tiny blobs, inclusive area bounds, the choice
 * among several blobs and truncation of the centroid. Each case runs both with a reused scratch
 * object and without one. Two further tests check that colour is reduced to luma and that a
 * single-channel frame throws.
 */
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tracking/geometry.h"

namespace nimbrel {
namespace {

cv::Mat blank() { return cv::Mat::zeros(120, 200, CV_8UC3); }

void box(cv::Mat& f, int x0, int y0, int w, int h, int value = 255) {
    f(cv::Rect(x0, y0, w, h)).setTo(cv::Scalar(value, value, value));
}

struct SpotCase {
    const char* what;
    std::function<void(cv::Mat&)> draw;
    int threshold;
    double min_area, max_area;
    // std::nullopt means the detector must report no spot.
    std::optional<cv::Point> expected;
};

// With threshold 100 a solid 255 rectangle of at least 3x3 thresholds to
// exactly itself; the final dilation grows it by one pixel, so a w x h box has
// contour area (w + 1) x (h + 1).
TEST(Detection, EdgeCases) {
    // Expected points are box centres truncated: a 10x6 box at (20, 20) spans x 20..29 and y
    // 20..25, so 24.5 and 22.5 give (24, 22), and its area 11 x 7 = 77 sets the inclusive area
    // bounds.
    const SpotCase cases[] = {
        {"empty frame", [](cv::Mat&) {}, 100, 0, 5000, std::nullopt},
        {"threshold 255 never fires", [](cv::Mat& f) { box(f, 40, 40, 20, 20); }, 255, 0, 5000, std::nullopt},
        {"2x2 blob is opened away", [](cv::Mat& f) { box(f, 50, 50, 2, 2); }, 90, 0, 5000, std::nullopt},
        {"3x3 blob survives", [](cv::Mat& f) { box(f, 50, 50, 3, 3); }, 90, 0, 5000, cv::Point(51, 51)},
        {"centroid truncates", [](cv::Mat& f) { box(f, 100, 40, 42, 12); }, 100, 0, 5000, cv::Point(120, 45)},
        {"min area inclusive", [](cv::Mat& f) { box(f, 20, 20, 10, 6); }, 100, 77, 5000, cv::Point(24, 22)},
        {"below min area", [](cv::Mat& f) { box(f, 20, 20, 10, 6); }, 100, 78, 5000, std::nullopt},
        {"max area inclusive", [](cv::Mat& f) { box(f, 20, 20, 10, 6); }, 100, 0, 77, cv::Point(24, 22)},
        {"above max area even when alone", [](cv::Mat& f) { box(f, 20, 20, 10, 6); }, 100, 0, 76, std::nullopt},
        {"larger blob wins over brighter",
         [](cv::Mat& f) {
             box(f, 10, 10, 5, 5, 255);
             // The answer (114, 69) is the centre of this 30x20 box, so the larger but dimmer blob
             // beats the 5x5 one at 255.
             box(f, 100, 60, 30, 20, 200);
         },
         60, 0, 5000, cv::Point(114, 69)},
        {"oversized blob skipped, smaller one taken",
         [](cv::Mat& f) {
             box(f, 10, 10, 5, 5);
             // Grown to 101 x 101 = 10201, this box exceeds max_area 5000, leaving only the 5x5
             // box whose centre is (12, 12).
             box(f, 60, 10, 100, 100);
         },
         100, 0, 5000, cv::Point(12, 12)},
    };
    DetectScratch scratch;
    for (const auto& c : cases) {
        cv::Mat f = blank();
        c.draw(f);
        // One scratch object serves every case, so both calls must agree whatever earlier cases
        // left in it.
        EXPECT_EQ(_detect_bright_spot(f, c.threshold, c.min_area, c.max_area, scratch), c.expected) << c.what;
        EXPECT_EQ(_detect_bright_spot(f, c.threshold, c.min_area, c.max_area), c.expected) << c.what;
    }
}

TEST(Detection, GreyIsLumaOfBgr) {
    cv::Mat f = blank();
    // Pure blue 255 has luma 29: below threshold 100. Pure green has 150.
    f(cv::Rect(20, 20, 8, 8)).setTo(cv::Scalar(255, 0, 0));
    EXPECT_EQ(_detect_bright_spot(f, 100, 0, 5000), std::nullopt);
    f(cv::Rect(20, 20, 8, 8)).setTo(cv::Scalar(0, 255, 0));
    EXPECT_EQ(_detect_bright_spot(f, 100, 0, 5000), cv::Point(23, 23));
}

TEST(Detection, WrongFrameTypeFails) {
    cv::Mat grey = cv::Mat::zeros(10, 10, CV_8UC1);
    EXPECT_THROW(_detect_bright_spot(grey, 100, 0, 5000), cv::Exception);
}

}  // namespace
}  // namespace nimbrel
