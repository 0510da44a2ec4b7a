// The demo viewer's data path: what its setters (setDepth, setMarker, setMarkerFlow,
// setMarkerUnorder, setForceFlow) do with the sensor's outputs before a sensor item draws them.
// Kept free of Qt and GL: the setters work on a SensorItemPort, the small face that the halo, keel
// and thimble items show to the viewer, so the arithmetic can be checked against a stand-in item.
//
// Units: 3-D positions from the sensor (mm) are divided by 10 for the scene; force vectors are
// drawn as they are; 2-D marker positions are pixels of the 400 x 700 rectified image.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

#include "utils/value/ndarray.h"

namespace rova {
class GLGraphicsItem;
}

namespace tavex {

// What the viewer uses of a sensor item. `get_3d_marker` is offered by the halo and keel items
// only and `process_force_for_show` by the halo and thimble items only: the others throw
// AttributeError.
class SensorItemPort {
public:
    enum class Kind { Halo, Keel, Thimble };

    virtual ~SensorItemPort() = default;
    virtual Kind kind() const = 0;
    // The item itself, to add to a view (null for a stand-in).
    virtual std::shared_ptr<rova::GLGraphicsItem> item() const = 0;

    virtual void set_depth(const cv::Mat& depth) = 0;
    virtual void set_3d_marker(const NdArray& marker) = 0;
    // Equal shapes, last axis x, y, z; without colours the arrows keep the ones they had.
    virtual void set_3d_arrow(const NdArray& start_pos, const NdArray& end_pos,
                              const std::optional<NdArray>& color) = 0;
    virtual void set_force(const cv::Vec3d& force, const cv::Vec3d& torque) = 0;
    virtual NdArray get_3d_marker(const NdArray& grid) const = 0;
    // The node force field as drawn: (rows, cols, 3) float32 in, 35 x 20 x 3 float32 out.
    virtual NdArray process_force_for_show(const NdArray& force) const = 0;
};

namespace demo {

// Size of the rectified sensor image whose pixels the 2-D marker positions are given in.
inline constexpr double kImageWidth = 400;
inline constexpr double kImageHeight = 700;

// Pixel positions (..., >= 2: x, y) to the unit square the items' marker mapping expects:
// u = 0.03 + 0.94 x / 400, v = 0.003 + 0.93 y / 700, computed in double from the values taken as
// float32. Float64 of the input's shape (further columns are kept as they are).
NdArray scale_grid(const NdArray& grid);

// The depth map as it stands.
void set_depth(SensorItemPort& item, const cv::Mat& depth);
// Markers at a tenth of the positions (any array of 3 N values, as N x 3).
void set_marker(SensorItemPort& item, const NdArray& marker3d);
// Arrows from marker_init / 10 to marker3d / 10 (equal shapes, last axis 3), colours kept.
void set_marker_flow(SensorItemPort& item, const NdArray& marker_init, const NdArray& marker3d);
// Unordered detections (..., 2) in image pixels, mirrored in x and mapped onto the gel surface
// by the item (its points are scene units already). The caller's array is not changed.
void set_marker_unorder(SensorItemPort& item, const NdArray& marker_unordered);
// The resultant (force then torque, 6 values) as the item's two arrows and the node force field
// (rows x cols x 3, with mesh_init the nodes' rest positions on the same grid) as arrows from the
// rest positions / 10, coloured by yellow_red of 4 |f|; forces with 4 |f| < 0.05 are drawn with
// no length. The outermost ring of nodes is left out. The caller's arrays are not changed.
void set_force_flow(SensorItemPort& item, const NdArray& force, const NdArray& res_force,
                    const NdArray& mesh_init);

}  // namespace demo
}  // namespace tavex
