/*
 * Builds and drives GLThimbleTipItem. create loads the rest depth map and the shell model, builds
 * the half-ellipsoid gel under an extra light of its own, the gel's texture and material, the
 * shell, the rectification warp and the marker and arrow children, and works out the gel normal at
 * each force node once. Per frame the setters pass depth maps and images through `rectify` into
 * the gel layout and hand markers, arrows and resultants to the child items. _lock guards only the
 * gel material's texture list and texture coordinates, taken by set_uv_range and set_image;
 * set_depth does not take it. GL calls are made only in initializeGL and delete_.
 */
#include "halo/GLThimbleTipItem.h"

#include <epoxy/gl.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "halo/GLSensorParts.h"
#include "halo/fem/fem.h"
#include "halo/transforms.h"
#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "utils/errors.h"
#include "utils/linspace.h"
#include "utils/media/colormap.h"
#include "utils/paths.h"

namespace tavex {

namespace {

// 35 rows by 20 columns, 2100 force nodes of three values each.
constexpr int kForceRows = 35, kForceCols = 20;
const cv::Size kLayout(200, 350);  // the rectified sensor layout and the gel texture, (w, h)

}  // namespace

cv::Mat GLThimbleTipItem::rectify_src_grid() {
    return fem::ThimbleFemModel::default_rectify_src_grid() / 2.0;
}

GLThimbleTipItem::GLThimbleTipItem(std::shared_ptr<rova::GLGraphicsItem> parentItem)
    : rova::GLGraphicsItem(std::move(parentItem)) {}

GLThimbleTipItem::~GLThimbleTipItem() = default;

std::shared_ptr<GLThimbleTipItem> GLThimbleTipItem::create(const Lights& lights,
                                                           GLThimbleTipItemOptions options) {
    auto item = adopt(
        std::shared_ptr<GLThimbleTipItem>(new GLThimbleTipItem(std::move(options.parentItem))));
    item->grid_size = options.grid_size;
    const int cols = options.grid_size[0], rows = options.grid_size[1];
    // Both must be at least 2: set_uv_range spreads linspace over rows and cols, and a single
    // column would leave no spacing.
    if (cols < 2 || rows < 2) throw ValueError("cols or rows must be greater than 1");

    const cv::Mat rest =
        fem::ThimbleFemModel::read_rest_depth_map(halo_assets_dir() / "init_gel_depth.npy");
    // cv::Size is (width, height), so init_gel gets rows rows and cols columns, matching the gel
    // grid.
    cv::resize(rest, item->init_gel, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);

    // The gel's own fill light, kept only in the gel's light list.
    auto gel_light = rova::PointLight::create({.pos = {1, -2, 2},
                                               .ambient = {0, 0, 0},
                                               .diffuse = {0.25, 0.25, 0.25},
                                               .specular = {0, 0, 0},
                                               .visible = false,
                                               .directional = true,
                                               .render_shadow = false});
    // The copy is taken before the gel light is appended, so the shell, markers and arrows never
    // receive the gel's fill light.
    const Lights shared_lights = lights;
    Lights gel_lights = lights;
    gel_lights.push_back(gel_light);
    item->gel = rova::experimental::GLEllipseItem::create({.ellipse_size = {1.1, 1.8},
                                                           .theta_range = {0.0, CV_PI / 2},
                                                           .grid_size = options.grid_size,
                                                           .init_zmap = item->init_gel,
                                                           .lights = gel_lights,
                                                           .show_edge = false,
                                                           .glOptions = options.glOptions,
                                                           .parentItem = item});
    // The gel's depth value 1 is below the markers' 2.
    item->gel->setDepthValue(1);
    item->gel_mesh_data = item->gel->_mesh_item->_mesh;

    // The texture starts with an empty source; set_image gives it its image. Clamping to the
    // border makes texture coordinates outside 0..1 show the border colour set in initializeGL.
    item->_gel_texture = std::make_shared<rova::Texture2D>(
        rova::TextureSource{},
        rova::Texture2DOptions{.wrap_s = GL_CLAMP_TO_BORDER, .wrap_t = GL_CLAMP_TO_BORDER});
    item->_gel_material = sensor_items::gel_material();
    item->gel_mesh_data->setMaterial(item->_gel_material);
    // Must come after grid_size and gel_mesh_data are set, since set_uv_range reads both.
    item->set_uv_range(options.uv_range);

    item->base = rova::GLModelItem::create(halo_assets_dir() / "thimble" / "shell.obj",
                                           {.lights = shared_lights,
                                            .glOptions = std::string("translucent_cull"),
                                            .parentItem = item});
    item->base->rotate(90, 0, 0, 1);
    // Checked before setMaterial(0, ...), which needs mesh 0 to exist.
    if (item->base->meshes.empty())
        throw ValueError("the thimble shell model holds no mesh to give the shell material");
    item->base->setMaterial(0, sensor_items::shell_material());

    item->rectify = std::make_unique<Rectify2>(
        kLayout, rectify_src_grid(), kLayout,
        Rectify2Options{.border_value = cv::Scalar(110, 110, 110), .is_inverse = true});

    // Half the default tip size and width, for the small tip model.
    sensor_items::add_marker_and_arrows_to(item, shared_lights,
                                           {.tip_size = {0.01, 0.011}, .width = 0.006});

    // The gel's rest normals carried into the rectified sensor layout, one per force node,
    // mirrored left to right as the force field is.
    const cv::Mat normal_image = item->gel->_init_normals.reshape(3, rows);
    const cv::Mat warped = (*item->rectify)(normal_image, std::nullopt, false);
    cv::Mat nodes;
    // Sampled down from the 200 x 350 layout to one normal per force node, 20 wide by 35 tall.
    cv::resize(warped, nodes, cv::Size(kForceCols, kForceRows), 0, 0, cv::INTER_LINEAR);
    // Flip code 1 mirrors about the vertical axis, left to right.
    cv::flip(nodes, item->_force_norm_axis, 1);
    return item;
}

void GLThimbleTipItem::set_uv_range(const UVRange& uv_range) {
    const auto [u0, u1] = uv_range[0];
    const auto [v0, v1] = uv_range[1];
    // Equal bounds would give non-finite coordinates on every vertex.
    if (u0 == u1 || v0 == v1) throw ValueError("the bounds of each uv_range pair must differ");
    const int cols = grid_size[0], rows = grid_size[1];
    // a spans the rows (v) and b the columns (u). With cols 3 and u range (0.25, 0.75), b = 0,
    // 0.5, 1 gives u = -0.5, 0.5, 1.5, so the outer columns show the border.
    const std::vector<double> a = linspace(0, 1, rows), b = linspace(0, 1, cols);
    cv::Mat uv(rows * cols, 2, CV_32F);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float* p = uv.ptr<float>(i * cols + j);
            p[0] = static_cast<float>((b[j] - u0) / (u1 - u0));
            p[1] = static_cast<float>((a[i] - v0) / (v1 - v0));
        }
    // Only the upload is locked; the coordinates are worked out on a local array first.
    std::lock_guard lock(_lock);
    gel_mesh_data->_texcoords->set_data(NdArray::from_mat(uv));
}

