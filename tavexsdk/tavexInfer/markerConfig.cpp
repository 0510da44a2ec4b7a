/*
 * Moves a `MarkerConfig` between a field map, the sensor's flash record and lattice geometry.
 * `from_dict` rejects unknown names and non-integer values for the integer fields, then copies the
 * fields present over the defaults. `to_dict` writes integral floats back as integers.
 * `write_flash` sends that map, cut to `MarkerConfigFlash`'s name list, to the flash manager, and
 * `read_flash` reads every field back. `get_grid` and `get_direct` turn the fields into rotated
 * lattice points and neighbour steps.
 */
#include "tavexInfer/markerConfig.h"

#include <cmath>
#include <iostream>

#include "utils/errors.h"
#include "utils/linspace.h"
#include "utils/rectifyTransforms.h"
#include "utils/value/valueConvert.h"

namespace tavex {

namespace {

// Rounds toward negative infinity like Python's //. For -7 / 2, C++ gives -3 with remainder -1;
// the signs differ, so the result is -4.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A field given as a number of any kind; the unchecked fields keep fractions.
double number_field(const Value& v) { return v.as_float(); }

// The 9e15 bound keeps the value where a double holds every integer exactly. 43.0 becomes 43,
// while 43.5, NaN and infinity stay doubles.
Value number_value(double d) {
    // Integral values go out as integers, the form the record is written with.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
        return static_cast<int64_t>(d);
    }
    return d;
}

}  // namespace

// Unknown names are checked before any type, so an unknown name is reported even when a type is
// also wrong. Bools count as integers, as in Python. Absent fields keep their defaults.
MarkerConfig MarkerConfig::from_dict(const Value& fields) {
    static const char* kChecked[] = {"x0", "y0", "ncol", "nrow", "width", "height"};
    static const char* kKnown[] = {"x0",      "y0",   "dx",    "dy",     "theta",
                                   "ncol",    "nrow", "width", "height", "lower_threshold",
                                   "min_area"};
    for (const auto& [key, value] : fields.as_dict().items) {
        bool known = false;
        for (const char* name : kKnown) known = known || key.as_str() == name;
        if (!known) {
            throw TypeError("MarkerConfig got an unexpected keyword argument '" + key.as_str() +
                            "'");
        }
    }
    // Checked in `kChecked` order, so the first bad field in that order is the one reported.
    for (const char* name : kChecked) {
        const Value* v = fields.get(name);
        if (v && !v->is_int() && !v->is_bool()) {
            throw TypeError(std::string("Expected ") + name + " to be an int, got " +
                            v->type_name());
        }
    }
    MarkerConfig c;
    auto integer = [&](const char* name, int& field) {
        if (const Value* v = fields.get(name)) field = int_field(*v, name);
    };
    auto number = [&](const char* name, double& field) {
        if (const Value* v = fields.get(name)) field = number_field(*v);
    };
    integer("x0", c.x0);
    integer("y0", c.y0);
    number("dx", c.dx);
    number("dy", c.dy);
    number("theta", c.theta);
    integer("ncol", c.ncol);
    integer("nrow", c.nrow);
    integer("width", c.width);
    integer("height", c.height);
    number("lower_threshold", c.lower_threshold);
    number("min_area", c.min_area);
    return c;
}

Value MarkerConfig::to_dict() const {
    return Value::dict({{"x0", x0},
                        {"y0", y0},
                        {"dx", number_value(dx)},
                        {"dy", number_value(dy)},
                        {"theta", theta},
                        {"ncol", ncol},
                        {"nrow", nrow},
                        {"width", width},
                        {"height", height},
                        {"lower_threshold", number_value(lower_threshold)},
                        {"min_area", number_value(min_area)}});
}

