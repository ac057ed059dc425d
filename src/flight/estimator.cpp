/*
 * Implements the low-pass filter and the Kalman position estimator. LowPassFilter designs a
 * Butterworth filter from the cutoff, rate and order at construction. Each filter call then
 * appends a sample and re-runs the difference equation over the whole retained history.
 * KalmanFilter wraps OpenCV's filter with a nine-element state and rebuilds the transition matrix
 * from the clock before each prediction. It sends each velocity estimate through its own
 * LowPassFilter, which therefore gets one sample per update or predict_only after initialisation.
 */
#include "flight/estimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include <opencv2/video/tracking.hpp>

namespace nimbrel {

namespace {

// Real coefficients of prod(x - root) from highest power down.
std::vector<double> poly(const std::vector<std::complex<double>>& roots) {
    // Starts from the polynomial 1 and multiplies by (x - r) for each root, shifting coefficients
    // one place per factor. Imaginary parts are dropped at the end; for conjugate-paired roots, as
    // used here, they cancel up to rounding.
    std::vector<std::complex<double>> c{1.0};
    for (const auto& r : roots) {
        std::vector<std::complex<double>> next(c.size() + 1, 0.0);
        for (size_t i = 0; i < c.size(); ++i) {
            next[i] += c[i];
            next[i + 1] -= r * c[i];
        }
        c = std::move(next);
    }
    std::vector<double> out;
    out.reserve(c.size());
    for (const auto& v : c) out.push_back(v.real());
    return out;
}

}  // namespace

LowPassFilter::LowPassFilter(double cutoff_frequency, double sampling_frequency, int dims, int order,
                             int buffer_size)
    : dims_(dims), buffer_size_(buffer_size) {
    if (dims < 1 || order < 1 || buffer_size < 1 || !(sampling_frequency > 0.0))
        throw std::invalid_argument("LowPassFilter: bad parameters");
    // The cutoff is normalised to Nyquist, so 15 Hz at 60 Hz gives wn 0.5.
    const double wn = cutoff_frequency / (sampling_frequency / 2.0);
    if (!(wn > 0.0 && wn < 1.0)) throw std::invalid_argument("LowPassFilter: cut-off must lie below Nyquist");

    // Analog prototype: poles evenly spaced on the left half of the unit circle.
    const double pi = std::numbers::pi;
    std::vector<std::complex<double>> poles;
    // For order 5, m runs -4, -2, 0, 2, 4, giving two conjugate pairs plus a real pole at -1.
    for (int m = -order + 1; m < order; m += 2)
        poles.push_back(-std::exp(std::complex<double>(0.0, pi * m / (2.0 * order))));

    // Pre-warp and scale with reference rate 2 (fs2 = 4 in the bilinear map).
    const double warped = 4.0 * std::tan(pi * wn / 2.0);
    // With wn 0.5, warped is 4 times tan(pi/4), which is 4, and the gain starts at warped raised
    // to the order.
    double gain = std::pow(warped, order);
    for (auto& p : poles) p *= warped;

    // Bilinear transform: zeros all at -1, poles (4 + p) / (4 - p).
    std::complex<double> denom = 1.0;
    std::vector<std::complex<double>> zpoles, zzeros(static_cast<size_t>(order), -1.0);
    for (const auto& p : poles) {
        zpoles.push_back((4.0 + p) / (4.0 - p));
        denom *= (4.0 - p);
    }
    // The gain is divided by the product of (4 - p); conjugate factors leave its imaginary part
    // near zero, so only the real part is kept.
    gain = (gain / denom).real();

    b_ = poly(zzeros);
    for (auto& v : b_) v *= gain;
    // poly gives a_ a leading coefficient of 1, which is why filter never divides by a_[0].
    a_ = poly(zpoles);

    data_.reserve(static_cast<size_t>(buffer_size_) * dims_);
    scratch_.resize(static_cast<size_t>(buffer_size_));
}

void LowPassFilter::filter(std::span<const double> sample, std::span<double> out) {
    if (sample.size() != static_cast<size_t>(dims_) || out.size() != sample.size())
        throw std::invalid_argument("LowPassFilter: sample size does not match dims");
    data_.insert(data_.end(), sample.begin(), sample.end());

    const size_t n = rows();
    const size_t d = static_cast<size_t>(dims_);
    const size_t taps = b_.size();
    if (scratch_.size() < n) scratch_.resize(n);
    // Each column is filtered from rest across every stored row, so one call costs rows times taps
    // times dims. kmax limits the sums to the history that exists, so early rows use fewer terms.
    for (size_t col = 0; col < d; ++col) {
        for (size_t i = 0; i < n; ++i) {
            double acc = 0.0;
            const size_t kmax = std::min(taps - 1, i);
            for (size_t k = 0; k <= kmax; ++k) acc += b_[k] * data_[(i - k) * d + col];
            for (size_t k = 1; k <= kmax; ++k) acc -= a_[k] * scratch_[i - k];
            scratch_[i] = acc;
        }
        out[col] = scratch_[n - 1];
    }

    // At buffer_size rows the older half is dropped, so 300 rows keep the newest 150. The next
    // call then restarts from rest over the shorter history.
    if (n >= static_cast<size_t>(buffer_size_)) {
        const size_t keep = n - n / 2;
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>((n - keep) * d));
    }
}

