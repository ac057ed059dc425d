/*
 * Checks that logf writes each line whole when four threads log at once. Every thread logs 200
 * lines of a 200-character body made of one letter. The captured stdout is then split back into
 * lines and each is checked.
 */
#include "platform/log.h"

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(Log, ConcurrentLinesNeverInterleave) {
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) logf("[test] {}", body);
        });
    for (auto& th : threads) th.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // 7 characters of "[test] " plus the 200-character body.
        ASSERT_EQ(line.size(), 207u);
        ASSERT_EQ(line.substr(0, 7), "[test] ");
        // Every body character must equal the first one, so a fragment from another thread would
        // show up here.
        EXPECT_EQ(line.find_first_not_of(line[7], 7), std::string::npos) << line;
    }
    // Four threads times 200 lines each.
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace nimbrel
