/*
 * Turns a loaded model into an interactive sensor item. The model's last mesh is rebuilt as a
 * regular vertex grid: a spline through one edge is resampled by arc length and mirrored across y.
 * That grid is later pushed along its stored normals by depth maps, and the item also drives the
 * force, torque, arrow and marker plots and the gel image. `create` must run first, because
 * `_calc_gel_mesh_grid` fills the `_init_*`, `_right_*` and `_neighbors` state that `set_depth`,
 * `get_3d_marker` and `get_texture` read. `initializeGL` builds a lookup texture from x-z position
 * to (profile parameter, depth); `updateGL` later binds it to its own shader program.
 */
#include <epoxy/gl.h>

#include "halo/GLHaloItem.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "halo/GLSensorParts.h"
#include "halo/ellipseGeometry.h"
#include "halo/kernels.h"
#include "halo/utils.h"
#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/shader.h"
#include "utils/errors.h"
#include "utils/linspace.h"
#include "utils/media/colormap.h"
#include "utils/paths.h"

namespace tavex {

namespace halo_items {

// Takes cell counts, while `grid_triangles` takes point counts; `_calc_gel_mesh_grid` passes
// `n_rows - 1` and `n_cols - 1`, so a grid size of 1 in either direction throws here.
cv::Mat surface_indices(int nrow, int ncol) {
    if (ncol == 0 || nrow == 0) throw RuntimeError("cols or rows is zero");
    return grid_triangles(nrow + 1, ncol + 1);
}

// Piecewise-linear lookup that clamps at both ends. `xp` must be ascending and `fp` at least as
// long as `xp`. Example: `xp` {0,1,2}, `fp` {10,20,40}, x = 1.5: `upper_bound` lands on index 2,
// so j = 1, dx = 1, and the result is 20 + 0.5 * 20 = 30.
double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
    if (xp.empty()) throw ValueError("interp needs at least one sample point");
    // NaN (a lost marker) compares false with every knot: the search below would run off the end.
    if (std::isnan(x)) return x;
    if (x <= xp.front()) return fp.front();
    if (x >= xp.back()) return fp.back();
    // The last knot not above x, as numpy's search does.
    const auto hi = std::upper_bound(xp.begin(), xp.end(), x);
    const std::size_t j = static_cast<std::size_t>(hi - xp.begin()) - 1;
    const double dx = xp[j + 1] - xp[j];
    // Repeated knots give a zero step; the right-hand value is taken rather than dividing by zero.
    if (dx == 0) return fp[j + 1];
    return fp[j] + (x - xp[j]) * (fp[j + 1] - fp[j]) / dx;
}

// Vertex stage of the lookup pass. Eye-space x and z are normalised by `x_range` and `z_range`
// into texture coordinates. The texel's (t, depth) pair then sets clip y = 1 - 2t and clip z =
// depth scaled over `depth_range`, and clip x is eye y divided by the profile height stored at t.
const char* const xyz_to_param_shader_str = R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform sampler2D t_depth_tex;
uniform sampler1D y_tex;
uniform vec2 depth_range;
uniform vec2 x_range;
uniform vec2 z_range;

void main() {
    vec4 pos = view * model * vec4(aPos, 1.0);
    vec2 uv = vec2((pos.x - x_range.x) / (x_range.y - x_range.x),
                   (pos.z - z_range.x) / (z_range.y - z_range.x));
    vec2 td = texture(t_depth_tex, uv).rg;
    float y_max = -texture(y_tex, td.x).r;
    gl_Position = vec4(pos.y / y_max, 1.0 - 2.0 * td.x,
                       2.0 * (td.y - depth_range.x) / (depth_range.y - depth_range.x) - 1.0,
                       1.0);
}
)";

}  // namespace halo_items

namespace {

// Shape of the force field shown by `process_force_for_show`: 35 x 20 vectors, with one gel normal
// per row held in `_force_norm_axis`.
constexpr int kForceRows = 35, kForceCols = 20;

// An n x 3 float32 table as a block's rows.
void write_rows(rova::GLDataBlock& block, const cv::Mat& rows) {
    block.set_data(NdArray::from_mat(rows));
}

}  // namespace

