// What every Qt part of the kit shares: the one application object of the process and the guard
// that keeps exceptions out of Qt's event dispatch. The widget kit, the tool panel, the 3-D views,
// the viewers and the tuner all go through these, so that a program that made its own
// QApplication keeps it and one that did not gets one made for it.
#pragma once

#include <QMetaType>

#include <exception>
#include <utility>

#include "utils/value/value.h"

class QApplication;

namespace rova {

// The running QApplication, or, when there is none, a new one made with the process's own
// command-line arguments (read from /proc/self/cmdline; Qt keeps argc/argv, so they live in
// static storage). A second application object crashes Qt, so nothing in the kit makes one any
// other way. An application made here is never destroyed (Qt's globals are gone by the time
// static destructors run): it lives until the process ends. The application's
// widget style is set to "Fusion" the first time the kit sees it. Throws RuntimeError when the
// running application is a QCoreApplication or QGuiApplication, which cannot hold widgets.
QApplication* ensure_application();

// Sets the "Fusion" style on the running application once (nothing when there is none yet),
// and registers the kit's types for queued signals. Called by the kit's widgets on construction.
void ensure_kit_setup();

// Prints "Type: message" of `exc` to stderr: what happens to an error raised inside a slot,
// a timer tick or an event handler, after which the event loop goes on.
void print_slot_error(std::exception_ptr exc) noexcept;

// Runs `fn()` at a boundary where Qt dispatches (a slot, a timer tick, an event filter): an
// exception it throws is printed by print_slot_error and goes no further. Returns whether fn
// returned normally.
template <class F>
bool guarded_call(F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (...) {
        print_slot_error(std::current_exception());
        return false;
    }
}

}  // namespace rova

// Signals that carry any value (a thread's result, a changed item) carry a tavex::Value.
Q_DECLARE_METATYPE(tavex::Value)
