// The rectification calibration of one sensor: the marker lattice in the raw frame, its correction
// by rotation, translation and scale, the rectified image size and four margins.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "utils/flash/flashRW.h"
#include "utils/value/value.h"

namespace tavex {

struct RectifyConfig {
    int width = 400;  // rectified image size in pixels
    int height = 700;
    double rot = 0.0;  // degrees about (200, 350)
    int trans_x = 0;   // added to y of every lattice point
    int trans_y = 0;   // added to x of every lattice point
    // Lattice rows x columns x [x, y] in pixels of a 640 x 480 raw frame: float64 from lists,
    // int32 after a flash read. Copies of a record share the array; replace it, don't edit it.
    NdArray base_grid = default_base_grid();
    double scale = 1.0;  // about (200, 350)
    // Margins in pixels of the marker layout; whole numbers usually, though a hand-written file
    // may give fractions, which the rectifier takes as they are.
    std::vector<double> padding{0, 0, 0, 0};

    // The kit's default lattice, 7 x 12 points, as a fresh array.
    static NdArray default_base_grid();

    // Built from a map of field names, with the kind checks of the record ("Expected scale to be
    // an float, got int", ...): TypeError for a wrong kind or a name that is no field.
    static RectifyConfig from_dict(const Value& fields);
    // Field name -> value in declaration order; the grid as its array.
    Value to_dict() const;

    // The corrected lattice, columns x rows x [x, y] as float64 (the first two axes swapped).
    cv::Mat get_grid() const;
    // rot, trans_x, trans_y (truncated to integers), scale, padding and base_grid from a map;
    // width and height stay. A missing key is KeyError, with the earlier fields already set.
    void read_config(const Value& config_data);
    // From the flash through the process's flash manager; no record is an error.
    void read_flash(const FlashSerial& serial_number, FlashIndex device_number);
    void write_flash(FlashIndex device_number) const;
};

}  // namespace tavex
