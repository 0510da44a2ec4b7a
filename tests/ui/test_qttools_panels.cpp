// The table panel, the table slider, the menu and the colour-map and grid panels.
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QSlider>
#include <QSpacerItem>
#include <QTest>

#include "../support/gui_test_support.h"
#include "rova/utils/QtTools.h"
#include "utils/errors.h"
#include "utils/formats/yaml.h"

namespace rova::qttools {
namespace {

using tavex::Value;
using tavex::testing::GuiTest;
using tavex::testing::show_and_wait;

// Passes the items on by move into a list Value, so the nested table literals below stay short.
Value list(std::vector<Value> items) { return Value::list(std::move(items)); }

using TablePanel = GuiTest;

// Builds the demo table and checks that each key yields the widget class its entry asks for,
// looked up through widget().
TEST_F(TablePanel, TheDemoTableBuildsItsFormAndValueTable) {
    QTablePanel panel(nullptr, demo_table());
    EXPECT_EQ(panel.repr(),
              "QTablePanel({'path': 'a', 'str': '', 'int': -20, 'float': 0.89, 'Option': 'a', "
              "'Option1': '', 'Bool': 0, 'Click': False, 'Check': 1, 'Bool1': 1, 'Status1': 0, "
              "'CheckList': 0})");
    // A path entry becomes a path selector and a float a parameter slider, while Bool1 and
    // CheckList get a status viewer and a check list.
    EXPECT_NE(qobject_cast<QPathSelector*>(panel.widget("path")), nullptr);
    EXPECT_NE(qobject_cast<QParamSlider*>(panel.widget("float")), nullptr);
    EXPECT_NE(qobject_cast<QStatusViewer*>(panel.widget("Bool1")), nullptr);
    EXPECT_NE(qobject_cast<QCheckList*>(panel.widget("CheckList")), nullptr);
    auto* click = qobject_cast<QPushButton*>(panel.widget("Click"));
    ASSERT_NE(click, nullptr);
    // Click is a plain button that stays unchecked, while Check is a checkable button and starts
    // checked because its table value is 1.
    EXPECT_FALSE(click->isCheckable());
    EXPECT_TRUE(qobject_cast<QPushButton*>(panel.widget("Check"))->isChecked());
    EXPECT_EQ(panel.widget("int")->objectName(), "int");
    // The separator entry has no widget under its key, though its line still sits in the box
    // below.
    EXPECT_EQ(panel.widget("line1"), nullptr);

    // Twelve widgets, the line, then the trailing spacer, 10 pixels apart.
    ASSERT_EQ(panel.box->count(), 14);
    // The twelve keyed widgets fill positions 0 to 11, so the line is at 12 and the spacer at 13.
    auto* line = qobject_cast<QFrame*>(panel.box->itemAt(12)->widget());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->frameShape(), QFrame::HLine);
    ASSERT_NE(panel.box->itemAt(13)->spacerItem(), nullptr);
    EXPECT_EQ(panel.box->itemAt(13)->spacerItem()->sizePolicy().verticalPolicy(),
              QSizePolicy::Expanding);
    EXPECT_EQ(panel.box->spacing(), 10);

