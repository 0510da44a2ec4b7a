/*
 * Shows a Mesh with the lit program, which pairs the mesh_item vertex stage with the shared light
 * fragment stage. The constructor either shares a given Mesh or builds one from the geometry
 * options. initializeGL compiles the program and has the mesh make its GL objects. Each paint or
 * paintWithShader first commits the mesh's pending rows, so CPU-side changes reach the GPU on the
 * next draw, and it raises a RuntimeError before initialisation has succeeded. paint draws the
 * mesh once lit and, with edges on, a second time as black outlines; paintWithShader sends only
 * the geometry through a pass's own program.
 */
#include <epoxy/gl.h>

#include "rova/items/GLMeshItem.h"

#include "rova/items/Buffer.h"
#include "rova/items/camera.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

namespace mesh_item {

// FragPos drops w without a division: model matrices are affine. The normal matrix is worked out
// per vertex.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec3 aNormal;
layout (location = 2) in vec2 aTexCoords;
layout (location = 3) in vec4 aColor;

out vec2 TexCoords;
out vec3 FragPos;
out vec3 Normal;
out vec4 oColor;

uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;

void main()
{
    oColor = aColor;
    TexCoords = aTexCoords;
    FragPos = vec3(model * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(model))) * aNormal);
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

}  // namespace mesh_item

// When o.mesh is given, changes made through this item go to that shared Mesh, so its other
// holders see them as well.
GLMeshItem::GLMeshItem(const GLMeshItemOptions& o)
    : GLGraphicsItem(o.parentItem), _show_edge(o.show_edge) {
    setGLOptions(o.glOptions);
    if (o.mesh) {
        _mesh = o.mesh;
    } else {
        MeshOptions mesh{.vertexes = o.vertexes,
                         .indices = o.indices,
                         .texcoords = o.texcoords,
                         .normals = o.normals,
                         .directory = std::nullopt,
                         .usage = o.usage,
                         .calc_normals = o.calc_normals,
                         .mode = o.mode};
        // Without a material the field keeps the default that MeshOptions gives it.
        if (o.material) mesh.material = o.material;
        _mesh = std::make_shared<Mesh>(std::move(mesh));
    }
}

std::shared_ptr<GLMeshItem> GLMeshItem::create(GLMeshItemOptions options) {
    auto item = adopt(std::shared_ptr<GLMeshItem>(new GLMeshItem(options)));
    item->addLight(options.lights);
    return item;
}

void GLMeshItem::initializeGL() {
    shader =
        std::make_unique<Shader>(mesh_item::vertex_shader, light_shaders::light_fragment_shader);
    _mesh->initializeGL();
}

void GLMeshItem::requireGL() const {
    // Both checks are needed: the program and the mesh are made in separate steps of initializeGL,
    // and a failure in the mesh step leaves the program already made.
    if (!shader || !_mesh->initialized())
        throw tavex::RuntimeError(repr() +
                                  " has no GL objects to draw with (its initialisation failed)");
}

void GLMeshItem::updateGL() {
    requireGL();
    _mesh->vbo->commit();
}

void GLMeshItem::setData(const std::optional<tavex::NdArray>& vertexes,
                         const std::optional<tavex::NdArray>& normals,
                         const std::optional<tavex::NdArray>& indices,
                         const std::optional<tavex::NdArray>& texcoords) {
    _mesh->_vertexes->set_data(vertexes);
    _mesh->_normals->set_data(normals);
    _mesh->_indices->set_data(indices);
    _mesh->_texcoords->set_data(texcoords);
}

void GLMeshItem::setMaterialData(const MaterialData& d) {
    // Every field is forwarded, present or not; the material itself keeps the absent ones.
    _mesh->_material->set_data(d.ambient, d.diffuse, d.specular, d.shininess, d.opacity);
}

void GLMeshItem::setMatrices(Shader& program, Camera& camera) const {
    program.set_uniform("view", camera.get_view_matrix(), "mat4");
    program.set_uniform("proj", camera.get_proj_matrix(), "mat4");
    program.set_uniform("model", model_matrix(), "mat4");
}

void GLMeshItem::paint(Camera& camera) {
    // updateGL runs before any GL state is set, so an uninitialised item throws before it changes
    // any state.
    updateGL();
    setupGLState();
    shader->with([&](Shader& program) {
        setupLight(program);
        setMatrices(program, camera);
        program.set_uniform("ViewPos", camera.get_eye(), "vec3");
        _mesh->paint(program);
        if (!_show_edge) return;
        // Second pass: the same geometry with material.disable set and attribute 3 fixed to black.
        program.set_uniform("material.disable", true, "bool");
        {
            // Disabling attribute 3 changes the mesh's vertex array, so that array must be bound
            // while it is done.
            const VAO::Scope bound = _mesh->vao->scope();
            const GLfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            glDisableVertexAttribArray(3);
            glVertexAttrib4fv(3, black);
        }
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        glEnable(GL_POLYGON_OFFSET_LINE);
        // The negative offset pulls the lines towards the viewer so they pass the depth test
        // against the faces just drawn; with depth writes off the outlines hide nothing drawn
        // later.
        glPolygonOffset(-1.0f, -1.0f);
        glDepthMask(GL_FALSE);
        _mesh->paint(program);
        program.set_uniform("material.disable", false, "bool");
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        glDisable(GL_POLYGON_OFFSET_LINE);
        glDepthMask(GL_TRUE);
    });
}

void GLMeshItem::paintWithShader(Camera& camera, Shader& program, const PaintOptions&) {
    // Pending rows are committed first, so a shadow or depth pass drawn before any paint still
    // sees the current geometry.
    updateGL();
    setupGLState();
    program.with([&](Shader& in_use) {
        setMatrices(in_use, camera);
        // Only the matrices are set: no lights, ViewPos or material go to the pass's program.
        _mesh->paintShadow();
    });
}

void GLMeshItem::delete_() {
    // The program is freed, then the mesh's GL objects, then the base item's; the Mesh object
    // itself stays referenced by _mesh.
    if (shader) shader->delete_();
    shader.reset();
    _mesh->delete_();
    GLGraphicsItem::delete_();
}

}  // namespace rova
