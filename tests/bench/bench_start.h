// What a benchmark beside the reference starts from: the simulated token
// behind the stand-in libusb-0.1, and SoftHSMv2's token in a fresh directory.
#pragma once

#include <stdlib.h>
#include <usb.h>

#include <cstdio>
#include <string>

#include "sim_harness.h"
#include "softhsm_reference.h"

namespace bench {

// The simulator up with one family-15 token; says what failed.
inline bool StartToken(devsim::Daemon& sim)
{
    // A use of libusb-0.1 keeps it among the program's own libraries: the
    // harness looks for the stand-in at start, and the library loaded later
    // and the children inherit it.
    void (*volatile keepUsb)(void) = usb_init;
    (void)keepUsb;
    if (!devsim::kOnStandIn) {
        fprintf(stderr, "the stand-in libusb-0.1 is not loaded\n");
        return false;
    }
    if (!sim.Up() || sim.Plug("15").empty()) {
        fprintf(stderr, "the simulator did not start\n");
        return false;
    }
    return true;
}

// One goal's line: scripts/bench.sh gathers the lines that start with
// "goal:" into the page's list of goals.
inline void PrintGoal(const char* what, double value, double most, const char* unit = "")
{
    printf("goal: %s %.2f%s, at most %.2f%s: %s\n", what, value, unit, most, unit,
           value <= most ? "met" : "NOT met");
}

// SoftHSMv2's token with this user PIN, in a directory of its own under /tmp:
// the directory, or empty when it could not be made.
inline std::string StartReference(const char* userPin)
{
    char tmpl[] = "/tmp/bench-softhsm-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir && softhsm_ref::SetUp(dir, userPin) ? dir : "";
}

}  // namespace bench
