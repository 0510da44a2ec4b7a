// The solid arrow item of the arrow plot module: meshes, poses and the two instanced children.
#include <sys/utsname.h>

#include <cmath>

#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/MeshData.h"
#include "utils/errors.h"

namespace rova {

using tavex::DType;
using tavex::NdArray;

// Only the exact name "aarch64" gives 4 sides; any other name, including the empty string
// machine_name returns when uname fails, gives 8.
int arrow_mesh_sides(std::string_view machine) { return machine == "aarch64" ? 4 : 8; }

std::string machine_name() {
    struct utsname info {};
    // A failing uname yields an empty name rather than an error, so mesh creation still goes ahead
    // with 8 sides.
    if (uname(&info) != 0) return {};
    return info.machine;
}

ArrowMeshPoses arrow_mesh_poses(const NdArray& start_pos, const NdArray& end_pos) {
    if (start_pos.size() % 3 != 0 || end_pos.size() % 3 != 0)
        throw tavex::ValueError("points are rows of three numbers");
    // Both inputs are cast to double and made into rows of three, so a flat array of 6 values
    // becomes 2 points.
    const NdArray starts =
        start_pos.astype(DType::F64).reshape({static_cast<int64_t>(start_pos.size()) / 3, 3});
    const NdArray ends =
        end_pos.astype(DType::F64).reshape({static_cast<int64_t>(end_pos.size()) / 3, 3});
    auto [tip, lengths] = direction_matrixs(starts, ends);
    // The shaft pose starts as a copy of the tip pose. The loop changes only column 2 (floats 8 to
    // 10 of each column-major 16) and column 3 (floats 12 to 14).
    NdArray shaft = tip.clone();
    float* p = shaft.ptr<float>();
    const int64_t n = shaft.shape()[0];
    const int64_t ns = starts.shape()[0];
    for (int64_t i = 0; i < n; ++i) {
        float* pose = p + i * 16;
        const double L = lengths.at_flat(static_cast<std::size_t>(i));
        // With a single start row, every arrow starts there. For example, starts (1, 3) and ends
        // (4, 3) give four shafts from one origin; otherwise row i pairs with end i.
        const double* s = starts.ptr<double>() + (ns == 1 ? 0 : i) * 3;
        for (int k = 0; k < 3; ++k) {
            // The unit shaft along +z is stretched to the arrow's length. Direction (0, 0, 1) with
            // L = 2.5 becomes column (0, 0, 2.5), so the shaft reaches from the start to the end.
            pose[8 + k] = static_cast<float>(pose[8 + k] * L);  // stretched to the length
            pose[12 + k] = static_cast<float>(s[k]);            // from the start point
        }
    }
    return {tip, shaft};
}

GLArrowMeshItem::GLArrowMeshItem(std::shared_ptr<GLGraphicsItem> parentItem)
    : GLGraphicsItem(std::move(parentItem)) {}

std::shared_ptr<GLArrowMeshItem> GLArrowMeshItem::create(GLArrowMeshItemOptions o) {
    auto item = adopt(std::shared_ptr<GLArrowMeshItem>(new GLArrowMeshItem(o.parentItem)));
    const int sides = arrow_mesh_sides(machine_name());
    // A cylinder with radii (tip_size[0], 0) is a cone of length tip_size[1]; the shaft is a
    // unit-length cylinder of radius width, sized by its pose.
    const MeshArrays tip = cylinder({o.tip_size[0], 0.0}, o.tip_size[1], 1, sides);
    const MeshArrays shaft = cylinder({o.width, o.width}, 1.0, 1, sides);
    auto child = [&](const MeshArrays& m) {
        return GLInstancedMeshItem::create(
            std::make_shared<Mesh>(MeshOptions{.vertexes = m.verts, .indices = m.faces}),
            {.lights = o.lights,
             .color = o.color,
             .color_divisor = o.color_divisor,
             .glOptions = o.glOptions,
             .parentItem = item});
    };
    // Both children must exist before setData, which dereferences cone_item and shaft_item.
    item->cone_item = child(tip);
    item->shaft_item = child(shaft);
    item->setData(o.start_pos, o.end_pos, o.color);
    return item;
}

void GLArrowMeshItem::setData(const std::optional<NdArray>& start_pos,
                              const std::optional<NdArray>& end_pos,
                              const std::optional<NdArray>& color) {
    // A call with only one point array changes nothing and throws nothing.
    if (!start_pos || !end_pos) return;
    const ArrowMeshPoses poses = arrow_mesh_poses(*start_pos, *end_pos);
    cone_item->setData(InstancePoses(poses.tip), color);
    shaft_item->setData(InstancePoses(poses.shaft), color);
}

}  // namespace rova