    // The YAML form is the value table.
    EXPECT_EQ(tavex::yaml_load(yaml_dump(panel)), panel.table());
    // keys() follows the table's order and leaves the line out, so its 12 keys match the 12
    // widgets counted above.
    const std::vector<std::string> keys = panel.keys();
    EXPECT_EQ(keys.front(), "path");
    EXPECT_EQ(keys.back(), "CheckList");
    EXPECT_EQ(keys.size(), 12u);
}

// Each user action on the shown panel must store its value before sigTableChanged fires, one
// signal per change, in the order of the actions.
TEST_F(TablePanel, AChangeIsStoredBeforeItIsAnnounced) {
    QTablePanel panel(nullptr, demo_table());
    show_and_wait(&panel);
    std::vector<std::pair<std::string, Value>> seen;
    // The handler reads the panel inside the signal, so a new value recorded here proves the store
    // came first.
    QObject::connect(&panel, &QTablePanel::sigTableChanged, [&](const QString& key) {
        seen.emplace_back(key.toStdString(), panel[key.toStdString()]);
    });
    // The "int" slider runs from -30 in steps of 1: position 30 is 0.
    static_cast<QParamSlider*>(panel.widget("int"))->slider->setValue(30);
    // A plain button records False on a click, as the expected list shows.
    QTest::mouseClick(static_cast<QPushButton*>(panel.widget("Click")), Qt::LeftButton);
    auto* checks = static_cast<QCheckList*>(panel.widget("CheckList"));
    // Clicking button id 2 of the check list stores the index 2.
    QTest::mouseClick(checks->box_group->button(2), Qt::LeftButton);
    // A check box reacts on its indicator and caption, at its left.
    auto* flag = static_cast<QCheckBox*>(panel.widget("Bool"));
    QTest::mouseClick(flag, Qt::LeftButton, {}, QPoint(6, flag->height() / 2));
    const std::vector<std::pair<std::string, Value>> expected = {
        {"int", 0}, {"Click", false}, {"CheckList", 2}, {"Bool", true}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(panel["Bool"].is_bool());  // the widget's own kind replaces the table's 0
}

// Writes by key go through each widget, so a write that changes nothing stores nothing and
// announces nothing.
TEST_F(TablePanel, WritesByKeyGoThroughTheWidgets) {
    const Value table = Value::dict({
        {"b", list({"bool", 0})},
        {"s", list({"status", 1})},
        {"o", list({"option", 1, list({"a", "b", "c"})})},
        {"cl", list({"checklist", 0, list({"x", "y"}), "h", true})},
        {"go", list({"button"})},
        {"lbl", list({"label"})},
        {"ln", list({"line"})},
        {"n", list({"int", 3, 0, 10, 1, false})},
    });
    // The third argument becomes the panel's object name.
    QTablePanel panel(nullptr, table, "form");
    EXPECT_EQ(panel.objectName(), "form");
    QSignalSpy spy(&panel, &QTablePanel::sigTableChanged);
    // An option stores its item's text: index 1 of a, b, c gives "b".
    EXPECT_EQ(panel["o"], Value("b"));
    EXPECT_EQ(static_cast<QOptionSelector*>(panel.widget("o"))->value(), Value("b"));

    panel.set_value("b", false);  // 0 == False: nothing to do
    // The table's 0 stays an int because the false write was skipped; only the true write below
    // turns it into a bool.
    EXPECT_TRUE(panel["b"].is_int());
    EXPECT_FALSE(static_cast<QCheckBox*>(panel.widget("b"))->isChecked());
    panel.set_value("b", true);
    EXPECT_TRUE(static_cast<QCheckBox*>(panel.widget("b"))->isChecked());
    EXPECT_EQ(panel["b"], Value(true));
    EXPECT_TRUE(panel["b"].is_bool());

    panel.set_value("s", false);
    EXPECT_EQ(static_cast<QStatusViewer*>(panel.widget("s"))->value(), Value(false));
    EXPECT_EQ(panel["s"], Value(false));
    // The write targets a plain button, which cannot be checked, so its value stays False.
    panel.set_value("go", true);  // a plain button stays unchecked
    EXPECT_EQ(panel["go"], Value(false));
    panel.set_value("o", "b");
    panel.set_value("cl", 1);
    EXPECT_EQ(panel["cl"], Value(1));
    EXPECT_EQ(spy.count(), 0);  // none of these widgets announces a write

    // A hidden slider is kept in step; its move is announced through the panel.
    EXPECT_TRUE(panel.widget("n")->isHidden());
    // "zz" is not a key and is ignored; "n" and "o" each announce once, in the order given.
    panel.update_values(Value::dict({{"n", 5}, {"o", "c"}, {"zz", 1}}));
    EXPECT_EQ(panel["n"], Value(5));
    EXPECT_EQ(panel["o"], Value("c"));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), "n");
    EXPECT_EQ(spy.at(1).at(0).toString(), "o");

    // Labels and lines hold no value, so writing one does nothing and reading throws KeyError,
    // while get() falls back to 7.
    for (const char* key : {"lbl", "ln", "zz"}) {
        panel.set_value(key, 1);
        EXPECT_THROW(panel[key], tavex::KeyError) << key;
        EXPECT_EQ(panel.get(key, 7), Value(7)) << key;
    }
    EXPECT_NE(qobject_cast<QLabel*>(panel.widget("lbl")), nullptr);
    // A label keeps a widget under its key, but a line has none.
    EXPECT_EQ(panel.widget("ln"), nullptr);

