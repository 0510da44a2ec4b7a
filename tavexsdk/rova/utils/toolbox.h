// The tool panel: small tool windows built declaratively through the facade ToolBox (also `tb`).
//
//   {
//       auto win = tb::window({.label = "Controls"});        // a frameless tool window, shown
//       {
//           auto params = tb::group("Filter");                // a titled box inside it
//           tb::add_slider("radius", 5, 1, 21, 2);            // registered under "radius"
//           tb::add_checkbox("invert", {.callback = [](bool on) { ... }});
//       }                                                     // the group's scope ends
//       tb::add_timer("tick", 10, [] { ... });                // runs while an event loop runs
//   }                                                         // the window's scope ends
//   tb::exec();                                               // the event loop
//   int radius = tb::get_value("radius").as_int();            // values by label
//
// How it works:
// - Scopes (window, group, splitter) are guards: while one lives, its container is the innermost
//   open container and every builder puts its item there. Guards end in reverse order of
//   creation, also when an exception leaves the block.
// - Every item is registered under its label; a label used again gets "_1", "_2", ... appended
//   (counted over the whole process), while the item keeps the label it was made with.
// - Items are ordinary Qt widgets, owned by the container that holds them. The registries only
//   refer to them (QPointer): an entry whose object was destroyed is found as gone (RuntimeError),
//   never used.
// - Values travel as tavex::Value (an int or float, a text, a truth value, a list ...). Each item
//   announces a change made by the user through its signal; the callback given to a builder is
//   connected to that signal. Callbacks, timers and key bindings run in the GUI thread; an
//   exception they throw is printed ("Type: message") and the event loop goes on.
// - Number fields format their numbers with printf-style patterns applied to one number
//   ("%d", "%.2f", ...), always with a point as decimal separator, whatever the locale.
//
// Where a name would hide a non-virtual Qt method, the C++ name differs: the frameless window's
// own fitting is adjust_size() (a virtual of ToolWindowBase; adjustSize() forwards to it when
// called on the class itself). LinePlotItem lives in toolbox_lineplot.h (Qt Charts).
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <opencv2/core/mat.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rova/utils/qtApp.h"
#include "utils/errors.h"
#include "utils/value/pyformat.h"
#include "utils/value/value.h"

class QApplication;
class QBoxLayout;
class QButtonGroup;
class QComboBox;
class QDoubleSpinBox;
class QHBoxLayout;
class QKeyEvent;
class QMenu;
class QSizeGrip;
class QSlider;
class QSplitter;
class QVBoxLayout;

