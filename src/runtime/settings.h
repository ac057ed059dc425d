#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

class SenderLink;

inline constexpr int NUM_PID = 17;
inline constexpr int NUM_CAMERAS = 4;
inline constexpr long long DEFAULT_THRESHOLD = 180;
inline constexpr double DEFAULT_TAKEOFF_Z = 0.2;
inline constexpr std::array<double, NUM_PID> DEFAULT_PID = {
    2.5, 0.0, 0.4, 3.5, 0.5, 0.5, 80.0, 10.0, 5.0, 8.0, 1.0, 0.3, 120.0, 40.0, 20.0, 0.0, 0.0};
inline constexpr std::array<long long, 4> DEFAULT_TRIMS = {0, 0, 0, 0};
inline constexpr std::array<double, 3> DEFAULT_SETPOINT = {0.0, 0.0, 0.2};
inline constexpr std::array<long long, NUM_CAMERAS> DEFAULT_CAMERA_INDICES = {0, 2, 3, 4};

// The operator's tunables, as held in memory and saved to settings.json.
struct Tunables {
    std::array<double, NUM_PID> pid = DEFAULT_PID;
    std::array<long long, NUM_CAMERAS> thresholds = {DEFAULT_THRESHOLD, DEFAULT_THRESHOLD,
                                                     DEFAULT_THRESHOLD, DEFAULT_THRESHOLD};
    std::array<long long, 4> trims = DEFAULT_TRIMS;
    double takeoff_z = DEFAULT_TAKEOFF_Z;
    std::array<double, 3> setpoint = DEFAULT_SETPOINT;
    std::array<long long, NUM_CAMERAS> camera_indices = DEFAULT_CAMERA_INDICES;

    bool operator==(const Tunables&) const = default;
};

struct LoadedSettings {
    Tunables tunables;
    std::optional<std::string> serial_port;  // a saved port replaces the environment's
};

// Reads settings.json key by key. A missing file or a non-object top level
// gives the defaults silently; the first failure is logged and ends the load,
// keeping what was applied before it.
LoadedSettings _load_settings(const std::filesystem::path& settings_file);

// The exact text written to settings.json.
std::string settings_file_text(const Tunables& t, const std::string& serial_port);

// The tunables under their lock (`_pid_lock`), with the save operations.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path settings_file, const Tunables& initial, const SenderLink& link);

    Tunables snapshot() const;
    // Runs `change` on the tunables under the lock; keep it to assignments.
    template <typename F>
    void update(F&& change) {
        std::lock_guard lock(_pid_lock);
        change(tunables_);
    }

    // Payload of the `settings` event.
    nlohmann::ordered_json settings_payload() const;

    // Writes settings.json; returns the ack. The caller must not hold the lock.
    nlohmann::ordered_json _write_settings();

    // The `save-settings` handler: applies on-screen trims, take-off height and
    // setpoint from the payload, then writes the file.
    nlohmann::ordered_json on_save_settings(const nlohmann::ordered_json& data);

    const std::filesystem::path& settings_file() const { return file_; }

private:
    const std::filesystem::path file_;
    const SenderLink& link_;
    mutable std::mutex _pid_lock;
    Tunables tunables_;
};

}  // namespace nimbrel
