/*
 * Reports monotonic time as seconds in a double, served through one shared function-local
 * SteadyClock instance.
 */
#include "platform/clock.h"

#include <chrono>

namespace nimbrel {

double SteadyClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace nimbrel
