// Grid geometry and vertex smoothing of the experimental gel items. The geometry functions are
// the sensor side's own (halo/ellipseGeometry.h), so the drawn gels and the force models compute
// the same numbers; the smoothing tables share one core with the sensor side's make_neighbors.
//
//   const cv::Mat faces = rova::experimental::surface_indices(rows, cols);
//   rova::experimental::MeshSmoother smoother(rows * cols, faces);
//   const cv::Mat soft = smoother.smooth(vertices, 2);
#pragma once

#include <opencv2/core.hpp>

#include "halo/ellipseGeometry.h"

namespace rova::experimental {

using tavex::ellipse_param_func;
using tavex::surface_indices;
using tavex::surface_vertexes;

// Neighbour table of `n_vert` vertices over triangle rows: the distinct vertices sharing a
// triangle with each vertex, at most n_neigh of them (the smallest kept); a vertex with fewer than
// six keeps its own index six times (not smoothed). With n_neigh other than 6 rows of different
// lengths are a ValueError. int32 (n_vert, 6) with the default.
cv::Mat make_neighbors(int n_vert, const cv::Mat& indices, int n_neigh = 6);
// One pass: row v becomes the mean of the data rows named in row v of the table (float32 stays
// float32).
cv::Mat smooth(const cv::Mat& neighbors, const cv::Mat& vert_wise_data);

// A neighbour table kept for repeated smoothing: rows of exactly num_neighbors entries; a vertex
// with fewer distinct neighbours than that is not smoothed.
class MeshSmoother {
public:
    MeshSmoother(int num_vertices, const cv::Mat& indices, int num_neighbors = 6);

    // `niters` passes, each on the previous result; 0 or less returns `vert_wise_data` itself
    // (the same buffer, not a copy).
    cv::Mat smooth(const cv::Mat& vert_wise_data, int niters = 1) const;

    int num_vert;
    int num_neigh;
    cv::Mat neighbors;
};

}  // namespace rova::experimental
