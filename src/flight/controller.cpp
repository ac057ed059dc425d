/*
 * Runs the flight supervisor's state machine and encodes its output lines. Commands only record
 * requests or make direct state changes. step is called each tick with the latest position,
 * velocity and heading; it advances the machine through tick_state and builds the Packet, which
 * serialize_state turns into the S line. All timing comes from the injected clock, measured from
 * the moment go last changed state, and every public call takes the single mutex.
 */
#include "flight/controller.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace nimbrel {

std::string_view state_name(State state) {
    switch (state) {
    case State::IDLE: return "IDLE";
    case State::ARMING: return "ARMING";
    case State::READY: return "READY";
    case State::TAKEOFF: return "TAKEOFF";
    case State::HOVER: return "HOVER";
    case State::LANDING: return "LANDING";
    case State::EMERGENCY: return "EMERGENCY";
    }
    // Values outside the listed enumerators fall through to "IDLE".
    return "IDLE";
}

Controller::Controller(const Clock& clock, ControlParams params)
    : clock_(clock), p_(params), state_entry_(clock.now()) {}

void Controller::go(State next) {
    // Re-entering the current state is a no-op, so the state timer and the ramp latches keep
    // running.
    if (next == state_) return;
    state_ = next;
    state_entry_ = clock_.now();
    z_violation_start_.reset();
    // Clearing a latch makes the next tick record the height its ramp starts from.
    if (next == State::TAKEOFF) takeoff_latched_ = false;
    if (next == State::LANDING) landing_latched_ = false;
}

void Controller::cmd_arm(bool armed) {
    std::lock_guard lock(mutex_);
    arm_request_ = armed;
    // Arming only records the request; tick_state moves IDLE to ARMING on the next step. Disarming
    // drops to IDLE at once, even from EMERGENCY or mid-flight.
    if (!armed) go(State::IDLE);
}

void Controller::cmd_takeoff(double target_z) {
    std::lock_guard lock(mutex_);
    if (!arm_request_) return;
    // The target is stored even when the current state ignores the request, and it applies to the
    // next TAKEOFF entry.
    takeoff_target_z_ = target_z;
    // From HOVER this starts a new ramp from the measured height.
    if (state_ == State::READY || state_ == State::HOVER) go(State::TAKEOFF);
}

void Controller::cmd_land() {
    std::lock_guard lock(mutex_);
    if (state_ == State::HOVER || state_ == State::TAKEOFF) go(State::LANDING);
}

void Controller::cmd_setpoint(double x, double y, double z) {
    std::lock_guard lock(mutex_);
    sp_.x = x;
    sp_.y = y;
    sp_.z = z;
}

void Controller::cmd_yaw(double heading) {
    std::lock_guard lock(mutex_);
    sp_.heading = heading;
}

Setpoint Controller::get_setpoint() const {
    std::lock_guard lock(mutex_);
    return sp_;
}

std::string_view Controller::get_state() const {
    std::lock_guard lock(mutex_);
    return state_name(state_);
}

State Controller::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool Controller::is_armed() const {
    std::lock_guard lock(mutex_);
    return arm_request_ && state_ != State::IDLE && state_ != State::EMERGENCY;
}

// Safe packets carry armed 0 and set every position setpoint to the measured position; without a
// position, all positions are zero.
Packet Controller::packet_safe(const std::optional<Vec3>& pos) const {
    Packet k;
    if (pos) {
        k.x = (*pos)[0];
        k.y = (*pos)[1];
        k.z = (*pos)[2];
    }
    k.yaw_sp = sp_.heading;
    k.x_sp = k.x;
    k.y_sp = k.y;
    k.z_sp = k.z;
    k.armed = 0;
    k.state = state_;
    return k;
}

