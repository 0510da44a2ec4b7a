// GLEllipseItem: a deformable gel shaped as a patch of an ellipsoid of revolution about y, sampled
// on a grid of azimuth (columns) and polar angle from +y (rows). The rest shape (vertices, normals,
// triangles, neighbour table) is built on the CPU at construction; setData pushes every vertex
// along its rest normal by a depth map and writes the smoothed result into the child mesh item
// that draws the gel.
//
//   auto gel = rova::experimental::GLEllipseItem::create(
//       {.ellipse_size = {1.1, 1.8}, .theta_range = {0, CV_PI / 2}, .grid_size = {30, 40}});
//   gel->setData(depth);          // any size, resampled to the grid; negative sinks the surface
//
// The item also carries a depth-only pass in its own parameters: drawn with `ellipse_shader`
// (made at the first paint), any geometry lands at image column = azimuth (upper bound on the
// left), row = polar angle (lower bound on top), depth = normal offset over (-b, b). Rendered
// from a camera whose pose is the gel's frame, the depth picture goes through convert_depth into
// a relative height map that setData takes.
//
//   auto cam = rova::DepthCamera::create(&view, {.eye = {0, 0, 0}, .center = {0, 0, -1}});
//   cv::Mat press = gel->convert_depth(cam->render(gel->ellipse_shader.get()).to_mat());
//
// Construction needs no GL context. The geometry fields are guarded by the item's lock, so a
// render thread reading the ranges and a GUI thread changing the geometry do not race; the
// caller's arrays are never written to.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/light.h"

namespace rova {
class Shader;
class Texture2D;
}  // namespace rova

namespace rova::experimental {

// The vertex stage of the parameter-space pass (link it with the empty fragment stage).
extern const char* const xyz_to_param_shader_str;

struct GLEllipseItemOptions {
    std::array<double, 2> ellipse_size{2.0, 3.0};  // (b across the axis, a along y)
    std::array<double, 2> phi_range{0.0, CV_PI};
    std::array<double, 2> theta_range{0.0, CV_PI};
    std::array<int, 2> grid_size{300, 400};  // (columns, rows)
    std::optional<cv::Mat> init_zmap{};      // rest offsets along the normal; none: zeros
    std::vector<std::shared_ptr<PointLight>> lights{};
    std::shared_ptr<Material> material{};
    bool show_edge = false;
    GLOptionsArg glOptions =
        std::string("opaque");  // stored on this item; the child keeps "opaque"
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLEllipseItem : public GLGraphicsItem {
public:
    // A grid with fewer than two columns or rows is a RuntimeError "cols or rows must be greater
    // than 1"; a rest map that is not one-channel is a ValueError.
    static std::shared_ptr<GLEllipseItem> create(GLEllipseItemOptions options = {});
    ~GLEllipseItem() override;

    // Replaces what is given and rebuilds the rest geometry (vertices, normals, neighbours); the
    // drawn mesh follows at the next setData. Once the pass's table exists it is rebuilt too. A
    // new rest map also drops convert_depth's resized copy of the old one.
    void setGeometry(const std::optional<std::array<double, 2>>& ellipse_size = std::nullopt,
                     const std::optional<std::array<double, 2>>& phi_range = std::nullopt,
                     const std::optional<std::array<double, 2>>& theta_range = std::nullopt,
                     const std::optional<cv::Mat>& init_zmap = std::nullopt);
    // Shows the rest shape moved along the rest normals by the map (one channel, any size,
    // resampled bilinearly to the grid; none: zero), smoothed once. A map that is not one value
    // per vertex is a ValueError and leaves the mesh as it was.
    void setData(const std::optional<cv::Mat>& depth_map = std::nullopt);

    // The pass's lookup table for the current geometry: float32 200 x 400 x 2 (CV_32FC2), row i
    // for radius r0 + i (r1 - r0) / 199, column j for y0 + j (y1 - y0) / 399, channels (polar
    // angle, normal offset), blurred. No GL.
    cv::Mat get_texture() const;
    // The section of the ellipse (semi-axis a along y, b across) moved t along its outward normal,
    // at polar angle theta: {r, y}. Element-wise over one-channel arrays of one shape (float32
    // stays float32).
    static std::array<cv::Mat, 2> param_func_2d(const cv::Mat& t, const cv::Mat& theta, double a,
                                                double b);
    static std::array<double, 2> param_func_2d(double t, double theta, double a, double b);

    // The pass's program and table texture. Context current.
    void initializeGL() override;
    // Sends the ranges to ellipse_shader and binds the table on the next texture unit.
    void updateGL();
    // Both only run updateGL: the gel is drawn by the child mesh item. Before initializeGL they
    // are a RuntimeError.
    void paint(Camera& camera) override;
    void paintWithShader(Camera& camera, Shader& shader, const PaintOptions& options) override;
    // Frees the program and the table texture (context current).
    void delete_() override;

    // A parameter-space depth picture (values 0..1, one channel) as relative height: depth mapped
    // onto the offset range, minus the rest map resized to the picture, positive parts cleared.
    // float32 of the picture's size; the argument is not changed.
    cv::Mat convert_depth(const cv::Mat& depth);

    std::array<int, 2> _grid_size;  // (columns, rows)
    cv::Mat _init_zmap;             // float32 rest offsets (any size)
    cv::Mat _indices;               // int32 (2 (rows - 1)(cols - 1), 3)
    double _b = 0, _a = 0;
    std::array<double, 2> _t_range{}, _y_range{}, _r_range{}, _phi_range{}, _theta_range{};
    cv::Mat _init_vertices, _init_normals;  // float32 (rows cols, 3), row-major over the grid
    cv::Mat _neighbors;                     // int32 (rows cols, 6)
    std::optional<cv::Mat> _init_zmap_resized;
    std::shared_ptr<GLMeshItem> _mesh_item;
    std::unique_ptr<Shader> ellipse_shader;
    std::shared_ptr<Texture2D> _texture;

protected:
    explicit GLEllipseItem(const GLEllipseItemOptions& options);

private:
    cv::Mat tableLocked() const;
    mutable std::mutex _lock;
};

}  // namespace rova::experimental
