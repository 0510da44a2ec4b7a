/*
 * Draws one mesh many times in a single instanced draw. Poses and colours are kept in two
 * GLDataBlocks guarded by _lock, so any thread may change them, while paint commits them to one
 * VBO attached inside the mesh's own VAO at locations 3 to 7. A process-wide map records which
 * item has claimed each mesh, because two items attaching to one VAO would overwrite each other's
 * attribute pointers. _make_pose turns every accepted pose form into float rows of 16 values in GL
 * order.
 */
#include <epoxy/gl.h>

#include "rova/items/GLInstancedMeshItem.h"

#include <map>

#include "rova/items/Buffer.h"
#include "rova/items/camera.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

using tavex::DType;
using tavex::NdArray;

namespace instanced_mesh_item {

// The instance transform is composed inside the item's model matrix. Normals use the
// inverse-transpose of that product, so non-uniform instance scales still light correctly.
const char* const vertex_shader = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
layout (location = 1) in vec3 aNormal;
layout (location = 2) in vec2 aTexCoords;
layout (location = 3) in vec4 row1;
layout (location = 4) in vec4 row2;
layout (location = 5) in vec4 row3;
layout (location = 6) in vec4 row4;
layout (location = 7) in vec4 aColor;

out vec3 FragPos;
out vec3 Normal;
out vec4 oColor;
out vec2 TexCoords;

uniform mat4 model;
uniform mat4 view;
uniform mat4 proj;

void main()
{
    oColor = aColor;
    TexCoords = aTexCoords;
    // row1..row4 are the columns of the instance transform.
    mat4 pose = model * mat4(row1, row2, row3, row4);
    FragPos = vec3(pose * vec4(aPos, 1.0));
    Normal = normalize(mat3(transpose(inverse(pose))) * aNormal);
    gl_Position = proj * view * vec4(FragPos, 1.0);
}
)";

}  // namespace instanced_mesh_item

namespace {

// Meshes that carry an instanced item's attributes in their vertex array, and that item.
std::mutex claims_lock;
// The map is created on first use, and every read or write of it holds claims_lock.
std::map<const Mesh*, const void*>& claims() {
    static std::map<const Mesh*, const void*> map;
    return map;
}

// Each matrix contributes its 16 glData values to one row. Two matrices give (2, 16), and an empty
// list gives (0, 16).
NdArray glRows(const std::vector<Matrix4x4>& matrices) {
    std::vector<float> values;
    values.reserve(matrices.size() * 16);
    for (const auto& m : matrices) {
        const auto gl = m.glData();
        values.insert(values.end(), gl.begin(), gl.end());
    }
    return NdArray::from_vector<float>({static_cast<int64_t>(matrices.size()), 16}, values);
}

}  // namespace

GLInstancedMeshItem::GLInstancedMeshItem(std::shared_ptr<Mesh> mesh,
                                         const GLInstancedMeshItemOptions& o)
    : GLGraphicsItem(o.parentItem), _mesh(std::move(mesh)), _color_divisor(o.color_divisor) {
    if (!_mesh) throw tavex::ValueError("an instanced mesh item needs a mesh");
    setGLOptions(o.glOptions);
    _pose = std::make_shared<GLDataBlock>(
        GLDataBlockOptions{.dtype = DType::F32, .layout = {4, 4, 4, 4}});
    _color = std::make_shared<GLDataBlock>(GLDataBlockOptions{.dtype = DType::F16, .layout = 4});
    setData(o.pose, o.color);
    const std::lock_guard<std::mutex> hold(claims_lock);
    // emplace leaves an existing entry in place and reports it, so a second item for the same mesh
    // throws here.
    auto [at, fresh] = claims().emplace(_mesh.get(), this);
    if (!fresh)
        throw tavex::ValueError(
            "the mesh already carries another instanced item's attributes: give each instanced "
            "item a mesh of its own");
}