namespace rova::toolbox {

class LinePlotItem;

// A number: an int or a float Value. Parameters typed Number are converted with as_float /
// as_int where the item needs one kind; other kinds fail there with TypeError.
using Number = tavex::Value;
using NumberTuple = std::vector<Number>;

// Callbacks of the items: the generic one receives what the item's signal carries.
using Callback = std::function<void(const tavex::Value&)>;
using BoolCallback = std::function<void(bool)>;
using TextCallback = std::function<void(const std::string&)>;

// An RGB colour, each component 0..255.
using Rgb = std::array<int, 3>;

// ---------------------------------------------------------------------------------------------
// Layout helper

struct LayoutOptions {
    bool horizontal = true;           // QHBoxLayout, else QVBoxLayout
    std::vector<QWidget*> widgets{};  // added in order
    std::vector<int> stretchs{};      // stretch of the widget at the same position; others get 0
    std::array<int, 4> content_margins{0, 0, 0, 0};  // left, top, right, bottom
    int spacing = 0;
};
// A box layout installed on `parent`, with the given margins and spacing, holding the widgets
// with their stretch factors. A null widget is refused (ValueError).
QBoxLayout* create_layout(QWidget* parent, const LayoutOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Protocols

// What every tool item shares: the label it was made with, and one value.
class ToolItem {
public:
    virtual ~ToolItem() = default;

    // Stores the label; changes no visible text.
    void set_label(std::string label);
    // The label stored last; AttributeError when none was ever stored (an image view).
    const std::string& get_label() const;

    // The item's one value, in the item's own kind. NotImplementedError unless overridden.
    virtual tavex::Value value() const;
    virtual void set_value(const tavex::Value& val);

private:
    std::optional<std::string> label_;
};

// Every place that can hold items: the groups, the splitter and the two tool windows.
class ToolContainer {
public:
    virtual ~ToolContainer() = default;
    // Puts a widget (a tool item or any other) into the container, which becomes its parent.
    virtual void add_item(QWidget* item);
    // The layout into which spacers and stretches go.
    virtual QBoxLayout* get_layout();
};

// A tool window: a container that fits itself to its content.
class ToolWindowBase : public ToolContainer {
public:
    virtual void adjust_size() = 0;
};

// ---------------------------------------------------------------------------------------------
// Title bar and containers

// A coloured title row: a round collapse button, the title and, when closeable, a close button
// that closes the parent. It only toggles and announces its collapsed state.
class CollapseTitleBar : public QFrame {
    Q_OBJECT
public:
    explicit CollapseTitleBar(QWidget* parent, bool closeable = true);

    // Replaces the bar's style sheet by "background-color: <bk>; color: <text>;".
    void setColor(const std::string& bk_color, const std::string& text_color);
    void setLabel(const std::string& label);

    bool is_collapsed = false;
    QPushButton* collapse_button = nullptr;  // "▾" expanded, "▸" collapsed
    QLabel* label = nullptr;
    QPushButton* close_button = nullptr;  // null unless closeable
    QBoxLayout* hbox = nullptr;

public slots:
    // Toggles is_collapsed, updates the arrow and emits toggleCollapsed.
    void on_collapse(bool value = false);

signals:
    void toggleCollapsed(bool is_collapsed);
};

// Panes side by side, separated by handles. `horizontal` only picks the box around the splitter.
class ToolSplitter : public QWidget, public ToolContainer {
    Q_OBJECT
public:
    explicit ToolSplitter(bool horizontal = true, int spacing = 5);
    void add_item(QWidget* item) override;  // the next pane
    QBoxLayout* get_layout() override;      // the box around the splitter, not the panes
    // Stretch factor i of pane i; entries without a pane are ignored.
    void set_stretchs(const std::vector<int>& stretchs);

    QBoxLayout* container_box = nullptr;
    QSplitter* splitter = nullptr;
};

// A borderless row or column.
class ToolGroup : public QWidget, public ToolContainer {
    Q_OBJECT
public:
    explicit ToolGroup(bool horizontal = true, int spacing = 5);
    void add_item(QWidget* item) override;
    QBoxLayout* get_layout() override;

    QBoxLayout* container_box = nullptr;
};

struct GroupBoxOptions {
    bool horizontal = true;
    std::array<int, 4> margins{5, 15, 5, 15};  // left, top, right, bottom
    int spacing = 5;
};

// A framed box with a title.
class ToolGroupBox : public QGroupBox, public ToolContainer {
    Q_OBJECT
public:
    explicit ToolGroupBox(const std::string& label = "", const GroupBoxOptions& options = {});
    void add_item(QWidget* item) override;
    QBoxLayout* get_layout() override;

    QBoxLayout* container_box = nullptr;
};

struct CollapsibleGroupOptions {
    bool horizontal = true;
    std::array<int, 4> margins{5, 15, 5, 15};
    int spacing = 5;
    bool collapsed = false;
    // The window fitted 50 ms after each collapse or expansion (a ToolWindowBase fits itself its
    // own way, any other widget through QWidget::adjustSize). Referred to, not owned.
    QWidget* window = nullptr;
};

// A grey title bar above a body that the bar's arrow hides and shows.
class ToolCollapsibeGroup : public QGroupBox, public ToolContainer {
    Q_OBJECT
public:
    explicit ToolCollapsibeGroup(const std::string& label = "",
                                 const CollapsibleGroupOptions& options = {});
    void setupUi(const std::string& label, bool horizontal, const std::array<int, 4>& margins,
                 int spacing);
    void add_item(QWidget* item) override;
    QBoxLayout* get_layout() override;

    CollapseTitleBar* title_bar = nullptr;
    QWidget* container = nullptr;
    QBoxLayout* container_box = nullptr;
    QVBoxLayout* main_layout = nullptr;
    QPointer<QWidget> _win;

public slots:
    // Hides the body when collapsed, shows it otherwise, and fits the window 50 ms later.
    void on_collapse(bool is_collapsed);
};

// ---------------------------------------------------------------------------------------------
// Tool windows

// A borderless tool window with its own title bar (dragged by it, closed and collapsed through
// it) and a size grip. Its height always follows its content; only the width can be changed.
class ToolWindowFrameless : public QWidget, public ToolWindowBase {
    Q_OBJECT
public:
    explicit ToolWindowFrameless(QWidget* parent = nullptr,
                                 const std::string& label = "ToolWindowFrameless", int spacing = 5);
    void setupUi();
    // Keeps the width and fits the height to the content.
    void adjust_size() override;
    void adjustSize() { adjust_size(); }
    void add_item(QWidget* item) override;
    QBoxLayout* get_layout() override;

    CollapseTitleBar* title_bar = nullptr;
    QFrame* container = nullptr;
    QVBoxLayout* container_box = nullptr;
    QVBoxLayout* main_layout = nullptr;
    QSizeGrip* size_grip = nullptr;
    QPoint drag_position;
    bool movable = false;

public slots:
    void on_toggleCollapsed(bool is_collapsed);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A framed main window holding a column of items, with a menu bar.
class ToolWindow : public QMainWindow, public ToolWindowBase {
    Q_OBJECT
public:
    explicit ToolWindow(QWidget* parent = nullptr, const std::string& label = "ToolWindow",
                        int spacing = 5);
    void setupUi();
    void adjust_size() override;
    void add_item(QWidget* item) override;
    QBoxLayout* get_layout() override;
    // Adds an action titled `action_label` to the menu titled `label` (the first menu of that
    // title anywhere under the menu bar, else a new one), connected to `callback` when given.
    void add_menu(const std::string& label, const std::string& action_label,
                  std::function<void()> callback = {});

    QFrame* container = nullptr;
    QVBoxLayout* container_box = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QMenu* get_menu_by_title(const std::string& title);
};

// ---------------------------------------------------------------------------------------------
// Items: buttons, check boxes, check list, combo, text editor

struct ButtonOptions {
    bool value = false;  // applied only when checkable
    bool checkable = false;
    BoolCallback callback{};  // connected to clicked(checked)
};

// A push button showing its label; the value is its checked state (always false unless
// checkable). Writing the value never calls the callback.
class ButtonItem : public QPushButton, public ToolItem {
    Q_OBJECT
public:
    explicit ButtonItem(const std::string& label = "Button", const ButtonOptions& options = {});
    tavex::Value value() const override;               // bool
    void set_value(const tavex::Value& val) override;  // judged as a truth value
};

struct CheckBoxOptions {
    bool value = false;
    BoolCallback callback{};  // connected to clicked(checked)
};

// A check box showing its label; the value is its checked state.
class CheckBoxItem : public QCheckBox, public ToolItem {
    Q_OBJECT
public:
    explicit CheckBoxItem(const std::string& label, const CheckBoxOptions& options = {});
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;
};

struct CheckListOptions {
    // The initial state: None, an entry's index, or a list of truth values (one per entry).
    tavex::Value value{};
    bool horizontal = true;
    bool exclusive = true;
    Callback callback{};  // receives (text, checked) for every toggle
};

// A framed row (or column) of radio buttons. Exclusive: the value is the checked index (-1 for
// none). Independent: the list of the checked indices. Writes take an index or a list of truth
// values. Every toggle, by the user or by a write, emits sigClicked((text, checked)); the initial
// value is announced too.
class CheckListItem : public QFrame, public ToolItem {
    Q_OBJECT
public:
    CheckListItem(const std::string& label, const std::vector<std::string>& items,
                  const CheckListOptions& options = {});
    tavex::Value value() const override;
    // None: nothing; an int: checks that entry (an index without entry is ignored); a list or
    // tuple: each entry's checked state from the truth value at its position, up to the shorter.
    void set_value(const tavex::Value& val) override;
    const std::vector<std::string>& items() const { return _items; }

    bool exclusive;
    QBoxLayout* box = nullptr;
    QButtonGroup* box_group = nullptr;

signals:
    void sigClicked(const tavex::Value& text_and_checked);

private:
    void _on_toggled(int button_id, bool val);
    std::vector<std::string> _items;
};

struct ComboOptions {
    int value = 0;  // the index selected at the start
    TextCallback callback{};
};

// A drop-down list and the label. The value is the current text ("" for none); writing a text
// selects the first entry of that text. Every change of the current text is announced, whether
// the user or the program made it.
class ComboItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    ComboItem(const std::string& label, const std::vector<std::string>& items,
              const ComboOptions& options = {});
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;  // a text
    // Replaces the entries; announces "" (when there was a selection), then the first new entry.
    void updateItems(const std::vector<std::string>& items);

    QComboBox* combo = nullptr;
    QLabel* name_label = nullptr;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const QString& text);
};

struct TextEditorOptions {
    bool editable = true;  // false: the field never takes the keyboard focus
    TextCallback callback{};
};

// A one-line text field and the label. Only the end of an edit by the user is announced (Return,
// Enter or focus loss); writes are not.
class TextEditorItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    TextEditorItem(const std::string& label, const std::string& value,
                   const TextEditorOptions& options = {});
    ~TextEditorItem() override;
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;  // a text