// All ranges are divided by the scale factor, matching the scaled model. `_x_range` runs from
// 1.8/sf down to 0, so the normalisation in `get_texture` and the shader maps x = 1.8/sf to 0 and
// x = 0 to 1. `_z_range` is likewise reversed.
HaloSensorItem::HaloSensorItem(std::shared_ptr<rova::GLGraphicsItem> parentItem,
                               const HaloSensorItemOptions& options)
    : rova::GLGraphicsItem(std::move(parentItem)),
      _grid_size(options.grid_size),
      _scale_factor(options.scale_factor),
      _depth_range(options.depth_range[0] / options.scale_factor,
                   options.depth_range[1] / options.scale_factor),
      _x_range(1.8 / options.scale_factor, 0),
      _z_range(5.0 / options.scale_factor, 1.0 / options.scale_factor),
      _has1DTexture(options.has1DTexture) {}

// The order here matters. The gel mesh must be taken and regridded before `sensor_gel` wraps it,
// and `_calc_gel_mesh_grid` must fill `_right_normals` before the force-axis rows are picked from
// it.
std::shared_ptr<HaloSensorItem> HaloSensorItem::create(const Lights& lights,
                                                       HaloSensorItemOptions options) {
    auto item = adopt(std::shared_ptr<HaloSensorItem>(
        new HaloSensorItem(std::move(options.parentItem), options)));
    const double sf = options.scale_factor;

    const std::filesystem::path model =
        options.model.empty() ? halo_assets_dir() / "m4-ha" / "vm_m4-ha.obj" : options.model;
    item->sensor_base = rova::GLModelItem::create(
        model,
        {.lights = lights, .glOptions = std::string("translucent_cull"), .parentItem = item});
    if (item->sensor_base->meshes.size() < 2) {
        throw ValueError("the halo model " + model.string() +
                         " must hold the shell first and the gel sheet last");
    }
    sensor_items::prepare_shell(*item->sensor_base, sf);

    item->_gel_texture = std::make_shared<rova::Texture2D>();
    item->_gel_material = sensor_items::gel_material();
    // The last mesh is treated as the gel sheet and is removed from the shell model's list, so it
    // is drawn only through `sensor_gel` with its own material.
    item->_gel_mesh = item->sensor_base->meshes.back();
    item->sensor_base->meshes.pop_back();
    // The vertices as scaled once above: the grid's thresholds are scaled once too.
    const NdArray gel_rows = item->_gel_mesh->_vertexes->data().astype(DType::F32).clone();
    // Reshaped to one single-channel row per vertex, as `_calc_gel_mesh_grid` expects.
    item->_calc_gel_mesh_grid(gel_rows.to_mat().reshape(1, static_cast<int>(gel_rows.shape()[0])));

    item->sensor_gel = rova::GLMeshItem::create({.lights = lights,
                                                 .show_edge = false,
                                                 .mesh = item->_gel_mesh,
                                                 .glOptions = options.glOptions,
                                                 .parentItem = item});
    item->sensor_gel->setMaterial(item->_gel_material);

    sensor_items::add_marker_and_arrows_to(item, lights);

    // One gel normal per force-field row: rows spread evenly over the profile, truncated.
    const int n = item->_right_normals.rows;
    item->_force_norm_axis = cv::Mat(kForceRows, 3, CV_32F);
    // Example: with 40 grid rows the picks step by 39/34 ≈ 1.147, so k = 1 takes row 1 and k = 2
    // takes row 2. With fewer than 35 rows, some rows are picked twice.
    const std::vector<double> picks = linspace(0, n - 1, kForceRows);
    for (int k = 0; k < kForceRows; ++k) {
        item->_right_normals.row(static_cast<int>(picks[k])).copyTo(item->_force_norm_axis.row(k));
    }
    return item;
}

