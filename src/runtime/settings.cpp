/*
 * Loads, holds and saves the operator's tunables. _load_settings reads settings.json key by key
 * over the defaults, and a failure is logged and stops the load with earlier keys kept.
 * settings_file_text builds the saved JSON, whose key order follows insertion because ordered_json
 * is used. SettingsStore keeps the tunables behind _pid_lock: snapshot copies them out,
 * on_save_settings changes them under the lock, and _write_settings, which locks again through
 * snapshot, runs after the lock is released and asks the SenderLink for the port name at write
 * time.
 */
#include "runtime/settings.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/convert.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/sender_link.h"

namespace nimbrel {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Lets conversion and open failures share the single catch in _load_settings, which logs the
// message.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string conversion_error(const char* key, size_t index, const ojson& v, const char* kind) {
    return fmt::format("{}[{}]: cannot convert {} to {}", key, index, json_text(v), kind);
}

// Applies the leading entries of `arr` to `out` one at a time, so a failure
// keeps the entries converted before it.
template <typename T, size_t N, typename Conv>
void apply_leading(const ojson& arr, std::array<T, N>& out, const char* key, const char* kind, Conv conv) {
    // Extra entries are ignored and missing ones leave the defaults, so a two-entry "trims" array
    // changes only trims[0] and trims[1].
    for (size_t i = 0; i < N && i < arr.size(); ++i) {
        auto v = conv(arr[i]);
        if (!v) throw LoadError(conversion_error(key, i, arr[i], kind));
        out[i] = static_cast<T>(*v);
    }
}

bool is_blank_text(const std::string& s) {
    // Empty text is blank too, since no non-space character is found.
    return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\n\r\v\f");
    const size_t e = s.find_last_not_of(" \t\n\r\v\f");
    // All-blank input gives an empty string; otherwise the first and last non-space characters
    // bound the copy.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The first N entries converted, or nothing when any of them fails.
template <typename T, size_t N, typename Conv>
std::optional<std::array<T, N>> convert_all(const ojson& arr, Conv conv) {
    std::array<T, N> out{};
    // Reads arr[0] to arr[N-1] without a size check, so callers check the size first.
    for (size_t i = 0; i < N; ++i) {
        auto v = conv(arr[i]);
        if (!v) return std::nullopt;
        out[i] = static_cast<T>(*v);
    }
    return out;
}

template <typename T, size_t N>
ojson json_array(const std::array<T, N>& values) {
    ojson arr = ojson::array();
    for (const auto& v : values) arr.push_back(v);
    return arr;
}

}  // namespace

LoadedSettings _load_settings(const fs::path& settings_file) {
    LoadedSettings out;
    Tunables& t = out.tunables;
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, leaves every default untouched
    // without a log entry.
    if (!fs::exists(settings_file, ec)) return out;
    try {
        std::ifstream in(settings_file, std::ios::binary);
        if (!in) throw LoadError(fmt::format("cannot open {}", settings_file.string()));
        std::stringstream buffer;
        buffer << in.rdbuf();
        ojson doc;
        try {
            doc = ojson::parse(buffer.str());
        } catch (const ojson::parse_error& e) {
            // Rethrown as LoadError so the outer handler logs the parser's message.
            throw LoadError(e.what());
        }
        // A valid document whose top level is not an object is ignored silently.
        if (!doc.is_object()) return out;

        // Keys are applied in this order, so a failure in "thresholds" keeps the loaded pid but
        // leaves trims and every later key at its defaults.
        if (auto it = doc.find("pid"); it != doc.end() && it->is_array())
            apply_leading(*it, t.pid, "pid", "a number", [](const ojson& v) { return to_float(v); });
        if (auto it = doc.find("thresholds"); it != doc.end() && it->is_array())
            apply_leading(*it, t.thresholds, "thresholds", "an integer", [](const ojson& v) { return to_int(v); });
        if (auto it = doc.find("trims"); it != doc.end() && it->is_array())
            apply_leading(*it, t.trims, "trims", "an integer", [](const ojson& v) { return to_int(v); });
        if (auto it = doc.find("takeoff_z"); it != doc.end()) {
            // A value number_or_bool cannot convert is skipped without ending the load.
            if (auto z = number_or_bool(*it)) t.takeoff_z = *z;
        }
        if (auto it = doc.find("setpoint"); it != doc.end() && it->is_array())
            apply_leading(*it, t.setpoint, "setpoint", "a number", [](const ojson& v) { return to_float(v); });
        // Any length other than four is skipped; converting into a local copy means a failure
        // partway assigns none of them.
        if (auto it = doc.find("camera_indices"); it != doc.end() && it->is_array() && it->size() == 4) {
            std::array<long long, NUM_CAMERAS> idx{};
            apply_leading(*it, idx, "camera_indices", "an integer", [](const ojson& v) { return to_int(v); });
            t.camera_indices = idx;  // all four or none
        }
        if (auto it = doc.find("serial_port"); it != doc.end() && it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            // Blank text leaves serial_port empty, counting as no saved port.
            if (!is_blank_text(s)) out.serial_port = trim(s);
        }
    } catch (const std::exception& e) {
        logf("[settings] failed to load {}: {}", settings_file.string(), e.what());
    }
    return out;
}

