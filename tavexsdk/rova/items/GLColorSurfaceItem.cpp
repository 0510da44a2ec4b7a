/*
 * Shows a height map as an unlit, indexed triangle surface, coloured once or per vertex through
 * make_color. setData checks the colour count first, then has the grid rebuild the vertex and
 * index blocks and stores the colours. initializeGL, which must run before any paint, makes the
 * program, a growable dynamic VBO over vertices and colours, and an EBO over the indices. Each
 * paint commits pending block data through updateGL, then draws the indexed triangles.
 */
#include <epoxy/gl.h>

#include "rova/items/GLColorSurfaceItem.h"

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/surfaceGrid.h"
#include "utils/errors.h"

namespace rova {

GLColorSurfaceItem::GLColorSurfaceItem(const GLColorSurfaceItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      _x_size(o.x_size),
      _opacity(o.opacity),
      _vertexes(emptyBlock(tavex::DType::F32, 3)),
      _colors(emptyBlock(tavex::DType::F16, 4)),
      _indices(emptyBlock(tavex::DType::U32, 3)) {
    setGLOptions(o.glOptions);
}

GLColorSurfaceItem::~GLColorSurfaceItem() = default;

std::shared_ptr<GLColorSurfaceItem> GLColorSurfaceItem::create(GLColorSurfaceItemOptions options) {
    auto item = adopt(std::shared_ptr<GLColorSurfaceItem>(new GLColorSurfaceItem(options)));
    item->setData(options.zmap, options.color, options.opacity);
    return item;
}

void GLColorSurfaceItem::setData(const std::optional<tavex::NdArray>& zmap,
                                 const std::optional<tavex::NdArray>& color,
                                 std::optional<double> opacity) {
    // This call's opacity wins, else the stored one, so a colour given later still takes an
    // earlier opacity.
    const std::optional<double> alpha = opacity ? opacity : _opacity;
    const std::optional<tavex::NdArray> colours = color ? make_color(color, alpha) : std::nullopt;
    if (colours) {
        // make_color gives RGBA rows, hence size / 4. For a 30×40 map (1200 points), 1 or 1200
        // rows pass and 600 rows throw.
        const int64_t rows = static_cast<int64_t>(colours->size()) / 4;
        const int64_t points =
            zmap && zmap->ndim() == 2 ? zmap->shape()[0] * zmap->shape()[1] : _vertexes->count();
        // A draw must never read past the stored colours: one colour, or one per vertex.
        if (rows != 1 && rows != points)
            throw tavex::ValueError("colors must be one colour or one per vertex");
    }
    // Every change comes after the check, so a call that throws leaves the map, opacity and
    // colours untouched.
    if (zmap) grid_.apply(*zmap, _x_size, *_vertexes, *_indices);
    if (opacity) _opacity = opacity;
    if (colours) _colors->set_data(colours);
}

void GLColorSurfaceItem::initializeGL() {
    shader =
        std::make_unique<Shader>(item_gl::colour_vertex_shader, item_gl::unlit_fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    // Expandable and dynamic, so a later, larger map can grow the buffer rather than needing a new
    // one.
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vertexes, _colors},
                                VBOOptions{.expandable = true, .usage = GL_DYNAMIC_DRAW});
    vbo->setAttrPointer({0, 1}, AttrIds{0, 1});
    ebo = std::make_unique<EBO>(_indices);
}

void GLColorSurfaceItem::updateGL() {
    item_gl::requireObjects(*this, shader && vao && vbo && ebo);
    vbo->commit();
    ebo->commit();
}

void GLColorSurfaceItem::paint(Camera& camera) {
    // Returns before updateGL, so nothing is required of the GL objects until a map has been
    // applied.
    if (grid_.shape[0] == 0) return;
    updateGL();
    setupGLState();
    shader->set_uniform("view", camera.get_view_matrix(), "mat4");
    shader->set_uniform("proj", camera.get_proj_matrix(), "mat4");
    shader->set_uniform("model", model_matrix(), "mat4");
    shader->with([&](Shader&) {
        const VAO::Scope bound = vao->scope();
        // Ties colour attribute 1 to the committed vertex count, with opaque white as its fallback
        // value.
        guardAttribute(*_colors, 1, _vertexes->commited_count(), {1, 1, 1, 1});
        // The EBO's size is used as the number of indices drawn.
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()), GL_UNSIGNED_INT, nullptr);
    });
}

void GLColorSurfaceItem::delete_() {
    item_gl::deleteProgramAndVertexObjects(shader, vao, vbo, ebo);
    GLGraphicsItem::delete_();
}

}  // namespace rova
