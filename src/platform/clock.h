#pragma once

#include <atomic>

namespace nimbrel {

// Monotonic time in seconds. Every period, age and deadline reads one of these,
// so tests can drive ramps and time-outs with a ManualClock instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

class SteadyClock final : public Clock {
public:
    double now() const override;
};

// The process's real clock. Stateless, so sharing it is harmless.
const Clock& steady_clock();

class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1000.0) : t_(start) {}
    double now() const override { return t_.load(); }
    void set(double t) { t_.store(t); }
    void advance(double dt) { t_.store(t_.load() + dt); }

private:
    std::atomic<double> t_;
};

}  // namespace nimbrel