// With the defaults and `padx` 1, `cols` is 11, from 27-43 = -16 to 27+43*9 = 414, 43 apart. The
// ValueError reports the smaller count, which is the negative one.
cv::Mat MarkerConfig::get_grid(int padx, int pady) const {
    const int cols = ncol + 2 * padx;
    const int rows = nrow + 2 * pady;
    if (cols < 0 || rows < 0)
        throw ValueError("Number of samples, " + std::to_string(std::min(cols, rows)) +
                         ", must be non-negative.");
    std::vector<double> xs = linspace(x0 - padx * dx, x0 + dx * (ncol - 1 + padx), cols);
    std::vector<double> ys = linspace(y0 - pady * dy, y0 + dy * (nrow - 1 + pady), rows);
    // Rotation is about (`width` // 2, `height` // 2), (200, 350) by default. Each point is
    // treated as (x, y, 1) and multiplied by all three rows of the matrix.
    const cv::Matx33d m = rotate_matrix_around_point(
        static_cast<double>(floor_div(width, 2)), static_cast<double>(floor_div(height, 2)), theta);
    cv::Mat grid(rows, cols, CV_64FC3);
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < cols; ++i) {
            const double x = xs[i], y = ys[j];
            grid.at<cv::Vec3d>(j, i) =
                cv::Vec3d(x * m(0, 0) + y * m(0, 1) + m(0, 2), x * m(1, 0) + y * m(1, 1) + m(1, 2),
                          x * m(2, 0) + y * m(2, 1) + m(2, 2));
        }
    }
    return grid;
}

cv::Mat MarkerConfig::get_direct() const {
    // Rotates each step by +`theta` degrees: at 90, (`dx`, 0) becomes (0, `dx`).
    const double t = theta * M_PI / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    const double steps[4][2] = {{dx, 0}, {-dx, 0}, {0, dy}, {0, -dy}};
    cv::Mat out(4, 2, CV_64F);
    for (int k = 0; k < 4; ++k) {
        const double vx = steps[k][0], vy = steps[k][1];
        out.at<double>(k, 0) = vx * c + vy * -s;
        out.at<double>(k, 1) = vx * s + vy * c;
    }
    return out;
}

void MarkerConfig::write_flash(FlashIndex device_number) const {
    const Value fields = to_dict();
    Value map = Value::dict();
    // Only the listed names are saved, in that list's order, with the values formatted as
    // `to_dict` left them.
    for (std::string_view name : infer::MarkerConfigFlash::field_names()) {
        map.set(std::string(name), fields.at(std::string(name)));
    }
    tavex_flash_manager().saveMarkerConfig(device_number, map);
}

void MarkerConfig::read_flash(const FlashSerial& serial_number, FlashIndex device_number) {
    std::optional<Value> record =
        tavex_flash_manager().readMarkerConfigCompat(serial_number, device_number);
    if (!record) throw ValueError("the flash holds no marker record");
    const Value& r = *record;
    // Fields are assigned one by one, so if a later `at` or `int_field` throws, the fields before
    // it already hold the record's values.
    dx = r.at("dx").as_float();
    dy = r.at("dy").as_float();
    theta = r.at("theta").as_float();
    x0 = int_field(r.at("x0"), "x0");
    y0 = int_field(r.at("y0"), "y0");
    ncol = int_field(r.at("ncol"), "ncol");
    nrow = int_field(r.at("nrow"), "nrow");
    height = int_field(r.at("height"), "height");
    width = int_field(r.at("width"), "width");
    lower_threshold = r.at("lower_threshold").as_float();
    min_area = r.at("min_area").as_float();
}

namespace infer {

const std::vector<std::string_view>& MarkerConfigFlash::field_names() {
    // Same names and order as `to_dict`.
    static const std::vector<std::string_view> kNames = {
        "x0",      "y0", "dx", "dy", "theta", "ncol", "nrow", "width", "height", "lower_threshold",
        "min_area"};
    return kNames;
}

void MarkerConfigFlash::print_fields(std::ostream& out) const {
    // Floats print in Python's repr form; the integer fields print as plain numbers.
    auto f = [](float v) { return py_float_repr(static_cast<double>(v)); };
    out << "x0: " << x0 << "\ny0: " << y0 << "\ndx: " << f(dx) << "\ndy: " << f(dy)
        << "\ntheta: " << f(theta) << "\nncol: " << ncol << "\nnrow: " << nrow
        << "\nwidth: " << width << "\nheight: " << height
        << "\nlower_threshold: " << lower_threshold << "\nmin_area: " << min_area << '\n';
}

void MarkerConfigFlash::print_fields() const { print_fields(std::cout); }

}  // namespace infer

}  // namespace tavex
