/*
 * Draws one mesh, or every mesh of a model file, with the shared mesh vertex stage and a fragment
 * stage that turns distance from the eye into grey. A fragment at distance 5 gets 0.9, and any
 * fragment nearer than about 3.3 goes above 1. The constructor loads or wraps the meshes and sets
 * the paint order to their index order. initializeGL compiles the program, sets up each mesh's GL
 * objects and blacks the view's background. paint sets the matrices once, then paints every mesh
 * in _order with that program.
 */
#include <epoxy/gl.h>

#include "rova/items/GLDepthItem.h"

#include "rova/HostView.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/camera.h"
#include "rova/items/itemGL.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

namespace depth_item {

// Distance from the eye point, not depth along the view axis.
const char* const fragment_shader = R"(
#version 330 core
in vec3 FragPos;
uniform mat4 view;
out vec4 FragColor;
void main() {
    vec3 p = (view * vec4(FragPos, 1.0)).xyz;
    float g = max(20.0 - length(p), 0.0) / 20.0 * 1.2;
    FragColor = vec4(g, g, g, 1.0);
}
)";

}  // namespace depth_item

GLDepthItem::GLDepthItem(const GLDepthItemOptions& o) : GLGraphicsItem(o.parentItem) {
    setGLOptions(o.glOptions);
    if (o.path) {
        // "y" is passed as the model's up axis.
        meshes = Mesh::load_model(*o.path, "y");
    } else {
        MeshOptions mesh{.vertexes = o.vertexes};
        if (o.indices) mesh.indices = *o.indices;
        meshes.push_back(std::make_shared<Mesh>(std::move(mesh)));
    }
    // The paint order starts as 0, 1, 2, …, one entry per mesh.
    for (std::size_t i = 0; i < meshes.size(); ++i) _order.push_back(i);
}

GLDepthItem::~GLDepthItem() = default;

std::shared_ptr<GLDepthItem> GLDepthItem::create(GLDepthItemOptions options) {
    return adopt(std::shared_ptr<GLDepthItem>(new GLDepthItem(options)));
}

void GLDepthItem::initializeGL() {
    shader = std::make_unique<Shader>(mesh_item::vertex_shader, depth_item::fragment_shader);
    initialize_meshes(meshes, repr());
    HostView* shown_in = view();
    if (!shown_in) throw tavex::RuntimeError(repr() + " is not shown in a view");
    shown_in->bg_color = {0.0f, 0.0f, 0.0f, 1.0f};
}

void GLDepthItem::paint(Camera& camera) {
    item_gl::requireObjects(*this, shader != nullptr);
    setupGLState();
    shader->with([&](Shader& program) {
        program.set_uniform("view", camera.get_view_matrix(), "mat4");
        program.set_uniform("proj", camera.get_proj_matrix(), "mat4");
        program.set_uniform("model", model_matrix(), "mat4");
        // All meshes share the program and the matrices set above.
        for (std::size_t i : _order) meshes[i]->paint(program);
    });
}

void GLDepthItem::delete_() {
    if (shader) shader->delete_();
    shader.reset();
    // Each mesh releases its own GL objects before the base item's cleanup.
    for (const auto& mesh : meshes) mesh->delete_();
    GLGraphicsItem::delete_();
}

}  // namespace rova
