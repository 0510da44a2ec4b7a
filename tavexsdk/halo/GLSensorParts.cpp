#include "halo/GLSensorParts.h"

#include "utils/errors.h"

namespace tavex::sensor_items {

MarkerAndArrows add_marker_and_arrows(const std::shared_ptr<rova::GLGraphicsItem>& item,
                                      const std::vector<std::shared_ptr<rova::PointLight>>& lights) {
    MarkerAndArrows parts;
    const rova::MeshArrays ball = rova::sphere(0.02, 8, 8, true);
    auto ball_mesh = std::make_shared<rova::Mesh>(
        rova::MeshOptions{.vertexes = ball.verts, .indices = ball.faces, .normals = ball.norms});
    parts.marker = rova::GLInstancedMeshItem::create(
        ball_mesh, {.lights = lights,
                    .color = NdArray::from_vector<float>({3}, {0.3f, 0.6f, 1.2f}),
                    .glOptions = std::string("translucent_cull"),
                    .parentItem = item});
    parts.marker->setDepthValue(2);

    parts.light1 = rova::PointLight::create({.pos = {5, -5, 10},
                                             .ambient = {1.5, 1.5, 1.5},
                                             .diffuse = {0.6, 0.6, 0.6},
                                             .visible = false,
                                             .directional = true,
                                             .render_shadow = false});
    const NdArray red = color3({1.0, 0.2, 0.2});
    parts.arrow_plot = rova::GLArrowMeshItem::create({.tip_size = {0.02, 0.022},
                                                      .width = 0.012,
                                                      .color = red,
                                                      .lights = {parts.light1},
                                                      .parentItem = item});
    parts.torque_plot = rova::GLCircularArrowItem::create({.length = 0,
                                                           .inner_radius = 0.02,
                                                           .outer_radius = 0.25,
                                                           .color = {1, 0.2, 0.2},
                                                           .lights = {parts.light1},
                                                           .parentItem = item});
    parts.force_plot = rova::GLArrowMeshItem::create({.tip_size = {0.035, 0.02},
                                                      .width = 0.02,
                                                      .color = red,
                                                      .lights = {parts.light1},
                                                      .parentItem = item});
    return parts;
}

void set_marker_positions(rova::GLInstancedMeshItem& marker, const NdArray& positions) {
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
    if (material.textures.empty()) material.textures.push_back(texture);
    texture->setTexture(*img);
}

NdArray color3(const cv::Vec3d& c) {
    return NdArray::from_vector<float>(
        {3}, {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
}

}  // namespace tavex::sensor_items
