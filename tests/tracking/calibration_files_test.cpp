/*
 * Tests the NPZ archives and calibration files. Archives written here must have exact sizes and
 * layouts, and must load in numpy. Apart from ZIP times they must match np.savez byte for byte.
 * Archives numpy writes, including Fortran order and float32, must decode here. The calibration
 * loaders must name the first missing file, accept several translation shapes and read intrinsics
 * members in any order. The shipped default set must equal the writer's output, and landmark JSON
 * must escape non-ASCII.
 */
#include "tracking/calibration_files.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/npz.h"
#include "support/fakes.h"
#include "tracking/default_rig.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// numpy from Debian lives with /usr/bin/python3, which may not be first on PATH.
int run_python(const std::string& code) {
    // The script lives in its own temp folder, removed on return. The result is std::system's
    // status, which is 0 only when the script ran to the end.
    TempDir tmp;
    spit(tmp / "script.py", code);
    return std::system(("/usr/bin/python3 " + (tmp / "script.py").string()).c_str());
}

// A 3x1 column of doubles.
cv::Mat col(double a, double b, double c) { return (cv::Mat_<double>(3, 1) << a, b, c); }

TEST(Npz, RelativeArchiveLayout) {
    // The archive is entries R then t, with no compression. Each entry starts with a 30-byte local
    // header, its name and a 20-byte extra field. So t.npy's name starts at 30 + 5 + 20 + 200 +
    // 30, after R's 200 bytes of data and t's own header.
    const std::string bytes = relative_extrinsics_npz(cv::Mat::eye(3, 3, CV_64F), col(100, 0, 0));
    EXPECT_EQ(bytes.size(), 586u);
    EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
    EXPECT_EQ(bytes.substr(30, 5), "R.npy");
    EXPECT_EQ(bytes.substr(30 + 5 + 20 + 200 + 30, 5), "t.npy");
    // The world archive holds three entries, scale, R and t, and so is larger.
    EXPECT_EQ(world_transform_npz(1.5, cv::Mat::eye(3, 3, CV_64F), col(0, 0, 0)).size(), 836u);

    // Decoding keeps archive order and drops the ".npy" suffix from names.
    const auto back = npz_decode(bytes);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].first, "R");
    EXPECT_EQ(back[1].second, (NpyArray{{3, 1}, {100, 0, 0}}));
    // 200 bytes for nine doubles means a 128-byte .npy header (200 - 72). The scalar below agrees:
    // 128 + 8 = 136.
    EXPECT_EQ(npy_encode(NpyArray{{3, 3}, std::vector<double>(9, 0)}).size(), 200u);
    EXPECT_EQ(npy_encode(NpyArray{{}, {1.0}}).size(), 136u);
}

TEST(Npz, CorruptionIsReported) {
    std::string bytes = relative_extrinsics_npz(cv::Mat::eye(3, 3, CV_64F), col(1, 2, 3));
    std::string flipped = bytes;
    // Altered array data must be reported rather than decoded into wrong values.
    flipped[200] ^= 0x40;  // inside R.npy's data
    EXPECT_THROW(npz_decode(flipped), std::runtime_error);
    // Both a truncated archive and bytes that are not a ZIP at all must throw.
    EXPECT_THROW(npz_decode(bytes.substr(0, 300)), std::runtime_error);
    EXPECT_THROW(npz_decode("not a zip at all, clearly"), std::runtime_error);
}

