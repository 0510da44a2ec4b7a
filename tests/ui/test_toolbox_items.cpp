// The tool panel's value items: label protocol, buttons, check list, combo and text rows, slider,
// number arrays, path selectors and the image view.
#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <utility>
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
using tavex::testing::show_and_wait;

// Records what a generic callback receives.
struct Calls {
    // Every value the callback has received, in order; tests clear it between phases so each check
    // sees only the calls of one step.
    std::vector<Value> values;
    // The lambda captures this, so a Calls object must outlive every item that holds its callback;
    // each test here declares it before the item.
    Callback callback() {
        return [this](const Value& v) { values.push_back(v); };
    }
};

// Builds the (text, checked) tuple a check list passes to its callback for an entry whose state
// changed, e.g. pair("B", true) when entry B becomes checked.
Value pair(const char* text, bool checked) { return Value::tuple({text, checked}); }

// ---------------------------------------------------------------------------------------------

using ItemProtocol = GuiTest;

// After "first" and then "second" the stored label reads "second" while the button still shows
// "Run", and an empty label is stored as given. An image view throws AttributeError on get_label,
// and a widget that takes ToolItem without overriding anything throws NotImplementedError from
// both value and set_value.
TEST_F(ItemProtocol, TheLabelIsStoredApartFromTheCaption) {
    ButtonItem button("Run");
    EXPECT_EQ(button.get_label(), "Run");
    button.set_label("first");
    button.set_label("second");
    EXPECT_EQ(button.get_label(), "second");
    EXPECT_EQ(button.text(), "Run");  // the visible caption stays
    button.set_label("");
    EXPECT_EQ(button.get_label(), "");

    ImageViewItem view;  // never stores a label
    EXPECT_THROW(view.get_label(), tavex::AttributeError);

    struct Bare : QWidget, ToolItem {};
    Bare bare;
    EXPECT_THROW(bare.value(), tavex::NotImplementedError);
    EXPECT_THROW(bare.set_value(1), tavex::NotImplementedError);
}

// ---------------------------------------------------------------------------------------------

using ToolButtons = GuiTest;

// A non-checkable button always reads false: neither set_value(true) nor an initial value of true
// changes that. A checkable one starts on its initial value without calling back, and one click
// flips it to false and calls back once with the new state.
TEST_F(ToolButtons, AButtonIsCheckedOnlyWhenCheckable) {
    ButtonItem plain;
    EXPECT_EQ(plain.text(), "Button");
    EXPECT_FALSE(plain.isCheckable());
    EXPECT_EQ(plain.maximumWidth(), 600);
    plain.set_value(true);
    EXPECT_EQ(plain.value(), Value(false));
    EXPECT_EQ(ButtonItem("b", {.value = true}).value(), Value(false));

    std::vector<bool> clicks;
    ButtonItem toggle("t", {.value = true, .checkable = true, .callback = [&](bool checked) {
                                clicks.push_back(checked);
                            }});
    EXPECT_EQ(toggle.value(), Value(true));
    EXPECT_TRUE(clicks.empty());
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(clicks, std::vector<bool>{false});
    EXPECT_EQ(toggle.value(), Value(false));
}

// set_value only moves the box, with no callback; a click 5 px from the left edge at mid height
// gives exactly one callback, carrying the new state true.
TEST_F(ToolButtons, ACheckBoxCallsBackOnlyForTheUser) {
    std::vector<bool> clicks;
    CheckBoxItem box("on", {.value = true, .callback = [&](bool c) { clicks.push_back(c); }});
    EXPECT_EQ(box.value(), Value(true));
    EXPECT_EQ(box.maximumWidth(), 300);
    box.set_value(false);
    EXPECT_FALSE(box.isChecked());
    EXPECT_TRUE(clicks.empty());
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(5, box.height() / 2));
    EXPECT_EQ(clicks, std::vector<bool>{true});
}

// ---------------------------------------------------------------------------------------------

using ToolCheckList = GuiTest;

