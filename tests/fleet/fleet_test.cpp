/*
 * Tests the fleet module: MAC normalisation and validation, cleaning of JSON drone entries,
 * loading the fleet file, and a FleetRegistry's target resolution, radio retargeting, edits,
 * selection and saving. The Registry fixture builds a registry over four entries, one on standby
 * and one sharing an id. Its recording fakes collect radio events and link lines, so tests count
 * "fleet" broadcasts and "M,<mac>\n" lines. reset_records clears them after each test's setup
 * retarget, so later counts see only the step under test.
 */
#include "fleet/fleet.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using testing::RecordingBroadcaster;
using testing::RecordingLink;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Expects trimming, upper-casing and dashes turned into colons, with other forms left as given.
// Only six colon-separated pairs of hex digits are valid.
TEST(Mac, NormaliseAndValidate) {
    const struct {
        const char* in;
        const char* normalised;
        bool valid;
    } cases[] = {
        {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF", true},
        {"  24:0a:C4:01:02:03\t", "24:0A:C4:01:02:03", true},
        {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE", false},
        {"AABBCCDDEEFF", "AABBCCDDEEFF", false},
        {"AA:BB:CC:DD:EE:FG", "AA:BB:CC:DD:EE:FG", false},
        {"AA:BB:CC:DD:EE:FF:00", "AA:BB:CC:DD:EE:FF:00", false},
        {"AA.BB.CC.DD.EE.FF", "AA.BB.CC.DD.EE.FF", false},
        {"", "", false},
    };
    // Each case also checks that mac_matches agrees with _MAC_RE.
    const std::regex re{std::string(_MAC_RE)};
    for (const auto& c : cases) {
        const std::string n = _normalise_mac(c.in);
        EXPECT_EQ(n, c.normalised);
        EXPECT_EQ(mac_matches(n), c.valid) << c.in;
        EXPECT_EQ(std::regex_match(n, re), c.valid) << c.in;
    }
}

// Expectations: a missing id, or id 0, falls back to the MAC's lower-case hex digits. A missing or
// empty name falls back to the normalised MAC. Non-string values are stringified, so true becomes
// "True". An active value of null or 0 gives false, while a missing value or "no" gives true. A
// bad or missing MAC, or a non-object entry, gives nullopt.
TEST(FleetEntryCleaning, Table) {
    const struct {
        const char* element;
        std::optional<FleetEntry> expected;
    } cases[] = {
        {R"({"mac": "aa-bb-cc-dd-ee-ff"})", FleetEntry{"aabbccddeeff", "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF", true}},
        {R"({"id": "d1", "name": "", "mac": "AA:BB:CC:DD:EE:01", "active": null})",
         FleetEntry{"d1", "AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:01", false}},
        {R"({"id": 7, "name": 2.0, "mac": "AA:BB:CC:DD:EE:02", "active": "no"})",
         FleetEntry{"7", "2.0", "AA:BB:CC:DD:EE:02", true}},
        {R"({"id": 0, "name": true, "mac": "AA:BB:CC:DD:EE:03", "active": 0})",
         FleetEntry{"aabbccddee03", "True", "AA:BB:CC:DD:EE:03", false}},
        {R"({"id": "x", "mac": "AA:BB:CC:DD:EE"})", std::nullopt},
        {R"({"id": "x"})", std::nullopt},
        {R"("AA:BB:CC:DD:EE:FF")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_fleet_entry(ojson::parse(c.element)), c.expected) << c.element;
}

TEST(FleetLoad, FileCases) {
    TempDir tmp;
    const fs::path f = tmp / "fleet.json";
    // Captures stdout so each case also checks what loading prints.
    const auto load = [&](std::string* out) {
        ::testing::internal::CaptureStdout();
        auto fleet = _load_fleet(f);
        *out = ::testing::internal::GetCapturedStdout();
        return fleet;
    };
    std::string out;
    // A missing file is silently empty.
    EXPECT_TRUE(load(&out).empty());
    EXPECT_EQ(out, "");

    spit(f, R"({"drones": []})");
    EXPECT_TRUE(load(&out).empty());
    EXPECT_EQ(out, "");

    // The non-object 5 is skipped. The two MACs differ only in case, and both entries are kept.
    spit(f, R"([{"id": "a", "mac": "AA:BB:CC:DD:EE:01"}, 5, {"id": "b", "mac": "aa:bb:cc:dd:ee:01"}])");
    auto fleet = load(&out);
    ASSERT_EQ(fleet.size(), 2u);  // duplicates both stay at load
    EXPECT_EQ(fleet[1].id, "b");

    spit(f, "[{\"id\": ");
    EXPECT_TRUE(load(&out).empty());
    // rfind(prefix, 0) == 0 is a starts-with test. The error text after the prefix is not checked.
    EXPECT_EQ(out.rfind("[fleet] failed to load " + f.string() + ": ", 0), 0u);
}

// Entries: d1 active, d2 standby, d3 active, and a second active d2 with a different MAC.
class Registry : public ::testing::Test {
protected:
    Registry() {
        fleet = std::make_unique<FleetRegistry>(
            tmp / "fleet.json",
            std::vector<FleetEntry>{{"d1", "One", "AA:BB:CC:DD:EE:01", true},
                                    {"d2", "Two", "AA:BB:CC:DD:EE:02", false},
                                    {"d3", "Three", "AA:BB:CC:DD:EE:03", true},
                                    {"d2", "Two bis", "AA:BB:CC:DD:EE:04", true}},
            radio, link);
    }
    void reset_records() {
        radio.events.clear();
        link.lines.clear();
    }
    TempDir tmp;
    RecordingBroadcaster radio;
    RecordingLink link;
    std::unique_ptr<FleetRegistry> fleet;
};

// With the standby d2 as radio target, "" and "all" resolve to the first active entry, d1. After
// retargeting to d3, which is active, "all" gives d3. Ids and the keyword are case-sensitive,
// while MAC targets are normalised.
TEST_F(Registry, ResolveTargets) {
    fleet->_retarget_radio("AA:BB:CC:DD:EE:02", true);  // a standby drone is the radio target
    const struct {
        const char* target;
        const char* id_or_error;
        bool ok;
    } cases[] = {
        {"", "d1", true},
        {"all", "d1", true},
        {"ALL", "unknown target 'ALL'", false},
        {"d3", "d3", true},
        {"D3", "unknown target 'D3'", false},
        {"aa-bb-cc-dd-ee-03", "d3", true},
        {"d2", "drone 'Two' is on standby", false},  // first match wins even though a later d2 is active
    };
    for (const auto& c : cases) {
        const ResolveResult r = fleet->_resolve_target(c.target);
        if (c.ok) {
            ASSERT_TRUE(std::holds_alternative<FleetEntry>(r)) << c.target;
            EXPECT_EQ(std::get<FleetEntry>(r).id, c.id_or_error);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.target;
            EXPECT_EQ(std::get<std::string>(r), c.id_or_error);
        }
    }
    fleet->_retarget_radio("AA:BB:CC:DD:EE:03");
    EXPECT_EQ(std::get<FleetEntry>(fleet->_resolve_target("all")).id, "d3");
}

// Every entry is on standby after this edit.
TEST_F(Registry, NoActiveDrone) {
    fleet->on_fleet_update(ojson::parse(R"({"drones": [{"mac": "AA:BB:CC:DD:EE:09", "active": false}]})"));
    EXPECT_EQ(std::get<std::string>(fleet->_resolve_target("all")), "no active drone in the fleet");
}

// A forced retarget to the same MAC resends the link line but broadcasts nothing. An unforced one
// to the same MAC sends nothing.
TEST_F(Registry, ForcedRetargetResendsWithoutBroadcast) {
    fleet->_retarget_radio("AA:BB:CC:DD:EE:01", true);
    EXPECT_EQ(link.lines, (std::vector<std::string>{"M,AA:BB:CC:DD:EE:01\n"}));
    EXPECT_EQ(radio.count("fleet"), 1u);
    reset_records();
    fleet->_retarget_radio("AA:BB:CC:DD:EE:01", true);
    EXPECT_EQ(link.lines.size(), 1u);
    EXPECT_EQ(radio.count("fleet"), 0u);
    fleet->_retarget_radio("AA:BB:CC:DD:EE:01");
    EXPECT_EQ(link.lines.size(), 1u);
}

// The edit drops the invalid "junk" entry and the second entry with MAC 06. It removes the current
// target 01, so the radio moves to the first active entry, 06, with one link line and two
// broadcasts. The saved file must match fleet_file_text and reload to the same snapshot.
TEST_F(Registry, EditRemovingTheTargetRetargetsOnce) {
    fleet->_retarget_radio("AA:BB:CC:DD:EE:01", true);
    reset_records();
    fleet->on_fleet_update(ojson::parse(R"({"drones": [
        {"id": "n", "mac": "aa:bb:cc:dd:ee:05", "active": false},
        {"id": "m", "mac": "AA:BB:CC:DD:EE:06"},
        {"id": "dup", "mac": "AA-BB-CC-DD-EE-06"},
        {"mac": "junk"}]})"));
    EXPECT_EQ(link.lines, (std::vector<std::string>{"M,AA:BB:CC:DD:EE:06\n"}));
    EXPECT_EQ(radio.count("fleet"), 2u);
    const ojson last = radio.events.back().second;
    EXPECT_EQ(last["selected_mac"], "AA:BB:CC:DD:EE:06");
    ASSERT_EQ(last["drones"].size(), 2u);
    EXPECT_EQ(last["drones"][1]["id"], "m");
    EXPECT_EQ(slurp(tmp / "fleet.json"), fleet_file_text(fleet->snapshot()));
    EXPECT_EQ(_load_fleet(tmp / "fleet.json"), fleet->snapshot());
}

// With no active entry there is no retarget: one broadcast, and the old MAC stays selected though
// it has left the fleet.
TEST_F(Registry, EditWithEveryDroneOnStandbyKeepsTarget) {
    fleet->_retarget_radio("AA:BB:CC:DD:EE:01", true);
    reset_records();
    fleet->on_fleet_update(ojson::parse(R"({"drones": [{"mac": "AA:BB:CC:DD:EE:07", "active": false}]})"));
    EXPECT_TRUE(link.lines.empty());
    EXPECT_EQ(radio.count("fleet"), 1u);
    EXPECT_EQ(fleet->selected_mac(), "AA:BB:CC:DD:EE:01");
}

// Payloads without a "drones" array change nothing, broadcast nothing and write no file.
TEST_F(Registry, MalformedEditsAreIgnored) {
    for (const char* payload : {R"([1])", R"({"drones": {}})", R"({})", "null"}) {
        fleet->on_fleet_update(ojson::parse(payload));
    }
    EXPECT_EQ(fleet->snapshot().size(), 4u);
    EXPECT_TRUE(radio.events.empty());
    EXPECT_FALSE(fs::exists(tmp / "fleet.json"));
}

// The selection message is printed even when the drone is already the target. A refused standby
// selection still broadcasts. An unknown MAC is refused without a broadcast, and an invalid MAC is
// silent.
TEST_F(Registry, SelectionCases) {
    fleet->_retarget_radio("AA:BB:CC:DD:EE:01", true);
    reset_records();
    const auto select = [&](const char* payload) {
        ::testing::internal::CaptureStdout();
        fleet->on_mocap_select_drone(ojson::parse(payload));
        return ::testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(select(R"({"mac": "aa-bb-cc-dd-ee-01"})"), "[mocap] selected drone One (AA:BB:CC:DD:EE:01)\n");
    EXPECT_TRUE(link.lines.empty());  // already the target
    EXPECT_EQ(radio.count("fleet"), 1u);

    EXPECT_EQ(select(R"({"mac": "AA:BB:CC:DD:EE:02"})"),
              "[mocap] refusing to select standby drone Two (AA:BB:CC:DD:EE:02)\n");
    EXPECT_EQ(radio.count("fleet"), 2u);

    EXPECT_EQ(select(R"({"mac": "AA:BB:CC:DD:EE:99"})"), "[mocap] refusing to select unknown MAC AA:BB:CC:DD:EE:99\n");
    EXPECT_EQ(select(R"({"mac": "bogus"})"), "");
    EXPECT_EQ(radio.count("fleet"), 2u);

    select(R"({"mac": "AA:BB:CC:DD:EE:03"})");
    EXPECT_EQ(link.lines, (std::vector<std::string>{"M,AA:BB:CC:DD:EE:03\n"}));
    EXPECT_EQ(radio.count("fleet"), 4u);  // one from the retarget, one from the selection
    EXPECT_EQ(fleet->selected_mac(), "AA:BB:CC:DD:EE:03");
}

// The directory is made read-only so saving fails. The edit must still be applied in memory and
// broadcast twice.
TEST_F(Registry, FailedSaveKeepsEditInMemory) {
    testing::ReadOnlyDir read_only(tmp.path());
    ASSERT_TRUE(read_only.ok());
    ::testing::internal::CaptureStdout();
    fleet->on_fleet_update(ojson::parse(R"({"drones": [{"mac": "AA:BB:CC:DD:EE:08"}]})"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[fleet] failed to save " + (tmp / "fleet.json").string() + ": ", 0), 0u) << out;
    EXPECT_EQ(fleet->snapshot().size(), 1u);
    EXPECT_EQ(radio.count("fleet"), 2u);
}

}  // namespace
}  // namespace nimbrel
