// Whether loopback is the only network interface that is up. The `ambra` tool binds DDS to every
// other interface that is up, so the tests that run it as a program run only where this holds
// (the test command's private network namespace).
#pragma once

#include "ambra/ip_tool.h"

inline bool only_loopback_is_up() {
    for (const auto& [name, stat] : ambra::safe_net_if_stats()) {
        if (name != "lo" && stat.isup) return false;
    }
    return true;
}