// With no value given, an exclusive list reads -1 and calls back for nothing. With value 1,
// building it already announces ("B", true), and a click on entry 2 reports the entry losing its
// check before the one gaining it. Writing the index already checked, an all-false flag list or
// the missing index 7 each leave the list on 2 with no call.
TEST_F(ToolCheckList, ExclusiveModeReadsTheCheckedIndex) {
    Calls none_calls;
    CheckListItem none("c", {"A", "B", "C"}, {.callback = none_calls.callback()});
    EXPECT_EQ(none.value(), Value(-1));
    EXPECT_TRUE(none_calls.values.empty());
    EXPECT_EQ(none.items(), (std::vector<std::string>{"A", "B", "C"}));

    Calls calls;
    CheckListItem list("c", {"A", "B", "C"}, {.value = 1, .callback = calls.callback()});
    EXPECT_EQ(calls.values, std::vector<Value>{pair("B", true)});  // announced while built
    calls.values.clear();
    list.box_group->button(2)->click();
    EXPECT_EQ(calls.values, (std::vector<Value>{pair("B", false), pair("C", true)}));
    EXPECT_EQ(list.value(), Value(2));
    calls.values.clear();
    list.set_value(2);                                   // already checked
    list.set_value(Value::list({false, false, false}));  // the group keeps one checked
    list.set_value(7);                                   // no such entry
    EXPECT_TRUE(calls.values.empty());
    EXPECT_EQ(list.value(), Value(2));
}

// Without exclusivity the value lists the checked indices in ascending order: flags {true, false,
// true} give [0, 2] and announce only A and C, as B starts unchecked. A flag list is applied
// position by position, so [false] unchecks A alone and leaves [2]; a plain index checks that
// entry and keeps the rest, giving [1, 2].
TEST_F(ToolCheckList, IndependentModeReadsIndicesAndTakesFlags) {
    Calls calls;
    CheckListItem list("c", {"A", "B", "C"},
                       {.value = Value::list({true, false, true}),
                        .horizontal = false,
                        .exclusive = false,
                        .callback = calls.callback()});
    EXPECT_NE(qobject_cast<QVBoxLayout*>(list.box), nullptr);
    EXPECT_EQ(list.value(), Value::list({0, 2}));
    EXPECT_EQ(calls.values, (std::vector<Value>{pair("A", true), pair("C", true)}));
    calls.values.clear();
    list.set_value(Value::list({false}));  // only the first entry is touched
    EXPECT_EQ(calls.values, std::vector<Value>{pair("A", false)});
    EXPECT_EQ(list.value(), Value::list({2}));
    list.set_value(1);
    EXPECT_EQ(list.value(), Value::list({1, 2}));

    CheckListItem empty("e", {}, {.exclusive = false});
    EXPECT_EQ(empty.value(), Value::list());
    EXPECT_EQ(CheckListItem("e", {}).value(), Value(-1));
}

// ---------------------------------------------------------------------------------------------

using ToolTextRows = GuiTest;

// The combo starts on its first entry, with its input before the caption at stretch 5 against 2. A
// write calls back only when the text changes, so a second "b" and the unknown "zz" stay silent.
// updateItems announces the emptied combo as "" and then its first new entry, so {"x", "y"} adds
// "" and "x", and an empty list ends on "". An integer value picks by index, so 2 gives "c".
TEST_F(ToolTextRows, TheComboAnnouncesEveryChangeOfItsText) {
    std::vector<std::string> calls;
    ComboItem combo("mode", {"a", "b", "c"},
                    {.callback = [&](const std::string& t) { calls.push_back(t); }});
    EXPECT_EQ(combo.value(), Value("a"));
    EXPECT_EQ(combo.box->itemAt(0)->widget(), combo.combo);  // the input left of the caption
    EXPECT_EQ(combo.box->stretch(0), 5);
    EXPECT_EQ(combo.box->stretch(1), 2);
    EXPECT_EQ(combo.maximumWidth(), 600);
    combo.set_value("b");
    combo.set_value("b");
    combo.set_value("zz");
    EXPECT_EQ(calls, std::vector<std::string>{"b"});
    combo.updateItems({"x", "y"});
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "", "x"}));
    EXPECT_EQ(combo.value(), Value("x"));
    combo.updateItems({});
    EXPECT_EQ(calls.back(), "");
    EXPECT_EQ(combo.value(), Value(""));

    EXPECT_EQ(ComboItem("m", {"a", "b", "c"}, {.value = 2}).value(), Value("c"));
    EXPECT_EQ(ComboItem("m", {}).value(), Value(""));
}

