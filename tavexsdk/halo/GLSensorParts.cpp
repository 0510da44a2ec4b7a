/*
 * Shared building blocks for the sensor items: one call builds the marker spheres and the three
 * arrow items under an item, others prepare the shell model and make the shell and gel materials,
 * and the rest check or reshape per-frame input (force fields, depth maps, marker positions, grid
 * positions, gel images) before it reaches the GL items. None of the functions keeps state between
 * calls; each works only on its arguments or returns new objects. GLThimbleTipItem, for one, uses
 * the builders once in create and the checks in its setters.
 */
#include "halo/GLSensorParts.h"

#include "rova/items/Buffer.h"
#include "utils/errors.h"

namespace tavex::sensor_items {

MarkerAndArrows add_marker_and_arrows(const std::shared_ptr<rova::GLGraphicsItem>& item,
                                      const std::vector<std::shared_ptr<rova::PointLight>>& lights,
                                      MotionArrowSize motion_arrows) {
    MarkerAndArrows parts;
    // One low-resolution sphere mesh is shared by every marker; the instanced item repeats it at
    // each position given later to set_marker_positions.
    const rova::MeshArrays ball = rova::sphere(0.02, 8, 8, true);
    auto ball_mesh = std::make_shared<rova::Mesh>(
        rova::MeshOptions{.vertexes = ball.verts, .indices = ball.faces, .normals = ball.norms});
    // The colour components are passed as given, the last one above 1.
    parts.marker = rova::GLInstancedMeshItem::create(
        ball_mesh, {.lights = lights,
                    .color = NdArray::from_vector<float>({3}, {0.3f, 0.6f, 1.2f}),
                    .glOptions = std::string("translucent_cull"),
                    .parentItem = item});
    parts.marker->setDepthValue(2);

    // light1 gets no parentItem, so it is held only through the returned parts and the arrow
    // items' light lists.
    parts.light1 = rova::PointLight::create({.pos = {5, -5, 10},
                                             .ambient = {1.5, 1.5, 1.5},
                                             .diffuse = {0.6, 0.6, 0.6},
                                             .visible = false,
                                             .directional = true,
                                             .render_shadow = false});
    // The same red array is used by both straight arrow items.
    const NdArray red = color3({1.0, 0.2, 0.2});
    parts.arrow_plot = rova::GLArrowMeshItem::create({.tip_size = motion_arrows.tip_size,
                                                      .width = motion_arrows.width,
                                                      .color = red,
                                                      .lights = {parts.light1},
                                                      .parentItem = item});
    // A zero length leaves the arc empty until a caller such as set_force gives it data.
    parts.torque_plot = rova::GLCircularArrowItem::create({.length = 0,
                                                           .inner_radius = 0.02,
                                                           .outer_radius = 0.25,
                                                           .color = {1, 0.2, 0.2},
                                                           .lights = {parts.light1},
                                                           .parentItem = item});
    // The force arrow keeps a fixed tip and width; only the marker-motion arrows follow
    // motion_arrows.
    parts.force_plot = rova::GLArrowMeshItem::create({.tip_size = {0.035, 0.02},
                                                      .width = 0.02,
                                                      .color = red,
                                                      .lights = {parts.light1},
                                                      .parentItem = item});
    return parts;
}

void prepare_shell(rova::GLModelItem& shell, double scale_factor) {
    shell.setPaintOrder({0});
    shell.setMaterial(0, shell_material());
    for (const auto& mesh : shell.meshes) {
        // clone gives the result a buffer of its own, so the division never writes into the array
        // the mesh still holds until set_data.
        NdArray scaled = mesh->_vertexes->data().astype(DType::F32).clone();
        float* p = scaled.ptr<float>();
        // For example, with scale_factor 1000 a coordinate of 25 becomes 0.025; a second call on
        // the same shell divides again.
        for (std::size_t i = 0; i < scaled.size(); ++i)
            p[i] = static_cast<float>(p[i] / scale_factor);
        mesh->_vertexes->set_data(scaled);
    }
}

std::shared_ptr<rova::Material> shell_material() {
    return std::make_shared<rova::Material>(rova::MaterialOptions{.ambient = {0.25, 0.25, 0.25},
                                                                  .diffuse = {0.25, 0.25, 0.25},
                                                                  .specular = {0.1, 0.1, 0.1},
                                                                  .shininess = 5,
                                                                  .opacity = 0.6});
}

cv::Mat force_field_rows(const cv::Mat& force, int rows, int cols) {
    // Counts values, not shape: a 35 x 20 CV_32FC3 Mat and a 2100 x 3 single-channel Mat both hold
    // 2100 values for rows 35, cols 20 and pass.
    if (force.total() * force.channels() != static_cast<std::size_t>(rows * cols * 3)) {
        throw ValueError("the force field must hold " + std::to_string(rows) + " x " +
                         std::to_string(cols) + " x 3 values");
    }
    cv::Mat f;
    (force.isContinuous() ? force : force.clone()).reshape(1, rows * cols).convertTo(f, CV_32F);
    return f;
}

std::shared_ptr<rova::Material> gel_material() {
    return std::make_shared<rova::Material>(rova::MaterialOptions{.ambient = {0.45, 0.45, 0.45},
                                                                  .diffuse = {0.9, 0.9, 0.9},
                                                                  .specular = {0.1, 0.1, 0.1},
                                                                  .shininess = 5});
}

cv::Mat gel_texcoords(int nrows, int ncols) {
    cv::Mat uv(nrows * ncols, 2, CV_32F);
    for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c) {
            // Row r * ncols + c of uv holds vertex (r, c), matching the row-major vertex order.
            float* t = uv.ptr<float>(r * ncols + c);
            // u runs right to left: with ncols 3 the columns get u = 1, 0.5, 0.
            t[0] = static_cast<float>(1.0 - static_cast<double>(c) / (ncols - 1));
            t[1] = static_cast<float>(static_cast<double>(r) / (nrows - 1));
        }
    return uv;
}

