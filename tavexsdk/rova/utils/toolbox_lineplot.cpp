// The tool panel's line plot, and the facade's builder of it.
#include "rova/utils/toolbox_lineplot.h"

#include <QChart>
#include <QLineSeries>
#include <QPen>
#include <QValueAxis>

#include <cmath>

#include "rova/utils/toolbox_internal.h"

namespace rova::toolbox {

using detail::qs;
using tavex::Value;

namespace {

// Builds the chart before the QChartView base is constructed, so the view starts with its titled
// chart; QChartView takes ownership of it.
QChart* titled_chart(const std::string& title) {
    auto* chart = new QChart();
    chart->setTitle(qs(title));
    return chart;
}

// Converts a Value sequence to doubles item by item with as_float; anything that is not a sequence
// is refused with a TypeError naming `what` and the value's type.
std::vector<double> numbers(const Value& sequence, const char* what) {
    if (!sequence.is_sequence())
        throw tavex::TypeError(std::string(what) + " must be a list or tuple of numbers, not " +
                               sequence.type_name());
    std::vector<double> out;
    for (const Value& v : sequence.items()) out.push_back(v.as_float());
    return out;
}

}  // namespace

// The index taken in _add_line counts every existing series, coloured or not: a third series made
// without a colour takes entry 2 even if the first two had their own colours.
const std::array<Rgb, 8> LinePlotItem::default_colors{{{41, 128, 185},
                                                       {231, 76, 60},
                                                       {46, 204, 113},
                                                       {155, 89, 182},
                                                       {241, 196, 15},
                                                       {230, 126, 34},
                                                       {52, 152, 219},
                                                       {26, 188, 156}}};

// Axes are added to the chart before set_data, because _add_line attaches each new series to both;
// the final set_data always makes a first series named options.series_label, left empty when
// x_data or y_data is missing.
LinePlotItem::LinePlotItem(const LinePlotOptions& options)
    : QChartView(titled_chart(options.title)) {
    ensure_kit_setup();
    set_label(options.title);
    chart()->setMargins(QMargins(5, 5, 5, 5));
    setMinimumSize(400, 400);
    setContentsMargins(0, 0, 0, 0);
    _axis_x = new QValueAxis();
    _axis_x->setTitleText(qs(options.x_label));
    if (options.x_range) {
        _axis_x->setRange(options.x_range->first, options.x_range->second);
        // The width kept for sliding is the absolute span, so a reversed range such as (10, 0)
        // still gives 10.
        _x_win_size = std::fabs(options.x_range->second - options.x_range->first);
    }
    chart()->addAxis(_axis_x, Qt::AlignBottom);
    _axis_y = new QValueAxis();
    _axis_y->setTitleText(qs(options.y_label));
    if (options.y_range) _axis_y->setRange(options.y_range->first, options.y_range->second);
    chart()->addAxis(_axis_y, Qt::AlignLeft);
    set_data(options.series_label, options.x_data, options.y_data, options.color);
}

void LinePlotItem::_add_line(const std::string& series_label, const std::optional<Rgb>& color) {
    auto* line = new QLineSeries();
    line->setName(qs(series_label));
    const Rgb rgb = color.value_or(default_colors[series_dict.size() % default_colors.size()]);
    QPen pen(QColor(rgb[0], rgb[1], rgb[2]));
    pen.setWidth(2);
    line->setPen(pen);
    series_dict.emplace_back(series_label, line);
    chart()->addSeries(line);
    line->attachAxis(_axis_x);
    line->attachAxis(_axis_y);
}

QLineSeries* LinePlotItem::series(const std::string& series_label) const {
    for (const auto& [label, line] : series_dict)
        if (label == series_label) return line;
    return nullptr;
}

void LinePlotItem::set_data(const std::string& series_label,
                            const std::optional<std::vector<double>>& x_data,
                            const std::optional<std::vector<double>>& y_data,
                            const std::optional<Rgb>& color) {
    if (x_data && y_data && x_data->size() != y_data->size())
        throw tavex::ValueError("x_data and y_data must have the same length");
    if (series(series_label) == nullptr) _add_line(series_label, color);
    QLineSeries* line = series(series_label);
    QList<QPointF> points;
    if (x_data && y_data)
        for (std::size_t i = 0; i < x_data->size(); ++i)
            points.append({(*x_data)[i], (*y_data)[i]});
    // replace swaps in the whole list at once, so an empty list clears the series and a longer or
    // shorter one resizes it.
    line->replace(points);  // one pass over the series
}

void LinePlotItem::add_data(const std::string& series_label, double x_data, double y_data,
                            const std::optional<Rgb>& color, bool slide_window) {
    if (series(series_label) == nullptr) _add_line(series_label, color);
    series(series_label)->append(x_data, y_data);
    // Returns unless sliding is asked for, the plot has a window width and the new x lies past the
    // axis maximum; e.g. with x range (0, 10), x = 12 moves the axis to (2, 12), while x = 8 only
    // appends.
    if (!(slide_window && _x_win_size && x_data > _axis_x->max())) return;
    const double start = x_data - *_x_win_size;
    _axis_x->setRange(start, x_data);
    // Only the front of each series is examined: streamed x values grow along a series.
    for (const auto& [label, line] : series_dict) {
        // expired counts the leading points left of the new start; removePoints then drops them in
        // one call.
        int expired = 0;
        while (expired < line->count() && line->at(expired).x() < start) ++expired;
        if (expired > 0) line->removePoints(0, expired);
    }
}

Value LinePlotItem::value() const {
    Value out = Value::dict();
    for (const auto& [label, line] : series_dict) {
        std::vector<Value> xs, ys;
        for (const QPointF& p : line->points()) {
            xs.emplace_back(p.x());
            ys.emplace_back(p.y());
        }
        out.set(label, Value::tuple({Value::list(std::move(xs)), Value::list(std::move(ys))}));
    }
    return out;
}

// Entries are applied one at a time, so a bad entry after good ones leaves the earlier series
// already replaced; series whose labels are absent from val keep their points.
void LinePlotItem::set_value(const Value& val) {
    if (!val.is_dict()) throw tavex::TypeError("val must be a dict, not " + val.type_name());
    for (const auto& [label, data] : val.as_dict().items) {
        if (!label.is_str())
            throw tavex::TypeError("series_label must be a str, not " + label.type_name());
        if (!data.is_sequence() || data.items().size() != 2)
            throw tavex::ValueError("each series needs a pair (x values, y values)");
        // No colour is passed, so a label new to the plot gets the next default colour.
        set_data(label.as_str(), numbers(data.items()[0], "x_data"),
                 numbers(data.items()[1], "y_data"));
    }
}

// The plot is built from options and handed, with its title, to add_built; the new plot is
// returned.
LinePlotItem* ToolBox::add_line_plot(const LinePlotOptions& options) {
    return add_built(options.title, new LinePlotItem(options));
}

}  // namespace rova::toolbox
