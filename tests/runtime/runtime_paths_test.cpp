/*
 * Tests resolve_user_data_dir's order of precedence among environment variables, and
 * ensure_runtime_data's seeding of a data folder from the shipped resources. Seeding copies
 * defaults only where nothing exists yet, keeping file times and modes. It creates uploads, logs
 * and current_calibration, tolerates missing resources and throws when a file stands where a
 * folder must be. The last test runs against the repository's real resources and compares the
 * whole seeded tree.
 */
#include "runtime/runtime_paths.h"

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/settings.h"
#include "support/fakes.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// One resolution scenario: label, fake environment, whether to resolve as Windows, and expected
// folder.
struct PathCase {
    const char* what;
    std::map<std::string, std::string> env;
    bool windows;
    fs::path expected;  // relative expectations are taken against the working directory
};

TEST(DataDir, ResolutionRules) {
    const fs::path home = "/home/op";
    const fs::path cwd = fs::current_path();
    // NIMBREL_DATA_DIR wins everywhere and is used as given, after expanding "~" and making a
    // relative path absolute against the working directory. On Windows the next choice is APPDATA,
    // else home/AppData/Roaming. Elsewhere it is XDG_CONFIG_HOME, kept relative, else
    // home/.config. "Nimbrel" is appended in every case but the override.
    const PathCase cases[] = {
        {"override with tilde", {{"NIMBREL_DATA_DIR", "~/flight-data"}}, false, "/home/op/flight-data"},
        {"override relative", {{"NIMBREL_DATA_DIR", "rel/data"}}, false, cwd / "rel/data"},
        {"override wins on windows", {{"NIMBREL_DATA_DIR", "/srv/n"}, {"APPDATA", "C:/x"}}, true, "/srv/n"},
        {"empty override is unset", {{"NIMBREL_DATA_DIR", ""}}, false, "/home/op/.config/Nimbrel"},
        {"xdg relative stays relative", {{"XDG_CONFIG_HOME", "cfg"}}, false, "cfg/Nimbrel"},
        {"xdg tilde", {{"XDG_CONFIG_HOME", "~/cfg"}}, false, "/home/op/cfg/Nimbrel"},
        {"empty xdg is unset", {{"XDG_CONFIG_HOME", ""}}, false, "/home/op/.config/Nimbrel"},
        {"windows appdata", {{"APPDATA", "C:/Users/op/AppData/Roaming"}}, true,
         "C:/Users/op/AppData/Roaming/Nimbrel"},
        {"windows without appdata", {{"XDG_CONFIG_HOME", "/ignored"}}, true, "/home/op/AppData/Roaming/Nimbrel"},
    };
    for (const auto& c : cases) {
        // The lookup reports empty values as absent, so the "empty ... is unset" rows depend on
        // this lookup as much as on resolve_user_data_dir.
        EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end() || it->second.empty()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(resolve_user_data_dir(env, c.windows, home), c.expected) << c.what;
    }
}

// Builds a resources tree holding fleet and settings files plus a nested calibration folder, with
// one file set to mode 0640. Every file's time is set 30 days back, so copies that kept their
// times can be told apart.
class Seeding : public ::testing::Test {
protected:
    void SetUp() override {
        app.resources_dir = tmp / "resources";
        app.frontend_dist_dir = tmp / "dist";
        fs::create_directories(app.resources_dir / "current_calibration" / "nested");
        spit(app.resources_dir / "fleet.json", "[]");
        spit(app.resources_dir / "settings.json", "{\"trims\": [1, 2, 3, 4]}");
        spit(app.resources_dir / "current_calibration" / "camera1_intrinsics.json", "{}");
        spit(app.resources_dir / "current_calibration" / "nested" / "deep.npz", "PK");
        ::chmod((app.resources_dir / "current_calibration" / "camera1_intrinsics.json").c_str(), 0640);
        for (const auto& e : fs::recursive_directory_iterator(app.resources_dir))
            if (e.is_regular_file()) fs::last_write_time(e.path(), shipped_time);
        // The data folder is not created here; ensure_runtime_data must create it.
        data = tmp / "data";
    }

    static fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

    TempDir tmp;
    AppLocations app;
    fs::path data;
    // Initialised at construction, before SetUp runs, so SetUp can stamp files with it.
    const fs::file_time_type shipped_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
};