void HaloSensorItem::toggle_ft_plot_visible(bool show) {
    torque_plot->setVisible(show, true);
    force_plot->setVisible(show, true);
}

// Each field vector loses four times its component along its row's normal. For a unit normal, that
// component becomes -3 times itself while the tangential part is kept. Example: v = (0,1,0) with
// normal (0,1,0) gives along = 1, so the output is (0,-3,0). The result is a 35 x 20 three-channel
// float image.
cv::Mat HaloSensorItem::process_force_for_show(const cv::Mat& force) const {
    const cv::Mat f = sensor_items::force_field_rows(force, kForceRows, kForceCols);
    cv::Mat out(kForceRows, kForceCols, CV_32FC3);
    float* o = out.ptr<float>();
    for (int r = 0; r < kForceRows; ++r) {
        const float* nrm = _force_norm_axis.ptr<float>(r);
        for (int c = 0; c < kForceCols; ++c) {
            const float* v = f.ptr<float>(r * kForceCols + c);
            const float along = v[0] * nrm[0] + v[1] * nrm[1] + v[2] * nrm[2];
            for (int i = 0; i < 3; ++i) *o++ = v[i] - 4 * along * nrm[i];
        }
    }
    return out;
}

// Only `torque[0]` is read. Its sign chooses a 180° turn about y, and its magnitude sets the
// torque glyph's size. Example: force (1,0,0) becomes (-2,0,0), so f_len = 2, the arrow ends at
// (-0.2,0,0) and is coloured `yellow_red(0.2)`. A torque of -5 gives t_len = 1, a flipped glyph
// and size 0.1.
void HaloSensorItem::set_force(cv::Vec3d force, const std::vector<double>& torque) {
    if (torque.empty()) throw ValueError("set_force needs at least one torque value");
    const auto [cx, cy, cz] = arrow_center;
    force[0] = -2 * force[0];  // on the copy: the caller's array stays as it was
    const double f_len = cv::norm(force);
    const double t_len = std::abs(torque[0] / 5);
    const rova::Matrix4x4 tf =
        torque[0] < 0 ? rova::Matrix4x4::fromAxisAndAngle(0, 1, 0, 180) : rova::Matrix4x4();

    const NdArray start = NdArray::from_vector<float>({1, 3}, {0, 0, 0});
    const NdArray end = NdArray::from_vector<float>(
        {1, 3}, {static_cast<float>(force[0] / 10), static_cast<float>(force[1] / 10),
                 static_cast<float>(force[2] / 10)});
    force_plot->setData(start, end, sensor_items::color3(cm::yellow_red(f_len / 10)));
    force_plot->setTransform(rova::Matrix4x4::fromVector6d(cx, cy, cz, 0, -22, 0));

    // The torque pose is the -22° turn about y applied after the optional flip, then moved to
    // `arrow_center`.
    rova::Matrix4x4 torque_pose = rova::Matrix4x4::fromAxisAndAngle(0, 1, 0, -22) * tf;
    torque_pose.moveto(cx, cy, cz);
    torque_plot->setTransform(torque_pose);
    const cv::Vec3d tc = cm::yellow_red(t_len / 10);
    torque_plot->setData(t_len / 10, std::vector<double>{tc[0], tc[1], tc[2]});
}

