/*
 * Builds a grid floor: a filled plane quad plus evenly spaced line segments, held in one vertex
 * block, and a variant that also draws a fading shadow border. The constructor puts the four plane
 * corners first and the line endpoints after them, turns the item 90° about x and sets depth value
 * -1. initializeGL makes the lit program and the VBO, which must exist before any paint.
 * paintPlaneAndLines draws the first four vertices as a strip and the rest as lines.
 * paintWithShader draws only the plane with a caller's program when render_shadow_ is set.
 * GLGridShadowItem adds its own program, VAO and VBO for a ten-vertex ring drawn before the grid.
 */
#include <epoxy/gl.h>

#include "rova/items/GLGridItem.h"

#include <cmath>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/surfaceGrid.h"
#include "utils/errors.h"

namespace rova {

namespace {

// Positions along one axis: ceil((len + 0.001 d) / d) values from -len/2, step d, in float32.
std::vector<float> gridPositions(double len, double d) {
    // A zero or non-finite spacing would make the division below meaningless, so it is refused
    // before anything is computed.
    if (!std::isfinite(len) || !std::isfinite(d) || d == 0.0)
        throw tavex::ValueError("grid spacing must be finite and non-zero");
    // The 0.001 d margin keeps the last position at +len/2 despite rounding. len 10 with d 1 gives
    // ceil(10.001) = 11 positions from -5 to 5. len 10 with d 3 gives 4 positions: -5, -2, 1, 4.
    const double n = std::ceil((len + 0.001 * d) / d);
    // Also refuses a spacing whose sign is opposite to the size's: no position at all.
    if (!(n >= 1.0) || n > 1e6)
        throw tavex::ValueError("grid size and spacing give no usable line positions");
    std::vector<float> pos(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < pos.size(); ++i)
        pos[i] = static_cast<float>(-len / 2 + static_cast<double>(i) * d);
    return pos;
}

std::array<float, 4> rgbaRow(const tavex::NdArray& color) {
    // make_color gives RGBA. Anything other than exactly four values, such as one colour per
    // vertex, is refused.
    const std::optional<tavex::NdArray> rgba = make_color(color);
    if (!rgba || rgba->size() != 4)
        throw tavex::ValueError("a grid colour is one RGB or RGBA colour");
    const tavex::NdArray f = rgba->astype(tavex::DType::F32);
    return {f.ptr<float>()[0], f.ptr<float>()[1], f.ptr<float>()[2], f.ptr<float>()[3]};
}

}  // namespace

tavex::NdArray make_grid_data(std::array<double, 2> size, std::array<double, 2> spacing) {
    const std::vector<float> xs = gridPositions(size[0], spacing[0]);
    const std::vector<float> ys = gridPositions(size[1], spacing[1]);
    std::vector<float> rows;
    rows.reserve(6 * (xs.size() + ys.size()));
    // Each x gives one segment from the first to the last y, and each y one segment across x. An
    // 11×11 grid gives 44 vertices.
    for (float x : xs) rows.insert(rows.end(), {x, ys.front(), 0.0f, x, ys.back(), 0.0f});
    for (float y : ys) rows.insert(rows.end(), {xs.front(), y, 0.0f, xs.back(), y, 0.0f});
    return tavex::NdArray::from_vector<float>(
        {static_cast<int64_t>(2 * (xs.size() + ys.size())), 3}, rows);
}

std::pair<tavex::NdArray, tavex::NdArray> make_shadow_data(std::array<double, 2> size, double width,
                                                           double z) {
    // Each of the five corners, the last repeating the first to close the strip, gets an inner
    // vertex on the grid edge and an outer vertex pushed out diagonally by width.
    const auto x = static_cast<float>(size[0] / 2), y = static_cast<float>(size[1] / 2);
    const auto w = static_cast<float>(width), h = static_cast<float>(z);
    const float corners[5][2] = {{-x, -y}, {x, -y}, {x, y}, {-x, y}, {-x, -y}};
    const float out[5][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
    std::vector<float> verts, colours;
    for (int i = 0; i < 5; ++i) {
        verts.insert(verts.end(), {corners[i][0], corners[i][1], h});
        verts.insert(verts.end(),
                     {corners[i][0] + out[i][0] * w, corners[i][1] + out[i][1] * w, h});
        // Inner vertices are black at alpha 0.5 and outer ones are clear, so blending fades the
        // border outwards.
        colours.insert(colours.end(), {0, 0, 0, 0.5f, 0, 0, 0, 0});
    }
    return {tavex::NdArray::from_vector<float>({10, 3}, verts),
            tavex::NdArray::from_vector<float>({10, 4}, colours)};
}

namespace grid_item {

// Every vertex gets the same normal, (0, 0, -1) turned by model, and the colour comes from the
// aColor uniform, not from an attribute.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
uniform vec4 aColor;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoords;
out vec4 oColor;
void main() {
    FragPos = vec3(model * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * vec3(0.0, 0.0, -1.0));
    oColor = aColor;
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

}  // namespace grid_item

// ---------------------------------------------------------------------------------------------
// GLGridItem

GLGridItem::GLGridItem(const GLGridItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      select_label(label()),
      color_(rgbaRow(o.color)),
      lineColor_(rgbaRow(o.lineColor)),
      lineWidth_(o.lineWidth),
      render_shadow_(o.render_shadow) {
    setGLOptions(o.glOptions);
    // The corners are in strip order (-x,-y), (-x,y), (x,-y), (x,y), so GL_TRIANGLE_STRIP gives
    // two triangles covering the rectangle.
    const auto x = static_cast<float>(o.size[0] / 2), y = static_cast<float>(o.size[1] / 2);
    const tavex::NdArray lines = make_grid_data(o.size, o.spacing);
    std::vector<float> rows = {-x, -y, 0, -x, y, 0, x, -y, 0, x, y, 0};
    rows.insert(rows.end(), lines.ptr<float>(), lines.ptr<float>() + lines.size());
    _vert = std::make_shared<GLDataBlock>(GLDataBlockOptions{
        .dtype = tavex::DType::F32,
        .layout = 3,
        .data =
            tavex::NdArray::from_vector<float>({static_cast<int64_t>(rows.size() / 3), 3}, rows)});
    // A 90° turn about x puts the xy-plane grid into the xz plane.
    rotate(90, 1, 0, 0);
    setDepthValue(-1);
}

GLGridItem::~GLGridItem() = default;

std::shared_ptr<GLGridItem> GLGridItem::create(GLGridItemOptions options) {
    auto item = adopt(std::shared_ptr<GLGridItem>(new GLGridItem(options)));
    item->addLight(options.lights);
    return item;
}

// Same check as construction. The new colour takes effect as a uniform on the next paint.
void GLGridItem::setColor(const tavex::NdArray& color) { color_ = rgbaRow(color); }
void GLGridItem::setLineColor(const tavex::NdArray& color) { lineColor_ = rgbaRow(color); }

void GLGridItem::initializeGL() {
    shader =
        std::make_unique<Shader>(grid_item::vertex_shader, light_shaders::light_fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo1 = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vert},
                                 VBOOptions{.expandable = false});
    // Only positions are used, at location 0.
    vbo1->setAttrPointer(0, 0);
}

void GLGridItem::setMatrices(Shader& program, Camera& camera) const {
    program.set_uniform("view", camera.get_view_matrix(), "mat4");
    program.set_uniform("proj", camera.get_proj_matrix(), "mat4");
    program.set_uniform("model", model_matrix(), "mat4");
}

void GLGridItem::paintPlaneAndLines(Camera& camera) {
    item_gl::requireObjects(*this, shader && vao && vbo1);
    glLineWidth(static_cast<GLfloat>(lineWidth_));
    shader->with([&](Shader& program) {
        const VAO::Scope bound = vao->scope();
        setupLight(program);
        setMatrices(program, camera);
        program.set_uniform("ViewPos", camera.get_eye(), "vec3");
        program.set_uniform("material.disable", true, "bool");
        program.set_uniform("material.shininess", 32.0, "float");
        program.set_uniform("aColor", color_, "vec4");
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        // Lines are drawn with blending and depth testing off, so the plane at the same depth
        // cannot hide them. Both are switched back on afterwards, whatever setupGLState had set.
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        program.set_uniform("aColor", lineColor_, "vec4");
        // The lines start after the four plane corners, so the count is the block's vertices minus
        // 4.
        glDrawArrays(GL_LINES, 4, static_cast<GLsizei>(_vert->count() - 4));
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_BLEND);
    });
}

void GLGridItem::paint(Camera& camera) {
    setupGLState();
    paintPlaneAndLines(camera);
}

void GLGridItem::paintWithShader(Camera& camera, Shader& program, const PaintOptions& options) {
    // The plane alone, without lines, takes part in these passes, and only when render_shadow_ is
    // set.
    if (!render_shadow_) return;
    item_gl::requireObjects(*this, vao && vbo1);
    setupGLState();
    program.with([&](Shader& in_use) {
        const VAO::Scope bound = vao->scope();
        // The label is set only when select_option_ is on (GLGridShadowItem turns it on) and the
        // options carry "select".
        if (select_option_ && options.count("select"))
            in_use.set_uniform("label", select_label, "int");
        setMatrices(in_use, camera);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    });
}

void GLGridItem::delete_() {
    if (shader) shader->delete_();
    // The GL objects are released first, then the pointers are reset, so a second call finds
    // nothing left to release.
    deleteVertexObjects(vao.get(), {vbo1.get()});
    shader.reset();
    vbo1.reset();
    vao.reset();
    GLGraphicsItem::delete_();
}

// ---------------------------------------------------------------------------------------------
// GLGridShadowItem

GLGridShadowItem::GLGridShadowItem(const GLGridItemOptions& o) : GLGridItem(o) {
    select_option_ = true;
    // The border is sized from the grid's size and shadowWidth.
    auto [verts, colours] = make_shadow_data(o.size, o.shadowWidth);
    _shadow_vert = std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = 3, .data = verts});
    _shadow_color = std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = 4, .data = colours});
}

