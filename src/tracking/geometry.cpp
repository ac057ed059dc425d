/*
 * Finds an LED in each camera frame, triangulates it from camera pairs in camera 1's frame, and
 * maps results and camera poses into world coordinates. _detect_bright_spot gives a pixel per
 * camera, and those pixels form a Detections map. _triangulate_from_detected undistorts each pixel
 * to normalised coordinates and pairs it with that camera's 3x4 projection from _build_projection.
 * Because the projections act on normalised coordinates, K and D are used only in undistortion.
 * The WorldTransform (scale, R, t) is then applied to points, camera poses and a metre-based 4x4
 * matrix.
 */
#include "tracking/geometry.h"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace nimbrel {

std::optional<cv::Point> _detect_bright_spot(const cv::Mat& frame, int threshold, double min_area,
                                             double max_area, DetectScratch& s) {
    // A single kernel shared by every call.
    static const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
    // Expects a three-channel BGR frame.
    cv::cvtColor(frame, s.grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(s.grey, s.blurred, cv::Size(5, 5), 0, 0);
    cv::threshold(s.blurred, s.mask, threshold, 255, cv::THRESH_BINARY);
    // Opening removes bright specks smaller than the 3x3 kernel, and the dilation then grows
    // surviving blobs by one pixel.
    cv::morphologyEx(s.mask, s.mask, cv::MORPH_OPEN, kernel);
    cv::dilate(s.mask, s.mask, kernel);
    // RETR_EXTERNAL keeps only outer contours, so holes inside a blob are not separate candidates.
    cv::findContours(s.mask, s.contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    // best_area starts at 0 and the comparison is strict, so a zero-area contour never wins. Equal
    // areas keep the contour found first.
    double best_area = 0.0;
    std::optional<cv::Point> best;
    for (const auto& contour : s.contours) {
        const double area = cv::contourArea(contour);
        if (area < min_area || area > max_area) continue;
        if (area > best_area) {
            const cv::Moments m = cv::moments(contour);
            // Guards the centroid division when the contour's moment area is zero.
            if (m.m00 > 0) {
                // Truncation toward zero, not rounding.
                best = cv::Point(static_cast<int>(m.m10 / m.m00), static_cast<int>(m.m01 / m.m00));
                best_area = area;
            }
        }
    }
    return best;
}

// Allocates fresh buffers on every call. The tracker loop should pass a kept DetectScratch
// instead.
std::optional<cv::Point> _detect_bright_spot(const cv::Mat& frame, int threshold, double min_area,
                                             double max_area) {
    DetectScratch scratch;
    return _detect_bright_spot(frame, threshold, min_area, max_area, scratch);
}

// With no new camera matrix, undistortPoints returns normalised coordinates. The result is a 2x1
// double column, the form triangulatePoints takes here.
cv::Mat _undistort_point(const cv::Point& spot, const cv::Mat& K, const cv::Mat& D) {
    std::vector<cv::Point2d> in{cv::Point2d(spot.x, spot.y)}, out;
    cv::undistortPoints(in, out, K, D);
    return (cv::Mat_<double>(2, 1) << out[0].x, out[0].y);
}

// Builds [R^T | -R^T C]: a camera-1 point X becomes R^T (X - C) in this camera. Inputs are
// converted to double whatever their stored type.
cv::Mat _build_projection(const cv::Mat& R_cam_to_cam1, const cv::Mat& C_cam1) {
    cv::Mat Rt;
    cv::transpose(R_cam_to_cam1, Rt);
    Rt.convertTo(Rt, CV_64F);
    cv::Mat C;
    // The reshape accepts C as 1x3 or 3x1.
    C_cam1.reshape(1, 3).convertTo(C, CV_64F);
    cv::Mat P(3, 4, CV_64F);
    Rt.copyTo(P(cv::Rect(0, 0, 3, 3)));
    cv::Mat col = -Rt * C;
    col.copyTo(P(cv::Rect(3, 0, 1, 3)));
    return P;
}

std::optional<cv::Vec3d> _triangulate_pair(const cv::Mat& P1, const cv::Mat& P2, const cv::Mat& x1,
                                           const cv::Mat& x2) {
    cv::Mat X;
    cv::triangulatePoints(P1, P2, x1, x2, X);
    X.convertTo(X, CV_64F);
    // The result is a homogeneous 4x1 point. When w is zero the rays are parallel and the point
    // lies at infinity.
    const double w = X.at<double>(3);
    if (w == 0.0) return std::nullopt;
    const cv::Vec3d p(X.at<double>(0) / w, X.at<double>(1) / w, X.at<double>(2) / w);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return std::nullopt;
    return p;
}

// Pairs are taken in ascending slot order, k(k-1)/2 of them, so 3 cameras give 3 estimates to
// average. Each slot number indexes intrinsics and projections through .at, which throws
// std::out_of_range for a slot past their size.
std::optional<cv::Vec3d> _triangulate_from_detected(const Detections& detections,
                                                    const std::vector<Intrinsics>& intrinsics,
                                                    const std::vector<cv::Mat>& projections) {
    if (detections.size() < 2) return std::nullopt;
    cv::Vec3d sum(0, 0, 0);
    int n = 0;
    for (auto a = detections.begin(); a != detections.end(); ++a) {
        for (auto b = std::next(a); b != detections.end(); ++b) {
            const auto& ia = intrinsics.at(static_cast<size_t>(a->first));
            const auto& ib = intrinsics.at(static_cast<size_t>(b->first));
            const cv::Mat xa = _undistort_point(a->second, ia.K, ia.D);
            const cv::Mat xb = _undistort_point(b->second, ib.K, ib.D);
            auto p = _triangulate_pair(projections.at(static_cast<size_t>(a->first)),
                                       projections.at(static_cast<size_t>(b->first)), xa, xb);
            if (!p) continue;
            sum += *p;
            ++n;
        }
    }
    // Every pair failed.
    if (n == 0) return std::nullopt;
    return sum / n;
}

// world_mm = scale * R * p + t. The reshape lets t be a row or a column.
cv::Vec3d _cam1_to_world_mm(const cv::Vec3d& p, double scale, const cv::Mat& R, const cv::Mat& t) {
    cv::Mat out = scale * R * cv::Mat(p) + t.reshape(1, 3);
    return {out.at<double>(0), out.at<double>(1), out.at<double>(2)};
}

std::vector<CameraPose> camera_poses_in_world(const std::vector<Extrinsics>& extrinsics, double scale,
                                              const cv::Mat& R, const cv::Mat& t) {
    std::vector<CameraPose> poses;
    for (const auto& e : extrinsics) {
        CameraPose pose;
        cv::Mat Rw = R * e.R_cam_to_cam1;
        pose.R = cv::Matx33d(Rw);
        // The centre is mapped like a point, then divided by 1000 for metres. The rotation carries
        // no scale.
        cv::Mat c = (scale * R * e.C_cam1.reshape(1, 3) + t.reshape(1, 3)) / 1000.0;
        pose.t = cv::Vec3d(c.at<double>(0), c.at<double>(1), c.at<double>(2));
        poses.push_back(pose);
    }
    return poses;
}

// Maps camera-1 millimetres to world metres: the upper 3x3 is scale * R / 1000 and the last column
// is t / 1000. With scale 1 and t = (0,0,2400), the last column is (0,0,2.4). R must already hold
// doubles.
std::array<std::array<double, 4>, 4> world_matrix_4x4_metres(double scale, const cv::Mat& R, const cv::Mat& t) {
    std::array<std::array<double, 4>, 4> m{};
    const cv::Mat tt = t.reshape(1, 3);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = scale * R.at<double>(r, c) / 1000.0;
        m[r][3] = tt.at<double>(r) / 1000.0;
    }
    m[3] = {0.0, 0.0, 0.0, 1.0};
    return m;
}

}  // namespace nimbrel
