/*
 * Builds a tube bent along an arc and ending in a cone, keeping the unit template vertices and
 * rebuilding world vertices on the CPU. create makes the tube and cone templates, joins their
 * triangle lists once into the index array the mesh keeps, constructs the item, then calls setData
 * with the options so colour, geometry and normals exist before any paint. Later setData calls
 * change only the vertex positions, so the joined indices stay valid. Loading to GL and drawing
 * are left to GLMeshItem.
 */
#include <epoxy/gl.h>

#include "rova/items/GLCircularArrowItem.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "rova/items/shader.h"

#include "utils/errors.h"

namespace rova {

using tavex::DType;
using tavex::NdArray;

namespace {

// The tube's triangles, then the tip's raised past the tube's vertices.
NdArray joinFaces(const NdArray& tube, const NdArray& tip, int64_t offset) {
    // Tip indices are shifted by the tube's vertex count because tip vertices are stored after the
    // tube's. With a 220-vertex tube, tip index 0 becomes 220. The row count is size / 3, taking
    // indices as triples.
    const NdArray a = tube.astype(DType::U32), b = tip.astype(DType::U32);
    std::vector<uint32_t> rows(a.ptr<uint32_t>(), a.ptr<uint32_t>() + a.size());
    for (std::size_t i = 0; i < b.size(); ++i)
        rows.push_back(b.ptr<uint32_t>()[i] + static_cast<uint32_t>(offset));
    return NdArray::from_vector<uint32_t>({static_cast<int64_t>(rows.size() / 3), 3}, rows);
}

}  // namespace

GLCircularArrowItem::GLCircularArrowItem(const GLCircularArrowItemOptions& o,
                                         const NdArray& indices, MeshArrays tube, MeshArrays tip)
    : GLMeshItem({.indices = indices,
                  .calc_normals = false,
                  .usage = GL_DYNAMIC_DRAW,
                  .glOptions = o.glOptions,
                  .parentItem = o.parentItem}),
      _length(o.length),
      _inner_radius(o.inner_radius),
      _outer_radius(o.outer_radius),
      _cyli_vert(tube.verts.astype(DType::F32)),
      _tip_vert(tip.verts.astype(DType::F32)),
      _n_cyli(tube.verts.shape()[0]),
      _n_tip(tip.verts.shape()[0]) {}

std::shared_ptr<GLCircularArrowItem> GLCircularArrowItem::create(GLCircularArrowItemOptions o) {
    // Unit templates: a tube of radius 1 and height 1 with the given rings and sides, and a cone
    // of radius 1 and height 1.
    MeshArrays tube = cylinder({1.0, 1.0}, 1.0, o.rings, o.sides);
    MeshArrays tip = cone(1.0, 1.0, o.sides);
    const NdArray faces = joinFaces(tube.faces, tip.faces, tube.verts.shape()[0]);
    auto item = adopt(std::shared_ptr<GLCircularArrowItem>(
        new GLCircularArrowItem(o, faces, std::move(tube), std::move(tip))));
    item->addLight(o.lights);
    item->setData(o.length, o.color, o.inner_radius, o.outer_radius);
    return item;
}

void GLCircularArrowItem::setData(std::optional<double> length,
                                  const std::optional<std::vector<double>>& color,
                                  std::optional<double> inner_radius,
                                  std::optional<double> outer_radius) {
    if (color) {
        if (color->size() != 3)
            throw tavex::ValueError(
                fmt::format("cannot reshape array of size {} into shape (3,)", color->size()));
        const auto& c = *color;
        Material& m = *_mesh->_material;
        m.diffuse = Vector3(c[0] * 0.6, c[1] * 0.6, c[2] * 0.6);
        m.ambient = Vector3(c[0] * 0.4, c[1] * 0.4, c[2] * 0.4);
        m.specular = Vector3(c[0] * 0.2, c[1] * 0.2, c[2] * 0.2);
    }
    if (length) _length = *length;
    // A radius of exactly 0 counts as not given, both for storing and for deciding whether to
    // rebuild.
    const bool inner = inner_radius && *inner_radius != 0.0;
    const bool outer = outer_radius && *outer_radius != 0.0;
    if (inner) _inner_radius = *inner_radius;
    if (outer) _outer_radius = *outer_radius;
    // A colour-only call returns here and leaves the geometry as it is.
    if (!length && !inner && !outer) return;

    // The arc angle comes from the clamped fraction: length 0.25 gives π/2, and length 1.5 is
    // clamped to 1 and gives 2π.
    const double theta = std::clamp(_length, 0.0, 1.0) * 2.0 * std::numbers::pi;
    const double r = _inner_radius, R = _outer_radius;
    NdArray verts(DType::F32, {_n_cyli + _n_tip, 3});
    float* out = verts.ptr<float>();
    const float* tube = _cyli_vert.ptr<float>();
    for (int64_t i = 0; i < _n_cyli; ++i) {
        const double x = tube[3 * i], y = tube[3 * i + 1], z = tube[3 * i + 2];
        // Template z is used as the fraction along the arc and x, y as the cross-section. Template
        // (0, 1, 0.5) with r 0.1, R 1 and θ π gives ρ 1.1 at angle π/2, so (0, ~0, 1.1).
        const double rho = R + y * r;
        out[3 * i] = static_cast<float>(x * r);
        out[3 * i + 1] = static_cast<float>(rho * std::cos(z * theta));
        out[3 * i + 2] = static_cast<float>(rho * std::sin(z * theta));
    }
    // The tip sits at the arc's end (0, R cos θ, R sin θ), with θ in degrees as the fourth of the
    // six values. The scale widens the unit cone by 2r on two axes and 1.5r on the third.
    Matrix4x4 tip_pose = Matrix4x4::fromVector6d(0.0, R * std::cos(theta), R * std::sin(theta),
                                                 theta * 180.0 / std::numbers::pi, 0.0, 0.0);
    tip_pose.scale(2.0 * r, 2.0 * r, 1.5 * r);
    const NdArray tip = tip_pose * _tip_vert;
    const NdArray tip32 = tip.astype(DType::F32);
    // Tip vertices go after the tube's, the same order the offset in joinFaces assumes.
    std::copy(tip32.ptr<float>(), tip32.ptr<float>() + tip32.size(), out + 3 * _n_cyli);

    std::optional<NdArray> normals;
    // Normals come from the new vertices and the stored indices only when a non-zero length is
    // given. Otherwise nullopt is passed on.
    if (length && *length != 0.0) normals = vertex_normal(verts, _mesh->_indices->data());
    GLMeshItem::setData(verts, normals);
}

}  // namespace rova
