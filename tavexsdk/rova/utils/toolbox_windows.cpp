// The tool panel's frame: the layout helper, the item and container protocols, the title bar,
// the groups, the splitter and the two tool windows.
#include <QBoxLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QSplitter>
#include <QTimer>

#include "rova/utils/QtTools.h"
#include "rova/utils/toolbox.h"
#include "rova/utils/toolbox_internal.h"

namespace rova::toolbox {

using detail::qs;

namespace {

// Rules in this order; the layout of the text carries nothing.
constexpr const char* kSplitterSheet =
    "QSplitter::handle {\n"
    "    background-color: #e0e0e0;\n"
    "    border: 1px solid #c0c0c0;\n"
    "    width: 3px;\n"
    "}\n"
    "QSplitter::handle:horizontal {\n"
    "    margin-left: 12px;\n"
    "    margin-right: 12px;\n"
    "    margin-top: 12px;\n"
    "    margin-bottom: 12px;\n"
    "}\n";

// The title is drawn in the box's margin at its top left, so the 3ex top margin is the space that
// holds it above the border.
constexpr const char* kGroupBoxSheet =
    "QGroupBox {\n"
    "    border: 2px solid #0f5687;\n"
    "    border-radius: 5px;\n"
    "    background-color: #f2f2f2;\n"
    "    margin-top: 3ex;\n"
    "}\n"
    "QGroupBox:title {\n"
    "    subcontrol-origin: margin;\n"
    "    subcontrol-position: top left;\n"
    "    padding: 0 0px;\n"
    "    color:  #0f5687;\n"
    "}\n";

// The item column of a container: a box layout on `owner`.
QBoxLayout* make_box(QWidget* owner, bool horizontal, const std::array<int, 4>& margins,
                     int spacing) {
    // Goes through rova::toolbox::create_layout below; no widgets or stretches are placed here, so
    // items are added later.
    return create_layout(
        owner, {.horizontal = horizontal, .content_margins = margins, .spacing = spacing});
}

// Fits a window: a tool window its own way, any other widget Qt's way.
void fit_window(QWidget* window) {
    // dynamic_cast yields null for any widget not derived from ToolWindowBase, which then falls to
    // QWidget::adjustSize.
    if (auto* tool = dynamic_cast<ToolWindowBase*>(window))
        tool->adjust_size();
    else
        window->adjustSize();
}

// A title bar above a body, without margins or spacing, gathered at the top.
QVBoxLayout* title_over_body(QWidget* owner, QWidget* title_bar, QWidget* body) {
    // Constructing the QVBoxLayout on owner installs it as owner's layout; AlignTop keeps bar and
    // body at the top when owner is taller than they need.
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(title_bar);
    column->addWidget(body);
    return column;
}

// A null item is refused with ValueError before the layout is touched; ToolSplitter::add_item
// makes the same check for its splitter.
void add_to_box(QBoxLayout* box, QWidget* item) {
    if (item == nullptr) throw tavex::ValueError("a tool container cannot hold a null widget");
    box->addWidget(item);
}

}  // namespace

// Maps horizontal to qttools' type "h" and anything else to "v"; widgets, stretchs, margins and
// spacing pass through unchanged.
QBoxLayout* create_layout(QWidget* parent, const LayoutOptions& options) {
    return qttools::create_layout(parent, {.type = options.horizontal ? "h" : "v",
                                           .widgets = options.widgets,
                                           .stretchs = options.stretchs,
                                           .content_margins = options.content_margins,
                                           .spacing = options.spacing});
}

// ---------------------------------------------------------------------------------------------
// Protocols

void ToolItem::set_label(std::string label) { label_ = std::move(label); }

// Throws AttributeError until set_label has been called; LinePlotItem sets it to its title in its
// constructor.
const std::string& ToolItem::get_label() const {
    if (!label_) throw tavex::AttributeError("the item has no label");
    return *label_;
}

// The default value and set_value both throw NotImplementedError with an empty message; an item
// with a value overrides both, as LinePlotItem does.
tavex::Value ToolItem::value() const { throw tavex::NotImplementedError(""); }

void ToolItem::set_value(const tavex::Value&) { throw tavex::NotImplementedError(""); }

// Each container in this file overrides add_item and get_layout, so these defaults fire only for a
// container that does not.
void ToolContainer::add_item(QWidget*) { throw tavex::NotImplementedError(""); }

QBoxLayout* ToolContainer::get_layout() { throw tavex::NotImplementedError(""); }

// ---------------------------------------------------------------------------------------------
// Title bar

CollapseTitleBar::CollapseTitleBar(QWidget* parent, bool closeable) : QFrame(parent) {
    ensure_kit_setup();
    // A fixed vertical policy keeps the bar at its own height while it stretches across the width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet("background-color: #0f5687; color: white;");
    collapse_button = new QPushButton(QString(QChar(0x25BE)), this);
    collapse_button->setFixedSize(20, 20);
    collapse_button->setStyleSheet(
        "QPushButton { border-radius: 10px; }QPushButton:hover { background-color: #288ad4; }");
    label = new QLabel(this);
    label->setMinimumSize(0, 25);
    // Only a closeable bar gets a close button; its click closes the parent widget, so the
    // frameless window, which passes itself as parent, closes itself.
    if (closeable) {
        close_button = new QPushButton(QString(QChar(0x00D7)), this);
        close_button->setFixedSize(25, 25);
        close_button->setStyleSheet(
            "QPushButton { border: 0px; }QPushButton:hover { background-color: #288ad4; }");
        if (parent != nullptr)
            connect(close_button, &QPushButton::clicked, parent, &QWidget::close);
        // Stretches 1, 1, 1 share the width among three widgets; without the close button the
        // label gets twice the collapse button's share.
        hbox = create_layout(this, {.widgets = {collapse_button, label, close_button},
                                    .stretchs = {1, 1, 1},
                                    .content_margins = {5, 0, 0, 0},
                                    .spacing = 5});
    } else {
        hbox = create_layout(this, {.widgets = {collapse_button, label},
                                    .stretchs = {1, 2},
                                    .content_margins = {5, 0, 0, 0},
                                    .spacing = 5});
    }
    connect(collapse_button, &QPushButton::clicked, this, &CollapseTitleBar::on_collapse);
}

// Replaces the whole frame style sheet set in the constructor; the buttons keep the sheets they
// were given there.
void CollapseTitleBar::setColor(const std::string& bk_color, const std::string& text_color) {
    setStyleSheet(qs("background-color: " + bk_color + "; color: " + text_color + ";"));
}

void CollapseTitleBar::setLabel(const std::string& text) { label->setText(qs(text)); }

// The clicked flag is ignored; the state lives in is_collapsed, which is flipped, shown by
// swapping the button's glyph and sent as the new state through toggleCollapsed.
void CollapseTitleBar::on_collapse(bool) {
    is_collapsed = !is_collapsed;
    collapse_button->setText(QString(QChar(is_collapsed ? 0x25B8 : 0x25BE)));
    emit toggleCollapsed(is_collapsed);
}

// ---------------------------------------------------------------------------------------------
// Containers

ToolSplitter::ToolSplitter(bool horizontal, int spacing) {
    ensure_kit_setup();
    // container_box only ever holds the splitter; items added later go into the splitter, whose
    // handle width reuses spacing.
    container_box = make_box(this, horizontal, {0, 0, 0, 0}, spacing);
    splitter = new QSplitter(this);  // always horizontal: the panes lie side by side
    splitter->setStyleSheet(kSplitterSheet);
    splitter->setHandleWidth(spacing);
    splitter->setChildrenCollapsible(false);
    container_box->addWidget(splitter);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ToolSplitter::add_item(QWidget* item) {
    if (item == nullptr) throw tavex::ValueError("a tool container cannot hold a null widget");
    splitter->addWidget(item);
}

QBoxLayout* ToolSplitter::get_layout() { return container_box; }

// Sets stretch factors by pane index and stops at the pane count, so it takes effect only after
// the panes are added: with 3 panes, {1, 2, 3, 4} drops the 4, and {5} leaves panes 1 and 2 as
// they were.
void ToolSplitter::set_stretchs(const std::vector<int>& stretchs) {
    for (std::size_t i = 0; i < stretchs.size(); ++i) {
        if (static_cast<int>(i) >= splitter->count()) break;
        splitter->setStretchFactor(static_cast<int>(i), stretchs[i]);
    }
}

ToolGroup::ToolGroup(bool horizontal, int spacing) {
    ensure_kit_setup();
    container_box = make_box(this, horizontal, {0, 0, 0, 0}, spacing);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
}

void ToolGroup::add_item(QWidget* item) { add_to_box(container_box, item); }

QBoxLayout* ToolGroup::get_layout() { return container_box; }

ToolGroupBox::ToolGroupBox(const std::string& label, const GroupBoxOptions& options)
    : QGroupBox(qs(label)) {
    ensure_kit_setup();
    setStyleSheet(kGroupBoxSheet);
    container_box = make_box(this, options.horizontal, options.margins, options.spacing);
    container_box->setAlignment(Qt::AlignLeft);
    setMinimumWidth(200);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
}

void ToolGroupBox::add_item(QWidget* item) { add_to_box(container_box, item); }

QBoxLayout* ToolGroupBox::get_layout() { return container_box; }

ToolCollapsibeGroup::ToolCollapsibeGroup(const std::string& label,
                                         const CollapsibleGroupOptions& options) {
    ensure_kit_setup();
    setupUi(label, options.horizontal, options.margins, options.spacing);
    // The connect must precede the starting click below; otherwise the bar's glyph would flip
    // while the body stayed visible.
    connect(title_bar, &CollapseTitleBar::toggleCollapsed, this, &ToolCollapsibeGroup::on_collapse);
    _win = options.window;
    // The same path as a user's click: the bar flips, and on_collapse hides the body.
    if (options.collapsed) title_bar->collapse_button->click();
}

void ToolCollapsibeGroup::setupUi(const std::string& label, bool horizontal,
                                  const std::array<int, 4>& margins, int spacing) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setMinimumWidth(200);
    title_bar = new CollapseTitleBar(this, false);
    title_bar->setLabel(label);
    title_bar->setColor("#c0c0c0", "#0f5687");
    // container is made without a parent; title_over_body adds it to this widget's layout, which
    // reparents it.
    container = new QWidget();
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    container_box = make_box(container, horizontal, margins, spacing);
    container_box->setAlignment(Qt::AlignTop);
    main_layout = title_over_body(this, title_bar, container);
}

void ToolCollapsibeGroup::add_item(QWidget* item) { add_to_box(container_box, item); }

QBoxLayout* ToolCollapsibeGroup::get_layout() { return container_box; }

void ToolCollapsibeGroup::on_collapse(bool is_collapsed) {
    // The 50 ms single shot runs the fit from the event loop after the show or hide, and being
    // tied to this it never fires once the group is destroyed.
    container->setVisible(!is_collapsed);
    // Each toggle fits the window once; a window gone by then is skipped.
    QTimer::singleShot(50, this, [this] {
        if (_win) fit_window(_win);
    });
}

// ---------------------------------------------------------------------------------------------
// Frameless tool window

ToolWindowFrameless::ToolWindowFrameless(QWidget* parent, const std::string& label, int spacing)
    : QWidget(parent) {
    ensure_kit_setup();
    setupUi();
    // With a parent, Qt::Tool keeps the window a tool window of that parent; without, it is a
    // plain frameless top-level window, moved by dragging its title bar.
    if (parent != nullptr)
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    else
        setWindowFlags(Qt::FramelessWindowHint);
    title_bar->setLabel(label);
    container_box->setSpacing(spacing);
    drag_position = QPoint();
    movable = false;
    connect(title_bar, &CollapseTitleBar::toggleCollapsed, this,
            &ToolWindowFrameless::on_toggleCollapsed);
}

void ToolWindowFrameless::setupUi() {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setMinimumWidth(220);
    // Passing this with closeable true makes the bar's close button close this window.
    title_bar = new CollapseTitleBar(this, true);
    container = new QFrame();
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    container_box = new QVBoxLayout(container);
    container_box->setAlignment(Qt::AlignTop);
    main_layout = title_over_body(this, title_bar, container);
    size_grip = new QSizeGrip(this);
    // The size grip sits in the bottom right corner under the body and is hidden with it on
    // collapse.
    main_layout->addWidget(size_grip, 0, Qt::AlignBottom | Qt::AlignRight);
    // Below any content's needs: the layout's minimum wins, so the window is always exactly as
    // tall as its content.
    setMaximumHeight(25);
}

void ToolWindowFrameless::on_toggleCollapsed(bool is_collapsed) {
    // Collapsing hides the body and grip, then shrinks the window to the bar via adjust_size;
    // expanding only shows them, and the layout's minimum then regrows the height.
    if (is_collapsed) {
        container->hide();
        size_grip->hide();
        adjust_size();
    } else {
        container->show();
        size_grip->show();
    }
}

// Pins the width to its current value during adjustSize so only the height is refitted, then
// reopens the range to 220 through 5000: a 300 pixel wide window stays 300 wide and gets its
// content's height.
void ToolWindowFrameless::adjust_size() {
    const int w = width();
    setMinimumWidth(w);
    setMaximumWidth(w);
    QWidget::adjustSize();
    setMinimumWidth(220);
    setMaximumWidth(5000);
    size_grip->update();
}

void ToolWindowFrameless::add_item(QWidget* item) { add_to_box(container_box, item); }

QBoxLayout* ToolWindowFrameless::get_layout() { return container_box; }

void ToolWindowFrameless::mousePressEvent(QMouseEvent* event) {
    setFocus();
    movable = false;
    // The bar sits at the window's top-left corner without margins.
    if (title_bar->hbox->geometry().contains(event->position().toPoint())) {
        movable = true;
        // drag_position is the press point's offset from the frame's top-left: a press at global
        // (500, 300) on a frame at (450, 280) stores (50, 20).
        drag_position = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
}

void ToolWindowFrameless::mouseMoveEvent(QMouseEvent* event) {
    // The buttons must be exactly the left one; moving to global (600, 400) with offset (50, 20)
    // puts the frame at (550, 380).
    if (event->buttons() == Qt::LeftButton && movable) {
        move(event->globalPosition().toPoint() - drag_position);
        event->accept();
    }
}

void ToolWindowFrameless::mouseReleaseEvent(QMouseEvent* event) {
    movable = false;
    QWidget::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Framed tool window

ToolWindow::ToolWindow(QWidget* parent, const std::string& label, int spacing)
    : QMainWindow(parent) {
    ensure_kit_setup();
    setupUi();
    // Only a parented window becomes a Qt::Tool window; the label is the native window title,
    // since this window has no CollapseTitleBar.
    if (parent != nullptr) setWindowFlags(Qt::Tool);
    setWindowTitle(qs(label));
    container_box->setSpacing(spacing);
}

void ToolWindow::setupUi() {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumWidth(220);
    container = new QFrame();
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    container_box = new QVBoxLayout(container);
    container_box->setAlignment(Qt::AlignTop);
    // The QFrame becomes the main window's central widget, so items are laid out inside it rather
    // than on the QMainWindow.
    setCentralWidget(container);
}

void ToolWindow::adjust_size() { QMainWindow::adjustSize(); }

void ToolWindow::add_item(QWidget* item) { add_to_box(container_box, item); }

QBoxLayout* ToolWindow::get_layout() { return container_box; }

void ToolWindow::add_menu(const std::string& label, const std::string& action_label,
                          std::function<void()> callback) {
    // A menu whose title matches, top-level or nested, is reused; otherwise a new top-level menu
    // is added. Each call adds a new action, so repeating an action label gives two entries.
    QMenu* menu = get_menu_by_title(label);
    if (menu == nullptr) menu = menuBar()->addMenu(qs(label));
    auto* action = new QAction(qs(action_label), this);
    menu->addAction(action);
    // An empty callback leaves the action in the menu but unconnected; a set one is moved into the
    // lambda and run through guarded_call on each trigger.
    if (callback)
        connect(action, &QAction::triggered, this,
                [callback = std::move(callback)] { guarded_call(callback); });
}

QMenu* ToolWindow::get_menu_by_title(const std::string& title) {
    // Every menu under the bar, submenus included, in Qt's child order.
    for (QMenu* menu : menuBar()->findChildren<QMenu*>())
        if (menu->title() == qs(title)) return menu;
    // No match, including on an empty bar, gives null, and add_menu then makes the menu.
    return nullptr;
}

void ToolWindow::mousePressEvent(QMouseEvent* event) {
    setFocus();
    QMainWindow::mousePressEvent(event);
}

}  // namespace rova::toolbox
