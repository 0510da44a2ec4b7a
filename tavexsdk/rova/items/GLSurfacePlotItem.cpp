/*
 * Turns a height map into a lit triangle surface. setData has HeightGrid fill the vertex and index
 * blocks, then rebuilds the normal texture on the CPU without any GL call. initializeGL builds the
 * program, a VAO, an expandable VBO over the vertex block and an EBO over the index block. paint
 * and paintWithShader commit both buffers before drawing indexed triangles, so initializeGL must
 * have run first. The vertex stage looks up each vertex's normal in the texture at its x-y
 * position scaled by texScale.
 */
#include <epoxy/gl.h>

#include "rova/items/GLSurfacePlotItem.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "rova/items/Buffer.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "rova/items/surfaceGrid.h"
#include "rova/items/texture.h"

namespace rova {

namespace surface_plot_item {

// The texture coordinate maps a surface centred on the origin and texScale wide onto 0..1; with
// texScale (10, 7.5), x = -5 gives 0 and x = 5 gives 1. The inverse-transpose of the model matrix
// keeps normals perpendicular under non-uniform scaling.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
out vec3 FragPos;
out vec3 Normal;
out vec2 TexCoords;
out vec4 oColor;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform vec2 texScale;
uniform sampler2D norm_texture;
void main() {
    TexCoords = (aPos.xy + texScale / 2.0) / texScale;
    vec3 aNormal = texture(norm_texture, TexCoords).rgb;
    Normal = normalize(mat3(transpose(inverse(model))) * aNormal);
    FragPos = vec3(model * vec4(aPos, 1.0));
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

tavex::NdArray normal_image(const tavex::NdArray& vertexes, const tavex::NdArray& indices,
                            int64_t rows, int64_t cols) {
    // One pixel per grid cell, so the image is one row and one column smaller than the map; a 4 x
    // 5 map gives 3 x 4 cells and 24 triangles.
    const int nr = static_cast<int>(rows - 1), nc = static_cast<int>(cols - 1);
    cv::Mat img(nr, nc, CV_32FC3, cv::Scalar::all(0));
    const float* v = vertexes.ptr<float>();
    const uint32_t* f = indices.ptr<uint32_t>();
    // Triangles come cell row by cell row, all first triangles of the row, then all second ones.
    for (int r = 0; r < nr; ++r)
        for (int half = 0; half < 2; ++half)
            for (int c = 0; c < nc; ++c) {
                // Each cell row holds 2 * nc triangles of three indices each; with nc = 4, r = 1,
                // half = 1, c = 2 this is triangle (2 + 1) * 4 + 2 = 14, whose indices start at
                // entry 42.
                const uint32_t* t = f + ((static_cast<int64_t>(r) * 2 + half) * nc + c) * 3;
                const float* a = v + t[0] * 3;
                const float* b = v + t[1] * 3;
                const float* d = v + t[2] * 3;
                const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
                const float e2[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
                cv::Vec3f& px = img.at<cv::Vec3f>(r, c);
                // Cross product e1 x e2, left unnormalised: its length is twice the triangle's
                // area, so the larger of a cell's two triangles weighs more in the sum.
                px[0] += e1[1] * e2[2] - e1[2] * e2[1];
                px[1] += e1[2] * e2[0] - e1[0] * e2[2];
                px[2] += e1[0] * e2[1] - e1[1] * e2[0];
            }
    // The blur runs before normalising so that neighbouring cells' face vectors mix; sigma 0 has
    // OpenCV derive it from the 5 x 5 kernel.
    cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
    for (int r = 0; r < nr; ++r)
        for (int c = 0; c < nc; ++c) {
            cv::Vec3f& px = img.at<cv::Vec3f>(r, c);
            px /= std::sqrt(px.dot(px));
        }
    // clone gives the result its own copy of the pixels, apart from the local cv::Mat.
    return tavex::NdArray::from_mat(img).clone();
}

}  // namespace surface_plot_item

// Both blocks start empty: float rows of three for positions and uint32 triples for triangles. A
// default Material exists from the start.
GLSurfacePlotItem::GLSurfacePlotItem(const GLSurfacePlotItemOptions& o)
    : GLGraphicsItem(o.parentItem),
      _x_size(o.x_size),
      _vertexes(emptyBlock(tavex::DType::F32, 3)),
      _indices(emptyBlock(tavex::DType::U32, 3)),
      _normal_texture(std::make_unique<Texture2D>(
          TextureSource{}, Texture2DOptions{.flip_y = true, .flip_x = false})),
      _material(std::make_shared<Material>()) {
    setGLOptions(o.glOptions);
}

GLSurfacePlotItem::~GLSurfacePlotItem() = default;

std::shared_ptr<GLSurfacePlotItem> GLSurfacePlotItem::create(GLSurfacePlotItemOptions options) {
    // setData runs before setMaterial, and an absent material leaves the constructor's default in
    // place.
    auto item = adopt(std::shared_ptr<GLSurfacePlotItem>(new GLSurfacePlotItem(options)));
    item->setData(options.zmap);
    item->setMaterial(options.material);
    item->addLight(options.lights);
    return item;
}

void GLSurfacePlotItem::setData(const std::optional<tavex::NdArray>& zmap) {
    if (!zmap) return;
    // apply rewrites the blocks and grid_.shape, so the normal image must be built afterwards from
    // the updated shape.
    grid_.apply(*zmap, _x_size, *_vertexes, *_indices);
    _normal_texture->setTexture(surface_plot_item::normal_image(_vertexes->data(), _indices->data(),
                                                                grid_.shape[0], grid_.shape[1]));
}

void GLSurfacePlotItem::setMaterial(const MaterialArg& material) {
    if (const auto* shared = std::get_if<std::shared_ptr<Material>>(&material)) {
        // A null shared pointer keeps the current material.
        if (*shared) _material = *shared;
    } else if (const auto* dict = std::get_if<MaterialDict>(&material)) {
        _material = Material::fromDict(*dict);
    }
}

void GLSurfacePlotItem::initializeGL() {
    shader = std::make_unique<Shader>(surface_plot_item::vertex_shader,
                                      light_shaders::light_fragment_shader);
    vao = std::make_unique<VAO>();
    // The VAO stays bound while the VBO attribute and the EBO are set up, so both are recorded in
    // it.
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_vertexes},
                                VBOOptions{.expandable = true, .usage = GL_DYNAMIC_DRAW});
    // Attribute 0 feeds aPos at location 0 in the vertex shader.
    vbo->setAttrPointer(0, 0);
    ebo = std::make_unique<EBO>(_indices, EBOOptions{.usage = GL_DYNAMIC_DRAW});
}

void GLSurfacePlotItem::updateGL() {
    item_gl::requireObjects(*this, shader && vao && vbo && ebo);
    // Uploads whatever setData changed since the last commit.
    vbo->commit();
    ebo->commit();
}

void GLSurfacePlotItem::setMatrices(Shader& program, Camera& camera) const {
    program.set_uniform("view", camera.get_view_matrix(), "mat4");
    program.set_uniform("proj", camera.get_proj_matrix(), "mat4");
    program.set_uniform("model", model_matrix(), "mat4");
}

void GLSurfacePlotItem::paint(Camera& camera) {
    // Before the first map the shape is zero, and paint makes no GL call at all, not even
    // updateGL.
    if (grid_.shape[0] == 0) return;
    updateGL();
    setupGLState();
    shader->with([&](Shader& program) {
        const VAO::Scope bound = vao->scope();
        setupLight(program);
        setMatrices(program, camera);
        program.set_uniform("ViewPos", camera.get_eye(), "vec3");
        _material->set_uniform(program, "material");
        program.set_uniform("norm_texture", _normal_texture->bindTexUnit(), "sampler2D");
        // The same xy_size that HeightGrid used for the surface, so the shader's texture mapping
        // spans it exactly.
        program.set_uniform("texScale", grid_.xy_size, "vec2");
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()), GL_UNSIGNED_INT, nullptr);
    });
}

// Runs without the empty-map check that paint has, and sets no light, material or normal texture
// uniforms.
void GLSurfacePlotItem::paintWithShader(Camera& camera, Shader& program, const PaintOptions&) {
    updateGL();
    setupGLState();
    program.with([&](Shader& in_use) {
        const VAO::Scope bound = vao->scope();
        setMatrices(in_use, camera);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo->size()), GL_UNSIGNED_INT, nullptr);
    });
}

void GLSurfacePlotItem::delete_() {
    item_gl::deleteProgramAndVertexObjects(shader, vao, vbo, ebo);
    _normal_texture->delete_();
    GLGraphicsItem::delete_();
}

}  // namespace rova
