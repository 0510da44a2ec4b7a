// Smoothing of per-vertex data over a triangle mesh: a table of six neighbours per vertex, built
// once per mesh, and the mean of each vertex's neighbours through it.
#pragma once

#include <opencv2/core.hpp>

namespace tavex {

// The neighbour table core: for each of `n_vert` vertices the distinct vertices sharing a face
// with it (first three corners of each face row, each corner checked: IndexError). More than
// `keep` distinct: the `keep` smallest; fewer than `threshold`: the vertex's own index `own_len`
// times; otherwise all distinct. Rows of different lengths cannot form a table (ValueError).
// int32 (n_vert, row length).
cv::Mat neighbor_table(int n_vert, const cv::Mat& indices, int keep, int threshold, int own_len);

// N x 6 int32 table (N = vertices.rows): each row holds the six smallest distinct vertices that
// share a face with the vertex, or six copies of the vertex's own index when it has fewer than
// six. Only the first three corners of each face row are used; a corner outside 0..N-1 throws
// IndexError.
cv::Mat make_neighbors(const cv::Mat& vertices, const cv::Mat& indices);

// Row i of the result is the mean of the data rows named in row i of `neighbors`. `vert_wise_data`
// is a two-dimensional array (rows x values, or rows x 1 with several channels; the result keeps
// its layout); float32 data give float32, anything else float64. A table entry that is not a row
// of the data throws IndexError.
cv::Mat smooth(const cv::Mat& neighbors, const cv::Mat& vert_wise_data);

}  // namespace tavex
