// Runs decode_probe (path in $DECODE_PROBE, or in the variable `program` names) and reads what it
// reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "decode_probe_digest.h"

namespace tavex::testing {

struct ProbeResult {
    std::string outcome;
    double seconds = 0;
    long growth_kib = 0;
    // The picture read, where there was one: its size, OpenCV type and a digest of its pixels.
    int rows = 0, cols = 0, type = -1;
    std::string digest;
};

// `env` ("NAME=value", or "-u NAME" pairs as /usr/bin/env takes them) is set for the probe only,
// before it starts: some libraries read their settings while they load.
inline ProbeResult probe(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const char* program = "DECODE_PROBE") {
    std::vector<std::string> all = env;
    all.push_back(std::getenv(program));
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child("/usr/bin/env", all);
    EXPECT_TRUE(child.started());
    ProbeResult r;
    if (child.wait_for("\n"))
        std::istringstream(child.output()) >> r.outcome >> r.seconds >> r.growth_kib >> r.rows >>
            r.cols >> r.type >> r.digest;
    return r;
}

}  // namespace tavex::testing