std::vector<double> LowPassFilter::filter(std::span<const double> sample) {
    std::vector<double> out(sample.size());
    filter(sample, out);
    return out;
}

struct KalmanFilter::Impl {
    // Nine states, three measurements, no control input, single precision.
    cv::KalmanFilter kf{9, 3, 0, CV_32F};
};

KalmanFilter::KalmanFilter(const Clock& clock, double process_noise, double measurement_noise,
                           double vel_lpf_cutoff_hz, double vel_lpf_fs_hz)
    : clock_(clock),
      impl_(std::make_unique<Impl>()),
      last_t_(clock.now()),
      vel_lpf_(vel_lpf_cutoff_hz, vel_lpf_fs_hz, 3, 5, 300) {
    auto& kf = impl_->kf;
    kf.measurementMatrix = cv::Mat::zeros(3, 9, CV_32F);
    // The measurement picks out the first three states, which are the position.
    for (int i = 0; i < 3; ++i) kf.measurementMatrix.at<float>(i, i) = 1.0f;
    kf.processNoiseCov = cv::Mat::eye(9, 9, CV_32F) * static_cast<float>(process_noise);
    kf.measurementNoiseCov = cv::Mat::eye(3, 3, CV_32F) * static_cast<float>(measurement_noise);
    kf.errorCovPost = cv::Mat::eye(9, 9, CV_32F);
    kf.statePost = cv::Mat::zeros(9, 1, CV_32F);
    // Until the first measured step, the transition uses the velocity filter's sample period.
    set_dt(1.0 / vel_lpf_fs_hz);
}

KalmanFilter::~KalmanFilter() = default;

void KalmanFilter::set_dt(double dt) {
    // The diagonal stays one (OpenCV starts from the identity); only the dt terms change.
    cv::Mat& f = impl_->kf.transitionMatrix;
    // The state holds position in 0-2, velocity in 3-5 and acceleration in 6-8. These terms add
    // velocity times dt to position and acceleration times dt to velocity; position also gets half
    // the acceleration times dt squared.
    for (int i = 0; i < 6; ++i) f.at<float>(i, i + 3) = static_cast<float>(dt);
    for (int i = 0; i < 3; ++i) f.at<float>(i, i + 6) = static_cast<float>(0.5 * dt * dt);
}

void KalmanFilter::advance_dt() {
    const double now = clock_.now();
    // A 0.5 s gap is clamped to 0.2 s, and two calls at the same clock time use 0.001 s.
    const double dt = std::clamp(now - last_t_, 0.001, 0.2);
    last_t_ = now;
    set_dt(dt);
}

Estimate KalmanFilter::extract() {
    const cv::Mat& s = impl_->kf.statePost;
    Estimate e;
    std::array<double, 3> raw{};
    for (int i = 0; i < 3; ++i) {
        e.position[i] = s.at<float>(i);
        raw[i] = s.at<float>(i + 3);
    }
    std::array<double, 3> filtered{};
    vel_lpf_.filter(raw, filtered);
    for (int i = 0; i < 3; ++i) e.velocity[i] = static_cast<float>(filtered[i]);
    return e;
}

Estimate KalmanFilter::update(const std::array<double, 3>& world_xyz_m) {
    auto& kf = impl_->kf;
    std::array<float, 3> z{static_cast<float>(world_xyz_m[0]), static_cast<float>(world_xyz_m[1]),
                           static_cast<float>(world_xyz_m[2])};
    // The first measurement seeds the position with zero velocity and acceleration. It returns a
    // zero velocity without feeding the velocity filter.
    if (!initialised_) {
        kf.statePost.setTo(0.0f);
        for (int i = 0; i < 3; ++i) kf.statePost.at<float>(i) = z[i];
        initialised_ = true;
        last_t_ = clock_.now();
        Estimate e;
        e.position = z;
        return e;
    }
    advance_dt();
    kf.predict();
    cv::Mat meas(3, 1, CV_32F, z.data());
    kf.correct(meas);
    return extract();
}

Estimate KalmanFilter::predict_only(std::optional<double> dt) {
    if (!initialised_) return {};
    if (dt) {
        set_dt(*dt);
        // Restarting the timer makes the next automatic step measure from this call rather than
        // the earlier one.
        last_t_ = clock_.now();
    } else {
        advance_dt();
    }
    impl_->kf.predict();
    return extract();
}

std::array<float, 9> KalmanFilter::state() const {
    std::array<float, 9> s{};
    for (int i = 0; i < 9; ++i) s[i] = impl_->kf.statePost.at<float>(i);
    return s;
}

void KalmanFilter::reset() {
    auto& kf = impl_->kf;
    kf.statePost.setTo(0.0f);
    // The transition matrix keeps the last dt it was given; the next update re-seeds the position
    // from its measurement.
    cv::setIdentity(kf.errorCovPost);
    initialised_ = false;
    last_t_ = clock_.now();
    vel_lpf_.clear();
}

}  // namespace nimbrel