    // A check list accepts only an integer index within its two items, so "x" is a TypeError and 5
    // an IndexError; after both, the value is still 1.
    EXPECT_THROW(panel.set_value("cl", "x"), tavex::TypeError);
    EXPECT_THROW(panel.set_value("cl", 5), tavex::IndexError);
    EXPECT_EQ(panel["cl"], Value(1));
}

// Runs the same table through a vertical and a horizontal panel to show that spacers and lines
// follow the direction.
TEST_F(TablePanel, LinesAndSpacersRunAcrossThePanelsDirection) {
    for (const std::string type : {"v", "h"}) {
        const Value table = Value::dict({
            {"gap", list({"spacer", 20, "ignored"})},
            {"a", list({"int", 0, 0, 10, 1})},
            {"b", list({"float", 0, 0, 1, 0.1})},
            {"sep", list({"line"})},
            {"c", list({"str", "x"})},
        });
        // The fourth argument is the direction, "v" or "h".
        QTablePanel panel(nullptr, table, std::nullopt, type);
        // There are six items: the spacer, a, b, the line, c and the trailing spacer.
        ASSERT_EQ(panel.box->count(), 6);
        QSpacerItem* gap = panel.box->itemAt(0)->spacerItem();
        ASSERT_NE(gap, nullptr);
        // The spacer's 20 runs along the direction and its other side is 1; its third field is
        // ignored.
        EXPECT_EQ(gap->sizeHint(), type == "v" ? QSize(1, 20) : QSize(20, 1));
        // The line crosses the direction, so it is horizontal in a vertical panel.
        EXPECT_EQ(static_cast<QFrame*>(panel.box->itemAt(3)->widget())->frameShape(),
                  type == "v" ? QFrame::HLine : QFrame::VLine);
        // setStretchs sets positions 0 to 3 in order, and positions past the list keep a stretch
        // of 0.
        panel.setStretchs({2, 3, 6, 6});
        EXPECT_EQ(panel.box->stretch(0), 2);  // the spacer holds position 0
        EXPECT_EQ(panel.box->stretch(3), 6);
        EXPECT_EQ(panel.box->stretch(4), 0);
        EXPECT_EQ(panel.box->stretch(5), 0);  // the trailing spacer
        // setStretch changes the one position it names.
        panel.setStretch(4, 9);
        EXPECT_EQ(panel.box->stretch(4), 9);
    }
}

TEST_F(TablePanel, MalformedTablesAreRefusedAndUnknownTagsSkipped) {
    // A table given as a list is a TypeError; a direction of "x" is a ValueError.
    EXPECT_THROW(QTablePanel(nullptr, list({})), tavex::TypeError);
    EXPECT_THROW(QTablePanel(nullptr, Value::dict(), std::nullopt, "x"), tavex::ValueError);
    // Option index 3 is past its three items.
    EXPECT_THROW(
        QTablePanel(nullptr, Value::dict({{"o", list({"option", 3, list({"a", "b", "c"})})}})),
        tavex::IndexError);
    // Each of these entries is one field shorter than the working forms in the earlier tests, and
    // each raises IndexError.
    EXPECT_THROW(
        QTablePanel(nullptr, Value::dict({{"c", list({"checklist", 0, list({"a"}), "h"})}})),
        tavex::IndexError);
    EXPECT_THROW(QTablePanel(nullptr, Value::dict({{"i", list({"int", 0, 0, 1})}})),
                 tavex::IndexError);

    // The unknown tag "slider" is skipped: it gets no key and no widget, and "y" still builds.
    QTablePanel skipped(nullptr,
                        Value::dict({{"x", list({"slider", 1})}, {"y", list({"str", "a"})}}));
    EXPECT_EQ(skipped.keys(), std::vector<std::string>{"y"});
    EXPECT_EQ(skipped.widget("x"), nullptr);

    // An empty table still gets the trailing spacer, so the box holds one item and dumps to an
    // empty YAML map.
    QTablePanel empty(nullptr, Value::dict());
    EXPECT_EQ(empty.repr(), "QTablePanel({})");
    EXPECT_TRUE(empty.keys().empty());
    EXPECT_EQ(empty.box->count(), 1);
    EXPECT_EQ(yaml_dump(empty), "{}\n");
}

// ---------------------------------------------------------------------------------------------

using TableSlider = GuiTest;

