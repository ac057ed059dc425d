#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracking/geometry.h"

namespace nimbrel {

// A calibration file the loader needs is not there.
class CalibrationFileMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kCameraCount = 4;

std::string intrinsics_file_name(int camera);           // "camera_{N}_params_new.json"
std::string extrinsics_file_name(int camera);           // "cam{N}_relative_to_cam1.npz"
inline constexpr const char* kWorldTransformFile = "cam1_to_world_transform.npz";
inline constexpr const char* kLandmarksFile = "world_landmarks.json";
inline constexpr const char* kCalibrationInfoFile = "calibration_info.json";

struct IntrinsicsInfo {
    cv::Mat K, D;
    double rms_error = 0.0;
    int width = 0, height = 0;
    int valid_images = 0;
    double square_size = 0.0;
};

struct Landmark {
    std::string name;
    cv::Vec3d cam1;   // mm
    cv::Vec3d world;  // mm
};

// Exact file contents.
std::string intrinsics_file_text(const IntrinsicsInfo& info);
std::string landmarks_file_text(const std::vector<Landmark>& landmarks);
std::string relative_extrinsics_npz(const cv::Mat& R, const cv::Mat& t);
std::string world_transform_npz(double scale, const cv::Mat& R, const cv::Mat& t);

// Writers; each replaces its file atomically.
void write_intrinsics_file(const std::filesystem::path& file, const IntrinsicsInfo& info);
void write_landmarks_file(const std::filesystem::path& file, const std::vector<Landmark>& landmarks);
void write_relative_extrinsics(const std::filesystem::path& file, const cv::Mat& R, const cv::Mat& t);
void write_world_transform(const std::filesystem::path& file, double scale, const cv::Mat& R, const cv::Mat& t);

std::vector<Landmark> read_landmarks_file(const std::filesystem::path& file);

// The tracker's loaders. A missing file throws CalibrationFileMissing naming
// the first one missing; malformed content throws the parser's error.
std::vector<Intrinsics> _load_intrinsics(const std::filesystem::path& folder);
std::vector<Extrinsics> _load_extrinsics(const std::filesystem::path& folder);
WorldTransform _load_world_transform(const std::filesystem::path& folder);

}  // namespace nimbrel
