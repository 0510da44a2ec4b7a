// Ready-made 3-D viewers of tactile data, one frame at a time: a coloured height surface, a point
// cloud, a field of displacement arrows, both together, and a gel model pushed in by a depth map.
// Each is a GLViewWidget; setData replaces what it shows and asks for a repaint.
//
//   auto* view = new rova::QSurfaceWidget(parent);
//   view->setData(depth, 0, "jet", 2.0, 0.5);   // colour of v: jet at v / 2 + 0.5, clipped
//
// Maps are h x w (one channel) or h x w x 3 images (three channels, of which `channel` is
// shown). Marker points are (n, 3) rows (column, row, height) in image pixels; the quiver views
// exchange x and y and centre the image on the origin. The viewers run in the Qt GUI thread.
//
// The module also registers these viewers as the 3-D tabs of the widget kit's visualiser
// (rova::qttools::VisualizeWidget) when the library is loaded, and every program linked with the
// library through CMake calls ensure_visualize_views() before main, so that the library stays
// linked even when the program names none of its functions (the tuner's programs). A program
// built without CMake calls ensure_visualize_views() itself, or links the library with
// -Wl,--no-as-needed, else its linker may drop it; register_visualize_views() does it again
// explicitly (for a program that replaced the factory).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "rova/views/GLViewWidget.h"
#include "utils/value/value.h"

namespace rova {

class GLArrowPlotItem;
class GLAxisItem;
class GLColorSurfaceItem;
class GLGelSlimItem;
class GLGridItem;
class GLInstancedMeshItem;
class GLScatterPlotItem;
class PointLight;

// One RGB row (components in 0..1) per element of `zmap`, in row-major order (an h x w x 3 image
// gives 3 h w rows): each value clipped to [0, 1] and looked up in the colour map `colormap`
// ("viridis", "coolwarm", "jet", "autumn", "yellow_red"; AttributeError for any other name).
// CV_32F (n, 3), CV_64F for yellow_red. No scaling of its own.
cv::Mat get_color(const cv::Mat& zmap, std::string_view colormap = "coolwarm");

// The `count` column (or row) indices of a sampling grid over `extent` pixels: floor(i * step)
// with step = (extent - 1) / (count - 1) in double precision, the last one exactly extent - 1;
// count 1 gives {0}, count 0 nothing. A negative count is a ValueError.
std::vector<int> sample_indices(int extent, int count);

// The shown scalar map of a frame: plane `channel` of a three-channel image (an IndexError
// outside -3..2), a one-channel map as it is (shared, not copied). A one-channel map exactly 3
// wide counts as a row of three-channel pixels, whose single channel is not a map: ValueError, as
// for images of other channel counts.
cv::Mat pick_channel(const cv::Mat& img, int channel);

// Colour of each arrow from `start_pts` to `end_pts` ((n, 3) rows each): the autumn map at
// 0.8 - length / 50, so zero-length arrows take the colour for 0.8 and arrows of 40 or longer the
// map's first colour. (n, 3) CV_32F. Point sets of different sizes: ValueError.
cv::Mat arrow_colors(const cv::Mat& start_pts, const cv::Mat& end_pts);

// The view of the default viewers: the camera 1000 from the origin looking down at 75 degrees on
// a 480 x 640 data area (x from -240 to 240, y from -320 to 320), an axis at the area's corner
// (-240, -320, 0), an orientation gizmo in a viewport corner, and two grids over the area: `grid1`
// (lines every 40) shown at height -5, `grid2` (every 160) hidden at height 255.
class DefaultViewWidget : public GLViewWidget {
public:
    explicit DefaultViewWidget(QWidget* parent = nullptr);

    // Shows or hides each grid and puts it at the given height (absolute: a second call
    // replaces the first).
    void set_grid(bool grid1, bool grid2, double grid1_z, double grid2_z);
    // The same from the named values "grid1", "grid2", "grid1_z" and "grid2_z" (the visualiser's
    // grid panel); a missing one is a TypeError and nothing changes.
    void set_grid(const tavex::Value& kwargs);

    std::shared_ptr<GLAxisItem> axis, axis_fixed;
    std::shared_ptr<GLGridItem> grid1, grid2;
};

// A map shown as a height surface `x_size` wide across its columns (heights scaled by
// x_size / w with it), rows along +x and columns along +y, coloured by the colour rule: the map
// value v takes colour `colormap` at v / cm_scale + cm_bias, clipped to [0, 1].
class QSurfaceWidget : public DefaultViewWidget {
public:
    explicit QSurfaceWidget(QWidget* parent = nullptr, double x_size = 400);

    void setData(const cv::Mat& img, int channel = 0, const std::string& colormap = "coolwarm",
                 double cm_scale = 1.0, double cm_bias = 0.0);
    // The same with the settings "channel", "colormap" (text, else TypeError), "cm_scale" and
    // "cm_bias" given by name; an unknown name is a TypeError.
    void setData(const cv::Mat& img, const tavex::Value& kwargs);

