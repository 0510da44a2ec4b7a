// The layout helpers and the value widgets of the Qt widget kit.
#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <memory>

#include "../support/gui_test_support.h"
#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {
namespace {

using tavex::Value;
using tavex::testing::GuiTest;
using tavex::testing::pixel_at;
using tavex::testing::render;
using tavex::testing::show_and_wait;

using KitSetup = GuiTest;

// ensure_application creates the application once and returns the same instance afterwards, with
// the Fusion style applied.
TEST_F(KitSetup, TheApplicationIsReusedAndStyledFusion) {
    QApplication* app = ensure_application();
    EXPECT_EQ(ensure_application(), app);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
}

using LayoutHelpers = GuiTest;

// With only a parent, create_layout installs an empty vertical box with no margins or spacing on
// it.
TEST_F(LayoutHelpers, CreateLayoutBuildsTheBoxInOneCall) {
    QWidget parent;
    QBoxLayout* bare = create_layout(&parent);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(bare), nullptr);
    EXPECT_EQ(parent.layout(), bare);
    EXPECT_EQ(bare->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(bare->spacing(), 0);
    EXPECT_EQ(bare->count(), 0);

    // Only exactly "v" is vertical; missing stretch factors are 0, extra ones are ignored.
    QWidget host;
    auto* a = new QWidget(&host);
    auto* b = new QWidget(&host);
    auto* c = new QWidget(&host);
    // Widgets are added in the given order, each with the stretch factor at its position.
    QBoxLayout* row = create_layout(&host, {.type = "V",
                                            .widgets = {a, b, c},
                                            .stretchs = {1, 2},
                                            .content_margins = {1, 2, 3, 4},
                                            .spacing = 7});
    EXPECT_NE(qobject_cast<QHBoxLayout*>(row), nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(1, 2, 3, 4));
    EXPECT_EQ(row->spacing(), 7);
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->itemAt(0)->widget(), a);
    EXPECT_EQ(row->stretch(0), 1);
    EXPECT_EQ(row->stretch(1), 2);
    EXPECT_EQ(row->stretch(2), 0);

    QWidget single;
    auto* only = new QWidget(&single);
    // Only the first of the three factors has a widget to apply to.
    QBoxLayout* extra = create_layout(&single, {.widgets = {only}, .stretchs = {4, 5, 6}});
    EXPECT_EQ(extra->count(), 1);
    EXPECT_EQ(extra->stretch(0), 4);

    // With a null parent the layout belongs to no widget, so the test owns and deletes it.
    std::unique_ptr<QBoxLayout> loose(create_layout(nullptr, {.type = "h"}));
    EXPECT_EQ(loose->parentWidget(), nullptr);
    // Stretch factors with no widgets add nothing.
    EXPECT_EQ(std::unique_ptr<QBoxLayout>(create_layout(nullptr, {.stretchs = {1, 2}}))->count(),
              0);

    QWidget refused;
    // A null widget raises ValueError before the layout is installed, so the parent stays without
    // one.
    EXPECT_THROW(create_layout(&refused, {.widgets = {nullptr}}), tavex::ValueError);
    EXPECT_EQ(refused.layout(), nullptr);
}

// add_line puts a sunken QFrame into the layout, parented to the layout's widget: "h" gives a
// horizontal line, "v" a vertical one and any other text a frame with no shape.
TEST_F(LayoutHelpers, AddLineAddsASunkenFrameOfTheGivenDirection) {
    struct Case {
        const char* type;
        QFrame::Shape shape;
    };
    for (const Case& c :
         {Case{"h", QFrame::HLine}, Case{"v", QFrame::VLine}, Case{"x", QFrame::NoFrame}}) {
        QWidget host;
        QBoxLayout* layout = create_layout(&host);
        add_line(layout, c.type);
        ASSERT_EQ(layout->count(), 1) << c.type;
        auto* line = qobject_cast<QFrame*>(layout->itemAt(0)->widget());
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->parentWidget(), &host);
        EXPECT_EQ(line->frameShape(), c.shape) << c.type;
        EXPECT_EQ(line->frameShadow(), QFrame::Sunken);
    }
    // A null layout raises ValueError.
    EXPECT_THROW(add_line(nullptr), tavex::ValueError);
}

