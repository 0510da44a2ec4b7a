/*
 * Draws a point cloud. F16 positions in rows of three and F32 colours in rows of four sit in two
 * blocks, which one expandable dynamic buffer feeds to attributes 0 and 1. setData checks and
 * converts the input on the CPU side; initializeGL makes the program, the vertex array and the
 * buffer; paint commits pending rows and issues one GL_POINTS draw. The auto_size uniform picks a
 * fixed point size or one that shrinks with clip-space z.
 */
#include <epoxy/gl.h>

#include "rova/items/GLScatterPlotItem.h"

#include <algorithm>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

namespace {

// Example: size 2 at clip z 50 gives 100 * 2 / 50 = 4 pixels with auto_size, and 20 pixels without
// it.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec4 iColor;
uniform float size;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
uniform bool auto_size;
out vec4 oColor;
void main() {
    gl_Position = proj * view * model * vec4(iPos, 1.0);
    if (auto_size) {
        // On or behind the eye a point has no size.
        float distance = gl_Position.z;
        gl_PointSize = distance > 0.0 ? 100.0 * size / distance : 0.0;
    } else {
        gl_PointSize = 10.0 * size;
    }
    oColor = iColor;
}
)";

const char* const fragment_shader = R"(
#version 330 core
in vec4 oColor;
out vec4 FragColor;
void main() {
    FragColor = oColor;
}
)";

}  // namespace

GLScatterPlotItem::GLScatterPlotItem(const GLScatterPlotItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      _pos(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F16, .layout = 3})),
      _color(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = 4})),
      _auto_size(o.auto_size) {
    setGLOptions(o.glOptions);
}

GLScatterPlotItem::~GLScatterPlotItem() = default;

std::shared_ptr<GLScatterPlotItem> GLScatterPlotItem::create(GLScatterPlotItemOptions options) {
    auto item = adopt(std::shared_ptr<GLScatterPlotItem>(new GLScatterPlotItem(options)));
    // create runs the same checks as setData, so bad initial data makes create throw.
    item->setData(options.pos, options.color, options.size);
    return item;
}

void GLScatterPlotItem::setData(const std::optional<tavex::NdArray>& pos,
                                const std::optional<tavex::NdArray>& color,
                                std::optional<double> size) {
    // Only the element count is checked: a 2-by-3 array and a flat array of 6 numbers both pass as
    // two points, while 7 numbers fail.
    if (pos && pos->size() % 3 != 0) throw tavex::ValueError("positions are rows of three numbers");
    // The width check below applies to make_color's output, not to the colours as given.
    std::optional<tavex::NdArray> colours = make_color(color);
    if (colours) {
        if (colours->shape().back() != 4) throw tavex::ValueError("colours are RGB or RGBA rows");
        colours = colours->astype(tavex::DType::F32);
    }
    // Nothing is stored until both checks pass, so a failing call leaves positions, colours and
    // size as they were.
    _pos->set_data(pos);
    _color->set_data(colours);
    if (size) _size = static_cast<float>(*size);
}

void GLScatterPlotItem::initializeGL() {
    shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_pos, _color},
                                VBOOptions{.expandable = true, .usage = GL_DYNAMIC_DRAW});
    vbo->setAttrPointer({0, 1}, AttrIds{0, 1});
}

void GLScatterPlotItem::updateGL() { vbo->commit(); }

void GLScatterPlotItem::paint(Camera& camera) {
    // An empty position block draws nothing and returns before the GL objects are checked.
    if (_pos->used_size() == 0) return;
    item_gl::requireObjects(*this, shader && vao && vbo);
    updateGL();
    int64_t points = _pos->commited_count();
    const int64_t colours = _color->commited_count();
    // Example: 100 points with 40 colour rows draw 40; with one colour row or none, all 100 are
    // drawn.
    if (colours > 1) points = std::min(points, colours);
    setupGLState();
    // Program point size lets gl_PointSize from the vertex stage take effect; these enables stay
    // on after the draw.
    glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
    glEnable(GL_POINT_SMOOTH);
    glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
    shader->with([&](Shader& in_use) {
        const VAO::Scope bound = vao->scope();
        in_use.set_uniform("size", _size, "float");
        in_use.set_uniform("view", camera.get_view_matrix(), "mat4");
        in_use.set_uniform("proj", camera.get_proj_matrix(), "mat4");
        in_use.set_uniform("model", model_matrix(), "mat4");
        in_use.set_uniform("auto_size", _auto_size, "bool");
        // Constant colours are context state: set again for this draw.
        if (colours == 0) {
            // With no colours, attribute 1 reads the generic value, opaque white, for every point.
            glDisableVertexAttribArray(1);
            glVertexAttrib4f(1, 1.0f, 1.0f, 1.0f, 1.0f);
        } else if (colours == 1) {
            vbo->setAttrPointer({1}, AttrIds{1});
        }
        glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(points));
    });
}

void GLScatterPlotItem::delete_() {
    // The program, vertex array and buffer are freed in one call before the base item's delete_
    // runs.
    item_gl::deleteProgramAndVertexObjects(shader, vao, vbo);
    GLGraphicsItem::delete_();
}

}  // namespace rova
