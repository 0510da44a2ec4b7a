#include "rova/utils/qtApp.h"

#include <QApplication>
#include <QPointer>
#include <QStyle>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "utils/errors.h"
#include "utils/functions.h"

namespace rova {

namespace {

// The process's own arguments, as the kernel recorded them; a fixed name when they cannot be read.
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(current);
    if (args.empty()) args.push_back("tavexsdk");
    return args;
}

// Storage that outlives the application object made from it (Qt keeps references to both).
struct ArgumentStore {
    std::vector<std::string> strings = process_arguments();
    std::vector<char*> pointers;
    int argc = 0;
    ArgumentStore() {
        for (std::string& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        argc = static_cast<int>(strings.size());
    }
};

}  // namespace

void ensure_kit_setup() {
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<tavex::Value>("tavex::Value"); });
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) return;
    // One style change per application object: setStyle re-polishes every widget.
    static QPointer<QApplication> styled;
    if (styled == app) return;
    styled = app;
    QApplication::setStyle("Fusion");
}

QApplication* ensure_application() {
    QCoreApplication* running = QCoreApplication::instance();
    if (running != nullptr) {
        auto* app = qobject_cast<QApplication*>(running);
        if (app == nullptr)
            throw tavex::RuntimeError(
                "the running Qt application is not a QApplication and cannot show widgets");
        ensure_kit_setup();
        return app;
    }
    static ArgumentStore arguments;
    // Never destroyed: by the time static destructors run, Qt's own globals are gone and the
    // application's destructor would crash. The process's end releases it.
    static QApplication* made = nullptr;
    made = new QApplication(arguments.argc, arguments.pointers.data());
    ensure_kit_setup();
    return made;
}

void print_slot_error(std::exception_ptr exc) noexcept {
    try {
        std::cerr << tavex::exception_summary(exc) << std::endl;
    } catch (...) {
        // Nothing more can be reported.
    }
}

}  // namespace rova