GLInstancedMeshItem::~GLInstancedMeshItem() {
    const std::lock_guard<std::mutex> hold(claims_lock);
    auto it = claims().find(_mesh.get());
    // Only an entry naming this item is removed, so a claim held by another item is never released
    // by mistake.
    if (it != claims().end() && it->second == this) claims().erase(it);
}

std::shared_ptr<GLInstancedMeshItem> GLInstancedMeshItem::create(
    std::shared_ptr<Mesh> mesh, GLInstancedMeshItemOptions options) {
    auto item = adopt(
        std::shared_ptr<GLInstancedMeshItem>(new GLInstancedMeshItem(std::move(mesh), options)));
    // Lights are added in create, after construction and adoption, not in the constructor.
    item->addLight(options.lights);
    return item;
}

std::optional<NdArray> GLInstancedMeshItem::_make_pose(const std::optional<InstancePoses>& pose) {
    if (!pose) return std::nullopt;
    if (const auto* m = std::get_if<Matrix4x4>(&*pose)) return glRows({*m});
    if (const auto* list = std::get_if<std::vector<Matrix4x4>>(&*pose)) return glRows(*list);
    NdArray a = std::get<NdArray>(*pose);
    // A single translation (3,) becomes one row, so it takes the (n, 3) path below.
    if (a.ndim() == 1 && a.size() == 3) a = a.reshape({1, 3});
    // Each row becomes a pure translation matrix. For example, [[1, 2, 3]] gives one instance
    // moved by (1, 2, 3).
    if (a.ndim() == 2 && a.shape()[1] == 3) {
        const NdArray xyz = a.astype(DType::F64);
        const double* p = xyz.ptr<double>();
        std::vector<Matrix4x4> moves;
        moves.reserve(static_cast<std::size_t>(a.shape()[0]));
        for (int64_t i = 0; i < a.shape()[0]; ++i)
            moves.push_back(Matrix4x4::fromTranslation(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
        return glRows(moves);
    }
    // A 4x4 block is flattened in memory order, so it must already be in GL order; it is not
    // transposed.
    if (a.ndim() == 3 && a.shape()[1] == 4 && a.shape()[2] == 4)
        return a.astype(DType::F32).reshape({a.shape()[0], 16});
    throw tavex::ValueError("Invalid pose data");
}

void GLInstancedMeshItem::change(const std::optional<InstancePoses>& pose,
                                 const std::optional<NdArray>& color, bool append) {
    const std::lock_guard<std::mutex> hold(_lock);
    const std::optional<NdArray> colors = make_color(color);
    if (append)
        _color->add_data(colors);
    else
        _color->set_data(colors);
    const std::optional<NdArray> rows = _make_pose(pose);
    if (append)
        _pose->add_data(rows);
    else
        _pose->set_data(rows);
}

void GLInstancedMeshItem::setData(const std::optional<InstancePoses>& pose,
                                  const std::optional<NdArray>& color) {
    change(pose, color, false);
}

void GLInstancedMeshItem::addData(const std::optional<InstancePoses>& pose,
                                  const std::optional<NdArray>& color) {
    change(pose, color, true);
}

void GLInstancedMeshItem::setOpacity(double opacity) {
    const std::lock_guard<std::mutex> hold(_lock);
    if (_color->count() == 0)
        throw tavex::IndexError("the item has no instance colours whose opacity could be set");
    // The float copy is cloned and written, then installed with set_data, so the block's current
    // array is not changed in place. Alpha is column 3 of each four-wide row.
    NdArray rows = _color->data().astype(DType::F32).clone();
    float* v = rows.ptr<float>();
    for (int64_t i = 0; i < rows.shape()[0]; ++i) v[4 * i + 3] = static_cast<float>(opacity);
    _color->set_data(rows);
}

void GLInstancedMeshItem::setMarkerPositions(const std::optional<NdArray>& pos) {
    // The array goes through _make_pose's array branches, so a (n, 3) array of line points becomes
    // n translations.
    if (pos) setData(InstancePoses(*pos));
}

void GLInstancedMeshItem::addMarkerPositions(const std::optional<NdArray>& pos) {
    if (pos) addData(InstancePoses(*pos));
}

void GLInstancedMeshItem::initializeGL() {
    shader = std::make_unique<Shader>(instanced_mesh_item::vertex_shader,
                                      light_shaders::light_fragment_shader);
    // The mesh's VAO must exist before the instance pointers can be attached to it just below.
    _mesh->initializeGL();
    {
        const std::lock_guard<std::mutex> hold(_lock);
        // The uniform is set only here, so colours added after the first initialisation never
        // switch the item to instance colours.
        if (_color->used_size() > 0) shader->set_uniform("material.disable", true, "bool");
    }
    const VAO::Scope bound = _mesh->vao->scope();
    vbo_pose = std::make_unique<VBO>(std::vector<std::shared_ptr<GLDataBlock>>{_pose, _color},
                                     VBOOptions{.expandable = true, .usage = GL_DYNAMIC_DRAW});
    // Buffer 0 (poses) feeds locations 3 to 6 as four vec4 columns, advancing once per instance.
    // Buffer 1 (colours) feeds location 7 with _color_divisor.
    vbo_pose->setAttrPointer({0, 1}, AttrIds{IntOrList{3, 4, 5, 6}, 7}, {1, _color_divisor});
}

void GLInstancedMeshItem::updateGL() {
    if (!vbo_pose) throw tavex::RuntimeError(repr() + " has no GL objects to draw with");
    const std::lock_guard<std::mutex> hold(_lock);
    vbo_pose->commit();
}

// count(0) is the pose block's committed row count, which is 0 before initializeGL or the first
// commit.
int64_t GLInstancedMeshItem::instanceCount() const { return vbo_pose ? vbo_pose->count(0) : 0; }

void GLInstancedMeshItem::paint(Camera& camera) {
    if (!shader || !vbo_pose || !_mesh->initialized())
        throw tavex::RuntimeError(repr() +
                                  " has no GL objects to draw with (its initialisation failed)");
    {
        const std::lock_guard<std::mutex> hold(_lock);
        // The lock is released before updateGL because updateGL takes the same non-recursive
        // mutex.
        if (_pose->used_size() == 0) return;
    }
    updateGL();
    setupGLState();
    // This is read after the commit, so it counts the poses just uploaded. For example, with
    // divisor 2 and 5 instances, needed = (5 + 1) / 2 = 3 colour rows.
    const int64_t instances = vbo_pose->count(0);
    shader->with([&](Shader& program) {
        const VAO::Scope bound = _mesh->vao->scope();
        setupLight(program);
        program.set_uniform("view", camera.get_view_matrix(), "mat4");
        program.set_uniform("proj", camera.get_proj_matrix(), "mat4");
        program.set_uniform("model", model_matrix(), "mat4");
        program.set_uniform("ViewPos", camera.get_eye(), "vec3");
        // Colour rows the draw would read: one per started group of divisor instances, or one
        // per mesh vertex with divisor 0. Fewer (and not exactly one): a constant instead.
        const int64_t needed = _color_divisor > 0
                                   ? (instances + _color_divisor - 1) / _color_divisor
                                   : _mesh->_vertexes->commited_count();
        // When there are too few rows, the constant colour is opaque black.
        guardAttribute(*_color, 7, needed, {0.0f, 0.0f, 0.0f, 1.0f});
        _mesh->paintInstanced(program, instances);
    });
}

void GLInstancedMeshItem::delete_() {
    if (shader) shader->delete_();
    shader.reset();
    // No VAO is passed because the instance buffer lives in the mesh's VAO, which the mesh frees
    // itself on the next line.
    deleteVertexObjects(nullptr, {vbo_pose.get()});
    vbo_pose.reset();
    _mesh->delete_();
    GLGraphicsItem::delete_();
}

}  // namespace rova
