/*
 * Draws an image as a textured quad placed directly in normalised device coordinates. setData
 * converts the image when needed, hands it to the texture, and rewrites the quad's x and y from
 * the stored corner and size into the vertex block. initializeGL builds the program, VAO and VBO
 * over that block. paint commits any pending vertices and then draws. Neither the camera nor the
 * model matrix reaches the shaders.
 */
#include <epoxy/gl.h>

#include "rova/items/GLImageItem.h"

#include <algorithm>

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

namespace rova {

namespace {

// The position passes through unchanged, with no model, view or projection matrix, so the quad
// stays fixed in the viewport.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec2 iTexCoord;
out vec2 TexCoord;
void main() {
    gl_Position = vec4(iPos, 1.0);
    TexCoord = iTexCoord;
}
)";

// Alpha is forced to 1, so any fourth image channel is dropped.
const char* const fragment_shader = R"(
#version 330 core
in vec2 TexCoord;
uniform sampler2D texture1;
out vec4 FragColor;
void main() {
    FragColor = vec4(texture(texture1, TexCoord).rgb, 1.0);
}
)";

}  // namespace

// _vert_block is built from _vert, which works only because _vert is declared before it and so is
// initialised first.
GLImageItem::GLImageItem(const GLImageItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      _texture(std::make_shared<Texture2D>(TextureSource{}, Texture2DOptions{.flip_y = true})),
      _vert(item_gl::quadRows()),
      _vert_block(std::make_shared<GLDataBlock>(
          GLDataBlockOptions{.dtype = tavex::DType::F32, .layout = {3, 2}, .data = _vert})) {
    setGLOptions(o.glOptions);
}

GLImageItem::~GLImageItem() = default;

std::shared_ptr<GLImageItem> GLImageItem::create(GLImageItemOptions options) {
    auto item = adopt(std::shared_ptr<GLImageItem>(new GLImageItem(options)));
    // The option defaults supply both corner and size, so a new item is always placed even without
    // an image.
    item->setData(options.img, options.left_bottom, options.width_height);
    return item;
}

const std::optional<tavex::NdArray>& GLImageItem::img() const { return _texture->img(); }

void GLImageItem::setData(const std::optional<tavex::NdArray>& img,
                          const std::optional<Pair>& left_bottom,
                          const std::optional<Pair>& width_height) {
    if (img) {
        tavex::NdArray shown = *img;
        // The maximum is taken over a float64 copy of every element. For example, a float image
        // peaking at 0.8 is kept as it is, while one peaking at 200 becomes uint8.
        if (shown.dtype() != tavex::DType::U8 && shown.size() > 0) {
            const tavex::NdArray d = shown.astype(tavex::DType::F64);
            const double top = *std::max_element(d.ptr<double>(), d.ptr<double>() + d.size());
            if (top > 1.0) shown = shown.astype(tavex::DType::U8);
        }
        _texture->setTexture(shown);
    }
    if (!left_bottom && !width_height) return;
    if (left_bottom) _left_bottom = left_bottom;
    if (width_height) _width_height = width_height;
    // Corner and size are remembered, so once both are known a later call may change just one of
    // them.
    if (!_left_bottom || !_width_height)
        throw tavex::ValueError("the image's placement needs its corner and its size");
    // This maps fractions 0..1 to -1..1. For example, corner (0.5, 0) with size (0.5, 0.5) gives l
    // = 0, b = -1 and w = h = 1, so x runs 0..1 and y runs -1..0.
    const float l = static_cast<float>(2 * (*_left_bottom)[0] - 1),
                b = static_cast<float>(2 * (*_left_bottom)[1] - 1),
                w = static_cast<float>(2 * (*_width_height)[0]),
                h = static_cast<float>(2 * (*_width_height)[1]);
    // Each row holds five floats (x, y, z, u, v) and the six rows make two triangles. Only x and y
    // are rewritten, so z and the texture coordinates keep their values.
    tavex::NdArray vert = _vert.clone();
    const float xy[6][2] = {{l, b}, {l + w, b}, {l + w, b + h}, {l + w, b + h}, {l, b + h}, {l, b}};
    for (int r = 0; r < 6; ++r) {
        vert.ptr<float>()[r * 5] = xy[r][0];
        vert.ptr<float>()[r * 5 + 1] = xy[r][1];
    }
    _vert = vert;
    _vert_block->set_data(_vert);
}

void GLImageItem::initializeGL() {
    shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vert_block});
    // Block 0 is split by its {3, 2} layout into location 0 (position) and location 1 (texture
    // coordinate).
    vbo->setAttrPointer({0}, AttrIds{IntOrList{0, 1}});
}

void GLImageItem::updateGL() { vbo->commit(); }

void GLImageItem::paint(Camera&) {
    // The image check comes before the GL-object check, so an item without an image draws nothing
    // even if it was never initialised.
    if (!_texture->img()) return;
    item_gl::requireObjects(*this, shader && vao && vbo);
    updateGL();
    setupGLState();
    item_gl::drawTexturedQuad(*shader, *vao, *_texture);
}

void GLImageItem::delete_() {
    item_gl::deleteTexturedQuad(shader, vao, vbo, *_texture);
    GLGraphicsItem::delete_();
}

}  // namespace rova