namespace {

// The five tunables the browser sees, in file order.
ojson shown_tunables(const Tunables& t) {
    ojson doc;
    // camera_indices and serial_port are left out here; only settings_file_text adds them.
    doc["pid"] = json_array(t.pid);
    doc["thresholds"] = json_array(t.thresholds);
    doc["trims"] = json_array(t.trims);
    doc["takeoff_z"] = t.takeoff_z;
    doc["setpoint"] = json_array(t.setpoint);
    return doc;
}

}  // namespace

std::string settings_file_text(const Tunables& t, const std::string& serial_port) {
    ojson doc = shown_tunables(t);
    doc["camera_indices"] = json_array(t.camera_indices);
    doc["serial_port"] = serial_port;
    return json_text(doc, 2);
}

// link_ is a reference, so the SenderLink must outlive the store.
SettingsStore::SettingsStore(fs::path settings_file, const Tunables& initial, const SenderLink& link)
    : file_(std::move(settings_file)), link_(link), tunables_(initial) {}

Tunables SettingsStore::snapshot() const {
    std::lock_guard lock(_pid_lock);
    // Returns a copy, so readers never see a save that is only partly applied.
    return tunables_;
}

ojson SettingsStore::settings_payload() const { return shown_tunables(snapshot()); }

ojson SettingsStore::_write_settings() {
    const Tunables t = snapshot();
    // The port is read here, not stored, so the file records whatever port is configured at save
    // time.
    const std::string text = settings_file_text(t, link_.port_name());
    try {
        write_file_atomic(file_, text);
    } catch (const std::exception& e) {
        logf("[settings] failed to save {}: {}", file_.string(), e.what());
        // A failed write is reported in the ack and the log rather than thrown, and the in-memory
        // tunables keep the new values.
        return ojson{{"ok", false}, {"error", e.what()}};
    }
    logf("[settings] saved to {}", file_.string());
    return ojson{{"ok", true}};
}

ojson SettingsStore::on_save_settings(const ojson& data) {
    // A payload that is not an object changes nothing but still rewrites the file.
    if (data.is_object()) {
        std::lock_guard lock(_pid_lock);
        // Each field is all-or-nothing: if any of the first four trims fails to convert, all four
        // keep their old values; entries past the fourth are ignored.
        if (auto it = data.find("trims"); it != data.end() && it->is_array() && it->size() >= 4) {
            if (auto trims = convert_all<long long, 4>(*it, [](const ojson& v) { return to_int(v); }))
                tunables_.trims = *trims;
        }
        if (auto it = data.find("takeoff_z"); it != data.end()) {
            if (auto z = number_or_bool(*it)) tunables_.takeoff_z = *z;
        }
        // The setpoint needs at least three entries and, like the trims, changes only when all
        // three convert.
        if (auto it = data.find("setpoint"); it != data.end() && it->is_array() && it->size() >= 3) {
            if (auto sp = convert_all<double, 3>(*it, [](const ojson& v) { return to_float(v); }))
                tunables_.setpoint = *sp;
        }
    }
    // The lock ends before this call because _write_settings locks _pid_lock again through
    // snapshot and the mutex is not recursive.
    return _write_settings();
}

}  // namespace nimbrel
