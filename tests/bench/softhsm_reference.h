// SoftHSMv2 (Debian's softhsm2) as the reference module of the benchmarks: a
// configuration and a token directory of their own under a directory the
// benchmark made, and tokens initialised there with softhsm2-util.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sim_harness.h"

namespace softhsm_ref {

const char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kUtil[] = "/usr/bin/softhsm2-util";
const char kSoPin[] = "12345678";

// One more token labelled "bench" with that user PIN in the configuration set
// up below; false (and why on stderr) when softhsm2-util fails.
inline bool InitToken(const char* userPin)
{
    std::string out;
    if (devsim::Run({kUtil, "--init-token", "--free", "--label", "bench", "--pin", userPin,
                     "--so-pin", kSoPin},
                    &out) != 0) {
        fprintf(stderr, "softhsm2-util could not initialise a token: %s\n", out.c_str());
        return false;
    }
    return true;
}

// SOFTHSM2_CONF pointed at a configuration in dir, with one token.
inline bool SetUp(const std::string& dir, const char* userPin)
{
    if (access(kModule, R_OK) != 0 || access(kUtil, X_OK) != 0) {
        fprintf(stderr, "SoftHSMv2 is not installed (Debian package softhsm2)\n");
        return false;
    }
    const std::string tokens = dir + "/tokens";
    const std::string conf = dir + "/softhsm2.conf";
    if (mkdir(tokens.c_str(), 0700) != 0)
        return false;
    std::ofstream(conf) << "directories.tokendir = " << tokens
                        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    return InitToken(userPin);
}

}  // namespace softhsm_ref
