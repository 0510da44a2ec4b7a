// The tool box facade: the process-wide registries, the scopes, value access by label, timers,
// key bindings, the event loop, and the item builders.
#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMetaEnum>
#include <QSpacerItem>
#include <QTimer>

#include <algorithm>
#include <iostream>

#include "rova/utils/toolbox.h"
#include "rova/utils/toolbox_internal.h"

namespace rova::toolbox {

using detail::qs;
using tavex::Value;

namespace {

// Sends the key presses that reach a tool window to the key bindings, in place of the window's
// own key handling.
class KeyRouter : public QObject {
public:
    using QObject::QObject;
    // Every key press that reaches the filtered object is consumed (returns true) whether or not a
    // binding matches, so the window's own key handling never runs; all other events pass on. An
    // exception from a binding's callback is printed by guarded_call and stops here.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        guarded_call([&] { ToolBox::keyPressEvent(static_cast<QKeyEvent*>(event)); });
        return true;
    }
};

// One router serves every tool window. The QPointer becomes null when the application that parents
// it is destroyed, so a later application gets a new router.
KeyRouter* key_router(QApplication* app) {
    static QPointer<KeyRouter> router;
    if (!router) router = new KeyRouter(app);  // lives as long as the application
    return router;
}

std::string quoted(const std::string& label) { return tavex::py_repr(Value(label)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// State and scopes

ToolBox::State& ToolBox::mutable_state() {
    // Never destroyed: the registries only refer to widgets, and nothing may touch Qt once the
    // process is shutting down.
    static State* state = new State();
    // Every accessor goes through this one instance, so all windows, scopes and registries share
    // the same state.
    return *state;
}

const ToolBox::State& ToolBox::state() { return mutable_state(); }

// The widget pointer going null means Qt deleted the container while its scope was still open; the
// check turns a dangling container into an error.
ToolContainer& ToolBox::innermost() {
    const State& s = state();
    if (s.ContainerStack.empty())
        throw tavex::RuntimeError("no tool container is open: open a window scope first");
    if (!s.ContainerStack.back().widget)
        throw tavex::RuntimeError("the innermost tool container has been deleted");
    return *s.ContainerStack.back().container;
}

namespace {

// The window an item or a group belongs to: the innermost framed tool window, else the
// outermost open container.
QWidget* enclosing_window(const std::vector<ToolBox::OpenContainer>& stack) {
    // Searches from the innermost entry outward. Example: stack [ToolWindow A, group G, ToolWindow
    // B, group H] gives B. The stack must not be empty: callers run innermost() first.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (dynamic_cast<ToolWindow*>(it->container) != nullptr) return it->widget;
    return stack.front().widget;
}

// Takes `container` off the stack (the innermost entry when scopes end in order).
void close_container(std::vector<ToolBox::OpenContainer>& stack, ToolContainer* container) {
    // Searching from the back removes the innermost match; std::next(it).base() is the forward
    // iterator of that same element. A container no longer on the stack leaves it unchanged.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->container == container) {
            stack.erase(std::next(it).base());
            return;
        }
    }
}

// Parentless tool windows live for the process; when the caller's own application object ends,
// they go first, while Qt still works.
void delete_top_level_windows() {
    // Only parentless windows are deleted here; a window with a parent is deleted along with it.
    // Entries whose window is already gone are skipped.
    for (const auto& [label, window] : ToolBox::state().Windows)
        if (window && window->parentWidget() == nullptr) delete window.data();
}

}  // namespace

ContainerScope::ContainerScope(QWidget* widget, ToolContainer* container,
                               std::function<void()> on_close)
    : widget_(widget), container_(container), on_close_(std::move(on_close)) {}

// The moved-from scope is marked inactive so that only one of the two runs on_close_.
ContainerScope::ContainerScope(ContainerScope&& other) noexcept
    : widget_(std::move(other.widget_)),
      container_(other.container_),
      on_close_(std::move(other.on_close_)),
      active_(other.active_) {
    other.active_ = false;
}

// Runs the close action once per live scope; an error from it is printed instead of leaving the
// destructor.
ContainerScope::~ContainerScope() {
    if (active_ && on_close_) guarded_call(on_close_);
}

// Makes sure an application exists before any widget is built. A label seen before reuses its
// window; a new scope entry is pushed on each call.
ContainerScope ToolBox::window(const WindowOptions& options) {
    State& s = mutable_state();
    QApplication* app = ensure_application();
    s.app = app;
    QWidget* parent = options.parent;

    auto found = std::find_if(s.Windows.begin(), s.Windows.end(),
                              [&](const auto& entry) { return entry.first == options.label; });
    QWidget* window = found != s.Windows.end() ? found->second.data() : nullptr;
    // A null QPointer means the registered window was deleted, e.g. along with its parent, so a
    // new one is made under the same label.
    if (window == nullptr) {  // new, or the old one was deleted with its parent
        if (options.frameless)
            window = new ToolWindowFrameless(parent, options.label, options.spacing);
        else
            window = new ToolWindow(parent, options.label, options.spacing);
        const QPoint pos(options.pos.first, options.pos.second);
        if (parent != nullptr) {
            parent->show();
            // With a parent, placement waits 100 ms and is relative to the parent's position at
            // that moment. The QPointers turn the tick into a no-op if either widget was deleted
            // in between.
            QTimer::singleShot(100, window,
                               [window = QPointer<QWidget>(window),
                                parent = QPointer<QWidget>(parent), pos, hide = options.hide] {
                                   if (!window || !parent) return;
                                   window->move(parent->pos() + pos);
                                   window->setVisible(!hide);
                               });
        } else {
            window->move(pos);
            window->setVisible(!options.hide);
            // The post routine is added once per application object, so parentless windows are
            // deleted when that application is destroyed.
            static QPointer<QApplication> cleanup_registered;
            if (cleanup_registered != app) {
                cleanup_registered = app;
                qAddPostRoutine(delete_top_level_windows);
            }
        }
        // A deleted window's slot is reused, so the label keeps its place in registration order.
        if (found != s.Windows.end())
            found->second = window;
        else
            s.Windows.emplace_back(options.label, window);
    }
    auto* container = dynamic_cast<ToolWindowBase*>(window);
    s.ContainerStack.push_back({window, container});
    // Size and the key filter are applied on every call, including when an existing window is
    // reused.
    if (options.size) window->resize(options.size->first, options.size->second);
    window->installEventFilter(key_router(app));
    // The close action removes this container wherever it is on the stack, so scopes that end out
    // of order remove the right entry.
    return ContainerScope(window, container, [container] {
        close_container(mutable_state().ContainerStack, container);
    });
}

ContainerScope ToolBox::group(const std::string& label, const GroupOptions& options) {
    State& s = mutable_state();
    ToolContainer& outer = innermost();
    std::unique_ptr<QWidget> group;
    ToolContainer* container = nullptr;
    // collapsible takes precedence over show; only the collapsible group is given the enclosing
    // window.
    if (options.collapsible) {
        auto* made = new ToolCollapsibeGroup(label, {.horizontal = options.horizontal,
                                                     .spacing = options.spacing,
                                                     .collapsed = options.collapsed,
                                                     .window = enclosing_window(s.ContainerStack)});
        group.reset(made);
        container = made;
    } else if (options.show) {
        auto* made =
            new ToolGroupBox(label, {.horizontal = options.horizontal, .spacing = options.spacing});
        group.reset(made);
        container = made;
    } else {
        auto* made = new ToolGroup(options.horizontal, options.spacing);
        group.reset(made);
        container = made;
    }
    // Until add_item returns, the unique_ptr still owns the group, so a throwing add_item deletes
    // it rather than leaking it.
    outer.add_item(group.get());
    QWidget* widget = group.release();  // owned by the enclosing container now
    s.ContainerStack.push_back({widget, container});
    return ContainerScope(widget, container, [container] {
        close_container(mutable_state().ContainerStack, container);
    });
}

ContainerScope ToolBox::splitter(const SplitterOptions& options) {
    State& s = mutable_state();
    ToolContainer& outer = innermost();
    // The same hand-over as in group: the splitter stays owned until the outer container has
    // accepted it.
    auto owned = std::make_unique<ToolSplitter>(options.horizontal, options.spacing);
    outer.add_item(owned.get());
    ToolSplitter* splitter = owned.release();
    s.ContainerStack.push_back({splitter, splitter});
    // The stretch factors apply to the panes the block added, also when it ended by an error.
    return ContainerScope(splitter, splitter,
                          [splitter = QPointer<ToolSplitter>(splitter), container = splitter,
                           stretchs = options.stretchs] {
                              // Stretch factors can only be set once the block has added the
                              // panes, hence at scope end; the QPointer skips this if the splitter
                              // was deleted.
                              if (stretchs && splitter) splitter->set_stretchs(*stretchs);
                              close_container(mutable_state().ContainerStack, container);
                          });
}

// ---------------------------------------------------------------------------------------------
// Registration and value access

std::string ToolBox::_add_item(const std::string& label, QWidget* item) {
    // The item goes into the container before it is registered. Repeated labels get numbered keys:
    // the first "gain" registers as "gain", the second (count 1 → 2) as "gain_1", the third as
    // "gain_2"; the key actually used is returned.
    State& s = mutable_state();
    if (item == nullptr) throw tavex::ValueError("a tool container cannot hold a null widget");
    innermost().add_item(item);
    int& count = s.labelCount[label];
    std::string key = label;
    if (count > 0) {
        ++count;
        key = label + "_" + std::to_string(count - 1);
    } else {
        count = 1;
    }
    s.Items[key] = item;
    return key;
}

// Unknown labels give KeyError; a label whose object Qt has deleted gives RuntimeError, since the
// registry holds QPointers that turn null.
QObject* ToolBox::get_widget(const std::string& label) {
    const State& s = state();
    const auto it = s.Items.find(label);
    if (it == s.Items.end()) throw tavex::KeyError(quoted(label));
    if (!it->second)
        throw tavex::RuntimeError("the object registered under " + quoted(label) +
                                  " has been deleted");
    return it->second.data();
}

namespace {

// Only items derived from ToolItem have values; a timer or a plain widget under the label gives
// TypeError naming its Qt class.
ToolItem& tool_item(const std::string& label, QObject* object) {
    auto* item = dynamic_cast<ToolItem*>(object);
    if (item == nullptr)
        throw tavex::TypeError("the " + std::string(object->metaObject()->className()) +
                               " registered under " + quoted(label) + " has no value");
    return *item;
}

}  // namespace

Value ToolBox::get_value(const std::string& label) {
    return tool_item(label, get_widget(label)).value();
}

void ToolBox::set_value(const std::string& label, const Value& value) {
    tool_item(label, get_widget(label)).set_value(value);
}

// Same two failures as get_widget, for windows looked up by their label in registration order.
QWidget* ToolBox::get_window(const std::string& label) {
    const State& s = state();
    const auto it = std::find_if(s.Windows.begin(), s.Windows.end(),
                                 [&](const auto& entry) { return entry.first == label; });
    if (it == s.Windows.end()) throw tavex::KeyError(quoted(label));
    if (!it->second)
        throw tavex::RuntimeError("the tool window " + quoted(label) + " has been deleted");
    return it->second.data();
}

// ---------------------------------------------------------------------------------------------
// Utility builders

void ToolBox::add_separator(bool horizontal) {
    // The separator is added to the container but never registered, so no label reaches it.
    ToolContainer& container = innermost();
    auto* line = new QFrame();
    line->setFrameShape(horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    container.add_item(line);
}

// Example: add_spacer(20, true) reserves 20×1 pixels, add_spacer(20, false) 1×20; the Minimum
// policies let it grow but not shrink. It goes into the layout directly, not through add_item.
void ToolBox::add_spacer(int size, bool horizontal) {
    innermost().get_layout()->addItem(new QSpacerItem(horizontal ? size : 1, horizontal ? 1 : size,
                                                      QSizePolicy::Minimum, QSizePolicy::Minimum));
}

void ToolBox::add_stretch(int size) { innermost().get_layout()->addStretch(size); }

// Without text the label itself is shown.
QLabel* ToolBox::add_text(const std::string& label, const std::optional<std::string>& text) {
    return add_built(label, new QLabel(qs(text.value_or(label))));
}

void ToolBox::add_widget(const std::string& label, QWidget* widget) { _add_item(label, widget); }

// The timer is registered under the label exactly as given, with no numbering, so a second timer
// with the same label replaces the registry entry. It belongs to its parent and ends with it, and
// it starts at once.
void ToolBox::add_timer(const std::string& label, int interval_ms, std::function<void()> callback,
                        QObject* parent) {
    State& s = mutable_state();
    if (parent == nullptr) {
        innermost();  // checks that one is open and alive
        // With no parent given, the innermost open container's widget owns the timer.
        parent = s.ContainerStack.back().widget;
    }
    auto* timer = new QTimer(parent);
    s.Items[label] = timer;
    // The timer is the connection's context, so the callback is disconnected when the timer is
    // deleted; an exception from it is printed, not thrown into Qt.
    QObject::connect(timer, &QTimer::timeout, timer, [callback = std::move(callback)] {
        if (callback) guarded_call(callback);
    });
    timer->start(interval_ms);
}

// ---------------------------------------------------------------------------------------------
// Key bindings, event loop, windows

void ToolBox::add_key_binding(int key, std::function<void()> callback, std::string name) {
    // Bindings are kept in a vector in the order they were first added; print_help lists them in
    // that order.
    auto& bindings = mutable_state().KeyBindings;
    const auto it = std::find_if(bindings.begin(), bindings.end(),
                                 [key](const KeyBinding& b) { return b.key == key; });
    if (it != bindings.end()) {  // keeps its place, as a mapping does
        it->callback = std::move(callback);
        it->name = std::move(name);
    } else {
        bindings.push_back({key, std::move(callback), std::move(name)});
    }
}

// Linear search on the Qt key code; a key with no binding, or a binding without a callback, does
// nothing. Exceptions from the callback propagate to the caller, which KeyRouter guards.
void ToolBox::keyPressEvent(QKeyEvent* event) {
    const auto& bindings = state().KeyBindings;
    const auto it = std::find_if(bindings.begin(), bindings.end(),
                                 [event](const KeyBinding& b) { return b.key == event->key(); });
    if (it != bindings.end() && it->callback) it->callback();
}

void ToolBox::print_help() {
    const QMetaEnum keys = QMetaEnum::fromType<Qt::Key>();
    std::cout << "ToolBox Key Bindings:\n";
    for (const KeyBinding& binding : state().KeyBindings) {
        // Looks up the Qt::Key enumerator name for the code; codes with no name are printed as
        // their decimal number.
        const char* name = keys.valueToKey(binding.key);
        std::cout << "    - " << (name != nullptr ? name : std::to_string(binding.key)) << ": "
                  << binding.name << "\n";
    }
    std::cout.flush();
}

void ToolBox::exec() {
    // Does nothing until window() has recorded an application; otherwise it blocks until the event
    // loop ends.
    if (QApplication* app = state().app) app->exec();
}

// True as well when no window was ever registered; deleted windows count as closed.
bool ToolBox::windowAllClosed() {
    for (const auto& [label, window] : state().Windows)
        if (window && window->isVisible()) return false;
    return true;
}

void ToolBox::clean() {
    // Closes but does not delete, so windows with the same labels can later be reused by window().
    for (const auto& [label, window] : state().Windows)
        if (window) window->close();
}

// ---------------------------------------------------------------------------------------------
// Item builders

ButtonItem* ToolBox::add_button(const std::string& label, const ButtonOptions& options) {
    return add_built(label, new ButtonItem(label, options));
}

CheckBoxItem* ToolBox::add_checkbox(const std::string& label, const CheckBoxOptions& options) {
    return add_built(label, new CheckBoxItem(label, options));
}

CheckListItem* ToolBox::add_checklist(const std::string& label,
                                      const std::vector<std::string>& items,
                                      const CheckListOptions& options) {
    return add_built(label, new CheckListItem(label, items, options));
}

ComboItem* ToolBox::add_combo(const std::string& label, const std::vector<std::string>& items,
                              const ComboOptions& options) {
    return add_built(label, new ComboItem(label, items, options));
}

TextEditorItem* ToolBox::add_text_editor(const std::string& label, const std::string& value,
                                         const TextEditorOptions& options) {
    return add_built(label, new TextEditorItem(label, value, options));
}

SliderItem* ToolBox::add_slider(const std::string& label, double value, double min_val,
                                double max_val, double step, const SliderOptions& options) {
    return add_built(label, new SliderItem(label, value, min_val, max_val, step, options));
}

ArrayTypeItem* ToolBox::add_array_int(const std::string& label, const NumberTuple& value,
                                      const ArrayOptions& options) {
    // The int and float builders differ only in the element type given to ArrayTypeItem.
    return add_built(label, new ArrayTypeItem(label, value, ElementType::Int, options));
}

ArrayTypeItem* ToolBox::add_array_float(const std::string& label, const NumberTuple& value,
                                        const ArrayOptions& options) {
    return add_built(label, new ArrayTypeItem(label, value, ElementType::Float, options));
}

DragValueItem* ToolBox::add_drag_value(const std::string& label, const Number& value,
                                       const Number& min_val, const Number& max_val,
                                       const Number& step, const DragValueBuildOptions& options) {
    // Only decimals, format and callback are passed on from the build options.
    return add_built(label, new DragValueItem(label, value, min_val, max_val, step,
                                              {.decimals = options.decimals,
                                               .format = options.format,
                                               .callback = options.callback}));
}

ProcessBarItem* ToolBox::add_process_bar(const std::string& label, const Number& value,
                                         const Number& min_val, const Number& max_val,
                                         const Number& step, const DragValueBuildOptions& options) {
    return add_built(label, new ProcessBarItem(label, value, min_val, max_val, step,
                                               {.decimals = options.decimals,
                                                .format = options.format,
                                                .callback = options.callback}));
}

DragArrayItem* ToolBox::add_drag_array(const std::string& label, const NumberTuple& value,
                                       const Value& min_val, const Value& max_val,
                                       const Value& step, const DragArrayBuildOptions& options) {
    return add_built(label,
                     new DragArrayItem(label, value, min_val, max_val, step, options.decimals,
                                       {.format = options.format,
                                        .callback = options.callback,
                                        .horizontal = options.horizontal,
                                        .show_label = options.show_label}));
}

ImageViewItem* ToolBox::add_image_view(const std::string& label, const Value& img,
                                       const ImageViewBuildOptions& options) {
    // The format is checked before any container lookup, so a wrong format fails even when no
    // scope is open.
    if (options.img_format != "rgb" && options.img_format != "bgr")
        throw tavex::AssertionError("img_format must be 'rgb' or 'bgr'");
    // Must come first: it rejects an empty or deleted stack, which enclosing_window cannot handle.
    innermost();  // checks that a container is open
    QWidget* window = enclosing_window(state().ContainerStack);
    return add_built(label, new ImageViewItem({.img = img,
                                               .img_size = options.img_size,
                                               .window = window,
                                               .img_format = options.img_format}));
}

DirectorySelectItem* ToolBox::add_directory(const std::string& label, const std::string& value,
                                            TextCallback callback) {
    return add_built(label, new DirectorySelectItem(label, value, std::move(callback)));
}

PathSelectItem* ToolBox::add_filepath(const std::string& label, const std::string& value,
                                      TextCallback callback) {
    return add_built(label, new PathSelectItem(label, value, std::move(callback)));
}

}  // namespace rova::toolbox
