// The tool panel's line plot (Qt Charts), kept apart so that Charts stays out of toolbox.h.
#pragma once

#include <QChartView>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rova/utils/toolbox.h"

class QLineSeries;
class QValueAxis;

namespace rova::toolbox {

// A live line chart: a title, value axes at the bottom and the left, one line per named series.
// A series' points are replaced as a whole (set_data) or streamed one at a time (add_data); while
// streaming, the x axis slides to show the newest stretch of x values as wide as the x range
// given at construction, and points that left it are dropped from every series. The label is the
// title; the value maps each series label to its points.
class LinePlotItem : public QChartView, public ToolItem {
    Q_OBJECT
public:
    // The colours of new series made without one, in turn.
    static const std::array<Rgb, 8> default_colors;

    explicit LinePlotItem(const LinePlotOptions& options = {});

    // A new series `series_label` in `color` (none: the default colour at the series' count,
    // modulo 8), drawn 2 pixels wide and attached to both axes.
    void _add_line(const std::string& series_label, const std::optional<Rgb>& color);
    // Replaces the points of a series (made first when the label is new; the colour of an existing
    // series never changes). No x or no y: the series is left empty. Sequences of different
    // lengths are refused (ValueError) before anything changes.
    void set_data(const std::string& series_label, const std::optional<std::vector<double>>& x_data,
                  const std::optional<std::vector<double>>& y_data,
                  const std::optional<Rgb>& color = std::nullopt);
    // Appends one point. With slide_window, a point past the x axis's maximum moves the x range to
    // (x - width, x) and drops the points before it from every series; a plot made without an x
    // range never slides.
    void add_data(const std::string& series_label, double x_data, double y_data,
                  const std::optional<Rgb>& color = std::nullopt, bool slide_window = true);

    // {label: ([x...], [y...])} in the order the series were made (copies of the points).
    tavex::Value value() const override;
    // A dict {label: (xs, ys)}: set_data for each entry, in order (TypeError for anything else).
    void set_value(const tavex::Value& val) override;

    // The series of that label, or null.
    QLineSeries* series(const std::string& series_label) const;

    std::vector<std::pair<std::string, QLineSeries*>> series_dict;
    QValueAxis* _axis_x = nullptr;
    QValueAxis* _axis_y = nullptr;
    std::optional<double> _x_win_size;
};

}  // namespace rova::toolbox