NdArray marker_points(const NdArray& grid,
                      const std::function<void(double u, double v, float* xyz)>& point) {
    const std::vector<int64_t>& in_shape = grid.shape();
    if (in_shape.empty() || in_shape.back() < 2) {
        throw ValueError("marker positions need at least two values on the last axis");
    }
    const int64_t stride = in_shape.back();
    // For a grid of shape (10, 12, 2), stride is 2 and count is 120, giving an output of shape
    // (10, 12, 3).
    const int64_t count = static_cast<int64_t>(grid.size()) / stride;
    std::vector<int64_t> out_shape = in_shape;
    out_shape.back() = 3;
    NdArray out(DType::F32, out_shape);
    float* o = out.ptr<float>();
    for (int64_t m = 0; m < count; ++m)
        point(grid.at_flat(m * stride), grid.at_flat(m * stride + 1), o + 3 * m);
    return out;
}

void require_depth_map(const cv::Mat& depth) {
    if (depth.empty() || depth.channels() != 1) {
        throw ValueError("a depth map must be a non-empty array of one channel");
    }
}

void set_marker_positions(rova::GLInstancedMeshItem& marker, const NdArray& positions) {
    // An empty array passes the check and reshapes to (0, 3).
    if (positions.size() % 3 != 0) {
        throw ValueError("marker positions must hold three values per marker");
    }
    marker.setData(positions.reshape({static_cast<int64_t>(positions.size() / 3), 3}));
}

void show_gel_image(rova::Material& material, const std::shared_ptr<rova::Texture2D>& texture,
                    const std::optional<NdArray>& img) {
    if (!img) {
        material.textures = {};
        return;
    }
    // The texture is added only into an empty list, so repeated calls add no duplicate; if the
    // list already holds some other texture, `texture` is not added but still gets the image.
    if (material.textures.empty()) material.textures.push_back(texture);
    texture->setTexture(*img);
}

NdArray color3(const cv::Vec3d& c) {
    return NdArray::from_vector<float>(
        {3}, {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
}

}  // namespace tavex::sensor_items
