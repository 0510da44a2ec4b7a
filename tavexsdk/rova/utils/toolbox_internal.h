// Helpers shared by the tool panel's source files (not part of the kit's interface).
#pragma once

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QObject>
#include <QString>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "rova/utils/toolbox.h"

namespace rova::toolbox::detail {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// Callbacks run where Qt dispatches: what they throw is printed and goes no further.
inline auto guarded(Callback callback) {
    return [callback = std::move(callback)](const tavex::Value& value) {
        guarded_call([&] { callback(value); });
    };
}
inline auto guarded(BoolCallback callback) {
    return [callback = std::move(callback)](bool checked) {
        guarded_call([&] { callback(checked); });
    };
}
inline auto guarded_text(TextCallback callback) {
    return [callback = std::move(callback)](const QString& text) {
        guarded_call([&] { callback(text.toStdString()); });
    };
}

// Cuts the connections from the owner's children to the owner. Called first in the destructor of
// items that react to their fields: a field that loses the focus while the window is torn down
// finishes its edit then, and must neither reach the half-destroyed item nor the caller's callback.
inline void disconnect_children(QObject* owner) {
    for (QObject* child : owner->findChildren<QObject*>())
        QObject::disconnect(child, nullptr, owner, nullptr);
}

// The frame holding an array item's fields: a row or a column without margins.
inline QFrame* make_inputs_frame(QWidget* owner, bool horizontal, QBoxLayout*& layout) {
    auto* frame = new QFrame(owner);
    layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(frame))
                        : static_cast<QBoxLayout*>(new QVBoxLayout(frame));
    layout->setContentsMargins(0, 0, 0, 0);
    return frame;
}

// An array item's row: the fields, then (when shown) the label, 5 : 2.
inline QBoxLayout* labelled_row(QWidget* owner, QWidget* inputs, const std::string& label,
                                bool show_label) {
    if (!show_label)
        return create_layout(owner, {.widgets = {inputs}, .stretchs = {5}, .spacing = 10});
    return create_layout(
        owner,
        {.widgets = {inputs, new QLabel(qs(label), owner)}, .stretchs = {5, 2}, .spacing = 10});
}

// The entries of a list or tuple written to an array item (TypeError for anything else), checked
// before anything changes: at least `at_least` of them (IndexError otherwise).
inline const std::vector<tavex::Value>& written_entries(const tavex::Value& val, int at_least = 0) {
    if (!val.is_sequence())
        throw tavex::TypeError("an array item takes a list or tuple, not " + val.type_name());
    if (static_cast<int>(val.items().size()) < at_least)
        throw tavex::IndexError("list index out of range");
    return val.items();
}

// Python's int() of a real: truncation toward zero, refused where it has no integer value.
inline int64_t truncate_to_int(double value) {
    if (std::isnan(value)) throw tavex::ValueError("cannot convert float NaN to integer");
    const double t = std::trunc(value);
    if (!(t >= -9.2e18 && t <= 9.2e18))
        throw tavex::OverflowError("cannot convert float infinity to integer");
    return static_cast<int64_t>(t);
}

// The C locale without group separators: what the number fields accept and read.
inline QLocale number_locale() {
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return c;
}

// The look of editable number fields.
inline constexpr const char* kEditFieldSheet =
    " QLineEdit {background-color: #f7f7f7; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
    "            QLineEdit:hover { background-color: #dfe8ed; }\n        ";

}  // namespace rova::toolbox::detail
