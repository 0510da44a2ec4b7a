/*
 * Draws a grid of h by w 3D points as quadrilaterals, optionally with black edges on top. setData
 * converts and checks the input outside _lock, then changes the vertex, colour and index blocks
 * under it. initializeGL() must run before paint() to create the shader, VAO, VBO and EBO. paint()
 * then calls updateGL(), which commits pending block changes to the GPU and returns the index
 * count to draw.
 */
#include <epoxy/gl.h>

#include "rova/items/GL3DGridItem.h"

#include <algorithm>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/surfaceGrid.h"
#include "utils/errors.h"

namespace rova {

GL3DGridItem::GL3DGridItem(const GL3DGridItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      _show_edge(o.show_edge),
      _lineWidth(o.lineWidth),
      _verts(emptyBlock(tavex::DType::F32, 3)),
      _colors(emptyBlock(tavex::DType::F16, 4)),
      _inds(emptyBlock(tavex::DType::U32, 1)) {
    setGLOptions(o.glOptions);
}

GL3DGridItem::~GL3DGridItem() = default;

std::shared_ptr<GL3DGridItem> GL3DGridItem::create(GL3DGridItemOptions options) {
    // setData runs only after adopt(), on the finished item.
    auto item = adopt(std::shared_ptr<GL3DGridItem>(new GL3DGridItem(options)));
    item->setData(options.grid, options.color);
    return item;
}

void GL3DGridItem::setData(const std::optional<tavex::NdArray>& grid,
                           const std::optional<tavex::NdArray>& color) {
    // Conversions and checks outside the lock; the blocks change under it, all at once.
    std::optional<tavex::NdArray> points;
    if (grid) {
        if (grid->ndim() != 3 || grid->shape()[2] != 3)
            throw tavex::ValueError("grid must have the shape (h, w, 3)");
        // The copy keeps later changes to the caller's array out of the item.
        points = grid->astype(tavex::DType::F32).clone();
    }
    const std::optional<tavex::NdArray> colours = make_color(color);
    const std::lock_guard guard(_lock);
    // Without a new grid, colours are checked against the vertex count already held.
    const int64_t n = points ? points->shape()[0] * points->shape()[1] : _verts->count();
    if (colours) {
        // For example, a 10 x 20 grid gives n = 200, so 800 colour values (200 rows) or 4 values
        // (1 row) pass, and 400 values fail.
        const int64_t rows = static_cast<int64_t>(colours->size()) / 4;
        if (rows != 1 && rows != n)
            throw tavex::ValueError("colors must be one colour or one per grid point");
    }
    if (points) {
        const std::array<int64_t, 2> shape{points->shape()[0], points->shape()[1]};
        // With the same shape, the old quadrilateral indices still fit and only the positions are
        // replaced.
        if (shape != _shape) {
            // The quadrilaterals follow the grid's rows and columns, not only its point count.
            auto [verts, quads] = grid3d(*points);
            _verts->set_data(verts);
            _inds->set_data(quads);
            _shape = shape;
        } else {
            // An h x w x 3 grid becomes n rows of x, y, z, in the row order grid3d uses.
            _verts->set_data(points->reshape({n, 3}));
        }
    }
    if (colours) _colors->set_data(colours);
}

void GL3DGridItem::initializeGL() {
    const std::lock_guard guard(_lock);
    shader =
        std::make_unique<Shader>(item_gl::colour_vertex_shader, item_gl::unlit_fragment_shader);
    vao = std::make_unique<VAO>();
    // While the VAO is bound it records the attribute pointers and the element buffer set up
    // below.
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_verts, _colors},
                                VBOOptions{.expandable = true});
    // Positions go to location 0 and colours to location 1, the layout the colour vertex shader
    // reads.
    vbo->setAttrPointer({0, 1}, AttrIds{0, 1});
    ebo = std::make_unique<EBO>(_inds);
}

int64_t GL3DGridItem::updateGL() {
    item_gl::requireObjects(*this, shader && vao && vbo && ebo);
    const std::lock_guard guard(_lock);
    vbo->commit();
    ebo->commit();
    // The committed count matches what is on the GPU, even if setData has queued another grid
    // since.
    return _inds->commited_count();
}

void GL3DGridItem::paint(Camera& camera) {
    {
        const std::lock_guard guard(_lock);
        // The lock is released before updateGL() takes it again.
        if (_verts->count() == 0) return;
    }
    const int64_t count = updateGL();
    setupGLState();
    glLineWidth(static_cast<GLfloat>(_lineWidth));
    shader->set_uniform("view", camera.get_view_matrix(), "mat4");
    shader->set_uniform("proj", camera.get_proj_matrix(), "mat4");
    shader->set_uniform("model", model_matrix(), "mat4");
    shader->with([&](Shader&) {
        const VAO::Scope bound = vao->scope();
        const auto n = static_cast<GLsizei>(count);
        // Per-point colours of an earlier grid of another size are not read past their end.
        guardAttribute(*_colors, 1, _verts->commited_count(), {1, 1, 1, 1});
        glDrawElements(GL_QUADS, n, GL_UNSIGNED_INT, nullptr);
        // The second pass draws the same quadrilaterals as outlines.
        if (!_show_edge) return;
        const GLfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        // With the colour array off, location 1 reads the constant black set on the next line.
        glDisableVertexAttribArray(1);
        glVertexAttrib4fv(1, black);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        glEnable(GL_POLYGON_OFFSET_LINE);
        // Pulls the lines toward the viewer so they win the depth test against the filled faces;
        // the depth mask keeps them from writing depth.
        glPolygonOffset(-1.0f, -1.0f);
        glDepthMask(GL_FALSE);
        glDrawElements(GL_QUADS, n, GL_UNSIGNED_INT, nullptr);
        // Puts fill mode, offset and depth writes back for the items drawn after this one.
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glDisable(GL_POLYGON_OFFSET_LINE);
        glDepthMask(GL_TRUE);
    });
}

void GL3DGridItem::delete_() {
    item_gl::deleteProgramAndVertexObjects(shader, vao, vbo, ebo);
    GLGraphicsItem::delete_();
}

}  // namespace rova
