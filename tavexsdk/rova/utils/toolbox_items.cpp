// The tool panel's value items: buttons, check boxes, the check list, combo and text rows, the
// slider, number arrays, the image view and the path selectors.
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDoubleValidator>
#include <QIntValidator>
#include <QPixmap>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSlider>
#include <QStyle>

#include <algorithm>
#include <climits>
#include <cmath>

#include "rova/utils/QtTools.h"
#include "rova/utils/toolbox.h"
#include "rova/utils/toolbox_internal.h"

namespace rova::toolbox {

using tavex::Value;

using namespace detail;

namespace {

// Keeps the order of the items.
QStringList to_qlist(const std::vector<std::string>& items) {
    QStringList list;
    for (const std::string& item : items) list << qs(item);
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buttons and check boxes

ButtonItem::ButtonItem(const std::string& label, const ButtonOptions& options)
    : QPushButton(qs(label)) {
    ensure_kit_setup();
    set_label(label);
    setMaximumWidth(600);
    if (options.checkable) {
        setCheckable(true);
        setChecked(options.value);
    }
    // clicked carries the checked state, which is always false for a non-checkable button.
    if (options.callback) connect(this, &QPushButton::clicked, this, guarded(options.callback));
}

Value ButtonItem::value() const { return isChecked(); }

// Any truthy value checks the button.
void ButtonItem::set_value(const Value& val) { setChecked(val.truthy()); }

CheckBoxItem::CheckBoxItem(const std::string& label, const CheckBoxOptions& options)
    : QCheckBox(qs(label)) {
    ensure_kit_setup();
    set_label(label);
    setMaximumWidth(300);
    setChecked(options.value);
    // clicked fires only on user clicks, so set_value runs the callback silently.
    if (options.callback) connect(this, &QCheckBox::clicked, this, guarded(options.callback));
}

Value CheckBoxItem::value() const { return isChecked(); }

void CheckBoxItem::set_value(const Value& val) { setChecked(val.truthy()); }

// ---------------------------------------------------------------------------------------------
// Check list

CheckListItem::CheckListItem(const std::string& label, const std::vector<std::string>& items,
                             const CheckListOptions& options)
    : exclusive(options.exclusive), _items(items) {
    ensure_kit_setup();
    set_label(label);
    setStyleSheet(
        "QFrame{border:1px solid #aaaaaa; border-radius: 3px; background-color: #ffffff;}");
    // Spacing stays at the style's default.
    box = options.horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(this))
                             : static_cast<QBoxLayout*>(new QVBoxLayout(this));
    box->setContentsMargins(10, 5, 0, 5);
    // Each button's id in the group is its index in `items`.
    box_group = new QButtonGroup(this);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(qs(items[i]), this);
        button->setChecked(false);
        box->addWidget(button);
        box_group->addButton(button, static_cast<int>(i));
    }
    // Radio buttons in both modes: the group decides their exclusivity.
    box_group->setExclusive(exclusive);
    // idToggled fires for each button whose state changes, so in exclusive mode picking a new
    // entry announces the old one going off and the new one going on.
    connect(box_group, &QButtonGroup::idToggled, this,
            [this](int id, bool checked) { _on_toggled(id, checked); });
    if (options.callback)
        connect(this, &CheckListItem::sigClicked, this, guarded(options.callback));
    // After the connections: the initial value is announced.
    set_value(options.value);
}

Value CheckListItem::value() const {
    // checkedId is -1 when nothing is checked.
    if (exclusive) return box_group->checkedId();
    std::vector<Value> checked;
    const QList<QAbstractButton*> buttons = box_group->buttons();
    // The buttons were added in index order, so the position i here is reported as the entry's
    // index.
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->isChecked()) checked.emplace_back(i);
    return Value::list(std::move(checked));
}

// None changes nothing. An int checks one entry and leaves the others as they are in non-exclusive
// mode. A sequence sets entries by truthiness, e.g. [1, 0] on three entries sets the first two and
// leaves the third.
void CheckListItem::set_value(const Value& val) {
    if (val.is_none()) return;
    if (val.is_int() || val.is_bool()) {
        const int64_t id = val.as_int();
        // Out-of-range ids are ignored, as are ids too large for a button id.
        if (id < 0 || id > INT_MAX) return;  // no such entry
        if (QAbstractButton* button = box_group->button(static_cast<int>(id)))
            button->setChecked(true);
        return;
    }
    if (!val.is_sequence())
        throw tavex::TypeError("a check list takes an index or a list of truth values, not " +
                               val.type_name());
    const QList<QAbstractButton*> buttons = box_group->buttons();
    const std::size_t n = std::min<std::size_t>(val.items().size(), buttons.size());
    for (std::size_t i = 0; i < n; ++i)
        buttons[static_cast<int>(i)]->setChecked(val.items()[i].truthy());
}

