// GLSurfacePlotItem: a height map (z map) shown as a lit, smoothly shaded triangle surface.
// The grid carries positions only; shading normals are worked out on the CPU once per map (cell
// face vectors, a 5 x 5 Gaussian blur, unit length) and sampled by the vertex stage from a float
// texture. Built for maps that change every frame: a map of the same shape rewrites the heights
// only.
//
//   auto gel = rova::GLSurfacePlotItem::create({.zmap = depth, .x_size = 1.35, .lights = {light}});
//   gel->setData(next_depth);          // any thread that is serialised with the view's paints
//
// The surface is X = x_size wide along x and X * h / w deep along y, centred on the origin, the
// map's first row at +y; a height of 1 rises X / w (one column's width).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"
#include "rova/items/surfaceGrid.h"

namespace rova {

class GLDataBlock;
class Shader;
class Texture2D;
class VAO;
class VBO;
class EBO;

namespace surface_plot_item {
extern const char* const vertex_shader;
// The normal image of a grid: per cell the sum of its two triangles' face vectors, blurred 5 x 5
// (reflect-101 border) and made unit length; (h - 1) x (w - 1) x 3 float32, row r for cell row r.
tavex::NdArray normal_image(const tavex::NdArray& vertexes, const tavex::NdArray& indices,
                            int64_t rows, int64_t cols);
}  // namespace surface_plot_item

struct GLSurfacePlotItemOptions {
    std::optional<tavex::NdArray> zmap{};
    double x_size = 10.0;
    // None (or a dictionary of no entries) gives the default material.
    MaterialArg material{};
    std::vector<std::shared_ptr<PointLight>> lights{};
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLSurfacePlotItem : public GLGraphicsItem, public LightMixin {
public:
    static std::shared_ptr<GLSurfacePlotItem> create(GLSurfacePlotItemOptions options = {});
    ~GLSurfacePlotItem() override;

    // None: nothing. Otherwise the map (copied as float32) replaces the heights, or the whole grid
    // when its shape differs; the normal texture is recomputed. Checks run before anything changes
    // (see HeightGrid::apply). No GL call.
    void setData(const std::optional<tavex::NdArray>& zmap);
    // A Material is kept itself (shared); a dictionary makes a new one; none changes nothing.
    void setMaterial(const MaterialArg& material);
    std::shared_ptr<Material> getMaterial() const { return _material; }

    void initializeGL() override;
    void updateGL();
    // Nothing at all before the first map.
    void paint(Camera& camera) override;
    // The triangles with the pass's program ("view", "proj", "model"); options are ignored.
    void paintWithShader(Camera& camera, Shader& shader, const PaintOptions& options) override;
    void delete_() override;

    double _x_size;
    const std::array<int64_t, 2>& shape() const { return grid_.shape; }
    double scale_ratio() const { return grid_.scale_ratio; }
    const std::array<double, 2>& xy_size() const { return grid_.xy_size; }
    const GLDataBlock& vertexes() const { return *_vertexes; }
    const GLDataBlock& indices() const { return *_indices; }
    Texture2D& normalTexture() const { return *_normal_texture; }

protected:
    explicit GLSurfacePlotItem(const GLSurfacePlotItemOptions& options);

private:
    void setMatrices(Shader& program, Camera& camera) const;

    HeightGrid grid_;
    std::shared_ptr<GLDataBlock> _vertexes, _indices;
    std::unique_ptr<Texture2D> _normal_texture;
    std::shared_ptr<Material> _material;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
    std::unique_ptr<EBO> ebo;
};

}  // namespace rova
