// GLMeshItem: the general lit drawable. It shows one Mesh with its Material, lit by the item's
// point and line lights through the shared lit fragment stage, optionally with its edges drawn
// over it as black lines, and draws its geometry into shadow maps and depth pictures.
//
//   auto sphere = rova::sphere(1.0, 24, 24);
//   auto ball = rova::GLMeshItem::create({.vertexes = sphere.verts, .indices = sphere.faces,
//                                         .lights = {light}});
//   ball->setMaterialData({.diffuse = std::vector<double>{1, 0, 0}});
//
// Data changes (setData, the mesh's blocks, the material) happen on the CPU side at any time and
// reach the GPU at the next paint; the item takes no lock (hosts serialise changes with paints).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"

namespace rova {

class Shader;

namespace mesh_item {
// The lit vertex stage: positions (0), normals (1), texture coordinates (2) and a colour (3) to
// TexCoords, FragPos and Normal in world coordinates and oColor, for light_fragment_shader. The
// model item and other lit items compile it too.
extern const char* const vertex_shader;
}  // namespace mesh_item

struct GLMeshItemOptions {
    std::optional<tavex::NdArray> vertexes{};
    std::optional<MeshIndices> indices{};
    std::optional<tavex::NdArray> normals{};
    std::optional<tavex::NdArray> texcoords{};
    std::vector<std::shared_ptr<PointLight>> lights{};
    std::shared_ptr<Material> material{};  // none: a default material
    bool calc_normals = true;
    uint32_t mode = 0x0004;   // GL_TRIANGLES, or GL_QUADS (0x0007)
    uint32_t usage = 0x88E4;  // GL_STATIC_DRAW
    bool show_edge = false;
    std::shared_ptr<Mesh> mesh{};  // shown as it is (shared); the geometry fields are then ignored
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

// Material values to change; what is absent stays.
struct MaterialData {
    std::optional<std::vector<double>> ambient{};
    std::optional<std::vector<double>> diffuse{};
    std::optional<std::vector<double>> specular{};
    std::optional<double> shininess{};
    std::optional<double> opacity{};
};

class GLMeshItem : public GLGraphicsItem, public LightMixin {
public:
    static std::shared_ptr<GLMeshItem> create(GLMeshItemOptions options = {});

    // The program and the mesh's GL objects.
    void initializeGL() override;
    // Uploads pending vertex, normal and texture-coordinate rows.
    void updateGL();
    // Replaces the given blocks of the mesh (no normals are recomputed); uploaded at the next
    // paint.
    void setData(const std::optional<tavex::NdArray>& vertexes = std::nullopt,
                 const std::optional<tavex::NdArray>& normals = std::nullopt,
                 const std::optional<tavex::NdArray>& indices = std::nullopt,
                 const std::optional<tavex::NdArray>& texcoords = std::nullopt);
    void setMaterial(const MaterialArg& material) { _mesh->setMaterial(material); }
    std::shared_ptr<Material> getMaterial() const { return _mesh->getMaterial(); }
    void setMaterialData(const MaterialData& data);

    // The lit draw: lights, "view", "proj", "model", "ViewPos", the material, one draw; with
    // show_edge a second draw of the outlines in black, offset towards the viewer without depth
    // writes (afterwards: fill mode, line offset off, depth writes on, material.disable false).
    // An item whose initialisation failed is a RuntimeError, not a draw with absent objects.
    void paint(Camera& camera) override;
    // The geometry with a foreign program ("view", "proj", "model", positions at location 0).
    void paintWithShader(Camera& camera, Shader& shader, const PaintOptions& options) override;
    // Frees the program and the mesh's vertex array and buffers.
    void delete_() override;

    std::shared_ptr<Mesh> _mesh;
    bool _show_edge;
    std::unique_ptr<Shader> shader;

protected:
    explicit GLMeshItem(const GLMeshItemOptions& options);

private:
    void requireGL() const;
    void setMatrices(Shader& program, Camera& camera) const;
};

}  // namespace rova
