// GLArrowPlotItem: any number of unlit arrows in two draws. Each shaft is one point expanded into a
// line by a geometry shader (the item's line width in pixels); each tip is an instance of one
// small cone placed by a per-arrow pose. Tips are 10 % darker than their shafts.
//
//   auto quiver = rova::GLArrowPlotItem::create({.start_pos = starts, .end_pos = ends});
//   quiver->addData(more_starts, more_ends);   // from any thread; uploaded at the next paint
//
// The module also holds GLArrowMeshItem, lit solid arrows drawn by two instanced mesh items.
//
// Arrows are changed under the item's lock, and a paint draws only rows it has uploaded: at most
// as many arrows as every per-arrow stream holds (a colour stream of exactly one row colours all
// arrows; none draws them white).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "utils/value/ndarray.h"

namespace rova {

class EBO;
class GLDataBlock;
class Shader;
class VAO;
class VBO;

struct GLArrowPlotItemOptions {
    std::optional<tavex::NdArray> start_pos{};  // (n, 3), or (3,) for one arrow
    std::optional<tavex::NdArray> end_pos{};
    // One colour for all arrows or one per arrow, in any form make_color takes.
    std::optional<tavex::NdArray> color =
        tavex::NdArray::from_vector<float>({4}, {1.0f, 1.0f, 1.0f, 1.0f});
    std::array<double, 2> tip_size{0.1, 0.2};  // cone radius and height, times width
    double tip_pos = 0;                        // tip shift along the arrow from the end point
    double width = 1.0;                        // shaft width in pixels; scales the tip
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLArrowPlotItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GLArrowPlotItem> create(GLArrowPlotItemOptions options = {});
    ~GLArrowPlotItem() override;

    // Replaces what is given (colours through make_color). Start and end rows that would differ
    // in number: AssertionError "start_pos and end_pos must have the same size", nothing changed.
    // Emptied positions empty the poses too.
    void setData(const std::optional<tavex::NdArray>& start_pos = std::nullopt,
                 const std::optional<tavex::NdArray>& end_pos = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);
    // Appends arrows; colours are appended as they are (RGBA rows in 0..1). The same size rule.
    void addData(const std::optional<tavex::NdArray>& start_pos = std::nullopt,
                 const std::optional<tavex::NdArray>& end_pos = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);

    // Arrow rows held (start, end, pose, colour), read under the lock.
    std::array<int64_t, 4> rows() const;
    // A copy of the poses (n x 16, each pose's columns one after the other).
    tavex::NdArray poses() const;
    // Arrows drawn by the last paint.
    int64_t drawnArrows() const { return drawn_; }

    void initializeGL() override;
    void updateGL();
    void paint(Camera& camera) override;
    void delete_() override;

protected:
    explicit GLArrowPlotItem(const GLArrowPlotItemOptions& options);

private:
    double _width;
    mutable std::mutex _lock;
    std::shared_ptr<GLDataBlock> _cone_vert, _cone_ind, _st_pos, _ed_pos, _color, _transform;
    std::unique_ptr<Shader> shader, shader_cone;
    std::unique_ptr<VAO> vao;
    std::unique_ptr<EBO> ebo_cone;
    std::unique_ptr<VBO> vbo_cone, vbo_shaft;
    int64_t drawn_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Solid arrows

class GLInstancedMeshItem;
class PointLight;

// Sides of the arrow meshes: 4 on a machine named exactly "aarch64" (the embedded boards), else 8.
int arrow_mesh_sides(std::string_view machine);
// The running machine's architecture name (uname).
std::string machine_name();

// Per-arrow instance poses (n, 4, 4) in GL order (block[c] = column c) for a tip cone and a unit
// shaft along +z: tip (t, b, u, end), shaft (t, b, L u, start), with (t, b, u) the frame of
// direction_matrixs and L the arrow's length. One start serves every end.
struct ArrowMeshPoses {
    tavex::NdArray tip, shaft;
};
ArrowMeshPoses arrow_mesh_poses(const tavex::NdArray& start_pos, const tavex::NdArray& end_pos);

struct GLArrowMeshItemOptions {
    std::optional<tavex::NdArray> start_pos{};
    std::optional<tavex::NdArray> end_pos{};
    std::array<double, 2> tip_size{0.06, 0.1};  // cone base radius and length
    double width = 0.03;                        // shaft radius
    std::optional<tavex::NdArray> color =
        tavex::NdArray::from_vector<float>({4}, {1.0f, 1.0f, 1.0f, 1.0f});
    int color_divisor = 1;
    std::vector<std::shared_ptr<PointLight>> lights{};
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

// GLArrowMeshItem: lit solid arrows, each a shaft from its start to its end point and a cone tip
// beyond the end point, drawn by two instanced children (all tips in one draw, all shafts in
// another). The item itself draws nothing; its transform moves every arrow.
//
//   auto force = rova::GLArrowMeshItem::create({.lights = {sun}, .parentItem = sensor});
//   force->setData(origin, origin_plus_force);
class GLArrowMeshItem : public GLGraphicsItem {
public:
    static std::shared_ptr<GLArrowMeshItem> create(GLArrowMeshItemOptions options = {});

    // Replaces every arrow; nothing happens unless both point arrays are given. Without a colour
    // the children keep theirs.
    void setData(const std::optional<tavex::NdArray>& start_pos = std::nullopt,
                 const std::optional<tavex::NdArray>& end_pos = std::nullopt,
                 const std::optional<tavex::NdArray>& color = std::nullopt);

    std::shared_ptr<GLInstancedMeshItem> cone_item, shaft_item;

protected:
    explicit GLArrowMeshItem(std::shared_ptr<GLGraphicsItem> parentItem);
};

}  // namespace rova
