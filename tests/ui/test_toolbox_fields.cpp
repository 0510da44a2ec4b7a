// The painted number fields (drag value, progress bar) and the items made of them.
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "../support/gui_test_support.h"
#include "rova/utils/toolbox.h"
#include "utils/errors.h"

namespace rova::toolbox {
namespace {

using tavex::Value;
using tavex::testing::GuiTest;
using tavex::testing::pixel_at;
using tavex::testing::render;
using tavex::testing::send_mouse;
using tavex::testing::show_and_wait;

// A press at x = 10, moves to each x with the left button held, then a release.
void drag(QWidget* widget, std::vector<int> xs, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The press is always at (10, 5), so every move is measured from x = 10. xs must not be empty
    // because the release goes to its last entry.
    send_mouse(widget, QEvent::MouseButtonPress, {10, 5}, Qt::LeftButton, Qt::LeftButton);
    for (int x : xs)
        send_mouse(widget, QEvent::MouseMove, {x, 5}, Qt::NoButton, Qt::LeftButton, modifiers);
    send_mouse(widget, QEvent::MouseButtonRelease, {xs.back(), 5}, Qt::LeftButton, Qt::NoButton);
}

// Turns each recorded emission's first argument back into a Value, in emission order.
std::vector<Value> emitted(const QSignalSpy& spy) {
    std::vector<Value> out;
    for (const QList<QVariant>& args : spy) out.push_back(args.at(0).value<Value>());
    return out;
}

// ---------------------------------------------------------------------------------------------

using DragField = GuiTest;

// The value is the press value plus the offset from the press in pixels times the step, clamped to
// the range. For example 1.0 + 120 × 0.5 = 61. Shift and Control together give the same result as
// no modifier.
TEST_F(DragField, DraggingMovesOneStepPerPixelCountedFromThePress) {
    struct Case {
        Qt::KeyboardModifiers modifiers;
        Value expected;
    };
    // 120 pixels right of the press: 120 steps; with Shift alone 2.4, cut to 2.
    for (const Case& c : {Case{Qt::NoModifier, 61.0}, Case{Qt::ShiftModifier, 2.0},
                          Case{Qt::ShiftModifier | Qt::ControlModifier, 61.0}}) {
        DragValue field(1.0, 0, 100, 0.5);
        drag(&field, {130}, c.modifiers);
        EXPECT_EQ(field.value(), c.expected);
        EXPECT_FALSE(field.pressed);
    }

    // At x = −40 the raw value is 5 + (−50) × 2, clamped to 0. At x = 8 it is 5 + (−2) × 2 = 1,
    // and at x = 14 it is 5 + 4 × 2 = 13. Each move is computed from the press, not from the last
    // clamped value.
    DragValue bounded(5, 0, 100, 2);  // integral press value and step: the value stays an int
    QSignalSpy spy(&bounded, &NumberField::sigValueChanged);
    drag(&bounded, {-40, 8, 14});
    EXPECT_EQ(emitted(spy), (std::vector<Value>{0, 1, 13}));  // no dead travel back from the bound
    EXPECT_TRUE(bounded.value().is_int());
    // The text uses two decimals by default.
    EXPECT_EQ(bounded.text(), "13.00");
}

// A write is clamped to the range, and the signal fires only when the stored value actually
// changes.
TEST_F(DragField, WritesAreClampedAndAnnouncedOnlyWhenTheyChangeTheValue) {
    DragValue field(10, 0, 100, 1);
    QSignalSpy spy(&field, &NumberField::sigValueChanged);
    QString text_when_announced;
    QObject::connect(&field, &NumberField::sigValueChanged,
                     [&] { text_when_announced = field.text(); });
    field.setText("edited");
    // Writing the current value sends no signal but still rewrites the text, overwriting "edited".
    field.set_value(10);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(field.text(), "10.00");  // rewritten all the same
    // 150 is clamped to 100. The signal fires while the text still shows the old "10.00".
    field.set_value(150);
    EXPECT_EQ(emitted(spy), std::vector<Value>{100});
    EXPECT_EQ(text_when_announced, "10.00");  // announced before the text changes
    field.set_value_no_signal(3);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(field.value(), Value(3));

    // With min equal to max, any start value is clamped to that bound.
    DragValue flat(5, 2, 2, 1);  // min == max: every value is the bound
    EXPECT_EQ(flat.value(), Value(2));
    // A format taking two numbers cannot render one value and is refused with TypeError.
    EXPECT_THROW(DragValue(1, 0, 2, 1, {.format = "%d and %d"}), tavex::TypeError);
}

// Outside editing, the field shows the value through its format, here "3" for 3.7, and takes no
// focus.
TEST_F(DragField, ADoubleClickOpensAnEditThatReturnOrEscapeEnds) {
    QWidget window;
    auto* field = new DragValue(3.7, 0, 10, 1, {.format = "%d"});
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(field);
    show_and_wait(&window);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tavex::testing::kPatienceMs));
    EXPECT_EQ(field->text(), "3");
    EXPECT_EQ(field->focusPolicy(), Qt::NoFocus);