    QLabel* name_label = nullptr;
    QLineEdit* text_editor = nullptr;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const tavex::Value& text);
};

// ---------------------------------------------------------------------------------------------
// Slider and number arrays

struct SliderOptions {
    int decimals = 0;
    Callback callback{};
};

// A slider, a number box and the label, kept in step on the grid min_val + k * step. The grid's
// lower end is the lower bound moved up onto the grid through the initial value; the slider has
// one position past the grid, which the number box shows as the upper bound. The value is an int
// when decimals is 0, else a float. Each change of either widget emits sigChanged once; a write
// emits only when the value changes.
class SliderItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    // A step of 0 is refused (ZeroDivisionError), a negative one (ValueError), a grid of more
    // steps than a slider holds (OverflowError).
    SliderItem(const std::string& label, double value, double min_val, double max_val, double step,
               const SliderOptions& options = {});
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;  // a number: clamped and rounded

    double step;
    int decimals;
    double min_val;  // the grid's lower end
    int steps;
    QLabel* name_label = nullptr;
    QSlider* slider = nullptr;
    QDoubleSpinBox* spinbox = nullptr;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const tavex::Value& value);

private:
    void _on_changed(bool from_slider);
};

enum class ElementType { Int, Float };

// Display patterns: none (the element type's default), one for every element, or one per element.
using Formats = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct ArrayOptions {
    bool editable = true;
    Formats format{};     // default "%d" for Int, "%.2f" for Float
    Callback callback{};  // receives the whole list
    bool horizontal = true;
    bool show_label = true;
};

