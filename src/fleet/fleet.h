#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

class Broadcaster;
class SenderLink;

struct FleetEntry {
    std::string id;
    std::string name;
    std::string mac;  // normalised AA:BB:CC:DD:EE:FF
    bool active = true;

    bool operator==(const FleetEntry&) const = default;
};

// Trims blanks, upper-cases and turns every "-" into ":".
std::string _normalise_mac(std::string_view mac);
// The pattern a normalised MAC must match, and a matcher for it.
inline constexpr std::string_view _MAC_RE = "^([0-9A-Fa-f]{2}[:\\-]){5}[0-9A-Fa-f]{2}$";
bool mac_matches(std::string_view mac);

// One fleet entry from a JSON element, or nothing when it is unusable.
std::optional<FleetEntry> clean_fleet_entry(const nlohmann::ordered_json& element);

nlohmann::ordered_json fleet_entry_json(const FleetEntry& e);
std::string fleet_file_text(const std::vector<FleetEntry>& fleet);

// Reads fleet.json; any problem gives an empty fleet (logged unless the file
// is missing or its top level is not an array).
std::vector<FleetEntry> _load_fleet(const std::filesystem::path& fleet_file);

// A resolved console target, or the operator's error message.
using ResolveResult = std::variant<FleetEntry, std::string>;

// The known drones and the one the sender addresses. Lock order: fleet lock,
// radio lock, then the sender link's own write lock.
class FleetRegistry {
public:
    FleetRegistry(std::filesystem::path fleet_file, std::vector<FleetEntry> fleet, Broadcaster& broadcaster,
                  SenderLink& link);

    std::vector<FleetEntry> snapshot() const;
    std::optional<std::string> selected_mac() const;
    nlohmann::ordered_json fleet_payload() const;

    void _broadcast_fleet();
    ResolveResult _resolve_target(const std::string& target) const;
    void _retarget_radio(const std::string& mac, bool force = false);

    void on_fleet_update(const nlohmann::ordered_json& data);
    void on_mocap_select_drone(const nlohmann::ordered_json& data);

private:
    void _save_fleet(const std::vector<FleetEntry>& fleet);  // under the fleet lock
    std::optional<std::string> radio_target() const;

    const std::filesystem::path file_;
    Broadcaster& broadcaster_;
    SenderLink& link_;

    mutable std::mutex _fleet_lock;
    std::vector<FleetEntry> _fleet;
    mutable std::mutex _radio_lock;
    std::optional<std::string> _selected_drone_mac;
};

}  // namespace nimbrel