void CheckListItem::_on_toggled(int button_id, bool) {
    QAbstractButton* button = box_group->button(button_id);
    // Reports the entry by its text, e.g. ("b", True).
    emit sigClicked(Value::tuple({button->text().toStdString(), button->isChecked()}));
}

// ---------------------------------------------------------------------------------------------
// Combo and text editor

ComboItem::ComboItem(const std::string& label, const std::vector<std::string>& items,
                     const ComboOptions& options) {
    ensure_kit_setup();
    set_label(label);
    setMaximumWidth(600);
    combo = new QComboBox(this);
    name_label = new QLabel(qs(label), this);
    combo->addItems(to_qlist(items));
    // The initial index is set before the connection, so it announces nothing.
    combo->setCurrentIndex(options.value);
    box = create_layout(this, {.widgets = {combo, name_label}, .stretchs = {5, 2}, .spacing = 10});
    // currentTextChanged also fires when updateItems clears and refills the list.
    connect(combo, &QComboBox::currentTextChanged, this,
            [this](const QString&) { emit sigChanged(combo->currentText()); });
    if (options.callback)
        connect(this, &ComboItem::sigChanged, this, guarded_text(options.callback));
}

Value ComboItem::value() const { return combo->currentText().toStdString(); }

// On a non-editable combo only the text of an existing entry selects anything.
void ComboItem::set_value(const Value& val) { combo->setCurrentText(qs(val.as_str())); }

void ComboItem::updateItems(const std::vector<std::string>& items) {
    // The current entry is lost; the first new item becomes current.
    combo->clear();
    combo->addItems(to_qlist(items));
}

TextEditorItem::TextEditorItem(const std::string& label, const std::string& value,
                               const TextEditorOptions& options) {
    ensure_kit_setup();
    set_label(label);
    setMaximumWidth(600);
    name_label = new QLabel(qs(label), this);
    text_editor = new QLineEdit(qs(value), this);
    // Not read-only: the program can still change the text.
    if (!options.editable) text_editor->setFocusPolicy(Qt::NoFocus);
    box = create_layout(this,
                        {.widgets = {text_editor, name_label}, .stretchs = {5, 2}, .spacing = 10});
    // editingFinished fires on Return or on focus loss, never on setText, so set_value is silent.
    connect(text_editor, &QLineEdit::editingFinished, this,
            [this] { emit sigChanged(text_editor->text().toStdString()); });
    if (options.callback)
        connect(this, &TextEditorItem::sigChanged, this,
                [callback = options.callback](const Value& text) {
                    guarded_call([&] { callback(text.as_str()); });
                });
}

// The destructor cuts the children's connections first, because a focus loss during teardown would
// otherwise emit editingFinished into a half-destroyed item.
TextEditorItem::~TextEditorItem() { disconnect_children(this); }

Value TextEditorItem::value() const { return text_editor->text().toStdString(); }

void TextEditorItem::set_value(const Value& val) { text_editor->setText(qs(val.as_str())); }

// ---------------------------------------------------------------------------------------------
// Slider

namespace {

// A slider position: the whole number of steps toward zero, bounded to what a slider holds.
int steps_between(double from, double to, double step) {
    // Example: from 0 to 1 with step 0.3 gives trunc(3.33) = 3.
    const double n = std::trunc((to - from) / step);
    // The bound keeps steps + 1 within int. NaN also fails the test and throws.
    if (!(std::fabs(n) < INT_MAX / 2))
        throw tavex::OverflowError("the slider's grid holds too many steps");
    return static_cast<int>(n);
}

}  // namespace

