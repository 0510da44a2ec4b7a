// Ground grids: GLGridItem, a flat lit floor with a lattice of lines over it, and
// GLGridShadowItem, the same floor with a soft dark rim fading out around its outline. Both stand
// upright (turned 90 degrees about x: the plane lies in the parent's x-z plane, its lighting
// normal along +y) and sort before items of the default depth value. The lines are drawn without
// depth test or blending, so they show over everything drawn before the grid.
//
//   auto floor = rova::GLGridItem::create({.size = {20, 20}, .spacing = {1, 1}, .lights =
//   {light}});
//
// The geometry is fixed at construction; only the two colours change later.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/light.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class VAO;
class VBO;

// End points of the grid lines over a plane of `size` (w, h) centred on the origin, spaced
// `spacing` (dx, dy): nx = ceil((w + 0.001 dx) / dx) positions -w/2 + i dx along x, likewise
// along y; first the lines of constant x (x, y_first)-(x, y_last) in increasing x, then those of
// constant y. float32 (2 (nx + ny), 3), z = 0. A spacing of zero, of the wrong sign or not finite,
// or a grid of more than a million lines per axis, is a ValueError.
tavex::NdArray make_grid_data(std::array<double, 2> size, std::array<double, 2> spacing);
// The rim around a plane of `size`: ten positions alternating between a corner of the plane and a
// point `width` further out along both axes, once around and closed, at height z, with colours
// black at alpha 0.5 inside and alpha 0 outside. float32 (10, 3) and (10, 4).
std::pair<tavex::NdArray, tavex::NdArray> make_shadow_data(std::array<double, 2> size,
                                                           double width = 2.0, double z = -0.01);

namespace grid_item {
extern const char* const vertex_shader;
}

struct GLGridItemOptions {
    std::array<double, 2> size{1.0, 1.0};
    std::array<double, 2> spacing{1.0, 1.0};
    tavex::NdArray color = tavex::NdArray::from_vector<double>({4}, {0.78, 0.71, 0.6, 1});
    tavex::NdArray lineColor = tavex::NdArray::from_vector<double>({4}, {0.4, 0.3, 0.2, 1});
    double lineWidth = 1.0;
    double shadowWidth = 0.5;  // rim width; used by GLGridShadowItem only
    std::vector<std::shared_ptr<PointLight>> lights{};
    bool render_shadow = false;
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLGridItem : public GLGraphicsItem, public LightMixin {
public:
    static std::shared_ptr<GLGridItem> create(GLGridItemOptions options = {});
    ~GLGridItem() override;

    // make_color of the colour, used from the next paint; a rejected colour keeps the old one.
    void setColor(const tavex::NdArray& color);
    void setLineColor(const tavex::NdArray& color);
    const std::array<float, 4>& color() const { return color_; }
    const std::array<float, 4>& lineColor() const { return lineColor_; }

    void initializeGL() override;
    // Plane (triangle strip), then the lines without blending or depth test; afterwards depth test
    // and blending are on and the line width is lineWidth.
    void paint(Camera& camera) override;
    // With render_shadow the plane alone with the pass's program; otherwise no GL call at all.
    // For GLGridShadowItem the option "select" also sets the program's "label" to select_label.
    void paintWithShader(Camera& camera, Shader& shader, const PaintOptions& options) override;
    void delete_() override;

    // Plane corners (4 rows) then the line end points.
    const GLDataBlock& vertices() const { return *_vert; }
    // The label a selection pass writes for this item; the item's own label unless set.
    int64_t select_label;

protected:
    explicit GLGridItem(const GLGridItemOptions& options);
    void setMatrices(Shader& program, Camera& camera) const;
    // The lit plane-and-lines pass.
    void paintPlaneAndLines(Camera& camera);
    bool select_option_ = false;  // whether paintWithShader reads the option "select"

private:
    std::array<float, 4> color_{}, lineColor_{};
    double lineWidth_;
    bool render_shadow_;
    std::shared_ptr<GLDataBlock> _vert;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo1;
};

// The grid with a rim of width shadowWidth at z = -0.01, blended over what is drawn before it
// (drawn first in each paint, tested against depth).
class GLGridShadowItem : public GLGridItem {
public:
    static std::shared_ptr<GLGridShadowItem> create(GLGridItemOptions options = {});
    ~GLGridShadowItem() override;

    void initializeGL() override;
    // Rim, then plane and lines as GLGridItem; the plane is drawn with blending off.
    void paint(Camera& camera) override;
    void delete_() override;

    const GLDataBlock& shadowVertices() const { return *_shadow_vert; }
    const GLDataBlock& shadowColors() const { return *_shadow_color; }

protected:
    explicit GLGridShadowItem(const GLGridItemOptions& options);

private:
    std::shared_ptr<GLDataBlock> _shadow_vert, _shadow_color;
    std::unique_ptr<Shader> shadow_shader;
    std::unique_ptr<VAO> vao1;
    std::unique_ptr<VBO> vbo2;
};

}  // namespace rova