// Rebuilds the gel as an `n_rows` x `n_cols` grid stored row-major (vertex r * n_cols + c). It
// also resets every `_init_*`, `_right_*` and `_neighbors` member, so `set_depth` starts from this
// shape afterwards.
void HaloSensorItem::_calc_gel_mesh_grid(const cv::Mat& gel_mesh_vert) {
    cv::Mat verts;
    gel_mesh_vert.reshape(1, static_cast<int>(gel_mesh_vert.total() * gel_mesh_vert.channels() / 3))
        .convertTo(verts, CV_64F);

    // The profile: one long edge of the gel sheet, ordered by descending z (the fit reorders).
    std::vector<int> picked;
    for (int i = 0; i < verts.rows; ++i) {
        // The threshold is divided by the scale factor, because the vertices were already scaled.
        if (verts.at<double>(i, 1) > 0.4 / _scale_factor) picked.push_back(i);
    }
    std::stable_sort(picked.begin(), picked.end(),
                     [&](int a, int b) { return verts.at<double>(a, 2) > verts.at<double>(b, 2); });
    std::vector<double> right_rows;
    for (int i : picked)
        for (int k = 0; k < 3; ++k) right_rows.push_back(verts.at<double>(i, k));
    const NdArray fitted = rova::fit_3d_spline_curve(
        NdArray::from_vector<double>({static_cast<int64_t>(picked.size()), 3}, right_rows), 100);
    const int n_fit = static_cast<int>(fitted.shape()[0]);

    // Arc length in the x-z plane.
    std::vector<double> coord[3], arc(n_fit, 0.0);
    for (int i = 0; i < n_fit; ++i)
        for (int k = 0; k < 3; ++k) coord[k].push_back(fitted.at_flat(3 * i + k));
    for (int i = 1; i < n_fit; ++i) {
        const double dx = coord[0][i] - coord[0][i - 1], dz = coord[2][i] - coord[2][i - 1];
        arc[i] = arc[i - 1] + std::sqrt(dx * dx + dz * dz);
    }

    const int n_cols = _grid_size[0], n_rows = _grid_size[1];
    // Equal steps of arc length. Example: a total arc of 10 with 5 rows gives 0, 2.5, 5, 7.5 and
    // 10.
    const std::vector<double> t = linspace(0, arc.back(), n_rows);
    cv::Mat right(n_rows, 3, CV_32F);
    for (int r = 0; r < n_rows; ++r) {
        const double tr = static_cast<float>(t[r]);  // the resampling steps are float32
        for (int k = 0; k < 3; ++k)
            right.at<float>(r, k) = static_cast<float>(halo_items::interp(tr, arc, coord[k]));
    }

    // Columns evenly spaced across, from the mirrored edge (column 0) to the profile.
    cv::Mat vertices(n_rows * n_cols, 3, CV_32F);
    const std::vector<double> s = linspace(0, 1, n_cols);
    for (int r = 0; r < n_rows; ++r) {
        const float* p = right.ptr<float>(r);
        const double left[3] = {p[0], -p[1], p[2]};
        for (int c = 0; c < n_cols; ++c) {
            float* v = vertices.ptr<float>(r * n_cols + c);
            for (int k = 0; k < 3; ++k)
                v[k] = static_cast<float>(left[k] + (p[k] - left[k]) * s[c]);
        }
    }
    const cv::Mat indices = halo_items::surface_indices(n_rows - 1, n_cols - 1);
    const cv::Mat normals = compute_normals(vertices, indices);

    cv::Mat right_normals(n_rows, 3, CV_32F);
    // The normal taken for each row is from column 0, the vertex on the mirrored (y negated) edge.
    for (int r = 0; r < n_rows; ++r) normals.row(r * n_cols).copyTo(right_normals.row(r));
    const cv::Mat neighbors = make_neighbors(vertices, indices);

    write_rows(*_gel_mesh->_vertexes, vertices);
    write_rows(*_gel_mesh->_indices, indices);
    write_rows(*_gel_mesh->_normals, normals);
    _init_normals = normals;
    _init_vertices = vertices;
    _init_indices = indices;
    _right_vertices = right;
    _right_normals = right_normals;
    _neighbors = neighbors;
    // Texture coordinates come from the same grid dimensions, so they stay aligned with the
    // rewritten vertices.
    write_rows(*_gel_mesh->_texcoords, sensor_items::gel_texcoords(n_rows, n_cols));
}

