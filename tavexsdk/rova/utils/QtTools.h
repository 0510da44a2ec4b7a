// The Qt widget kit: labelled value widgets, a form panel built from a typed table, a column of
// sliders, a menu of exclusive buttons, an image view, a multi-view visualiser, an imshow/waitKey
// facade, a thread wrapper and a synchroniser that waits while Qt keeps running.
//
// Conventions shared by the value widgets (QParamSlider, QPathSelector, QDirectorySelector,
// QTextEditor, QOptionSelector, QStatusViewer, QCheckBox, QPushButton, QCheckList):
// - one value each, read and written through value() / setValue() as a tavex::Value of the
//   widget's own kind (a number, a text, a truth value, or the check list's id or positions);
// - the ones that announce changes emit sigValueChanged() without arguments: a receiver takes the
//   widget from QObject::sender() and reads its value there; containers name each widget after
//   its key (setObjectName);
// - constructors take the parent first, then the caption;
// - everything runs in the Qt GUI thread, except the callable of a QtThread.
//
// QCheckBox, QPushButton and QMenu are the kit's own classes: the first two derive from Qt's
// classes of the same name (written ::QCheckBox, ::QPushButton here), and QMenu is a plain widget
// that has nothing to do with Qt's menu. Where a name would hide a non-virtual Qt method the C++
// name differs: QTablePanel's bulk write is update_values (QWidget::update repaints).
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QThread>
#include <QWidget>

#include <opencv2/core/mat.hpp>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "rova/utils/qtApp.h"
#include "utils/formats/yaml.h"
#include "utils/value/value.h"

class QAbstractButton;
class QApplication;
class QBoxLayout;
class QButtonGroup;
class QComboBox;
class QDoubleSpinBox;
class QEventLoop;
class QHBoxLayout;
class QKeyEvent;
class QLayout;
class QLineEdit;
class QSlider;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace rova::qttools {

// ---------------------------------------------------------------------------------------------
// Layout helpers

struct LayoutOptions {
    std::string type = "v";           // exactly "v": QVBoxLayout; any other text: QHBoxLayout
    std::vector<QWidget*> widgets{};  // added in order
    std::vector<int> stretchs{};      // stretch of the widget at the same position; others get 0
    std::array<int, 4> content_margins{0, 0, 0, 0};  // left, top, right, bottom
    int spacing = 0;
};
// A box layout on `parent` (none: a layout not installed anywhere) with the given margins,
// spacing, widgets and stretch factors. A null widget is refused (ValueError) before anything is
// made.
QBoxLayout* create_layout(QWidget* parent, const LayoutOptions& options = {});
// Adds a sunken separator line to `layout`: horizontal for "h", vertical for "v", a shapeless
// sunken frame for any other text. The frame's parent is the layout's widget. A null layout is
// refused (ValueError).
void add_line(QLayout* layout, const std::string& type = "h");

// ---------------------------------------------------------------------------------------------
// Value widgets

// The value interface of the kit's value widgets; containers reach the widgets through it.
class ValueWidget {
public:
    virtual ~ValueWidget() = default;
    virtual tavex::Value value() const = 0;
    virtual void setValue(const tavex::Value& value) = 0;
};

// One number on a stepped range: a caption, a slider over the steps and a number box. The value
// lives in the number box; each change of the slider's position emits sigValueChanged once.
class QParamSlider : public QWidget, public ValueWidget {
    Q_OBJECT
public:
    // `step` is taken as its absolute value; 0 is refused (ZeroDivisionError), a range of more
    // steps than a slider can hold (OverflowError). `type` "int" makes an integer parameter, any
    // other text a real one.
    QParamSlider(QWidget* parent, std::string key, double value, double start, double stop,
                 double step, std::string type = "int");

    // start + step * idx.
    double idx2val(double idx) const;
    // (val - start) / step rounded to the nearest integer, ties to even; not bounded to the
    // slider's range (the slider bounds it), saturated to what an integer holds.
    long long val2idx(double val) const;
    // The slider's position.
    int index() const;
    // The number box's value: an int (truncated toward zero) for "int", else a float.
    tavex::Value value() const override;
    // Sets the number box (a number; TypeError otherwise). The slider follows when the value
    // lands on another step, and only then is sigValueChanged emitted.
    void setValue(const tavex::Value& value) override;

