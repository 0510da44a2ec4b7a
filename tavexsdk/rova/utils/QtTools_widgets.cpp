// Layout helpers and the value widgets of the Qt widget kit.
#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QSpacerItem>

#include <climits>
#include <cmath>

#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

void fit_label(QLabel* label) {
    // adjustSize fits the label to its text, and the fixed width then stops the layout stretching
    // it.
    label->adjustSize();
    label->setFixedWidth(label->width());
}

// The caption of a check-list box: a text as it is, anything else as Python's str() writes it.
std::string item_text(const tavex::Value& item) {
    if (item.is_str()) return item.as_str();
    // Bools become "True" or "False", and any other non-text value goes through py_repr.
    if (item.is_bool()) return item.as_bool() ? "True" : "False";
    return tavex::py_repr(item);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout helpers

QBoxLayout* create_layout(QWidget* parent, const LayoutOptions& options) {
    // Null widgets are refused before any layout is made. A layout built with parent installs
    // itself on that widget.
    for (QWidget* w : options.widgets)
        if (w == nullptr) throw tavex::ValueError("create_layout: widgets holds a null widget");
    ensure_kit_setup();
    QBoxLayout* layout = nullptr;
    // Any type other than "v", not only "h", gives a horizontal layout.
    if (options.type == "v") {
        layout = new QVBoxLayout(parent);
    } else {
        layout = new QHBoxLayout(parent);
    }
    const auto& m = options.content_margins;
    // Qt takes the margins in the order left, top, right, bottom.
    layout->setContentsMargins(m[0], m[1], m[2], m[3]);
    layout->setSpacing(options.spacing);
    for (std::size_t i = 0; i < options.widgets.size(); ++i) {
        // Widgets past the end of stretchs are added with Qt's default stretch of 0.
        if (i < options.stretchs.size()) {
            layout->addWidget(options.widgets[i], options.stretchs[i]);
        } else {
            layout->addWidget(options.widgets[i]);
        }
    }
    return layout;
}

void add_line(QLayout* layout, const std::string& type) {
    if (layout == nullptr) throw tavex::ValueError("add_line: layout is null");
    // The line is parented to the layout's widget. A type other than "h" or "v" leaves the frame's
    // default shape.
    auto* line = new QFrame(layout->parentWidget());
    if (type == "h") line->setFrameShape(QFrame::HLine);
    if (type == "v") line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
}

// ---------------------------------------------------------------------------------------------
// QParamSlider

QParamSlider::QParamSlider(QWidget* parent, std::string key_, double value, double start_,
                           double stop_, double step_, std::string type_)
    : QWidget(parent),
      key(std::move(key_)),
      type(std::move(type_)),
      step(std::fabs(step_)),
      start(start_),
      stop(stop_) {
    // The step's sign is dropped in the initialiser list, so only 0 fails here; a step of -1
    // behaves as 1.
    if (step == 0) throw tavex::ZeroDivisionError("QParamSlider: step must not be 0");
    // The range must fit in an int slider. Example: start -30, stop 100 and step 1 give 130 steps,
    // so the slider covers positions 0..130. A NaN count, for instance from infinite bounds, is
    // refused too.
    const double steps = std::trunc((stop - start) / step);
    if (std::isnan(steps) || steps > INT_MAX)
        throw tavex::OverflowError("QParamSlider: the range " + tavex::py_float_repr(start) + ".." +
                                   tavex::py_float_repr(stop) + " has too many steps of " +
                                   tavex::py_float_repr(step) + " for a slider");
    ensure_kit_setup();
    initUI();
    // The slider and spin box are set before their signals are connected, so construction emits no
    // sigValueChanged.
    slider->setValue(clamp_index(value));
    spinbox->setValue(value);
    // The two controls follow each other. The loop stops because Qt emits valueChanged only on an
    // actual change.
    connect(slider, &QSlider::valueChanged, this,
            [this](int idx) { spinbox->setValue(idx2val(idx)); });
    connect(spinbox, &QDoubleSpinBox::valueChanged, this,
            [this](double val) { slider->setValue(clamp_index(val)); });
    // Only the slider raises sigValueChanged, so a spin-box edit is reported only when it moves
    // the slider to another position.
    connect(slider, &QSlider::valueChanged, this, [this](int) { emit sigValueChanged(); });
}

void QParamSlider::initUI() {
    setMaximumWidth(450);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    label = new QLabel(qs(key), this);
    slider = new QSlider(Qt::Horizontal, this);
    slider->setMinimumWidth(40);
    // A negative quotient leaves the single position 0 (Qt raises the maximum to the minimum).
    slider->setRange(0, static_cast<int>(std::max(std::trunc((stop - start) / step), -1.0)));
    spinbox = new QDoubleSpinBox(this);
    // "int" shows no decimals; any other type shows three.
    spinbox->setDecimals(type == "int" ? 0 : 3);
    // The spin box clamps every value to start..stop, including values set through setValue.
    spinbox->setRange(start, stop);
    spinbox->setSingleStep(step);
    spinbox->setMinimumWidth(60);
    layout->addWidget(label, 2);
    layout->addWidget(slider, 5);
    layout->addWidget(spinbox, 2);
}

// Example: start -30, step 1, index 10 gives -20.
double QParamSlider::idx2val(double idx) const { return start + step * idx; }

long long QParamSlider::val2idx(double val) const {
    // An exact half rounds to even: with start 0, step 1 and a value of 2.5, the index is 2.
    const double q = std::nearbyint((val - start) / step);  // ties to even
    if (std::isnan(q)) return 0;
    // Values beyond the long long range are capped before the cast, so the cast cannot overflow.
    // clamp_index then brings them into the slider's range.
    if (q >= 9.2e18) return LLONG_MAX;
    if (q <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(q);
}

int QParamSlider::clamp_index(double val) const {
    const long long idx = val2idx(val);
    // A value outside start..stop lands on the first or last slider position.
    return static_cast<int>(std::clamp<long long>(idx, slider->minimum(), slider->maximum()));
}

int QParamSlider::index() const { return slider->value(); }

tavex::Value QParamSlider::value() const {
    // The value is read from the spin box, not the slider, so it keeps the exact value typed
    // within the range rather than the nearest step.
    const double v = spinbox->value();
    // An "int" slider truncates toward zero: -2.7 gives -2.
    if (type == "int") return tavex::Value(static_cast<int64_t>(std::trunc(v)));
    return tavex::Value(v);
}

// Going through the spin box applies its range clamp and moves the slider by the connection made
// in the constructor.
void QParamSlider::setValue(const tavex::Value& value) { spinbox->setValue(value.as_float()); }

// ---------------------------------------------------------------------------------------------
// Path and directory selectors

std::string open_file_dialog(QWidget* parent, const std::string& caption) {
    // Qt's own dialog is used rather than the platform's. A cancelled dialog gives an empty
    // string.
    return QFileDialog::getOpenFileName(parent, qs(caption), QString(), QString(), nullptr,
                                        QFileDialog::DontUseNativeDialog)
        .toStdString();
}

std::string open_directory_dialog(QWidget* parent, const std::string& caption) {
    return QFileDialog::getExistingDirectory(parent, qs(caption), QString(),
                                             QFileDialog::DontUseNativeDialog)
        .toStdString();
}

LocationSelector::LocationSelector(QWidget* parent, const std::string& name,
                                   const std::string& default_path, std::string caption,
                                   Dialog dialog_)
    : QWidget(parent), dialog(std::move(dialog_)), caption_(std::move(caption)) {
    ensure_kit_setup();
    setMaximumWidth(450);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    name_label = new QLabel(qs(name), this);
    editor_ = new QLineEdit(qs(default_path), this);
    path_button = new ::QPushButton("...", this);
    path_button->setFixedWidth(30);
    layout->addWidget(name_label, 2);
    layout->addWidget(editor_, 5);
    layout->addWidget(path_button, 2);
    connect(path_button, &::QPushButton::clicked, this,
            [this] { guarded_call([this] { select_path(); }); });
    // Typed edits are reported when editing finishes, on Return or when focus leaves the line
    // edit.
    connect(editor_, &QLineEdit::editingFinished, this, &LocationSelector::sigValueChanged);
}

tavex::Value LocationSelector::value() const { return editor_->text().toStdString(); }

void LocationSelector::setTight() { fit_label(name_label); }

void LocationSelector::select_path() {
    // With no dialog function set, the button does nothing.
    if (!dialog) return;
    const std::string chosen = dialog(this, caption_);
    // A cancelled dialog, which returns an empty string, or the same path again leaves the text
    // alone and emits nothing.
    if (chosen.empty() || chosen == editor_->text().toStdString()) return;
    editor_->setText(qs(chosen));
    emit sigValueChanged();
}

QPathSelector::QPathSelector(QWidget* parent, const std::string& name,
                             const std::string& default_path)
    : LocationSelector(parent, name, default_path, "Select Path", open_file_dialog) {
    path_editor = editor_;
}

void QPathSelector::setValue(const tavex::Value& value) {
    const QString text = qs(value.as_str());
    // Unlike QDirectorySelector, a path setValue emits sigValueChanged, but only when the text
    // actually changes.
    if (text == editor_->text()) return;
    editor_->setText(text);
    emit sigValueChanged();
}

QDirectorySelector::QDirectorySelector(QWidget* parent, const std::string& name,
                                       const std::string& default_path)
    : LocationSelector(parent, name, default_path, "Select Directory", open_directory_dialog) {
    dir_editor = editor_;
}

void QDirectorySelector::setValue(const tavex::Value& value) {
    // The text is replaced without emitting sigValueChanged.
    editor_->setText(qs(value.as_str()));
}

// ---------------------------------------------------------------------------------------------
// Text and option rows

QTextEditor::QTextEditor(QWidget* parent, const std::string& name, const std::string& default_text,
                         bool editable)
    : QWidget(parent) {
    ensure_kit_setup();
    setMaximumWidth(450);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    name_label = new QLabel(qs(name), this);
    text_editor = new QLineEdit(qs(default_text), this);
    // Without focus the field cannot be typed into, but setValue can still change it.
    if (!editable) text_editor->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(name_label, 2);
    layout->addWidget(text_editor, 7);
    // Only Return reports the text; leaving the field after typing emits nothing.
    connect(text_editor, &QLineEdit::returnPressed, this, &QTextEditor::sigValueChanged);
}

tavex::Value QTextEditor::value() const { return text_editor->text().toStdString(); }

void QTextEditor::setValue(const tavex::Value& value) { text_editor->setText(qs(value.as_str())); }

void QTextEditor::setTight() { fit_label(name_label); }

QOptionSelector::QOptionSelector(QWidget* parent, const std::string& name,
                                 const std::vector<std::string>& items)
    : QWidget(parent) {
    ensure_kit_setup();
    setMaximumWidth(450);
    hbox = new QHBoxLayout(this);
    hbox->setContentsMargins(0, 0, 0, 0);
    hbox->setSpacing(0);
    name_label = new QLabel(qs(name), this);
    options = new QComboBox(this);
    options->setMinimumWidth(65);
    // The items are filled before the change signal is connected, so construction emits nothing.
    // Later calls clear and refill the list, which can emit sigValueChanged.
    updateItems(items);
    hbox->addWidget(name_label, 1);
    hbox->addWidget(options, 2);
    connect(options, &QComboBox::currentIndexChanged, this,
            [this](int) { emit sigValueChanged(); });
}

// The value is the shown text, or an empty string when the list has no items.
tavex::Value QOptionSelector::value() const { return options->currentText().toStdString(); }

void QOptionSelector::setValue(const tavex::Value& value) {
    // Text that matches no item leaves the current choice as it was.
    options->setCurrentText(qs(value.as_str()));
}

void QOptionSelector::setTight() { fit_label(name_label); }

int QOptionSelector::currentIndex() const { return options->currentIndex(); }

void QOptionSelector::updateItems(const std::vector<std::string>& items) {
    options->clear();
    QStringList list;
    for (const std::string& item : items) list << qs(item);
    options->addItems(list);
}

// ---------------------------------------------------------------------------------------------
// Status lamp, check box, push button

namespace {
QColor lamp_color(const tavex::Value& val) {
    // Truthy values give a green lamp and falsy values a red one.
    return val.truthy() ? QColor(0, 200, 0) : QColor(200, 0, 0);
}
}  // namespace

QStatusViewer::QStatusViewer(QWidget* parent, std::string key_, tavex::Value val)
    : QWidget(parent), key(std::move(key_)), _val(std::move(val)) {
    ensure_kit_setup();
    _color = lamp_color(_val);
    text_width = QFontMetrics(font()).horizontalAdvance(qs(key));
    // The fixed size is the text's width plus 55 pixels for the gap and the lamp, and 25 pixels
    // high.
    setFixedSize(text_width + 55, 25);
}

tavex::Value QStatusViewer::value() const { return _val; }

void QStatusViewer::setValue(const tavex::Value& value) {
    // An equal value skips the repaint.
    if (value == _val) return;
    _val = value;
    _color = lamp_color(_val);
    update();
}

void QStatusViewer::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setBrush(_color);
    // The key is drawn on a baseline 19 pixels down. The lamp is a circle of radius 8 centred 20
    // pixels past the text's end.
    painter.drawText(0, 19, qs(key));
    painter.drawEllipse(QPoint(text_width + 20, 12), 8, 8);
    QWidget::paintEvent(event);
}

QCheckBox::QCheckBox(QWidget* parent, const std::string& key, bool val)
    : ::QCheckBox(qs(key), parent) {
    ensure_kit_setup();
    setChecked(val);
}

tavex::Value QCheckBox::value() const { return isChecked(); }

void QCheckBox::setValue(const tavex::Value& value) { setChecked(value.truthy()); }

QPushButton::QPushButton(QWidget* parent, const std::string& key, bool val, bool checkable)
    : ::QPushButton(qs(key), parent) {
    ensure_kit_setup();
    setMaximumWidth(450);
    // A non-checkable button ignores val, and its value reads back as false.
    if (checkable) {
        setCheckable(true);
        setChecked(val);
    }
}

tavex::Value QPushButton::value() const { return isChecked(); }

void QPushButton::setValue(const tavex::Value& value) { setChecked(value.truthy()); }

// ---------------------------------------------------------------------------------------------
// QCheckList

QCheckList::QCheckList(QWidget* parent, const std::vector<tavex::Value>& item_list, int id,
                       const std::string& type, bool exclusive_)
    : QWidget(parent), exclusive(exclusive_) {
    if (type != "v" && type != "h")
        throw tavex::ValueError("QCheckList: type must be 'h' or 'v', not '" + type + "'");
    // id must name one of the boxes, for example 0..2 for three items, so a box can be checked at
    // the end.
    if (id < 0 || static_cast<std::size_t>(id) >= item_list.size())
        throw tavex::IndexError("QCheckList: id " + std::to_string(id) + " names no box of " +
                                std::to_string(item_list.size()));
    ensure_kit_setup();
    if (type == "v") {
        box = new QVBoxLayout(this);
    } else {
        box = new QHBoxLayout(this);
    }
    box->setContentsMargins(10, 10, 0, 0);
    box_group = new QButtonGroup(this);
    for (std::size_t i = 0; i < item_list.size(); ++i) {
        auto* check = new ::QCheckBox(qs(item_text(item_list[i])), this);
        check->setChecked(false);
        box->addWidget(check);
        // Each box's id in the group is its position in item_list.
        box_group->addButton(check, static_cast<int>(i));
    }
    box_group->setExclusive(exclusive);
    connect(box_group, &QButtonGroup::buttonClicked, this, [this] { emit sigValueChanged(); });
    // setChecked does not emit buttonClicked, so checking the first box emits no sigValueChanged.
    setValue(id);
}

tavex::Value QCheckList::value() const {
    // In exclusive mode the value is the id of the checked box, or -1 if none is checked.
    if (exclusive) return box_group->checkedId();
    std::vector<tavex::Value> checked;
    const auto buttons = box_group->buttons();
    // In non-exclusive mode the value lists the positions of the checked boxes; for example, boxes
    // 0 and 2 checked give [0, 2].
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->isChecked()) checked.emplace_back(i);
    return tavex::Value::list(std::move(checked));
}

void QCheckList::setValue(const tavex::Value& value) {
    if (!value.is_int())
        throw tavex::TypeError("QCheckList: the value must be an int id, not " + value.type_name());
    const int64_t id = value.as_int();
    // Ids outside the int range skip the lookup and fall through to the error below.
    QAbstractButton* button =
        id >= 0 && id <= INT_MAX ? box_group->button(static_cast<int>(id)) : nullptr;
    if (button == nullptr)
        throw tavex::IndexError("QCheckList: id " + std::to_string(id) + " names no box");
    // Boxes are only checked here, never unchecked. In non-exclusive mode earlier boxes stay
    // checked, while an exclusive group unchecks the previous one.
    button->setChecked(true);
}

std::string QCheckList::checked_name() const {
    QAbstractButton* button = box_group->checkedButton();
    // No checked box throws rather than returning an empty name.
    if (button == nullptr) throw tavex::RuntimeError("QCheckList: no box is checked");
    return button->text().toStdString();
}

}  // namespace rova::qttools
