#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tracking/calibration_files.h"
#include "tracking/default_rig.h"
#include "tracking/geometry.h"
#include "support/fakes.h"

namespace nimbrel {
namespace {

cv::Mat eye3() { return cv::Mat::eye(3, 3, CV_64F); }
cv::Mat col(double a, double b, double c) { return (cv::Mat_<double>(3, 1) << a, b, c); }

TEST(Geometry, ProjectionOfAnOffsetCamera) {
    const cv::Mat P = _build_projection(eye3(), col(100, 0, 0));
    const cv::Mat expected = (cv::Mat_<double>(3, 4) << 1, 0, 0, -100, 0, 1, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(cv::norm(P - expected), 0.0);
}

TEST(Geometry, IdentityWorldTransform) {
    const cv::Vec3d p(12.5, -3, 800);
    EXPECT_EQ(_cam1_to_world_mm(p, 1.0, eye3(), col(0, 0, 0)), p);
    const auto m = world_matrix_4x4_metres(1.0, eye3(), col(0, 0, 0));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m[r][c], r == c ? (r == 3 ? 1.0 : 0.001) : 0.0);
    const auto poses = camera_poses_in_world({{eye3(), col(0, 0, 0)}, {eye3(), col(500, 0, 0)}}, 2.0, eye3(),
                                             col(0, 0, 1000));
    EXPECT_EQ(poses[0].R, cv::Matx33d::eye());
    EXPECT_EQ(poses[0].t, cv::Vec3d(0, 0, 1));
    EXPECT_EQ(poses[1].t, cv::Vec3d(1, 0, 1));  // the scale applies to the centre
}

// Ideal cameras looking down +z, centres on the x axis at 0, 1, -1 and 2 m.
struct RowOfCameras {
    std::vector<Intrinsics> intr;
    std::vector<cv::Mat> proj;
    RowOfCameras() {
        const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
        for (double x : {0.0, 1000.0, -1000.0, 2000.0}) {
            intr.push_back({K, cv::Mat::zeros(1, 5, CV_64F)});
            proj.push_back(_build_projection(eye3(), col(x, 0, 0)));
        }
    }
    // Pixel of world point (x, 0, z) in camera `slot`.
    cv::Point pixel(int slot, double x, double z) const {
        const double cx = proj[static_cast<size_t>(slot)].at<double>(0, 3);
        return {static_cast<int>(320 + 500 * (x + cx) / z), 240};
    }
};

TEST(Geometry, PairsFromDetections) {
    RowOfCameras rig;
    const Detections one{{0, rig.pixel(0, 500, 2000)}};
    EXPECT_EQ(_triangulate_from_detected(one, rig.intr, rig.proj), std::nullopt);
    // Cameras 1 and 3 only: exactly the pair of slots 0 and 2.
    const Detections pair{{0, rig.pixel(0, 500, 2000)}, {2, rig.pixel(2, 500, 2000)}};
    auto p = _triangulate_from_detected(pair, rig.intr, rig.proj);
    ASSERT_TRUE(p);
    EXPECT_NEAR((*p)[0], 500, 1e-6);
    EXPECT_NEAR((*p)[1], 0, 1e-6);
    EXPECT_NEAR((*p)[2], 2000, 1e-6);
}

TEST(Geometry, PointAtInfinityIsLeftOutOfTheMean) {
    RowOfCameras rig;
    // Slots 0 and 1 both see the principal point: parallel rays, a point at
    // infinity. Slot 3 sees a real point at 2 m on camera 0's axis.
    const Detections d{{0, {320, 240}}, {1, {320, 240}}, {3, rig.pixel(3, 0, 2000)}};
    const auto inf = _triangulate_pair(rig.proj[0], rig.proj[1], _undistort_point({320, 240}, rig.intr[0].K, rig.intr[0].D),
                                       _undistort_point({320, 240}, rig.intr[1].K, rig.intr[1].D));
    EXPECT_EQ(inf, std::nullopt);
    auto p = _triangulate_from_detected(d, rig.intr, rig.proj);
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::isfinite((*p)[0]) && std::isfinite((*p)[1]) && std::isfinite((*p)[2]));
}

// Project known world points through the shipped rig, draw LEDs, detect,
// triangulate and map back to the world.
TEST(DefaultRig, RoundTripThroughDetection) {
    testing::TempDir tmp;
    write_rig_calibration(default_rig(), tmp.path());
    const auto intr = _load_intrinsics(tmp.path());
    const auto extr = _load_extrinsics(tmp.path());
    const auto world = _load_world_transform(tmp.path());
    std::vector<cv::Mat> proj;
    for (const auto& e : extr) proj.push_back(_build_projection(e.R_cam_to_cam1, e.C_cam1));

    const auto rig = default_rig();
    cv::Mat frame(480, 640, CV_8UC3);
    DetectScratch scratch;
    double worst = 0.0, sum = 0.0;
    int n = 0;
    for (double x : {-600.0, 0.0, 600.0})
        for (double y : {-600.0, 0.0, 600.0})
            for (double z : {200.0, 800.0, 1500.0}) {
                Detections det;
                for (int slot = 0; slot < 4; ++slot) {
                    const cv::Point2d px = project_to_pixels(rig[static_cast<size_t>(slot)], {x, y, z});
                    frame.setTo(cv::Scalar::all(0));
                    cv::circle(frame, cv::Point(static_cast<int>(std::lround(px.x)), static_cast<int>(std::lround(px.y))),
                               4, cv::Scalar::all(255), cv::FILLED);
                    if (auto spot = _detect_bright_spot(frame, 180, 3, 5000, scratch)) det[slot] = *spot;
                }
                ASSERT_EQ(det.size(), 4u) << x << "," << y << "," << z;
                auto p = _triangulate_from_detected(det, intr, proj);
                ASSERT_TRUE(p);
                const cv::Vec3d w = _cam1_to_world_mm(*p, world.scale, world.R, world.t);
                const double err = cv::norm(w - cv::Vec3d(x, y, z));
                worst = std::max(worst, err);
                sum += err;
                ++n;
            }
    std::printf("round trip over %d points: mean error %.2f mm, worst %.2f mm\n", n, sum / n, worst);
    // One pixel at ~3 m with f ~540 is ~6 mm; rounding plus truncation stays within a few pixels.
    EXPECT_LT(worst, 25.0);
    EXPECT_LT(sum / n, 12.0);
}

}  // namespace
}  // namespace nimbrel
