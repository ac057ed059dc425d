#pragma once

#include <array>
#include <filesystem>

#include <opencv2/core.hpp>

namespace nimbrel {

// One camera of a simulated or shipped rig, in world millimetres (z up).
struct RigCamera {
    cv::Matx33d K;
    cv::Vec<double, 5> D;     // k1, k2, p1, p2, k3
    cv::Matx33d R_world_cam;  // camera axes (x right, y down, z forward) -> world axes
    cv::Vec3d centre_mm;      // optical centre in the world
    cv::Size image_size{640, 480};
};

// The shipped default rig: four 640x480 cameras near the corners of a 4 m x
// 4 m room at about 2.4 m, all aimed at a point 0.8 m above the floor centre.
// The world origin is on the floor centre.
std::array<RigCamera, 4> default_rig();

// Projects a world point (mm) into a rig camera's pixels, with distortion.
cv::Point2d project_to_pixels(const RigCamera& cam, const cv::Vec3d& world_mm);

// Writes the eight-file calibration set describing `rig` into `folder`.
void write_rig_calibration(const std::array<RigCamera, 4>& rig, const std::filesystem::path& folder);

}  // namespace nimbrel
