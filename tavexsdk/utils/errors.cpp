#include "utils/errors.h"

#include <iostream>
#include <mutex>

namespace tavex {
namespace {
std::mutex g_sink_mutex;
WarnSink& sink_slot() {
    static WarnSink sink;
    return sink;
}
}  // namespace

void warn(std::string_view category, std::string_view text) {
    WarnSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = sink_slot();
    }
    if (sink) {
        sink(category, text);
        return;
    }
    std::cerr << category << ": " << text << std::endl;
}

WarnSink set_warn_sink(WarnSink sink) {
    std::lock_guard lock(g_sink_mutex);
    WarnSink previous = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return previous;
}

}  // namespace tavex
