/*
 * Keeps the list of known drones and which one the radio sender addresses. Entries come from
 * fleet.json at load or from client fleet updates. Each entry passes through clean_fleet_entry, so
 * MACs are normalised and unusable elements are dropped. Updates are saved atomically and sent out
 * as a "fleet" event. Target resolution and mocap selection read the list under the fleet lock,
 * retargeting writes an "M,<mac>" line to the sender link under the radio lock, and broadcasts are
 * emitted only after those locks are released.
 */
#include "fleet/fleet.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/broadcaster.h"
#include "platform/convert.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/sender_link.h"

namespace nimbrel {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Blanks from tab to carriage return and spaces are trimmed only at the ends, so "
// aa-bb-cc-dd-ee-ff " becomes "AA:BB:CC:DD:EE:FF".
std::string _normalise_mac(std::string_view mac) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!mac.empty() && blank(mac.front())) mac.remove_prefix(1);
    while (!mac.empty() && blank(mac.back())) mac.remove_suffix(1);
    std::string out(mac);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '-') c = ':';
    }
    return out;
}

// Requires exactly 17 characters: positions 2, 5, 8, 11 and 14 must be ':' or '-', and the rest
// must be hex digits of either case. It therefore accepts raw as well as normalised input.
bool mac_matches(std::string_view mac) {
    if (mac.size() != 17) return false;
    for (size_t i = 0; i < 17; ++i) {
        const char c = mac[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<FleetEntry> clean_fleet_entry(const ojson& element) {
    if (!element.is_object()) return std::nullopt;
    FleetEntry e;
    auto mac_it = element.find("mac");
    // A missing "mac" becomes an empty string, which fails the match below and drops the element.
    e.mac = _normalise_mac(mac_it == element.end() ? std::string() : to_text(*mac_it));
    if (!mac_matches(e.mac)) return std::nullopt;

    if (auto it = element.find("id"); it != element.end() && truthy(*it)) {
        e.id = to_text(*it);
    } else {
        // Without a usable id, the id is the MAC lower-cased with colons removed, so
        // "AA:BB:CC:DD:EE:FF" gives "aabbccddeeff".
        for (char c : e.mac)
            if (c != ':') e.id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (auto it = element.find("name"); it != element.end() && truthy(*it))
        e.name = to_text(*it);
    else
        e.name = e.mac;
    auto active_it = element.find("active");
    // A missing "active" key means the drone is active.
    e.active = active_it == element.end() ? true : truthy(*active_it);
    return e;
}

ojson fleet_entry_json(const FleetEntry& e) {
    return ojson{{"id", e.id}, {"name", e.name}, {"mac", e.mac}, {"active", e.active}};
}

std::string fleet_file_text(const std::vector<FleetEntry>& fleet) {
    ojson arr = ojson::array();
    for (const auto& e : fleet) arr.push_back(fleet_entry_json(e));
    return json_text(arr, 2);
}

// A missing file or a non-array top level returns an empty fleet without logging. Elements that
// fail cleaning are skipped, but duplicate MACs are kept here, unlike in on_fleet_update.
std::vector<FleetEntry> _load_fleet(const fs::path& fleet_file) {
    std::vector<FleetEntry> fleet;
    std::error_code ec;
    if (!fs::exists(fleet_file, ec)) return fleet;
    try {
        std::ifstream in(fleet_file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + fleet_file.string());
        std::stringstream buffer;
        buffer << in.rdbuf();
        const ojson doc = ojson::parse(buffer.str());
        if (!doc.is_array()) return fleet;
        for (const auto& element : doc)
            if (auto e = clean_fleet_entry(element)) fleet.push_back(std::move(*e));
    } catch (const std::exception& e) {
        logf("[fleet] failed to load {}: {}", fleet_file.string(), e.what());
        // Any read or parse failure discards whatever was collected, so a failure never leaves a
        // partial list.
        fleet.clear();
    }
    return fleet;
}

FleetRegistry::FleetRegistry(fs::path fleet_file, std::vector<FleetEntry> fleet, Broadcaster& broadcaster,
                             SenderLink& link)
    : file_(std::move(fleet_file)), broadcaster_(broadcaster), link_(link), _fleet(std::move(fleet)) {}

std::vector<FleetEntry> FleetRegistry::snapshot() const {
    std::lock_guard lock(_fleet_lock);
    return _fleet;
}

std::optional<std::string> FleetRegistry::radio_target() const {
    std::lock_guard lock(_radio_lock);
    return _selected_drone_mac;
}

std::optional<std::string> FleetRegistry::selected_mac() const { return radio_target(); }

ojson FleetRegistry::fleet_payload() const {
    std::vector<FleetEntry> fleet;
    std::optional<std::string> selected;
    {
        std::lock_guard lock(_fleet_lock);
        fleet = _fleet;
        // radio_target takes the radio lock while the fleet lock is held, matching the declared
        // lock order, so the list and selection are read as one consistent pair.
        selected = radio_target();
    }
    ojson drones = ojson::array();
    for (const auto& e : fleet) drones.push_back(fleet_entry_json(e));
    return ojson{{"drones", std::move(drones)}, {"selected_mac", selected ? ojson(*selected) : ojson()}};
}

void FleetRegistry::_broadcast_fleet() { broadcaster_.emit("fleet", fleet_payload()); }

void FleetRegistry::_save_fleet(const std::vector<FleetEntry>& fleet) {
    try {
        // Save failures are only logged; the in-memory fleet keeps the new contents regardless.
        write_file_atomic(file_, fleet_file_text(fleet));
    } catch (const std::exception& e) {
        logf("[fleet] failed to save {}: {}", file_.string(), e.what());
    }
}

// An empty target or "all" picks the selected drone if it is still active, else the first active
// entry in list order. Any other target matches an id exactly or a MAC after normalisation, so
// "aa-bb-cc-dd-ee-ff" finds "AA:BB:CC:DD:EE:FF". The first matching entry decides: a standby match
// yields an error rather than falling through to later entries.
ResolveResult FleetRegistry::_resolve_target(const std::string& target) const {
    std::lock_guard lock(_fleet_lock);
    if (target.empty() || target == "all") {
        const auto selected = radio_target();
        if (selected) {
            for (const auto& e : _fleet)
                if (e.mac == *selected && e.active) return e;
        }
        for (const auto& e : _fleet)
            if (e.active) return e;
        return std::string("no active drone in the fleet");
    }
    const std::string mac = _normalise_mac(target);
    for (const auto& e : _fleet) {
        if (e.id == target || e.mac == mac) {
            if (!e.active) return "drone '" + e.name + "' is on standby";
            return e;
        }
    }
    return "unknown target '" + target + "'";
}

void FleetRegistry::_retarget_radio(const std::string& mac, bool force) {
    bool changed = false;
    {
        std::lock_guard lock(_radio_lock);
        changed = _selected_drone_mac != mac;
        // force resends the M line to the sender even when the MAC is unchanged.
        if (changed || force) {
            _selected_drone_mac = mac;
            link_.write("M," + mac + "\n");
        }
    }
    // The broadcast runs after the radio lock is released, because fleet_payload takes the fleet
    // lock and taking it under the radio lock would invert the lock order.
    if (changed) _broadcast_fleet();
}

void FleetRegistry::on_fleet_update(const ojson& data) {
    if (!data.is_object()) return;
    auto drones = data.find("drones");
    if (drones == data.end() || !drones->is_array()) return;

    std::vector<FleetEntry> cleaned;
    std::set<std::string> seen;
    for (const auto& element : *drones) {
        auto e = clean_fleet_entry(element);
        if (!e || !seen.insert(e->mac).second) continue;  // first occurrence of a MAC wins
        cleaned.push_back(std::move(*e));
    }

    bool target_active = false;
    std::optional<std::string> first_active;
    {
        std::lock_guard lock(_fleet_lock);
        _fleet = std::move(cleaned);
        // Saving under the fleet lock makes concurrent updates reach the file in the same order
        // they reach memory.
        _save_fleet(_fleet);
        const auto selected = radio_target();
        for (const auto& e : _fleet) {
            if (!e.active) continue;
            if (!first_active) first_active = e.mac;
            if (selected && e.mac == *selected) target_active = true;
        }
    }
    // Retargets only when the current selection is absent or no longer active; with no active
    // drone at all, the old selection is kept. A changed selection broadcasts inside
    // _retarget_radio as well as on the next line.
    if (!target_active && first_active) _retarget_radio(*first_active);
    _broadcast_fleet();
}

void FleetRegistry::on_mocap_select_drone(const ojson& data) {
    if (!data.is_object()) return;
    auto mac_it = data.find("mac");
    const std::string mac = _normalise_mac(mac_it == data.end() ? std::string() : to_text(*mac_it));
    // Malformed MACs are ignored with no log and no broadcast.
    if (!mac_matches(mac)) return;

    std::optional<FleetEntry> entry;
    {
        std::lock_guard lock(_fleet_lock);
        for (const auto& e : _fleet) {
            if (e.mac == mac) {
                entry = e;
                break;
            }
        }
    }
    if (!entry) {
        logf("[mocap] refusing to select unknown MAC {}", mac);
        return;
    }
    if (!entry->active) {
        logf("[mocap] refusing to select standby drone {} ({})", entry->name, mac);
        // Broadcasting the unchanged fleet lets clients see that the selection did not move.
        _broadcast_fleet();
        return;
    }
    // Selecting the drone that is already selected sends no M line, but the fleet is still
    // broadcast.
    _retarget_radio(mac);
    _broadcast_fleet();
    logf("[mocap] selected drone {} ({})", entry->name, mac);
}

}  // namespace nimbrel