void Controller::tick_state(const Vec3& pos) {
    // Losing the arm request always returns to IDLE before any watchdog or ramp logic runs.
    if (!arm_request_) {
        go(State::IDLE);
        return;
    }
    const double now = clock_.now();
    if (state_ == State::TAKEOFF || state_ == State::HOVER) {
        // In TAKEOFF the setpoint is still the previous tick's ramp value.
        const double err = std::abs(pos[2] - sp_.z);
        // The height error must stay over the limit for longer than the hold time. With the
        // defaults, an error above 0.5 m persisting past 0.5 s triggers EMERGENCY. The first bad
        // tick only stamps the start, and one good tick clears it.
        if (err > p_.z_err_limit_m) {
            if (!z_violation_start_) {
                z_violation_start_ = now;
            } else if (now - *z_violation_start_ > p_.z_err_limit_hold_s) {
                go(State::EMERGENCY);
                return;
            }
        } else {
            z_violation_start_.reset();
        }
    }
    switch (state_) {
    case State::IDLE:
        // The hold point is where the drone sits when it is armed.
        sp_.x = pos[0];
        sp_.y = pos[1];
        sp_.z = 0.0;
        go(State::ARMING);
        return;
    case State::ARMING:
        if (state_age() > p_.arming_hold_s) go(State::READY);
        return;
    case State::TAKEOFF: {
        if (!takeoff_latched_) {
            takeoff_start_z_ = pos[2];
            takeoff_latched_ = true;
        }
        // max guards against a zero ramp time. With a 5 s ramp from 0.05 m to 0.2 m, at 2.5 s frac
        // is 0.5 and the setpoint is 0.125 m.
        const double frac = std::min(1.0, state_age() / std::max(p_.takeoff_ramp_s, 0.001));
        sp_.z = takeoff_start_z_ + frac * (takeoff_target_z_ - takeoff_start_z_);
        if (frac >= 1.0) {
            sp_.z = takeoff_target_z_;
            go(State::HOVER);
        }
        return;
    }
    case State::LANDING: {
        if (!landing_latched_) {
            landing_start_z_ = pos[2];
            landing_latched_ = true;
        }
        const double frac = std::min(1.0, state_age() / std::max(p_.landing_ramp_s, 0.001));
        // The descent is linear to zero from the height latched on entry. With the 1.5 s default
        // from 0.3 m, the setpoint is 0.15 m after 0.75 s.
        sp_.z = landing_start_z_ * (1.0 - frac);
        if (frac >= 1.0) {
            sp_.z = 0.0;
            // Completing a landing clears the arm request, so the drone must be re-armed before
            // the next flight.
            arm_request_ = false;
            go(State::IDLE);
        }
        return;
    }
    case State::READY:
    case State::HOVER:
    // EMERGENCY has no exit here; only losing the arm request, through cmd_arm(false) or a
    // finished landing, leads back to IDLE.
    case State::EMERGENCY:
        return;
    }
}

Packet Controller::step(const std::optional<Vec3>& pos, const std::optional<Vec3>& vel,
                        std::optional<double> heading, double /*dt*/) {
    std::lock_guard lock(mutex_);
    // A missing position or velocity forces EMERGENCY and returns a packet of zeros.
    if (!pos || !vel) {
        go(State::EMERGENCY);
        return packet_safe(std::nullopt);
    }
    // The measured heading becomes the yaw setpoint only on the ground, so yaw stays fixed once
    // airborne.
    if (heading && (state_ == State::IDLE || state_ == State::ARMING || state_ == State::READY))
        sp_.heading = *heading;

    tick_state(*pos);

    if (state_ == State::IDLE || state_ == State::EMERGENCY) return packet_safe(pos);

    Packet k;
    k.x = (*pos)[0];
    k.y = (*pos)[1];
    k.z = (*pos)[2];
    k.vx = (*vel)[0];
    k.vy = (*vel)[1];
    k.vz = (*vel)[2];
    k.yaw_sp = sp_.heading;
    k.state = state_;
    // On the ground the drone holds its measured x and y with a zero height setpoint and armed 1.
    // In flight states the stored setpoints go out with armed 2.
    if (state_ == State::ARMING || state_ == State::READY) {
        k.x_sp = k.x;
        k.y_sp = k.y;
        k.z_sp = 0.0;
        k.armed = 1;
    } else {
        k.x_sp = sp_.x;
        k.y_sp = sp_.y;
        k.z_sp = sp_.z;
        k.armed = 2;
    }
    return k;
}

std::string Controller::serialize_state(const Packet& k) {
    fmt::memory_buffer buf;
    // Ten values to four decimals, then the integer armed flag, in Packet field order.
    fmt::format_to(std::back_inserter(buf),
                   "S,{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{}\n", k.x, k.y,
                   k.z, k.vx, k.vy, k.vz, k.yaw_sp, k.x_sp, k.y_sp, k.z_sp, k.armed);
    return fmt::to_string(buf);
}

std::string Controller::serialize_pid(std::span<const double> gains) {
    std::string out = "P";
    out.reserve(17 * 12);
    // Always seventeen values: missing gains are padded with zero and extra ones ignored. For
    // example, {1.5} gives "P,1.500000" followed by sixteen ",0.000000" fields.
    for (size_t i = 0; i < 17; ++i) {
        const double v = i < gains.size() ? gains[i] : 0.0;
        fmt::format_to(std::back_inserter(out), ",{:.6f}", v);
    }
    out.push_back('\n');
    return out;
}

std::string Controller::serialize_trim(double t, double r, double p, double y) {
    const auto trunc = [](double v) {
        // The 9.2e18 bound keeps the truncated value inside long long; trunc maps 2.7 to 2 and
        // -2.7 to -2.
        if (!std::isfinite(v) || std::abs(v) >= 9.2e18)
            throw std::invalid_argument("trim value is not a finite integer-sized number");
        return static_cast<long long>(std::trunc(v));
    };
    return fmt::format("T,{},{},{},{}\n", trunc(t), trunc(r), trunc(p), trunc(y));
}

}  // namespace nimbrel