// set_value changes the text silently; the callback fires when Return is pressed or when focus
// leaves the field, each time with the whole current text, so "xyz" and then "xyz1".
TEST_F(ToolTextRows, TheTextEditorAnnouncesOnlyTheEndOfAnEdit) {
    QWidget window;
    std::vector<std::string> calls;
    auto* editor = new TextEditorItem(
        "name", "abc", {.callback = [&](const std::string& t) { calls.push_back(t); }});
    auto* other = new QLineEdit();
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(editor);
    layout->addWidget(other);
    show_and_wait(&window);
    // The window is activated and awaited before focus is moved, so that setFocus and the later
    // focus-out really reach the field and the end-of-edit callbacks can fire.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, tavex::testing::kPatienceMs));

    EXPECT_EQ(editor->value(), Value("abc"));
    editor->set_value("xyz");
    EXPECT_EQ(editor->text_editor->text(), "xyz");
    EXPECT_TRUE(calls.empty());

    editor->text_editor->setFocus();
    QTest::keyClick(editor->text_editor, Qt::Key_Return);
    EXPECT_EQ(calls, std::vector<std::string>{"xyz"});
    QTest::keyClicks(editor->text_editor, "1");
    other->setFocus();  // focus leaves the field
    EXPECT_EQ(calls, (std::vector<std::string>{"xyz", "xyz1"}));

    // A non-editable row takes no keyboard focus, so no edit can start in it, yet set_value still
    // replaces its text.
    TextEditorItem fixed("f", "v", {.editable = false});
    EXPECT_EQ(fixed.text_editor->focusPolicy(), Qt::NoFocus);
    fixed.set_value("w");
    EXPECT_EQ(fixed.value(), Value("w"));
}

// ---------------------------------------------------------------------------------------------

using ToolSlider = GuiTest;

// min_val is the grid's first point, steps the number of whole steps from it that stay within the
// top (2 + 2 × 3 = 8), and the slider's maximum is one more than steps so the last position can
// stand for the bound 10. Position 1 is the initial 5, and setting it up calls nothing back.
TEST_F(ToolSlider, TheGridStartsOnTheInitialValue) {
    // value 5 in [0, 10] by 3: the grid is 2, 5, 8, and one more position shows the bound.
    Calls calls;
    SliderItem s("k", 5, 0, 10, 3, {.callback = calls.callback()});
    EXPECT_DOUBLE_EQ(s.min_val, 2);
    EXPECT_EQ(s.steps, 2);
    EXPECT_EQ(s.slider->maximum(), 3);
    EXPECT_DOUBLE_EQ(s.spinbox->minimum(), 2);
    EXPECT_DOUBLE_EQ(s.spinbox->maximum(), 10);
    EXPECT_EQ(s.slider->value(), 1);
    EXPECT_TRUE(calls.values.empty());
    for (auto [position, value] :
         std::vector<std::pair<int, int>>{{0, 2}, {2, 8}, {3, 10}, {1, 5}}) {
        s.slider->setValue(position);
        EXPECT_EQ(s.value(), Value(value)) << position;
        EXPECT_TRUE(s.value().is_int());
    }
    EXPECT_EQ(calls.values, (std::vector<Value>{2, 8, 10, 5}));  // one per move
    s.spinbox->setValue(9);  // truncated onto position 2, not rounded to 3
    EXPECT_EQ(s.slider->value(), 2);
    // The spinbox value is not snapped to the grid: 9 is announced as is, while the slider only
    // shows position 2 because (9 − 2) / 3 = 2.33 is cut down.
    EXPECT_EQ(calls.values.back(), Value(9));

    // With value 4 in [0, 10] by 2 the grid starts on the lower bound 0 and five steps end exactly
    // on 10; setting position 6 reads the bound 10.
    SliderItem whole("k", 4, 0, 10, 2);
    EXPECT_DOUBLE_EQ(whole.min_val, 0);
    EXPECT_EQ(whole.steps, 5);
    whole.slider->setValue(6);
    EXPECT_EQ(whole.value(), Value(10));
}

TEST_F(ToolSlider, WritesAreClampedRoundedAndAnnouncedOnChange) {
    EXPECT_EQ(SliderItem("k", 15, 0, 10, 1).value(), Value(10));
    EXPECT_EQ(SliderItem("k", -3, 0, 10, 1).value(), Value(0));

    Calls calls;
    SliderItem s("k", 1, 0, 5, 0.25, {.decimals = 2, .callback = calls.callback()});
    s.set_value(1);
    EXPECT_TRUE(calls.values.empty());
    s.set_value(1.25);
    EXPECT_EQ(calls.values, std::vector<Value>{1.25});
    EXPECT_TRUE(s.value().is_float());
    EXPECT_EQ(s.slider->value(), 5);
    s.set_value(99);
    EXPECT_EQ(calls.values.back(), Value(5.0));

    EXPECT_THROW(SliderItem("k", 1, 0, 5, 0), tavex::ZeroDivisionError);
    EXPECT_THROW(SliderItem("k", 1, 0, 5, 1e-12), tavex::OverflowError);
}

