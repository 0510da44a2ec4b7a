/*
 * Holds a sensor's rectification record and turns it into the lattice the rectifier uses. A record
 * starts from a built-in 7 x 12 lattice and can be filled in three ways: from a field map with
 * strict kind checks (from_dict), from a looser map (read_config), or from the flash (read_flash,
 * which hands the stored map to read_config). It is saved with to_dict, or with write_flash, which
 * packs every number as int32. get_grid rotates, shifts and scales the stored lattice about a
 * fixed pivot, then swaps its rows and columns.
 */
#include "halo/rectifyConfig.h"

#include <cmath>

#include "utils/errors.h"
#include "utils/rectifyTransforms.h"
#include "utils/value/valueConvert.h"

namespace tavex {

namespace {

// Pivot of rotation and scale: fixed, it does not follow the rectified size.
constexpr double kPivotX = 200.0;
constexpr double kPivotY = 350.0;

// Laid out as 7 rows x 12 columns of [x, y] pairs in row-major order; default_base_grid copies it
// flat in that same order.
constexpr double kDefaultLattice[7][12][2] = {
    {{126.298, 146.471},
     {152.262, 119.215},
     {183.236, 106.345},
     {210.798, 99.25},
     {238.29, 93.153},
     {263.787, 86.916},
     {298.751, 74.325},
     {341.695, 62.291},
     {394.824, 47.962},
     {465.979, 33.891},
     {539.708, 26.015},
     {617.078, 23.406}},
    {{125.691, 169.484},
     {150.17, 149.142},
     {179.936, 139.195},
     {209.284, 135.232},
     {235.639, 131.06},
     {263.99, 127.028},
     {297.677, 118.357},
     {340.342, 110.313},
     {396.184, 100.184},
     {464.646, 95.95},
     {545.498, 86.567},
     {628.714, 86.371}},
    {{124.017, 193.426},
     {147.728, 184.057},
     {179.141, 179.237},
     {207.282, 178.197},
     {235.493, 176.16},
     {262.776, 173.056},
     {296.184, 168.375},
     {339.498, 165.389},
     {397.914, 161.454},
     {466.167, 160.212},
     {549.523, 158.021},
     {632.74, 157.826}},
    {{122.134, 220.36},
     {148.21, 220.179},
     {177.348, 219.209},
     {206.347, 220.234},
     {232.424, 220.053},
     {259.428, 220.939},
     {295.549, 220.457},
     {339.582, 221.531},
     {395.724, 221.447},
     {465.623, 225.333},
     {546.635, 227.99},
     {632.705, 229.999}},
    {{122.454, 244.441},
     {146.766, 255.163},
     {176.623, 258.253},
     {205.204, 265.264},
     {232.277, 265.152},
     {259.142, 268.033},
     {293.987, 271.473},
     {338.528, 279.599},
     {395.25, 285.571},
     {464.87, 293.446},
     {544.536, 301.022},
     {632.6, 303.17}},
    {{121.848, 267.455},
     {148.454, 288.362},
     {176.756, 299.363},
     {205.406, 305.376},
     {230.345, 307.12},
     {256.791, 315.986},
     {292.285, 324.483},
     {337.545, 336.67},
     {393.848, 348.626},
     {462.122, 361.42},
     {540.581, 371.919},
     {625.374, 377.848}},
    {{120.174, 291.396},
     {146.94, 324.344},
     {175.96, 339.405},
     {202.616, 345.279},
     {227.206, 352.01},
     {253.512, 362.872},
     {289.794, 374.431},
     {330.576, 393.322},
     {389.523, 410.475},
     {454.386, 429.045},
     {532.914, 438.546},
     {609.587, 445.913}},
};

// The article belongs to `kind`, so the message reads exactly as the caller spells it.
[[noreturn]] void kind_error(const char* field, const char* kind, const Value& got) {
    throw TypeError(std::string("Expected ") + field + " to be " + kind + ", got " +
                    got.type_name());
}

// Takes any sequence. Floats are kept as they are, and ints and bools become doubles (true gives
// 1.0). Any other item ends the read with TypeError, so a partial list is never returned.
std::vector<double> padding_from(const Value& v) {
    if (!v.is_sequence()) throw TypeError("Expected padding to be a list, got " + v.type_name());
    std::vector<double> out;
    for (const Value& item : v.items()) {
        if (item.is_float()) {
            out.push_back(item.as_float());
        } else if (item.is_int() || item.is_bool()) {
            out.push_back(static_cast<double>(item.as_int()));
        } else {
            throw TypeError("padding values must be numbers, got " + item.type_name());
        }
    }
    return out;
}

// Whole margins stay integers in saved files, as they were read.
Value padding_value(double p) {
    // For example, 3.0 is saved as the integer 3 and 2.5 stays a float. The 9e15 bound is below
    // 2^53, where a double still holds every integer exactly, so the cast loses no digits.
    if (std::trunc(p) == p && std::abs(p) < 9.0e15) return Value(static_cast<int64_t>(p));
    return Value(p);
}

// A cv::Mat view of the lattice that the point transforms take (rows x cols, one channel per
// coordinate); int64 has no OpenCV depth and goes through float64.
cv::Mat lattice_mat(const NdArray& grid) {
    // Unsigned 32- and 64-bit grids and bool grids likewise have no matching matrix type, so they
    // also go through a float64 copy; every other dtype is viewed as it is.
    if (grid.dtype() == DType::I64 || grid.dtype() == DType::U64 || grid.dtype() == DType::U32 ||
        grid.dtype() == DType::Bool) {
        return grid.astype(DType::F64).to_mat();
    }
    return grid.to_mat();
}

}  // namespace

NdArray RectifyConfig::default_base_grid() {
    // The shape (7, 12, 2) matches the table's layout, so one flat copy of 168 doubles fills the
    // array row by row.
    NdArray grid(DType::F64, {7, 12, 2});
    const double* src = &kDefaultLattice[0][0][0];
    std::copy(src, src + 7 * 12 * 2, grid.ptr<double>());
    return grid;
}

RectifyConfig RectifyConfig::from_dict(const Value& fields) {
    RectifyConfig c;
    // Keys are handled in the map's order. Because `c` is local, an error on any key discards the
    // whole record and never hands back a half-filled one.
    for (const auto& [key, value] : fields.as_dict().items) {
        const std::string& name = key.as_str();
        if (name == "width") {
            c.width = int_field(value, "width");
        } else if (name == "height") {
            c.height = int_field(value, "height");
        } else if (name == "rot" || name == "scale") {
            // The record wants real numbers here: an integer is refused, as the record always has.
            if (!value.is_float()) kind_error(name.c_str(), "an float", value);
            (name == "rot" ? c.rot : c.scale) = value.as_float();
        } else if (name == "trans_x" || name == "trans_y") {
            // Booleans pass the kind check as integers, and the value is then read through
            // int_field.
            if (!value.is_int() && !value.is_bool()) kind_error(name.c_str(), "an int", value);
            (name == "trans_x" ? c.trans_x : c.trans_y) = int_field(value, name);
        } else if (name == "base_grid") {
            // Both nested lists and arrays pass this check; array_from_value turns either one into
            // the stored NdArray.
            if (!value.is_list() && !value.is_array()) kind_error("base_grid", "an list", value);
            c.base_grid = array_from_value(value);
        } else if (name == "padding") {
            // This check is stricter than padding_from, which would take any sequence: only a list
            // gets through.
            if (!value.is_list()) kind_error("padding", "a list", value);
            c.padding = padding_from(value);
        } else {
            // Any key that is not a field is refused rather than skipped.
            throw TypeError("RectifyConfig got an unexpected keyword argument '" + name + "'");
        }
    }
    return c;
}

Value RectifyConfig::to_dict() const {
    // Each margin goes through padding_value, so margins that were read as integers are saved as
    // integers again.
    Value pad = Value::list();
    for (double p : padding) pad.items().push_back(padding_value(p));
    return Value::dict({{"width", width},
                        {"height", height},
                        {"rot", rot},
                        {"trans_x", trans_x},
                        {"trans_y", trans_y},
                        {"base_grid", base_grid},
                        {"scale", scale},
                        {"padding", std::move(pad)}});
}

cv::Mat RectifyConfig::get_grid() const {
    const auto& shape = base_grid.shape();
    // The checks run in a fixed order. The last axis must be 2 or 3, a 3 is then refused on its
    // own, and only after that must the grid have three axes. For example, (7, 12, 3) gets the
    // broadcast message and (84, 2) gets the lattice message.
    if (shape.empty() || (shape.back() != 2 && shape.back() != 3)) {
        throw ValueError("Invalid shape of points, should be (..., 3) or (..., 2)");
    }
    if (shape.back() == 3) {
        throw ValueError("operands could not be broadcast together: the lattice holds triples");
    }
    if (shape.size() != 3) throw ValueError("base_grid must be a rows x columns x 2 lattice");
    // Rotates by rot degrees about the pivot, then applies the integer shift, then scales about
    // the same pivot. Because scaling comes last, the shift is scaled as well.
    cv::Mat p = rotate_around_point(lattice_mat(base_grid), kPivotX, kPivotY, rot);
    // The first channel (x) gets trans_y and the second (y) gets trans_x. For example, with
    // trans_x=5, trans_y=-3, rot=0 and scale=1, the point (100, 200) moves to (97, 205).
    p += cv::Scalar(trans_y, trans_x);
    p = scale_around_point(p, kPivotX, kPivotY, scale);
    cv::Mat swapped;
    // Transposing a two-channel matrix keeps each point's pair intact; the default lattice comes
    // out as 12 x 7.
    cv::transpose(p, swapped);
    return swapped;
}

void RectifyConfig::read_config(const Value& config_data) {
    rot = py_float(config_data.at("rot"));
    trans_x = narrow_int(py_int(config_data.at("trans_x")), "trans_x");
    trans_y = narrow_int(py_int(config_data.at("trans_y")), "trans_y");
    scale = py_float(config_data.at("scale"));
    padding = padding_from(config_data.at("padding"));
    // base_grid is assigned last, so a missing or bad key earlier in the map leaves the old
    // lattice in place.
    base_grid = array_from_value(config_data.at("base_grid"));
}

void RectifyConfig::read_flash(const FlashSerial& serial_number, FlashIndex device_number) {
    std::optional<Value> record =
        tavex_flash_manager().readRectifyConfigCompat(serial_number, device_number);
    // An absent record is refused before read_config runs, so the object is unchanged in that
    // case.
    if (!record) throw ValueError("the flash holds no rectification record");
    read_config(*record);
}

void RectifyConfig::write_flash(FlashIndex device_number) const {
    // Every check comes before saveRectifyConfig, so a record that is refused writes nothing to
    // the flash.
    const auto& shape = base_grid.shape();
    if (shape.size() != 3) {
        throw ValueError("base_grid must have three axes to be written, it has " +
                         std::to_string(shape.size()));
    }
    if (shape[2] != 2) throw ValueError("base_grid must hold [x, y] pairs to be written");
    if (padding.size() > 4) throw ValueError("padding holds at most four values");
    // The margin array always has four int32 entries; the loop sets only the first padding.size()
    // of them.
    NdArray pad(DType::I32, {4});
    for (std::size_t i = 0; i < padding.size(); ++i) {
        // The flash holds whole margins only.
        const double p = padding[i];
        // The negated <= also refuses NaN, since any comparison with NaN is false. For example,
        // 3.0 is written as 3, while 2.5 or 3e9 is refused.
        if (std::trunc(p) != p || !(std::abs(p) <= 2147483647.0))
            throw TypeError("padding values must be integers to be written to flash, got " +
                            py_repr(Value(p)));
        pad.ptr<int32_t>()[i] = static_cast<int32_t>(p);
    }
    // The grid is cast to int32 and flattened. Note that "rows" is stored from shape[1] and "cols"
    // from shape[0]: the default (7, 12, 2) grid becomes 168 values with rows 12 and cols 7.
    NdArray grid = base_grid.astype(DType::I32).reshape({static_cast<int64_t>(base_grid.size())});
    Value map = Value::dict({{"rot", rot},
                             {"trans_x", trans_x},
                             {"trans_y", trans_y},
                             {"scale", scale},
                             {"padding", std::move(pad)},
                             {"rows", shape[1]},
                             {"cols", shape[0]},
                             {"base_grid", std::move(grid)}});
    tavex_flash_manager().saveRectifyConfig(device_number, map);
}

}  // namespace tavex