    std::string key;
    std::string type;
    double step;
    double start;
    double stop;
    QLabel* label = nullptr;
    QSlider* slider = nullptr;
    QDoubleSpinBox* spinbox = nullptr;

signals:
    void sigValueChanged();

private:
    void initUI();
    int clamp_index(double val) const;
};

// A caption, an editable line holding a location and a "..." button opening Qt's own
// (non-native) file dialog. QPathSelector picks a file, QDirectorySelector a folder.
class LocationSelector : public QWidget, public ValueWidget {
    Q_OBJECT
public:
    // The dialog a selector runs: given the selector and the dialog's caption, the chosen
    // location, or an empty text when the user cancelled. Tests replace it.
    using Dialog = std::function<std::string(QWidget* parent, const std::string& caption)>;

    // The line's text.
    tavex::Value value() const override;
    // Fixes the caption label to the width its text needs now.
    void setTight();

    QLabel* name_label = nullptr;
    ::QPushButton* path_button = nullptr;
    Dialog dialog;

public slots:
    // Runs the dialog; a location that is not empty and differs from the line's text replaces it,
    // then sigValueChanged is emitted once.
    void select_path();

signals:
    void sigValueChanged();

protected:
    LocationSelector(QWidget* parent, const std::string& name, const std::string& default_path,
                     std::string caption, Dialog dialog);
    QLineEdit* editor_ = nullptr;
    std::string caption_;
};

// Qt's non-native "open file" dialog, modal, starting in the current folder, all files.
std::string open_file_dialog(QWidget* parent, const std::string& caption);
// Qt's non-native folder dialog (without ShowDirsOnly), modal.
std::string open_directory_dialog(QWidget* parent, const std::string& caption);

class QPathSelector : public LocationSelector {
    Q_OBJECT
public:
    QPathSelector(QWidget* parent, const std::string& name, const std::string& default_path);
    // Sets the line's text; only a different text emits sigValueChanged (once).
    void setValue(const tavex::Value& value) override;
    QLineEdit* path_editor = nullptr;
};

class QDirectorySelector : public LocationSelector {
    Q_OBJECT
public:
    QDirectorySelector(QWidget* parent, const std::string& name, const std::string& default_path);
    // Sets the line's text, whatever it was, and emits nothing.
    void setValue(const tavex::Value& value) override;
    QLineEdit* dir_editor = nullptr;
};

// A caption and a one-line text field. sigValueChanged is the field's returnPressed. A field
// that is not editable never takes keyboard focus.
class QTextEditor : public QWidget, public ValueWidget {
    Q_OBJECT
public:
    QTextEditor(QWidget* parent, const std::string& name, const std::string& default_text,
                bool editable = false);
    tavex::Value value() const override;
    void setValue(const tavex::Value& value) override;  // a text; emits nothing
    void setTight();

    QLabel* name_label = nullptr;
    QLineEdit* text_editor = nullptr;

signals:
    void sigValueChanged();
};

// A caption and a drop-down list of texts; the value is the current item's text ("" for none).
// sigValueChanged follows every change of the current item after construction.
class QOptionSelector : public QWidget, public ValueWidget {
    Q_OBJECT
public:
    QOptionSelector(QWidget* parent, const std::string& name,
                    const std::vector<std::string>& items);
    tavex::Value value() const override;
    // Selects the first item of that text; a text that is no item changes nothing.
    void setValue(const tavex::Value& value) override;
    void setTight();
    // Position of the current item, -1 for none.
    int currentIndex() const;
    // Replaces the items; the first new item (if any) becomes current.
    void updateItems(const std::vector<std::string>& items);

