// Exception reports with the whole call stack: the frames above the catch point come from the
// process's own stack; their names are the exported symbols the dynamic linker knows.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <typeinfo>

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

std::string frame_chunk(void* address) {
    Dl_info info{};
    char offset[32];
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        std::snprintf(offset, sizeof offset, "%p", address);
        return std::string("  File \"??\", at ") + offset + "\n";
    }
    std::string chunk = std::string("  File \"") + info.dli_fname + "\", in ";
    if (info.dli_sname != nullptr) {
        chunk += demangle(info.dli_sname);
    } else {
        auto relative = static_cast<char*>(address) - static_cast<char*>(info.dli_fbase);
        std::snprintf(offset, sizeof offset, "+0x%tx", relative);
        chunk += std::string("??") + offset;
    }
    return chunk + "\n";
}

// The stack of the caller of this function, outermost first. backtrace() lists this function's own
// frame first; it is dropped here, so callers count only their own frames.
[[gnu::noipa]] std::vector<std::string> caller_stack() {
    void* frames[256];
    int count = backtrace(frames, 256);
    std::vector<std::string> entries;
    for (int i = count - 1; i >= 1; --i) {
        // A return address points just past its call; step back into the call for the lookup.
        entries.push_back(frame_chunk(static_cast<char*>(frames[i]) - 1));
    }
    return entries;
}

// "Type: message\n", the last chunk of a report; a kit error shows its Python category.
std::string exception_chunk(const std::exception_ptr& exc) {
    try {
        std::rethrow_exception(exc);
    } catch (const PyException& e) {
        const auto* std_error = dynamic_cast<const std::exception*>(&e);
        std::string message = std_error != nullptr ? std_error->what() : "";
        return std::string(e.py_type()) + (message.empty() ? "" : ": " + message) + "\n";
    } catch (const std::exception& e) {
        std::string message = e.what();
        return demangle(typeid(e).name()) + (message.empty() ? "" : ": " + message) + "\n";
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return (type != nullptr ? demangle(type->name()) : std::string("unknown exception")) + "\n";
    }
}

}  // namespace

[[gnu::noipa]] std::vector<std::string> formatException(std::exception_ptr exc, int skip) {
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

[[gnu::noipa]] std::string getExc(int indent, const std::string& prefix, int skip) {
    std::vector<std::string> chunks = formatException(std::current_exception(), skip);
    const std::string lead = std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + prefix;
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

[[gnu::noipa]] void printExc(const std::string& msg, int indent, const std::string& prefix) {
    std::string exc = getExc(indent, prefix, 2);
    const std::string lead = std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + prefix;
    const std::string rule(30, '=');
    std::cout << lead << rule << ">>" << std::endl;
    warn("RuntimeWarning", msg + "\n" + exc);
    std::cout << lead << rule << "<<" << std::endl;
}

}  // namespace tavex
