// GLKeelSensorItem: the flat keel sensor in a 3-D scene. A composite that draws nothing itself:
// the translucent shell from the package's model file, a flat gel (a height-map gel item) that
// carries the camera image and sinks where the depth map shows contact, the markers as instanced
// spheres, the marker-motion arrows, and one arrow each for the resultant force and torque.
//
//   auto keel = tavex::GLKeelSensorItem::create({light});
//   keel->set_depth(depth);                                 // any size; positive = pressed in
//   keel->set_3d_marker(keel->get_3d_marker(grid));         // (..., 2) in 0..1 -> (..., 3)
//   keel->set_force({fx, fy, fz}, {tx, ty, tz});            // the caller's values stay
//   auto camera = keel->create_depth_cam(&view);            // metric depth seen from the gel
//
// Item frame: the gel spans x from -width/2 to width/2 and y from 0.1 to height + 0.1 in the plane
// z = 0, its first row (and the image's first row) at the largest y; a press moves it towards -z.
// All geometry is worked out on the CPU; children make their GL objects on their first paint.
// Call the setters between paints, on the thread that draws.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/experimental/GLSurfMeshItem.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/light.h"
#include "rova/items/sensor.h"
#include "rova/items/texture.h"
#include "utils/value/ndarray.h"

namespace rova {
class HostView;
}

namespace tavex {

struct GLKeelSensorItemOptions {
    std::array<int, 2> grid_size{110, 200};  // gel vertex columns (along x), rows (along y)
    rova::GLOptionsArg glOptions = std::string("opaque");  // accepted; the item draws nothing
    std::shared_ptr<rova::GLGraphicsItem> parentItem{};
    int smooth_iter = 1;      // smoothing passes of every depth update
    double scale_factor = 1;  // divides the shell model's vertices
    // The shell model (mesh 0 is drawn). Empty: the package's keel model.
    std::filesystem::path model{};
};

class GLKeelSensorItem : public rova::GLGraphicsItem {
public:
    using Lights = std::vector<std::shared_ptr<rova::PointLight>>;

    // The model must load and hold at least one mesh. No GL context.
    static std::shared_ptr<GLKeelSensorItem> create(const Lights& lights,
                                                    GLKeelSensorItemOptions options = {});

    // Shows or hides the force and torque arrows with everything under them. Hidden, they stay
    // hidden through later set_force calls until shown again.
    void toggle_ft_plot_visible(bool show);
    // The image (rows x columns x channels, first row along the gel's first row, first column at
    // its +x edge) as the gel's texture; none draws the gel untextured.
    void set_image(const std::optional<NdArray>& img);
    // Deforms the gel: height map min(-depth / 6, 0) with its columns mirrored (the map's first
    // column at the +x edge), laid on the grid with smooth_iter passes. Any size, one channel.
    void set_depth(const cv::Mat& depth);
    // The force arrow from (0, 1.5, 0.2) along (fx, fy, -fz) / 10 and the torque arc of
    // |torque[2]| / 50 of a turn about x, both coloured by size. ValueError for fewer than three
    // torque values. The caller's values are not changed.
    void set_force(cv::Vec3d force, const std::vector<double>& torque);
    // The marker-motion arrows; nothing changes unless both point arrays are given.
    void set_3d_arrow(const std::optional<NdArray>& start_pos = std::nullopt,
                      const std::optional<NdArray>& end_pos = std::nullopt,
                      const std::optional<NdArray>& color = std::nullopt);
    // Normalised image positions (..., >= 2) to gel points (..., 3) float32:
    // ((u - 0.5) width, (1 - v) height, 0), without the gel's 0.1 shift along y.
    NdArray get_3d_marker(const NdArray& grid) const;
    // Marker sphere positions: any array of 3n values.
    void set_3d_marker(const NdArray& marker);
    // An orthographic depth camera fastened to the gel: a child of _gel (so it follows the item),
    // not a top-level item of `view`, at (0, height/2, 0) looking along +z with +y up, seeing the
    // gel's window and depths -1..1, returning metric depth. It renders the view's top-level items
    // of this moment. img_size is (width, height).
    std::shared_ptr<rova::DepthCamera> create_depth_cam(rova::HostView* view,
                                                        std::array<int, 2> img_size = {192, 336});

    std::array<int, 2> _grid_size;
    double _scale_factor;
    int _smooth_iter;
    double width = 1.73, height = 2.914;
    std::shared_ptr<rova::GLModelItem> sensor_base;
    std::shared_ptr<rova::Texture2D> _gel_texture;
    std::shared_ptr<rova::Material> _gel_material;
    std::shared_ptr<rova::experimental::GLSurfMeshItem> _gel;
    std::shared_ptr<rova::GLInstancedMeshItem> marker;
    std::shared_ptr<rova::PointLight> light1;
    std::shared_ptr<rova::GLArrowMeshItem> arrow_plot;
    std::shared_ptr<rova::GLCircularArrowItem> torque_plot;
    std::shared_ptr<rova::GLArrowMeshItem> force_plot;

    // Where both resultant arrows sit, in the item's frame.
    static constexpr double arrow_center[3] = {0.0, 1.5, 0.2};

protected:
    GLKeelSensorItem(std::shared_ptr<rova::GLGraphicsItem> parentItem,
                     const GLKeelSensorItemOptions& options);

private:
    bool ft_hidden_ = false;  // hidden by toggle_ft_plot_visible
};

}  // namespace tavex