// Each depth pixel is scaled by -1/6 and mirrored left-right. It is then resized to one value per
// grid vertex, in the same row-major order as `_init_vertices`. Example: a pixel of 3 moves its
// vertex by -0.5 along its initial normal. Work always starts from the `_init_*` state, so
// successive calls do not accumulate.
void HaloSensorItem::set_depth(const cv::Mat& depth) {
    sensor_items::require_depth_map(depth);
    const int n_cols = _grid_size[0], n_rows = _grid_size[1];
    cv::Mat d, mirrored, resized;
    depth.convertTo(d, CV_32F, -1.0 / 6.0);
    cv::flip(d, mirrored, 1);
    cv::resize(mirrored, resized, cv::Size(n_cols, n_rows), 0, 0, cv::INTER_LINEAR);
    const cv::Mat values = resized.reshape(1, n_rows * n_cols);

    cv::Mat moved(_init_vertices.size(), CV_32F);
    for (int i = 0; i < moved.rows; ++i) {
        const float v = values.at<float>(i);
        const float* p = _init_vertices.ptr<float>(i);
        const float* nrm = _init_normals.ptr<float>(i);
        float* o = moved.ptr<float>(i);
        for (int k = 0; k < 3; ++k) o[k] = p[k] + nrm[k] * v;
    }
    // Normals are recomputed on the displaced grid. Both vertices and normals are then averaged
    // over `_neighbors` before upload.
    const cv::Mat normals = compute_normals(moved, _init_indices);
    const cv::Mat soft_vertices = smooth(_neighbors, moved);
    const cv::Mat soft_normals = smooth(_neighbors, normals);
    write_rows(*_gel_mesh->_vertexes, soft_vertices);
    write_rows(*_gel_mesh->_normals, soft_normals);
}

void HaloSensorItem::set_3d_arrow(const std::optional<NdArray>& start_pos,
                                  const std::optional<NdArray>& end_pos,
                                  const std::optional<NdArray>& color) {
    arrow_plot->setData(start_pos, end_pos, color);
}

void HaloSensorItem::set_3d_marker(const NdArray& marker_pos) {
    sensor_items::set_marker_positions(*marker, marker_pos);
}

// `py` in [0,1] walks the resampled profile. `px` blends y from the mirrored edge to the profile,
// the same way the grid's columns do. Example: px = 0 gives -y, 0.5 gives 0, and 0.25 gives -0.5y.
NdArray HaloSensorItem::get_3d_marker(const NdArray& grid) const {
    const int n_rows = _right_vertices.rows;
    std::vector<double> profile;
    for (double v : linspace(0, 1, n_rows)) profile.push_back(static_cast<float>(v));
    std::vector<double> column[3];
    for (int r = 0; r < n_rows; ++r)
        for (int k = 0; k < 3; ++k) column[k].push_back(_right_vertices.at<float>(r, k));

    return sensor_items::marker_points(grid, [&](double px, double py, float* o) {
        for (int k = 0; k < 3; ++k)
            o[k] = static_cast<float>(halo_items::interp(py, profile, column[k]));
        o[1] = static_cast<float>(o[1] * (2 * px - 1));
    });
}

