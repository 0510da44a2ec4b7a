// Set-up shared by the tests of Qt widgets (label `gui`): they run under Qt's offscreen platform
// (QT_QPA_PLATFORM=offscreen in the CTest environment) and are driven with Qt Test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <ostream>

#include "rova/utils/qtApp.h"
#include "test_support.h"
#include "utils/value/value.h"

namespace tavex::testing {

// Base of widget tests. The application object is made (or the running one reused) when the
// first suite starts: never while the binary only lists its tests for CTest.
class GuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { rova::ensure_application(); }
};

// The widget as it paints itself, one image pixel per logical pixel at a device-pixel ratio of 1.
inline QImage render(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline QColor pixel_at(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// Shows a top-level widget and waits until it is exposed (laid out, with a real size), as clicks
// at positions inside it need.
inline void show_and_wait(QWidget* widget) {
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget, kPatienceMs));
}

// Sends one mouse event at `pos` (widget coordinates) with the buttons and modifiers spelled out:
// held buttons and modifiers are more reliable this way than through QTest's synthesised drags.
inline void send_mouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                       Qt::MouseButtons held, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)), button, held,
                      modifiers);
    QApplication::sendEvent(widget, &event);
}

}  // namespace tavex::testing

namespace tavex {
// Failure messages show values the way Python writes them.
inline void PrintTo(const Value& value, std::ostream* os) { *os << py_repr(value); }
}  // namespace tavex
