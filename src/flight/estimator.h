#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.h"

namespace nimbrel {

// Butterworth low-pass filter over a rolling buffer of samples. Each call
// re-filters the retained history from rest; once the buffer reaches
// `buffer_size` rows it keeps only the newer half.
class LowPassFilter {
public:
    LowPassFilter(double cutoff_frequency, double sampling_frequency, int dims, int order = 5,
                  int buffer_size = 300);

    // One sample of `dims` values in; the filtered newest sample out.
    void filter(std::span<const double> sample, std::span<double> out);
    std::vector<double> filter(std::span<const double> sample);

    void clear() { data_.clear(); }
    size_t rows() const { return data_.size() / static_cast<size_t>(dims_); }
    int dims() const { return dims_; }
    const std::vector<double>& b() const { return b_; }
    const std::vector<double>& a() const { return a_; }

private:
    int dims_;
    int buffer_size_;
    std::vector<double> b_, a_;
    std::vector<double> data_;     // row-major, oldest row first
    std::vector<double> scratch_;  // filter outputs for one column
};

struct Estimate {
    std::array<float, 3> position{};
    std::array<float, 3> velocity{};
};

// 9-state constant-acceleration Kalman filter (position, velocity,
// acceleration) in single precision; the velocity output is low-passed.
class KalmanFilter {
public:
    explicit KalmanFilter(const Clock& clock = steady_clock(), double process_noise = 0.001,
                          double measurement_noise = 0.001, double vel_lpf_cutoff_hz = 15.0,
                          double vel_lpf_fs_hz = 60.0);
    ~KalmanFilter();
    KalmanFilter(const KalmanFilter&) = delete;
    KalmanFilter& operator=(const KalmanFilter&) = delete;

    Estimate update(const std::array<double, 3>& world_xyz_m);
    // Without `dt` the step is the clock time since the last call, clamped to
    // [0.001, 0.2] s; an explicit `dt` is used as given.
    Estimate predict_only(std::optional<double> dt = std::nullopt);
    void reset();
    bool initialised() const { return initialised_; }

    const LowPassFilter& velocity_filter() const { return vel_lpf_; }
    // The posterior state: position, raw velocity, acceleration.
    std::array<float, 9> state() const;

private:
    struct Impl;
    void set_dt(double dt);
    void advance_dt();
    Estimate extract();

    const Clock& clock_;
    std::unique_ptr<Impl> impl_;
    bool initialised_ = false;
    double last_t_;
    LowPassFilter vel_lpf_;
};

}  // namespace nimbrel