// Writes both archive kinds, then has numpy check entry names, order, shapes and values. It also
// rebuilds each archive with np.savez and compares bytes after zeroing the ZIP time and date
// fields.
TEST(Npz, NumpyReadsOursAndWritesTheSameBytes) {
    TempDir tmp;
    const cv::Mat R = (cv::Mat_<double>(3, 3) << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9);
    write_relative_extrinsics(tmp / "rel.npz", R, col(100.25, -3, 1e-7));
    write_world_transform(tmp / "world.npz", 1.25, R, col(1, 2, 3));
    // mask_times finds the end record 22 bytes from the end and reads the entry count and central
    // directory offset from it. For each central entry it zeroes the time and date there and in
    // its local header. It then steps 46 bytes plus the name, extra and comment lengths.
    const std::string script = R"(
import io, sys, numpy as np
folder = ')" + tmp.path().string() + R"('
R = np.array([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6], [0.7, 0.8, 0.9]])
rel = np.load(folder + '/rel.npz')
assert rel.files == ['R', 't'], rel.files
assert (rel['R'] == R).all() and rel['t'].shape == (3, 1)
assert list(rel['t'].ravel()) == [100.25, -3.0, 1e-7]
w = np.load(folder + '/world.npz')
assert w.files == ['scale', 'R', 't'] and w['scale'].shape == () and float(w['scale']) == 1.25
import struct
def mask_times(b):
    # Times and dates are the only ZIP fields allowed to differ.
    b = bytearray(b)
    eocd = len(b) - 22
    count, cd = struct.unpack_from('<H', b, eocd + 10)[0], struct.unpack_from('<I', b, eocd + 16)[0]
    at = cd
    for _ in range(count):
        local = struct.unpack_from('<I', b, at + 42)[0]
        b[local + 10:local + 14] = bytes(4)
        b[at + 12:at + 16] = bytes(4)
        at += 46 + sum(struct.unpack_from('<HHH', b, at + 28))
    return bytes(b)
for name, arrays in [('rel', dict(R=R, t=np.array([[100.25], [-3.0], [1e-7]]))),
                     ('world', dict(scale=np.array(1.25), R=R, t=np.array([[1.0], [2.0], [3.0]])))]:
    buf = io.BytesIO()
    np.savez(buf, **arrays)
    ours = open(folder + '/' + name + '.npz', 'rb').read()
    theirs = buf.getvalue()
    assert mask_times(ours) == mask_times(theirs), name
)";
    // Any failed Python assert exits non-zero.
    EXPECT_EQ(run_python(script), 0);
}

TEST(Npz, WeReadWhatNumpyWrites) {
    TempDir tmp;
    // a.npz adds an unused entry and stores R in Fortran order. b.npz uses other shapes. c.npz is
    // written through zipfile, so it has no ZIP64 fields and holds a float32 R.
    const std::string script = R"(
import numpy as np, zipfile, io
f = ')" + tmp.path().string() + R"('
R = np.arange(9.0).reshape(3, 3)
np.savez(f + '/a.npz', t=np.array([1.0, 2.0, 3.0]), R=np.asfortranarray(R), extra=np.zeros(2))
np.savez(f + '/b.npz', scale=np.array([2.5]), R=R, t=np.array([[4.0, 5.0, 6.0]]))
# An archive without ZIP64 fields, and a float32 array.
with zipfile.ZipFile(f + '/c.npz', 'w') as z:
    for name, arr in [('R', R.astype(np.float32)), ('t', np.ones((3, 1)))]:
        buf = io.BytesIO(); np.save(buf, arr); z.writestr(name + '.npy', buf.getvalue())
)";
    ASSERT_EQ(run_python(script), 0);
    const auto a = npz_decode(slurp(tmp / "a.npz"));
    EXPECT_EQ(npz_entry(a, "t"), (NpyArray{{3}, {1, 2, 3}}));
    // The Fortran layout is undone, so data comes back in row-major order.
    EXPECT_EQ(npz_entry(a, "R"), (NpyArray{{3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}));  // fortran order undone
    const auto c = npz_decode(slurp(tmp / "c.npz"));
    // float32 values are widened to double; small integers like 5 are exact.
    EXPECT_EQ(npz_entry(c, "R").data[5], 5.0);
    // Asking for an entry that is not in the archive throws.
    EXPECT_THROW(npz_entry(c, "scale"), std::runtime_error);
}

// Each test starts from the default rig's full calibration set. missing_message returns the
// message of a CalibrationFileMissing, or "" if the load succeeds; other exceptions pass through.
class Loaders : public ::testing::Test {
protected:
    void SetUp() override { write_rig_calibration(default_rig(), tmp.path()); }
    std::string missing_message(const std::function<void()>& load) {
        try {
            load();
        } catch (const CalibrationFileMissing& e) {
            return e.what();
        }
        return "";
    }
    TempDir tmp;
};