    QHBoxLayout* hbox = nullptr;
    QLabel* name_label = nullptr;
    QComboBox* options = nullptr;

signals:
    void sigValueChanged();
};

// The key followed by a painted lamp: green (0, 200, 0) when the value is true, red (200, 0, 0)
// when false. Display only.
class QStatusViewer : public QWidget, public ValueWidget {
    Q_OBJECT
public:
    QStatusViewer(QWidget* parent, std::string key, tavex::Value val);
    // The value exactly as last passed.
    tavex::Value value() const override;
    // A value equal to the current one changes nothing; another one recolours and repaints.
    void setValue(const tavex::Value& value) override;

    std::string key;
    tavex::Value _val;
    QColor _color;
    int text_width = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Qt's check box with a value for its checked state.
class QCheckBox : public ::QCheckBox, public ValueWidget {
    Q_OBJECT
public:
    QCheckBox(QWidget* parent, const std::string& key, bool val);
    tavex::Value value() const override;
    void setValue(const tavex::Value& value) override;  // judged as a truth value; no clicked()
};

// Qt's push button, checkable on request, with a value for its checked state (always false for
// a button that is not checkable).
class QPushButton : public ::QPushButton, public ValueWidget {
    Q_OBJECT
public:
    QPushButton(QWidget* parent, const std::string& key, bool val = false, bool checkable = false);
    tavex::Value value() const override;
    void setValue(const tavex::Value& value) override;  // judged as a truth value; no clicked()
};

// One check box per item in a row ("h") or a column ("v"), gathered in a button group whose ids
// are the positions. Exclusive: the value is the checked id (-1 for none); otherwise the list of
// the checked positions. Every click emits sigValueChanged; the setter emits nothing.
class QCheckList : public QWidget, public ValueWidget {
    Q_OBJECT
public:
    // `type` other than "h" or "v" is refused (ValueError); an `id` that names no box
    // (IndexError), so an empty item list cannot be built.
    QCheckList(QWidget* parent, const std::vector<tavex::Value>& item_list, int id = 0,
               const std::string& type = "h", bool exclusive = true);
    tavex::Value value() const override;
    // Checks the box of that id (an int; TypeError otherwise, IndexError for no such box).
    void setValue(const tavex::Value& value) override;
    // Caption of the checked box (RuntimeError when none is checked).
    std::string checked_name() const;

    bool exclusive;
    QBoxLayout* box = nullptr;
    QButtonGroup* box_group = nullptr;

signals:
    void sigValueChanged();
};

// ---------------------------------------------------------------------------------------------
// Table panel

// A form built from a table description: an ordered dict from key (str) to entry (a list whose
// first element is the tag). Tags and elements after the tag ("visible" is optional and last):
//   "int"/"float": value, start, stop, step        -> QParamSlider
//   "path"/"directory": location                   -> QPathSelector / QDirectorySelector
//   "str": text                                    -> QTextEditor (not editable)
//   "bool": checked                                -> QCheckBox
//   "option": index, items                         -> QOptionSelector showing items[index]
//   "checkbutton": checked                         -> checkable QPushButton
//   "button"                                       -> plain QPushButton (value always false)
//   "status": state                                -> QStatusViewer
//   "label"                                        -> QLabel showing the key (no value)
//   "checklist": id, items, "h"/"v", exclusive     -> QCheckList
//   "line"                                         -> separator across the panel's direction
//   "spacer": size                                 -> gap of that size along the direction
// An entry with another tag is skipped (no widget, no value). The panel keeps the current value
// of every value widget by key, in table order, and emits sigTableChanged(key) after storing a
// change a widget reported.
class QTablePanel : public QWidget {
    Q_OBJECT
public:
    // `type` "v" (a column) or "h" (a row); anything else is refused (ValueError), as are a table
    // that is not a dict (TypeError), an entry shorter than its tag needs (IndexError) and an
    // option index outside its items (IndexError).
    QTablePanel(QWidget* parent, const tavex::Value& table,
                const std::optional<std::string>& name = std::nullopt,
                const std::string& type = "v");