// Each entry is value, min, max and step, with an optional kind that defaults to int.
TEST_F(TableSlider, KeepsEachEntryAsGivenUntilItsSliderMoves) {
    const Value table = Value::dict({
        {"count", list({0.5, 0, 1, 0.1})},
        {"gain", list({0.5, 0, 1, 0.1, "float"})},
    });
    QTableSlider sliders(nullptr, table);
    ASSERT_EQ(sliders.vbox->count(), 2);
    auto* count = static_cast<QParamSlider*>(sliders.vbox->itemAt(0)->widget());
    auto* gain = static_cast<QParamSlider*>(sliders.vbox->itemAt(1)->widget());
    EXPECT_EQ(count->objectName(), "count");
    // Without a fifth field, the slider's type is "int".
    EXPECT_EQ(count->type, "int");
    EXPECT_EQ(gain->spinbox->decimals(), 3);
    // The table keeps count's 0.5 as given, even in an int slider, until that slider moves.
    EXPECT_EQ(sliders.table(), Value::dict({{"count", 0.5}, {"gain", 0.5}}));

    std::vector<Value> seen;
    QObject::connect(&sliders, &QTableSlider::sigTableChanged,
                     [&] { seen.push_back(*sliders.table().get("gain")); });
    // With min 0 and step 0.1, position 7 gives 0 + 7 × 0.1 = 0.7.
    gain->slider->setValue(7);
    EXPECT_EQ(seen, std::vector<Value>{Value(0.7)});
    EXPECT_EQ(sliders.table().at("gain"), Value(0.7));

    count->slider->setValue(2);  // 0.2 in an integer box is 0
    EXPECT_EQ(sliders.table().at("count"), Value(0));
    EXPECT_TRUE(sliders.table().at("count").is_int());

    QTableSlider empty(nullptr, Value::dict());
    EXPECT_EQ(empty.table().size(), 0u);
    // Three fields with no step is a TypeError; a step of 0 raises ZeroDivisionError.
    EXPECT_THROW(QTableSlider(nullptr, Value::dict({{"k", list({1, 0, 2})}})), tavex::TypeError);
    EXPECT_THROW(QTableSlider(nullptr, Value::dict({{"k", list({1, 0, 2, 0})}})),
                 tavex::ZeroDivisionError);
}

using Menu = GuiTest;

// Every setCurrentIndex call and every click announces the chosen button's text.
TEST_F(Menu, EveryClickAnnouncesItsButtonsText) {
    QMenu menu(nullptr, {"A", "B", "C"});
    show_and_wait(&menu);
    // No button is checked at the start.
    EXPECT_EQ(menu.button_group->checkedButton(), nullptr);
    QSignalSpy spy(&menu, &QMenu::sigMenuChanged);
    menu.setCurrentIndex(1);
    // Repeating index 1 announces again, and -1 counts from the end, giving "C" of three.
    menu.setCurrentIndex(1);
    menu.setCurrentIndex(-1);
    QTest::mouseClick(menu._buttons[0], Qt::LeftButton);
    ASSERT_EQ(spy.count(), 4);
    const std::vector<QString> texts = {spy.at(0).at(0).toString(), spy.at(1).at(0).toString(),
                                        spy.at(2).at(0).toString(), spy.at(3).at(0).toString()};
    EXPECT_EQ(texts, (std::vector<QString>{"B", "B", "C", "A"}));
    EXPECT_TRUE(menu._buttons[0]->isChecked());
    EXPECT_FALSE(menu._buttons[2]->isChecked());

    // Valid indexes run from -3 to 2; a refused index neither announces nor changes the checked
    // button.
    EXPECT_THROW(menu.setCurrentIndex(3), tavex::IndexError);
    EXPECT_THROW(menu.setCurrentIndex(-4), tavex::IndexError);
    EXPECT_EQ(spy.count(), 4);
    EXPECT_TRUE(menu._buttons[0]->isChecked());
}

