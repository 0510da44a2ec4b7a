/*
 * Thin wrappers over the sensor-side neighbour-table and smoothing kernels. The free functions
 * build a six-column table and run one pass; MeshSmoother keeps its table so that smooth can run
 * several passes in a row, each on the previous output.
 */
#include "rova/experimental/gelGeometry.h"

#include "halo/utils.h"

namespace rova::experimental {

cv::Mat make_neighbors(int n_vert, const cv::Mat& indices, int n_neigh) {
    return tavex::neighbor_table(n_vert, indices, n_neigh, 6, 6);
}

cv::Mat smooth(const cv::Mat& neighbors, const cv::Mat& vert_wise_data) {
    return tavex::smooth(neighbors, vert_wise_data);
}

MeshSmoother::MeshSmoother(int num_vertices, const cv::Mat& indices, int num_neighbors)
    : num_vert(num_vertices),
      num_neigh(num_neighbors),
      neighbors(tavex::neighbor_table(num_vertices, indices, num_neighbors, num_neighbors,
                                      num_neighbors)) {}

cv::Mat MeshSmoother::smooth(const cv::Mat& vert_wise_data, int niters) const {
    cv::Mat out = vert_wise_data;
    for (int i = 0; i < niters; ++i) out = tavex::smooth(neighbors, out);
    return out;
}

}  // namespace rova::experimental
