// GL3DGridItem: a grid of 3-D points (h, w, 3) drawn as filled quadrilaterals, one per cell, in
// one colour or a colour per point, with the cell outlines drawn over them in black.
//
//   auto grid = rova::GL3DGridItem::create({.grid = points});   // points (h, w, 3)
//   grid->setData(next_points, colours);                        // from any thread
//
// setData may run on a data thread while the view paints: the item's lock keeps a grid's points
// and quadrilaterals together, and a paint draws only what it uploaded.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "rova/GLGraphicsItem.h"
#include "utils/value/ndarray.h"

namespace rova {

class GLDataBlock;
class Shader;
class VAO;
class VBO;
class EBO;

struct GL3DGridItemOptions {
    std::optional<tavex::NdArray> grid{};
    std::optional<tavex::NdArray> color = tavex::NdArray::from_vector<double>({4}, {1, 1, 1, 1});
    double lineWidth = 2.0;
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
    bool show_edge = true;
};

class GL3DGridItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GL3DGridItem> create(GL3DGridItemOptions options = {});
    ~GL3DGridItem() override;

    // An absent part stays. A grid must be (h, w, 3) (ValueError otherwise); a grid of a new shape
    // rebuilds the quadrilaterals, one of the same shape moves the points only. Colours go through
    // make_color and must be one colour or one per point (ValueError). Both are checked before
    // anything changes.
    void setData(const std::optional<tavex::NdArray>& grid = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);

    void initializeGL() override;
    // Uploads pending blocks and returns the index count uploaded with them.
    int64_t updateGL();
    // The quadrilaterals filled, then (with show_edge) outlined in black, offset towards the viewer
    // without depth writes; afterwards fill mode, line offset off and depth writes on.
    void paint(Camera& camera) override;
    void delete_() override;

    const std::array<int64_t, 2>& shape() const { return _shape; }
    const GLDataBlock& points() const { return *_verts; }
    const GLDataBlock& colors() const { return *_colors; }
    const GLDataBlock& quads() const { return *_inds; }

protected:
    explicit GL3DGridItem(const GL3DGridItemOptions& options);

private:
    bool _show_edge;
    double _lineWidth;
    std::array<int64_t, 2> _shape{0, 0};
    std::shared_ptr<GLDataBlock> _verts, _colors, _inds;
    mutable std::mutex _lock;
    std::unique_ptr<Shader> shader;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
    std::unique_ptr<EBO> ebo;
};

}  // namespace rova
