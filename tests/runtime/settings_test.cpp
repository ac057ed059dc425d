/*
 * Tests how settings are written, loaded and saved. settings_file_text must give a fixed byte
 * layout. _load_settings applies per-key rules and logs only on real load failures.
 * SettingsStore's save handler updates memory, writes the file with the link's port and reports
 * success or failure in its acknowledgement. settings_payload exposes five of the tunables.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using testing::RecordingLink;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Indent 2. pid and setpoint are written as reals with ".0", while thresholds, trims and
// camera_indices are written as integers. The non-ASCII port is escaped.
TEST(SettingsFile, DefaultLayoutByteForByte) {
    const std::string expected =
        "{\n  \"pid\": [\n    2.5,\n    0.0,\n    0.4,\n    3.5,\n    0.5,\n    0.5,\n    80.0,\n    10.0,\n"
        "    5.0,\n    8.0,\n    1.0,\n    0.3,\n    120.0,\n    40.0,\n    20.0,\n    0.0,\n    0.0\n  ],\n"
        "  \"thresholds\": [\n    180,\n    180,\n    180,\n    180\n  ],\n"
        "  \"trims\": [\n    0,\n    0,\n    0,\n    0\n  ],\n"
        "  \"takeoff_z\": 0.2,\n"
        "  \"setpoint\": [\n    0.0,\n    0.0,\n    0.2\n  ],\n"
        "  \"camera_indices\": [\n    0,\n    2,\n    3,\n    4\n  ],\n"
        "  \"serial_port\": \"COM\\u00e9\"\n}";
    // An empty-looking Tunables{} is the default set, and the port is written as given.
    EXPECT_EQ(settings_file_text(Tunables{}, "COM\u00e9"), expected);
}

// One load scenario. When logs is true, output must start with "[settings] failed to load <path>:
// "; when it is false, output must be empty.
struct LoadCase {
    const char* what;
    const char* file;  // nullptr: no file
    Tunables expected;
    std::optional<std::string> port;
    bool logs;
};

// Builds the default tunables and applies one change, so each expected value differs from the
// defaults only where it says.
Tunables with(std::function<void(Tunables&)> f) {
    Tunables t;
    f(t);
    return t;
}

// A missing file or a non-object top level gives defaults silently, while unparsable JSON logs. A
// short pid fills only its leading entries. The first entry that fails to convert ("x") stops the
// load, so later keys, even valid ones, are left at their defaults and a log line is written.
// camera_indices needs exactly four values. The port is trimmed and blanks are ignored. takeoff_z
// takes a bool but not text. Trims truncate (1.9 to 1) and accept numeric text and booleans.
TEST(SettingsLoad, KeyByKeyRules) {
    const LoadCase cases[] = {
        {"missing file", nullptr, Tunables{}, std::nullopt, false},
        {"top level array", "[1, 2]", Tunables{}, std::nullopt, false},
        {"invalid json", "{\"pid\": [1,", Tunables{}, std::nullopt, true},
        {"short pid", "{\"pid\": [1, 2]}", with([](Tunables& t) { t.pid[0] = 1.0; t.pid[1] = 2.0; }),
         std::nullopt, false},
        {"partial failure keeps leading entries and nothing later",
         "{\"thresholds\": [200, \"x\", 150], \"trims\": [1, 1, 1, 1], \"takeoff_z\": 0.7,"
         " \"camera_indices\": [1, 2, 3, 4], \"serial_port\": \"COM3\"}",
         with([](Tunables& t) { t.thresholds[0] = 200; }), std::nullopt, true},
        {"camera indices need exactly four", "{\"camera_indices\": [1, 2, 3]}", Tunables{}, std::nullopt, false},
        {"five indices", "{\"camera_indices\": [1, 2, 3, 4, 5]}", Tunables{}, std::nullopt, false},
        {"repeated indices accepted", "{\"camera_indices\": [4, 4, 4, 4]}",
         with([](Tunables& t) { t.camera_indices = {4, 4, 4, 4}; }), std::nullopt, false},
        {"blank port ignored", "{\"serial_port\": \"   \"}", Tunables{}, std::nullopt, false},
        {"port trimmed", "{\"serial_port\": \"  COM7 \"}", Tunables{}, "COM7", false},
        {"takeoff text ignored", "{\"takeoff_z\": \"0.5\"}", Tunables{}, std::nullopt, false},
        {"takeoff bool counts", "{\"takeoff_z\": true, \"trims\": [1.9, -1.9, \"3\", true]}",
         with([](Tunables& t) { t.takeoff_z = 1.0; t.trims = {1, -1, 3, 1}; }), std::nullopt, false},
        {"wrong kinds skipped", "{\"pid\": 5, \"setpoint\": {\"x\": 1}, \"thresholds\": \"200\"}", Tunables{},
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path file = tmp / "settings.json";
        if (c.file) spit(file, c.file);
        ::testing::internal::CaptureStdout();
        LoadedSettings loaded = _load_settings(file);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded.tunables, c.expected) << c.what;
        EXPECT_EQ(loaded.serial_port, c.port) << c.what;
        // rfind with position 0 only matches at the start, so this is a prefix check.
        if (c.logs)
            EXPECT_EQ(out.rfind("[settings] failed to load " + file.string() + ": ", 0), 0u) << c.what << out;
        else
            EXPECT_EQ(out, "") << c.what;
    }
}

// The store starts from default tunables and writes to settings.json in the temp folder; the port
// it saves comes from the recording link.
class SaveSettings : public ::testing::Test {
protected:
    TempDir tmp;
    RecordingLink link;
    SettingsStore store{tmp / "settings.json", Tunables{}, link};
};

// On save a bad entry rejects the whole trims key, yet the other keys still apply. Setpoint
// accepts the text "2.5", and a one-element pid is ignored entirely, leaving the default pid; this
// differs from load, which fills leading entries.
TEST_F(SaveSettings, BadTrimEntryKeepsTrimsButAppliesTheRest) {
    link.port = "/dev/ttyACM1";
    store.update([](Tunables& t) { t.trims = {5, 6, 7, 8}; });
    ::testing::internal::CaptureStdout();
    ojson ack = store.on_save_settings(
        ojson::parse(R"({"trims": [1, 2, "x", 4], "takeoff_z": 0.5, "setpoint": [1, "2.5", 0.3], "pid": [9]})"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ack, ojson({{"ok", true}}));
    // A successful save prints exactly one line naming the file.
    EXPECT_EQ(out, "[settings] saved to " + (tmp / "settings.json").string() + "\n");

    Tunables expected;
    expected.trims = {5, 6, 7, 8};
    expected.takeoff_z = 0.5;
    expected.setpoint = {1.0, 2.5, 0.3};
    EXPECT_EQ(store.snapshot(), expected);
    // The saved file carries the link's current port.
    EXPECT_EQ(slurp(tmp / "settings.json"), settings_file_text(expected, "/dev/ttyACM1"));

    // What was saved loads back as it was, port included.
    LoadedSettings back = _load_settings(tmp / "settings.json");
    EXPECT_EQ(back.tunables, expected);
    EXPECT_EQ(back.serial_port, "/dev/ttyACM1");
}

TEST_F(SaveSettings, ReadOnlyFolderAcksFailureAndKeepsMemory) {
    // The first save creates the file, so there is a known content to compare after the failed
    // save.
    store.on_save_settings(ojson::object());
    const std::string before = slurp(tmp / "settings.json");
    // ReadOnlyDir restores the folder on scope exit, so TempDir can still delete it.
    testing::ReadOnlyDir read_only(tmp.path());
    ASSERT_TRUE(read_only.ok());
    ::testing::internal::CaptureStdout();
    // The change is applied in memory before the write fails: the snapshot shows 1.25 while the
    // file keeps its earlier content.
    ojson ack = store.on_save_settings(ojson{{"takeoff_z", 1.25}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ack["ok"], false);
    ASSERT_TRUE(ack["error"].is_string());
    // The error text names the settings file.
    EXPECT_NE(ack["error"].get<std::string>().find("settings.json"), std::string::npos);
    EXPECT_EQ(out.rfind("[settings] failed to save ", 0), 0u);
    EXPECT_EQ(store.snapshot().takeoff_z, 1.25);
    EXPECT_EQ(slurp(tmp / "settings.json"), before);
}

TEST_F(SaveSettings, PayloadCarriesFiveTunables) {
    store.update([](Tunables& t) { t.thresholds[2] = 300; });
    const ojson p = store.settings_payload();
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // Keys appear in this fixed order, and camera_indices and serial_port are absent from the
    // payload.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "thresholds", "trims", "takeoff_z", "setpoint"}));
    EXPECT_EQ(p["thresholds"][2], 300);
    // pid entries stay reals even when whole, as 80.0 here.
    EXPECT_TRUE(p["pid"][6].is_number_float());
}

}  // namespace
}  // namespace nimbrel
