// The tool panel's frame: layout helper, title bar, groups, splitter and tool windows.
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QSplitter>
#include <QTest>
#include <QTimer>

#include "../support/gui_test_support.h"
#include "rova/utils/toolbox.h"
#include "utils/errors.h"

namespace rova::toolbox {
namespace {

using tavex::testing::GuiTest;
using tavex::testing::send_mouse;
using tavex::testing::show_and_wait;

// A frameless window that counts how often it is fitted.
struct CountingWindow : ToolWindowFrameless {
    // Counts every fitting, including the delayed ones that collapsible groups schedule, and still
    // runs the frameless window's own fitting.
    int fitted = 0;
    void adjust_size() override {
        ++fitted;
        ToolWindowFrameless::adjust_size();
    }
};

// ---------------------------------------------------------------------------------------------

using ToolLayouts = GuiTest;

// Without options the layout is an empty row installed on the widget, with no margins or spacing.
// Stretches pair with widgets by position: a shorter list leaves the rest at 0, and a longer one
// has its extras ignored.
TEST_F(ToolLayouts, CreateLayoutDefaultsToAnEmptyRow) {
    QWidget w;
    QBoxLayout* bare = create_layout(&w);
    EXPECT_NE(qobject_cast<QHBoxLayout*>(bare), nullptr);
    EXPECT_EQ(w.layout(), bare);
    EXPECT_EQ(bare->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(bare->spacing(), 0);
    EXPECT_EQ(bare->count(), 0);

    QWidget host;
    auto* a = new QWidget(&host);
    auto* b = new QWidget(&host);
    auto* c = new QWidget(&host);
    QBoxLayout* row = create_layout(&host, {.widgets = {a, b, c}, .stretchs = {1}});
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->stretch(0), 1);
    EXPECT_EQ(row->stretch(1), 0);
    EXPECT_EQ(row->stretch(2), 0);

    QWidget other;
    auto* only = new QWidget(&other);
    QBoxLayout* column =
        create_layout(&other, {.horizontal = false, .widgets = {only}, .stretchs = {2, 3, 4}});
    EXPECT_NE(qobject_cast<QVBoxLayout*>(column), nullptr);
    ASSERT_EQ(column->count(), 1);
    EXPECT_EQ(column->stretch(0), 2);
}

// ---------------------------------------------------------------------------------------------

using ToolContainers = GuiTest;

// Passing false gives a vertical container box holding a horizontal splitter, and 8 is both the
// handle width and the box spacing. set_stretchs sets each pane's horizontal stretch in order,
// ignores values without a pane and, given an empty list, keeps the stretches already set.
// get_layout returns the container box, so a stretch added there sits beside the splitter and adds
// no pane.
TEST_F(ToolContainers, TheSplitterLaysPanesSideBySide) {
    ToolSplitter splitter(false, 8);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(splitter.container_box), nullptr);
    EXPECT_EQ(splitter.splitter->orientation(), Qt::Horizontal);
    EXPECT_EQ(splitter.splitter->handleWidth(), 8);
    EXPECT_EQ(splitter.container_box->spacing(), 8);
    EXPECT_FALSE(splitter.splitter->childrenCollapsible());
    EXPECT_EQ(splitter.minimumWidth(), 200);
    EXPECT_TRUE(splitter.splitter->styleSheet().contains("background-color: #e0e0e0;"));