void GLThimbleTipItem::set_depth(const std::optional<cv::Mat>& depth, bool rectify_depth) {
    if (!depth) {
        gel->setData();
        return;
    }
    // Checked before conversion, so a multi-channel map is refused rather than converted.
    sensor_items::require_depth_map(*depth);
    cv::Mat d;
    depth->convertTo(d, CV_32F, -0.25);  // a new array: the caller's map stays as it was
    if (rectify_depth) d = (*rectify)(d, cv::Scalar::all(0));
    gel->setData(d);
}

void GLThimbleTipItem::set_image(const std::optional<cv::Mat>& img, bool rectify_image) {
    // The lock covers the whole call, warp included, so the texture list and the texture's image
    // change together.
    std::lock_guard lock(_lock);
    if (!img) {
        _gel_material->textures = {};
        return;
    }
    if (_gel_material->textures.empty()) _gel_material->textures.push_back(_gel_texture);
    const cv::Mat shown = rectify_image ? (*rectify)(*img, cv::Scalar(110, 110, 110)) : *img;
    _gel_texture->setTexture(NdArray::from_mat(shown));
}

void GLThimbleTipItem::set_3d_arrow(const std::optional<NdArray>& start_pos,
                                    const std::optional<NdArray>& end_pos,
                                    const std::optional<NdArray>& color) {
    arrow_plot->setData(start_pos, end_pos, color);
}

