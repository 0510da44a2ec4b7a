/*
 * Builds the gizmo's fixed geometry as data blocks in the constructor: six line vertices with
 * their colours, one cone mesh, a colour per tip and three tip placements. initializeGL puts all
 * of it behind one VAO and VBO plus the cone index buffer, and must come before paint, which
 * checks for these objects. paint gets its projection-view from proj_view_matrix, draws the three
 * lines, then draws the three tips in one instanced call. Line lengths reach the shader as a
 * uniform; setSize rewrites only the tip placements, which are uploaded by the next paint's
 * commit.
 */
#include <epoxy/gl.h>

#include "rova/items/GLAxisItem.h"

#include <cmath>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/viewMetrics.h"
#include "utils/errors.h"

namespace rova {

namespace {

// The line vertices stay unit length and sizev3 stretches them, so resizing needs no vertex
// upload. The "view" uniform carries projection times view.
const char* const vertex_shader = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
uniform vec3 sizev3;
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec3 iColor;
out vec3 oColor;
void main() {
    gl_Position = view * model * vec4(iPos * sizev3, 1.0);
    oColor = iColor;
}
)";

// Per-instance tip placement columns arrive at locations 4 to 7, and each tip's colour at location
// 3.
const char* const vertex_shader_cone = R"(
#version 330 core
uniform mat4 model;
uniform mat4 view;
layout (location = 2) in vec3 iPos;
layout (location = 3) in vec3 iColor;
layout (location = 4) in vec4 row1;
layout (location = 5) in vec4 row2;
layout (location = 6) in vec4 row3;
layout (location = 7) in vec4 row4;
out vec3 oColor;
void main() {
    mat4 transform = mat4(row1, row2, row3, row4);
    gl_Position = view * model * transform * vec4(iPos, 1.0);
    oColor = iColor;
}
)";

// Alpha is always 1, so the gizmo is drawn opaque whatever the colour inputs.
const char* const fragment_shader = R"(
#version 330 core
in vec3 oColor;
out vec4 fragColor;
void main() {
    fragColor = vec4(oColor, 1.0);
}
)";

std::shared_ptr<GLDataBlock> block(tavex::DType dtype, IntOrList layout, tavex::NdArray data) {
    return std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = dtype, .layout = std::move(layout), .data = std::move(data)});
}

}  // namespace

