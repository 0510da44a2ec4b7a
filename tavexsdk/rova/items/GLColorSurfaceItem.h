// GLColorSurfaceItem: a height map shown as an unlit triangle surface, coloured per vertex (an
// image of the map's shape colours vertex (r, c) with pixel (r, c)) or once for the whole
// surface. No normals, lights or material: what is drawn is the colour handed in, with its alpha.
// Not drawn by shadow or depth passes.
//
//   auto surf = rova::GLColorSurfaceItem::create({.zmap = channel, .color = colour_mapped});
//
// Geometry as GLSurfacePlotItem's. Meant for the thread that paints the view.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "rova/GLGraphicsItem.h"
#include "rova/items/surfaceGrid.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class VAO;
class VBO;
class EBO;

struct GLColorSurfaceItemOptions {
    std::optional<tavex::NdArray> zmap{};
    double x_size = 10.0;
    std::optional<tavex::NdArray> color = tavex::NdArray::from_vector<double>({3}, {1, 1, 1});
    std::optional<double> opacity{};
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLColorSurfaceItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GLColorSurfaceItem> create(GLColorSurfaceItemOptions options = {});
    ~GLColorSurfaceItem() override;

    // An absent part stays. The map as GLSurfacePlotItem::setData; an opacity is kept for this
    // and later colours (it does not recolour what is stored); colours go through make_color.
    // A colour array of neither one row nor one row per vertex is a ValueError (checked against
    // the map of this call, or the stored one). Everything is checked before anything changes.
    void setData(const std::optional<tavex::NdArray>& zmap = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt,
                 std::optional<double> opacity = std::nullopt);

    void initializeGL() override;
    void updateGL();
    // Nothing before the first map.
    void paint(Camera& camera) override;
    void delete_() override;

    double _x_size;
    std::optional<double> _opacity;
    const std::array<int64_t, 2>& shape() const { return grid_.shape; }
    double scale_ratio() const { return grid_.scale_ratio; }
    const std::array<double, 2>& xy_size() const { return grid_.xy_size; }
    const GLDataBlock& vertexes() const { return *_vertexes; }
    const GLDataBlock& colors() const { return *_colors; }
    const GLDataBlock& indices() const { return *_indices; }

protected:
    explicit GLColorSurfaceItem(const GLColorSurfaceItemOptions& options);

private:
    HeightGrid grid_;
    std::shared_ptr<GLDataBlock> _vertexes, _colors, _indices;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
    std::unique_ptr<EBO> ebo;
};

}  // namespace rova