// One validated text field per element (integers or reals, read in the C locale) and the label.
// The value is the list of elements as given; a finished edit that changes an element replaces
// it and emits the whole list. A write updates the fields of the elements that differ and
// always emits once.
class ArrayTypeItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    // An empty value: AssertionError "Array length must be greater than 0"; a list of patterns
    // of another length: "Format length must be equal to value length"; a pattern that is not one
    // conversion: the formatter's error.
    ArrayTypeItem(const std::string& label, const NumberTuple& value, ElementType type,
                  const ArrayOptions& options = {});
    ~ArrayTypeItem() override;
    tavex::Value value() const override;  // a list
    // A list or tuple of at least `length` numbers (IndexError / TypeError before anything
    // changes); entries beyond `length` are ignored.
    void set_value(const tavex::Value& val) override;

    std::vector<tavex::Value> _value;
    int length;
    ElementType type;
    std::vector<std::string> format;
    QFrame* inputs_frame = nullptr;
    QBoxLayout* inputs_layout = nullptr;
    std::vector<QLineEdit*> inputs;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const tavex::Value& values);

private:
    void _on_changed(int index);
    std::vector<tavex::NumberFormat> formatters_;
};

// ---------------------------------------------------------------------------------------------
// Painted number fields

struct FieldOptions {
    int decimals = 2;
    std::optional<std::string> format{};  // display pattern; default "%.<decimals>f"
    QWidget* parent = nullptr;
};

// A line edit showing one number through a pattern, with a translucent bar over its face whose
// length shows where the value lies between min_val and max_val. The stored value keeps the kind
// of the number it came from. Base of DragValue and ProcessBar.
class NumberField : public QLineEdit {
    Q_OBJECT
public:
    // Clamps, stores and shows the number; sigValueChanged when it differs from the stored one.
    virtual void set_value(const Number& val);
    // Clamps, stores and shows the number (without ProcessBar's "%"); never emits.
    void set_value_no_signal(const Number& val);
    const tavex::Value& value() const { return _value; }
    // min(max(val, min_val), max_val), where an operand equal to a bound yields the bound.
    tavex::Value clamp(const Number& val) const;

