// GLModelItem: a 3-D model file shown as one scene item. The file's meshes (Mesh::load_model) are
// drawn with the lit shader in a paint order the caller can set, under the item's lights and GL
// state set; shadow-map and depth passes draw the same geometry with their own program.
//
//   auto shell = rova::GLModelItem::create("assets/sensor/shell.obj", {.lights = {sun}});
//   shell->setMaterialData({.opacity = 0.5});
//   shell->setPaintOrder({1, 0});        // with blending, draw what lies behind first
//
// No lock: changes of the order, materials or mesh data from other threads are the caller's
// matter (the views' reader-writer lock).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"

namespace rova {

struct GLModelItemOptions {
    std::vector<std::shared_ptr<PointLight>> lights{};
    std::string up_axis = "y";  // "z": the file's +y becomes +z
    GLOptionsArg glOptions = std::string("translucent_cull");
    // Folders beside the model's own that the files it names may come from (Mesh::load_model).
    std::vector<std::filesystem::path> asset_roots{};
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLModelItem : public GLGraphicsItem, public LightMixin {
public:
    // Loads the file (ValueError when it cannot be loaded; no item then). No GL context needed.
    static std::shared_ptr<GLModelItem> create(const std::filesystem::path& path,
                                               GLModelItemOptions options = {});
    ~GLModelItem() override;

    // The file's meshes in its order; others may index them and change their data.
    std::vector<std::shared_ptr<Mesh>> meshes;

    // The program (made once) and every mesh's GL objects. A texture that cannot be loaded is
    // reported once (a RuntimeWarning) and its mesh draws without it; a mesh that fails otherwise
    // does not keep the others from being made, and the first such failure is rethrown after them.
    void initializeGL() override;
    // setupGLState, then with the program in use: lights, "view", "proj", "model", "ViewPos" and
    // each mesh of the paint order.
    void paint(Camera& camera) override;
    // The geometry of the paint order with a pass's program ("view", "proj", "model" only).
    void paintWithShader(Camera& camera, Shader& shader, const PaintOptions& options) override;
    void delete_() override;

    // Mesh `mesh_id`'s material (IndexError outside the list).
    void setMaterial(std::size_t mesh_id, const MaterialArg& material);
    std::shared_ptr<Material> getMaterial(std::size_t mesh_id) const;
    // The given material values on every mesh.
    void setMaterialData(const MaterialData& data);
    // Indices into meshes, drawn first to last (repeats drawn again, omissions not drawn). An index
    // outside the list: AssertionError and the order stays; an empty list: ValueError.
    void setPaintOrder(const std::vector<int64_t>& order);
    const std::vector<int64_t>& paintOrder() const { return _order; }

    std::unique_ptr<Shader> shader;

protected:
    GLModelItem(const std::filesystem::path& path, const GLModelItemOptions& options);

private:
    void setMatrices(Shader& program, Camera& camera) const;
    const Mesh& meshAt(std::size_t i) const;

    std::vector<int64_t> _order;
};

}  // namespace rova
