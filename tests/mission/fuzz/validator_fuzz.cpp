// libFuzzer target: any text must give a verdict, never a crash, hang or
// sanitizer report. Built and run by scripts/fuzz-mission.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mission/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        nimbrel::mission::validate_algorithm_source(text, nimbrel::mission::mission_api_names());
    } catch (const nimbrel::mission::AlgorithmValidationError&) {
    }
    return 0;
}
