// HaloSensorItem: the dome-shaped halo sensor in a 3-D scene. A composite that draws nothing
// itself: the translucent shell from the package's model file, the gel resampled onto a regular
// grid that follows the gel sheet's profile, the markers as instanced spheres, the marker-motion
// arrows, and one arrow each for the resultant force and torque.
//
//   auto halo = tavex::HaloSensorItem::create({light});
//   halo->set_depth(depth);                                   // any size, laid on the grid
//   halo->set_3d_marker(markers3d);                           // (..., 3)
//   halo->set_force({fx, fy, fz}, {tx, ty, tz});              // the caller's values stay
//   auto shown = halo->process_force_for_show(force_field);   // 35 x 20 x 3
//   halo->set_image(rgb);                                     // the camera image on the gel
//
// All geometry is worked out on the CPU at construction; the children make their GL objects on
// their first paint. Call the setters between paints, on the thread that draws.
//
// The gel's parameter-space depth pass: once the item has been drawn, a depth camera rendering
// with the item's own program gives a picture laid out like the gel (across it horizontally,
// along its profile vertically) whose values convert_depth turns back into offsets:
//   auto offsets = halo->convert_depth(depth_camera->render(halo->_shader.get()));
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/light.h"
#include "rova/items/texture.h"
#include "utils/value/ndarray.h"

namespace tavex {

namespace halo_items {
// Triangles of a grid of nrow x ncol cells ((nrow + 1) x (ncol + 1) vertices, row-major): per
// cell row first all first triangles, then all second ones. int32 (2 nrow ncol, 3). A zero count
// (columns tested first) is a RuntimeError "cols or rows is zero".
cv::Mat surface_indices(int nrow, int ncol);

// numpy.interp: piecewise-linear through (xp[k], fp[k]) (xp non-decreasing), the end values
// outside the range; NaN at NaN.
double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp);

// The vertex stage of the gel's parameter-space depth pass (see HaloSensorItem::updateGL): any
// point (view x model x aPos) to clip x = y / -y_edge(t), clip y = 1 - 2 t and clip z from the
// offset d along the gel normal normalised to depth_range, (t, d) looked up in t_depth_tex at
// the point's (x, z) in the x_range / z_range window. Drawn with an empty fragment stage.
extern const char* const xyz_to_param_shader_str;
}  // namespace halo_items

struct HaloSensorItemOptions {
    std::array<int, 2> grid_size{90, 180};  // columns across the gel, rows along its profile
    std::array<double, 2> depth_range{-0.7, 0.7};
    rova::GLOptionsArg glOptions = std::string("opaque");  // the gel's only
    std::shared_ptr<rova::GLGraphicsItem> parentItem{};
    double scale_factor = 1;  // divides the model's lengths and the ranges
    bool has1DTexture = true;
    // The shell model: the shell first, the gel sheet last. Empty: the package's halo model.
    std::filesystem::path model{};
};

class HaloSensorItem : public rova::GLGraphicsItem {
public:
    using Lights = std::vector<std::shared_ptr<rova::PointLight>>;

    // The model must load and hold at least two meshes (ValueError otherwise). No GL context.
    static std::shared_ptr<HaloSensorItem> create(const Lights& lights,
                                                  HaloSensorItemOptions options = {});

    // Shows or hides the force and torque arrows with everything under them.
    void toggle_ft_plot_visible(bool show);
    // The 35 x 20 force field with each node's component along its row's gel normal replaced by
    // -3 times itself (tangential part unchanged), float32 35 x 20 x 3 channels. Any layout of
    // 2100 values in (row, column, xyz) order; ValueError otherwise. The input is not changed.
    cv::Mat process_force_for_show(const cv::Mat& force) const;
    // Resultant force and torque (torque[0] only) as the two arrows at the gel's side, tilted by
    // -22 degrees about y. The force's x is drawn doubled and negated. ValueError for no torque.
    void set_force(cv::Vec3d force, const std::vector<double>& torque);

    // Rebuilds the gel grid from the gel sheet's vertices (n x 3): the profile of the vertices
    // with y > 0.4 / scale_factor, resampled at equal x-z arc length, spanned across to its mirror.
    void _calc_gel_mesh_grid(const cv::Mat& gel_mesh_vert);

    // Deforms the gel from its rest shape along the rest normals by -depth / 6 (any map size,
    // resized to the grid, its columns mirrored), then smooths positions and normals once. The map
    // has one channel (ValueError otherwise, and for an empty one).
    void set_depth(const cv::Mat& depth);
    // The marker-motion arrows; nothing changes unless both point arrays are given.
    void set_3d_arrow(const std::optional<NdArray>& start_pos = std::nullopt,
                      const std::optional<NdArray>& end_pos = std::nullopt,
                      const std::optional<NdArray>& color = std::nullopt);
    // Marker sphere positions: any array of 3n values.
    void set_3d_marker(const NdArray& marker);
    // Rest-surface points of normalised image positions (..., >= 2) as (..., 3) float32: py along
    // the profile (clamped), px across the gel (0 left edge, 1 right edge, not clipped). NaN
    // coordinates (a lost marker) give NaN values.
    NdArray get_3d_marker(const NdArray& grid) const;

