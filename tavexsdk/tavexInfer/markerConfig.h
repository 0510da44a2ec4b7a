// The lattice of markers printed on the gel, as seen in the rectified image.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/flash/flashRW.h"
#include "utils/value/value.h"

namespace tavex {

struct MarkerConfig {
    int x0 = 27;  // marker of column 0, row 0, before rotation
    int y0 = 59;
    double dx = 43;  // column and row spacing; fractions are kept
    double dy = 36;
    double theta = 0.0;  // degrees about the image centre, +x turning toward +y
    int ncol = 9;
    int nrow = 18;
    int width = 400;  // image the lattice lives in
    int height = 700;
    double lower_threshold = 16;  // carried to and from flash and files only
    double min_area = 60;         // smallest blob the marker detection accepts

    // Built from a map of field names: TypeError for a name that is no field, and
    // "Expected x0 to be an int, got float" (x0, y0, ncol, nrow, width, height, in this order).
    static MarkerConfig from_dict(const Value& fields);
    Value to_dict() const;  // field name -> value in declaration order

    // (nrow + 2 pady) x (ncol + 2 padx) points (x, y, 1) as a three-channel float64 Mat; a
    // negative pad trims. A negative count is ValueError.
    cv::Mat get_grid(int padx = 0, int pady = 0) const;
    // The neighbour steps +x, -x, +y, -y, rotated by theta: 4 x 2 float64.
    cv::Mat get_direct() const;

    void write_flash(FlashIndex device_number) const;
    // Every field from the flash record of that sensor; no record is an error.
    void read_flash(const FlashSerial& serial_number, FlashIndex device_number);
};

namespace infer {

// The field list of the flash marker record as this module declares it (dx and dy as floats);
// the flash writer walks its names.
struct MarkerConfigFlash {
    int32_t x0 = 0;
    int32_t y0 = 0;
    float dx = 0.0f;
    float dy = 0.0f;
    float theta = 0.0f;
    int32_t ncol = 0;
    int32_t nrow = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t lower_threshold = 0;
    int32_t min_area = 0;

    static const std::vector<std::string_view>& field_names();
    void print_fields(std::ostream& out) const;  // floats as 43.0
    void print_fields() const;
};

}  // namespace infer

}  // namespace tavex
