// Exception reports with the whole call stack: the frames above the catch point come from the
// process's own stack. With the compiler's libbacktrace the frames carry file, line and function
// from the debug information; otherwise they name the exported symbols the dynamic linker knows.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <typeinfo>

#ifdef TAVEX_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#include "utils/functions.h"

namespace tavex {
namespace {

const char* const kMarker = "  --- exception caught here ---\n";

std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string text(plain);
    std::free(plain);
    return text;
}

// '  File "<file>", line <n>, in <function>\n' and, when the source file is at hand, its line
// further indented; without debug information the object file and its exported symbol.
std::string frame_chunk(uintptr_t pc, const char* file, int line, const char* function) {
    std::string name;
    if (function != nullptr) {
        name = demangle(function);
    }
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    if (name.empty() && found && info.dli_sname != nullptr) name = demangle(info.dli_sname);
    if (name.empty()) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%zx", static_cast<std::size_t>(pc));
        name = std::string("?? at ") + offset;
    }
    if (file == nullptr || line <= 0) {
        std::string object = found && info.dli_fname != nullptr ? info.dli_fname : "??";
        return "  File \"" + object + "\", in " + name + "\n";
    }
    std::string chunk = "  File \"" + std::string(file) + "\", line " + std::to_string(line) +
                        ", in " + name + "\n";
    std::ifstream source(file);
    std::string text;
    for (int i = 0; i < line && std::getline(source, text); ++i) {
    }
    if (source) {
        auto begin = text.find_first_not_of(" \t\r");
        auto end = text.find_last_not_of(" \t\r");
        if (begin != std::string::npos)
            chunk += "    " + text.substr(begin, end - begin + 1) + "\n";
    }
    return chunk;
}

struct Frame {
    uintptr_t pc;
    std::string file;
    int line;
    std::string function;
};

#ifdef TAVEX_HAVE_LIBBACKTRACE
backtrace_state* backtrace_state_once() {
    // Made once and kept for the life of the process, as the library expects.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return state;
}

int collect_frame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
    static_cast<std::vector<Frame>*>(data)->push_back(
        {pc, file ? file : "", line, function ? function : ""});
    return 0;
}

void ignore_error(void*, const char*, int) {}
#endif

// Neither inlined nor cloned, so that the frames these functions skip are their own; clang has no
// noipa, and noinline is what it keeps to.
#if defined(__clang__)
#define TAVEX_NOIPA [[gnu::noinline]]
#else
#define TAVEX_NOIPA [[gnu::noipa]]
#endif

// The stack of the caller of this function, outermost first, one entry per function (inlined calls
// included). The first frame found is this function's own; it is dropped here, so callers count
// only their own frames.
TAVEX_NOIPA std::vector<std::string> caller_stack() {
    std::vector<Frame> frames;
#ifdef TAVEX_HAVE_LIBBACKTRACE
    if (backtrace_state* state = backtrace_state_once()) {
        backtrace_full(state, 0, collect_frame, ignore_error, &frames);
    }
#endif
    if (frames.empty()) {
        void* addresses[256];
        int count = backtrace(addresses, 256);
        for (int i = 0; i < count; ++i) {
            // A return address points just past its call; step back into the call.
            frames.push_back({reinterpret_cast<uintptr_t>(addresses[i]) - 1, "", 0, ""});
        }
    }
    // libbacktrace ends with a frame of pc -1 past the outermost one.
    while (!frames.empty() && frames.back().pc == static_cast<uintptr_t>(-1)) frames.pop_back();
    std::vector<std::string> entries;
    for (std::size_t i = frames.size(); i-- > 1;) {
        const Frame& f = frames[i];
        entries.push_back(frame_chunk(f.pc, f.file.empty() ? nullptr : f.file.c_str(), f.line,
                                      f.function.empty() ? nullptr : f.function.c_str()));
    }
    return entries;
}

// "Type: message\n", the last chunk of a report.
std::string exception_chunk(const std::exception_ptr& exc) { return exception_summary(exc) + "\n"; }

}  // namespace

std::string exception_summary(std::exception_ptr exc) {
    if (!exc) return "NoneType: None";
    try {
        std::rethrow_exception(exc);
    } catch (const PyException& e) {
        const auto* std_error = dynamic_cast<const std::exception*>(&e);
        std::string message = std_error != nullptr ? std_error->what() : "";
        return std::string(e.py_type()) + (message.empty() ? "" : ": " + message);
    } catch (const std::exception& e) {
        std::string message = e.what();
        return demangle(typeid(e).name()) + (message.empty() ? "" : ": " + message);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? demangle(type->name()) : std::string("unknown exception");
    }
}

TAVEX_NOIPA std::vector<std::string> formatException(std::exception_ptr exc, int skip) {
    std::vector<std::string> report;
    if (exc) {
        report = {"Traceback (most recent call last):\n", exception_chunk(exc)};
    } else {
        report = {"NoneType: None\n"};
    }
    std::vector<std::string> stack = caller_stack();
    // Leave out this function's own entry and those of `skip` callers.
    std::size_t drop = static_cast<std::size_t>(std::max(skip, 0)) + 1;
    stack.resize(drop >= stack.size() ? 0 : stack.size() - drop);

    std::vector<std::string> chunks{report.front()};
    chunks.insert(chunks.end(), stack.begin(), stack.end());
    chunks.push_back(kMarker);
    chunks.insert(chunks.end(), report.begin() + 1, report.end());
    return chunks;
}

TAVEX_NOIPA std::string getExc(int indent, const std::string& prefix, int skip) {
    std::vector<std::string> chunks = formatException(std::current_exception(), skip);
    const std::string lead =
        std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + prefix;
    std::string text;
    bool first = true;
    for (const std::string& chunk : chunks) {
        std::size_t begin = chunk.find_first_not_of('\n');
        if (begin == std::string::npos) begin = chunk.size();
        std::size_t end = chunk.find_last_not_of('\n');
        end = end == std::string::npos ? begin : end + 1;
        std::string_view body(chunk.data() + begin, end > begin ? end - begin : 0);
        for (;;) {
            std::size_t newline = body.find('\n');
            if (!first) text += '\n';
            first = false;
            text += lead;
            text += body.substr(0, newline);
            if (newline == std::string_view::npos) break;
            body.remove_prefix(newline + 1);
        }
    }
    return text;
}

TAVEX_NOIPA void printExc(const std::string& msg, int indent, const std::string& prefix) {
    std::string exc = getExc(indent, prefix, 2);
    const std::string lead =
        std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + prefix;
    const std::string rule(30, '=');
    std::cout << lead << rule << ">>" << std::endl;
    warn("RuntimeWarning", msg + "\n" + exc);
    std::cout << lead << rule << "<<" << std::endl;
}

}  // namespace tavex
