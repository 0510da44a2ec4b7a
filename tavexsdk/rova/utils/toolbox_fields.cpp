// The painted number fields (drag value, progress bar) and the items made of them.
#include <QBoxLayout>
#include <QDoubleValidator>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "rova/utils/toolbox.h"
#include "rova/utils/toolbox_internal.h"

namespace rova::toolbox {

using tavex::Value;
using namespace detail;

namespace {

// a < b between two numbers; ints compare exactly.
bool number_less(const Value& a, const Value& b) {
    // A float on either side makes the comparison use doubles; two non-floats compare as int64, so
    // integers beyond double precision keep their exact order.
    if (a.is_float() || b.is_float()) return a.as_float() < b.as_float();
    return a.as_int() < b.as_int();
}

// Bools count as integral, so a bool press value or step keeps the drag arithmetic in integers.
bool is_integral(const Value& v) { return v.is_int() || v.is_bool(); }

// Same as kEditFieldSheet except for the resting background, which here already has the hover
// shade.
constexpr const char* kProcessBarSheet =
    " QLineEdit {background-color: #dfe8ed; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
    "            QLineEdit:hover { background-color: #dfe8ed; }\n        ";

// A printf-style pattern, e.g. 2 decimals gives "%.2f"; it feeds decimal_ and is the display
// format when the options give none.
std::string decimal_pattern(int decimals) { return "%." + std::to_string(decimals) + "f"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// NumberField

NumberField::NumberField(const FieldOptions& options)
    : QLineEdit(options.parent),
      decimals(options.decimals),
      decimal_format(decimal_pattern(options.decimals)),
      format(options.format.value_or(decimal_format)),
      display_(format),
      decimal_(decimal_format) {
    // display_ uses the caller's format if there is one, while decimal_ always uses the plain
    // decimal pattern; DragValue shows the decimal_ text while it is being edited.
    ensure_kit_setup();
}

void NumberField::init(const Number& value, const Number& min_val_, const Number& max_val_,
                       const Number& step_, const char* style_sheet) {
    // The check comes before anything is assigned, so a TypeError leaves the field untouched.
    if (!min_val_.is_number() || !max_val_.is_number() || !step_.is_number())
        throw tavex::TypeError("the bounds and the step of a number field must be numbers");
    // Any sigValueChanged that set_value emits here comes before the connections the items make
    // after constructing the field, so it reaches no item.
    _value = Value();
    min_val = min_val_;
    max_val = max_val_;
    step = step_;
    set_value(value);
    // The field owns the validator through its parent; it accepts C-locale decimals with at most
    // `decimals` places.
    auto* validator = new QDoubleValidator(this);
    validator->setDecimals(decimals);
    validator->setLocale(number_locale());
    setValidator(validator);
    setAlignment(Qt::AlignCenter);
    setMinimumWidth(20);
    // The field only takes focus through an explicit setFocus, as DragValue does on a double
    // click, so plain clicks drag instead of placing a cursor.
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(style_sheet);
}

// Example with min 0 and max 10: 12 gives m = 12, and 12 < 10 is false, so the result is max_val.
// -3 gives m = min_val = 0, and 0 < 10, so the result is 0. A value inside the bounds is returned
// as given; if min exceeds max the result is max_val.
Value NumberField::clamp(const Number& val) const {
    const Value& m = number_less(min_val, val) ? val : min_val;
    return number_less(m, max_val) ? m : max_val;
}

// Stores the clamped value even when it equals the old one; the return value only tells callers
// whether to announce it.
bool NumberField::store(const Number& val) {
    Value clamped = clamp(val);
    const bool changed = _value != clamped;
    _value = std::move(clamped);
    return changed;
}

void NumberField::set_value(const Number& val) {
    // The announcement comes before the text: a listener still sees the previous text.
    if (store(val)) emit sigValueChanged(_value);
    // The text is rewritten even without a change, which replaces any typed or decimal-only text
    // with the display format.
    setText(qs(display_(_value)));
}

void NumberField::set_value_no_signal(const Number& val) {
    // Same as set_value, but listeners are not told of the change.
    store(val);
    setText(qs(display_(_value)));
}

void NumberField::paintEvent(QPaintEvent* event) {
    // The base class paints the text first; the translucent bar is then drawn over it.
    QLineEdit::paintEvent(event);
    const double low = min_val.as_float();
    // The 0.0001 floor keeps the division finite when min equals max or lies above it.
    const double range = std::max(max_val.as_float() - low, 0.0001);
    // Bounded to the face, so that a degenerate range never makes a bar of undefined width.
    const double share = std::clamp((_value.as_float() - low) / range, 0.0, 1.0);
    // Example: min 0, max 200, value 50 and width 120 give share 0.25 and a 30-pixel bar.
    const int rect_width = static_cast<int>(std::trunc(share * width()));
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    // Alpha 80 leaves the text readable under the bar.
    painter.setBrush(QColor(41, 128, 185, 80));
    painter.drawRoundedRect(QRect(0, 0, rect_width, height()), 3, 3);
}

// ---------------------------------------------------------------------------------------------
// DragValue

DragValue::DragValue(const Number& value, const Number& min_val_, const Number& max_val_,
                     const Number& step_, const FieldOptions& options)
    : NumberField(options) {
    init(value, min_val_, max_val_, step_, kEditFieldSheet);
    // The first drag counts from the initial value.
    _on_press_value = _value;
}

// While the field is being edited, a press records no drag. The press is ignored and QLineEdit's
// own handler is not called in either case.
void DragValue::mousePressEvent(QMouseEvent* event) {
    if (!hasFocus()) {
        _on_press_value = _value;
        pressed = true;
        drag_position = event->position().toPoint();
    }
    event->ignore();  // the parent sees the press too
}

void DragValue::mouseMoveEvent(QMouseEvent* event) {
    if (pressed && !hasFocus()) {
        // Shift alone: fifty times finer. Every move counts from the press.
        const double scale = event->modifiers() == Qt::ShiftModifier ? 0.02 : 1.0;
        const double travel = (event->position().toPoint().x() - drag_position.x()) * scale;
        // Truncation goes toward zero, so moves of less than one unit either way leave the value
        // at its press value.
        const int64_t units = static_cast<int64_t>(std::trunc(travel));
        // Integral only when the press value and the step both are.
        const Value moved =
            is_integral(_on_press_value) && is_integral(step)
                ? Value(_on_press_value.as_int() + units * step.as_int())
                : Value(_on_press_value.as_float() + static_cast<double>(units) * step.as_float());
        // The set runs under guarded_call, because its signal reaches item callbacks from inside a
        // Qt event handler.
        guarded_call([&] { set_value(moved); });
    }
    event->accept();
}

void DragValue::mouseReleaseEvent(QMouseEvent* event) {
    pressed = false;
    event->accept();
}

void DragValue::mouseDoubleClickEvent(QMouseEvent* event) {
    // Focus starts the edit: focusInEvent swaps in the decimal text.
    setFocus();
    event->accept();
}

void DragValue::keyPressEvent(QKeyEvent* event) {
    // Both end the edit and keep what was typed; the keypad's Enter does not end it.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return) {
        clearFocus();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void DragValue::focusInEvent(QFocusEvent* event) {
    // Editing shows the plain decimal text, not the display format, left-aligned like an ordinary
    // line edit.
    setText(qs(decimal_(_value)));
    setAlignment(Qt::AlignLeft);
    QLineEdit::focusInEvent(event);
}

void DragValue::focusOutEvent(QFocusEvent* event) {
    setAlignment(Qt::AlignCenter);
    QLineEdit::focusOutEvent(event);
    bool ok = false;
    // The trimmed text is read with number_locale, so group separators are rejected. An unreadable
    // text leaves the value unchanged.
    const double typed = number_locale().toDouble(text().trimmed(), &ok);
    // The typed number arrives as a float Value; clamping can return a bound as it is, e.g. 12.5
    // with an int max of 10 stores 10.
    if (ok) guarded_call([&] { set_value(Value(typed)); });
}

// ---------------------------------------------------------------------------------------------
// ProcessBar

ProcessBar::ProcessBar(const Number& value, const Number& min_val_, const Number& max_val_,
                       const Number& step_, const FieldOptions& options)
    : NumberField(options) {
    // A progress bar is not editable, so it uses its own sheet.
    init(value, min_val_, max_val_, step_, kProcessBarSheet);
}

void ProcessBar::set_value(const Number& val) {
    if (store(val)) emit sigValueChanged(_value);
    // Same as NumberField::set_value, with a percent sign after the formatted value.
    setText(qs(display_(_value) + "%"));
}

// ---------------------------------------------------------------------------------------------
// Items of one field

DragValueItem::DragValueItem(const std::string& label, const Number& value, const Number& min_val,
                             const Number& max_val, const Number& step,
                             const FieldItemOptions& options) {
    ensure_kit_setup();
    set_label(label);
    name_label = new QLabel(qs(label), this);
    value_drager =
        new DragValue(value, min_val, max_val, step,
                      {.decimals = options.decimals, .format = options.format, .parent = this});
    // The field and the label share the row 5 : 2.
    box = create_layout(this,
                        {.widgets = {value_drager, name_label}, .stretchs = {5, 2}, .spacing = 10});
    // The item repeats each field change as its own sigChanged, which is where the caller's
    // callback is attached.
    connect(value_drager, &NumberField::sigValueChanged, this, &DragValueItem::sigChanged);
    if (options.callback)
        connect(this, &DragValueItem::sigChanged, this, guarded(options.callback));
}

// Cut before the children go away; the header's disconnect_children explains the reason.
DragValueItem::~DragValueItem() { disconnect_children(this); }

Value DragValueItem::value() const { return value_drager->value(); }

void DragValueItem::set_value(const Value& val) { value_drager->set_value(val); }

ProcessBarItem::ProcessBarItem(const std::string& label, const Number& value, const Number& min_val,
                               const Number& max_val, const Number& step,
                               const FieldItemOptions& options) {
    ensure_kit_setup();
    set_label(label);
    value_drager =
        new ProcessBar(value, min_val, max_val, step,
                       {.decimals = options.decimals, .format = options.format, .parent = this});
    // Only the bar is laid out; the label is recorded with set_label but not shown.
    box = create_layout(this, {.widgets = {value_drager}});
    connect(value_drager, &NumberField::sigValueChanged, this, &ProcessBarItem::sigChanged);
    if (options.callback)
        connect(this, &ProcessBarItem::sigChanged, this, guarded(options.callback));
}

Value ProcessBarItem::value() const { return value_drager->value(); }

void ProcessBarItem::set_value(const Value& val) { value_drager->set_value(val); }

// ---------------------------------------------------------------------------------------------
// Drag array

DragArrayItem::DragArrayItem(const std::string& label, const NumberTuple& value,
                             const Value& min_val, const Value& max_val, const Value& step,
                             const Value& decimals, const DragArrayOptions& options)
    : length(static_cast<int>(value.size())), _value(value) {
    ensure_kit_setup();
    set_label(label);
    // Every per-element argument is expanded and checked for length before any widget exists, so a
    // bad argument throws with nothing built.
    const std::vector<Value> mins = _validate_arg(min_val);
    const std::vector<Value> maxs = _validate_arg(max_val);
    const std::vector<Value> steps = _validate_arg(step);
    const std::vector<Value> places = _validate_arg(decimals);
    const std::vector<Value> formats = _validate_arg(options.format);

    inputs_frame = make_inputs_frame(this, options.horizontal, inputs_layout);
    for (int i = 0; i < length; ++i) {
        FieldOptions field_options{.parent = inputs_frame};
        // Each decimals entry must convert to an int.
        field_options.decimals = static_cast<int>(places[i].as_int());
        // A None format keeps the field's default decimal display.
        if (!formats[i].is_none()) field_options.format = formats[i].as_str();
        auto* field = new DragValue(value[i], mins[i], maxs[i], steps[i], field_options);
        // The lambda keeps the cached tuple in step with the field, then emits (index, new value),
        // not the whole list.
        connect(field, &NumberField::sigValueChanged, this, [this, i](const Value& v) {
            _value[i] = v;
            emit sigChanged(Value::tuple({i, v}));
        });
        // The object name is the element index.
        field->setObjectName(QString::number(i));
        inputs.push_back(field);
        inputs_layout->addWidget(field, 1);
    }
    box = labelled_row(this, inputs_frame, label, options.show_label);
    if (options.callback)
        connect(this, &DragArrayItem::sigChanged, this, guarded(options.callback));
}

std::vector<Value> DragArrayItem::_validate_arg(const Value& arg) const {
    const auto expect_length = [this](std::size_t n) {
        if (static_cast<int>(n) != length)
            throw tavex::AssertionError("arg length must be equal to value length");
    };
    if (arg.is_sequence()) {
        expect_length(arg.items().size());
        return arg.items();
    }
    if (arg.is_array() && arg.as_array().ndim() == 1) {
        const tavex::NdArray& array = arg.as_array();
        expect_length(array.size());
        const bool real = array.dtype() == tavex::DType::F16 ||
                          array.dtype() == tavex::DType::F32 || array.dtype() == tavex::DType::F64;
        std::vector<Value> entries;
        for (std::size_t i = 0; i < array.size(); ++i) {
            const double x = array.at_flat(i);
            entries.push_back(real ? Value(x) : Value(static_cast<int64_t>(x)));
        }
        return entries;
    }
    if (arg.is_number() || arg.is_none()) return std::vector<Value>(length, arg);
    throw tavex::TypeError("arg must be list, tuple, int or float, but got <class '" +
                           arg.type_name() + "'>");
}

DragArrayItem::~DragArrayItem() { disconnect_children(this); }

// Returns the cache, which the field connections keep current.
Value DragArrayItem::value() const { return Value::list(_value); }

void DragArrayItem::set_value(const Value& val) {
    // At least `length` entries are needed and extras are ignored. Each field announces its own
    // change, and its connection updates _value.
    const std::vector<Value>& items = written_entries(val, length);
    for (int i = 0; i < length; ++i) inputs[i]->set_value(items[i]);
}

void DragArrayItem::set_value_no_signal(const Value& val) {
    // A shorter list sets only the leading fields. A longer one throws before anything changes.
    const std::vector<Value>& items = written_entries(val);
    if (static_cast<int>(items.size()) > length) throw tavex::IndexError("list index out of range");
    for (std::size_t i = 0; i < items.size(); ++i) {
        inputs[i]->set_value_no_signal(items[i]);
        // Without a signal the field connection doesn't run, so the cache is updated here.
        _value[i] = items[i];
    }
}

}  // namespace rova::toolbox
