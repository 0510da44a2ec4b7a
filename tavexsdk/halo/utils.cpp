/*
 * Builds a fixed-width table of neighbouring vertices for each vertex of a triangle mesh, then
 * averages per-vertex data through that table. neighbor_table collects the other two corners of
 * every face a vertex belongs to, sorts and deduplicates them, then trims or replaces each list so
 * that all rows have one width. make_neighbors fixes that width at six. smooth averages the data
 * rows named in each table row.
 */
#include "halo/utils.h"

#include <algorithm>
#include <vector>

#include "halo/meshTables.h"
#include "utils/errors.h"

namespace tavex {

cv::Mat neighbor_table(int n_vert, const cv::Mat& indices, int keep, int threshold, int own_len) {
    const cv::Mat faces = detail::index_table(indices, 3, 3, n_vert, "indices");
    std::vector<std::vector<int>> lists(static_cast<std::size_t>(n_vert));
    for (int f = 0; f < faces.rows; ++f) {
        const int* row = faces.ptr<int>(f);
        for (int k = 0; k < 3; ++k) {
            // Each face adds both of its other corners to each of its three corners. Edges shared
            // by two faces add duplicates, which the sort and unique below remove.
            lists[row[k]].push_back(row[(k + 1) % 3]);
            lists[row[k]].push_back(row[(k + 2) % 3]);
        }
    }
    int width = -1;
    for (int i = 0; i < n_vert; ++i) {
        std::vector<int>& l = lists[static_cast<std::size_t>(i)];
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
        // Too few neighbours: the vertex stands for itself and smoothing leaves it alone.
        if (static_cast<int>(l.size()) > keep)
            l.resize(static_cast<std::size_t>(keep));
        else if (static_cast<int>(l.size()) < threshold)
            l.assign(static_cast<std::size_t>(own_len), i);
        // With keep, threshold and own_len all 6, as make_neighbors passes them, every row ends
        // with six entries, so this check never fires. Example: faces (0,1,2) and (0,2,3) give
        // vertex 0 the list 1,2,3, which becomes 0,0,0,0,0,0.
        if (width >= 0 && static_cast<int>(l.size()) != width)
            throw ValueError("neighbour rows of different lengths do not form a table");
        width = static_cast<int>(l.size());
    }
    // With no vertices, width stays -1, so the table has zero rows and own_len columns.
    cv::Mat table(n_vert, std::max(width, own_len), CV_32S);
    for (int i = 0; i < n_vert; ++i)
        std::copy(lists[static_cast<std::size_t>(i)].begin(),
                  lists[static_cast<std::size_t>(i)].end(), table.ptr<int>(i));
    return table;
}

cv::Mat make_neighbors(const cv::Mat& vertices, const cv::Mat& indices) {
    return neighbor_table(vertices.rows, indices, 6, 6, 6);
}

cv::Mat smooth(const cv::Mat& neighbors, const cv::Mat& vert_wise_data) {
    if (vert_wise_data.dims != 2) throw ValueError("vert_wise_data must be two-dimensional");
    const cv::Mat data = detail::table_rows(vert_wise_data, "vert_wise_data");
    const cv::Mat table = detail::index_table(neighbors, 1, neighbors.cols * neighbors.channels(),
                                              data.rows, "neighbors");
    const int width = data.cols, m = table.cols;
    cv::Mat values;
    data.convertTo(values, CV_64F);
    const int out_depth = vert_wise_data.depth() == CV_32F ? CV_32F : CV_64F;
    cv::Mat out(table.rows, width, CV_64F, cv::Scalar(0));
    for (int i = 0; i < table.rows; ++i) {
        const int* nb = table.ptr<int>(i);
        double* o = out.ptr<double>(i);
        for (int k = 0; k < m; ++k) {
            const double* src = values.ptr<double>(nb[k]);
            for (int c = 0; c < width; ++c) o[c] += src[c];
        }
        // A repeated entry counts once per occurrence. A row of six copies of i returns data row i
        // unchanged.
        for (int c = 0; c < width; ++c) o[c] /= m;
    }
    out.convertTo(out, out_depth);
    // An empty result is returned as a new matrix with the input's column count and channel count,
    // in the output depth.
    if (out.empty())
        return cv::Mat(table.rows, vert_wise_data.cols,
                       CV_MAKETYPE(out_depth, vert_wise_data.channels()));
    // Splits the values back into the input's channels, so an N x 1 three-channel input gives an N
    // x 1 three-channel result.
    return out.reshape(vert_wise_data.channels(), table.rows);
}

}  // namespace tavex
