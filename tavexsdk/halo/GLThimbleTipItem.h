// GLThimbleTipItem: the tip-shaped thimble sensor in a 3-D scene. A composite that draws nothing
// itself: the translucent shell model, a half-ellipsoid gel (rova::experimental::GLEllipseItem)
// that deforms with the depth map and can carry the camera image, the markers as instanced
// spheres, the marker-motion arrows, and one arrow each for the resultant force and torque.
//
//   auto tip = tavex::GLThimbleTipItem::create({light}, {.grid_size = {30, 40}});
//   tip->set_depth(depth);                                  // rectified sensor layout, any size
//   tip->set_image(frame);                                  // shown on the gel; none removes it
//   tip->set_3d_marker(markers3d);                          // (..., 3)
//   tip->set_force({fx, fy, fz}, {tx, ty, tz});
//   cv::Mat shown = tip->process_force_for_show(field);     // 35 x 20 x 3
//
// Images and depth maps arrive in the layout of the sensor's rectified image and are carried into
// the gel-texture layout by a fixed grid warp (`rectify`); the parts of the gel no grid cell covers
// show grey (images) or stay at rest (depth). All geometry is worked out on the CPU at
// construction; GL objects come at the first paint. Call the setters between paints; the
// caller's arrays are never changed.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/experimental/GLEllipseItem.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/light.h"
#include "rova/items/texture.h"
#include "utils/value/ndarray.h"

namespace tavex {

class Rectify2;

// ((u first, u last), (v first, v last)): the part of the normalised gel grid the image spans,
// u across the columns (azimuth), v down the rows (polar angle).
using UVRange = std::array<std::array<double, 2>, 2>;

struct GLThimbleTipItemOptions {
    std::array<int, 2> grid_size{120, 160};  // (columns, rows) of the gel grid
    UVRange uv_range{{{0.0, 1.0}, {0.0, 1.0}}};
    std::string glOptions = "translucent";  // the gel's state set
    std::shared_ptr<rova::GLGraphicsItem> parentItem{};
};

class GLThimbleTipItem : public rova::GLGraphicsItem {
public:
    using Lights = std::vector<std::shared_ptr<rova::PointLight>>;

    // Reads the gel's rest depth map (halo/assets/init_gel_depth.npy) and the shell model
    // (halo/assets/thimble/shell.obj) of the package; their errors reach the caller. No GL context.
    static std::shared_ptr<GLThimbleTipItem> create(const Lights& lights,
                                                    GLThimbleTipItemOptions options = {});
    ~GLThimbleTipItem() override;

    // Recomputes the gel's texture coordinates: vertex (i, j) gets ((j / (cols - 1) - u0) /
    // (u1 - u0), (i / (rows - 1) - v0) / (v1 - v0)); outside 0..1 the texture's grey border shows.
    // Equal bounds are a ValueError and change nothing.
    void set_uv_range(const UVRange& uv_range);
    // Deforms the gel by a quarter of the depth against its rest normals (warped into the gel
    // layout first when `rectify`, uncovered parts 0); none gives the rest shape.
    void set_depth(const std::optional<cv::Mat>& depth = std::nullopt, bool rectify = true);
    // Shows the image on the gel (warped when `rectify`, uncovered parts grey 110), keeping its
    // size, channels and element type; none removes the texture from the gel's material.
    void set_image(const std::optional<cv::Mat>& img, bool rectify = true);

    // Marker-motion arrows, one per start/end pair; nothing changes unless both are given.
    void set_3d_arrow(const std::optional<NdArray>& start_pos = std::nullopt,
                      const std::optional<NdArray>& end_pos = std::nullopt,
                      const std::optional<NdArray>& color = std::nullopt);
    // Marker spheres at any array of 3n values, replacing the previous ones.
    void set_3d_marker(const NdArray& marker);
    // The resultant force as an arrow from (0, 1, 1.8) to that point + force / 15, and the torque's
    // first component as an arc about x of |torque[0]| / 50 of a turn (turned +90 degrees about y
    // when torque[0] < 0, else -90), both coloured yellow to red. torque must hold three values
    // (ValueError).
    void set_force(cv::Vec3d force, const std::vector<double>& torque);
    // The 35 x 20 force field with each node's component along its gel normal replaced by -2 times
    // itself (force - 3 (force . n) n), float32 35 x 20 x 3 channels. Any layout of 2100 values in
    // (row, column, xyz) order; ValueError otherwise. The input is not changed.
    cv::Mat process_force_for_show(const cv::Mat& force) const;

    // The gel's convert_depth.
    cv::Mat convert_depth(const cv::Mat& depth);

    // Creates the gel texture and gives it its grey border colour (0.4, 0.4, 0.4, 1).
    void initializeGL() override;
    // Frees the gel texture (context current).
    void delete_() override;

    std::array<int, 2> grid_size;  // (columns, rows)
    cv::Mat init_gel;              // float32 rows x columns
    std::shared_ptr<rova::experimental::GLEllipseItem> gel;
    std::shared_ptr<rova::Mesh> gel_mesh_data;
    std::shared_ptr<rova::Texture2D> _gel_texture;
    std::shared_ptr<rova::Material> _gel_material;
    std::shared_ptr<rova::GLModelItem> base;
    std::unique_ptr<Rectify2> rectify;
    std::shared_ptr<rova::GLInstancedMeshItem> marker;
    std::shared_ptr<rova::PointLight> light1;
    std::shared_ptr<rova::GLArrowMeshItem> arrow_plot;
    std::shared_ptr<rova::GLCircularArrowItem> torque_plot;
    std::shared_ptr<rova::GLArrowMeshItem> force_plot;
    cv::Mat _force_norm_axis;  // float32 35 x 20, three channels: gel normal at each force node

    // Where both resultant arrows start, in the item's frame.
    static constexpr double arrow_center[3] = {0.0, 1.0, 1.8};
    // The warp's source grid: (x, y) nodes in a 400 x 700 frame, halved for the 200 x 350 layout.
    static cv::Mat rectify_src_grid();

protected:
    explicit GLThimbleTipItem(std::shared_ptr<rova::GLGraphicsItem> parentItem);

private:
    mutable std::mutex _lock;  // the texture list and texture coordinates against racing callers
};

}  // namespace tavex
