// Console pieces of the `ambra` tool: the record a scan's worker shares with the console thread,
// the scan's progress bar, and the Ctrl+C flag that the tool's waits poll. Colours come from
// tavex::colorstr.
#pragma once

#include <atomic>
#include <exception>
#include <optional>

#include "ambra/cli/discovery.h"
#include "utils/value/value.h"

namespace ambra::cli {

// Shared by the console thread and a scan's worker. The worker writes `result` and then
// `delivered` once, at its end; the console reads `result` only after the worker has ended.
struct LiveData {
    std::atomic<bool> terminate{false};  // the console asks the worker to stop
    tavex::Value data{};
    std::optional<DiscoveryResult> result{};
    std::atomic<bool> delivered{false};
};

// Draws the scan's 30-cell bar on one console line every 0.2 s until `timeout` seconds have
// passed or `terminate` is set: heading "扫描网络中... (预计 N 秒)", then "\r[███░░░] P%". A
// Ctrl+C ends it with `terminate` set and "扫描被中断" on the next line. Quiet mode prints
// nothing. Pauses 0.1 s before returning (not in quiet mode).
void show_progress(double timeout, LiveData& data, bool quiet = false);

// A user's Ctrl+C, noticed where the tool polls for it.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Makes SIGINT set a flag instead of ending the process; the tool's loops poll it.
void install_interrupt_handler();
// Whether a Ctrl+C came since the flag was last consumed; consuming clears it.
bool interrupt_pending();
bool consume_interrupt();
// Throws Interrupted (consuming the flag) when a Ctrl+C came.
void raise_if_interrupted();

}  // namespace ambra::cli
