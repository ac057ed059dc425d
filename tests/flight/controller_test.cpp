/*
 * Tests Controller's flight supervisor through its states IDLE, ARMING, READY, TAKEOFF, HOVER,
 * LANDING and EMERGENCY. A ManualClock makes every age exact. The fixture's tick feeds a position,
 * a fixed velocity of (0.1, 0.2, 0.3), an optional heading and a dt of 1/60. follow feeds back the
 * current height setpoint, and arm_to_ready and hover_at bring the controller to READY or HOVER
 * first. With default parameters the tests expect an arming hold of 0.3 s and a 5 s takeoff ramp
 * whatever the climb. They also expect a 1.5 s landing, and an emergency once the height error
 * passes 0.5 m for more than 0.5 s.
 */
#include "flight/controller.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

class Supervisor : public ::testing::Test {
protected:
    // clock is declared before ctl, so it is constructed first and ready when ctl receives it.
    explicit Supervisor(ControlParams p = {}) : ctl(clock, p) {}

    Packet tick(double x, double y, double z, std::optional<double> heading = std::nullopt) {
        return ctl.step(Vec3{x, y, z}, Vec3{0.1, 0.2, 0.3}, heading, 1.0 / 60);
    }
    Packet tick_z(double z) { return tick(0.0, 0.0, z); }
    // Flies the drone along its own height setpoint, as a well-tuned drone would.
    Packet follow() { return tick_z(ctl.get_setpoint().z); }

    void arm_to_ready() {
        ctl.cmd_arm(true);
        tick_z(0.0);
        // 0.31 s is past the 0.3 s hold; exactly 0.3 s is not enough.
        clock.advance(0.31);
        tick_z(0.0);
        ASSERT_EQ(ctl.state(), State::READY);
    }
    // Eleven follows 0.5 s apart span 5.5 s, past the 5 s ramp, so the last follow lands in HOVER.
    void hover_at(double target) {
        arm_to_ready();
        ctl.cmd_takeoff(target);
        for (int i = 0; i <= 10; ++i) {
            follow();
            clock.advance(0.5);
        }
        follow();
        ASSERT_EQ(ctl.state(), State::HOVER);
    }

    ManualClock clock;
    Controller ctl;
};

TEST_F(Supervisor, FullFlightWalksTheStateTable) {
    Packet k = tick(0.5, -0.25, 0.02);
    EXPECT_EQ(k.state, State::IDLE);
    EXPECT_EQ(k.armed, 0);
    EXPECT_DOUBLE_EQ(k.z_sp, 0.02);  // the safe packet carries the measured height
    EXPECT_EQ(k.vx, 0.0);

    ctl.cmd_arm(true);
    k = tick(0.5, -0.25, 0.02);
    EXPECT_EQ(k.state, State::ARMING);  // the latching tick already reports ARMING
    EXPECT_EQ(k.armed, 1);
    // While ARMING the height setpoint is 0, and the measured vertical velocity 0.3 passes
    // through.
    EXPECT_EQ(k.z_sp, 0.0);
    EXPECT_DOUBLE_EQ(k.vz, 0.3);

    clock.advance(0.3);  // age equal to the hold is not enough
    EXPECT_EQ(tick(0.5, -0.25, 0.02).state, State::ARMING);
    clock.advance(0.001);
    EXPECT_EQ(tick(0.5, -0.25, 0.02).state, State::READY);

    ctl.cmd_takeoff(1.0);
    EXPECT_EQ(ctl.state(), State::TAKEOFF);
    // armed is 2 in flight. x_sp is the hold point latched while arming.
    k = tick(0.5, -0.25, 0.0);  // latches start height 0.0
    EXPECT_EQ(k.armed, 2);
    EXPECT_DOUBLE_EQ(k.x_sp, 0.5);
    EXPECT_DOUBLE_EQ(k.z_sp, 0.0);
    clock.advance(2.5);
    k = tick(0.5, -0.25, 0.4);
    // Halfway through the 5 s ramp from 0.0 to 1.0.
    EXPECT_DOUBLE_EQ(k.z_sp, 0.5);
    clock.advance(2.5);
    k = tick(0.5, -0.25, 0.9);
    EXPECT_EQ(k.state, State::HOVER);
    EXPECT_EQ(k.z_sp, 1.0);

    ctl.cmd_land();
    k = tick(0.5, -0.25, 0.8);  // latches the landing start at the measured 0.8
    EXPECT_EQ(k.state, State::LANDING);
    EXPECT_DOUBLE_EQ(k.z_sp, 0.8);
    clock.advance(0.75);
    // 0.75 s into the 1.5 s landing from 0.8 gives 0.4.
    EXPECT_DOUBLE_EQ(tick(0.5, -0.25, 0.5).z_sp, 0.4);
    clock.advance(0.75);
    k = tick(0.5, -0.25, 0.5);  // ends on time, whatever the height
    EXPECT_EQ(k.state, State::IDLE);
    EXPECT_EQ(k.armed, 0);
    EXPECT_FALSE(ctl.is_armed());
    EXPECT_EQ(tick(0.5, -0.25, 0.0).state, State::IDLE);  // arm request was cleared
}