    // The value table (a dict), live.
    const tavex::Value& table() const { return _table; }
    // The value stored for `key`; KeyError for a key without a value.
    const tavex::Value& operator[](const std::string& key) const;
    // The stored value, or `default_value` for a key without one.
    tavex::Value get(const std::string& key, const tavex::Value& default_value = {}) const;
    // Writes one value: ignored for a key without a value and for a value equal to the stored
    // one; otherwise the widget is set and its own reading is stored. A widget that announces the
    // change makes the panel emit sigTableChanged before this returns.
    void set_value(const std::string& key, const tavex::Value& val);
    // set_value for every pair of a dict, in its order.
    void update_values(const tavex::Value& new_table);
    std::vector<std::string> keys() const;
    // The widget built for `key` (a label's QLabel included); nullptr for lines, spacers and
    // unknown keys.
    QWidget* widget(const std::string& key) const;
    // Stretch of layout item `index` (widgets, lines and spacers in table order, then the
    // trailing spacer).
    void setStretch(int index, int stretch);
    void setStretchs(const std::vector<int>& stretchs);
    // A copy of the value table.
    tavex::Value to_dict() const { return _table; }
    // "QTablePanel({'key': value, ...})" with Python's repr of the values.
    std::string repr() const;

    using const_iterator = std::vector<std::pair<tavex::Value, tavex::Value>>::const_iterator;
    const_iterator begin() const { return _table.as_dict().items.begin(); }
    const_iterator end() const { return _table.as_dict().items.end(); }

    QBoxLayout* box = nullptr;

public slots:
    // Stores the sender's value under its object name, then emits sigTableChanged.
    void onTableChanged();

signals:
    void sigTableChanged(const QString& key);

private:
    tavex::Value _table = tavex::Value::dict();
    std::vector<std::pair<std::string, QPointer<QWidget>>> _widgets;
};

// The panel's values as a YAML mapping.
std::string yaml_dump(const QTablePanel& panel, const tavex::YamlDumpOptions& options = {});

// The thirteen-entry example table of the kit's demonstration program.
tavex::Value demo_table();

// ---------------------------------------------------------------------------------------------
// Table slider and menu

// A column of QParamSliders from a dict key -> [value, start, stop, step(, type)] (without a
// type: "int"). `table()` holds each entry's value, as given until its slider first moves.
class QTableSlider : public QWidget {
    Q_OBJECT
public:
    QTableSlider(QWidget* parent, const tavex::Value& table);
    const tavex::Value& table() const { return _table; }

    QVBoxLayout* vbox = nullptr;

public slots:
    void onTableChanged();

signals:
    void sigTableChanged();

private:
    tavex::Value _table = tavex::Value::dict();
};

// Exclusive checkable buttons in a column ("v") or a row ("h"), gathered at the top or left; a
// click emits sigMenuChanged with the button's text.
class QMenu : public QWidget {
    Q_OBJECT
public:
    QMenu(QWidget* parent, const std::vector<std::string>& menu_list,
          const std::string& type = "v");
    // Clicks the button at `index` (negative counts from the end); IndexError outside the list.
    void setCurrentIndex(int index);

    std::vector<std::string> menu_list;
    QBoxLayout* box = nullptr;
    QButtonGroup* button_group = nullptr;
    std::vector<::QPushButton*> _buttons;

public slots:
    void on_menu_changed(QAbstractButton* button);

signals:
    void sigMenuChanged(const QString& text);
};

// ---------------------------------------------------------------------------------------------
// Image view

// Shows an image scaled into the label (aspect ratio kept, centred), maps the cursor to the
// image pixel under it, shows its position and value in an overlay and reports keys and mouse
// presses, drags and releases in image pixel coordinates (column, row).
class QImageViewWidget : public QLabel {
    Q_OBJECT
public:
    explicit QImageViewWidget(QWidget* parent = nullptr, bool auto_scale = false,
                              bool show_text = true);

