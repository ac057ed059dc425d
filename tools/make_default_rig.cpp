// Writes the shipped default calibration set: nimbrel-make-default-rig FOLDER
#include <cstdio>
#include <exception>

#include "tracking/default_rig.h"

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage and 1 a failed write, whose exception message follows the
    // program name.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        nimbrel::write_rig_calibration(nimbrel::default_rig(), argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