void GLThimbleTipItem::set_3d_marker(const NdArray& marker_pos) {
    sensor_items::set_marker_positions(*marker, marker_pos);
}

void GLThimbleTipItem::set_force(cv::Vec3d force, const std::vector<double>& torque) {
    if (torque.size() != 3) throw ValueError("set_force needs three torque values");
    const auto [cx, cy, cz] = arrow_center;
    const double f_len = cv::norm(force);
    // Only torque[0] is used. For torque[0] = -10, t_len is 2, the arc gets length 0.2 and colour
    // yellow_red(0.2), and the pose turns +90 degrees.
    const double t_len = std::abs(torque[0] / 5);
    // The arc is built about its own z axis; either turn lays it around the item's x axis.
    rova::Matrix4x4 pose = rova::Matrix4x4::fromAxisAndAngle(0, 1, 0, torque[0] < 0 ? 90 : -90);

    const NdArray start = NdArray::from_vector<float>(
        {1, 3}, {static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(cz)});
    // For force (0, 0, 15), the arrow ends at (0, 1, 2.8) and f_len / 15 = 1 gives the far end of
    // the colour map.
    const NdArray end = NdArray::from_vector<float>(
        {1, 3}, {static_cast<float>(cx + force[0] / 15), static_cast<float>(cy + force[1] / 15),
                 static_cast<float>(cz + force[2] / 15)});
    force_plot->setData(start, end, sensor_items::color3(cm::yellow_red(f_len / 15)));

    // Rotated first, then moved, so the arc turns about its own origin before it is placed at
    // arrow_center.
    pose.moveto(cx, cy, cz);
    torque_plot->setTransform(pose);
    const cv::Vec3d tc = cm::yellow_red(t_len / 10);
    torque_plot->setData(t_len / 10, std::vector<double>{tc[0], tc[1], tc[2]});
}

cv::Mat GLThimbleTipItem::process_force_for_show(const cv::Mat& force) const {
    const cv::Mat f = sensor_items::force_field_rows(force, kForceRows, kForceCols);
    cv::Mat out(kForceRows, kForceCols, CV_32FC3);
    for (int r = 0; r < kForceRows; ++r)
        for (int c = 0; c < kForceCols; ++c) {
            const cv::Vec3f n = _force_norm_axis.at<cv::Vec3f>(r, c);
            // Row r * kForceCols + c of f is node (r, c), in the same order as _force_norm_axis.
            const cv::Vec3f v(f.ptr<float>(r * kForceCols + c));
            // For n = (0, 0, 1) and v = (1, 2, 4), v.dot(n) is 4 and the result is (1, 2, -8).
            out.at<cv::Vec3f>(r, c) = v - 3.0f * v.dot(n) * n;
        }
    return out;
}

cv::Mat GLThimbleTipItem::convert_depth(const cv::Mat& depth) { return gel->convert_depth(depth); }

void GLThimbleTipItem::initializeGL() {
    // glTexParameterfv acts on the texture bound to GL_TEXTURE_2D, so the gel texture is bound
    // first.
    _gel_texture->bind();
    // Four components: the call reads a whole RGBA colour.
    const GLfloat border[4] = {0.4f, 0.4f, 0.4f, 1.0f};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
}

void GLThimbleTipItem::delete_() {
    // The texture is held by the item directly rather than as a child item, so it is freed here
    // before the base class cleans up.
    _gel_texture->delete_();
    rova::GLGraphicsItem::delete_();
}

}  // namespace tavex
