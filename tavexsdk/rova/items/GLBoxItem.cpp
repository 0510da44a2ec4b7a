/*
 * Draws a box made once by cube() as a lit, unindexed triangle list, in one colour or sampled from
 * a texture, with LitBoxBase holding the geometry blocks and GL objects that both variants share.
 * The constructor builds CPU-side data blocks. initializeGL, which must run before any paint,
 * compiles the program that matches textured_ and loads the blocks into one VBO inside a VAO. Each
 * paint takes the program from preparedShader, adds its own colour or sampler uniform and draws 36
 * vertices. delete_ releases the program and vertex objects before the base item's cleanup, and
 * the textured variant releases its texture first.
 */
#include <epoxy/gl.h>

#include "rova/items/GLBoxItem.h"

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace rova {

namespace {

// Positions go to world space through model. Normals go through the inverse transpose of model's
// upper 3x3, so a non-uniform scale keeps them perpendicular to their faces.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec3 iNormal;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
out vec3 FragPos;
out vec3 Normal;
void main() {
    FragPos = vec3(model * vec4(iPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * iNormal);
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

// Ambient is 0.2 of light times object colour. Diffuse scales by the cosine between normal and
// light direction, floored at 0, so faces turned away get only ambient. With white light and a
// face pointing straight at the light, the output is 1.2 × objColor.
const char* const fragment_shader = R"(
#version 330 core
in vec3 FragPos;
in vec3 Normal;
uniform vec3 lightColor;
uniform vec3 lightPos;
uniform vec3 objColor;
out vec4 FragColor;
void main() {
    vec3 ambient = 0.2 * lightColor * objColor;
    vec3 lightDir = normalize(lightPos - FragPos);
    float diff = max(dot(Normal, lightDir), 0.0);
    vec3 diffuse = lightColor * (diff * objColor);
    FragColor = vec4(ambient + diffuse, 1.0);
}
)";

// Same as the plain vertex stage, plus a texture coordinate at location 2 that is passed through
// unchanged.
const char* const texture_vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 iPos;
layout (location = 1) in vec3 iNormal;
layout (location = 2) in vec2 iTexCoord;
uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoord;
void main() {
    FragPos = vec3(model * vec4(iPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * iNormal);
    TexCoord = iTexCoord;
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

// Same lighting as the plain fragment stage, but the object colour is the texture's rgb at the
// interpolated coordinate. The texture's alpha is dropped and the output alpha is always 1.
const char* const texture_fragment_shader = R"(
#version 330 core
in vec3 FragPos;
in vec3 Normal;
in vec2 TexCoord;
uniform sampler2D texture1;
uniform vec3 lightColor;
uniform vec3 lightPos;
out vec4 FragColor;
void main() {
    vec3 objColor = texture(texture1, TexCoord).rgb;
    vec3 ambient = 0.2 * lightColor * objColor;
    vec3 lightDir = normalize(lightPos - FragPos);
    float diff = max(dot(Normal, lightDir), 0.0);
    vec3 diffuse = lightColor * (diff * objColor);
    FragColor = vec4(ambient + diffuse, 1.0);
}
)";

// The layout is the number of components per vertex: 3 for positions and normals, 2 for texture
// coordinates.
std::shared_ptr<GLDataBlock> block(const tavex::NdArray& data, int layout) {
    return std::make_shared<GLDataBlock>(GLDataBlockOptions{.layout = layout, .data = data});
}

}  // namespace

LitBoxBase::LitBoxBase(std::shared_ptr<GLGraphicsItem> parentItem, const GLOptionsArg& glOptions,
                       const Vector3& size, bool textured)
    : GLGraphicsItem(std::move(parentItem)), size_(size.copy()), textured_(textured) {
    setGLOptions(glOptions);
    // The blocks are kept so initializeGL can load them later. Texture coordinates are kept only
    // for the textured variant, so _uv stays null otherwise.
    const TriangleList box = cube(size_.x(), size_.y(), size_.z());
    _vert = block(box.verts, 3);
    _norm = block(box.normals, 3);
    if (textured_) _uv = block(box.texcoords, 2);
}

LitBoxBase::~LitBoxBase() = default;

void LitBoxBase::initializeGL() {
    // textured_ is fixed at construction, so the attribute set wired below always matches the
    // vertex stage chosen here.
    shader = textured_ ? std::make_unique<Shader>(texture_vertex_shader, texture_fragment_shader)
                       : std::make_unique<Shader>(vertex_shader, fragment_shader);
    vao = std::make_unique<VAO>();
    // The VAO stays bound for this scope, so the VBO and attribute pointers made below are
    // recorded in it.
    const VAO::Scope bound = vao->scope();
    // Block order gives the attribute indices: position 0, normal 1, coordinate 2, the same as the
    // shaders' layout locations.
    std::vector<std::shared_ptr<GLDataBlock>> blocks = {_vert, _norm};
    if (textured_) blocks.push_back(_uv);
    vbo = std::make_unique<VBO>(blocks);
    if (textured_) {
        vbo->setAttrPointer({0, 1, 2}, AttrIds{0, 1, 2});
    } else {
        vbo->setAttrPointer({0, 1}, AttrIds{0, 1});
    }
}

Shader& LitBoxBase::preparedShader(Camera& camera) {
    // Hands requireObjects whether initializeGL has made the program, VAO and VBO. The lines below
    // dereference shader.
    item_gl::requireObjects(*this, shader && vao && vbo);
    setupGLState();
    shader->set_uniform("view", camera.get_view_matrix(), "mat4");
    shader->set_uniform("proj", camera.get_proj_matrix(), "mat4");
    shader->set_uniform("model", model_matrix(), "mat4");
    // lightPos is in world space, the same space as FragPos, which the vertex stage has already
    // moved through model.
    shader->set_uniform("lightPos", Vector3(3.0, 2.0, 2.0), "vec3");
    shader->set_uniform("lightColor", Vector3(1.0, 1.0, 1.0), "vec3");
    return *shader;
}

void LitBoxBase::delete_() {
    // The program and vertex objects are released before the base item's own cleanup runs.
    item_gl::deleteProgramAndVertexObjects(shader, vao, vbo);
    GLGraphicsItem::delete_();
}

GLBoxItem::GLBoxItem(const GLBoxItemOptions& o)
    : LitBoxBase(o.parentItem, o.glOptions, o.size, false), color_(o.color.copy()) {}

std::shared_ptr<GLBoxItem> GLBoxItem::create(GLBoxItemOptions options) {
    return adopt(std::shared_ptr<GLBoxItem>(new GLBoxItem(options)));
}

void GLBoxItem::paint(Camera& camera) {
    Shader& program = preparedShader(camera);
    // Set on every paint after preparedShader, so the current color_ is always the one sent.
    program.set_uniform("objColor", color_, "vec3");
    program.with([&](Shader&) {
        const VAO::Scope bound = vao->scope();
        // 36 is 6 faces × 2 triangles × 3 vertices. The draw does not read this count from the
        // vertex block.
        glDrawArrays(GL_TRIANGLES, 0, 36);
    });
}

// The texture is built in the initializer list, so it exists before LitBoxBase's GL work, from a
// path under the resources folder and tagged as a diffuse texture.
GLBoxTextureItem::GLBoxTextureItem(const GLBoxTextureItemOptions& o)
    : LitBoxBase(o.parentItem, o.glOptions, o.size, true),
      texture(std::make_shared<Texture2D>(
          (tavex::rova_resources_dir() / "textures" / "box.png").string(),
          Texture2DOptions{.tex_type = "tex_diffuse"})) {}

std::shared_ptr<GLBoxTextureItem> GLBoxTextureItem::create(GLBoxTextureItemOptions options) {
    return adopt(std::shared_ptr<GLBoxTextureItem>(new GLBoxTextureItem(options)));
}

void GLBoxTextureItem::paint(Camera& camera) {
    preparedShader(camera).with([&](Shader& in_use) {
        const VAO::Scope bound = vao->scope();
        // The unit returned by bindTexUnit becomes the sampler value. It is set inside with(), so
        // it goes to the program in use.
        in_use.set_uniform("texture1", texture->bindTexUnit(), "sampler2D");
        glDrawArrays(GL_TRIANGLES, 0, 36);
    });
}

void GLBoxTextureItem::delete_() {
    // The texture is released before LitBoxBase releases the program and vertex objects.
    texture->delete_();
    LitBoxBase::delete_();
}

}  // namespace rova
