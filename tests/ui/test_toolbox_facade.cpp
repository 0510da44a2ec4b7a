// The tool box facade: scopes, registration by label, values by label, timers, key bindings,
// builders, and the line plot. Labels differ between tests, so that the process-wide registry
// also holds when the tests share one process.
#include <QApplication>
#include <QBoxLayout>
#include <QLineSeries>
#include <QSpacerItem>
#include <QSplitter>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "../support/gui_test_support.h"
#include "rova/utils/toolbox.h"
#include "rova/utils/toolbox_lineplot.h"
#include "utils/errors.h"

namespace rova::toolbox {
namespace {

using tavex::Value;
using tavex::testing::GuiTest;

// Captures what a call writes to a standard stream.
class Capture {
public:
    explicit Capture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    ~Capture() { stream_.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

using ToolBoxFacade = GuiTest;

// Reads the process-wide state, so the emptiness checks only hold when no earlier test in the
// process opened a window, and the test is skipped if one did.
TEST_F(ToolBoxFacade, StartsEmptyAndRunsNoLoopWithoutAWindowScope) {
    const ToolBox::State& state = tb::state();
    EXPECT_EQ(&tavex::tb::state(), &state);  // one state, whatever the name
    if (!state.Windows.empty()) GTEST_SKIP() << "needs a process of its own";
    EXPECT_TRUE(state.Items.empty());
    EXPECT_TRUE(state.ContainerStack.empty());
    EXPECT_TRUE(state.KeyBindings.empty());
    EXPECT_TRUE(state.labelCount.empty());
    EXPECT_EQ(state.app, nullptr);
    EXPECT_TRUE(tb::windowAllClosed());
    // With no window open the event loop is not entered, so the call comes back without blocking
    // the test.
    tb::exec();  // returns at once although an application object exists
    // The facade leaves the application on the Fusion style; the name is compared in lower case.
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
}

// Repeated labels get a suffix from labelCount, which is shared by all windows. So the first
// "gain" keeps its name, the second becomes "gain_1" and the third "gain_2", while each item still
// reports and shows the plain "gain".
TEST_F(ToolBoxFacade, LabelsUsedAgainAreRegisteredWithASuffix) {
    {
        auto first = tb::window({.label = "reg-1"});
        tb::add_slider("gain", 1, 0, 10, 1);
    }
    {
        auto second = tb::window({.label = "reg-2"});
        tb::add_slider("gain", 2, 0, 10, 1);
        tb::add_slider("gain", 3, 0, 10, 1);
    }
    EXPECT_EQ(tb::get_value("gain"), Value(1));
    EXPECT_EQ(tb::get_value("gain_1"), Value(2));
    EXPECT_EQ(tb::get_value("gain_2"), Value(3));
    EXPECT_EQ(tb::get_widget_as<SliderItem>("gain_2")->get_label(), "gain");
    EXPECT_EQ(tb::get_widget_as<SliderItem>("gain_2")->name_label->text(), "gain");

    auto win = tb::window({.label = "reg-3"});
    tb::add_text("a");
    QLabel* second_a = tb::add_text("a");
    // The second "a" was already registered as "a_1", so this explicit "a_1" takes over that
    // registry entry. It counts as the first use of "a_1" (count 1), while "a" stays at 2.
    QLabel* own = tb::add_text("a_1");  // a first use of its own label, replacing the second "a"
    EXPECT_EQ(tb::get_widget("a_1"), own);
    EXPECT_EQ(tb::state().labelCount.at("a"), 2);
    EXPECT_EQ(tb::state().labelCount.at("a_1"), 1);
    // The replaced widget is only dropped from the registry; it stays parented and laid out, so
    // the column still holds three items.
    EXPECT_EQ(second_a->parentWidget(), win.as<ToolWindowFrameless>()->container);
    EXPECT_EQ(win.container()->get_layout()->count(), 3);

    // An unknown label gives KeyError; a known label of the wrong kind, such as a text with no
    // value or a cast to another item type, gives TypeError.
    EXPECT_THROW(tb::get_value("missing"), tavex::KeyError);
    EXPECT_THROW(tb::get_value("a"), tavex::TypeError);  // a text has no value
    EXPECT_THROW(tb::get_window("missing"), tavex::KeyError);
    EXPECT_THROW(tb::get_widget_as<SliderItem>("a"), tavex::TypeError);
}

// Each scope object pushes one container on ContainerStack and pops it in its destructor.
// Unwinding from the throw therefore ends the splitter, the group and the window in reverse order
// and restores the depth.
TEST_F(ToolBoxFacade, ScopesEndInOrderAlsoWhenTheBlockThrows) {
    const std::size_t depth = tb::state().ContainerStack.size();
    QSplitter* panes = nullptr;
    try {
        auto win = tb::window({.label = "scopes"});
        auto group = tb::group("outer", {.horizontal = false});
        // The stretch list is applied per pane in order, so the first text gets horizontal stretch
        // 1 and the second gets 3.
        auto split = tb::splitter({.stretchs = std::vector<int>{1, 3}});
        panes = split.as<ToolSplitter>()->splitter;
        EXPECT_EQ(tb::state().ContainerStack.size(), depth + 3);
        tb::add_text("scopes-left");
        tb::add_text("scopes-right");
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(tb::state().ContainerStack.size(), depth);
    ASSERT_NE(panes, nullptr);
    EXPECT_EQ(panes->widget(0)->sizePolicy().horizontalStretch(), 1);
    EXPECT_EQ(panes->widget(1)->sizePolicy().horizontalStretch(), 3);

    // Nothing open: nothing is made or registered.
    const std::size_t items = tb::state().Items.size();
    // Every builder checks for an open container before creating or registering anything. Each
    // call throws RuntimeError and leaves Items and labelCount as they were.
    EXPECT_THROW(tb::add_text("nowhere"), tavex::RuntimeError);
    EXPECT_THROW(tb::add_slider("nowhere", 1, 0, 2, 1), tavex::RuntimeError);
    EXPECT_THROW((void)tb::group("nowhere"), tavex::RuntimeError);
    EXPECT_THROW((void)tb::splitter(), tavex::RuntimeError);
    EXPECT_THROW(tb::add_stretch(), tavex::RuntimeError);
    EXPECT_THROW(tb::add_timer("nowhere", 10, [] {}), tavex::RuntimeError);
    EXPECT_EQ(tb::state().Items.size(), items);
    EXPECT_EQ(tb::state().labelCount.count("nowhere"), 0u);
}

// A window with no label is registered as "Toolbox" and is shown when the scope object is created,
// not when the scope ends.
TEST_F(ToolBoxFacade, WindowsAreShownAtOnceAndReusedByLabel) {
    QWidget* window = nullptr;
    {
        auto win = tb::window({.pos = {40, 30}});
        window = win.widget();
        EXPECT_TRUE(window->isVisible());  // before the block's first statement
        EXPECT_EQ(window->pos(), QPoint(40, 30));
        EXPECT_NE(win.as<ToolWindowFrameless>(), nullptr);
        EXPECT_EQ(win.as<ToolWindowFrameless>()->container_box->spacing(), 5);
        tb::add_text("reuse-1");
    }
    EXPECT_EQ(tb::get_window("Toolbox"), window);
    EXPECT_FALSE(tb::windowAllClosed());
    {
        // Reusing a label returns the existing window. Its position, frame and visibility stay as
        // first created; only the requested size is applied, giving a width of 500.
        auto again = tb::window(
            {.pos = {300, 300}, .size = std::pair{500, 120}, .frameless = false, .hide = true});
        EXPECT_EQ(again.widget(), window);
        tb::add_text("reuse-2");
    }
    EXPECT_EQ(window->pos(), QPoint(40, 30));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->width(), 500);
    // Both texts land in the one reused container, so the layout counts two.
    EXPECT_EQ(dynamic_cast<ToolContainer*>(window)->get_layout()->count(), 2);

    // clean() closes every window. Reusing the "Toolbox" label afterwards returns the closed
    // window without showing it again.
    tb::clean();
    EXPECT_TRUE(tb::windowAllClosed());
    { auto after = tb::window(); }
    EXPECT_FALSE(window->isVisible());  // a closed window stays hidden when reused

    auto hidden = tb::window({.label = "reuse-hidden", .frameless = false, .hide = true});
    EXPECT_FALSE(hidden->isVisible());
    EXPECT_NE(hidden.as<ToolWindow>(), nullptr);
}

// With a parent, the parent is shown at once but the child is placed and shown later. Its position
// ends up as the parent's position plus the requested offset, and the test waits for that.
TEST_F(ToolBoxFacade, AWindowWithAParentIsPlacedByItLater) {
    QWidget parent;
    parent.move(200, 150);
    QWidget* window = nullptr;
    QWidget* hidden = nullptr;
    {
        auto win = tb::window({.label = "child", .parent = &parent, .pos = {20, 10}});
        window = win.widget();
        EXPECT_TRUE(parent.isVisible());
        EXPECT_FALSE(window->isVisible());
    }
    { hidden = tb::window({.label = "child-hidden", .parent = &parent, .hide = true}).widget(); }
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), tavex::testing::kPatienceMs);
    EXPECT_EQ(window->pos(), parent.pos() + QPoint(20, 10));
    QTRY_COMPARE_WITH_TIMEOUT(hidden->pos(), parent.pos(),
                              tavex::testing::kPatienceMs);  // placed, and left hidden
    EXPECT_FALSE(hidden->isVisible());
    // Frameless is the default, so a parented window gets Tool plus FramelessWindowHint flags.
    EXPECT_EQ(window->windowFlags(), Qt::Tool | Qt::FramelessWindowHint);
}

// Builders append to the innermost open container, here the window's vertical column, in call
// order.
TEST_F(ToolBoxFacade, UtilityBuildersFillTheInnermostContainer) {
    auto win = tb::window({.label = "utility"});
    QBoxLayout* column = win.container()->get_layout();
    // In the vertical column a spacer of 10 has size hint 1×10; passing true gives 10×1 instead.
    tb::add_spacer(10);
    tb::add_spacer(10, true);
    // Passing false yields a vertical, sunken separator line.
    tb::add_separator(false);
    tb::add_stretch(3);
    auto* widget = new QLabel("mine");
    tb::add_widget("utility-widget", widget);
    // With two arguments the first is the registry key and the second the shown text; with one
    // argument the label is also the text.
    QLabel* text = tb::add_text("utility-key", "shown");
    ASSERT_EQ(column->count(), 6);
    EXPECT_EQ(column->itemAt(0)->spacerItem()->sizeHint(), QSize(1, 10));
    EXPECT_EQ(column->itemAt(1)->spacerItem()->sizeHint(), QSize(10, 1));
    EXPECT_EQ(qobject_cast<QFrame*>(column->itemAt(2)->widget())->frameShape(), QFrame::VLine);
    EXPECT_EQ(qobject_cast<QFrame*>(column->itemAt(2)->widget())->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(column->stretch(3), 3);
    EXPECT_EQ(tb::get_widget("utility-widget"), widget);
    EXPECT_EQ(text->text(), "shown");
    EXPECT_EQ(tb::get_widget("utility-key"), text);
    EXPECT_EQ(tb::add_text("utility-plain")->text(), "utility-plain");
}

// A timer is registered by label like a widget but has no value. Its callbacks run on the event
// loop, and exceptions from them are caught and printed.
TEST_F(ToolBoxFacade, TimersRunUntilStoppedAndDeletedEntriesAreFoundAsGone) {
    auto win = tb::window({.label = "timers"});
    int first = 0, second = 0, failing = 0;
    tb::add_timer("tick", 5, [&] { ++first; });
    QObject* old_timer = tb::get_widget("tick");
    // Re-adding "tick" only repoints the registry entry. The first timer keeps firing and stays a
    // child of the window, as the later checks show.
    tb::add_timer("tick", 5, [&] { ++second; });  // replaces the entry
    EXPECT_NE(tb::get_widget("tick"), old_timer);
    tb::add_timer("failing", 5, [&] {
        ++failing;
        throw tavex::ValueError("bad tick");
    });
    {
        // The thrown ValueError is written to std::cerr as "ValueError: bad tick" instead of
        // escaping the timer callback.
        Capture err(std::cerr);
        // the old one keeps running
        QTRY_VERIFY_WITH_TIMEOUT(first >= 2 && second >= 2 && failing >= 2,
                                 tavex::testing::kPatienceMs);
        EXPECT_NE(err.text().find("ValueError: bad tick"), std::string::npos);
    }
    EXPECT_EQ(old_timer->parent(), win.widget());
    EXPECT_THROW(tb::get_value("tick"), tavex::TypeError);

    // A timer owned by an explicit parent is deleted with it. Looking the label up afterwards, or
    // writing to it, throws RuntimeError instead of touching the deleted object.
    auto* owner = new QWidget();
    tb::add_timer(
        "orphaned", 1000, [] {}, owner);
    delete owner;
    EXPECT_THROW(tb::get_widget("orphaned"), tavex::RuntimeError);
    EXPECT_THROW(tb::set_value("orphaned", 1), tavex::RuntimeError);
}

// Bindings are process-wide and are run by any toolbox window that receives the key press.
TEST_F(ToolBoxFacade, KeyPressesReachingAWindowRunTheirBindings) {
    int escapes = 0;
    tb::add_key_binding(
        tb::Key::Key_Escape, [&] { ++escapes; }, "quit");
    tb::add_key_binding(
        tb::Key::Key_F1, [] { throw tavex::RuntimeError("help failed"); }, "help");
    // Binding Escape again replaces its callback but keeps its first position. print_help
    // therefore still lists Escape before F1, and one press adds only 10.
    tb::add_key_binding(
        tb::Key::Key_Escape, [&] { escapes += 10; }, "quit");  // keeps its place
    {
        Capture out(std::cout);
        tb::print_help();
        EXPECT_EQ(out.text(),
                  "ToolBox Key Bindings:\n    - Key_Escape: quit\n    - Key_F1: help\n");
    }
    auto win = tb::window({.label = "keys"});
    QTest::keyClick(win.widget(), Qt::Key_Escape);
    QTest::keyClick(win.widget(), Qt::Key_A);  // not bound: nothing
    EXPECT_EQ(escapes, 10);
    Capture err(std::cerr);
    QTest::keyClick(win.widget(), Qt::Key_F1);  // printed, not thrown through Qt
    EXPECT_NE(err.text().find("RuntimeError: help failed"), std::string::npos);
}

// A collapsible group records the nearest enclosing window in _win, whether that window is
// frameless or framed, and builders inside it fill the group's container.
TEST_F(ToolBoxFacade, ImageViewsAndCollapsibleGroupsBelongToTheEnclosingWindow) {
    auto outer = tb::window({.label = "outer-frameless"});
    {
        auto group = tb::group("g", {.collapsible = true});
        EXPECT_EQ(group.as<ToolCollapsibeGroup>()->_win, outer.widget());
        ImageViewItem* view = tb::add_image_view("outer-view");
        EXPECT_EQ(view->parentWidget(), group.as<ToolCollapsibeGroup>()->container);
    }
    {
        auto framed = tb::window({.label = "inner-framed", .frameless = false});
        auto group = tb::group("g", {.show = false});
        EXPECT_NE(group.as<ToolGroup>(), nullptr);
        // collapsed = true hides the group's container inside the shown window.
        auto collapsible = tb::group("c", {.collapsible = true, .collapsed = true});
        EXPECT_EQ(collapsible.as<ToolCollapsibeGroup>()->_win, framed.widget());
        EXPECT_FALSE(
            collapsible.as<ToolCollapsibeGroup>()->container->isVisibleTo(framed.widget()));
    }
    const std::size_t items = tb::state().Items.size();
    try {
        // The format check is case-sensitive and runs before registration, so the failed call adds
        // no item and no label count.
        tb::add_image_view("upper", {}, {.img_format = "RGB"});
        FAIL();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "img_format must be 'rgb' or 'bgr'");
    }
    EXPECT_EQ(tb::state().Items.size(), items);
    EXPECT_EQ(tb::state().labelCount.count("upper"), 0u);
}

// A window built through the facade with every builder, read and written by label.
TEST_F(ToolBoxFacade, EveryBuilderRegistersAnItemReachedByItsLabel) {
    std::vector<Value> slid;
    auto win = tb::window({.label = "panel", .frameless = false});
    {
        auto split = tb::splitter();
        {
            auto left = tb::group("left", {.horizontal = false});
            tb::add_button("b-run", {.checkable = true});
            tb::add_checkbox("b-on");
            tb::add_checklist("b-pick", {"x", "y"}, {.value = 0});
            tb::add_combo("b-mode", {"fast", "slow"});
            tb::add_text_editor("b-name");
            tb::add_slider("b-gain", 2, 0, 10, 1,
                           {.callback = [&](const Value& v) { slid.push_back(v); }});
            tb::add_array_int("b-ints", {1, 2});
            tb::add_array_float("b-reals", {0.5});
        }
        {
            auto right = tb::group("right", {.horizontal = false});
            tb::add_drag_value("b-drag", 1, 0, 5, 0.5);
            tb::add_process_bar("b-load", 30, 0, 100, 1);
            tb::add_drag_array("b-pair", {1, 2}, 0, 9, 1);
            tb::add_image_view("b-view");
            tb::add_directory("b-dir", "/tmp");
            tb::add_filepath("b-file");
            tb::add_line_plot({.title = "b-plot"});
        }
    }
    struct Case {
        const char* label;
        Value initial;
        Value written;
    };
    // Each case gives the value the builder starts with and a value written over it. "b-plot" maps
    // each series name to a tuple of its x list and y list.
    const std::vector<Case> cases = {
        {"b-run", false, true},
        {"b-on", false, true},
        {"b-pick", 0, 1},
        {"b-mode", "fast", "slow"},
        {"b-name", "", "abc"},
        {"b-gain", 2, 7},
        {"b-ints", Value::list({1, 2}), Value::list({3, 4})},
        {"b-reals", Value::list({0.5}), Value::list({1.5})},
        {"b-drag", 1, 2.5},
        {"b-load", 30, 60},
        {"b-pair", Value::list({1, 2}), Value::list({3, 4})},
        {"b-view", Value(), Value()},
        {"b-dir", "/tmp", "/var"},
        {"b-file", "", "/etc/hosts"},
        {"b-plot", Value::dict({{"Series 1", Value::tuple({Value::list(), Value::list()})}}),
         Value::dict(
             {{"Series 1", Value::tuple({Value::list({0.0, 1.0}), Value::list({2.0, 3.0})})}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tb::get_value(c.label), c.initial) << c.label;
        tb::set_value(c.label, c.written);
        // Writing None leaves the value unchanged, so the expected result falls back to the
        // initial value, as for the image view.
        EXPECT_EQ(tb::get_value(c.label), c.written.is_none() ? c.initial : c.written) << c.label;
    }
    // The slider callback fired only for the write of 7, not when the slider was built with 2.
    EXPECT_EQ(slid, std::vector<Value>{7});
    // Builder defaults: the slider shows no decimals, the drag field two.
    EXPECT_EQ(tb::get_widget_as<SliderItem>("b-gain")->decimals, 0);
    EXPECT_EQ(tb::get_widget_as<DragValueItem>("b-drag")->value_drager->text(), "2.50");
    EXPECT_EQ(tb::get_widget_as<ProcessBarItem>("b-load")->value_drager->text(), "60.00%");
    EXPECT_EQ(tb::get_widget_as<ImageViewItem>("b-view")->box_size(), std::make_pair(400, 300));
    EXPECT_EQ(tb::get_widget_as<LinePlotItem>("b-plot")->get_label(), "b-plot");
    // The splitter, which holds both groups, is the only item directly in the window's container.
    EXPECT_EQ(win.as<ToolWindow>()->container_box->count(), 1);  // the splitter

    // A plot with no title is registered under the default title "Line Plot", and repeats are
    // suffixed. get_label still returns the plain title.
    tb::add_line_plot();
    tb::add_line_plot();
    EXPECT_EQ(tb::get_widget_as<LinePlotItem>("Line Plot_1")->get_label(), "Line Plot");
}

// ---------------------------------------------------------------------------------------------

using LinePlot = GuiTest;

QColor pen_colour(QLineSeries* series) { return series->pen().color(); }

// Collects the x coordinates of a series in point order.
std::vector<double> xs(QLineSeries* series) {
    std::vector<double> out;
    for (const QPointF& p : series->points()) out.push_back(p.x());
    return out;
}

// A new plot already holds one empty series, "Series 1", drawn with a 2-pixel pen in the first
// palette colour.
TEST_F(LinePlot, DefaultsAndColours) {
    LinePlotItem plot;
    EXPECT_EQ(plot.chart()->title(), "Line Plot");
    EXPECT_EQ(plot.get_label(), "Line Plot");
    EXPECT_EQ(plot._axis_x->titleText(), "X");
    EXPECT_EQ(plot._axis_y->titleText(), "Y");
    EXPECT_EQ(plot.minimumSize(), QSize(400, 400));
    ASSERT_EQ(plot.series_dict.size(), 1u);
    QLineSeries* first = plot.series("Series 1");
    EXPECT_EQ(first->count(), 0);
    EXPECT_EQ(pen_colour(first), QColor(41, 128, 185));
    EXPECT_EQ(first->pen().width(), 2);
    EXPECT_EQ(LinePlotItem::default_colors[0], (Rgb{41, 128, 185}));

    plot.add_data("second", 1, 1);
    EXPECT_EQ(pen_colour(plot.series("second")), QColor(231, 76, 60));
    // Series 1, "second" and s3 through s9 make nine series. The ninth takes the first palette
    // colour again, so the palette repeats every eight.
    for (int i = 3; i <= 9; ++i) plot.add_data("s" + std::to_string(i), 1, 1);
    EXPECT_EQ(pen_colour(plot.series("s9")), QColor(41, 128, 185));  // the ninth wraps

    // The colour argument only applies when the series is created, so the existing series keeps
    // its colour.
    plot.set_data("second", std::vector<double>{1, 2}, std::vector<double>{3, 4}, Rgb{0, 0, 0});
    EXPECT_EQ(pen_colour(plot.series("second")), QColor(231, 76, 60));  // an existing colour stays
    EXPECT_EQ(xs(plot.series("second")), (std::vector<double>{1, 2}));
    // With no x values given, the series ends up with no points; it is not removed, so the chart
    // still holds nine series.
    plot.set_data("second", std::nullopt, std::vector<double>{1});
    EXPECT_EQ(plot.series("second")->count(), 0);
    EXPECT_EQ(plot.chart()->series().size(), 9);
    // Mismatched x and y lengths throw ValueError.
    EXPECT_THROW(plot.set_data("second", std::vector<double>{1, 2}, std::vector<double>{1}),
                 tavex::ValueError);
    // set_value needs a dict of name to an (x, y) tuple; a list throws TypeError.
    EXPECT_THROW(plot.set_value(Value::list()), tavex::TypeError);

    // "new" is the tenth series, so it takes palette index 9 mod 8 = 1, the second colour.
    plot.set_value(Value::dict({{"new", Value::tuple({Value::list({5}), Value::list({6})})}}));
    EXPECT_EQ(pen_colour(plot.series("new")), QColor(231, 76, 60));  // the tenth series
    EXPECT_EQ(plot.series("Series 1")->count(), 0);
}

// The window width is the length of x_range, 100. When a point passes the axis maximum, the axis
// moves to [x − 100, x] and points left of the new minimum are dropped from every series.
TEST_F(LinePlot, StreamingSlidesTheWindowOverEverySeries) {
    LinePlotItem plot({.x_range = std::pair{0.0, 100.0}});
    EXPECT_EQ(*plot._x_win_size, 100);
    for (double x : {0.5, 20.0, 60.0}) plot.add_data("Series 1", x, 0);
    plot.add_data("other", 0.8, 0);
    plot.add_data("other", 100, 0);  // at the maximum: no slide
    EXPECT_DOUBLE_EQ(plot._axis_x->min(), 0);
    // 101 > 100 moves the axis to [1, 101]. That drops 0.5 from Series 1 and 0.8 from "other", the
    // series that did not receive the point.
    plot.add_data("Series 1", 101, 0);
    EXPECT_DOUBLE_EQ(plot._axis_x->min(), 1);
    EXPECT_DOUBLE_EQ(plot._axis_x->max(), 101);
    EXPECT_EQ(xs(plot.series("Series 1")), (std::vector<double>{20, 60, 101}));
    EXPECT_EQ(xs(plot.series("other")), (std::vector<double>{100}));
    // The axis becomes [200, 300], so "other" loses 100 and is left empty, but it stays in
    // series_dict.
    plot.add_data("Series 1", 300, 0);  // everything before 200 goes; the series stay
    EXPECT_EQ(xs(plot.series("other")), std::vector<double>{});
    EXPECT_EQ(plot.series_dict.size(), 2u);

    // A reversed range gives the same width, 100.
    EXPECT_EQ(*LinePlotItem({.x_range = std::pair{100.0, 0.0}})._x_win_size, 100);

    LinePlotItem fixed({.x_range = std::pair{0.0, 100.0}});
    // With the last argument false the axis is not moved and no point is dropped, even beyond the
    // maximum.
    fixed.add_data("Series 1", 150, 0, std::nullopt, false);
    EXPECT_DOUBLE_EQ(fixed._axis_x->max(), 100);
    EXPECT_EQ(fixed.series("Series 1")->count(), 1);

    // With no x_range there is no window width, so points are never dropped.
    LinePlotItem unbounded;  // no x range: nothing to slide by
    unbounded.add_data("Series 1", 1e6, 0);
    unbounded.add_data("Series 1", 2e6, 0);
    EXPECT_EQ(unbounded.series("Series 1")->count(), 2);
}

}  // namespace
}  // namespace rova::toolbox
