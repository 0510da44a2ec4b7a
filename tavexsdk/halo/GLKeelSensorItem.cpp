/*
 * Builds and updates the keel sensor's composite. create loads the shell model, turns and shifts
 * it, and lays a flat surface-mesh gel across the item's width and height with texture
 * coordinates. It then attaches the markers and arrows through the shared sensor-part helpers and
 * hides the force and torque arrows. Each setter hands its data to one child: depth to the gel's
 * height map, images to the gel material's texture, and positions to the marker and arrow items.
 * set_force and toggle_ft_plot_visible share ft_hidden_, so a user's hide outlasts later force
 * updates.
 */
#include "halo/GLKeelSensorItem.h"

#include <opencv2/core.hpp>

#include <cmath>

#include "halo/GLSensorParts.h"
#include "rova/HostView.h"
#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"
#include "utils/paths.h"

namespace tavex {

GLKeelSensorItem::GLKeelSensorItem(std::shared_ptr<rova::GLGraphicsItem> parentItem,
                                   const GLKeelSensorItemOptions& options)
    : rova::GLGraphicsItem(std::move(parentItem)),
      _grid_size(options.grid_size),
      _scale_factor(options.scale_factor),
      _smooth_iter(options.smooth_iter) {}

std::shared_ptr<GLKeelSensorItem> GLKeelSensorItem::create(const Lights& lights,
                                                           GLKeelSensorItemOptions options) {
    auto item = adopt(std::shared_ptr<GLKeelSensorItem>(
        new GLKeelSensorItem(std::move(options.parentItem), options)));
    const double sf = options.scale_factor;
    const double w = item->width, h = item->height;

    const std::filesystem::path model =
        options.model.empty() ? halo_assets_dir() / "m4-ke" / "vm_m4-ke.obj" : options.model;
    item->sensor_base = rova::GLModelItem::create(
        model,
        {.lights = lights, .glOptions = std::string("translucent_cull"), .parentItem = item});
    if (item->sensor_base->meshes.empty()) {
        throw ValueError("the keel model " + model.string() + " holds no mesh");
    }
    // Two quarter turns, about x and then about z, followed by a shift line the shell up with the
    // gel; each call composes with the transform so far, so reordering them moves the shell
    // elsewhere.
    item->sensor_base->rotate(90, 1, 0, 0);
    item->sensor_base->rotate(90, 0, 0, 1);
    item->sensor_base->translate(0, -1.32, -2.2);
    sensor_items::prepare_shell(*item->sensor_base, sf);

    item->_gel_texture = std::make_shared<rova::Texture2D>();
    item->_gel_material = sensor_items::gel_material();
    const int ncols = item->_grid_size[0], nrows = item->_grid_size[1];
    // nrows x ncols vertices spanning x from -w/2 to w/2 and y from h + 0.1 down to 0.1, so the
    // gel's first row sits at the largest y; the defaults give 200 rows of 110.
    item->_gel =
        rova::experimental::GLSurfMeshItem::create({nrows, ncols}, {-w / 2, w / 2}, {h + 0.1, 0.1},
                                                   {.lights = lights,
                                                    .material = item->_gel_material,
                                                    .show_edge = false,
                                                    .parentItem = item});

    // u from 1 at the -x edge to 0 at the +x edge, v from 0 on the first row to 1 on the last.
    item->_gel->mesh_item->_mesh->_texcoords->set_data(
        NdArray::from_mat(sensor_items::gel_texcoords(nrows, ncols)));

    sensor_items::add_marker_and_arrows_to(item, lights);
    // The arrows stay hidden until the first set_force shows them, and only while ft_hidden_ is
    // false.
    item->torque_plot->setVisible(false);
    item->force_plot->setVisible(false);
    return item;
}

void GLKeelSensorItem::toggle_ft_plot_visible(bool show) {
    // Remembered so that set_force does not show again what the user hid.
    ft_hidden_ = !show;
    torque_plot->setVisible(show, true);
    force_plot->setVisible(show, true);
}

void GLKeelSensorItem::set_image(const std::optional<NdArray>& img) {
    sensor_items::show_gel_image(*_gel_material, _gel_texture, img);
}

void GLKeelSensorItem::set_depth(const cv::Mat& depth) {
    sensor_items::require_depth_map(depth);
    cv::Mat scaled, mirrored;
    // Scaling by -1/6 turns a press into a sink: a depth of 0.6 becomes -0.1.
    depth.convertTo(scaled, CV_32F, -1.0 / 6.0);
    // Mirrors the columns so the map's first column lands at the gel's +x edge.
    cv::flip(scaled, mirrored, 1);
    // Keeps only sinks: a depth of -0.3 gives +0.05, which is clipped to 0, so the gel never
    // bulges outward.
    const cv::Mat sunk = cv::min(mirrored, 0.0f);
    _gel->setData(sunk, _smooth_iter);
}

void GLKeelSensorItem::set_force(cv::Vec3d force, const std::vector<double>& torque) {
    // Only torque[2] is read, but all three values are required.
    if (torque.size() < 3) throw ValueError("set_force needs three torque values");
    const auto [cx, cy, cz] = arrow_center;
    const double f_len = cv::norm(force);
    // For example, tz = -2.5 gives t_len 0.5, an arc value of 0.05, and the identity tf; a tz of 0
    // or more flips the arc 180 degrees about y, so the sign sets the arc's turning direction.
    const double t_len = std::abs(torque[2] / 5);
    const rova::Matrix4x4 tf =
        torque[2] < 0 ? rova::Matrix4x4() : rova::Matrix4x4::fromAxisAndAngle(0, 1, 0, 180);
    force[2] = -force[2];  // on the copy: the caller's values stay as they were

    // Shown again by every update, unless the user hid them.
    if (!ft_hidden_) {
        if (!force_plot->visible()) force_plot->setVisible(true);
        if (!torque_plot->visible()) torque_plot->setVisible(true);
    }
    const NdArray start = NdArray::from_vector<float>(
        {1, 3}, {static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(cz)});
    // For example, force (1, 0, 5), after negating z, ends at (0.1, 1.5, -0.3).
    const NdArray end = NdArray::from_vector<float>(
        {1, 3}, {static_cast<float>(cx + force[0] / 10), static_cast<float>(cy + force[1] / 10),
                 static_cast<float>(cz + force[2] / 10)});
    force_plot->setData(start, end, sensor_items::color3(cm::yellow_red(f_len / 10)));

    // The arc's base pose is a 90 degree turn about y, and tf is applied on top of it; moveto then
    // places the arc at the shared arrow centre.
    rova::Matrix4x4 torque_pose = tf * rova::Matrix4x4::fromAxisAndAngle(0, 1, 0, 90);
    torque_pose.moveto(cx, cy, cz);
    torque_plot->setTransform(torque_pose);
    const cv::Vec3d tc = cm::yellow_red(t_len / 10);
    torque_plot->setData(t_len / 10, std::vector<double>{tc[0], tc[1], tc[2]});
}

void GLKeelSensorItem::set_3d_arrow(const std::optional<NdArray>& start_pos,
                                    const std::optional<NdArray>& end_pos,
                                    const std::optional<NdArray>& color) {
    arrow_plot->setData(start_pos, end_pos, color);
}

NdArray GLKeelSensorItem::get_3d_marker(const NdArray& grid) const {
    return sensor_items::marker_points(grid, [&](double u, double v, float* o) {
        // For example, u = 0.5, v = 0 maps to (0, height, 0), the middle of the gel's first edge
        // without the 0.1 offset.
        o[0] = static_cast<float>((u - 0.5) * width);
        o[1] = static_cast<float>((1 - v) * height);
        o[2] = 0;
    });
}

void GLKeelSensorItem::set_3d_marker(const NdArray& marker_pos) {
    sensor_items::set_marker_positions(*marker, marker_pos);
}

std::shared_ptr<rova::DepthCamera> GLKeelSensorItem::create_depth_cam(rova::HostView* view,
                                                                      std::array<int, 2> img_size) {
    auto camera = rova::DepthCamera::create(
        view, {.img_size = img_size,
               .eye = {0, height / 2, 0},
               .center = {0, height / 2, 1},
               .up = {0, 1, 0},
               .ortho_space = {-width / 2, width / 2, -height / 2, height / 2, -1, 1},
               .frustum_visible = false,
               .actual_depth = true});
    // Not a top-level item of the view: it hangs on the gel and moves with the sensor.
    if (view != nullptr) view->item_group.removeItem(camera);
    // Attaching the camera to the gel makes it follow the sensor's transforms.
    _gel->addChildItem(camera);
    // The gel now holds the camera: the camera must not hold this item in turn.
    camera->holdAncestorsWeakly();
    return camera;
}

}  // namespace tavex
