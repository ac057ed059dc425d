/*
 * Builds a simulated four-camera rig, projects world points into its cameras with lens distortion,
 * and writes the rig out as a calibration set. aimed_camera turns a centre and a look-at point
 * into a camera-to-world rotation, and default_rig places four such cameras around one target.
 * project_to_pixels inverts that stored pose into the world-to-camera rotation and translation
 * that OpenCV projection expects. write_rig_calibration writes one intrinsics file per camera,
 * extrinsics for cameras 2 to 4 relative to camera 1, and camera 1's own pose as the world
 * transform.
 */
#include "tracking/default_rig.h"

#include <vector>

#include <opencv2/calib3d.hpp>

#include "tracking/calibration_files.h"

namespace nimbrel {

namespace {

// Look-at construction: z runs from centre to target, x = z × up is horizontal, and y = z × x
// completes the frame. For the camera at (-1800,-1800,2400), y has a negative world-z part, so
// image y points downward. The view direction must not be vertical, or z × up has no length.
RigCamera aimed_camera(const cv::Vec3d& centre, const cv::Vec3d& target, double f, double cx, double cy,
                       const cv::Vec<double, 5>& D) {
    const cv::Vec3d up(0, 0, 1);
    const cv::Vec3d z = cv::normalize(target - centre);
    const cv::Vec3d x = cv::normalize(z.cross(up));
    const cv::Vec3d y = z.cross(x);
    RigCamera cam;
    cam.K = cv::Matx33d(f, 0, cx, 0, f, cy, 0, 0, 1);
    cam.D = D;
    // The columns are the camera's x, y and z axes in world coordinates, so R_world_cam * v turns
    // a camera-frame vector into a world vector.
    cam.R_world_cam = cv::Matx33d(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
    cam.centre_mm = centre;
    return cam;
}

}  // namespace

// The corners go round in order (-,-), (+,-), (+,+), (-,+). Index 0 becomes camera 1, the
// reference frame that write_rig_calibration uses.
std::array<RigCamera, 4> default_rig() {
    const cv::Vec3d target(0, 0, 800);
    // Slightly different lenses and mounting heights, as real cameras have.
    return {
        aimed_camera({-1800, -1800, 2400}, target, 540.0, 321.5, 238.0, {-0.08, 0.05, 0.0, 0.0, 0.0}),
        aimed_camera({1800, -1800, 2380}, target, 545.0, 318.0, 241.5, {-0.07, 0.04, 0.0, 0.0, 0.0}),
        aimed_camera({1800, 1800, 2420}, target, 538.0, 322.0, 239.0, {-0.09, 0.06, 0.0, 0.0, 0.0}),
        aimed_camera({-1800, 1800, 2400}, target, 542.0, 319.5, 240.5, {-0.08, 0.05, 0.0, 0.0, 0.0}),
    };
}

// A world point maps to the camera frame as R^T (X - C). Its rotation is R^T, turned into a
// Rodrigues vector for projectPoints, and its translation is -R^T C.
cv::Point2d project_to_pixels(const RigCamera& cam, const cv::Vec3d& world_mm) {
    const cv::Matx33d R_cam_world = cam.R_world_cam.t();
    const cv::Vec3d tvec = -(R_cam_world * cam.centre_mm);
    cv::Vec3d rvec;
    cv::Rodrigues(cv::Mat(R_cam_world), rvec);
    std::vector<cv::Point3d> in{cv::Point3d(world_mm[0], world_mm[1], world_mm[2])};
    std::vector<cv::Point2d> out;
    cv::projectPoints(in, rvec, tvec, cv::Mat(cam.K), cv::Mat(cam.D), out);
    return out[0];
}

void write_rig_calibration(const std::array<RigCamera, 4>& rig, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // File numbers 1 to 4 map to rig[0] to rig[3].
    for (int n = 1; n <= 4; ++n) {
        const RigCamera& cam = rig[static_cast<size_t>(n - 1)];
        IntrinsicsInfo info;
        info.K = cv::Mat(cam.K).clone();
        // Stored as one row of five, the layout Intrinsics.D describes.
        info.D = cv::Mat(cam.D).reshape(1, 1).clone();
        // rms_error, valid_images and square_size are constants here, not measured from images.
        info.rms_error = 0.25;
        info.width = cam.image_size.width;
        info.height = cam.image_size.height;
        info.valid_images = 20;
        info.square_size = 25.0;
        write_intrinsics_file(folder / intrinsics_file_name(n), info);
    }
    // Camera 1 is the reference frame: cam1 = R1^T (world - c1).
    const RigCamera& c1 = rig[0];
    const cv::Matx33d R1t = c1.R_world_cam.t();
    for (int n = 2; n <= 4; ++n) {
        const RigCamera& cam = rig[static_cast<size_t>(n - 1)];
        // R_rel maps camera-n axes to camera-1 axes, and C_rel is camera n's centre in the
        // camera-1 frame, matching Extrinsics. Camera 1 gets no extrinsics file. With these plus 4
        // intrinsics and 1 world file, the set has eight files.
        const cv::Matx33d R_rel = R1t * cam.R_world_cam;
        const cv::Vec3d C_rel = R1t * (cam.centre_mm - c1.centre_mm);
        write_relative_extrinsics(folder / extrinsics_file_name(n), cv::Mat(R_rel), cv::Mat(C_rel));
    }
    // Scale 1 with camera 1's rotation and centre: _cam1_to_world_mm given these values computes
    // R1 p + c1, which undoes cam1 = R1^T (world - c1).
    write_world_transform(folder / kWorldTransformFile, 1.0, cv::Mat(c1.R_world_cam), cv::Mat(c1.centre_mm));
}

}  // namespace nimbrel