    std::shared_ptr<GLColorSurfaceItem> surface;
};

// A map shown as xy_cnt x xy_cnt coloured points sampled on a fixed grid (sample_indices), so a
// frame costs the same whatever the image size. Sample (row r, column c) of value v is drawn at
// (r s - 3 x0 / 8, c s - x0 / 2, v) with s = x_size / w and x0 the x_size given at construction:
// a map 3/4 as high as wide covers the data area. Heights are not scaled.
class QPointCloudWidget : public DefaultViewWidget {
public:
    explicit QPointCloudWidget(QWidget* parent = nullptr, double x_size = 640,
                               double point_size = 50, int xy_cnt = 40);

    // As QSurfaceWidget's. A map without columns: ZeroDivisionError, nothing changed.
    void setData(const cv::Mat& img, int channel = 0, const std::string& colormap = "coolwarm",
                 double cm_scale = 1.0, double cm_bias = 0.0);
    void setData(const cv::Mat& img, const tavex::Value& kwargs);

    std::shared_ptr<GLScatterPlotItem> pc;
    // Read afresh by every setData.
    int xy_cnt;
    double x_size;
};

// A displacement field: one arrow per marker from its start to its current position, coloured
// by length (arrow_colors), with a small dark sphere of radius `width` at each start. Point
// (x, y, z) is drawn at (y - 240, x - 320, z): a 640 x 480 image centred on the origin.
class QQuiverWidget : public DefaultViewWidget {
public:
    explicit QQuiverWidget(QWidget* parent = nullptr, std::array<double, 2> tip_size = {1.2, 1.5},
                           double width = 2.5);

    void setData(const cv::Mat& start_pts, const cv::Mat& end_pts);

    std::shared_ptr<GLInstancedMeshItem> sphere;
    std::shared_ptr<GLArrowPlotItem> quiver;
};

// The surface of QSurfaceWidget with the arrows of QQuiverWidget over it. Each arrow starts at
// the marker's current position and extends by its displacement once more; the spheres sit at
// the current positions. Point (x, y, z) is drawn at (y - 3 x_size / 8, x - x_size / 2, z).
class QSurfaceQuiverWidget : public QSurfaceWidget {
public:
    explicit QSurfaceQuiverWidget(QWidget* parent = nullptr, double x_size = 640,
                                  std::array<double, 2> tip_size = {1.2, 1.5}, double width = 2.5);

    void setData(const cv::Mat& img, const cv::Mat& start_pts, const cv::Mat& end_pts,
                 int channel = 0, const std::string& colormap = "coolwarm", double cm_scale = 1,
                 double cm_bias = 0);
    // The settings by name as QSurfaceWidget's; names it does not know are ignored, so that one
    // settings mapping can go to every viewer.
    void setData(const cv::Mat& img, const cv::Mat& start_pts, const cv::Mat& end_pts,
                 const tavex::Value& kwargs);

    std::shared_ptr<GLInstancedMeshItem> sphere;
    std::shared_ptr<GLArrowPlotItem> quiver;
};

// A GelSlim-style sensor model whose gel (1.35 wide) is pushed in by a depth map, with the
// markers as orange spheres at their current positions and red arrows from their starts. Its own
// scene in the model's units, lit by one directional light.
class QGelSlimWidget : public GLViewWidget {
public:
    explicit QGelSlimWidget(QWidget* parent = nullptr);

    // `zmap`: h x w depths in pixels' units (a multi-channel map changes nothing and asks for no
    // repaint). Maps of more than 400 rows are first reduced to 360 x 480 (nearest); a zero rim
    // one element wide is added and the negated map pushes the gel in. Points (column, row,
    // depth) in the caller's pixels are scaled by 1.35 / w (w before any reduction) with their
    // depth negated; the caller's arrays are left as they are. Without either point set the
    // markers and arrows are hidden. `kwargs` (other settings) is accepted and ignored.
    void setData(const cv::Mat& zmap, const std::optional<cv::Mat>& start_pts,
                 const std::optional<cv::Mat>& end_pts,
                 const tavex::Value& kwargs = tavex::Value::dict());

    std::shared_ptr<PointLight> light;
    std::shared_ptr<GLAxisItem> ax, axis_fixed;
    std::shared_ptr<GLGridItem> grid;
    std::shared_ptr<GLGelSlimItem> model;
    std::shared_ptr<GLInstancedMeshItem> pointcloud;
    std::shared_ptr<GLArrowPlotItem> arrow;
};

// Registers these viewers as the visualiser's 3-D tabs (1 surface, 2 point cloud, 3 quiver,
// 4 surface with arrows, 5 gel-slim).
void register_visualize_views();
// The same, unless a factory is registered already (a program's own choice stays). Done when the
// library loads and again by every program linked with it.
void ensure_visualize_views();

}  // namespace rova