// ---------------------------------------------------------------------------------------------

using ToolArrays = GuiTest;

std::vector<QString> texts(const ArrayTypeItem& item) {
    std::vector<QString> out;
    for (QLineEdit* field : item.inputs) out.push_back(field->text());
    return out;
}

// Ints show as plain digits and floats with two decimals unless a format is given, and a list of
// formats applies one per element. With "%.2f" on an Int item, 1.5 is first made the int 1 and
// then shown as "1.00". An empty array or a format list of another length fails with the messages
// checked below, and one format holding two conversions for a single element throws TypeError.
TEST_F(ToolArrays, FieldsShowTheElementsThroughTheirPatterns) {
    EXPECT_EQ(texts(ArrayTypeItem("a", {1, 2, 3}, ElementType::Int)),
              (std::vector<QString>{"1", "2", "3"}));
    EXPECT_EQ(texts(ArrayTypeItem("a", {1, 2, 3}, ElementType::Float)),
              (std::vector<QString>{"1.00", "2.00", "3.00"}));
    EXPECT_EQ(texts(ArrayTypeItem("a", {1, 2, 3}, ElementType::Float, {.format = "%.1f"})),
              (std::vector<QString>{"1.0", "2.0", "3.0"}));
    ArrayTypeItem cut("a", {1.5, 2}, ElementType::Int,
                      {.format = std::vector<std::string>{"%.2f", "%d"}});
    EXPECT_EQ(texts(cut), (std::vector<QString>{"1.00", "2"}));  // the element is made an int first
    EXPECT_EQ(cut.value(), Value::list({1.5, 2}));               // but kept as given

    try {
        ArrayTypeItem("a", {}, ElementType::Int);
        FAIL();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "Array length must be greater than 0");
    }
    try {
        ArrayTypeItem("a", {1, 2, 3}, ElementType::Int,
                      {.format = std::vector<std::string>{"%d", "%d"}});
        FAIL();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "Format length must be equal to value length");
    }
    EXPECT_THROW(ArrayTypeItem("a", {1}, ElementType::Int, {.format = "%d %d"}), tavex::TypeError);

    // editable false makes each field read-only, horizontal false stacks the fields vertically,
    // and show_label false leaves the inputs layout as the box's only entry, with stretch 5.
    ArrayTypeItem plain("a", {1}, ElementType::Int,
                        {.editable = false, .horizontal = false, .show_label = false});
    EXPECT_TRUE(plain.inputs[0]->isReadOnly());
    EXPECT_NE(qobject_cast<QVBoxLayout*>(plain.inputs_layout), nullptr);
    ASSERT_EQ(plain.box->count(), 1);
    EXPECT_EQ(plain.box->stretch(0), 5);
}

TEST_F(ToolArrays, EditsAndWritesReplaceElements) {
    // The default locale is shared by the whole process, so the end of the test sets it back to C;
    // otherwise later tests would run under German.
    QLocale::setDefault(QLocale(QLocale::German));  // numbers are still read with a point
    Calls calls;
    auto owned = std::make_unique<ArrayTypeItem>("a", NumberTuple{1, 2.5, 3}, ElementType::Float,
                                                 ArrayOptions{.callback = calls.callback()});
    ArrayTypeItem& item = *owned;
    show_and_wait(&item);
    QLineEdit* field = item.inputs[1];
    field->setFocus();
    field->selectAll();
    // Replacing the text of field 1 with 7.5 and pressing Return replaces element 1 and announces
    // the whole array once as [1, 7.5, 3]; a second Return with the same element calls nothing.
    QTest::keyClicks(field, "7.5");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(calls.values, std::vector<Value>{Value::list({1, 7.5, 3})});
    EXPECT_EQ(field->text(), "7.5");  // not re-formatted
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(calls.values.size(), 1u);

    item.inputs[0]->setText("typed");  // a field whose element does not change is left alone
    // The extra element 100 is dropped and only element 1 changes, 2.5 to 9, so only its field is
    // rewritten as "9.00" while field 0 keeps its hand-typed text.
    item.set_value(Value::list({1, 9, 3, 100}));
    EXPECT_EQ(texts(item), (std::vector<QString>{"typed", "9.00", "3.00"}));
    EXPECT_EQ(calls.values.back(), Value::list({1, 9, 3}));
    item.set_value(Value::tuple({1, 9, 3}));  // nothing differs: still announced once
    EXPECT_EQ(calls.values.size(), 3u);

    // A list shorter than the item throws IndexError before any element is written, so both the
    // value and the call count stay as they were.
    EXPECT_THROW(item.set_value(Value::list({4, 4})), tavex::IndexError);
    EXPECT_EQ(item.value(), Value::list({1, 9, 3}));
    EXPECT_EQ(calls.values.size(), 3u);

    // Torn down in the middle of an edit: the field's last focus loss reaches nothing.
    QTest::keyClicks(field, "1");
    owned.reset();
    EXPECT_EQ(calls.values.size(), 3u);
    QLocale::setDefault(QLocale::c());
}