// Each loader stops at the first file it needs that is missing and names it in its message.
// Removing the world transform does not disturb the intrinsics load, and the reverse holds too.
TEST_F(Loaders, FirstMissingFileIsNamed) {
    const fs::path f = tmp.path();
    fs::remove(f / "camera_3_params_new.json");
    fs::remove(f / "cam1_to_world_transform.npz");
    EXPECT_EQ(missing_message([&] { _load_intrinsics(f); }), "Missing intrinsic file: " + (f / "camera_3_params_new.json").string());
    EXPECT_EQ(missing_message([&] { _load_world_transform(f); }),
              "Missing world transform file: " + (f / "cam1_to_world_transform.npz").string());
    fs::remove(f / "cam2_relative_to_cam1.npz");
    EXPECT_EQ(missing_message([&] { _load_extrinsics(f); }),
              "Missing extrinsic file: " + (f / "cam2_relative_to_cam1.npz").string());
}

// A translation of shape {3}, {1, 3} or {3, 1} loads as the same 3x1 column. Index 1 holds the
// result from cam2_relative_to_cam1.npz.
TEST_F(Loaders, TranslationShapesAllLoadAsAColumn) {
    const fs::path f = tmp.path();
    for (std::vector<size_t> shape : {std::vector<size_t>{3}, {1, 3}, {3, 1}}) {
        spit(f / "cam2_relative_to_cam1.npz",
             npz_encode({{"t", NpyArray{shape, {7, 8, 9}}}, {"R", NpyArray{{3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}}}}));
        const auto e = _load_extrinsics(f);
        ASSERT_EQ(e[1].C_cam1.rows, 3);
        ASSERT_EQ(e[1].C_cam1.cols, 1);
        EXPECT_EQ(e[1].C_cam1.at<double>(2), 9.0);
    }
    // Only two values cannot form a translation, so the load throws.
    spit(f / "cam2_relative_to_cam1.npz", npz_encode({{"t", NpyArray{{2}, {7, 8}}}, {"R", NpyArray{{3, 3}, std::vector<double>(9)}}}));
    EXPECT_THROW(_load_extrinsics(f), std::runtime_error);
}

// Members may come in any order and unknown ones are ignored. A 1x5 distortion row gives five
// columns.
TEST_F(Loaders, IntrinsicsMembersInAnyOrder) {
    spit(tmp / "camera_2_params_new.json",
         R"({"note": "x", "distortion_coef": [[0.1, 0, 0, 0, 0]], "intrinsic_matrix": [[1, 0, 2], [0, 3, 4], [0, 0, 1]]})");
    const auto intr = _load_intrinsics(tmp.path());
    EXPECT_EQ(intr[1].K.at<double>(1, 2), 4.0);
    EXPECT_EQ(intr[1].D.cols, 5);
    // A one-row intrinsic matrix cannot form a 3x3 and makes the load throw.
    spit(tmp / "camera_4_params_new.json", R"({"intrinsic_matrix": [[1, 0, 2]]})");
    EXPECT_THROW(_load_intrinsics(tmp.path()), std::exception);
}

TEST_F(Loaders, ShippedDefaultSetIsWhatTheWriterProduces) {
    // NIMBREL_SOURCE_DIR points at the source tree, so this reads the repository's own shipped
    // defaults.
    const fs::path shipped = fs::path(NIMBREL_SOURCE_DIR) / "resources" / "current_calibration";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shipped)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 8u);
    // Each shipped file must equal, byte for byte, the one SetUp wrote from the default rig.
    for (const auto& name : names) EXPECT_EQ(slurp(shipped / name), slurp(tmp / name)) << name;
}

TEST(CalibrationText, LandmarksEscapeNonAscii) {
    TempDir tmp;
    // Name with a non-ASCII letter and an emoji; whole numbers such as -2 must come out as reals.
    const std::vector<Landmark> in = {{"Tür 🚪", {1.5, -2, 3e-05}, {0, 0, 1000}}};
    write_landmarks_file(tmp / "world_landmarks.json", in);
    const std::string text = slurp(tmp / "world_landmarks.json");
    EXPECT_EQ(text,
              "[\n    {\n        \"name\": \"T\\u00fcr \\ud83d\\udeaa\",\n        \"cam1\": [\n            1.5,\n"
              "            -2.0,\n            3e-05\n        ],\n        \"world\": [\n            0.0,\n"
              "            0.0,\n            1000.0\n        ]\n    }\n]");
    // Reading back must restore the original UTF-8 name and coordinates.
    const auto back = read_landmarks_file(tmp / "world_landmarks.json");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, in[0].name);
    EXPECT_EQ(back[0].cam1, in[0].cam1);
}

}  // namespace
}  // namespace nimbrel
