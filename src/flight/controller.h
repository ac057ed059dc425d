#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace nimbrel {

enum class State { IDLE, ARMING, READY, TAKEOFF, HOVER, LANDING, EMERGENCY };

// The state's text value: "IDLE", "ARMING", ...
std::string_view state_name(State state);

struct ControlParams {
    double arming_hold_s = 0.3;
    double takeoff_ramp_s = 5.0;
    double landing_ramp_s = 1.5;
    double z_err_limit_m = 0.5;
    double z_err_limit_hold_s = 0.5;
};

// One supervisor tick's output, field order as on the S-line.
struct Packet {
    double x = 0, y = 0, z = 0;
    double vx = 0, vy = 0, vz = 0;
    double yaw_sp = 0;
    double x_sp = 0, y_sp = 0, z_sp = 0;
    int armed = 0;  // 0 disarmed, 1 armed on the ground, 2 flying
    State state = State::IDLE;
};

struct Setpoint {
    double x = 0.0, y = 0.0, z = 0.0, heading = 0.0;
};

using Vec3 = std::array<double, 3>;

// The flight supervisor: sequences arming, take-off, hover, landing and the
// emergency stop. It holds no control law; the drone flies its own loops.
// Every command, query and whole step runs under one internal lock.
class Controller {
public:
    explicit Controller(const Clock& clock = steady_clock(), ControlParams params = {});

    void cmd_arm(bool armed);
    void cmd_takeoff(double target_z = 0.2);
    void cmd_land();
    void cmd_setpoint(double x, double y, double z);
    void cmd_yaw(double heading);

    Setpoint get_setpoint() const;
    std::string_view get_state() const;
    State state() const;
    bool is_armed() const;

    // One tick. `dt` is accepted for the caller's bookkeeping only: all timing
    // is read from the clock.
    Packet step(const std::optional<Vec3>& pos, const std::optional<Vec3>& vel,
                std::optional<double> heading, double dt);

    const ControlParams& params() const { return p_; }

    // Line encoders for the sender; each returns the line with its line feed.
    static std::string serialize_state(const Packet& packet);
    static std::string serialize_pid(std::span<const double> gains);
    // Non-integer trims are truncated toward zero; non-finite ones throw
    // std::invalid_argument.
    static std::string serialize_trim(double t, double r, double p, double y);

private:
    void go(State next);  // caller holds mutex_
    void tick_state(const Vec3& pos);
    Packet packet_safe(const std::optional<Vec3>& pos) const;
    double state_age() const { return clock_.now() - state_entry_; }

    const Clock& clock_;
    const ControlParams p_;

    mutable std::mutex mutex_;
    State state_ = State::IDLE;
    double state_entry_;
    double takeoff_target_z_ = 0.2;
    double takeoff_start_z_ = 0.0;
    bool takeoff_latched_ = false;
    double landing_start_z_ = 0.0;
    bool landing_latched_ = false;
    Setpoint sp_;
    bool arm_request_ = false;
    std::optional<double> z_violation_start_;
};

}  // namespace nimbrel