    Number min_val, max_val, step;
    int decimals;
    std::string decimal_format;
    std::string format;

signals:
    void sigValueChanged(const tavex::Value& value);

protected:
    NumberField(const FieldOptions& options);
    // The constructor's steps after the base widget: bounds, first value, validator, looks.
    void init(const Number& value, const Number& min_val, const Number& max_val, const Number& step,
              const char* style_sheet);
    void paintEvent(QPaintEvent* event) override;
    // Stores the clamped value and returns whether it changed.
    bool store(const Number& val);

    tavex::Value _value;
    tavex::NumberFormat display_;
    tavex::NumberFormat decimal_;
};

// A number changed by dragging sideways (one step per pixel, one per 50 pixels with Shift
// alone) or typed after a double click (Return or Escape ends the edit and keeps the text).
class DragValue : public NumberField {
    Q_OBJECT
public:
    DragValue(const Number& value, const Number& min_val, const Number& max_val, const Number& step,
              const FieldOptions& options = {});

    bool pressed = false;
    QPoint drag_position{0, 0};
    tavex::Value _on_press_value;

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// A progress display: the number followed by "%" over the bar.
class ProcessBar : public NumberField {
    Q_OBJECT
public:
    ProcessBar(const Number& value, const Number& min_val, const Number& max_val,
               const Number& step, const FieldOptions& options = {});
    void set_value(const Number& val) override;
};

struct FieldItemOptions {
    int decimals = 0;
    std::optional<std::string> format{};
    Callback callback{};  // receives every newly stored value, whatever changed it
};

// A DragValue with the label at its right.
class DragValueItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    DragValueItem(const std::string& label, const Number& value, const Number& min_val,
                  const Number& max_val, const Number& step, const FieldItemOptions& options = {});
    ~DragValueItem() override;
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;

    DragValue* value_drager = nullptr;
    QLabel* name_label = nullptr;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const tavex::Value& value);
};

// A ProcessBar; the label is stored but not shown.
class ProcessBarItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    ProcessBarItem(const std::string& label, const Number& value, const Number& min_val,
                   const Number& max_val, const Number& step, const FieldItemOptions& options = {});
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;

    ProcessBar* value_drager = nullptr;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const tavex::Value& value);
};

struct DragArrayOptions {
    // None (each field's default), or a list or tuple of patterns, one per element.
    tavex::Value format{};
    Callback callback{};  // receives (index, value) of the element that changed
    bool horizontal = true;
    bool show_label = true;
};

// One DragValue per element and the label. The per-element settings (min_val, max_val, step,
// decimals, format) are each one number for all elements or a list or tuple with one entry per
// element.
class DragArrayItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    DragArrayItem(const std::string& label, const NumberTuple& value, const tavex::Value& min_val,
                  const tavex::Value& max_val, const tavex::Value& step,
                  const tavex::Value& decimals, const DragArrayOptions& options = {});
    ~DragArrayItem() override;
    tavex::Value value() const override;  // a list
    // A list or tuple of at least `length` numbers (IndexError before anything changes); each
    // field whose value changes announces (index, value).
    void set_value(const tavex::Value& val) override;
    // Up to `length` entries, shown and stored without announcing (IndexError for more, before
    // anything changes).
    void set_value_no_signal(const tavex::Value& val);
    // One entry per element: a sequence of exactly `length` entries (AssertionError "arg length
    // must be equal to value length"), or one number or None repeated (TypeError "arg must be
    // list, tuple, int or float, but got <class '...'>" for anything else).
    std::vector<tavex::Value> _validate_arg(const tavex::Value& arg) const;

    int length;
    std::vector<tavex::Value> _value;
    QFrame* inputs_frame = nullptr;
    QBoxLayout* inputs_layout = nullptr;
    std::vector<DragValue*> inputs;
    QBoxLayout* box = nullptr;

signals:
    void sigChanged(const tavex::Value& index_and_value);
};

// ---------------------------------------------------------------------------------------------
// Image view, path selectors

struct ImageViewOptions {
    QWidget* parent = nullptr;
    tavex::Value img{};                      // None or an array
    std::pair<int, int> img_size{400, 300};  // the display box, width x height
    bool auto_scale = true;                  // a resize of the label refits the picture
    QWidget* window = nullptr;               // the enclosing tool window (kept, not used)
    std::string img_format = "bgr";          // "rgb" or "bgr": channel order of 3-channel images
};