TEST_F(Seeding, FirstRunCopiesDefaultsWithTheirTimesAndModes) {
    // A first run against an empty data folder.
    const RuntimePaths p = ensure_runtime_data(app, data);
    EXPECT_EQ(p.fleet_file, data / "fleet.json");
    EXPECT_EQ(p.calibration_dir, data / "current_calibration");
    EXPECT_EQ(p.frontend_dist_dir, app.frontend_dist_dir);
    for (const char* dir : {"uploads", "logs", "current_calibration"}) EXPECT_TRUE(fs::is_directory(data / dir));
    const fs::path intr = p.calibration_dir / "camera1_intrinsics.json";
    EXPECT_EQ(mtime(intr), shipped_time);
    EXPECT_EQ(mtime(p.settings_file), shipped_time);
    // 0640 is owner read/write plus group read, so the mode bits survived the copy.
    EXPECT_EQ(fs::status(intr).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Files in nested calibration subfolders are copied too.
    EXPECT_EQ(slurp(p.calibration_dir / "nested" / "deep.npz"), "PK");
}

// A second run restores defaults the user deleted. It keeps edited and extra files. It treats any
// existing entry at a default's path, even a folder, as present and leaves it alone without error.
TEST_F(Seeding, RestoresDeletedDefaultsAndNeverOverwrites) {
    const RuntimePaths first = ensure_runtime_data(app, data);
    spit(first.settings_file, "{\"mine\": true}");
    fs::remove(first.calibration_dir / "camera1_intrinsics.json");
    spit(first.calibration_dir / "wizard_extra.json", "x");
    fs::remove(first.fleet_file);
    fs::create_directory(first.fleet_file);  // something that is not a file still blocks seeding

    const RuntimePaths second = ensure_runtime_data(app, data);
    // Both runs report the same paths.
    EXPECT_EQ(second, first);
    EXPECT_EQ(slurp(second.settings_file), "{\"mine\": true}");
    EXPECT_EQ(mtime(second.calibration_dir / "camera1_intrinsics.json"), shipped_time);
    EXPECT_EQ(slurp(second.calibration_dir / "wizard_extra.json"), "x");
    EXPECT_TRUE(fs::is_directory(second.fleet_file));
}

// Records the time of every entry after the first run and requires a second run to touch none of
// them.
TEST_F(Seeding, SecondCallCopiesNothing) {
    ensure_runtime_data(app, data);
    std::map<fs::path, fs::file_time_type> before;
    for (const auto& e : fs::recursive_directory_iterator(data)) before[e.path()] = mtime(e.path());
    ensure_runtime_data(app, data);
    std::map<fs::path, fs::file_time_type> after;
    for (const auto& e : fs::recursive_directory_iterator(data)) after[e.path()] = mtime(e.path());
    EXPECT_EQ(before, after);
}

// With no resources at all the call still succeeds: the calibration folder exists but is empty and
// no settings file is written.
TEST_F(Seeding, MissingResourcesAreNotErrors) {
    fs::remove_all(app.resources_dir);
    const RuntimePaths p = ensure_runtime_data(app, data);
    EXPECT_TRUE(fs::is_empty(p.calibration_dir));
    EXPECT_FALSE(fs::exists(p.settings_file));
}

// A regular file named "logs" cannot become the folder, and the filesystem error is passed on.
TEST_F(Seeding, FileInPlaceOfAFolderFailsLoudly) {
    fs::create_directories(data);
    spit(data / "logs", "not a folder");
    EXPECT_THROW(ensure_runtime_data(app, data), fs::filesystem_error);
}

// The shipped defaults of this repository, as a development run finds them.
TEST(ShippedResources, FirstRunHoldsExactlyTheSeededFiles) {
    // A development build resolves its resources from the source tree rather than a package.
    TempDir tmp;
    const AppLocations& app = app_locations();
    EXPECT_FALSE(app.packaged);
    const RuntimePaths p = ensure_runtime_data(app, tmp / "data");

    // Top-level entries plus every shipped calibration entry, under its path relative to the
    // calibration folder.
    std::set<std::string> expected = {"fleet.json", "settings.json", "uploads", "logs", "current_calibration"};
    const fs::path shipped_cal = app.resources_dir / "current_calibration";
    if (fs::exists(shipped_cal))
        for (const auto& e : fs::recursive_directory_iterator(shipped_cal))
            expected.insert("current_calibration/" + fs::relative(e.path(), app.resources_dir / "current_calibration").string());
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(p.data_dir))
        found.insert(fs::relative(e.path(), p.data_dir).string());
    EXPECT_EQ(found, expected);
    // The shipped settings file must equal the text written for default tunables with an empty
    // port.
    EXPECT_EQ(slurp(p.settings_file), settings_file_text(Tunables{}, ""));
}

}  // namespace
}  // namespace nimbrel