SliderItem::SliderItem(const std::string& label, double value, double min_val_, double max_val,
                       double step_, const SliderOptions& options)
    : step(step_), decimals(options.decimals) {
    ensure_kit_setup();
    set_label(label);
    // A zero step and a negative or NaN step raise different errors.
    if (step == 0) throw tavex::ZeroDivisionError("float division by zero");
    if (!(step > 0)) throw tavex::ValueError("the slider's step must be greater than zero");
    // The initial value is clamped before the grid is built, because the grid is anchored on it.
    value = std::max(min_val_, std::min(value, max_val));
    const int l_steps = steps_between(min_val_, value, step);
    const int r_steps = steps_between(value, max_val, step);
    // The grid passes exactly through the initial value. Example: min 0, value 1, max 2, step 0.3
    // give 3 steps each side, min_val 0.1 and 6 steps.
    min_val = value - l_steps * step;
    steps = l_steps + r_steps;

    name_label = new QLabel(qs(label), this);
    slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(0, steps + 1);  // one position past the grid: the upper bound
    spinbox = new QDoubleSpinBox(this);
    spinbox->setLocale(number_locale());
    // The spin box runs from the grid's lower end to the raw max, which is where it clamps the
    // extra slider position.
    spinbox->setRange(min_val, max_val);
    spinbox->setSingleStep(step);
    spinbox->setDecimals(decimals);
    box = create_layout(
        this, {.widgets = {slider, spinbox, name_label}, .stretchs = {9, 1, 4}, .spacing = 10});
    // Both widgets are set before the connections, so construction announces nothing.
    spinbox->setValue(value);
    slider->setValue(steps_between(min_val, value, step));
    connect(slider, &QSlider::valueChanged, this, [this] { _on_changed(true); });
    connect(spinbox, &QDoubleSpinBox::valueChanged, this, [this] { _on_changed(false); });
    if (options.callback) connect(this, &SliderItem::sigChanged, this, guarded(options.callback));
}

Value SliderItem::value() const {
    // With 0 decimals the value is reported as an int, truncated toward zero.
    if (decimals == 0) return truncate_to_int(spinbox->value());
    return spinbox->value();
}

// The spin box's signal runs _on_changed(false), which moves the slider and announces the value.
void SliderItem::set_value(const Value& val) { spinbox->setValue(val.as_float()); }

void SliderItem::_on_changed(bool from_slider) {
    // The other widget follows with its signals blocked, so that one change emits once.
    if (from_slider) {
        const QSignalBlocker blocker(spinbox);
        // Example, with the grid above: position 7 gives 0.1 + 7*0.3 = 2.2, which the spin box
        // clamps to 2.
        spinbox->setValue(min_val + slider->value() * step);  // clamped by the spin box
    } else {
        const QSignalBlocker blocker(slider);
        slider->setValue(steps_between(min_val, spinbox->value(), step));
    }
    emit sigChanged(value());
}

// ---------------------------------------------------------------------------------------------
// Number array

ArrayTypeItem::ArrayTypeItem(const std::string& label, const NumberTuple& value, ElementType type_,
                             const ArrayOptions& options)
    : _value(value), length(static_cast<int>(value.size())), type(type_) {
    ensure_kit_setup();
    set_label(label);
    if (length <= 0) throw tavex::AssertionError("Array length must be greater than 0");
    // One pattern serves every element, a list must have one pattern per element, and with no
    // format a default by type is used.
    if (const auto* one = std::get_if<std::string>(&options.format)) {
        format.assign(length, *one);
    } else if (const auto* each = std::get_if<std::vector<std::string>>(&options.format)) {
        if (static_cast<int>(each->size()) != length)
            throw tavex::AssertionError("Format length must be equal to value length");
        format = *each;
    } else {
        format.assign(length, type == ElementType::Int ? "%d" : "%.2f");
    }
    // Patterns and elements are checked before any widget exists.
    std::vector<QString> texts;
    for (int i = 0; i < length; ++i) {
        // A formatter is built from each pattern, so a bad pattern throws before any widget
        // exists.
        formatters_.emplace_back(format[i]);
        const Value& element = value[i];
        // Float arrays format every element as a float. Int arrays truncate float elements toward
        // zero, e.g. 2.7 shows "2", and NaN or infinity throws. _value keeps the elements as
        // given.
        const Value converted = type == ElementType::Float ? Value(element.as_float())
                                : element.is_float() ? Value(truncate_to_int(element.as_float()))
                                                     : Value(element.as_int());
        texts.push_back(qs(formatters_[i](converted)));
    }

    inputs_frame = make_inputs_frame(this, options.horizontal, inputs_layout);
    // The item owns one validator, which all the fields share.
    QValidator* validator = type == ElementType::Int
                                ? static_cast<QValidator*>(new QIntValidator(this))
                                : static_cast<QValidator*>(new QDoubleValidator(this));
    validator->setLocale(number_locale());
    for (int i = 0; i < length; ++i) {
        auto* field = new QLineEdit(texts[i], inputs_frame);
        field->setMinimumWidth(10);
        field->setValidator(validator);
        field->setReadOnly(!options.editable);
        // Each field reports its index, so one handler serves all of them.
        connect(field, &QLineEdit::editingFinished, this, [this, i] { _on_changed(i); });
        field->setObjectName(QString::number(i));
        field->setAlignment(Qt::AlignCenter);
        inputs.push_back(field);
        inputs_layout->addWidget(field, 1);
    }
    box = labelled_row(this, inputs_frame, label, options.show_label);
    if (options.callback)
        connect(this, &ArrayTypeItem::sigChanged, this, guarded(options.callback));
    setStyleSheet(kEditFieldSheet);
}