    // Stores an 8-bit copy of `img` (h x w grey, or h x w x 3 blue-green-red; 4 channels are
    // taken as blue-green-red-alpha) and redraws. Elements become 8 bits as numpy's astype does:
    // integers keep their low byte, reals are truncated toward zero (and saturated). Other
    // channel counts are refused (ValueError). A one-channel Mat counts as a 2-D image.
    void setData(const cv::Mat& img);
    // The same for an array, which tells h x w from h x w x 1.
    void setData(const tavex::NdArray& img);
    // The stored 8-bit image (shares its buffer), or nothing before the first setData.
    std::optional<cv::Mat> get_img() const;
    // (width, height) of the stored image; (640, 480) before the first setData.
    std::pair<int, int> img_size() const;
    // A QImage over the bytes of an 8-bit image (rows `step` bytes apart): Grayscale8 for one
    // channel, BGR888 for three, ARGB32 (blue-green-red-alpha bytes) for four. It does not own
    // the bytes: turn it into a pixmap while the image lives. TypeError for other depths,
    // ValueError for other channel counts.
    static QImage numpy_to_qimage(const cv::Mat& img_np);

    int x_mouse = 0, y_mouse = 0;
    int x_img = 0, y_img = 0;
    bool auto_scale;
    bool mouse_pressed = false;
    bool show_text;
    QLabel* text_view = nullptr;

signals:
    // For direct connections only: Qt owns the event and frees it after delivery.
    void sigKeyPressed(QKeyEvent* event);
    void sigMousePressed(int x, int y);
    void sigMouseReleased(int x, int y);
    void sigMousePressedMove(int x, int y);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _update_image();
    void _update_text();
    void store(const tavex::NdArray& u8);

    cv::Mat _img_np;  // continuous, 8-bit; empty before the first setData
    bool _has_img = false;
    bool _three_dims = false;  // h x w x c (also c == 1), for the overlay's brackets
};

// A QImage over the bytes of an 8-bit 2-D image (rows `step` bytes apart): Grayscale8 for one
// channel, `three_channel_format` for three, ARGB32 (blue-green-red-alpha bytes) for four; a null
// image for an empty one. It does not own the bytes: turn it into a pixmap while the image lives.
// TypeError for other depths, ValueError for other channel counts.
QImage mat_to_qimage(const cv::Mat& img,
                     QImage::Format three_channel_format = QImage::Format_BGR888);

// Where a cursor at (x_mouse, y_mouse) of a label of label_w x label_h falls on an image of
// `rows` x `cols` shown as a centred pixmap of pix_w x pix_h: (column, row), clamped to the image.
std::pair<int, int> map_cursor_to_image(int label_w, int label_h, int pix_w, int pix_h, int rows,
                                        int cols, int x_mouse, int y_mouse);

// ---------------------------------------------------------------------------------------------
// Colour-map and grid panels

// One-row panels: channel (B/G/R), colour map ("coolwarm", "jet", "viridis"), cm_scale and
// cm_bias; and grid1, grid2 (check buttons), grid1_z and grid2_z. Each call makes a new panel
// without parent.
std::unique_ptr<QTablePanel> QColormapPanel();
std::unique_ptr<QTablePanel> QGridMovepanel();

// ---------------------------------------------------------------------------------------------
// Multi-view visualiser

// The visualiser's tabs by index.
struct VisualizeType {
    static constexpr int Image = 0;
    static constexpr int Surface = 1;
    static constexpr int PointCloud = 2;
    static constexpr int Quiver = 3;
    static constexpr int SurfaceQuiver = 4;
    static constexpr int gelslim = 5;
};

// What a data call hands to a 3-D tab: the fields that tab takes (see VisualizeWidget::set_data)
// and, on the surface, point-cloud and surface-with-arrows tabs, the colour-map panel's values as
// named arguments (a dict with "channel", "colormap", "cm_scale", "cm_bias").
struct VisualizeData {
    std::optional<cv::Mat> img;
    std::optional<cv::Mat> start_pts;
    std::optional<cv::Mat> stop_pts;
    tavex::Value kwargs = tavex::Value::dict();
};

// The interface the visualiser's 3-D tabs implement (on the viewer widget itself or on an
// adapter widget holding it). The visualiser calls it in the GUI thread; errors reach the caller
// of set_data.
class VisualizeView {
public:
    virtual ~VisualizeView() = default;
    // The data of one set_data call for this tab.
    virtual void visualize_data(const VisualizeData& data) = 0;
    // Whether the view has the two reference grids that the grid panel moves.
    virtual bool has_grid() const { return false; }
    // The grid panel's values as named arguments (grid1, grid2, grid1_z, grid2_z).
    virtual void visualize_grid(const tavex::Value& kwargs) { (void)kwargs; }
};

// Makes the widget of 3-D tab `type` (1..5) with `parent`; the widget must also be a
// VisualizeView. The 3-D viewer library (tavex_viewers, rova/GLWidgets.h) registers one with
// set_visualize_view_factory when it is loaded. A program built with CMake that links the library
// gets a call compiled in that keeps it loaded. A program built otherwise that names none of the
// library's functions (a tuner, for one) loses the library to a linker that drops unused ones
// (--as-needed, the default of Debian's compiler): it calls rova::ensure_visualize_views() once,
// which keeps the library and registers the views, or links it with
//   -Wl,--no-as-needed -ltavex_viewers -Wl,--as-needed
using VisualizeViewFactory = std::function<QWidget*(int type, QWidget* parent)>;
// Replaces the process-wide factory (an empty function removes it) and returns the previous one.
VisualizeViewFactory set_visualize_view_factory(VisualizeViewFactory factory);

// Six tabs (image, surface, pointcloud, quiver, surfacequiver, sensor) showing one data set on
// the current tab, with the colour-map and grid panels under them where they apply. Without a
// registered 3-D view factory the 3-D tabs hold placeholders: the first data call of each fails
// with NotImplementedError, saying how to get the views, and later ones are dropped.
class VisualizeWidget : public QFrame {
    Q_OBJECT
public:
    // `factory` makes the 3-D tabs; by default the registered one.
    explicit VisualizeWidget(QWidget* parent, VisualizeViewFactory factory = {});

