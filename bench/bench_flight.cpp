// Per-tick costs of the control path; each must sit far below the 16.7 ms period.
#include <benchmark/benchmark.h>

#include "flight/controller.h"
#include "flight/estimator.h"

namespace nimbrel {
namespace {

void BM_ControllerStepAndSerialize(benchmark::State& st) {
    ManualClock clock;
    Controller ctl(clock);
    ctl.cmd_arm(true);
    double z = 0.0;
    for (auto _ : st) {
        clock.advance(1.0 / 60);
        Packet k = ctl.step(Vec3{0.1, 0.2, z}, Vec3{0.0, 0.0, 0.01}, 1.57, 1.0 / 60);
        std::string line = Controller::serialize_state(k);
        benchmark::DoNotOptimize(line.data());
        z = k.z_sp;
    }
}
BENCHMARK(BM_ControllerStepAndSerialize);

void BM_KalmanUpdate(benchmark::State& st) {
    ManualClock clock;
    KalmanFilter kf(clock);
    int i = 0;
    for (auto _ : st) {
        clock.advance(1.0 / 30);
        Estimate e = kf.update({0.001 * i, 0.0005 * i, 1.0});
        benchmark::DoNotOptimize(e);
        ++i;
    }
}
BENCHMARK(BM_KalmanUpdate);

void BM_LowPassFullBuffer(benchmark::State& st) {
    LowPassFilter f(15.0, 60.0, 3);
    std::array<double, 3> s{0.1, 0.2, 0.3}, out{};
    // Keep the buffer between 299 and 300 rows so every timed call filters a full history.
    for (int i = 0; i < 299; ++i) f.filter(s, out);
    for (auto _ : st) {
        st.PauseTiming();
        if (f.rows() != 299) {
            while (f.rows() != 299) f.filter(s, out);
        }
        st.ResumeTiming();
        f.filter(s, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LowPassFullBuffer);

}  // namespace
}  // namespace nimbrel

BENCHMARK_MAIN();
