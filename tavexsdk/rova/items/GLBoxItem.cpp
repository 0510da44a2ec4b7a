#include <epoxy/gl.h>

#include "rova/items/GLBoxItem.h"

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace rova {

namespace {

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

std::shared_ptr<GLDataBlock> block(const tavex::NdArray& data, int layout) {
    return std::make_shared<GLDataBlock>(GLDataBlockOptions{.layout = layout, .data = data});
}

// The fixed light and the camera and item matrices, handed over before the program is in use.
void setLitUniforms(Shader& shader, Camera& camera, const Matrix4x4& model) {
    shader.set_uniform("view", camera.get_view_matrix(), "mat4");
    shader.set_uniform("proj", camera.get_proj_matrix(), "mat4");
    shader.set_uniform("model", model, "mat4");
    shader.set_uniform("lightPos", Vector3(3.0, 2.0, 2.0), "vec3");
    shader.set_uniform("lightColor", Vector3(1.0, 1.0, 1.0), "vec3");
}

void requireObjects(const GLGraphicsItem& item, bool present) {
    if (!present)
        throw tavex::RuntimeError(item.repr() + " has no GL objects (its initialisation failed)");
}

}  // namespace

GLBoxItem::GLBoxItem(const GLBoxItemOptions& o)
    : GLGraphicsItem(o.parentItem), size_(o.size.copy()), color_(o.color.copy()) {
    setGLOptions(o.glOptions);
    const TriangleList box = cube(size_.x(), size_.y(), size_.z());
    _vert = block(box.verts, 3);
    _norm = block(box.normals, 3);
}

GLBoxItem::~GLBoxItem() = default;

std::shared_ptr<GLBoxItem> GLBoxItem::create(GLBoxItemOptions options) {
    return adopt(std::shared_ptr<GLBoxItem>(new GLBoxItem(options)));
}

void GLBoxItem::initializeGL() {
    shader = std::make_unique<Shader>(vertex_shader, fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vert, _norm});
    vbo->setAttrPointer({0, 1}, AttrIds{0, 1});
}

void GLBoxItem::paint(Camera& camera) {
    requireObjects(*this, shader && vao && vbo);
    setupGLState();
    setLitUniforms(*shader, camera, model_matrix());
    shader->set_uniform("objColor", color_, "vec3");
    shader->with([&](Shader&) {
        const VAO::Scope bound = vao->scope();
        glDrawArrays(GL_TRIANGLES, 0, 36);
    });
}

void GLBoxItem::delete_() {
    if (shader) shader->delete_();
    deleteVertexObjects(vao.get(), {vbo.get()});
    shader.reset();
    vbo.reset();
    vao.reset();
    GLGraphicsItem::delete_();
}

GLBoxTextureItem::GLBoxTextureItem(const GLBoxTextureItemOptions& o)
    : GLGraphicsItem(o.parentItem), size_(o.size.copy()) {
    setGLOptions(o.glOptions);
    texture = std::make_shared<Texture2D>(
        (tavex::rova_resources_dir() / "textures" / "box.png").string(),
        Texture2DOptions{.tex_type = "tex_diffuse"});
    const TriangleList box = cube(size_.x(), size_.y(), size_.z());
    _vert = block(box.verts, 3);
    _norm = block(box.normals, 3);
    _uv = block(box.texcoords, 2);
}

GLBoxTextureItem::~GLBoxTextureItem() = default;

std::shared_ptr<GLBoxTextureItem> GLBoxTextureItem::create(GLBoxTextureItemOptions options) {
    return adopt(std::shared_ptr<GLBoxTextureItem>(new GLBoxTextureItem(options)));
}

void GLBoxTextureItem::initializeGL() {
    shader = std::make_unique<Shader>(texture_vertex_shader, texture_fragment_shader);
    vao = std::make_unique<VAO>();
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vert, _norm, _uv});
    vbo->setAttrPointer({0, 1, 2}, AttrIds{0, 1, 2});
}

void GLBoxTextureItem::paint(Camera& camera) {
    requireObjects(*this, shader && vao && vbo);
    setupGLState();
    setLitUniforms(*shader, camera, model_matrix());
    shader->with([&](Shader& in_use) {
        const VAO::Scope bound = vao->scope();
        in_use.set_uniform("texture1", texture->bindTexUnit(), "sampler2D");
        glDrawArrays(GL_TRIANGLES, 0, 36);
    });
}

void GLBoxTextureItem::delete_() {
    if (shader) shader->delete_();
    deleteVertexObjects(vao.get(), {vbo.get()});
    texture->delete_();
    shader.reset();
    vbo.reset();
    vao.reset();
    GLGraphicsItem::delete_();
}

}  // namespace rova