// Shows an image array (h x w grey, h x w x 1 grey, h x w x 3 colour) scaled with its aspect ratio
// into a display box: at first the requested img_size; with auto_scale, a resize of the label
// makes it the label's inner width by the picture's proportional height. The value is the item's
// own 8-bit copy of the last image (elements cast as numpy's astype does), or None.
class ImageViewItem : public QLabel, public ToolItem {
    Q_OBJECT
public:
    // An img_format other than "rgb" and "bgr": KeyError.
    explicit ImageViewItem(const ImageViewOptions& options = {});
    tavex::Value value() const override;
    // None: nothing changes. An array of another shape: ValueError, nothing changes.
    void set_value(const tavex::Value& img) override;
    void setData(const tavex::Value& img) { set_value(img); }
    void setData(const tavex::NdArray& img);
    // A Mat's channels become the last axis; a one-channel Mat is an h x w image.
    void setData(const cv::Mat& img);
    // A QImage over the bytes of an 8-bit h x w or h x w x c array (Grayscale8 for one channel,
    // `three_channel_format` for three). It does not own the bytes. TypeError for other element
    // types, ValueError for other shapes.
    static QImage numpy_to_qimage(const tavex::NdArray& img_np,
                                  QImage::Format three_channel_format);

    // The size of the picture shown last (the requested box before the first image).
    std::pair<int, int> img_size() const { return _img_size; }
    // The box the next picture is fitted into.
    std::pair<int, int> box_size() const { return _box; }

protected:
    void resizeEvent(QResizeEvent* a0) override;

private:
    void _update_image(std::pair<int, int> size);

    std::optional<tavex::NdArray> _img_np;
    bool _auto_scale;
    std::pair<int, int> _img_size;
    std::pair<int, int> _box;
    QPointer<QWidget> _win;
    QImage::Format _img_format_3channel;
};

// A path field (never focused), a button with an icon opening Qt's own directory dialog, and
// the label. A newly chosen path replaces the text and is announced; a write always announces.
class DirectorySelectItem : public QWidget, public ToolItem {
    Q_OBJECT
public:
    // The dialog: given the item and the caption, the chosen location, "" when cancelled.
    // Tests replace it.
    using Dialog = std::function<std::string(QWidget* parent, const std::string& caption)>;

    DirectorySelectItem(const std::string& label, const std::string& value,
                        TextCallback callback = {});
    tavex::Value value() const override;
    void set_value(const tavex::Value& val) override;  // a text; always emits

    QLabel* name_label = nullptr;
    QLineEdit* text_editor = nullptr;
    QPushButton* path_button = nullptr;
    QBoxLayout* box1 = nullptr;
    QBoxLayout* box = nullptr;
    Dialog dialog;

public slots:
    virtual void select_path();

signals:
    void sigChanged(const QString& path);

protected:
    // Takes over a chosen location: a new, non-empty one replaces the text and is announced.
    void take_path(const std::string& path);
};

// The same for a file, with a file icon and Qt's own open-file dialog.
class PathSelectItem : public DirectorySelectItem {
    Q_OBJECT
public:
    PathSelectItem(const std::string& label, const std::string& value, TextCallback callback = {});
    void select_path() override;
};

// ---------------------------------------------------------------------------------------------
// The facade

struct WindowOptions {
    std::string label = "Toolbox";  // title and key among the windows
    QWidget* parent = nullptr;      // with a parent: a tool window placed relative to it
    int spacing = 5;
    std::pair<int, int> pos{0, 0};  // on the screen, or relative to the parent's position
    std::optional<std::pair<int, int>> size{};  // width, height
    bool frameless = true;
    bool hide = false;
};

struct GroupOptions {
    bool horizontal = true;
    int spacing = 5;
    bool show = true;          // a titled box; false: a borderless group (the label is not shown)
    bool collapsible = false;  // a group under a title bar that hides and shows it
    bool collapsed = false;
};

struct SplitterOptions {
    bool horizontal = true;
    int spacing = 5;
    std::optional<std::vector<int>> stretchs{};  // the panes' stretch factors, set when it closes
};

// The scope of an open window, group or splitter: while it lives, its container is where the
// builders put their items (the innermost open scope wins). Ends in reverse order of creation.
class [[nodiscard]] ContainerScope {
public:
    ContainerScope(ContainerScope&& other) noexcept;
    ContainerScope(const ContainerScope&) = delete;
    ContainerScope& operator=(const ContainerScope&) = delete;
    ContainerScope& operator=(ContainerScope&&) = delete;
    ~ContainerScope();