// Samples 700 profile parameters t, with 400 offsets each spanning twice `_depth_range`, moving
// each profile point along its interpolated normal in x-z. Each sample is binned into a 330 x 190
// grid over `_z_range` (rows) and `_x_range` (columns), and every cell holds the mean t and offset
// of its samples. `y_tex` holds the profile's y at each t, which the shader negates.
std::pair<NdArray, NdArray> HaloSensorItem::get_texture() const {
    constexpr int kT = 700, kD = 400, kRows = 330, kCols = 190;
    std::vector<double> t_pts, d_pts, xp;
    for (double v : linspace(0, 1, kT)) t_pts.push_back(static_cast<float>(v));
    for (double v : linspace(2 * _depth_range[0], 2 * _depth_range[1], kD))
        d_pts.push_back(static_cast<float>(v));
    const int n_rows = _right_vertices.rows;
    for (double v : linspace(0, 1, n_rows)) xp.push_back(static_cast<float>(v));
    std::vector<double> profile[3], normal[3];
    for (int r = 0; r < n_rows; ++r)
        for (int k = 0; k < 3; ++k) {
            profile[k].push_back(_right_vertices.at<float>(r, k));
            normal[k].push_back(_right_normals.at<float>(r, k));
        }

    const double x0 = _x_range.first, x1 = _x_range.second;
    const double z0 = _z_range.first, z1 = _z_range.second;
    cv::Mat tex(kRows, kCols, CV_32FC2, cv::Scalar(0, 0));
    cv::Mat count(kRows, kCols, CV_32S, cv::Scalar(0));
    NdArray y_tex(DType::F32, {kT});
    for (int i = 0; i < kT; ++i) {
        const double t = t_pts[i];
        const double px = halo_items::interp(t, xp, profile[0]);
        const double pz = halo_items::interp(t, xp, profile[2]);
        const double nx = halo_items::interp(t, xp, normal[0]);
        const double nz = halo_items::interp(t, xp, normal[2]);
        y_tex.ptr<float>()[i] = static_cast<float>(halo_items::interp(t, xp, profile[1]));
        for (int j = 0; j < kD; ++j) {
            const double d = d_pts[j];
            // Nearest cell, halves to even.
            const double zi = std::nearbyint((pz + nz * d - z0) / (z1 - z0) * (kRows - 1));
            const double xi = std::nearbyint((px + nx * d - x0) / (x1 - x0) * (kCols - 1));
            // Samples outside the grid are dropped; the negated test also drops NaN indices.
            if (!(xi >= 0 && xi < kCols && zi >= 0 && zi < kRows)) continue;
            const int r = static_cast<int>(zi), c = static_cast<int>(xi);
            ++count.at<int>(r, c);
            cv::Vec2f& cell = tex.at<cv::Vec2f>(r, c);
            cell[0] += static_cast<float>(t);
            cell[1] += static_cast<float>(d);
        }
    }
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            cv::Vec2f& cell = tex.at<cv::Vec2f>(r, c);
            const int n = count.at<int>(r, c);
            if (n > 0) {
                cell /= static_cast<float>(n);
            } else {
                // Cells no sample reached get depth 0, with t = 0 in the first 100 rows and t = 1
                // below them.
                cell = r < 100 ? cv::Vec2f(0, 0) : cv::Vec2f(1, 0);
            }
        }
    // The blur spreads values into gaps between the binned samples, and also mixes in the fallback
    // cells near them.
    cv::GaussianBlur(tex, tex, cv::Size(5, 5), 11, 11);
    return {NdArray::from_mat(tex), y_tex};
}

void HaloSensorItem::set_image(const std::optional<NdArray>& img) {
    sensor_items::show_gel_image(*_gel_material, _gel_texture, img);
}

// Works at half resolution. A pixel whose blurred colour lies within ±18, ±18 and ±20 of 110 in
// its three channels gives 0; any other pixel gives (0 - 255) / 2550 = -0.1.
cv::Mat HaloSensorItem::contact_region(const cv::Mat& img) const {
    if (img.empty() || img.type() != CV_8UC3) {
        throw ValueError("contact_region needs an 8-bit colour image of three channels");
    }
    cv::Mat half, soft, mask, out;
    cv::pyrDown(img, half);
    cv::GaussianBlur(half, soft, cv::Size(5, 5), 0);
    cv::inRange(soft, cv::Scalar(110 - 18, 110 - 18, 110 - 20),
                cv::Scalar(110 + 18, 110 + 18, 110 + 20), mask);
    out.create(mask.size(), CV_32F);
    // Element by element, so that the window gives exactly 0 (a fused scale and shift does not).
    for (int r = 0; r < mask.rows; ++r) {
        const uchar* m = mask.ptr<uchar>(r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < mask.cols; ++c) o[c] = (static_cast<float>(m[c]) - 255.0f) / 2550.0f;
    }
    return out;
}