GLGridShadowItem::~GLGridShadowItem() = default;

std::shared_ptr<GLGridShadowItem> GLGridShadowItem::create(GLGridItemOptions options) {
    auto item = adopt(std::shared_ptr<GLGridShadowItem>(new GLGridShadowItem(options)));
    item->addLight(options.lights);
    return item;
}

void GLGridShadowItem::initializeGL() {
    GLGridItem::initializeGL();
    shadow_shader =
        std::make_unique<Shader>(item_gl::colour_vertex_shader, item_gl::unlit_fragment_shader);
    vao1 = std::make_unique<VAO>();
    // Its own VAO, so the shadow's attribute layout leaves the grid's VAO unchanged.
    const VAO::Scope bound = vao1->scope();
    vbo2 = std::make_unique<VBO>(
        std::vector<std::shared_ptr<GLDataBlock>>{_shadow_vert, _shadow_color},
        VBOOptions{.expandable = false});
    vbo2->setAttrPointer({0, 1}, AttrIds{0, 1});
}

void GLGridShadowItem::paint(Camera& camera) {
    item_gl::requireObjects(*this, shadow_shader && vao1 && vbo2);
    setupGLState();
    shadow_shader->with([&](Shader& program) {
        const VAO::Scope bound = vao1->scope();
        glEnable(GL_BLEND);
        // Standard alpha blending gives the ring its fade. Blending is switched off after the draw
        // and back on by paintPlaneAndLines.
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_DEPTH_TEST);
        setMatrices(program, camera);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, static_cast<GLsizei>(_shadow_vert->count()));
        glDisable(GL_BLEND);
    });
    // The shadow ring is drawn before the plane and lines.
    paintPlaneAndLines(camera);
}

void GLGridShadowItem::delete_() {
    // The shadow objects are released first, then GLGridItem::delete_ releases the grid's objects.
    if (shadow_shader) shadow_shader->delete_();
    deleteVertexObjects(vao1.get(), {vbo2.get()});
    shadow_shader.reset();
    vbo2.reset();
    vao1.reset();
    GLGridItem::delete_();
}

}  // namespace rova
