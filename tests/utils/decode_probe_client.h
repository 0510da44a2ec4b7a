// Runs decode_probe (path in $DECODE_PROBE, or in the variable `program` names) and reads what it
// reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/ctest_env.h"
#include "decode_probe_digest.h"

namespace tavex::testing {

struct ProbeResult {
    std::string outcome;
    double seconds = 0;
    long growth_kib = 0;
    // The picture read, where there was one: its size, OpenCV type and a digest of its pixels.
    int rows = 0, cols = 0, type = -1;
    std::string digest;
    std::string message;  // an error's
    // The bytes of the picture read.
    std::uint64_t bytes() const {
        return type < 0 ? 0
                        : static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) *
                              CV_ELEM_SIZE(type);
    }
};

inline ProbeResult parse_probe(const std::string& text) {
    ProbeResult r;
    std::istringstream line(text);
    line >> r.outcome >> r.seconds >> r.growth_kib >> r.rows >> r.cols >> r.type >> r.digest;
    std::getline(line >> std::ws, r.message);
    return r;
}

inline ProbeResult read_probe(ChildProcess& child) {
    EXPECT_TRUE(child.started());
    if (!child.wait_for("\n")) return {};
    return parse_probe(child.output().substr(0, child.output().find('\n')));
}

inline std::vector<std::string> probe_command(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env,
                                              const char* program) {
    std::vector<std::string> all = env;
    all.push_back(ctest_path(program));
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// `env` ("NAME=value", or "-u NAME" pairs as /usr/bin/env takes them) is set for the probe only,
// before it starts: some libraries read their settings while they load.
inline ProbeResult probe(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const char* program = "DECODE_PROBE") {
    ChildProcess child("/usr/bin/env", probe_command(args, env, program));
    return read_probe(child);
}

// One probe reading `paths` through the kit's image reader, one after another: a result for each.
inline std::vector<ProbeResult> probe_images(const std::vector<std::string>& paths,
                                             const std::vector<std::string>& env,
                                             const char* program = "DECODE_PROBE") {
    std::vector<std::string> args{"image"};
    args.insert(args.end(), paths.begin(), paths.end());
    ChildProcess child("/usr/bin/env", probe_command(args, env, program));
    EXPECT_TRUE(child.started());
    EXPECT_EQ(child.stop(0), 0);  // reads its output to the end
    std::vector<ProbeResult> results;
    std::istringstream lines(child.output());
    for (std::string line; std::getline(lines, line);) results.push_back(parse_probe(line));
    results.resize(paths.size());
    return results;
}

// Probes for each of `runs` (arguments), `at_once` of them running side by side.
inline std::vector<ProbeResult> probes(const std::vector<std::vector<std::string>>& runs,
                                       const std::vector<std::string>& env, std::size_t at_once,
                                       const char* program = "DECODE_PROBE") {
    std::vector<ProbeResult> results;
    for (std::size_t first = 0; first < runs.size(); first += at_once) {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (std::size_t i = first; i < std::min(runs.size(), first + at_once); ++i)
            children.push_back(std::make_unique<ChildProcess>(
                "/usr/bin/env", probe_command(runs[i], env, program)));
        for (auto& child : children) results.push_back(read_probe(*child));
    }
    return results;
}

}  // namespace tavex::testing
