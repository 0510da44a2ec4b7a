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
#include "utils/ndarray.h"

namespace rova::item_gl {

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

// Frees a textured quad's GL objects in the item's context and forgets them.
inline void deleteTexturedQuad(std::unique_ptr<Shader>& shader, std::unique_ptr<VAO>& vao,
                               std::unique_ptr<VBO>& vbo, Texture2D& texture) {
    if (shader) shader->delete_();
    deleteVertexObjects(vao.get(), {vbo.get()});
    texture.delete_();
    shader.reset();
    vbo.reset();
    vao.reset();
}

}  // namespace rova::item_gl
