/*
 * Shows every mesh loaded from one model file with the lit program, in a paint order that defaults
 * to the file's order. The constructor loads the meshes without a GL context. initializeGL
 * compiles the program once and makes each mesh's GL objects. paint and paintWithShader both walk
 * _order, so setPaintOrder decides which meshes are drawn, how often and in what sequence.
 */
#include <epoxy/gl.h>

#include "rova/items/GLModelItem.h"

#include <algorithm>

#include "rova/items/camera.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

GLModelItem::GLModelItem(const std::filesystem::path& path, const GLModelItemOptions& o)
    : GLGraphicsItem(o.parentItem) {
    setGLOptions(o.glOptions);
    meshes = Mesh::load_model(path, o.up_axis, true, o.asset_roots);
    // The default order is 0..n-1: a file with 3 meshes draws 0, 1, 2.
    _order.resize(meshes.size());
    for (std::size_t i = 0; i < meshes.size(); ++i) _order[i] = static_cast<int64_t>(i);
}

GLModelItem::~GLModelItem() = default;

std::shared_ptr<GLModelItem> GLModelItem::create(const std::filesystem::path& path,
                                                 GLModelItemOptions options) {
    auto item = adopt(std::shared_ptr<GLModelItem>(new GLModelItem(path, options)));
    item->addLight(options.lights);
    return item;
}

void GLModelItem::initializeGL() {
    // A second initializeGL keeps the existing program and passes the meshes to initialize_meshes
    // again.
    if (!shader)
        shader = std::make_unique<Shader>(mesh_item::vertex_shader,
                                          light_shaders::light_fragment_shader);
    initialize_meshes(meshes, repr());
}

void GLModelItem::setMatrices(Shader& program, Camera& camera) const {
    program.set_uniform("view", camera.get_view_matrix(), "mat4");
    program.set_uniform("proj", camera.get_proj_matrix(), "mat4");
    program.set_uniform("model", model_matrix(), "mat4");
}

void GLModelItem::paint(Camera& camera) {
    if (!shader)
        throw tavex::RuntimeError(repr() +
                                  " has no GL objects to draw with (its initialisation failed)");
    setupGLState();
    shader->with([&](Shader& program) {
        setupLight(program);
        setMatrices(program, camera);
        program.set_uniform("ViewPos", camera.get_eye(), "vec3");
        // at() throws for an index past the list instead of reading outside it; that can happen
        // only if meshes shrinks after setPaintOrder.
        for (int64_t i : _order) meshes.at(static_cast<std::size_t>(i))->paint(program);
    });
}

void GLModelItem::paintWithShader(Camera& camera, Shader& program, const PaintOptions&) {
    setupGLState();
    program.with([&](Shader& in_use) {
        setMatrices(in_use, camera);
        for (int64_t i : _order) meshes.at(static_cast<std::size_t>(i))->paintShadow();
    });
}

void GLModelItem::delete_() {
    if (shader) shader->delete_();
    shader.reset();
    for (const auto& mesh : meshes) mesh->delete_();
    GLGraphicsItem::delete_();
}

const Mesh& GLModelItem::meshAt(std::size_t i) const {
    if (i >= meshes.size()) throw tavex::IndexError("list index out of range");
    return *meshes[i];
}

void GLModelItem::setMaterial(std::size_t mesh_id, const MaterialArg& material) {
    // meshAt is called only for its IndexError; the mesh is then reached through meshes to call
    // the non-const setMaterial.
    meshAt(mesh_id);
    meshes[mesh_id]->setMaterial(material);
}

std::shared_ptr<Material> GLModelItem::getMaterial(std::size_t mesh_id) const {
    return meshAt(mesh_id).getMaterial();
}

void GLModelItem::setMaterialData(const MaterialData& d) {
    for (const auto& mesh : meshes)
        mesh->_material->set_data(d.ambient, d.diffuse, d.specular, d.shininess, d.opacity);
}

void GLModelItem::setPaintOrder(const std::vector<int64_t>& order) {
    if (order.empty()) throw tavex::ValueError("max() arg is an empty sequence");
    // Example: with 3 meshes, {2, 0, 2} passes (lo 0, hi 2), while {3} or {-1} throws and _order
    // stays as it was.
    const auto [lo, hi] = std::minmax_element(order.begin(), order.end());
    if (*hi >= static_cast<int64_t>(meshes.size()) || *lo < 0) throw tavex::AssertionError("");
    _order = order;
}

}  // namespace rova
