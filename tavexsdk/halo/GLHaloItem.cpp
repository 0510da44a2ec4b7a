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
#include "utils/colormap.h"
#include "utils/errors.h"
#include "utils/linspace.h"
#include "utils/paths.h"

namespace tavex {

namespace halo_items {

cv::Mat surface_indices(int nrow, int ncol) {
    if (ncol == 0 || nrow == 0) throw RuntimeError("cols or rows is zero");
    return grid_triangles(nrow + 1, ncol + 1);
}

double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
    if (xp.empty()) throw ValueError("interp needs at least one sample point");
    if (x <= xp.front()) return fp.front();
    if (x >= xp.back()) return fp.back();
    // The last knot not above x, as numpy's search does.
    const auto hi = std::upper_bound(xp.begin(), xp.end(), x);
    const std::size_t j = static_cast<std::size_t>(hi - xp.begin()) - 1;
    const double dx = xp[j + 1] - xp[j];
    if (dx == 0) return fp[j + 1];
    return fp[j] + (x - xp[j]) * (fp[j + 1] - fp[j]) / dx;
}

}  // namespace halo_items

namespace {

constexpr int kForceRows = 35, kForceCols = 20;

// An n x 3 float32 table as a block's rows.
void write_rows(rova::GLDataBlock& block, const cv::Mat& rows) {
    block.set_data(NdArray::from_mat(rows));
}

}  // namespace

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
    item->sensor_base->setPaintOrder({0});
    item->sensor_base->getMaterial(0)->set_data(std::vector<double>{0.25, 0.25, 0.25},
                                                std::vector<double>{0.25, 0.25, 0.25},
                                                std::vector<double>{0.1, 0.1, 0.1}, 5.0, 0.6);
    for (const auto& mesh : item->sensor_base->meshes) {
        NdArray scaled = mesh->_vertexes->data().astype(DType::F32).clone();
        float* p = scaled.ptr<float>();
        for (std::size_t i = 0; i < scaled.size(); ++i) p[i] = static_cast<float>(p[i] / sf);
        mesh->_vertexes->set_data(scaled);
    }

    item->_gel_texture = std::make_shared<rova::Texture2D>();
    item->_gel_material =
        std::make_shared<rova::Material>(rova::MaterialOptions{.ambient = {0.45, 0.45, 0.45},
                                                               .diffuse = {0.9, 0.9, 0.9},
                                                               .specular = {0.1, 0.1, 0.1},
                                                               .shininess = 5});
    item->_gel_mesh = item->sensor_base->meshes.back();
    item->sensor_base->meshes.pop_back();
    // The vertices as scaled once above: the grid's thresholds are scaled once too.
    const NdArray gel_rows = item->_gel_mesh->_vertexes->data().astype(DType::F32).clone();
    item->_calc_gel_mesh_grid(gel_rows.to_mat().reshape(1, static_cast<int>(gel_rows.shape()[0])));

    item->sensor_gel = rova::GLMeshItem::create({.lights = lights,
                                                 .show_edge = false,
                                                 .mesh = item->_gel_mesh,
                                                 .glOptions = options.glOptions,
                                                 .parentItem = item});
    item->sensor_gel->setMaterial(item->_gel_material);

    auto parts = sensor_items::add_marker_and_arrows(item, lights);
    item->marker = std::move(parts.marker);
    item->light1 = std::move(parts.light1);
    item->arrow_plot = std::move(parts.arrow_plot);
    item->torque_plot = std::move(parts.torque_plot);
    item->force_plot = std::move(parts.force_plot);

    // One gel normal per force-field row: rows spread evenly over the profile, truncated.
    const int n = item->_right_normals.rows;
    item->_force_norm_axis = cv::Mat(kForceRows, 3, CV_32F);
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

cv::Mat HaloSensorItem::process_force_for_show(const cv::Mat& force) const {
    if (force.total() * force.channels() != static_cast<std::size_t>(kForceRows * kForceCols * 3)) {
        throw ValueError("the force field must hold 35 x 20 x 3 values");
    }
    cv::Mat f;
    (force.isContinuous() ? force : force.clone())
        .reshape(1, kForceRows * kForceCols)
        .convertTo(f, CV_32F);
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

    rova::Matrix4x4 torque_pose = rova::Matrix4x4::fromAxisAndAngle(0, 1, 0, -22) * tf;
    torque_pose.moveto(cx, cy, cz);
    torque_plot->setTransform(torque_pose);
    const cv::Vec3d tc = cm::yellow_red(t_len / 10);
    torque_plot->setData(t_len / 10, std::vector<double>{tc[0], tc[1], tc[2]});
}

void HaloSensorItem::_calc_gel_mesh_grid(const cv::Mat& gel_mesh_vert) {
    cv::Mat verts;
    gel_mesh_vert.reshape(1, static_cast<int>(gel_mesh_vert.total() * gel_mesh_vert.channels() / 3))
        .convertTo(verts, CV_64F);

    // The profile: one long edge of the gel sheet, ordered by descending z (the fit reorders).
    std::vector<int> picked;
    for (int i = 0; i < verts.rows; ++i) {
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

    cv::Mat uv(n_rows * n_cols, 2, CV_32F);
    for (int r = 0; r < n_rows; ++r)
        for (int c = 0; c < n_cols; ++c) {
            uv.at<float>(r * n_cols + c, 0) = static_cast<float>(1.0 - double(c) / (n_cols - 1));
            uv.at<float>(r * n_cols + c, 1) = static_cast<float>(double(r) / (n_rows - 1));
        }
    cv::Mat right_normals(n_rows, 3, CV_32F);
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
    write_rows(*_gel_mesh->_texcoords, uv);
}

void HaloSensorItem::set_depth(const cv::Mat& depth) {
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

NdArray HaloSensorItem::get_3d_marker(const NdArray& grid) const {
    const std::vector<int64_t> in_shape = grid.shape();
    if (in_shape.empty() || in_shape.back() < 2) {
        throw ValueError("marker positions need at least two values on the last axis");
    }
    const int64_t width = in_shape.back();
    const int64_t count = static_cast<int64_t>(grid.size()) / width;
    std::vector<int64_t> out_shape = in_shape;
    out_shape.back() = 3;
    NdArray out(DType::F32, out_shape);
    float* o = out.ptr<float>();

    const int n_rows = _right_vertices.rows;
    std::vector<double> profile;
    for (double v : linspace(0, 1, n_rows)) profile.push_back(static_cast<float>(v));
    std::vector<double> column[3];
    for (int r = 0; r < n_rows; ++r)
        for (int k = 0; k < 3; ++k) column[k].push_back(_right_vertices.at<float>(r, k));

    for (int64_t m = 0; m < count; ++m) {
        const double px = grid.at_flat(m * width), py = grid.at_flat(m * width + 1);
        for (int k = 0; k < 3; ++k)
            o[3 * m + k] = static_cast<float>(halo_items::interp(py, profile, column[k]));
        o[3 * m + 1] = static_cast<float>(o[3 * m + 1] * (2 * px - 1));
    }
    return out;
}

}  // namespace tavex