ArrayTypeItem::~ArrayTypeItem() { disconnect_children(this); }

Value ArrayTypeItem::value() const { return Value::list(_value); }

void ArrayTypeItem::set_value(const Value& val) {
    // Checks the count and every element's type before anything changes.
    const std::vector<Value>& items = written_entries(val, length);
    // Every text is made before anything changes.
    std::vector<std::optional<QString>> texts(length);
    for (int i = 0; i < length; ++i) {
        if (!items[i].is_number())
            throw tavex::TypeError("an array element must be a number, not " +
                                   items[i].type_name());
        // Only changed elements get a new text. Values are stored as given, without conversion to
        // the element type.
        if (_value[i] != items[i]) texts[i] = qs(formatters_[i](items[i]));
    }
    for (int i = 0; i < length; ++i) {
        if (!texts[i]) continue;
        _value[i] = items[i];
        inputs[i]->setText(*texts[i]);
    }
    // The signal is sent even when nothing changed.
    emit sigChanged(value());
}

void ArrayTypeItem::_on_changed(int index) {
    const QString text = inputs[index]->text().trimmed();
    const QLocale locale = number_locale();
    bool ok = false;
    Value parsed;
    if (type == ElementType::Int) {
        // Int fields parse whole int64 numbers; a decimal text fails to parse.
        const qlonglong number = locale.toLongLong(text, &ok);
        parsed = static_cast<int64_t>(number);
    } else {
        parsed = locale.toDouble(text, &ok);
    }
    // The field keeps the unparsed text it was given.
    if (!ok) return;  // not a number of the element type: the element stays
    // Finishing an edit without a change announces nothing.
    if (_value[index] != parsed) {
        _value[index] = parsed;
        emit sigChanged(value());
    }
}

// ---------------------------------------------------------------------------------------------
// Image view

ImageViewItem::ImageViewItem(const ImageViewOptions& options)
    : QLabel(options.parent),
      _auto_scale(options.auto_scale),
      _img_size(options.img_size),
      _box(options.img_size),
      _win(options.window) {
    ensure_kit_setup();
    setStyleSheet("border: 1px solid gray;");
    if (options.img_format == "rgb")
        _img_format_3channel = QImage::Format_RGB888;
    else if (options.img_format == "bgr")
        _img_format_3channel = QImage::Format_BGR888;
    else
        throw tavex::KeyError(tavex::py_repr(Value(options.img_format)));
    setData(options.img);
}

Value ImageViewItem::value() const {
    // With no image the value is an empty Value.
    if (!_img_np) return {};
    return *_img_np;
}

void ImageViewItem::set_value(const Value& img) {
    if (img.is_none()) return;
    if (!img.is_array())
        throw tavex::TypeError("an image view takes an array, not " + img.type_name());
    setData(img.as_array());
}

void ImageViewItem::setData(const tavex::NdArray& img) {
    const auto& shape = img.shape();
    if (img.ndim() != 2 && img.ndim() != 3)
        throw tavex::ValueError("an image view takes an h x w or h x w x c array");
    if (img.ndim() == 3 && shape[2] != 1 && shape[2] != 3)
        throw tavex::ValueError("an image view takes images of 1 or 3 channels");
    // The checks run before _img_np is replaced, so a rejected image keeps the old one shown.
    if (img.size() == 0) throw tavex::ValueError("an image view cannot show an empty image");
    _img_np = img.astype(tavex::DType::U8);  // a copy of our own: the caller's array may change
    // The image is fitted into the current box with its aspect ratio kept.
    _update_image(_box);
}

