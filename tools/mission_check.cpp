// Offline check of mission scripts: nimbrel-mission-check FILE...
// Prints "FILE: ok" or "FILE: <reason>" for each; exits 0 only when all pass.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mission/validator.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    const nimbrel::mission::AlgorithmSourceValidator validator(nimbrel::mission::mission_api_names());
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::printf("%s: cannot read file\n", argv[i]);
            ++failures;
            continue;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        try {
            validator.validate(ss.str());
            std::printf("%s: ok\n", argv[i]);
        } catch (const nimbrel::mission::AlgorithmValidationError& e) {
            std::printf("%s: %s\n", argv[i], e.what());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
