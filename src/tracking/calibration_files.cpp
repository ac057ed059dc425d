/*
 * Moves camera calibration between OpenCV matrices and files: intrinsics and landmarks as JSON
 * text, relative extrinsics and the camera-1-to-world transform as NPZ archives built with the npz
 * codec. Each writer builds the exact file content first and then replaces the file atomically.
 * The loaders read one folder and need a file for every camera from 1 to kCameraCount; camera 1 is
 * the reference frame, so its extrinsics are the identity and zero rather than a file. Matrices
 * are converted to doubles on the way in and out.
 */
#include "tracking/calibration_files.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/npz.h"

namespace nimbrel {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// For camera 2 this gives "camera_2_params_new.json"; cameras are numbered from 1.
std::string intrinsics_file_name(int camera) { return "camera_" + std::to_string(camera) + "_params_new.json"; }
std::string extrinsics_file_name(int camera) { return "cam" + std::to_string(camera) + "_relative_to_cam1.npz"; }

namespace {

// Every element as a real, row by row, in the matrix's own shape.
ojson matrix_json(const cv::Mat& m) {
    cv::Mat d;
    // Converting to CV_64F lets integer and float matrices both be read as doubles.
    m.convertTo(d, CV_64F);
    ojson rows = ojson::array();
    for (int r = 0; r < d.rows; ++r) {
        ojson row = ojson::array();
        for (int c = 0; c < d.cols; ++c) row.push_back(d.at<double>(r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A JSON array of numbers (one level) or of equal-length rows (two levels).
cv::Mat json_matrix(const ojson& v, const char* key) {
    if (!v.is_array()) throw std::runtime_error(std::string("'") + key + "' is not an array");
    // One level becomes a 1×N row: [0.1, 0.2] is 1×2 and [] is 1×0; otherwise [[1,2],[3,4]]
    // becomes 2×2.
    if (v.empty() || !v[0].is_array()) {
        cv::Mat m(1, static_cast<int>(v.size()), CV_64F);
        for (size_t c = 0; c < v.size(); ++c) m.at<double>(0, static_cast<int>(c)) = v[c].get<double>();
        return m;
    }
    const size_t cols = v[0].size();
    cv::Mat m(static_cast<int>(v.size()), static_cast<int>(cols), CV_64F);
    for (size_t r = 0; r < v.size(); ++r) {
        // Every row must be an array as long as the first, else the whole read fails.
        if (!v[r].is_array() || v[r].size() != cols)
            throw std::runtime_error(std::string("'") + key + "' has rows of different lengths");
        for (size_t c = 0; c < cols; ++c) m.at<double>(static_cast<int>(r), static_cast<int>(c)) = v[r][c].get<double>();
    }
    return m;
}

NpyArray npy_from_mat(const cv::Mat& m, std::vector<size_t> shape) {
    cv::Mat d;
    m.convertTo(d, CV_64F);
    // Flattens to one single-channel row in row-major order, matching NPY's element order; clone
    // gives data that d owns.
    d = d.reshape(1, 1).clone();
    NpyArray a{std::move(shape), std::vector<double>(d.begin<double>(), d.end<double>())};
    // The element count must equal a.size() for the given shape, so a wrong-shaped matrix fails
    // here rather than being written into an archive.
    if (a.data.size() != a.size()) throw std::invalid_argument("matrix does not have the expected number of elements");
    return a;
}

cv::Mat mat_from_npy(const NpyArray& a) {
    const int rows = a.shape.size() >= 1 ? static_cast<int>(a.shape[0]) : 1;
    // A zero-dimensional array becomes 1×1; otherwise rows is the first dimension and cols is
    // a.size() divided by it, e.g. 3 rows of 3 when a.size() is 9. The max keeps a zero first
    // dimension from dividing by zero.
    const int cols = a.shape.empty() ? 1 : static_cast<int>(a.size() / std::max<size_t>(1, a.shape[0]));
    cv::Mat m(rows, cols, CV_64F);
    std::copy(a.data.begin(), a.data.end(), m.begin<double>());
    return m;
}

cv::Mat column3(const NpyArray& a, const fs::path& file) {
    if (a.size() != 3)
        throw std::runtime_error("t.npy in " + file.string() + " holds " + std::to_string(a.size()) +
                                 " values, expected 3");
    // Accepts any shape holding three values; the Mat wraps a's buffer without copying, so clone
    // makes the result independent of a. const_cast is needed because this Mat constructor takes a
    // non-const pointer.
    return cv::Mat(3, 1, CV_64F, const_cast<double*>(a.data.data())).clone();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool present(const fs::path& p) {
    std::error_code ec;
    // An error while checking counts as absent, which the loaders report as a missing file.
    return fs::exists(p, ec);
}

}  // namespace

std::string intrinsics_file_text(const IntrinsicsInfo& info) {
    ojson doc;
    doc["intrinsic_matrix"] = matrix_json(info.K);
    // D is made a single row first, so the file holds one row of coefficients whether D was a row
    // or a column; json_matrix reads it back as 1×N.
    doc["distortion_coef"] = matrix_json(info.D.reshape(1, 1));
    doc["rms_error"] = info.rms_error;
    doc["image_size"] = ojson{{"width", info.width}, {"height", info.height}};
    doc["valid_images"] = info.valid_images;
    doc["square_size"] = info.square_size;
    // Four-space indent; keys follow insertion order because ordered_json is used.
    return json_text(doc, 4);
}

std::string landmarks_file_text(const std::vector<Landmark>& landmarks) {
    ojson arr = ojson::array();
    for (const auto& l : landmarks) {
        ojson e;
        e["name"] = l.name;
        e["cam1"] = ojson::array({l.cam1[0], l.cam1[1], l.cam1[2]});
        e["world"] = ojson::array({l.world[0], l.world[1], l.world[2]});
        arr.push_back(std::move(e));
    }
    return json_text(arr, 4);
}

std::string relative_extrinsics_npz(const cv::Mat& R, const cv::Mat& t) {
    return npz_encode({{"R", npy_from_mat(R, {3, 3})}, {"t", npy_from_mat(t, {3, 1})}});
}

std::string world_transform_npz(double scale, const cv::Mat& R, const cv::Mat& t) {
    // scale is stored zero-dimensional, one value with an empty shape.
    return npz_encode({{"scale", NpyArray{{}, {scale}}}, {"R", npy_from_mat(R, {3, 3})}, {"t", npy_from_mat(t, {3, 1})}});
}

void write_intrinsics_file(const fs::path& file, const IntrinsicsInfo& info) {
    write_file_atomic(file, intrinsics_file_text(info));
}
void write_landmarks_file(const fs::path& file, const std::vector<Landmark>& landmarks) {
    write_file_atomic(file, landmarks_file_text(landmarks));
}
void write_relative_extrinsics(const fs::path& file, const cv::Mat& R, const cv::Mat& t) {
    write_file_atomic(file, relative_extrinsics_npz(R, t));
}
void write_world_transform(const fs::path& file, double scale, const cv::Mat& R, const cv::Mat& t) {
    write_file_atomic(file, world_transform_npz(scale, R, t));
}

std::vector<Landmark> read_landmarks_file(const fs::path& file) {
    const ojson doc = ojson::parse(read_file(file));
    std::vector<Landmark> out;
    // Entries keep file order; a missing key, a non-string name or a triple shorter than three
    // throws nlohmann's error, and extra triple elements are ignored.
    for (const auto& e : doc) {
        Landmark l;
        l.name = e.at("name").get<std::string>();
        for (int i = 0; i < 3; ++i) {
            l.cam1[i] = e.at("cam1").at(static_cast<size_t>(i)).get<double>();
            l.world[i] = e.at("world").at(static_cast<size_t>(i)).get<double>();
        }
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<Intrinsics> _load_intrinsics(const fs::path& folder) {
    std::vector<Intrinsics> out;
    // Stops at the first missing camera file; element 0 of the result is camera 1.
    for (int n = 1; n <= kCameraCount; ++n) {
        const fs::path file = folder / intrinsics_file_name(n);
        if (!present(file)) throw CalibrationFileMissing("Missing intrinsic file: " + file.string());
        const ojson doc = ojson::parse(read_file(file));
        // Both matrices go through json_matrix, so the intrinsic matrix keeps its rows and the
        // distortion coefficients come back as one row.
        out.push_back({json_matrix(doc.at("intrinsic_matrix"), "intrinsic_matrix"),
                       json_matrix(doc.at("distortion_coef"), "distortion_coef")});
    }
    return out;
}

std::vector<Extrinsics> _load_extrinsics(const fs::path& folder) {
    std::vector<Extrinsics> out;
    // Camera 1 is the reference, so it gets identity rotation and zero translation and needs no
    // file; element n-1 is camera n.
    out.push_back({cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(3, 1, CV_64F)});
    for (int n = 2; n <= kCameraCount; ++n) {
        const fs::path file = folder / extrinsics_file_name(n);
        if (!present(file)) throw CalibrationFileMissing("Missing extrinsic file: " + file.string());
        const auto archive = npz_decode(read_file(file));
        // R takes the shape stored in the archive, while t must hold exactly three values and
        // becomes a 3×1 column.
        out.push_back({mat_from_npy(npz_entry(archive, "R")), column3(npz_entry(archive, "t"), file)});
    }
    return out;
}

WorldTransform _load_world_transform(const fs::path& folder) {
    const fs::path file = folder / kWorldTransformFile;
    if (!present(file)) throw CalibrationFileMissing("Missing world transform file: " + file.string());
    const auto archive = npz_decode(read_file(file));
    const NpyArray scale = npz_entry(archive, "scale");
    // scale must hold exactly one value, whether stored zero-dimensional or as a one-element
    // array.
    if (scale.size() != 1)
        throw std::runtime_error("scale.npy in " + file.string() + " holds " + std::to_string(scale.size()) +
                                 " values, expected 1");
    return {scale.data[0], mat_from_npy(npz_entry(archive, "R")), column3(npz_entry(archive, "t"), file)};
}

}  // namespace nimbrel
