#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace nimbrel {

struct Intrinsics {
    cv::Mat K;  // 3x3, double
    cv::Mat D;  // distortion k1, k2, p1, p2, k3 as stored (one row of five)
};

struct Extrinsics {
    cv::Mat R_cam_to_cam1;  // 3x3: camera axes -> camera-1 axes
    cv::Mat C_cam1;         // 3x1: optical centre in the camera-1 frame, mm
};

struct WorldTransform {
    double scale = 1.0;
    cv::Mat R;  // 3x3
    cv::Mat t;  // 3x1, mm
};

struct CameraPose {
    cv::Matx33d R;  // camera axes -> world axes
    cv::Vec3d t;    // camera centre in the world, metres
};

// Detected LED pixel per camera slot, only for cameras that saw it.
using Detections = std::map<int, cv::Point>;

// Reusable buffers so the tracker's loop allocates nothing frame-sized.
struct DetectScratch {
    cv::Mat grey, blurred, mask;
    std::vector<std::vector<cv::Point>> contours;
};

// The LED: centroid of the largest-area blob brighter than `threshold` whose
// contour area lies within [min_area, max_area], or nothing.
std::optional<cv::Point> _detect_bright_spot(const cv::Mat& frame, int threshold, double min_area,
                                             double max_area, DetectScratch& scratch);
std::optional<cv::Point> _detect_bright_spot(const cv::Mat& frame, int threshold, double min_area,
                                             double max_area);

// Normalised image coordinates (2x1) of a pixel.
cv::Mat _undistort_point(const cv::Point& spot, const cv::Mat& K, const cv::Mat& D);

// [R^T | -R^T C]: camera-1 coordinates to this camera's normalised image.
cv::Mat _build_projection(const cv::Mat& R_cam_to_cam1, const cv::Mat& C_cam1);

// Linear triangulation; nothing when the point lies at infinity.
std::optional<cv::Vec3d> _triangulate_pair(const cv::Mat& P1, const cv::Mat& P2, const cv::Mat& x1,
                                           const cv::Mat& x2);

// Mean of every camera pair's estimate, camera-1 frame, mm. Pairs whose
// estimate is at infinity or not finite are left out of the mean.
std::optional<cv::Vec3d> _triangulate_from_detected(const Detections& detections,
                                                    const std::vector<Intrinsics>& intrinsics,
                                                    const std::vector<cv::Mat>& projections);

cv::Vec3d _cam1_to_world_mm(const cv::Vec3d& p, double scale, const cv::Mat& R, const cv::Mat& t);

std::vector<CameraPose> camera_poses_in_world(const std::vector<Extrinsics>& extrinsics, double scale,
                                              const cv::Mat& R, const cv::Mat& t);

std::array<std::array<double, 4>, 4> world_matrix_4x4_metres(double scale, const cv::Mat& R, const cv::Mat& t);

}  // namespace nimbrel