    // Switches to `tab_index` when given, then hands the data to the current tab only:
    //   0: img; 1, 2: img (halved while it has more than 800 rows) with the colour-map values;
    //   3: start_pts and stop_pts; 4: all three with the colour-map values; 5: the three as they
    //   are. Data a tab cannot take is dropped.
    void set_data(const std::optional<cv::Mat>& img = std::nullopt,
                  const std::optional<cv::Mat>& start_pts = std::nullopt,
                  const std::optional<cv::Mat>& stop_pts = std::nullopt,
                  std::optional<int> tab_index = std::nullopt);
    void setData(const std::optional<cv::Mat>& img = std::nullopt,
                 const std::optional<cv::Mat>& start_pts = std::nullopt,
                 const std::optional<cv::Mat>& stop_pts = std::nullopt,
                 std::optional<int> tab_index = std::nullopt) {
        set_data(img, start_pts, stop_pts, tab_index);
    }

    // Title of the current tab.
    std::string type() const;
    // The image tab: (0, 0) and the image's size; a 3-D tab: the view's global top-left corner
    // and its size.
    QRect qrect() const;
    // The image tab: the shown image itself (not a copy), nothing before the first image. A 3-D
    // tab: the view's own rendering as an h x w x 3 blue-green-red image of the view's size
    // (no screen capture: right at any device-pixel ratio and under covering windows).
    std::optional<cv::Mat> grab_frame() const;

    QVBoxLayout* vbox = nullptr;
    QTabWidget* tab_widget = nullptr;
    QTablePanel* color_map_panel = nullptr;
    QTablePanel* grid_move_panel = nullptr;
    QImageViewWidget* image_view = nullptr;
    QWidget* surface_view = nullptr;
    QWidget* pc_view = nullptr;
    QWidget* quiver_view = nullptr;
    QWidget* surface_quiver_view = nullptr;

public slots:
    void on_tab_changed();
    void on_grid_changed();

private:
    void init_ui(const VisualizeViewFactory& factory);
    VisualizeView* current_view() const;
};

// Gaussian pyramid reductions of `img` while it has more than `max_rows` rows.
cv::Mat reduce_rows(const cv::Mat& img, int max_rows = 800);

// ---------------------------------------------------------------------------------------------
// imshow / waitKey facade

// Named top-level image windows and a wait for a key, a closed window or a time-out, while Qt
// keeps running. Use the single instance qtcv().
class QTCV {
public:
    using Key = Qt::Key;

