/*
 * Holds the arrow data in blocks guarded by _lock and draws it in two passes. setData and addData
 * turn points into float32 rows of three and derive a 16-float pose per arrow with
 * direction_matrixs before storing them. initializeGL builds the two shaders, one VAO, the cone's
 * vertex and index buffers and an expandable shaft buffer over the start, end, colour and pose
 * blocks; it must run before a paint that has rows, since paint checks for these objects. paint
 * commits pending blocks under the lock, counts the committed rows, then draws the shafts as
 * points widened into lines and the tips as cone instances placed by the same pose rows.
 */
#include <epoxy/gl.h>

#include "rova/items/GLArrowPlotItem.h"

#include <algorithm>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

namespace {

const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 stPos;
layout (location = 1) in vec3 endPos;
layout (location = 2) in vec4 aColor;
out V_OUT {
    vec4 endPos;
    vec4 color;
} v_out;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
void main() {
    mat4 matrix = proj * view * model;
    gl_Position = matrix * vec4(stPos, 1.0);
    v_out.endPos = matrix * vec4(endPos, 1.0);
    v_out.color = aColor;
}
)";

// Each input point becomes one two-vertex line strip, from the projected start to the end point
// that the vertex shader projected, both in the arrow's colour.
const char* const geometry_shader = R"(
#version 330 core
layout (points) in;
layout (line_strip, max_vertices = 2) out;
in V_OUT {
    vec4 endPos;
    vec4 color;
} gs_in[];
out vec4 oColor;
void main() {
    oColor = gs_in[0].color;
    gl_Position = gl_in[0].gl_Position;
    EmitVertex();
    oColor = gs_in[0].color;
    gl_Position = gs_in[0].endPos;
    EmitVertex();
    EndPrimitive();
}
)";

// The cone vertex is read at location 7 and the per-instance pose columns at 3 to 6. RGB is scaled
// by 0.9 and alpha is left as it is.
const char* const vertex_shader_cone = R"(
#version 330 core
layout (location = 7) in vec3 iPos;
layout (location = 2) in vec4 aColor;
layout (location = 3) in vec4 row1;
layout (location = 4) in vec4 row2;
layout (location = 5) in vec4 row3;
layout (location = 6) in vec4 row4;
out vec4 oColor;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
void main() {
    mat4 transform = mat4(row1, row2, row3, row4);
    gl_Position = proj * view * model * transform * vec4(iPos, 1.0);
    oColor = aColor * vec4(0.9, 0.9, 0.9, 1.0);
}
)";

using tavex::DType;
using tavex::NdArray;

// Creates an empty block; rows arrive later through set_data or add_data.
std::shared_ptr<GLDataBlock> block(DType dtype, IntOrList layout) {
    return std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = dtype, .layout = std::move(layout)});
}

// Points as float32 rows of three (ValueError when the values do not make whole points).
NdArray points(const NdArray& a) {
    // Any shape is accepted if the count divides by 3: a (3,) array is one point, 6 values are
    // two, and 7 values throw.
    if (a.size() % 3 != 0) throw tavex::ValueError("points are rows of three numbers");
    return a.astype(DType::F32).reshape({static_cast<int64_t>(a.size()) / 3, 3});
}

void requireSameSize(int64_t starts, int64_t ends) {
    TAVEX_ASSERT(starts == ends, "start_pos and end_pos must have the same size");
}

NdArray posesOf(const NdArray& starts, const NdArray& ends) {
    // With no starts, an empty (0, 16) pose array is returned without calling direction_matrixs,
    // so emptied positions also empty the poses.
    if (starts.shape()[0] == 0) return NdArray(DType::F32, {0, 16});
    const NdArray p = direction_matrixs(starts, ends).first;
    // Each 4x4 pose is flattened to one 16-float row, matching the {4, 4, 4, 4} layout of
    // _transform.
    return p.reshape({p.shape()[0], 16});
}

}  // namespace

