// Detection against the sum of its OpenCV calls (the floor), and the
// four-camera triangulation, on the shipped default rig.
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "tracking/default_rig.h"
#include "tracking/geometry.h"

namespace nimbrel {
namespace {

// Times bright-spot detection and four-camera triangulation. led_frame gives a 640 by 480
// three-channel frame filled with Gaussian noise plus one filled white disk of radius 5 centred at
// (402, 187). Detection is timed once with a reused DetectScratch and once with fresh buffers.
// Beside them, the floor loop runs greyscale conversion, a 5 by 5 blur, threshold, opening,
// dilation and an external contour search, writing into outputs reused across iterations. The
// triangulation case projects one world point into each default camera and times the solve on
// those four detections.
cv::Mat led_frame() {
    cv::Mat f(480, 640, CV_8UC3, cv::Scalar(20, 20, 20));
    cv::randn(f, cv::Scalar::all(30), cv::Scalar::all(10));  // sensor noise
    cv::circle(f, {402, 187}, 5, cv::Scalar::all(255), cv::FILLED);
    return f;
}

void BM_DetectBrightSpot(benchmark::State& st) {
    const cv::Mat f = led_frame();
    DetectScratch scratch;
    for (auto _ : st) benchmark::DoNotOptimize(_detect_bright_spot(f, 180, 3, 5000, scratch));
}
BENCHMARK(BM_DetectBrightSpot)->Unit(benchmark::kMicrosecond);

void BM_DetectBrightSpotFreshBuffers(benchmark::State& st) {
    const cv::Mat f = led_frame();
    for (auto _ : st) benchmark::DoNotOptimize(_detect_bright_spot(f, 180, 3, 5000));
}
BENCHMARK(BM_DetectBrightSpotFreshBuffers)->Unit(benchmark::kMicrosecond);

void BM_DetectFloorOpenCvCallsAlone(benchmark::State& st) {
    const cv::Mat f = led_frame();
    const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
    cv::Mat grey, blurred, mask;
    std::vector<std::vector<cv::Point>> contours;
    for (auto _ : st) {
        cv::cvtColor(f, grey, cv::COLOR_BGR2GRAY);
        cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0, 0);
        cv::threshold(blurred, mask, 180, 255, cv::THRESH_BINARY);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
        cv::dilate(mask, mask, kernel);
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        benchmark::DoNotOptimize(contours.data());
    }
}
BENCHMARK(BM_DetectFloorOpenCvCallsAlone)->Unit(benchmark::kMicrosecond);

void BM_TriangulateFourCameras(benchmark::State& st) {
    const auto rig = default_rig();
    std::vector<Intrinsics> intr;
    std::vector<cv::Mat> proj;
    // Every projection is expressed in camera 0's frame: the rotation is camera 0's rotation
    // transposed times camera i's, and the translation is that transpose times the offset of
    // camera i's centre from camera 0's.
    const cv::Matx33d R1t = rig[0].R_world_cam.t();
    Detections det;
    for (int i = 0; i < 4; ++i) {
        const auto& cam = rig[static_cast<size_t>(i)];
        intr.push_back({cv::Mat(cam.K), cv::Mat(cam.D).reshape(1, 1)});
        proj.push_back(_build_projection(cv::Mat(R1t * cam.R_world_cam), cv::Mat(R1t * (cam.centre_mm - rig[0].centre_mm))));
        const cv::Point2d px = project_to_pixels(cam, {100, -200, 900});
        // Pixel coordinates are truncated to integers, so the solve sees detections up to one
        // pixel away from the exact projection in each view.
        det[i] = cv::Point(static_cast<int>(px.x), static_cast<int>(px.y));
    }
    for (auto _ : st) benchmark::DoNotOptimize(_triangulate_from_detected(det, intr, proj));
}
BENCHMARK(BM_TriangulateFourCameras)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbrel

BENCHMARK_MAIN();
