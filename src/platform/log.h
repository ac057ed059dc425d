#pragma once

#include <string_view>

#include <fmt/core.h>

namespace nimbrel {

// Writes one whole line to standard output and flushes it. Lines from
// concurrent threads never interleave.
void log_line(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nimbrel