// The textures use linear filtering and clamp at the edges, so coordinates outside the ranges read
// the border cells.
void HaloSensorItem::initializeGL() {
    // Nobody else makes the pass's objects: without them every pass with a program of its own
    // would fail on this item.
    const auto [tex, y_tex] = get_texture();
    auto shader = std::make_shared<rova::Shader>(halo_items::xyz_to_param_shader_str,
                                                 rova::light_shaders::empty_fragment_shader);
    _t_depth_tex =
        std::make_shared<rova::Texture2D>(tex, rova::Texture2DOptions{.mag_filter = GL_LINEAR,
                                                                      .min_filter = GL_LINEAR,
                                                                      .wrap_s = GL_CLAMP_TO_EDGE,
                                                                      .wrap_t = GL_CLAMP_TO_EDGE});
    _y_tex = std::make_shared<rova::Texture1D>(
        y_tex, rova::Texture1DOptions{
                   .mag_filter = GL_LINEAR, .min_filter = GL_LINEAR, .wrap_s = GL_CLAMP_TO_EDGE});
    _shader = std::move(shader);
}

void HaloSensorItem::updateGL() {
    // Returns quietly before `initializeGL` has run, and after `delete_`.
    if (!_shader || !_t_depth_tex || !_y_tex) return;
    _shader->with([&](rova::Shader& shader) {
        shader.set_uniform("t_depth_tex", _t_depth_tex->bindTexUnit(), "sampler2D");
        shader.set_uniform("x_range", {_x_range.first, static_cast<double>(_x_range.second)},
                           "vec2");
        shader.set_uniform("z_range", {_z_range.first, _z_range.second}, "vec2");
        // The 1D profile texture is bound only when the options asked for it.
        if (_has1DTexture) shader.set_uniform("y_tex", _y_tex->bindTexUnit(), "sampler1D");
        shader.set_uniform("depth_range", {_depth_range[0], _depth_range[1]}, "vec2");
    });
}

// Nothing is drawn in the ordinary pass. `paintWithShader` ignores the program it is given and
// only refreshes this item's own uniforms.
void HaloSensorItem::paint(rova::Camera&) {}

void HaloSensorItem::paintWithShader(rova::Camera&, rova::Shader&, const rova::PaintOptions&) {
    updateGL();
}

// The pointers are reset after release, so later `updateGL` calls return early and a second
// `delete_` skips these objects.
void HaloSensorItem::delete_() {
    if (_shader) _shader->delete_();
    if (_t_depth_tex) _t_depth_tex->delete_();
    if (_y_tex) _y_tex->delete_();
    _shader.reset();
    _t_depth_tex.reset();
    _y_tex.reset();
    rova::GLGraphicsItem::delete_();
}

namespace {

// depth (hi - lo) + lo, capped at base(i) for element i.
template <class Base>
NdArray depth_to_offsets(const NdArray& depth, const cv::Vec2d& range, Base base) {
    // F32 input keeps F32 output; any other input type yields F64. Example: range (-1, 2) and
    // depth 0.5 map to 0.5, then a base of 0.3 caps the result at 0.3.
    const DType out_type = depth.dtype() == DType::F32 ? DType::F32 : DType::F64;
    NdArray out(out_type, depth.shape());
    for (std::size_t i = 0; i < depth.size(); ++i) {
        const double v = std::min(depth.at_flat(i) * (range[1] - range[0]) + range[0], base(i));
        if (out_type == DType::F32) {
            out.ptr<float>()[i] = static_cast<float>(v);
        } else {
            out.ptr<double>()[i] = v;
        }
    }
    return out;
}

}  // namespace

// One base value caps every element.
NdArray HaloSensorItem::convert_depth(const NdArray& depth, double base_depth) const {
    return depth_to_offsets(depth, _depth_range, [&](std::size_t) { return base_depth; });
}

// Per-element caps, read by flat index, so the two shapes must match exactly.
NdArray HaloSensorItem::convert_depth(const NdArray& depth, const NdArray& base_depth) const {
    if (base_depth.shape() != depth.shape()) {
        throw ValueError("base_depth must have the shape of depth");
    }
    return depth_to_offsets(depth, _depth_range,
                            [&](std::size_t i) { return base_depth.at_flat(i); });
}

}  // namespace tavex