GLAxisItem::GLAxisItem(const GLAxisItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      size_(o.size.copy()),
      width_(o.width),
      fix_to_corner_(o.fix_to_corner),
      _corner_pos{o.corner_pos[0], o.corner_pos[1], 0.96} {
    setGLOptions(o.glOptions);
    if (fix_to_corner_) {
        // Appended to the item's own copy: nothing drawn earlier can hide the gizmo.
        updateGLOptions({{GLOptionKey("glClear"), GLOptionValue{GLArg(GL_DEPTH_BUFFER_BIT)}}});
        setDepthValue(1000);
    }
    using tavex::DType;
    using tavex::NdArray;
    // Six vertices make three lines, each from the origin to one unit axis end.
    _verts = block(DType::F32, 3,
                   NdArray::from_vector<float>(
                       {6, 3}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
    // Each line's colour is repeated at both of its ends, so every line is one solid colour.
    _colors = block(DType::F16, 3,
                    NdArray::from_vector<float>(
                        {6, 3}, {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1}));
    // Tip size follows width and tip_size: width 2 and tip_size 1 give radius 0.12 and height 0.3.
    const MeshArrays tip = cone(0.06 * o.width * o.tip_size, 0.15 * o.width * o.tip_size);
    _cone_verts = block(DType::F32, 3, tip.verts);
    _cone_colors =
        block(DType::F16, 3, NdArray::from_vector<float>({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    _cone_inds = block(DType::U32, 1, tip.faces.reshape({static_cast<int64_t>(tip.faces.size())}));
    // The initial placements come from size_, so the tips start at the line ends.
    _transforms = block(DType::F32, IntOrList{4, 4, 4, 4}, tipPlacements());
}

GLAxisItem::~GLAxisItem() = default;

std::shared_ptr<GLAxisItem> GLAxisItem::create(GLAxisItemOptions options) {
    return adopt(std::shared_ptr<GLAxisItem>(new GLAxisItem(options)));
}

tavex::NdArray GLAxisItem::tipPlacements() const {
    // The z tip needs only a translation; the x and y tips are rotated first, then moved to their
    // line ends at the current lengths.
    const Matrix4x4 tips[3] = {
        Matrix4x4::fromEulerAngles(0, 90, 0).moveto(size_.x(), 0, 0),
        Matrix4x4::fromEulerAngles(-90, 0, 0).moveto(0, size_.y(), 0),
        Matrix4x4::fromTranslation(0, 0, size_.z()),
    };
    std::vector<float> rows;
    for (const Matrix4x4& m : tips) {
        // glData gives the columns one after the other, which is the order the shader's
        // mat4(row1..row4) expects.
        const std::array<float, 16> columns = m.glData();
        rows.insert(rows.end(), columns.begin(), columns.end());
    }
    return tavex::NdArray::from_vector<float>({3, 16}, rows);
}

void GLAxisItem::setSize(std::optional<double> x, std::optional<double> y,
                         std::optional<double> z) {
    // For example, setSize(std::nullopt, 2.0) keeps x and z and sets y to 2.
    size_ = Vector3(x.value_or(size_.x()), y.value_or(size_.y()), z.value_or(size_.z()));
    // The tips move to the new line ends (same row count: uploaded in place at the next paint).
    _transforms->set_data(tipPlacements());
}

Matrix4x4 GLAxisItem::proj_view_matrix(Camera& camera) const {
    if (!fix_to_corner_) return camera.get_proj_view_matrix();
    if (view() == nullptr)
        throw tavex::RuntimeError(repr() + " is pinned to a corner but is in no view");
    const double ratio = viewMetrics(view()).deviceRatio();
    if (!std::isfinite(ratio) || ratio <= 0.0)
        throw tavex::RuntimeError("a corner gizmo needs a view of positive width and height");
    // A 20-degree perspective with aspect 1/ratio, near 1 and far 200, independent of the camera's
    // own projection.
    const Matrix4x4 proj = Matrix4x4::perspective(20, 1.0 / ratio, 1, 200.0);
    // The corner point (x, y, 0.96) is unprojected into eye space; placing the view's translation
    // there puts the item's origin at that point on screen.
    const Vec3d pos = proj.inverse() * _corner_pos;
    Matrix4x4 view_matrix = camera.get_view_matrix();
    // moveto replaces only the translation, so the camera's rotation is kept and its position
    // plays no part.
    view_matrix.moveto(pos[0], pos[1], pos[2]);
    return proj * view_matrix;
}

void GLAxisItem::initializeGL() {
    shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
    shader_cone = std::make_unique<Shader>(vertex_shader_cone, fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{
        _verts, _colors, _cone_verts, _cone_colors, _transforms});
    // Line vertices feed 0, line colours 1, cone vertices 2, tip colours 3 per instance, and tip
    // placements 4 to 7 per instance.
    vbo->setAttrPointer({0, 1, 2, 3, 4}, AttrIds{0, 1, 2, 3, IntOrList{4, 5, 6, 7}},
                        IntOrList{0, 0, 0, 1, 1});
    ebo = std::make_unique<EBO>(_cone_inds);
}

void GLAxisItem::paint(Camera& camera) {
    item_gl::requireObjects(*this, shader && shader_cone && vao && vbo && ebo);
    // Computed first: a corner gizmo outside a usable view changes no GL state.
    const Matrix4x4 proj_view = proj_view_matrix(camera);
    setupGLState();
    glLineWidth(static_cast<GLfloat>(width_));
    // The commit uploads placements rewritten by setSize since the last paint.
    vbo->commit();
    const VAO::Scope bound = vao->scope();
    shader->with([&](Shader& lines) {
        lines.set_uniform("sizev3", size_, "vec3");
        lines.set_uniform("view", proj_view, "mat4");
        lines.set_uniform("model", model_matrix(), "mat4");
        // Six vertices drawn as GL_LINES give the three axis lines.
        glDrawArrays(GL_LINES, 0, 6);
    });
    // Culling is turned on for the tips only and turned off on both the normal and the throwing
    // path, so later items do not inherit it.
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    try {
        shader_cone->with([&](Shader& tips) {
            tips.set_uniform("view", proj_view, "mat4");
            tips.set_uniform("model", model_matrix(), "mat4");
            glDrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()),
                                    GL_UNSIGNED_INT, nullptr, 3);
        });
    } catch (...) {
        glDisable(GL_CULL_FACE);
        throw;
    }
    glDisable(GL_CULL_FACE);
}

void GLAxisItem::delete_() {
    // The cone program is deleted here because the shared helper deletes only one program along
    // with the vertex objects.
    if (shader_cone) shader_cone->delete_();
    shader_cone.reset();
    item_gl::deleteProgramAndVertexObjects(shader, vao, vbo, ebo);
    GLGraphicsItem::delete_();
}

}  // namespace rova