// ---------------------------------------------------------------------------------------------

using ToolPathSelectors = GuiTest;

// Each selector takes its path from a replaceable dialog function, called with the parent widget
// and a caption and returning the chosen path. The first click, before any answer is set, and a
// choice equal to the shown path call nothing back; a new path is taken over and announced.
// Directories are asked for with "Select Directory", files with "Select Path", and set_value
// announces even an unchanged path.
TEST_F(ToolPathSelectors, OnlyANewChoiceIsTakenOver) {
    std::vector<std::string> calls;
    std::vector<std::string> captions;
    std::string answer;
    auto dialog = [&](QWidget*, const std::string& caption) {
        captions.push_back(caption);
        return answer;
    };
    DirectorySelectItem dir("out", "/tmp", [&](const std::string& p) { calls.push_back(p); });
    dir.dialog = dialog;
    PathSelectItem file("in", "", [&](const std::string& p) { calls.push_back(p); });
    file.dialog = dialog;
    EXPECT_EQ(file.value(), Value(""));
    EXPECT_EQ(dir.text_editor->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(dir.path_button->width(), 30);

    dir.path_button->click();  // cancelled
    answer = "/tmp";
    dir.path_button->click();  // the path already shown
    EXPECT_TRUE(calls.empty());
    answer = "/var";
    dir.path_button->click();
    answer = "/etc/hosts";
    file.path_button->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"/var", "/etc/hosts"}));
    EXPECT_EQ(captions, (std::vector<std::string>{"Select Directory", "Select Directory",
                                                  "Select Directory", "Select Path"}));
    dir.set_value("/var");  // a write always announces
    EXPECT_EQ(calls.back(), "/var");
    EXPECT_EQ(calls.size(), 3u);

    const QStyle* style = dir.style();
    EXPECT_EQ(file.path_button->icon().pixmap(16).toImage(),
              style->standardIcon(QStyle::SP_FileIcon).pixmap(16).toImage());
    EXPECT_EQ(dir.path_button->icon().pixmap(16).toImage(),
              style->standardIcon(QStyle::SP_DirOpenIcon).pixmap(16).toImage());
}

// Without a replaced dialog, select_path opens a modal QFileDialog. The zero-delay timer only
// fires once that dialog's event loop runs, so it can read the title, see that DontUseNativeDialog
// is set and reject it; a rejected dialog leaves the path unchanged.
TEST_F(ToolPathSelectors, TheFileDialogIsQtsOwn) {
    PathSelectItem file("in", "");
    QString title;
    bool native = true;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        dialog->reject();
    });
    file.select_path();
    EXPECT_EQ(title, "Select Path");
    EXPECT_FALSE(native);
    EXPECT_EQ(file.value(), Value(""));
}

// ---------------------------------------------------------------------------------------------

using ToolImageView = GuiTest;

tavex::NdArray image(int rows, int cols, int channels = 3) {
    return tavex::NdArray(tavex::DType::U8, {rows, cols, channels});
}

