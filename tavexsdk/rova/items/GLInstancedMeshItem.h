// GLInstancedMeshItem: one Mesh drawn many times in a single instanced draw, each instance with its
// own pose and optionally its own colour, lit by the item's lights. Markers, point clouds of
// spheres and arrow fields are drawn with it.
//
//   auto ball = std::make_shared<rova::Mesh>(rova::MeshOptions{.vertexes = s.verts,
//                                                             .indices = s.faces});
//   auto dots = rova::GLInstancedMeshItem::create(ball, {.pose = points,      // (n, 3)
//                                                        .color = colours});  // (n, 3) or one
//   dots->setData(new_points);   // any thread; uploaded by the next paint under the item's lock
//
// Poses: a Matrix4x4 (one instance), a list of them, a (3,) or (n, 3) array of translations, or
// an (n, 4, 4) array in GL order (block[c] = column c, as direction_matrixs makes them). The
// instance transform is applied inside the item's own transform. Colours: anything make_color
// takes; one row colours every instance. Whether the item draws with instance colours is decided
// at its first paint (colours present then) for the rest of its life.
//
// Each instanced item needs a mesh of its own: the instance attributes live in the mesh's vertex
// array. A mesh already used by another instanced item is refused (ValueError).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLLinePlotItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"

namespace rova {

namespace instanced_mesh_item {
// The vertex stage: mesh attributes at 0-2, the instance transform's columns at 3-6 and the
// instance colour at 7, for light_fragment_shader.
extern const char* const vertex_shader;
}  // namespace instanced_mesh_item

using InstancePoses = std::variant<Matrix4x4, std::vector<Matrix4x4>, tavex::NdArray>;

struct GLInstancedMeshItemOptions {
    std::optional<InstancePoses> pose{};
    std::vector<std::shared_ptr<PointLight>> lights{};
    std::optional<tavex::NdArray> color{};
    // 1: a colour per instance; 0: colour rows per mesh vertex; N: one per N instances.
    int color_divisor = 1;
    GLOptionsArg glOptions = std::string("translucent_cull");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLInstancedMeshItem : public GLGraphicsItem, public LightMixin, public PointMarker {
public:
    static std::shared_ptr<GLInstancedMeshItem> create(std::shared_ptr<Mesh> mesh,
                                                       GLInstancedMeshItemOptions options = {});
    ~GLInstancedMeshItem() override;

    // Replaces the colours (through make_color; none or empty: kept), then the poses (none: kept;
    // an empty list or (0, 3) array removes every instance). A pose form not listed above is a
    // ValueError "Invalid pose data"; the colours of the same call stay applied.
    void setData(const std::optional<InstancePoses>& pose = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);
    // The same, appending rows to each block (colours and poses independently).
    void addData(const std::optional<InstancePoses>& pose = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);
    // Writes `opacity` into the alpha of every stored colour row (uploaded at the next paint). An
    // item without colours: IndexError, nothing changes.
    void setOpacity(double opacity);

    // Rows of 16 values in GL order, one per instance; ValueError "Invalid pose data" otherwise.
    static std::optional<tavex::NdArray> _make_pose(const std::optional<InstancePoses>& pose);

    // The program, the mesh's GL objects and the instance buffer in the mesh's vertex array.
    void initializeGL() override;
    // Uploads pending poses and colours under the lock.
    void updateGL();
    // One instanced draw of every committed pose with the mesh's primitive mode; nothing at all
    // (no GL state touched) without poses.
    void paint(Camera& camera) override;
    // Frees the program, the instance buffer and the mesh's GL objects.
    void delete_() override;

    // As the marker of a line plot: the line's points become the instance positions.
    void setMarkerPositions(const std::optional<tavex::NdArray>& pos) override;
    void addMarkerPositions(const std::optional<tavex::NdArray>& pos) override;

    const std::shared_ptr<Mesh>& mesh() const { return _mesh; }
    int color_divisor() const { return _color_divisor; }
    // The blocks, for reading in the thread that changes them.
    const GLDataBlock& poses() const { return *_pose; }
    const GLDataBlock& colors() const { return *_color; }
    // The committed instance count (after a paint).
    int64_t instanceCount() const;

    std::unique_ptr<Shader> shader;

protected:
    GLInstancedMeshItem(std::shared_ptr<Mesh> mesh, const GLInstancedMeshItemOptions& options);

private:
    void change(const std::optional<InstancePoses>& pose,
                const std::optional<tavex::NdArray>& color, bool append);

    std::shared_ptr<Mesh> _mesh;
    std::shared_ptr<GLDataBlock> _pose, _color;
    int _color_divisor;
    std::mutex _lock;
    std::unique_ptr<VBO> vbo_pose;
};

}  // namespace rova
