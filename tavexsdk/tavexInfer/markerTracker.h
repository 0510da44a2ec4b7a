// Marker tracking: a fixed 26 x 14 lattice of gel markers moved by the flow network's output, and
// drawing aids for markers, their motion and marker-tracking layouts.
//
// Lattices are cv::Mat of 26 rows x 14 columns, CV_32SC2, (x, y) in marker-frame pixels. Point
// sets passed to the drawing functions are any cv::Mat whose values read as consecutive (x, y)
// pairs (N x 2, N x 1 with two channels, a lattice, ...), of any numeric depth.
#pragma once

#include <opencv2/core.hpp>

#include <string_view>

#include "tavexInterface/sensorEnum.h"

namespace tavex {

class FlowTracker {
public:
    static constexpr int kRows = 26;
    static constexpr int kCols = 14;

    // `sensor_type` is accepted for the sensor's convenience; the lattice is the same for every
    // type. `grid_coord_size` is the (width, height) of the marker frame.
    FlowTracker(const SensorType& sensor_type, cv::Size grid_coord_size, int border_size = 2)
        : FlowTracker(sensor_type.name(), grid_coord_size, border_size) {}
    FlowTracker(std::string_view sensor_type, cv::Size grid_coord_size, int border_size = 2);

    std::pair<int, int> grid_shape() const { return {kRows, kCols}; }
    int border_size() const { return border_size_; }
    cv::Size grid_coord_size() const { return {width_, height_}; }

    // The stored arrays themselves: treat as read-only.
    const cv::Mat& grid_init() const { return grid_init_; }
    const cv::Mat& grid_curr() const { return grid_curr_; }
    // Replaces the current lattice (a remote peer's positions); converted to CV_32SC2 by
    // truncation. ValueError unless it holds 26 x 14 (x, y) pairs.
    void set_grid_curr(const cv::Mat& grid);

    // The current lattice becomes a copy of the rest lattice.
    void reset();
    // Moves the rest lattice by `flow` (H x W, two channels, in units of max_flow pixels), resized
    // to the lattice and truncated to whole pixels. A non-finite displacement leaves its marker at
    // rest; a huge one saturates. Returns the new current lattice.
    const cv::Mat& update(const cv::Mat& flow, double max_flow = 60.0);

    // A new image (grey input stacked to three channels, resized to the marker frame) with a
    // circle at every point of `grid`.
    cv::Mat draw_marker(const cv::Mat& img, const cv::Mat& grid,
                        const cv::Scalar& color = cv::Scalar(3, 253, 253), int radius = 2,
                        int thickness = 2) const;
    // A new image with the current lattice, optional "i,j" labels and arrows from the rest to the
    // current positions, blended over the input with opacity `alpha`.
    cv::Mat draw_move(const cv::Mat& img, double alpha = 0.8, bool draw_arrow = true,
                      bool show_text = false) const;

private:
    cv::Mat working_image(const cv::Mat& img) const;

    int width_;
    int height_;
    int border_size_;
    cv::Mat grid_init_;
    cv::Mat grid_curr_;
};

// Draws the expected position of every marker of a regular layout (a filled red disc) and its
// search window (a yellow circle of radius win_size / 2) into `img`, which is returned.
cv::Mat& draw_marker_track_config(cv::Mat& img, int row, int col, double x0, double y0, double dx,
                                  double dy, int win_size);
// Draws grid_cnt evenly spaced white lines each way into `img`, which is returned.
cv::Mat& draw_grid(cv::Mat& img, int grid_cnt);
// A new image (grey stacked to three channels) with a circle at every point of `grid`.
cv::Mat draw_marker(const cv::Mat& img, const cv::Mat& grid,
                    const cv::Scalar& color = cv::Scalar(3, 253, 253), int radius = 2,
                    int thickness = 1);
// A new image with an arrow from every start point to the matching end point. ValueError when
// there are fewer end points than start points.
cv::Mat draw_arrow(const cv::Mat& img, const cv::Mat& start_grid, const cv::Mat& end_grid,
                   const cv::Scalar& color = cv::Scalar(0, 0, 255), bool draw_start = true);

}  // namespace tavex
