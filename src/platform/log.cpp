/*
 * Writes whole lines to standard output under one process-wide mutex, flushing after each line so
 * that concurrent lines never interleave.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace nimbrel {

void log_line(std::string_view line) {
    static std::mutex mutex;
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace nimbrel