void ImageViewItem::setData(const cv::Mat& img) { setData(tavex::NdArray::from_mat(img)); }

QImage ImageViewItem::numpy_to_qimage(const tavex::NdArray& img_np,
                                      QImage::Format three_channel_format) {
    if (img_np.dtype() != tavex::DType::U8)
        throw tavex::TypeError("numpy_to_qimage: the image must hold 8-bit elements");
    if (img_np.ndim() != 2 && img_np.ndim() != 3)
        throw tavex::ValueError("numpy_to_qimage: the image must be h x w or h x w x c");
    // A 2-D array counts as one channel.
    const int64_t channels = img_np.ndim() < 3 ? 1 : img_np.shape()[2];
    if (channels != 1 && channels != 3)
        throw tavex::ValueError("numpy_to_qimage: the image must have 1 or 3 channels");
    return qttools::mat_to_qimage(img_np.to_mat(), three_channel_format);
}

void ImageViewItem::_update_image(std::pair<int, int> size) {
    const QImage image = numpy_to_qimage(*_img_np, _img_format_3channel);
    const QPixmap scaled = QPixmap::fromImage(image).scaled(
        QSize(size.first, size.second), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The shown size is the base for the next resize's aspect ratio.
    _img_size = {scaled.width(), scaled.height()};
    setPixmap(scaled);
}

// Example: a width of 202 gives w_new 200; a shown size of 400x300 gives scale 0.5 and h_new 150.
// The image is then fitted into 200x150.
void ImageViewItem::resizeEvent(QResizeEvent* a0) {
    if (_img_np && _auto_scale) {
        // The label's inner width (inside the 1-pixel border), the height in proportion.
        const auto [w, h] = _img_size;
        const int w_new = std::max(width() - 2, 1);
        const double scale = std::max(static_cast<double>(w_new) / std::max(w, 1), 0.0001);
        const int h_new = std::max(static_cast<int>(std::trunc(h * scale)), 1);
        _box = {w_new, h_new};
        _update_image(_box);
    }
    a0->accept();
}

// ---------------------------------------------------------------------------------------------
// Path selectors

DirectorySelectItem::DirectorySelectItem(const std::string& label, const std::string& value,
                                         TextCallback callback)
    : dialog(qttools::open_directory_dialog) {
    ensure_kit_setup();
    set_label(label);
    setMaximumWidth(600);
    name_label = new QLabel(qs(label), this);
    text_editor = new QLineEdit(qs(value), this);
    // Without focus the text can't be typed, so it changes only through the dialog or set_value.
    text_editor->setFocusPolicy(Qt::NoFocus);
    path_button = new QPushButton(this);
    path_button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    path_button->setFixedWidth(30);
    auto* frame = new QWidget();
    box1 = create_layout(frame,
                         {.widgets = {text_editor, path_button}, .stretchs = {4, 1}, .spacing = 5});
    box = create_layout(this, {.widgets = {frame, name_label}, .stretchs = {5, 2}, .spacing = 10});
    if (callback)
        connect(this, &DirectorySelectItem::sigChanged, this, guarded_text(std::move(callback)));
    // Dialog errors run under guarded_call instead of leaving the click handler.
    connect(path_button, &QPushButton::clicked, this,
            [this] { guarded_call([this] { select_path(); }); });
}

Value DirectorySelectItem::value() const { return text_editor->text().toStdString(); }

// Unlike take_path, set_value announces the text even when it is empty or unchanged.
void DirectorySelectItem::set_value(const Value& val) {
    const QString text = qs(val.as_str());
    text_editor->setText(text);
    emit sigChanged(text);
}

void DirectorySelectItem::select_path() { take_path(dialog(this, "Select Directory")); }

void DirectorySelectItem::take_path(const std::string& path) {
    const QString text = qs(path);
    // An empty result, or the path already shown, changes nothing and announces nothing.
    if (text.isEmpty() || text == text_editor->text()) return;
    text_editor->setText(text);
    emit sigChanged(text);
}

PathSelectItem::PathSelectItem(const std::string& label, const std::string& value,
                               TextCallback callback)
    : DirectorySelectItem(label, value, std::move(callback)) {
    // The subclass keeps the whole row and swaps only the dialog and the icon.
    dialog = qttools::open_file_dialog;
    path_button->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
}

// Same flow as the directory selector, with the file dialog chosen in the constructor.
void PathSelectItem::select_path() { take_path(dialog(this, "Select Path")); }

}  // namespace rova::toolbox