GLArrowPlotItem::GLArrowPlotItem(const GLArrowPlotItemOptions& o)
    : GLGraphicsItem(o.parentItem), _width(o.width) {
    setGLOptions(o.glOptions);
    // The tip scales with width. Width 2 and tip_size {0.1, 0.2} give radius 0.2 and height 0.4,
    // and the loop then shifts every vertex by tip_pos along z.
    MeshArrays tip = cone(o.tip_size[0] * o.width, o.tip_size[1] * o.width);
    float* v = tip.verts.ptr<float>();
    for (int64_t i = 0; i < tip.verts.shape()[0]; ++i)
        v[i * 3 + 2] = static_cast<float>(v[i * 3 + 2] + o.tip_pos);
    _cone_vert = block(DType::F32, 3);
    _cone_vert->set_data(tip.verts);
    _cone_ind = block(DType::U32, 1);
    // Faces are flattened into a single index column for the U32 block of layout 1.
    _cone_ind->set_data(tip.faces.reshape({static_cast<int64_t>(tip.faces.size())}));
    _st_pos = block(DType::F32, 3);
    _ed_pos = block(DType::F32, 3);
    _color = block(DType::F16, 4);
    _transform = block(DType::F32, IntOrList{4, 4, 4, 4});
}

GLArrowPlotItem::~GLArrowPlotItem() = default;

std::shared_ptr<GLArrowPlotItem> GLArrowPlotItem::create(GLArrowPlotItemOptions options) {
    auto item = adopt(std::shared_ptr<GLArrowPlotItem>(new GLArrowPlotItem(options)));
    item->setData(options.start_pos, options.end_pos, options.color);
    return item;
}

void GLArrowPlotItem::setData(const std::optional<NdArray>& start_pos,
                              const std::optional<NdArray>& end_pos,
                              const std::optional<NdArray>& color) {
    // Everything is checked and converted before the first block changes.
    const std::optional<NdArray> colours = make_color(color);
    const std::lock_guard<std::mutex> hold(_lock);
    // An absent half falls back to the stored rows, so new starts alone are paired with the old
    // ends and must match their count.
    const NdArray starts = start_pos ? points(*start_pos) : _st_pos->data();
    const NdArray ends = end_pos ? points(*end_pos) : _ed_pos->data();
    const bool moved = start_pos || end_pos;
    std::optional<NdArray> poses;
    // Poses are recomputed only when a position is given; a colour-only call keeps them.
    if (moved) {
        requireSameSize(starts.shape()[0], ends.shape()[0]);
        poses = posesOf(starts, ends);
    }
    if (start_pos) _st_pos->set_data(starts);
    if (end_pos) _ed_pos->set_data(ends);
    _color->set_data(colours);
    if (poses) _transform->set_data(*poses);
}

void GLArrowPlotItem::addData(const std::optional<NdArray>& start_pos,
                              const std::optional<NdArray>& end_pos,
                              const std::optional<NdArray>& color) {
    // An absent half becomes zero rows, so starts given without ends fail the size check unless
    // they are empty.
    const NdArray starts = start_pos ? points(*start_pos) : NdArray(DType::F32, {0, 3});
    const NdArray ends = end_pos ? points(*end_pos) : NdArray(DType::F32, {0, 3});
    requireSameSize(starts.shape()[0], ends.shape()[0]);
    // Appended colours bypass make_color; the only check is that their value count is a multiple
    // of four.
    if (color && color->size() % 4 != 0)
        throw tavex::ValueError("added colours are RGBA rows of four numbers");
    // Poses are computed before the lock is taken, and every check has passed by now, so the four
    // appends run only after all input is known to be valid.
    const NdArray poses = posesOf(starts, ends);
    const std::lock_guard<std::mutex> hold(_lock);
    _st_pos->add_data(starts);
    _ed_pos->add_data(ends);
    if (color) _color->add_data(*color);
    _transform->add_data(poses);
}

std::array<int64_t, 4> GLArrowPlotItem::rows() const {
    const std::lock_guard<std::mutex> hold(_lock);
    // The counts can differ, for example a single colour row against many arrows, which is why
    // paint takes a minimum.
    return {_st_pos->count(), _ed_pos->count(), _transform->count(), _color->count()};
}

NdArray GLArrowPlotItem::poses() const {
    const std::lock_guard<std::mutex> hold(_lock);
    return _transform->data().clone();
}