TEST_F(Menu, ARowOfTouchingButtonsOrNothingToClick) {
    // The third argument "h" lays the buttons out in a row.
    QMenu row(nullptr, {"x", "y"}, "h");
    EXPECT_NE(qobject_cast<QHBoxLayout*>(row.box), nullptr);
    EXPECT_EQ(row.box->spacing(), 0);
    EXPECT_EQ(row.box->contentsMargins(), QMargins(0, 0, 0, 0));
    // The two buttons are followed by an expanding spacer that pushes them together.
    ASSERT_EQ(row.box->count(), 3);
    EXPECT_EQ(row.box->itemAt(2)->spacerItem()->sizePolicy().horizontalPolicy(),
              QSizePolicy::Expanding);

    // An empty menu holds only its spacer, and no index is valid, not even -1.
    QMenu empty(nullptr, {});
    EXPECT_EQ(empty.box->count(), 1);
    EXPECT_THROW(empty.setCurrentIndex(0), tavex::IndexError);
    EXPECT_THROW(empty.setCurrentIndex(-1), tavex::IndexError);
    // The direction is case-sensitive, so "V" is refused.
    EXPECT_THROW(QMenu(nullptr, {"a"}, "V"), tavex::ValueError);
}

// ---------------------------------------------------------------------------------------------

using ReadyPanels = GuiTest;

TEST_F(ReadyPanels, TheColourMapPanel) {
    // The factory returns an owned panel with no parent.
    std::unique_ptr<QTablePanel> panel = QColormapPanel();
    EXPECT_EQ(panel->parent(), nullptr);
    EXPECT_EQ(
        panel->repr(),
        "QTablePanel({'channel': 0, 'colormap': 'coolwarm', 'cm_scale': 130, 'cm_bias': 0.2})");
    auto* colormap = static_cast<QOptionSelector*>(panel->widget("colormap"));
    EXPECT_EQ(colormap->name_label->text(), "cm");
    EXPECT_EQ(colormap->hbox->stretch(1), 3);
    EXPECT_EQ(static_cast<QParamSlider*>(panel->widget("cm_scale"))->spinbox->decimals(), 3);
    EXPECT_EQ(static_cast<QParamSlider*>(panel->widget("cm_bias"))->slider->maximum(), 100);
    // The four entries get stretches 2, 3, 6 and 6, and the trailing spacer gets 0.
    EXPECT_EQ(
        (std::vector<int>{panel->box->stretch(0), panel->box->stretch(1), panel->box->stretch(2),
                          panel->box->stretch(3), panel->box->stretch(4)}),
        (std::vector<int>{2, 3, 6, 6, 0}));
    EXPECT_EQ(panel->box->spacing(), 20);
    EXPECT_EQ(panel->box->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(panel->maximumSize(), QSize(900, 30));

    // Two panels are independent; the channel boxes are exclusive.
    std::unique_ptr<QTablePanel> other = QColormapPanel();
    show_and_wait(panel.get());
    auto* channel = static_cast<QCheckList*>(panel->widget("channel"));
    // Clicking channel 1 unchecks channel 0 in this panel and leaves the second panel at 0.
    QTest::mouseClick(channel->box_group->button(1), Qt::LeftButton);
    EXPECT_EQ((*panel)["channel"], Value(1));
    EXPECT_FALSE(channel->box_group->button(0)->isChecked());
    EXPECT_EQ((*other)["channel"], Value(0));
}

// The grid panel starts with grid 1 on, grid 2 off, and the sliders at their start values.
TEST_F(ReadyPanels, TheGridPanelStartsAsAFreshView) {
    std::unique_ptr<QTablePanel> panel = QGridMovepanel();
    EXPECT_EQ(panel->repr(),
              "QTablePanel({'grid1': 1, 'grid2': 0, 'grid1_z': -5, 'grid2_z': 255})");
    EXPECT_TRUE(static_cast<QPushButton*>(panel->widget("grid1"))->isChecked());
    EXPECT_FALSE(static_cast<QPushButton*>(panel->widget("grid2"))->isChecked());
    auto* top = static_cast<QParamSlider*>(panel->widget("grid2_z"));
    // The start value 255 sits at the slider's last position, 510.
    EXPECT_EQ(top->index(), top->slider->maximum());
    EXPECT_EQ(top->slider->maximum(), 510);
    EXPECT_EQ((std::vector<int>{panel->box->stretch(0), panel->box->stretch(1),
                                panel->box->stretch(2), panel->box->stretch(3)}),
              (std::vector<int>{1, 1, 5, 5}));
    EXPECT_EQ(panel->box->spacing(), 30);
    EXPECT_EQ(panel->maximumSize(), QSize(800, 30));
}

}  // namespace
}  // namespace rova::qttools