// img_size reads (width, height) and the requested box here is 400 × 300: a 480 × 640 picture
// fills it as 400 × 300, while a 640 × 480 one is bound by the height, 300 × 480 / 640 = 225 wide.
// Without auto_scale, resizing the widget keeps the picture size.
TEST_F(ToolImageView, PicturesAreFittedIntoTheBox) {
    ImageViewItem view({.auto_scale = false});
    EXPECT_EQ(view.value(), Value());
    view.setData(image(480, 640));
    EXPECT_EQ(view.img_size(), std::make_pair(400, 300));
    EXPECT_EQ(view.pixmap().size(), QSize(400, 300));
    view.setData(image(640, 480));
    EXPECT_EQ(view.img_size(), std::make_pair(225, 300));
    // Each picture is fitted into the requested box, not into the one before it, so that
    // alternating shapes do not shrink the picture frame by frame.
    view.setData(image(480, 640));
    EXPECT_EQ(view.img_size(), std::make_pair(400, 300));
    view.resize(452, 700);
    EXPECT_EQ(view.img_size(), std::make_pair(400, 300));  // no automatic scaling

    // With auto_scale the box follows the widget: resizing to 452 × 700 gives a 450 × 600 box, and
    // the 640 × 480 picture fits it exactly since 480 × 600 / 640 = 450.
    ImageViewItem scaled;
    scaled.resize(100, 100);
    show_and_wait(&scaled);  // a resize before any image draws nothing
    EXPECT_TRUE(scaled.pixmap().isNull());
    scaled.setData(image(640, 480));
    EXPECT_EQ(scaled.img_size(), std::make_pair(225, 300));
    scaled.resize(452, 700);
    QApplication::processEvents();
    EXPECT_EQ(scaled.box_size(), std::make_pair(450, 600));
    EXPECT_EQ(scaled.img_size(), std::make_pair(450, 600));
}

// Channel 0 of every pixel is 255, so "rgb" reads it as red and "bgr" as blue. A grey picture,
// whether shaped (4, 4, 1) or (4, 4), shows its value in all three colours.
TEST_F(ToolImageView, ChannelsFollowTheFormatAndValuesAreCastNotScaled) {
    tavex::NdArray red = image(4, 4);
    for (std::size_t i = 0; i < red.size(); i += 3) red.ptr<uint8_t>()[i] = 255;  // (255, 0, 0)
    struct Case {
        std::string format;
        QColor expected;
    };
    for (const Case& c : {Case{"rgb", QColor(255, 0, 0)}, Case{"bgr", QColor(0, 0, 255)}}) {
        ImageViewItem view(
            {.img = red, .img_size = {4, 4}, .auto_scale = false, .img_format = c.format});
        EXPECT_EQ(view.pixmap().toImage().pixelColor(2, 2), c.expected) << c.format;
    }

    ImageViewItem grey({.img_size = {4, 4}, .auto_scale = false});
    for (const tavex::NdArray& g : {image(4, 4, 1), tavex::NdArray(tavex::DType::U8, {4, 4})}) {
        tavex::NdArray filled = g.clone();
        for (std::size_t i = 0; i < filled.size(); ++i) filled.ptr<uint8_t>()[i] = 90;
        grey.setData(filled);
        EXPECT_EQ(grey.pixmap().toImage().pixelColor(1, 1), QColor(90, 90, 90));
    }

    // 0.9 and 200.7 become 0 and 200; the stored image is the item's own copy.
    tavex::NdArray floats = tavex::NdArray::from_vector<float>({2, 2}, {0.9f, 200.7f, 3.2f, 1.0f});
    // setData with None keeps the stored picture, and a four-channel picture throws ValueError and
    // keeps it as well.
    ImageViewItem view({.img = floats, .auto_scale = false});
    const Value stored = view.value();
    ASSERT_TRUE(stored.is_array());
    EXPECT_EQ(stored.as_array().dtype(), tavex::DType::U8);
    floats.ptr<float>()[1] = 7.0f;
    EXPECT_EQ(view.value().as_array().at_flat(1), 200);
    EXPECT_EQ(view.value().as_array().at_flat(0), 0);
    view.setData(Value());  // None: nothing changes
    EXPECT_EQ(view.value(), stored);
    EXPECT_THROW(view.setData(image(2, 2, 4)), tavex::ValueError);
    EXPECT_EQ(view.value(), stored);

    // Format names are matched exactly as given, so the uppercase "RGB" is not a known key and
    // throws KeyError.
    EXPECT_THROW(ImageViewItem({.img_format = "RGB"}), tavex::KeyError);
}

}  // namespace
}  // namespace rova::toolbox