TEST_F(Supervisor, HeightWatchdogNeedsMoreThanHalfASecond) {
    hover_at(1.0);
    // The timer starts at the first violating tick and trips only when more than 0.5 s has passed.
    Packet k = tick_z(0.45);  // error 0.55: only recorded
    EXPECT_EQ(k.state, State::HOVER);
    clock.advance(0.5);
    EXPECT_EQ(tick_z(0.45).state, State::HOVER);  // exactly 0.5 s is not more
    clock.advance(0.01);
    k = tick_z(0.45);
    EXPECT_EQ(k.state, State::EMERGENCY);
    EXPECT_EQ(k.armed, 0);
    EXPECT_DOUBLE_EQ(k.z_sp, 0.45);
}

TEST_F(Supervisor, OneTickWithinLimitClearsTheViolation) {
    hover_at(1.0);
    tick_z(0.4);
    clock.advance(0.4);
    tick_z(0.9);  // back within limit
    clock.advance(0.4);
    // A single tick within the limit reset the timer, so timing restarts here. 0.6 s later, on the
    // last tick, it trips.
    tick_z(0.4);  // a new violation starts here
    clock.advance(0.4);
    EXPECT_EQ(tick_z(0.4).state, State::HOVER);
    clock.advance(0.2);
    EXPECT_EQ(tick_z(0.4).state, State::EMERGENCY);
}

// A setpoint change in HOVER applies at once with no ramp, so the 0.6 m error counts at once.
TEST_F(Supervisor, SetpointJumpInHoverTripsWatchdog) {
    hover_at(0.5);
    ctl.cmd_setpoint(0.0, 0.0, 1.2);
    tick_z(0.5);
    clock.advance(0.6);
    EXPECT_EQ(tick_z(0.6).state, State::EMERGENCY);
}

TEST_F(Supervisor, TakeoffRetargetMidRampKeepsStartAndAge) {
    arm_to_ready();
    ctl.cmd_takeoff(1.0);
    tick_z(0.1);  // start 0.1
    clock.advance(2.5);
    follow();
    ctl.cmd_takeoff(2.1);
    EXPECT_EQ(ctl.state(), State::TAKEOFF);
    clock.advance(1.25);
    Packet k = tick_z(ctl.get_setpoint().z);
    // The start of 0.1 and the elapsed time are kept. At 3.75 s of 5 s the setpoint is 0.1 + 0.75
    // × (2.1 - 0.1).
    EXPECT_DOUBLE_EQ(k.z_sp, 0.1 + 0.75 * 2.0);
}

// From HOVER a new ramp starts at the measured 0.9. At 2.5 s it is halfway to 1.5, giving 1.2.
TEST_F(Supervisor, TakeoffFromHoverStartsNewRampFromMeasuredHeight) {
    hover_at(1.0);
    ctl.cmd_takeoff(1.5);
    EXPECT_EQ(ctl.state(), State::TAKEOFF);
    Packet k = tick_z(0.9);
    EXPECT_DOUBLE_EQ(k.z_sp, 0.9);
    clock.advance(2.5);
    EXPECT_DOUBLE_EQ(tick_z(1.2).z_sp, 1.2);
}

// Takeoff during ARMING stores the target without leaving ARMING, and the hold still ends in
// READY, not TAKEOFF.
TEST_F(Supervisor, TakeoffWhileArmingOnlyStoresTarget) {
    ctl.cmd_arm(true);
    tick_z(0.0);
    ctl.cmd_takeoff(0.7);
    EXPECT_EQ(ctl.state(), State::ARMING);
    clock.advance(0.31);
    tick_z(0.0);
    EXPECT_EQ(ctl.state(), State::READY);
}

