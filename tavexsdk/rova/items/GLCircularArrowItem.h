// GLCircularArrowItem: a curved arrow showing a rotation or torque as a fraction of a full turn: a
// tube of radius inner_radius bent along an arc of radius outer_radius about the x axis (from
// (0, R, 0) turning towards +z), ending in a cone pointing onward along the arc.
//
//   auto torque = rova::GLCircularArrowItem::create({.length = 0.25, .color = {1, 0, 0}});
//   torque->setData(0.5);                 // half a turn; geometry rebuilt on the CPU
//
// The geometry is rebuilt from two fixed templates (a unit tube and a unit cone) whenever a length
// or a non-zero radius is given; the triangle list never changes. Drawing is GLMeshItem's.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "rova/items/GLMeshItem.h"

namespace rova {

struct GLCircularArrowItemOptions {
    double length = 1;  // fraction of a full turn, clipped to [0, 1] when built
    double inner_radius = 0.1;
    double outer_radius = 1;
    int rings = 20;  // bands of the tube along the arc
    int sides = 10;  // vertices around the tube and the tip's base
    std::vector<double> color = {0.6, 0.2, 0.2};
    std::vector<std::shared_ptr<PointLight>> lights{};
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLCircularArrowItem : public GLMeshItem {
public:
    static std::shared_ptr<GLCircularArrowItem> create(GLCircularArrowItemOptions options = {});

    // Colour (three values): material diffuse 0.6 c, ambient 0.4 c, specular 0.2 c. A radius of 0
    // is ignored. The geometry is rebuilt when a length or a radius is given; normals only with a
    // non-zero length (otherwise the previous ones stay).
    void setData(std::optional<double> length = std::nullopt,
                 const std::optional<std::vector<double>>& color = std::nullopt,
                 std::optional<double> inner_radius = std::nullopt,
                 std::optional<double> outer_radius = std::nullopt);

    double length() const { return _length; }
    double inner_radius() const { return _inner_radius; }
    double outer_radius() const { return _outer_radius; }
    int64_t n_cyli() const { return _n_cyli; }
    int64_t n_tip() const { return _n_tip; }

protected:
    explicit GLCircularArrowItem(const GLCircularArrowItemOptions& options,
                                 const tavex::NdArray& indices, MeshArrays tube, MeshArrays tip);

private:
    double _length, _inner_radius, _outer_radius;
    tavex::NdArray _cyli_vert, _tip_vert;
    int64_t _n_cyli, _n_tip;
};

}  // namespace rova
