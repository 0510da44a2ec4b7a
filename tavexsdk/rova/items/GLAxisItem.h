// GLAxisItem: the axis gizmo. Three lines from the origin along +x, +y and +z (red, green, blue),
// each ending in a cone tip of its colour.
//
// Ordinary mode: an item of the scene, drawn in its parent's frame with the view's camera (a robot
// link shows its frame with one). Corner mode (fix_to_corner): an orientation indicator pinned to
// `corner_pos` of the viewport (normalised device coordinates); it turns with the camera but does
// not move or grow when the camera pans or zooms, and nothing drawn before it hides it (its state
// set ends by clearing the depth buffer, and its depth value 1000 draws it late). Corner mode needs
// the item to be in a view that offers deviceRatio (ViewMetrics).
//
//   auto gizmo = rova::GLAxisItem::create({.fix_to_corner = true});
#pragma once

#include <array>
#include <memory>
#include <span>

#include "rova/GLGraphicsItem.h"
#include "rova/transform3d.h"

namespace rova {

class EBO;
class GLDataBlock;
class Shader;
class VAO;
class VBO;

struct GLAxisItemOptions {
    Vector3 size = Vector3(1.0, 1.0, 1.0);  // axis lengths
    double width = 2;                       // line width in pixels; also scales the tips
    double tip_size = 1;
    GLOptionsArg glOptions = std::string("opaque");
    bool fix_to_corner = false;
    std::array<double, 2> corner_pos{0.75, 0.75};
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLAxisItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GLAxisItem> create(GLAxisItemOptions options = {});
    ~GLAxisItem() override;

    // A component left absent keeps its value. The lines and the tips follow at the next paint.
    void setSize(std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt,
                 std::optional<double> z = std::nullopt);
    // The stored lengths themselves: writing them changes the drawn lines at the next paint.
    std::span<float, 3> size() { return size_.xyz(); }
    double width() const { return width_; }
    const std::array<double, 3>& corner_pos() const { return _corner_pos; }

    // The projection x view the item is drawn with: the camera's in ordinary mode; in corner mode
    // a 20-degree perspective of the view's aspect ratio with the camera's rotation and the eye
    // placed so that the origin lands on the corner point at depth 0.96. Corner mode fails
    // (RuntimeError) outside a view, and with a view whose ratio is not a positive number.
    Matrix4x4 proj_view_matrix(Camera& camera) const;

    // The three tips' placement rows (column-major matrices), for reading.
    const GLDataBlock& transforms() const { return *_transforms; }

    void initializeGL() override;
    // Lines, then the three tips in one instanced draw with back faces culled; afterwards face
    // culling is off and the line width is the item's.
    void paint(Camera& camera) override;
    void delete_() override;

protected:
    explicit GLAxisItem(const GLAxisItemOptions& options);

private:
    tavex::NdArray tipPlacements() const;

    Vector3 size_;
    double width_;
    bool fix_to_corner_;
    std::array<double, 3> _corner_pos;
    std::shared_ptr<GLDataBlock> _verts, _colors, _cone_verts, _cone_colors, _cone_inds,
        _transforms;
    std::unique_ptr<Shader> shader, shader_cone;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
    std::unique_ptr<EBO> ebo;
};

}  // namespace rova