// Takeoff without an arm request and land from READY are both ignored.
TEST_F(Supervisor, CommandsOutsideTheirStatesAreIgnored) {
    ctl.cmd_takeoff(1.0);  // no arm request
    EXPECT_EQ(ctl.state(), State::IDLE);
    arm_to_ready();
    ctl.cmd_land();
    EXPECT_EQ(ctl.state(), State::READY);
    EXPECT_EQ(tick_z(0.0).armed, 1);
}

TEST_F(Supervisor, LandFromTakeoffLatchesMeasuredHeight) {
    arm_to_ready();
    ctl.cmd_takeoff(1.0);
    tick_z(0.0);
    clock.advance(1.0);
    follow();
    ctl.cmd_land();
    Packet k = tick_z(0.3);
    EXPECT_EQ(k.state, State::LANDING);
    EXPECT_DOUBLE_EQ(k.z_sp, 0.3);
    clock.advance(1.5);
    EXPECT_EQ(tick_z(0.25).state, State::IDLE);
}

// The first arming tick's (1, 2) becomes the hold point that takeoff uses. cmd_setpoint then
// replaces it.
TEST_F(Supervisor, HoldPointIsLatchedAtArming) {
    ctl.cmd_arm(true);
    tick(1.0, 2.0, 0.0);
    clock.advance(0.31);
    Packet k = tick(3.0, 4.0, 0.0);
    EXPECT_EQ(k.x_sp, 3.0);  // on the ground the measured position goes out
    ctl.cmd_takeoff(0.2);
    k = tick(3.0, 4.0, 0.0);
    EXPECT_EQ(k.x_sp, 1.0);
    EXPECT_EQ(k.y_sp, 2.0);
    ctl.cmd_setpoint(5.0, 6.0, 0.2);
    k = tick(3.0, 4.0, 0.0);
    EXPECT_EQ(k.x_sp, 5.0);
}

TEST_F(Supervisor, EmergencyIsLeftOnlyByDisarm) {
    ctl.cmd_arm(true);
    tick_z(0.0);
    // A step with no position while armed goes straight to EMERGENCY with a zero height setpoint.
    Packet k = ctl.step(std::nullopt, Vec3{}, 0.5, 0.0);
    EXPECT_EQ(k.state, State::EMERGENCY);
    EXPECT_EQ(k.z_sp, 0.0);
    ctl.cmd_arm(true);
    clock.advance(5.0);
    EXPECT_EQ(tick_z(0.0).state, State::EMERGENCY);
    EXPECT_FALSE(ctl.is_armed());
    ctl.cmd_arm(false);
    EXPECT_EQ(ctl.state(), State::IDLE);
    ctl.cmd_arm(true);
    EXPECT_EQ(tick_z(0.0).state, State::ARMING);
}

// On the ground the yaw setpoint follows the reported heading. In flight it freezes until cmd_yaw
// sets it.
TEST_F(Supervisor, HeadingFollowsReportsOnGroundAndFreezesInFlight) {
    ctl.cmd_yaw(2.0);
    EXPECT_EQ(tick(0, 0, 0).yaw_sp, 2.0);  // no heading reported yet
    EXPECT_EQ(tick(0, 0, 0, 1.0).yaw_sp, 1.0);
    arm_to_ready();
    ctl.cmd_takeoff(0.2);
    EXPECT_EQ(tick(0, 0, 0, 1.5).yaw_sp, 1.0);  // frozen at the last ground heading
    ctl.cmd_yaw(0.25);
    EXPECT_EQ(tick(0, 0, 0, 1.5).yaw_sp, 0.25);
}

// With these parameters the tests expect both ramps to finish on their first tick.
class ZeroRamp : public Supervisor {
protected:
    ZeroRamp() : Supervisor(ControlParams{0.3, 0.0, 0.0, 0.5, 0.5}) {}
};

TEST_F(ZeroRamp, RampsCompleteOnFirstTick) {
    arm_to_ready();
    ctl.cmd_takeoff(0.8);
    clock.advance(1.0 / 60);  // the next control tick
    Packet k = tick_z(0.0);
    EXPECT_EQ(k.state, State::HOVER);
    EXPECT_EQ(k.z_sp, 0.8);
    ctl.cmd_land();
    clock.advance(1.0 / 60);
    k = tick_z(0.8);
    EXPECT_EQ(k.state, State::IDLE);
    EXPECT_EQ(k.armed, 0);
}

}  // namespace
}  // namespace nimbrel