// ---------------------------------------------------------------------------------------------

using ParamSlider = GuiTest;

// val2idx divides by the step and sends halves to the even index: 0.5 and -0.5 go to 0, 1.5 and
// 2.5 to 2. Other values round to nearest, and 25 is not limited to the slider's range.
TEST_F(ParamSlider, ValueToIndexRoundsHalfToEven) {
    // After the name come the initial value, minimum, maximum and step.
    QParamSlider unit(nullptr, "k", 0, 0, 10, 1);
    const std::vector<std::pair<double, long long>> unit_cases = {
        {0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {3.4, 3}, {-1.6, -2}, {25, 25}};
    for (const auto& [val, idx] : unit_cases) EXPECT_EQ(unit.val2idx(val), idx) << val;
    QParamSlider twos(nullptr, "k", 0, 0, 10, -2);  // a negative step counts as its size
    EXPECT_EQ(twos.step, 2);
    // With step 2, 1 / 2 = 0.5 goes to 0, while 3 / 2 = 1.5 and 5 / 2 = 2.5 both go to 2;
    // idx2val(3) = 3 x 2 = 6, and the slider's last position is 10 / 2 = 5.
    EXPECT_EQ(twos.val2idx(1), 0);
    EXPECT_EQ(twos.val2idx(3), 2);
    EXPECT_EQ(twos.val2idx(5), 2);
    EXPECT_EQ(twos.idx2val(3), 6);
    EXPECT_EQ(twos.slider->maximum(), 5);
}

TEST_F(ParamSlider, TheSliderRangeIsTheTruncatedNumberOfSteps) {
    QParamSlider tenths(nullptr, "k", 0, 0, 0.3, 0.1, "float");  // 0.3 / 0.1 = 2.9999999999999996
    EXPECT_EQ(tenths.slider->maximum(), 2);
    EXPECT_DOUBLE_EQ(tenths.spinbox->maximum(), 0.3);
    // From position 0, 0.3 moves the slider to its last position, 2, which puts the box on 0.2;
    // from position 2 the box keeps the 0.3 it accepts.
    tenths.setValue(0.3);
    EXPECT_EQ(tenths.index(), 2);
    EXPECT_DOUBLE_EQ(tenths.value().as_float(), 0.2);
    tenths.setValue(0.3);
    EXPECT_DOUBLE_EQ(tenths.value().as_float(), 0.3);

    // A minimum of 5 above a maximum of 1 leaves the slider the single position 0 rather than a
    // negative range.
    QParamSlider reversed(nullptr, "k", 0, 5, 1, 1);
    EXPECT_EQ(reversed.slider->minimum(), 0);
    EXPECT_EQ(reversed.slider->maximum(), 0);
}

TEST_F(ParamSlider, OnlyAChangeOfPositionIsAnnounced) {
    QParamSlider s(nullptr, "gain", 0, 0, 1, 0.1, "float");
    QSignalSpy spy(&s, &QParamSlider::sigValueChanged);
    s.setValue(0.37);  // position 4: the box moves onto the step grid
    EXPECT_EQ(s.index(), 4);
    // The box shows three decimals, and a float parameter keeps a float value.
    EXPECT_EQ(s.spinbox->text(), "0.400");
    EXPECT_EQ(s.value(), Value(0.4));
    EXPECT_TRUE(s.value().is_float());
    EXPECT_EQ(spy.count(), 1);
    s.setValue(0.43);  // still position 4: kept off the grid, silently
    EXPECT_EQ(s.index(), 4);
    EXPECT_EQ(s.spinbox->text(), "0.430");
    EXPECT_EQ(s.value(), Value(0.43));
    EXPECT_EQ(spy.count(), 1);
    // Moving the slider itself puts 7 x 0.1 in the box and is announced.
    s.slider->setValue(7);
    EXPECT_EQ(s.value(), Value(0.7));
    EXPECT_EQ(spy.count(), 2);
    s.setValue(5.0);  // bounded by the box and the slider
    EXPECT_EQ(s.value(), Value(1.0));
    EXPECT_EQ(s.index(), 10);

    // Built with 0.37, the slider sits at round(3.7) = 4, while the box keeps the given 0.37.
    QParamSlider built(nullptr, "gain", 0.37, 0, 1, 0.1, "float");
    EXPECT_EQ(built.index(), 4);
    EXPECT_EQ(built.value(), Value(0.37));
}

TEST_F(ParamSlider, AnIntegerParameterWithAHalfStepSettlesOnTheRoundedPosition) {
    QParamSlider s(nullptr, "n", 0, 0, 10, 0.5);  // "int": the box shows no decimals
    EXPECT_EQ(s.spinbox->decimals(), 0);
    QSignalSpy spy(&s, &QParamSlider::sigValueChanged);
    // Position 3 is 1.5, which the box rounds to 2 = position 4: the inner move is announced too.
    s.slider->setValue(3);
    EXPECT_EQ(s.index(), 4);
    EXPECT_EQ(s.value(), Value(2));
    EXPECT_TRUE(s.value().is_int());
    // One announcement is for position 3, the other for the move to 4 caused by the rounded box
    // value.
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(ParamSlider, RefusesStepsASliderCannotHold) {
    // A step of 0 cannot divide the range.
    EXPECT_THROW(QParamSlider(nullptr, "k", 0, 0, 1, 0), tavex::ZeroDivisionError);
    // A step of 1e-12 over a range of 1 would need about 1e12 slider positions, more than the
    // slider can hold.
    EXPECT_THROW(QParamSlider(nullptr, "k", 0, 0, 1, 1e-12), tavex::OverflowError);
    // Values far outside the range are bounded, not undefined.
    QParamSlider s(nullptr, "k", 1e300, 0, 10, 1);
    // 1e300 is limited to the last position, 10.
    EXPECT_EQ(s.index(), 10);
    // -1e300 / 1 has no long long value, so the result saturates at LLONG_MIN.
    EXPECT_EQ(s.val2idx(-1e300), LLONG_MIN);
}

// ---------------------------------------------------------------------------------------------

using Selectors = GuiTest;

// The second argument becomes name_label's caption, the third the initial location.
TEST_F(Selectors, TheDialogChangesTheValueOnlyForANewLocation) {
    QPathSelector path(nullptr, "file", "a");
    EXPECT_EQ(path.value(), Value("a"));
    EXPECT_EQ(path.name_label->text(), "file");
    EXPECT_EQ(path.path_button->text(), "...");
    EXPECT_EQ(path.path_button->minimumWidth(), 30);
    EXPECT_EQ(path.path_button->maximumWidth(), 30);
    EXPECT_EQ(path.maximumWidth(), 450);

    std::string answer;
    std::vector<std::string> captions;
    // Replacing dialog lets the test answer in place of the file dialog; it receives the selector
    // as parent and the caption.
    path.dialog = [&](QWidget* parent, const std::string& caption) {
        EXPECT_EQ(parent, &path);
        captions.push_back(caption);
        return answer;
    };
    QSignalSpy spy(&path, &LocationSelector::sigValueChanged);
    answer = "";  // cancelled
    QTest::mouseClick(path.path_button, Qt::LeftButton);
    answer = "a";  // the same location
    QTest::mouseClick(path.path_button, Qt::LeftButton);
    // Neither the empty answer nor the unchanged "a" counts as a change.
    EXPECT_EQ(spy.count(), 0);
    answer = "/data/b.mp4";
    QTest::mouseClick(path.path_button, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(path.value(), Value("/data/b.mp4"));
    // The caption is passed on every click, cancelled ones included.
    EXPECT_EQ(captions, std::vector<std::string>(3, "Select Path"));

    QDirectorySelector dir(nullptr, "folder", "");
    dir.dialog = [&](QWidget*, const std::string& caption) {
        captions.push_back(caption);
        return std::string("/data");
    };
    // select_path can be called directly, and the directory selector asks with its own caption.
    dir.select_path();
    EXPECT_EQ(captions.back(), "Select Directory");
    EXPECT_EQ(dir.value(), Value("/data"));
}

// Pressing Return in the editor announces the value even though the text did not change.
TEST_F(Selectors, ReturnAlwaysAnnouncesAndOnlyThePathSetterDoes) {
    QPathSelector path(nullptr, "file", "a");
    QSignalSpy path_spy(&path, &LocationSelector::sigValueChanged);
    QTest::keyClick(path.path_editor, Qt::Key_Return);  // unchanged text
    EXPECT_EQ(path_spy.count(), 1);
    // setValue on a path selector announces only a different value.
    path.setValue("a");
    EXPECT_EQ(path_spy.count(), 1);
    path.setValue("b");
    EXPECT_EQ(path_spy.count(), 2);
    EXPECT_EQ(path.value(), Value("b"));

    QDirectorySelector dir(nullptr, "folder", "a");
    QSignalSpy dir_spy(&dir, &LocationSelector::sigValueChanged);
    // The directory selector's setValue updates the editor text silently.
    dir.setValue("b");
    EXPECT_EQ(dir.dir_editor->text(), "b");
    EXPECT_EQ(dir_spy.count(), 0);
    // A non-string value raises TypeError.
    EXPECT_THROW(dir.setValue(3), tavex::TypeError);
}

// The real dialog: Qt's own, in folder mode without ShowDirsOnly; rejecting it changes nothing.
TEST_F(Selectors, TheDirectoryDialogIsQtsOwnAndCancelKeepsTheValue) {
    // The dialog runs its own event loop inside select_path, so a timer polling every 10 ms is how
    // the test reaches it: the callback waits until a QFileDialog is the active modal widget,
    // checks it and rejects it.
    QDirectorySelector dir(nullptr, "folder", "/keep");
    QSignalSpy spy(&dir, &LocationSelector::sigValueChanged);
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        seen = true;
        EXPECT_EQ(dialog->windowTitle(), "Select Directory");
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_FALSE(dialog->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        dialog->reject();
    });
    poll.start(10);
    // Returns once the timer callback has rejected the dialog.
    dir.select_path();
    poll.stop();
    // seen proves the checks inside the callback actually ran.
    EXPECT_TRUE(seen);
    EXPECT_EQ(dir.value(), Value("/keep"));
    EXPECT_EQ(spy.count(), 0);
}

// ---------------------------------------------------------------------------------------------

using SmallWidgets = GuiTest;

// Without a fourth argument the editor takes no focus and setValue changes the text silently.
TEST_F(SmallWidgets, TextEditorAnnouncesReturnOnlyWhenEditable) {
    QTextEditor fixed(nullptr, "name", "x");
    EXPECT_EQ(fixed.text_editor->focusPolicy(), Qt::NoFocus);
    QSignalSpy fixed_spy(&fixed, &QTextEditor::sigValueChanged);
    fixed.setValue("abc");
    EXPECT_EQ(fixed.value(), Value("abc"));
    EXPECT_EQ(fixed_spy.count(), 0);

    // With it the field is editable: typed characters append to "x" without an announcement, and
    // each Return announces, even twice for the same text.
    QTextEditor field(nullptr, "name", "x", true);
    EXPECT_NE(field.text_editor->focusPolicy(), Qt::NoFocus);
    QSignalSpy spy(&field, &QTextEditor::sigValueChanged);
    QTest::keyClicks(field.text_editor, "yz");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(field.value(), Value("xyz"));
    QTest::keyClick(field.text_editor, Qt::Key_Return);
    QTest::keyClick(field.text_editor, Qt::Key_Return);
    EXPECT_EQ(spy.count(), 2);
    // The text editor shares the 450 width limit of the selectors.
    EXPECT_EQ(field.maximumWidth(), 450);
}

// setValue announces only a change of current item; an unknown item is ignored and the value
// stays.
TEST_F(SmallWidgets, OptionSelectorAnnouncesEachChangeOfItsCurrentItem) {
    QOptionSelector options(nullptr, "mode", {"a", "b", "c"});
    EXPECT_EQ(options.value(), Value("a"));
    EXPECT_EQ(options.currentIndex(), 0);
    QSignalSpy spy(&options, &QOptionSelector::sigValueChanged);
    options.setValue("c");
    EXPECT_EQ(options.currentIndex(), 2);
    EXPECT_EQ(spy.count(), 1);
    options.setValue("c");
    options.setValue("z");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(options.value(), Value("c"));

    struct Case {
        std::vector<std::string> before, items;
        const char* current;  // made current before the update
        const char* after;
        int emitted;
    };
    // In these cases updateItems leaves the first new item current, or nothing for an empty list,
    // whatever was current before; clearing a non-empty list is announced once and the first new
    // item once more.
    const std::vector<Case> cases = {
        {{"a", "b"}, {"b", "x"}, "b", "b", 2},
        {{"a", "b"}, {"x", "b"}, "b", "x", 2},
        {{"a", "b"}, {}, "b", "", 1},
        {{}, {"q"}, "", "q", 1},
    };
    for (const Case& c : cases) {
        QOptionSelector o(nullptr, "mode", c.before);
        o.setValue(c.current);
        QSignalSpy s(&o, &QOptionSelector::sigValueChanged);
        o.updateItems(c.items);
        EXPECT_EQ(o.value(), Value(c.after)) << c.after;
        EXPECT_EQ(s.count(), c.emitted) << c.after;
    }
    // An empty selector reports an empty string and index -1.
    QOptionSelector empty(nullptr, "mode", {});
    EXPECT_EQ(empty.value(), Value(""));
    EXPECT_EQ(empty.currentIndex(), -1);
}

// The widget is w + 55 wide and 25 high, w being the caption's width; at x = w + 20, right of the
// caption, a true value shows green.
TEST_F(SmallWidgets, StatusLampPaintsItsColourAndRepaintsOnlyOnAChange) {
    QStatusViewer lamp(nullptr, "abc", true);
    const int w = QFontMetrics(lamp.font()).horizontalAdvance("abc");
    EXPECT_EQ(lamp.text_width, w);
    EXPECT_EQ(lamp.size(), QSize(w + 55, 25));
    EXPECT_EQ(pixel_at(render(&lamp), w + 20, 12), QColor(0, 200, 0));

    show_and_wait(&lamp);
    int paints = 0;
    struct PaintCounter : QObject {
        int* count;
        explicit PaintCounter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++*count;
            return false;
        }
    } counter(&paints);
    // Paints from showing are processed before the filter goes in, so the count starts from here.
    QCoreApplication::processEvents();  // the paints of showing it
    lamp.installEventFilter(&counter);
    lamp.setValue(1);  // equal to true: nothing stored, nothing repainted
    // The wait gives any scheduled repaint time to arrive before the count is checked.
    QTest::qWait(30);
    EXPECT_EQ(paints, 0);
    EXPECT_EQ(lamp.value(), Value(true));
    EXPECT_TRUE(lamp.value().is_bool());
    // 0 differs from true, so it is stored as given, an int, and the lamp repaints red.
    lamp.setValue(0);
    QTRY_VERIFY_WITH_TIMEOUT(paints >= 1, tavex::testing::kPatienceMs);
    EXPECT_EQ(lamp.value(), Value(0));
    EXPECT_TRUE(lamp.value().is_int());
    EXPECT_EQ(pixel_at(render(&lamp), w + 20, 12), QColor(200, 0, 0));
    // Right of the lamp nothing is drawn.
    EXPECT_EQ(pixel_at(render(&lamp), w + 40, 12), lamp.palette().color(QPalette::Window));
}

// The check box keeps Qt's unlimited maximum width, and setting it from code does not emit
// clicked.
TEST_F(SmallWidgets, CheckBoxAndPushButtonValuesAreTheirCheckedState) {
    QCheckBox box(nullptr, "flag", true);
    EXPECT_TRUE(box.isChecked());
    EXPECT_EQ(box.text(), "flag");
    EXPECT_EQ(box.maximumWidth(), QWIDGETSIZE_MAX);
    QSignalSpy clicked(&box, &::QCheckBox::clicked);
    box.setValue(false);
    EXPECT_EQ(box.value(), Value(false));
    EXPECT_EQ(clicked.count(), 0);

    // A plain button is not checkable, so setValue(true) leaves its value false.
    QPushButton plain(nullptr, "go");
    EXPECT_FALSE(plain.isCheckable());
    plain.setValue(true);
    EXPECT_EQ(plain.value(), Value(false));
    EXPECT_EQ(plain.maximumWidth(), 450);
    // With both further arguments true the button is checkable and starts checked; with the last
    // false it starts unchecked.
    QPushButton pressed(nullptr, "rec", true, true);
    EXPECT_TRUE(pressed.isChecked());
    QPushButton ignored(nullptr, "rec", true, false);
    EXPECT_FALSE(ignored.isChecked());
}

// ---------------------------------------------------------------------------------------------

using CheckList = GuiTest;

// Buttons are looked up in box_group by id, the ids being the items' positions.
QAbstractButton* box_at(QCheckList& list, int id) { return list.box_group->button(id); }

// Exclusive mode is the default: the boxes sit in a row and the value is the checked position as
// an int.
TEST_F(CheckList, ExclusiveClicksSelectOneIdAndEachClickIsAnnounced) {
    QCheckList list(nullptr, {"B", "G", "R"});
    show_and_wait(&list);
    EXPECT_NE(qobject_cast<QHBoxLayout*>(list.box), nullptr);
    EXPECT_EQ(list.value(), Value(0));
    EXPECT_EQ(list.checked_name(), "B");
    QSignalSpy spy(&list, &QCheckList::sigValueChanged);
    QTest::mouseClick(box_at(list, 2), Qt::LeftButton);
    EXPECT_EQ(list.value(), Value(2));
    QTest::mouseClick(box_at(list, 2), Qt::LeftButton);  // stays checked, announced again
    EXPECT_EQ(list.value(), Value(2));
    EXPECT_EQ(spy.count(), 2);
    // setValue moves the check without announcing it.
    list.setValue(1);
    EXPECT_TRUE(box_at(list, 1)->isChecked());
    EXPECT_FALSE(box_at(list, 2)->isChecked());
    EXPECT_EQ(list.checked_name(), "G");
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(CheckList, NonExclusiveValueListsTheCheckedPositions) {
    // Non-exclusive mode with "v" stacks the boxes vertically with margins 10, 10, 0, 0; the value
    // lists the checked positions in ascending order.
    QCheckList list(nullptr, {"a", "b", "c"}, 0, "v", false);
    show_and_wait(&list);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(list.box), nullptr);
    EXPECT_EQ(list.box->contentsMargins(), QMargins(10, 10, 0, 0));
    QSignalSpy spy(&list, &QCheckList::sigValueChanged);
    auto positions = [](std::vector<Value> v) { return Value::list(std::move(v)); };
    EXPECT_EQ(list.value(), positions({0}));
    // Each click toggles one box and is announced.
    QTest::mouseClick(box_at(list, 2), Qt::LeftButton);
    EXPECT_EQ(list.value(), positions({0, 2}));
    QTest::mouseClick(box_at(list, 0), Qt::LeftButton);
    EXPECT_EQ(list.value(), positions({2}));
    QTest::mouseClick(box_at(list, 2), Qt::LeftButton);
    EXPECT_EQ(list.value(), positions({}));
    EXPECT_EQ(spy.count(), 3);
    // With nothing checked in non-exclusive mode, checked_name raises RuntimeError.
    EXPECT_THROW(list.checked_name(), tavex::RuntimeError);
    // In this mode setValue checks the given position alongside the others, without announcing.
    list.setValue(1);
    list.setValue(0);
    EXPECT_EQ(list.value(), positions({0, 1}));
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(CheckList, CaptionsAndRefusals) {
    // Number captions are printed as 1 and 2.5.
    QCheckList numbers(nullptr, {1, 2.5});
    EXPECT_EQ(box_at(numbers, 0)->text(), "1");
    EXPECT_EQ(box_at(numbers, 1)->text(), "2.5");

    // An initial position past the items, an empty item list or the orientation "x" is refused at
    // construction.
    EXPECT_THROW(QCheckList(nullptr, {"a", "b", "c"}, 3), tavex::IndexError);
    EXPECT_THROW(QCheckList(nullptr, {}, 0), tavex::IndexError);
    EXPECT_THROW(QCheckList(nullptr, {"a"}, 0, "x"), tavex::ValueError);
    EXPECT_THROW(numbers.setValue(5), tavex::IndexError);
    // For an exclusive list, a list value or a bool raises TypeError, and a position past the
    // items IndexError.
    EXPECT_THROW(numbers.setValue(Value::list({0})), tavex::TypeError);
    EXPECT_THROW(numbers.setValue(true), tavex::TypeError);
    EXPECT_EQ(numbers.value(), Value(0));  // unchanged by the refused writes
}

}  // namespace
}  // namespace rova::qttools