    // The window, group or splitter (null once destroyed).
    QWidget* widget() const { return widget_.data(); }
    QWidget* operator->() const { return widget(); }
    ToolContainer* container() const { return container_; }
    // The widget as its own class (ToolWindow, ToolSplitter, ...), null for another class.
    template <class T>
    T* as() const {
        return dynamic_cast<T*>(widget());
    }

private:
    friend class ToolBox;
    ContainerScope(QWidget* widget, ToolContainer* container, std::function<void()> on_close);
    QPointer<QWidget> widget_;
    ToolContainer* container_ = nullptr;
    std::function<void()> on_close_;
    bool active_ = true;
};

// A line plot's settings (see LinePlotItem in toolbox_lineplot.h).
struct LinePlotOptions {
    std::string title = "Line Plot";              // also the item's label and its registration key
    std::optional<std::vector<double>> x_data{};  // the first series' points
    std::optional<std::vector<double>> y_data{};
    std::string x_label = "X";
    std::string y_label = "Y";
    std::optional<std::pair<double, double>> x_range{};  // also the sliding window's width
    std::optional<std::pair<double, double>> y_range{};
    std::string series_label = "Series 1";
    std::optional<Rgb> color = Rgb{41, 128, 185};  // none: the next of the default colours
};

// Builder settings whose defaults differ from the item's own.
struct DragValueBuildOptions {
    int decimals = 2;
    std::optional<std::string> format{};
    Callback callback{};
};

struct DragArrayBuildOptions {
    tavex::Value decimals = 0;  // one int, or one per element
    tavex::Value format{};      // None, or one pattern per element
    Callback callback{};
    bool horizontal = true;
    bool show_label = true;
};

struct ImageViewBuildOptions {
    std::pair<int, int> img_size{400, 300};
    std::string img_format = "rgb";  // "rgb" or "bgr"
};

// The facade: one state for the whole process, reached through class-level operations only.
// Everything runs in the GUI thread. Failures: a label that is not registered -> KeyError; an
// entry whose object was destroyed -> RuntimeError; no open container where one is needed ->
// RuntimeError, with nothing created or registered.
class ToolBox {
public:
    using Key = Qt::Key;

    struct OpenContainer {
        QPointer<QWidget> widget;
        ToolContainer* container = nullptr;
    };
    struct KeyBinding {
        int key = 0;
        std::function<void()> callback;
        std::string name;  // listed by print_help
    };
    // The class-level state, for inspection.
    struct State {
        std::vector<std::pair<std::string, QPointer<QWidget>>> Windows;  // insertion order
        std::map<std::string, QPointer<QObject>> Items;
        std::vector<OpenContainer> ContainerStack;  // innermost last
        QPointer<QApplication> app;
        std::vector<KeyBinding> KeyBindings;  // insertion order
        std::map<std::string, int> labelCount;
    };
    static const State& state();

    ToolBox() = delete;

    // Scopes. window: takes (or makes) the application; reuses the window of that label (only
    // `size` then applies) or makes one (frameless or framed, shown at `pos`, or, with a parent,
    // placed at the parent's position plus `pos` 100 ms later); routes its key presses to the
    // key bindings. group and splitter: placed in the innermost open container.
    static ContainerScope window(const WindowOptions& options = {});
    static ContainerScope group(const std::string& label, const GroupOptions& options = {});
    static ContainerScope splitter(const SplitterOptions& options = {});

    // Places `item` in the innermost open container and registers it under `label`, or under
    // label_1, label_2, ... when the label was used before. Returns the key.
    static std::string _add_item(const std::string& label, QWidget* item);

    // By registration key. Entries that are not tool items (texts, plain widgets, timers) have no
    // value: TypeError.
    static tavex::Value get_value(const std::string& label);
    static void set_value(const std::string& label, const tavex::Value& value);
    static QObject* get_widget(const std::string& label);
    // The entry as its own class (TypeError for another class).
    template <class T>
    static T* get_widget_as(const std::string& label);
    static QWidget* get_window(const std::string& label);

