// Small pieces the ready-made items share in their GL code (kept out of the public item headers).
#pragma once

#include <epoxy/gl.h>

#include <memory>

#include "rova/GLGraphicsItem.h"
#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/value/ndarray.h"

namespace rova::item_gl {

// The unlit vertex stage of the colour-only items: positions (0) and colours (1) through model,
// view and projection; the colour passed on as it is.
inline constexpr const char* colour_vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec4 aColor;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
out vec4 oColor;
void main() {
    gl_Position = proj * view * model * vec4(aPos, 1.0);
    oColor = aColor;
}
)";

// The unlit fragment stage of the colour-only items: the interpolated colour as it is.
inline constexpr const char* unlit_fragment_shader = R"(
#version 330 core
in vec4 oColor;
out vec4 fragColor;
void main() {
    fragColor = oColor;
}
)";

// A paint of an item whose initialisation failed fails clearly instead of using absent objects.
inline void requireObjects(const GLGraphicsItem& item, bool present) {
    if (!present)
        throw tavex::RuntimeError(item.repr() + " has no GL objects (its initialisation failed)");
}

// Two counter-clockwise triangles over -1..1 in x and y at z 0, rows (x, y, z, u, v): lower
// left, lower right, upper right, upper right, upper left, lower left.
inline tavex::NdArray quadRows() {
    return tavex::NdArray::from_vector<float>({6, 5},
                                              {-1, -1, 0, 0, 0, 1,  -1, 0, 1, 0, 1,  1,  0, 1, 1,
                                               1,  1,  0, 1, 1, -1, 1,  0, 0, 1, -1, -1, 0, 0, 0});
}

// Draws the textured quad (`quadRows`) held by `vao` with `texture` on "texture1"; the caller has
// set the shader's other uniforms.
inline void drawTexturedQuad(Shader& shader, VAO& vao, Texture2D& texture) {
    shader.with([&](Shader& in_use) {
        const VAO::Scope bound = vao.scope();
        in_use.set_uniform("texture1", texture.bindTexUnit(), "sampler2D");
        glDrawArrays(GL_TRIANGLES, 0, 6);
    });
}

// Frees an item's program and vertex objects in the item's context and forgets them, so that the
// next draw makes them again.
template <class... Buffers>
void deleteProgramAndVertexObjects(std::unique_ptr<Shader>& shader, std::unique_ptr<VAO>& vao,
                                   std::unique_ptr<Buffers>&... buffers) {
    if (shader) shader->delete_();
    deleteVertexObjects(vao.get(), {static_cast<const DataBufferObject*>(buffers.get())...});
    shader.reset();
    (buffers.reset(), ...);
    vao.reset();
}

// Frees a textured quad's GL objects in the item's context and forgets them.
inline void deleteTexturedQuad(std::unique_ptr<Shader>& shader, std::unique_ptr<VAO>& vao,
                               std::unique_ptr<VBO>& vbo, Texture2D& texture) {
    deleteProgramAndVertexObjects(shader, vao, vbo);
    texture.delete_();
}

}  // namespace rova::item_gl