    QTCV();
    ~QTCV();
    QTCV(const QTCV&) = delete;
    QTCV& operator=(const QTCV&) = delete;

    // Takes (or makes) the application, makes a new loop and timer and drops every window.
    void init();
    // Shows `img` in the window `name`, made on first use at (100 n, 100 n) (n = number of
    // windows), sized to the image and titled `name`. ValueError for an image that is not 2-D or
    // h x w x c.
    void imshow(const std::string& name, const cv::Mat& img, bool auto_scale = true);
    // Processes events until a key is pressed in a facade window (its Qt key code), a facade
    // window is closed (nothing) or `delay` ms have passed (nothing). delay <= 0 waits without a
    // time limit, but returns nothing at once when no facade window is visible, since nothing
    // could end the wait. RuntimeError before the first imshow or init.
    std::optional<int> waitKey(int delay);
    // Destroys every facade window; the next one opens at (100, 100) again.
    void destroyAllWindows();

    // The handlers of the facade's windows.
    void on_timeout();
    void keyPressEvent(QKeyEvent* event);
    void closeEvent();

    bool app_is_init = false;
    QPointer<QApplication> app;
    QPointer<QEventLoop> loop;
    QPointer<QTimer> timer;
    std::map<std::string, QPointer<QImageViewWidget>> win_list;
    std::optional<int> key;

private:
    struct Router;
    std::unique_ptr<Router> router_;
    std::vector<QPointer<QImageViewWidget>> doomed_;  // destroyed, deletion pending
    // Deletes the windows, the loop and the timer now; run when the facade or the application
    // object ends.
    void release();
    static void release_all();
};

QTCV& qtcv();

// ---------------------------------------------------------------------------------------------
// Thread wrapper and synchroniser

// Runs one call of `func(args, kwargs)` on its own Qt thread (start()) and emits sigFinished with
// the result, from the worker thread (receivers in other threads get it queued). A call that
// throws is printed ("Type: message") and emits nothing. Destroying a running thread waits for it.
class QtThread : public QThread {
    Q_OBJECT
public:
    using Func = std::function<tavex::Value(const std::vector<tavex::Value>& args,
                                            const tavex::Value& kwargs)>;
    explicit QtThread(Func func, std::vector<tavex::Value> args = {},
                      tavex::Value kwargs = tavex::Value::dict());
    ~QtThread() override;

    Func func;
    std::vector<tavex::Value> args;
    tavex::Value kwargs;

signals:
    void sigFinished(const tavex::Value& result);

protected:
    void run() override;
};

// Waits in a nested event loop until a condition holds or a time-out passes, polling it from a
// repeating timer.
class QSynchronizer {
public:
    QSynchronizer();
    ~QSynchronizer();
    QSynchronizer(const QSynchronizer&) = delete;
    QSynchronizer& operator=(const QSynchronizer&) = delete;

    // Polls `condition(args...)` every `period` s (cut to whole ms), first one period after the
    // call, until it holds or more than `timeout` s have passed. Called during a wait of the same
    // synchroniser, it replaces that wait's condition, time-out and timer and returns at once.
    // An exception from the condition ends the wait and is rethrown here. A negative period is
    // refused (ValueError).
    template <class Condition, class... Args>
    void wait_until(Condition condition, double period = 0.02, double timeout = 20, Args... args) {
        wait_until_impl(
            [condition = std::move(condition), tuple = std::make_tuple(std::move(args)...)]() {
                return static_cast<bool>(std::apply(condition, tuple));
            },
            period, timeout);
    }
    void on_timeout();

    QPointer<QApplication> app;
    std::unique_ptr<QEventLoop> loop;
    std::function<bool()> condition;
    double t_0 = 0;
    double timeout = 0;
    QPointer<QTimer> timer;

private:
    void wait_until_impl(std::function<bool()> condition, double period, double timeout);
    std::exception_ptr error_;
};

}  // namespace rova::qttools