    // Utility builders, on the innermost open container.
    static void add_separator(bool horizontal = true);
    static void add_spacer(int size, bool horizontal = false);
    static void add_stretch(int size = 1);
    // A label showing `text`, or `label` when no text is given, registered under `label`.
    static QLabel* add_text(const std::string& label,
                            const std::optional<std::string>& text = std::nullopt);
    // A repeating timer (parent: `parent`, else the innermost open container) registered under
    // `label` as it stands (replacing an entry of that label), started at once.
    static void add_timer(const std::string& label, int interval_ms, std::function<void()> callback,
                          QObject* parent = nullptr);
    static void add_widget(const std::string& label, QWidget* widget);

    // Key bindings, shared by all tool windows. `name` is what print_help lists.
    static void add_key_binding(int key, std::function<void()> callback,
                                std::string name = "<lambda>");
    static void keyPressEvent(QKeyEvent* event);
    // "ToolBox Key Bindings:" and one line "    - Key_Escape: name" per binding, to stdout.
    static void print_help();

    // Runs the event loop once a window scope has recorded the application; else returns.
    static void exec();
    static bool windowAllClosed();
    // Closes every tool window (they are hidden, not destroyed).
    static void clean();

    // Item builders: each makes the item, registers it through _add_item and returns it.
    static ButtonItem* add_button(const std::string& label, const ButtonOptions& options = {});
    static CheckBoxItem* add_checkbox(const std::string& label,
                                      const CheckBoxOptions& options = {});
    static CheckListItem* add_checklist(const std::string& label,
                                        const std::vector<std::string>& items,
                                        const CheckListOptions& options = {});
    static ComboItem* add_combo(const std::string& label, const std::vector<std::string>& items,
                                const ComboOptions& options = {});
    static TextEditorItem* add_text_editor(const std::string& label, const std::string& value = "",
                                           const TextEditorOptions& options = {});
    static SliderItem* add_slider(const std::string& label, double value, double min_val,
                                  double max_val, double step, const SliderOptions& options = {});
    static ArrayTypeItem* add_array_int(const std::string& label, const NumberTuple& value,
                                        const ArrayOptions& options = {});
    static ArrayTypeItem* add_array_float(const std::string& label, const NumberTuple& value,
                                          const ArrayOptions& options = {});
    static DragValueItem* add_drag_value(const std::string& label, const Number& value,
                                         const Number& min_val, const Number& max_val,
                                         const Number& step,
                                         const DragValueBuildOptions& options = {});
    static ProcessBarItem* add_process_bar(const std::string& label, const Number& value,
                                           const Number& min_val, const Number& max_val,
                                           const Number& step,
                                           const DragValueBuildOptions& options = {});
    static DragArrayItem* add_drag_array(const std::string& label, const NumberTuple& value,
                                         const tavex::Value& min_val, const tavex::Value& max_val,
                                         const tavex::Value& step,
                                         const DragArrayBuildOptions& options = {});
    // Linked to the innermost open framed ToolWindow, else to the outermost open container.
    // An img_format other than "rgb" or "bgr": AssertionError "img_format must be 'rgb' or
    // 'bgr'".
    static ImageViewItem* add_image_view(const std::string& label, const tavex::Value& img = {},
                                         const ImageViewBuildOptions& options = {});
    static DirectorySelectItem* add_directory(const std::string& label,
                                              const std::string& value = "",
                                              TextCallback callback = {});
    static PathSelectItem* add_filepath(const std::string& label, const std::string& value = "",
                                        TextCallback callback = {});
    // Registered under its title.
    static LinePlotItem* add_line_plot(const LinePlotOptions& options = {});

private:
    static State& mutable_state();
    static ToolContainer& innermost();
    template <class T>
    static T* add_built(const std::string& label, T* item);
};

template <class T>
T* ToolBox::get_widget_as(const std::string& label) {
    QObject* object = get_widget(label);
    T* typed = dynamic_cast<T*>(object);
    if (typed == nullptr)
        throw tavex::TypeError("the entry '" + label + "' is a " +
                               object->metaObject()->className());
    return typed;
}

template <class T>
T* ToolBox::add_built(const std::string& label, T* item) {
    std::unique_ptr<T> owned(item);  // discarded when it cannot be placed
    _add_item(label, owned.get());
    return owned.release();
}

using tb = ToolBox;

}  // namespace rova::toolbox

namespace tavex {
// The package-level name of the tool box facade.
using tb = rova::toolbox::ToolBox;
}  // namespace tavex