void GLArrowPlotItem::initializeGL() {
    shader =
        std::make_unique<Shader>(vertex_shader, item_gl::unlit_fragment_shader, geometry_shader);
    shader_cone = std::make_unique<Shader>(vertex_shader_cone, item_gl::unlit_fragment_shader);
    vao = std::make_unique<VAO>();
    // The VAO is bound while attribute pointers are set, so they are recorded into this VAO.
    const VAO::Scope bound = vao->scope();
    const std::lock_guard<std::mutex> hold(_lock);
    ebo_cone = std::make_unique<EBO>(_cone_ind);
    vbo_cone = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_cone_vert},
                                     VBOOptions{.usage = GL_STATIC_DRAW});
    // Cone vertex block 0 feeds attribute 7 with divisor 0, one value per vertex.
    vbo_cone->setAttrPointer({0}, AttrIds{7}, IntOrList{0});
    vbo_shaft = std::make_unique<VBO>(
        std::vector<std::shared_ptr<GLDataBlock>>{_st_pos, _ed_pos, _color, _transform},
        VBOOptions{.expandable = true, .usage = GL_DYNAMIC_DRAW});
    // Start to 0, end to 1, colour to 2, and pose to 3 to 6, with per-instance divisors for colour
    // and pose; paint sets these again before each draw.
    vbo_shaft->setAttrPointer({0, 1, 2, 3}, AttrIds{0, 1, 2, IntOrList{3, 4, 5, 6}},
                              IntOrList{0, 0, 1, 1});
}

void GLArrowPlotItem::updateGL() {
    const std::lock_guard<std::mutex> hold(_lock);
    vbo_cone->commit();
    ebo_cone->commit();
    vbo_shaft->commit();
}

void GLArrowPlotItem::paint(Camera& camera) {
    {
        const std::lock_guard<std::mutex> hold(_lock);
        // An item without start rows returns before any GL object is needed and leaves drawn_ at
        // its last value.
        if (_st_pos->used_size() == 0) return;
    }
    item_gl::requireObjects(*this, shader && shader_cone && vao && vbo_shaft);
    int64_t arrows = 0, colours = 0;
    {
        // Upload, and read what the GL buffers now hold before another thread changes the rows.
        const std::lock_guard<std::mutex> hold(_lock);
        vbo_cone->commit();
        ebo_cone->commit();
        vbo_shaft->commit();
        // Only uploaded rows are counted. For example, 5 starts, 5 ends and 4 poses draw 4 arrows.
        arrows = std::min(
            {_st_pos->commited_count(), _ed_pos->commited_count(), _transform->commited_count()});
        colours = _color->commited_count();
    }
    // A single colour row does not cap the count, but more than one does: 4 arrows with 3 colours
    // draw 3.
    if (colours > 1) arrows = std::min(arrows, colours);
    drawn_ = arrows;
    if (arrows == 0) return;
    setupGLState();
    glLineWidth(static_cast<GLfloat>(_width));
    const VAO::Scope bound = vao->scope();
    // Constant attribute values are context state: set them again for this item's draw.
    auto colourAttribute = [&](int divisor) {
        if (colours == 0) {
            glDisableVertexAttribArray(2);
            glVertexAttrib4f(2, 1.0f, 1.0f, 1.0f, 1.0f);
        } else {
            // Shafts use divisor 0 because each arrow is one point vertex; tips use divisor 1
            // because colour is per cone instance.
            vbo_shaft->setAttrPointer({2}, AttrIds{2}, IntOrList{divisor});
        }
    };
    vbo_shaft->setAttrPointer({0, 1, 3}, AttrIds{0, 1, IntOrList{3, 4, 5, 6}}, IntOrList{0, 0, 1});
    const Matrix4x4 view = camera.get_view_matrix(), proj = camera.get_proj_matrix();
    shader->with([&](Shader& shafts) {
        shafts.set_uniform("view", view, "mat4");
        shafts.set_uniform("proj", proj, "mat4");
        shafts.set_uniform("model", model_matrix(), "mat4");
        colourAttribute(0);
        // One point per arrow; the geometry shader widens each into a line of the width set above.
        glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(arrows));
    });
    shader_cone->with([&](Shader& tips) {
        tips.set_uniform("view", view, "mat4");
        tips.set_uniform("proj", proj, "mat4");
        tips.set_uniform("model", model_matrix(), "mat4");
        colourAttribute(1);
        // Every instance draws the full cone index list, and instance i reads pose row i through
        // divisor 1.
        glDrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(ebo_cone->size()),
                                GL_UNSIGNED_INT, nullptr, static_cast<GLsizei>(arrows));
    });
}

void GLArrowPlotItem::delete_() {
    if (shader) shader->delete_();
    if (shader_cone) shader_cone->delete_();
    deleteVertexObjects(vao.get(), {vbo_cone.get(), vbo_shaft.get(), ebo_cone.get()});
    // The pointers are reset after the GL objects are deleted, so a later paint with rows fails in
    // requireObjects until initializeGL runs again.
    shader.reset();
    shader_cone.reset();
    vbo_cone.reset();
    vbo_shaft.reset();
    ebo_cone.reset();
    vao.reset();
    GLGraphicsItem::delete_();
}

}  // namespace rova
