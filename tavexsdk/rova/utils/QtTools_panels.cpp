// The table panel, the table slider, the menu and the ready-made colour-map and grid panels.
#include <QBoxLayout>
#include <QButtonGroup>
#include <QSpacerItem>

#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {

using tavex::Value;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Element `i` of a table entry; IndexError naming the key when the entry is too short.
const Value& element(const std::string& key, const std::vector<Value>& entry, std::size_t i) {
    // Every caller reaches this only after the entry was found to be a non-empty list, so front(),
    // the tag, can go in the message. For example, asking for i = 3 of ["int", 1, 2] throws,
    // saying 4 elements are needed.
    if (i >= entry.size())
        throw tavex::IndexError("QTablePanel: the entry '" + key + "' (" + entry.front().as_str() +
                                ") needs at least " + std::to_string(i + 1) + " elements");
    return entry[i];
}

std::vector<std::string> texts(const Value& items) {
    std::vector<std::string> out;
    // Each item goes through as_str, and the result keeps the items' order.
    for (const Value& item : items.items()) out.push_back(item.as_str());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QTablePanel

QTablePanel::QTablePanel(QWidget* parent, const Value& table,
                         const std::optional<std::string>& name, const std::string& type)
    : QWidget(parent) {
    // Both arguments are checked before any layout or child widget is made, so a bad call throws
    // with nothing built.
    if (!table.is_dict())
        throw tavex::TypeError("QTablePanel: the table must be a dict, not " + table.type_name());
    if (type != "v" && type != "h")
        throw tavex::ValueError("QTablePanel: type must be 'v' or 'h', not '" + type + "'");
    ensure_kit_setup();
    if (name) setObjectName(qs(*name));
    // The closing spacer stretches along the panel's direction, so the rows stay packed toward the
    // start. It is 0x20 and expands vertically for 'v', and 20x0 and expands horizontally for 'h'.
    QSpacerItem* trailing = nullptr;
    if (type == "v") {
        box = new QVBoxLayout(this);
        trailing = new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Expanding);
    } else {
        box = new QHBoxLayout(this);
        trailing = new QSpacerItem(20, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    }
    // The unique_ptr owns the spacer while the entries are built, so an entry that throws does not
    // leak it. It is handed to the layout only at the end, which keeps it after every row.
    std::unique_ptr<QSpacerItem> trailing_owner(trailing);

    // Rows are laid out in the order of the dict's items. Each entry is a list whose first element
    // is the tag that picks the widget.
    for (const auto& [key_value, entry_value] : table.as_dict().items) {
        const std::string& key = key_value.as_str();
        if (!entry_value.is_sequence() || entry_value.items().empty())
            throw tavex::TypeError("QTablePanel: the entry '" + key + "' must be a list");
        const std::vector<Value>& e = entry_value.items();
        const std::string& tag = e.front().as_str();

        // A separator runs across the panel's direction: a horizontal line in a vertical panel and
        // a vertical line in a horizontal one. It stores no value under its key.
        if (tag == "line") {
            add_line(box, type == "h" ? "v" : "h");
            continue;
        }
        if (tag == "spacer") {
            // ["spacer", 15] adds a fixed 15-pixel gap along the panel's direction, 1x15 in 'v'
            // and 15x1 in 'h'. Like a line, it adds no key to the table.
            const int size = static_cast<int>(element(key, e, 1).as_int());
            box->addItem(
                type == "v" ? new QSpacerItem(1, size, QSizePolicy::Minimum, QSizePolicy::Minimum)
                            : new QSpacerItem(size, 1, QSizePolicy::Minimum, QSizePolicy::Minimum));
            continue;
        }

        // The branches below fill these in. widget is the row to add, initial is the value stored
        // under the key (left empty for a label), and visible_at is the position of the optional
        // visibility flag in the entry.
        QWidget* widget = nullptr;
        std::optional<Value> initial;
        std::size_t visible_at = 0;
        // The change signal is connected after the widget has its initial value, so building
        // the panel emits nothing.
        if (tag == "int" || tag == "float") {
            // The entry is [tag, value, start, stop, step, visible?]; for example, ["int", -20,
            // -30, 100, 1] makes a slider at -20 over -30..100.
            auto* w = new QParamSlider(this, key, element(key, e, 1).as_float(),
                                       element(key, e, 2).as_float(), element(key, e, 3).as_float(),
                                       element(key, e, 4).as_float(), tag);
            connect(w, &QParamSlider::sigValueChanged, this, &QTablePanel::onTableChanged);
            // The table starts with the entry's value as written in e[1], not the value read back
            // from the widget.
            widget = w, initial = e[1], visible_at = 5;
        } else if (tag == "path" || tag == "directory") {
            // The entry is [tag, location, visible?]. Only the file or directory dialog differs
            // between the two tags.
            const std::string& location = element(key, e, 1).as_str();
            LocationSelector* w = nullptr;
            if (tag == "path") {
                w = new QPathSelector(this, key, location);
            } else {
                w = new QDirectorySelector(this, key, location);
            }
            connect(w, &LocationSelector::sigValueChanged, this, &QTablePanel::onTableChanged);
            widget = w, initial = e[1], visible_at = 2;
        } else if (tag == "str") {
            auto* w = new QTextEditor(this, key, element(key, e, 1).as_str());
            connect(w, &QTextEditor::sigValueChanged, this, &QTablePanel::onTableChanged);
            widget = w, initial = e[1], visible_at = 2;
        } else if (tag == "bool") {
            // The entry is [tag, checked, visible?]. The table is updated on clicks only, so
            // programmatic setChecked calls report nothing.
            auto* w = new QCheckBox(this, key, element(key, e, 1).truthy());
            connect(w, &::QCheckBox::clicked, this, &QTablePanel::onTableChanged);
            widget = w, initial = e[1], visible_at = 2;
        } else if (tag == "option") {
            // The entry is [tag, index, items, visible?]. The table stores the chosen text, not
            // the index: ["option", 0, ["a", "b", "c"]] stores "a".
            const int64_t index = element(key, e, 1).as_int();
            const std::vector<std::string> items = texts(element(key, e, 2));
            // A negative index or one past the last item is refused here, before items[index] is
            // read.
            if (index < 0 || static_cast<std::size_t>(index) >= items.size())
                throw tavex::IndexError("QTablePanel: option index " + std::to_string(index) +
                                        " of '" + key + "' is not a position of its " +
                                        std::to_string(items.size()) + " items");
            auto* w = new QOptionSelector(this, key, items);
            // The selection is set before the connect, so building the row does not emit
            // sigTableChanged.
            w->setValue(items[static_cast<std::size_t>(index)]);
            connect(w, &QOptionSelector::sigValueChanged, this, &QTablePanel::onTableChanged);
            widget = w, initial = Value(items[static_cast<std::size_t>(index)]), visible_at = 3;
        } else if (tag == "checkbutton") {
            auto* w = new QPushButton(this, key, element(key, e, 1).truthy(), true);
            connect(w, &::QPushButton::clicked, this, &QTablePanel::onTableChanged);
            widget = w, initial = e[1], visible_at = 2;
        } else if (tag == "button") {
            // A plain button cannot be checked, so its value reads back as false. Each click
            // stores false again and emits sigTableChanged, which works as a click notice for the
            // key.
            auto* w = new QPushButton(this, key);
            connect(w, &::QPushButton::clicked, this, &QTablePanel::onTableChanged);
            widget = w, initial = Value(false), visible_at = 1;
        } else if (tag == "status") {
            // A status lamp has no change signal connected. Its value changes only through
            // set_value or update_values.
            widget = new QStatusViewer(this, key, element(key, e, 1));
            initial = e[1], visible_at = 2;
        } else if (tag == "label") {
            // A label has no initial value, so its key never enters the table, but widget(key)
            // still finds it.
            widget = new QLabel(qs(key), this);
            visible_at = 1;
        } else if (tag == "checklist") {
            // The entry is [tag, id, items, orientation, exclusive, visible?]. The id must be an
            // int naming the box to check first, and it is also the key's starting value.
            const Value& id = element(key, e, 1);
            if (!id.is_int())
                throw tavex::TypeError("QTablePanel: the checklist id of '" + key +
                                       "' must be an int, not " + id.type_name());
            const std::vector<Value>& items = element(key, e, 2).items();
            const std::string& orientation = element(key, e, 3).as_str();
            const bool exclusive = element(key, e, 4).truthy();
            auto* w =
                new QCheckList(this, items, static_cast<int>(id.as_int()), orientation, exclusive);
            connect(w, &QCheckList::sigValueChanged, this, &QTablePanel::onTableChanged);
            widget = w, initial = id, visible_at = 5;
        } else {
            // Nothing is added to the layout, the table or the widget list.
            continue;  // an unknown tag builds nothing and has no value
        }

        if (initial) _table.set(key, *initial);
        // A trailing flag hides the row: ["int", 1, 0, 10, 1, false] builds a hidden slider.
        // Entries without the flag are shown.
        widget->setVisible(e.size() > visible_at ? e[visible_at].truthy() : true);
        // onTableChanged finds the key through the sender's objectName, so this name must equal
        // the key.
        widget->setObjectName(qs(key));
        box->addWidget(widget);
        _widgets.emplace_back(key, widget);
    }
    // The spacing is applied after all rows; row_panel later overrides it for the ready-made
    // panels.
    box->setSpacing(10);
    // release() gives the spacer to the layout, which then owns it, so it is added last.
    box->addItem(trailing_owner.release());
}

// Unlike get, this takes no default. It looks only at keys that hold a value, so labels, lines and
// spacers are not found.
const Value& QTablePanel::operator[](const std::string& key) const { return _table.at(key); }

Value QTablePanel::get(const std::string& key, const Value& default_value) const {
    // A missing key gives default_value, and the stored value is returned by value.
    const Value* v = _table.get(key);
    return v != nullptr ? *v : default_value;
}

void QTablePanel::set_value(const std::string& key, const Value& val) {
    const Value* stored = _table.get(key);
    // Unknown keys and values equal to the stored one are ignored, so no widget is touched and no
    // signal is raised.
    if (stored == nullptr || *stored == val) return;
    // A label is not a ValueWidget, so it is skipped here.
    auto* w = dynamic_cast<ValueWidget*>(widget(key));
    if (w == nullptr) return;
    // Some widgets emit their own change signal from setValue. That reaches onTableChanged, so
    // sigTableChanged can fire before the next line stores the value.
    w->setValue(val);
    // The table takes the widget's own reading rather than val. For example, setting 500 on a
    // slider whose stop is 100 stores 100, because the spin box clamps to its range.
    _table.set(key, w->value());
}

void QTablePanel::update_values(const Value& new_table) {
    // Keys of new_table that the panel does not hold are skipped by set_value, and the others are
    // applied in new_table's order.
    for (const auto& [key, val] : new_table.as_dict().items) set_value(key.as_str(), val);
}

std::vector<std::string> QTablePanel::keys() const {
    std::vector<std::string> out;
    // Only keys holding values are listed, in the table's order; lines, spacers and labels are
    // absent.
    for (const auto& item : _table.as_dict().items) out.push_back(item.first.as_str());
    return out;
}

QWidget* QTablePanel::widget(const std::string& key) const {
    // This is a linear search over the rows in build order, returning the first match or null.
    for (const auto& [k, w] : _widgets)
        if (k == key) return w.data();
    return nullptr;
}

// index counts layout items, so line separators, fixed spacers and the closing spacer take
// positions too.
void QTablePanel::setStretch(int index, int stretch) { box->setStretch(index, stretch); }

void QTablePanel::setStretchs(const std::vector<int>& stretchs) {
    // Stretch i goes to layout item i, so the vector lines up with the rows only when no line or
    // spacer comes before them. Items past the end of the vector keep their stretch.
    for (std::size_t i = 0; i < stretchs.size(); ++i)
        box->setStretch(static_cast<int>(i), stretchs[i]);
}

std::string QTablePanel::repr() const { return "QTablePanel(" + tavex::py_repr(_table) + ")"; }

void QTablePanel::onTableChanged() {
    // The sender is taken before guarded_call, while this slot is still running for the emitting
    // widget.
    QObject* source = sender();
    guarded_call([&] {
        auto* w = dynamic_cast<ValueWidget*>(source);
        // All connected widgets here are ValueWidgets. The check guards against a call from any
        // other sender.
        if (w == nullptr) return;
        const QString key = source->objectName();
        _table.set(key.toStdString(), w->value());
        // The signal carries the key, read from the widget's objectName, so listeners can look up
        // the new value with operator[] or get.
        emit sigTableChanged(key);
    });
}

std::string yaml_dump(const QTablePanel& panel, const tavex::YamlDumpOptions& options) {
    return tavex::yaml_dump(panel.to_dict(), options);
}

Value demo_table() {
    auto list = [](std::vector<Value> items) { return Value::list(std::move(items)); };
    // One entry of each tag is given, for trying out the panel; "Option1" has a single empty text
    // as its only item.
    return Value::dict({
        {"path", list({"path", "a"})},
        {"str", list({"str", ""})},
        {"int", list({"int", -20, -30, 100, 1})},
        {"float", list({"float", 0.89, -1, 1, 0.01})},
        {"Option", list({"option", 0, list({"a", "b", "c"})})},
        {"Option1", list({"option", 0, list({""})})},
        {"Bool", list({"bool", 0})},
        {"Click", list({"button"})},
        {"Check", list({"checkbutton", 1})},
        {"Bool1", list({"status", 1})},
        {"Status1", list({"status", 0})},
        {"CheckList", list({"checklist", 0, list({"r", "g", "b"}), "h", true})},
        {"line1", list({"line"})},
    });
}

// ---------------------------------------------------------------------------------------------
// QTableSlider

QTableSlider::QTableSlider(QWidget* parent, const Value& table) : QWidget(parent) {
    // The table must be a dict, but unlike QTablePanel its entries carry no tag.
    if (!table.is_dict())
        throw tavex::TypeError("QTableSlider: the table must be a dict, not " + table.type_name());
    ensure_kit_setup();
    vbox = new QVBoxLayout(this);
    for (const auto& [key_value, entry_value] : table.as_dict().items) {
        const std::string& key = key_value.as_str();
        const std::vector<Value>& e = entry_value.items();
        // Each entry is [value, start, stop, step, type?]; for example, [5, 0, 10, 1] makes an
        // "int" slider at 5 over 0..10. Any other length throws.
        if (e.size() < 4 || e.size() > 5)
            throw tavex::TypeError("QTableSlider: the entry '" + key +
                                   "' must hold value, start, stop, step and optionally a type");
        auto* slider =
            new QParamSlider(this, key, e[0].as_float(), e[1].as_float(), e[2].as_float(),
                             e[3].as_float(), e.size() == 5 ? e[4].as_str() : "int");
        // The object name is set only for finding the slider by key; onTableChanged reads
        // slider->key directly.
        slider->setObjectName(qs(key));
        connect(slider, &QParamSlider::sigValueChanged, this, &QTableSlider::onTableChanged);
        vbox->addWidget(slider);
        // The table starts with the entry's value as written.
        _table.set(key, e[0]);
    }
}

void QTableSlider::onTableChanged() {
    auto* slider = qobject_cast<QParamSlider*>(sender());
    guarded_call([&] {
        if (slider == nullptr) return;
        // The new value is the slider's value(), so an "int" slider stores a truncated integer.
        // sigTableChanged carries no key; listeners read the whole table.
        _table.set(slider->key, slider->value());
        emit sigTableChanged();
    });
}

// ---------------------------------------------------------------------------------------------
// QMenu

QMenu::QMenu(QWidget* parent, const std::vector<std::string>& menu_list_, const std::string& type)
    : QWidget(parent), menu_list(menu_list_) {
    // The type is checked before any layout or button is built.
    if (type != "v" && type != "h")
        throw tavex::ValueError("QMenu: type must be 'v' or 'h', not '" + type + "'");
    ensure_kit_setup();
    QSpacerItem* spacer = nullptr;
    if (type == "v") {
        box = new QVBoxLayout(this);
        spacer = new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Expanding);
    } else {
        box = new QHBoxLayout(this);
        spacer = new QSpacerItem(20, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    }
    // With zero margins and spacing, the buttons sit edge to edge like tabs.
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    button_group = new QButtonGroup(this);
    // In an exclusive group, checking one button unchecks the others, so at most one menu entry is
    // shown as current.
    button_group->setExclusive(true);
    for (const std::string& label : menu_list) {
        auto* button = new ::QPushButton(qs(label), this);
        button->setCheckable(true);
        box->addWidget(button);
        button_group->addButton(button);
        _buttons.push_back(button);
    }
    box->addItem(spacer);
    // Only user clicks or click() reach the slot; setChecked calls made elsewhere emit no
    // sigMenuChanged.
    connect(button_group, &QButtonGroup::buttonClicked, this, &QMenu::on_menu_changed);
}

void QMenu::setCurrentIndex(int index) {
    const int n = static_cast<int>(_buttons.size());
    // Negative indexes count from the end, as in Python. With 4 buttons, -1 clicks button 3, and
    // -5 or 4 throws.
    if (index < -n || index >= n)
        throw tavex::IndexError("QMenu: index " + std::to_string(index) + " is out of range for " +
                                std::to_string(n) + " buttons");
    // click() checks the button and emits buttonClicked, so sigMenuChanged fires with the label,
    // just as for a user click.
    _buttons[static_cast<std::size_t>(index < 0 ? index + n : index)]->click();
}

void QMenu::on_menu_changed(QAbstractButton* button) {
    // The menu reports the clicked button's label, not its position.
    guarded_call([&] { emit sigMenuChanged(button->text()); });
}

// ---------------------------------------------------------------------------------------------
// Colour-map and grid panels

namespace {

// A one-row panel of a fixed table, sized to sit under the visualiser's tabs.
std::unique_ptr<QTablePanel> row_panel(const Value& table, const std::vector<int>& stretchs,
                                       int spacing, int max_width) {
    // The panel has no parent; the caller owns the returned pointer until it hands the widget to a
    // layout.
    auto panel = std::make_unique<QTablePanel>(nullptr, table, std::nullopt, "h");
    panel->setStretchs(stretchs);
    // This replaces the constructor's spacing of 10.
    panel->box->setSpacing(spacing);
    panel->box->setContentsMargins(0, 0, 0, 0);
    panel->setMaximumWidth(max_width);
    // The row is capped at 30 pixels high so it stays a single strip.
    panel->setMaximumHeight(30);
    return panel;
}

}  // namespace

std::unique_ptr<QTablePanel> QColormapPanel() {
    const Value table = Value::dict({
        {"channel", Value::list({"checklist", 0, Value::list({"B", "G", "R"}), "h", true})},
        {"colormap", Value::list({"option", 0, Value::list({"coolwarm", "jet", "viridis"})})},
        {"cm_scale", Value::list({"float", 130, 1, 250, 1})},
        {"cm_bias", Value::list({"float", 0.2, -0.5, 0.5, 0.01})},
    });
    // The stretches 2, 3, 6 and 6 go to the first four layout items, the rows in table order. The
    // closing spacer at item 4 keeps its own stretch.
    auto panel = row_panel(table, {2, 3, 6, 6}, 20, 900);
    // The 'colormap' entry is tagged option, so its row is a QOptionSelector.
    auto* colormap = static_cast<QOptionSelector*>(panel->widget("colormap"));
    colormap->name_label->setText("cm");
    // Item 1 of the selector's row is the combo box, which gets stretch 3 against the label's 1.
    colormap->hbox->setStretch(1, 3);
    return panel;
}

std::unique_ptr<QTablePanel> QGridMovepanel() {
    const Value table = Value::dict({
        {"grid1", Value::list({"checkbutton", 1})},
        {"grid2", Value::list({"checkbutton", 0})},
        {"grid1_z", Value::list({"int", -5, -255, 255, 1})},
        {"grid2_z", Value::list({"int", 255, -255, 255, 1})},
    });
    // The two check buttons get stretch 1 each, and the two height sliders get 5 each.
    return row_panel(table, {1, 1, 5, 5}, 30, 800);
}

}  // namespace rova::qttools