    auto* left = new QWidget();
    auto* right = new QWidget();
    splitter.add_item(left);
    splitter.add_item(right);
    EXPECT_EQ(splitter.splitter->widget(1), right);
    splitter.set_stretchs({1, 2, 3});  // the third has no pane
    EXPECT_EQ(splitter.splitter->widget(0)->sizePolicy().horizontalStretch(), 1);
    EXPECT_EQ(splitter.splitter->widget(1)->sizePolicy().horizontalStretch(), 2);
    splitter.set_stretchs({});
    EXPECT_EQ(splitter.splitter->widget(1)->sizePolicy().horizontalStretch(), 2);
    splitter.get_layout()->addStretch(1);  // beside the splitter, not among the panes
    EXPECT_EQ(splitter.container_box->count(), 2);
    EXPECT_EQ(splitter.splitter->count(), 2);
}

// add_item puts the widget into the group box's layout and makes the box its parent. A ToolGroup
// built with false lays out vertically with the given spacing and no margins, and rejects a null
// item with ValueError.
TEST_F(ToolContainers, GroupsHoldTheirItemsInTheirBox) {
    ToolGroupBox box;
    EXPECT_EQ(box.title(), "");
    EXPECT_TRUE(box.styleSheet().contains("border: 2px solid #0f5687;"));
    EXPECT_EQ(box.container_box->alignment(), Qt::AlignLeft);
    EXPECT_EQ(box.container_box->contentsMargins(), QMargins(5, 15, 5, 15));
    auto* item = new QWidget();
    box.add_item(item);
    EXPECT_EQ(box.get_layout()->itemAt(0)->widget(), item);
    EXPECT_EQ(item->parentWidget(), &box);

    ToolGroup row(false, 3);
    EXPECT_NE(qobject_cast<QVBoxLayout*>(row.get_layout()), nullptr);
    EXPECT_EQ(row.get_layout()->spacing(), 3);
    EXPECT_EQ(row.get_layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_THROW(row.add_item(nullptr), tavex::ValueError);
}

// Building the group asks its window for one delayed fitting and each collapse toggle asks for one
// more, so the count reaches 1 after construction and 3 after two clicks. A group that starts
// collapsed hides its container but keeps its title bar, which has no close button.
TEST_F(ToolContainers, ACollapsibleGroupFitsItsWindowAfterEachToggle) {
    CountingWindow window;
    auto* group = new ToolCollapsibeGroup("Advanced", {.collapsed = true, .window = &window});
    window.add_item(group);
    EXPECT_EQ(window.fitted, 0);  // fitted 50 ms later, through the window's own fitting
    show_and_wait(&window);
    EXPECT_EQ(group->title_bar->collapse_button->text(), QString(QChar(0x25B8)));
    EXPECT_FALSE(group->container->isVisible());
    EXPECT_TRUE(group->title_bar->isVisible());
    EXPECT_EQ(group->title_bar->close_button, nullptr);
    EXPECT_EQ(group->title_bar->styleSheet(), "background-color: #c0c0c0; color: #0f5687;");
    EXPECT_EQ(group->title_bar->label->text(), "Advanced");
    QTRY_COMPARE_WITH_TIMEOUT(window.fitted, 1, tavex::testing::kPatienceMs);

    group->title_bar->collapse_button->click();
    EXPECT_TRUE(group->container->isVisible());
    group->title_bar->collapse_button->click();
    EXPECT_FALSE(group->container->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(window.fitted, 3, tavex::testing::kPatienceMs);

    // A window gone before the delayed fitting is skipped.
    auto* doomed = new CountingWindow();
    // The group holds the window in _win; once the window is deleted before the delayed fitting
    // runs, _win reads null.
    ToolCollapsibeGroup orphan("x", {.window = doomed});
    orphan.title_bar->collapse_button->click();
    delete doomed;
    // Timers fire in the order they fall due: once a later one has, the fitting has had its turn.
    QEventLoop later;
    QTimer::singleShot(80, &later, &QEventLoop::quit);
    later.exec();
    EXPECT_EQ(orphan._win, nullptr);
}

// ---------------------------------------------------------------------------------------------

using ToolTitleBar = GuiTest;

// A bar with a close button holds three widgets at stretch 1 each with a left margin of 5; without
// one, two widgets at stretch 1 and 2. toggleCollapsed carries the new state, true on the first
// click and false on the second, after which the button shows the expanded glyph.
// setColor(background, text) rewrites the bar's style sheet.
TEST_F(ToolTitleBar, TogglesAndColoursItself) {
    QWidget owner;
    CollapseTitleBar closeable(&owner);
    ASSERT_EQ(closeable.hbox->count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(closeable.hbox->stretch(i), 1);
    EXPECT_EQ(closeable.close_button->text(), QString(QChar(0x00D7)));
    EXPECT_EQ(closeable.styleSheet(), "background-color: #0f5687; color: white;");
    EXPECT_EQ(closeable.hbox->contentsMargins(), QMargins(5, 0, 0, 0));

    CollapseTitleBar plain(&owner, false);
    ASSERT_EQ(plain.hbox->count(), 2);
    EXPECT_EQ(plain.hbox->stretch(0), 1);
    EXPECT_EQ(plain.hbox->stretch(1), 2);

    std::vector<bool> toggles;
    QObject::connect(&plain, &CollapseTitleBar::toggleCollapsed,
                     [&](bool collapsed) { toggles.push_back(collapsed); });
    plain.collapse_button->click();
    plain.collapse_button->click();
    EXPECT_EQ(toggles, (std::vector<bool>{true, false}));
    EXPECT_EQ(plain.collapse_button->text(), QString(QChar(0x25BE)));

    plain.setColor("red", "#123456");
    EXPECT_EQ(plain.styleSheet(), "background-color: red; color: #123456;");
    EXPECT_EQ(
        plain.collapse_button->styleSheet(),
        "QPushButton { border-radius: 10px; }QPushButton:hover { background-color: #288ad4; }");
}

// ---------------------------------------------------------------------------------------------

using FramelessWindow = GuiTest;

// A frameless window without a parent is a top-level Window; with a parent it becomes a Tool, and
// its title defaults to the class name. A framed ToolWindow without a parent keeps QMainWindow's
// own flags and with a parent becomes a Tool.
TEST_F(FramelessWindow, FlagsDependOnTheParent) {
    ToolWindowFrameless top;
    EXPECT_EQ(top.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
    EXPECT_EQ(top.windowFlags() & Qt::WindowType_Mask, Qt::Window);
    QWidget parent;
    ToolWindowFrameless tool(&parent);
    EXPECT_EQ(tool.windowFlags(), Qt::Tool | Qt::FramelessWindowHint);
    EXPECT_EQ(tool.title_bar->label->text(), "ToolWindowFrameless");

    ToolWindow framed;
    EXPECT_EQ(framed.windowFlags(), QMainWindow().windowFlags());
    ToolWindow framed_tool(&parent, "Framed");
    EXPECT_EQ(framed_tool.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(framed_tool.windowTitle(), "Framed");
}

// A press arms the drag only inside the title bar, with any button; the window then moves only on
// moves where the left button alone is held, by the offset from the press point, so moving by (30,
// 20) shifts it by (30, 20). Releasing the button disarms the drag.
TEST_F(FramelessWindow, IsDraggedByItsTitleBarWithTheLeftButtonOnly) {
    ToolWindowFrameless window(nullptr, "Drag me");
    window.add_item(new QLabel("body"));
    window.move(100, 100);
    show_and_wait(&window);
    const QPoint start = window.pos();
    const QPoint in_bar(60, 10);
    const QPoint below_bar(60, window.title_bar->height() + 5);

    send_mouse(&window, QEvent::MouseButtonPress, below_bar, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(window.movable);
    send_mouse(&window, QEvent::MouseMove, below_bar + QPoint(30, 0), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window.pos(), start);

    send_mouse(&window, QEvent::MouseButtonPress, in_bar, Qt::RightButton, Qt::RightButton);
    EXPECT_TRUE(window.movable);  // any button arms the drag
    send_mouse(&window, QEvent::MouseMove, in_bar + QPoint(30, 0), Qt::NoButton, Qt::RightButton);
    send_mouse(&window, QEvent::MouseMove, in_bar + QPoint(30, 0), Qt::NoButton,
               Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(window.pos(), start);
    send_mouse(&window, QEvent::MouseMove, in_bar + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window.pos(), start + QPoint(30, 20));
    send_mouse(&window, QEvent::MouseButtonRelease, in_bar, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(window.movable);
}

// The height is pinned to the minimum size hint, so a taller resize only takes the width.
// Collapsing hides body and size grip and shrinks the window to its title bar; expanding brings
// back the full height. The close button only hides the window, leaving the three rows in place.
TEST_F(FramelessWindow, ItsHeightFollowsItsContent) {
    ToolWindowFrameless window;
    for (int i = 0; i < 3; ++i) window.add_item(new QLabel("row"));
    window.resize(300, 200);
    show_and_wait(&window);
    const int full = window.height();
    EXPECT_EQ(full, window.minimumSizeHint().height());
    EXPECT_GT(full, window.title_bar->height());
    window.resize(300, 1000);  // only the width follows
    QApplication::processEvents();
    EXPECT_EQ(window.height(), full);
    EXPECT_EQ(window.width(), 300);

    window.title_bar->collapse_button->click();
    EXPECT_FALSE(window.container->isVisible());
    EXPECT_FALSE(window.size_grip->isVisible());
    EXPECT_EQ(window.height(), window.title_bar->height());
    EXPECT_EQ(window.width(), 300);
    window.title_bar->collapse_button->click();
    QApplication::processEvents();
    EXPECT_TRUE(window.container->isVisible());
    EXPECT_TRUE(window.size_grip->isVisible());
    EXPECT_EQ(window.height(), full);

    // adjust_size keeps the current width and limits it to between 220 and 5000.
    window.adjust_size();
    EXPECT_EQ(window.width(), 300);
    EXPECT_EQ(window.minimumWidth(), 220);
    EXPECT_EQ(window.maximumWidth(), 5000);

    window.title_bar->close_button->click();  // hides, keeps everything
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_EQ(window.container_box->count(), 3);
    EXPECT_EQ(window.get_layout(), window.container_box);
}

// ---------------------------------------------------------------------------------------------

using FramedWindow = GuiTest;

// add_menu creates a bar menu the first time a title is used and reuses it afterwards, so "File"
// appears once with "Open" and "Save". An action added without a callback does nothing when
// triggered. Titles are also matched on submenus, so "Recent", nested under File, takes "a.txt"
// without a new bar entry.
TEST_F(FramedWindow, MenusAreFoundByTitleAnywhereUnderTheBar) {
    ToolWindow window;
    int triggered = 0;
    window.add_menu("File", "Open", [&] { ++triggered; });
    window.add_menu("File", "Save");
    const QList<QAction*> menus = window.menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    QMenu* file = menus[0]->menu();
    ASSERT_EQ(file->actions().size(), 2);
    EXPECT_EQ(file->actions()[0]->text(), "Open");
    EXPECT_EQ(file->actions()[1]->text(), "Save");
    file->actions()[0]->trigger();
    file->actions()[1]->trigger();  // no callback: nothing happens
    EXPECT_EQ(triggered, 1);

    QMenu* recent = file->addMenu("Recent");
    window.add_menu("Recent", "a.txt");
    ASSERT_EQ(recent->actions().size(), 1);
    EXPECT_EQ(recent->actions()[0]->text(), "a.txt");
    EXPECT_EQ(window.menuBar()->actions().size(), 1);

    // Items go into the container, which is the window's central widget.
    auto* item = new QLabel("x");
    window.add_item(item);
    EXPECT_EQ(window.get_layout()->itemAt(0)->widget(), item);
    EXPECT_EQ(window.centralWidget(), window.container);
}

}  // namespace
}  // namespace rova::toolbox