    // The inverse of the gel's profile mapping, in the item's frame: (tex, y_tex). tex, float32
    // (330, 190, 2): row r at z = z0 + r / 329 (z1 - z0), column c at x = x0 + c / 189 (x1 - x0)
    // of _z_range and _x_range, holding the mean (t, d) of the profile samples (profile point at t
    // moved d along its normal, t in 0..1, d within twice _depth_range) that fall into the cell;
    // cells no sample reaches hold (1, 0), or (0, 0) in rows 0..99; then a 5 x 5 Gaussian blur of
    // sigma 11. y_tex, float32 (700,): the profile's y at t = k / 699. Changes nothing.
    std::pair<NdArray, NdArray> get_texture() const;
    // The image (rows x columns x channels, first row at grid row 0, first column at the profile
    // side) as the gel's texture; none draws the gel untextured.
    void set_image(const std::optional<NdArray>& img);
    // Contact map of an 8-bit 3-channel colour image: halved by one pyramid step, blurred 5 x 5,
    // then 0.0 where every channel lies within 110 -+ (18, 18, 20) (bounds included: the untouched
    // gel) and -0.1 elsewhere. float32 (ceil(H / 2), ceil(W / 2)). ValueError for other images.
    cv::Mat contact_region(const cv::Mat& img) const;

    // The parameter-space pass's program and its two lookup tables (from get_texture), made here
    // with the GL context current: linear filtering without mipmaps, clamped to the edges.
    void initializeGL() override;
    // Loads the pass's uniforms into _shader: t_depth_tex, x_range, z_range, y_tex (only with
    // has1DTexture) and depth_range. Nothing until initializeGL has made the objects.
    void updateGL();
    // Draws nothing: the children draw the sensor.
    void paint(rova::Camera& camera) override;
    // Whatever the pass: updateGL() only.
    void paintWithShader(rova::Camera& camera, rova::Shader& shader,
                         const rova::PaintOptions& options) override;
    // Frees the pass's program and tables (context current); the next draw makes them again.
    void delete_() override;
    // Normalised depths of the pass (0..1) back to offsets: depth (hi - lo) + lo of _depth_range,
    // then capped at base_depth (a number, or an array of depth's shape: element by element).
    // A new array (float32 for float32 input, else float64); `depth` is not changed.
    NdArray convert_depth(const NdArray& depth, double base_depth = 0) const;
    NdArray convert_depth(const NdArray& depth, const NdArray& base_depth) const;

    std::array<int, 2> _grid_size;
    double _scale_factor;
    cv::Vec2d _depth_range;
    std::pair<double, int> _x_range;
    std::pair<double, double> _z_range;
    std::shared_ptr<rova::GLModelItem> sensor_base;
    std::shared_ptr<rova::Texture2D> _gel_texture;
    std::shared_ptr<rova::Material> _gel_material;
    std::shared_ptr<rova::Mesh> _gel_mesh;
    cv::Mat _init_vertices, _init_normals;    // float32 (n_rows n_cols, 3)
    cv::Mat _init_indices;                    // int32 (2 (n_rows - 1)(n_cols - 1), 3)
    cv::Mat _right_vertices, _right_normals;  // float32 (n_rows, 3)
    cv::Mat _neighbors;                       // int32 (n_rows n_cols, 6)
    std::shared_ptr<rova::GLMeshItem> sensor_gel;
    std::shared_ptr<rova::GLInstancedMeshItem> marker;
    std::shared_ptr<rova::PointLight> light1;
    std::shared_ptr<rova::GLArrowMeshItem> arrow_plot;
    bool _has1DTexture;
    std::shared_ptr<rova::GLCircularArrowItem> torque_plot;
    std::shared_ptr<rova::GLArrowMeshItem> force_plot;
    cv::Mat _force_norm_axis;  // float32 (35, 3): one unit gel normal per force-field row
    // The parameter-space pass (made by initializeGL).
    std::shared_ptr<rova::Shader> _shader;
    std::shared_ptr<rova::Texture2D> _t_depth_tex;
    std::shared_ptr<rova::Texture1D> _y_tex;

    // Where both resultant arrows sit, in the item's frame.
    static constexpr double arrow_center[3] = {1.59, 0.0, 2.865};

protected:
    HaloSensorItem(std::shared_ptr<rova::GLGraphicsItem> parentItem,
                   const HaloSensorItemOptions& options);
};

}  // namespace tavex
