// The tip-shaped sensor's gel model: its top surface comes from the ellipsoid gel's rest geometry.
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

#include "halo/ellipseGeometry.h"
#include "halo/fem/fem.h"
#include "halo/transforms.h"
#include "utils/archive/npz.h"
#include "utils/errors.h"

namespace tavex::fem {

namespace {

// Unit differences to the next column (or row); the last one copies the one before it.
cv::Mat unit_steps(const cv::Mat& vert, bool along_columns) {
    const int R = vert.rows, C = vert.cols;
    cv::Mat out(R, C, CV_32FC3);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            // Clamping makes the last column or row reuse the previous difference: with C = 4, j =
            // 0..2 gives a = j and j = 3 gives a = 2; at least two columns and rows are needed.
            const int a = along_columns ? std::min(j, C - 2) : std::min(i, R - 2);
            const cv::Vec3f d = along_columns
                                    ? vert.at<cv::Vec3f>(i, a + 1) - vert.at<cv::Vec3f>(i, a)
                                    : vert.at<cv::Vec3f>(a + 1, j) - vert.at<cv::Vec3f>(a, j);
            // Normalized to unit length, so a later scaling of the vertices leaves these axes
            // unchanged.
            out.at<cv::Vec3f>(i, j) = d / static_cast<float>(cv::norm(d));
        }
    return out;
}

}  // namespace

cv::Mat ThimbleFemModel::read_rest_depth_map(const std::filesystem::path& path) {
    NdArray a;
    try {
        a = npy_load(path);
    } catch (const OSError&) {
        throw;
    } catch (const std::exception& e) {
        throw DecodeError(path.string() + ": cannot read the rest gel depth map: " + e.what());
    }
    if (a.ndim() != 2 || a.shape()[0] < 1 || a.shape()[1] < 1)
        throw DecodeError(path.string() + ": the rest gel depth map must be a 2-D array");
    // Converting to float first makes nbytes match the CV_32F matrix of the same rows and columns,
    // so the memcpy fills it exactly.
    const NdArray f32 = a.astype(DType::F32);
    cv::Mat m(static_cast<int>(a.shape()[0]), static_cast<int>(a.shape()[1]), CV_32F);
    std::memcpy(m.data, f32.data(), f32.nbytes());
    // NaN or infinite depths are rejected before the map reaches the geometry code.
    for (auto it = m.begin<float>(); it != m.end<float>(); ++it)
        if (!std::isfinite(*it))
            throw DecodeError(path.string() + ": the rest gel depth map holds non-finite values");
    return m;
}

void ThimbleFemModel::setup(const std::filesystem::path& fem_path, const cv::Mat& grid_init,
                            cv::Size grid_coord_size) {
    marker_shape_ = {grid_init.rows, grid_init.cols};
    // get_mesh_data reads fem_path_, so it must be set before that call.
    fem_path_ = fem_path;
    get_mesh_data();
    setup_markers(grid_init, grid_coord_size);
}

cv::Mat ThimbleFemModel::default_rectify_src_grid() {
    static const double kGrid[5][4][2] = {
        {{400, 153}, {266, 125}, {134, 125}, {0, 153}},
        {{342, 272}, {249, 258}, {151, 258}, {58, 272}},
        {{307, 417}, {231, 403}, {169, 403}, {93, 417}},
        {{287, 567}, {225, 558}, {175, 558}, {113, 567}},
        {{287, 694}, {228, 699}, {172, 699}, {113, 694}},
    };
    cv::Mat g(5, 4, CV_64FC2);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 4; ++c)
            g.at<cv::Vec2d>(r, c) = cv::Vec2d(kGrid[r][c][0], kGrid[r][c][1]);
    return g;
}

std::array<cv::Mat, 4> ThimbleFemModel::get_mesh_data(
    const std::optional<cv::Mat>& rectify_src_grid, const std::optional<cv::Size>& grid_size) {
    const cv::Mat zmap = read_rest_depth_map(fem_path_);
    // cv::Size is (width, height), so the default grid is 100 columns by 175 rows.
    const cv::Size gs = grid_size.value_or(cv::Size(100, 175));
    const EllipseRestGeometry geo = ellipse_rest_geometry({1.1, 1.8}, {0.0, CV_PI / 2}, gs, zmap);

    // The default grid's points are divided by 4 before use; a grid the caller supplies is used as
    // given.
    const cv::Mat src_grid =
        rectify_src_grid ? *rectify_src_grid : default_rectify_src_grid() / 4.0;
    // One-way: vertex and normal images are resampled from the vertex grid onto the mesh grid.
    const Rectify2 rectify(gs, src_grid, cv::Size(mesh_shape_.n_col, mesh_shape_.n_row),
                           {.pad = {0.1, 0.1, 0.1, 0.1}, .is_inverse = false});
    // reshape turns the geometry into gs.height rows of three-channel pixels, the layout rectify
    // resamples.
    cv::Mat vert = rectify(geo.vertices.reshape(3, gs.height));
    cv::Mat norm = rectify(geo.normals.reshape(3, gs.height));
    // Both images are mirrored left to right together so vertices and normals stay aligned, and
    // before unit_steps so the u axis follows the mirrored column order.
    cv::flip(vert, vert, 1);
    cv::flip(norm, norm, 1);

    top_u_axis_ = unit_steps(vert, true);
    top_v_axis_ = unit_steps(vert, false);
    // Only the positions are scaled by 10; the u and v axes come from the unscaled vertices and
    // are unit vectors anyway.
    top_xyz_ = vert * 10.0;
    top_normal_axis_ = norm;
    return {top_xyz_, top_normal_axis_, top_u_axis_, top_v_axis_};
}

cv::Mat ThimbleFemModel::c3d8_faces() const {
    // The thimble model always throws here and in get_mesh_force.
    throw RuntimeError("the thimble model has no finite elements");
}

cv::Mat ThimbleFemModel::get_mesh_force(const cv::Mat&) {
    throw RuntimeError("the thimble model has no finite-element solver");
}

}  // namespace tavex::fem
