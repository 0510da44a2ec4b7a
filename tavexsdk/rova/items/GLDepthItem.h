// GLDepthItem: a mesh, or every mesh of a model file, drawn as a grey depth picture: each
// fragment's grey level falls with its distance from the eye point, g = 1.2 (1 - d / 20) for
// d < 20 and 0 beyond, on a black background (the item turns its view's background black on its
// first paint; nothing restores it). Not drawn by shadow or depth passes.
//
//   auto depth = rova::GLDepthItem::create({.path = "part.obj"});
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/MeshData.h"

namespace rova {

class Shader;

namespace depth_item {
extern const char* const fragment_shader;
}

struct GLDepthItemOptions {
    std::optional<tavex::NdArray> vertexes{};     // one mesh (n, 3); ignored with a path
    std::optional<tavex::NdArray> indices{};      // its triangles (m, 3)
    std::optional<std::filesystem::path> path{};  // a model file, read with +y up
    GLOptionsArg glOptions = std::string("translucent_cull");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLDepthItem : public GLGraphicsItem {
public:
    // A model file that cannot be read: the loader's ValueError, no item.
    static std::shared_ptr<GLDepthItem> create(GLDepthItemOptions options = {});
    ~GLDepthItem() override;

    std::vector<std::shared_ptr<Mesh>> meshes;

    // The program, every mesh's GL objects (a texture of the model that cannot be loaded is only
    // warned about, as in GLModelItem), then the view's background to opaque black (an item
    // without a view fails here, after the rest is made).
    void initializeGL() override;
    void paint(Camera& camera) override;
    void delete_() override;

protected:
    explicit GLDepthItem(const GLDepthItemOptions& options);

private:
    std::vector<std::size_t> _order;
    std::unique_ptr<Shader> shader;
};

}  // namespace rova