    // A double click gives the field focus and shows the full value with two decimals, left
    // aligned.
    send_mouse(field, QEvent::MouseButtonDblClick, {10, 5}, Qt::LeftButton, Qt::LeftButton);
    ASSERT_TRUE(field->hasFocus());
    EXPECT_EQ(field->text(), "3.70");
    EXPECT_EQ(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    send_mouse(field, QEvent::MouseButtonPress, {10, 5}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(field->pressed);  // no drag while editing
    send_mouse(field, QEvent::MouseButtonRelease, {10, 5}, Qt::LeftButton, Qt::NoButton);

    field->selectAll();
    QTest::keyClicks(field, "7");
    // Leaving the edit parses the typed text. "7" becomes the float 7.0, and the text goes back to
    // the centred "%d" form.
    QTest::keyClick(field, Qt::Key_Escape);  // ends the edit and keeps the text
    EXPECT_FALSE(field->hasFocus());
    EXPECT_EQ(field->value(), Value(7.0));
    EXPECT_EQ(field->text(), "7");
    EXPECT_EQ(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    send_mouse(field, QEvent::MouseButtonDblClick, {10, 5}, Qt::LeftButton, Qt::LeftButton);
    field->selectAll();
    // An unparsable entry keeps the previous value of 7.0, and the typed "-" is left on show.
    QTest::keyClick(field, Qt::Key_Minus);  // a lone sign is no number
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->value(), Value(7.0));
    EXPECT_EQ(field->text(), "-");
}

// ---------------------------------------------------------------------------------------------

using ProgressField = GuiTest;

// The percent sign shows after construction; a silent write rewrites the text as the bare number.
TEST_F(ProgressField, TheBarCoversTheValuesShareOfTheWidth) {
    ProcessBar bar(42, 0, 100, 1);
    EXPECT_EQ(bar.text(), "42.00%");
    bar.set_value_no_signal(42);
    EXPECT_EQ(bar.text(), "42.00");

    // 20 of 100 on a 200-pixel face: 40 pixels of (41, 128, 185) at alpha 80 over #dfe8ed.
    ProcessBar probe(20, 0, 100, 1);
    probe.setFixedSize(200, 24);
    show_and_wait(&probe);
    const QImage face = render(&probe);
    const QColor blended = pixel_at(face, 30, 12);
    EXPECT_NEAR(blended.red(), 166, 2);
    EXPECT_NEAR(blended.green(), 199, 2);
    EXPECT_NEAR(blended.blue(), 221, 2);
    EXPECT_EQ(pixel_at(face, 45, 3), QColor(0xdf, 0xe8, 0xed));

    probe.set_value(100);  // the bar spans the face
    EXPECT_NEAR(pixel_at(render(&probe), 190, 3).red(), 166, 2);
    probe.set_value(0);  // no bar
    EXPECT_EQ(pixel_at(render(&probe), 5, 12), QColor(0xdf, 0xe8, 0xed));
}

// ---------------------------------------------------------------------------------------------

using FieldItems = GuiTest;

// The drag field comes first with stretch 5 and the name label second with stretch 2, separated by
// 10 pixels.
TEST_F(FieldItems, TheFieldStandsLeftOfItsLabelAndEveryChangeIsAnnounced) {
    std::vector<Value> calls;
    DragValueItem gain("Gain", 5, 0, 10, 1,
                       {.callback = [&](const Value& v) { calls.push_back(v); }});
    EXPECT_EQ(gain.box->itemAt(0)->widget(), gain.value_drager);
    EXPECT_EQ(gain.box->itemAt(1)->widget(), gain.name_label);
    EXPECT_EQ(gain.name_label->text(), "Gain");
    EXPECT_EQ(gain.box->stretch(0), 5);
    EXPECT_EQ(gain.box->stretch(1), 2);
    EXPECT_EQ(gain.box->spacing(), 10);
    EXPECT_EQ(gain.value_drager->text(), "5");  // no decimals by default
    // Writing the current 5 calls nothing. 12 is clamped to 10 and reported as 10. The drag to x =
    // 7 gives 10 + (7 − 10) × 1 = 7.
    gain.set_value(5);
    gain.set_value(12);
    drag(gain.value_drager, {7});  // three pixels left of the press
    EXPECT_EQ(calls, (std::vector<Value>{10, 7}));

    // The progress item shows no name label but keeps its label for get_label. Its text has no
    // decimals and a percent sign.
    ProcessBarItem load("Load", 5, 0, 10, 1);
    EXPECT_EQ(load.get_label(), "Load");
    EXPECT_TRUE(load.findChildren<QLabel*>().isEmpty());
    EXPECT_EQ(load.value_drager->text(), "5%");
    QSignalSpy spy(&load, &ProcessBarItem::sigChanged);
    // 11 is clamped to 10 before sigChanged reports it.
    load.set_value(11);
    EXPECT_EQ(emitted(spy), std::vector<Value>{10});
}

// A per-element setting given as a list applies element by element, and a single number applies to
// every element. The third field's maximum is therefore 20.
TEST_F(FieldItems, ADragArrayExpandsItsSettingsPerElement) {
    std::vector<Value> calls;
    DragArrayItem array("xyz", {1, 2, 30}, 0, Value::list({10, 10, 20}), 1, 0,
                        {.callback = [&](const Value& v) { calls.push_back(v); }});
    ASSERT_EQ(array.inputs.size(), 3u);
    EXPECT_EQ(array.inputs[2]->max_val, Value(20));
    // The field shows the clamped 20, but the stored element keeps 30 until that field itself
    // changes.
    EXPECT_EQ(array.inputs[2]->text(), "20");           // shown clamped
    EXPECT_EQ(array.value(), Value::list({1, 2, 30}));  // kept as given until it changes
    EXPECT_EQ(array.box->count(), 2);

    // The move to x = 12 gives 2 + (12 − 10) × 1 = 4. The callback receives a tuple of the element
    // index and its new value.
    drag(array.inputs[1], {12});  // 2 -> 4
    EXPECT_EQ(calls, std::vector<Value>{Value::tuple({1, 4})});
    EXPECT_EQ(array.value(), Value::list({1, 4, 30}));
    // Only fields whose shown value changes report. Index 1 goes to 5, while index 2 already
    // showed 20, so it adds no call and its stored element stays 30.
    array.set_value(Value::list({1, 5, 20}));
    EXPECT_EQ(calls.back(), Value::tuple({1, 5}));
    EXPECT_EQ(calls.size(), 2u);  // the third field already showed 20
    array.set_value_no_signal(Value::tuple({7, 8}));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(array.value(), Value::list({7, 8, 30}));
    EXPECT_EQ(array.inputs[0]->text(), "7");
    // A list whose length differs from the element count throws IndexError and leaves the stored
    // values unchanged.
    EXPECT_THROW(array.set_value(Value::list({0, 0})), tavex::IndexError);
    EXPECT_THROW(array.set_value_no_signal(Value::list({0, 0, 0, 0})), tavex::IndexError);
    EXPECT_EQ(array.value(), Value::list({7, 8, 30}));

    // A vertical inputs layout is used when horizontal is false. Hiding the label leaves one entry
    // in the box, but get_label still returns the label; one decimal shows 1.5.
    DragArrayItem column("c", {1.5}, 0, 5, 0.5, 1, {.horizontal = false, .show_label = false});
    EXPECT_NE(qobject_cast<QVBoxLayout*>(column.inputs_layout), nullptr);
    EXPECT_EQ(column.box->count(), 1);
    EXPECT_EQ(column.get_label(), "c");
    EXPECT_EQ(column.inputs[0]->text(), "1.5");
}

// Every per-element argument must be a list, tuple or number, with one entry per element. A length
// mismatch raises AssertionError; any other type, including a string or None, raises TypeError.
TEST_F(FieldItems, ADragArrayRefusesSettingsOfTheWrongShape) {
    try {
        DragArrayItem("a", {1, 2, 3}, Value::tuple({0, 0}), 10, 1, 0);
        FAIL();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "arg length must be equal to value length");
    }
    try {
        DragArrayItem("a", {1, 2, 3}, 0, 10, 1, 0, {.format = "%d"});
        FAIL();
    } catch (const tavex::TypeError& e) {
        EXPECT_STREQ(e.what(), "arg must be list, tuple, int or float, but got <class 'str'>");
    }
    EXPECT_THROW(DragArrayItem("a", {1}, Value(), 10, 1, 0), tavex::TypeError);
}

}  // namespace
}  // namespace rova::toolbox
