/*
 * Builds the 3-D viewer widgets and registers them as the visualiser's tabs. DefaultViewWidget
 * sets up a scene with axes and two floor grids. The surface, point-cloud, quiver and gel viewers
 * add their own items to a scene and fill them in setData. Image data goes through pick_channel,
 * then colour_values (scale and bias), then get_color (colormap), and the result is handed to an
 * item as an NdArray before update() asks for a repaint. Each kwargs overload reads its settings
 * through color_settings. At the end of the file, Tab adapts each viewer to the visualiser
 * interface, and a static initialiser installs make_tab as the tab factory when the library loads.
 */
#include "rova/GLWidgets.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <type_traits>

#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLColorSurfaceItem.h"
#include "rova/items/GLGelSlimItem.h"
#include "rova/items/GLGridItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLScatterPlotItem.h"
#include "rova/items/GLSurfacePlotItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/utils/QtTools.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"
#include "utils/value/ndarray.h"

namespace rova {

using tavex::cm;
using tavex::NdArray;
using tavex::Value;

namespace {

// Exchanges x and y: image columns run along the view's y axis, rows along its x axis.
const Matrix4x4 kSwapXY{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The swap, then a move by (tx, ty, 0): a point (x, y, z) lands at (y + tx, x + ty, z).
Matrix4x4 image_to_view(double tx, double ty) {
    // Worked example: with tx = -240 and ty = -320, the pixel at row 240 and column 320, given as
    // point (320, 240, 0), lands at the origin. So a 480 x 640 image centres on the default grids.
    return Matrix4x4::fromTranslation(tx, ty, 0).applyTransform(kSwapXY, true);
}

NdArray rgba(double r, double g, double b, double a) {
    return NdArray::from_vector<double>({4}, {r, g, b, a});
}

std::shared_ptr<Mesh> sphere_mesh(double radius, int rows, int cols) {
    const MeshArrays s = sphere(radius, rows, cols, true);
    return std::make_shared<Mesh>(
        MeshOptions{.vertexes = s.verts, .indices = s.faces, .normals = s.norms});
}

// A point set as an independent (n, 3) CV_64F copy, whatever the caller's layout and type.
cv::Mat points_of(const cv::Mat& pts) {
    // Counts scalars, not elements, so 4 points stored as a 4 x 1 three-channel Mat and as a 4 x 3
    // one-channel Mat both give 12 and n = 4.
    const std::size_t count = pts.total() * static_cast<std::size_t>(pts.channels());
    if (count % 3 != 0)
        throw tavex::ValueError("cannot reshape array of size " + std::to_string(count) +
                                " into shape (3)");
    const int n = static_cast<int>(count / 3);
    // Empty input, including a 0 x 0 Mat, returns a 0 x 3 double matrix without going through
    // reshape.
    if (n == 0) return cv::Mat(0, 3, CV_64F);
    cv::Mat out;
    (pts.isContinuous() ? pts : pts.clone()).reshape(1, n).convertTo(out, CV_64F);
    return out;
}

// The map's values at the sampling grid (rows `ys` by columns `xs`), as CV_64F, whatever its
// element type: only the samples are read.
cv::Mat samples_at(const cv::Mat& map, const std::vector<int>& ys, const std::vector<int>& xs) {
    // Copies only the chosen rows, then only the chosen columns of those rows. The conversion to
    // double therefore touches just the samples: ys = {0, 5, 9} and xs = {0, 9} on a 10 x 10 map
    // give a 3 x 2 result.
    cv::Mat rows(static_cast<int>(ys.size()), map.cols, map.type());
    for (std::size_t i = 0; i < ys.size(); ++i) map.row(ys[i]).copyTo(rows.row(int(i)));
    cv::Mat picked(rows.rows, static_cast<int>(xs.size()), map.type());
    for (std::size_t j = 0; j < xs.size(); ++j) rows.col(xs[j]).copyTo(picked.col(int(j)));
    cv::Mat out;
    picked.convertTo(out, CV_64F);
    return out;
}

// The value a colour is chosen for: v / cm_scale + cm_bias, as a true division in double.
cv::Mat colour_values(const cv::Mat& map, double cm_scale, double cm_bias) {
    cv::Mat v;
    map.convertTo(v, CV_64F);
    // The flat loop below walks ptr<double>() as one block, so the matrix must be continuous.
    v = v.isContinuous() ? v : v.clone();
    auto* p = v.ptr<double>();
    // Example: a value of 200 with cm_scale 100 and cm_bias 0.5 becomes 2.5. With cm_scale 0 the
    // division follows IEEE rules, giving inf or NaN rather than throwing.
    for (std::size_t i = 0, n = v.total(); i < n; ++i) p[i] = p[i] / cm_scale + cm_bias;
    return v;
}

// The colour settings passed by name.
struct ColorSettings {
    int channel = 0;
    std::string colormap = "coolwarm";
    double cm_scale = 1.0;
    double cm_bias = 0.0;
};

// Keys not given keep the defaults above. A non-string key is named by its repr in messages.
// channel must be an int, so a float channel is refused, while cm_scale and cm_bias take any
// number.
ColorSettings color_settings(const Value& kwargs, const char* who, bool ignore_unknown) {
    if (!kwargs.is_dict())
        throw tavex::TypeError(std::string(who) + ": the settings must be a dict, not " +
                               kwargs.type_name());
    ColorSettings s;
    for (const auto& [key, value] : kwargs.as_dict().items) {
        const std::string name = key.is_str() ? key.as_str() : tavex::py_repr(key);
        auto wrong = [&](const char* wanted) {
            return tavex::TypeError(std::string(who) + ": " + name + " must be " + wanted +
                                    ", not " + value.type_name());
        };
        if (name == "channel") {
            if (!value.is_int()) throw wrong("an int");
            s.channel = static_cast<int>(value.as_int());
        } else if (name == "colormap") {
            if (!value.is_str()) throw wrong("a str");
            s.colormap = value.as_str();
        } else if (name == "cm_scale" || name == "cm_bias") {
            if (!value.is_number()) throw wrong("a number");
            (name == "cm_scale" ? s.cm_scale : s.cm_bias) = value.as_float();
        } else if (!ignore_unknown) {
            throw tavex::TypeError(std::string(who) + "() got an unexpected keyword argument '" +
                                   name + "'");
        }
    }
    return s;
}

// The marker sphere and the arrows of the quiver views, both placed by image_to_view(tx, ty).
struct QuiverItems {
    std::shared_ptr<GLInstancedMeshItem> sphere;
    std::shared_ptr<GLArrowPlotItem> quiver;
};

QuiverItems make_quiver_items(std::array<double, 2> tip_size, double width, double tx, double ty) {
    QuiverItems items;
    items.sphere = GLInstancedMeshItem::create(
        sphere_mesh(width, 8, 8), {.color = rgba(0.1, 0.1, 0.1, 1), .glOptions = "ontop"});
    items.quiver =
        GLArrowPlotItem::create({.color = std::nullopt, .tip_size = tip_size, .width = width});
    // The depth value is only stored here. It takes effect when the caller inserts the sphere into
    // a list, which happens after this returns.
    items.sphere->setDepthValue(1);
    // The sphere and the arrows get the same placement, so a marker drawn at a data point sits on
    // the arrow end given the same point.
    const Matrix4x4 tr = image_to_view(tx, ty);
    items.sphere->applyTransform(tr);
    items.quiver->applyTransform(tr);
    return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Colour rule and sampling

cv::Mat get_color(const cv::Mat& zmap, std::string_view colormap) {
    // Empty input returns a 0 x 3 matrix without calling the map function. Its type is CV_64F for
    // "yellow_red" and CV_32F for every other name.
    const cm::MapFunction map = cm::by_name(colormap);
    const int n = static_cast<int>(zmap.total()) * zmap.channels();
    if (n == 0) return cv::Mat(0, 3, colormap == "yellow_red" ? CV_64F : CV_32F);
    const cv::Mat colours = map(zmap);
    // Gives one row per input value, in the map's element order; a 480 x 640 map gives 307200
    // rows.
    return colours.reshape(1, n);
}

// Picks `count` evenly spaced indices in 0..extent-1, rounded down. Example: extent 640, count 5
// gives step 159.75 and indices 0, 159, 319, 479, 639. Count 1 gives {0}, and a count above the
// extent repeats indices (extent 3, count 5 gives 0, 0, 1, 1, 2).
std::vector<int> sample_indices(int extent, int count) {
    if (count < 0)
        throw tavex::ValueError("Number of samples, " + std::to_string(count) +
                                ", must be non-negative.");
    std::vector<int> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    const double step = count > 1 ? double(extent - 1) / double(count - 1) : 0.0;
    for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = int(std::floor(i * step));
    // Rounding may leave the last index short of extent - 1, so it is set exactly.
    if (count > 1) out.back() = extent - 1;
    return out;
}

cv::Mat pick_channel(const cv::Mat& img, int channel) {
    // Negative channels count from the end, as in Python indexing: -1 selects plane 2.
    if (img.channels() == 3) {
        if (channel < -3 || channel > 2)
            throw tavex::IndexError("index " + std::to_string(channel) +
                                    " is out of bounds for axis 2 with size 3");
        cv::Mat plane;
        cv::extractChannel(img, plane, channel < 0 ? channel + 3 : channel);
        return plane;
    }
    // A one-channel 2-D map is returned as it is; the Mat header shares the caller's data.
    if (img.channels() != 1 || img.dims != 2)
        throw tavex::ValueError("a map must be h x w or an h x w x 3 image, not one of " +
                                std::to_string(img.channels()) + " channels");
    if (img.cols == 3)
        throw tavex::ValueError(
            "a map 3 wide is read as a column of three-channel pixels, whose channel is not a "
            "map");
    return img;
}

cv::Mat arrow_colors(const cv::Mat& start_pts, const cv::Mat& end_pts) {
    const cv::Mat start = points_of(start_pts);
    const cv::Mat end = points_of(end_pts);
    // A mismatch message names the end shape first. It is thrown before any colour is computed.
    if (start.rows != end.rows)
        throw tavex::ValueError("operands could not be broadcast together with shapes (" +
                                std::to_string(end.rows) + ",3) (" + std::to_string(start.rows) +
                                ",3)");
    cv::Mat v(start.rows, 1, CV_64F);
    for (int i = 0; i < start.rows; ++i) {
        const double dx = end.at<double>(i, 0) - start.at<double>(i, 0);
        const double dy = end.at<double>(i, 1) - start.at<double>(i, 1);
        const double dz = end.at<double>(i, 2) - start.at<double>(i, 2);
        v.at<double>(i) = 0.8 - std::sqrt(dx * dx + dy * dy + dz * dz) / 50;
    }
    // With no arrows, returns an empty 0 x 3 CV_32F matrix without calling autumn.
    if (v.rows == 0) return cv::Mat(0, 3, CV_32F);
    return cm::autumn(v).reshape(1, v.rows);
}

// ---------------------------------------------------------------------------------------------
// DefaultViewWidget

DefaultViewWidget::DefaultViewWidget(QWidget* parent) : GLViewWidget({0.7, 0.7, 0.7, 1.0}, parent) {
    camera().set_vector6d({0, 0, -1000, 0, -75, -90});
    camera().perspective_far = 600;
    setFocusPolicy(Qt::StrongFocus);

    axis = GLAxisItem::create({.size = Vector3(100, 100, 100), .tip_size = 40});
    axis_fixed =
        GLAxisItem::create({.size = Vector3(0.7, 0.7, 0.7), .tip_size = 1, .fix_to_corner = true});
    // (-240, -320, 0) is the corner where image_to_view(-240, -320) puts pixel (0, 0).
    axis->translate(-240, -320, 0);
    addItems({axis, axis_fixed});

    // The grid item stands upright by itself; a second quarter turn lays it in the x-y plane.
    auto make_grid = [](double spacing, double z) {
        auto grid = GLGridItem::create(
            {.size = {480, 640}, .spacing = {spacing, spacing}, .color = rgba(0.8, 0.8, 0.8, 1)});
        grid->rotate(90, 1, 0, 0);
        grid->translate(0, 0, z);
        return grid;
    };
    grid1 = make_grid(40, -5);
    addItem(grid1);
    grid1->setVisible(true);
    grid2 = make_grid(160, 255);
    addItem(grid2);
    // The coarse grid starts hidden; set_grid can show it.
    grid2->setVisible(false);
}

void DefaultViewWidget::set_grid(bool grid1_shown, bool grid2_shown, double grid1_z,
                                 double grid2_z) {
    // A reset drops the grid's own upright turn too, so the grid lies flat at the given height.
    grid1->setVisible(grid1_shown);
    grid1->resetTransform();
    grid1->translate(0, 0, grid1_z);
    grid2->setVisible(grid2_shown);
    grid2->resetTransform();
    grid2->translate(0, 0, grid2_z);
}

// All four keys must be present and numeric before anything changes, so a bad dict leaves both
// grids as they were. Extra keys are ignored, and the flags are read by truth value.
void DefaultViewWidget::set_grid(const Value& kwargs) {
    if (!kwargs.is_dict())
        throw tavex::TypeError("set_grid: the settings must be a dict, not " + kwargs.type_name());
    for (const char* name : {"grid1", "grid2", "grid1_z", "grid2_z"}) {
        const Value* v = kwargs.get(Value(name));
        if (v == nullptr)
            throw tavex::TypeError(std::string("set_grid() missing required argument: '") + name +
                                   "'");
        if (!v->is_number())
            throw tavex::TypeError(std::string("set_grid: ") + name + " must be a number, not " +
                                   v->type_name());
    }
    set_grid(kwargs.at("grid1").truthy(), kwargs.at("grid2").truthy(),
             kwargs.at("grid1_z").as_float(), kwargs.at("grid2_z").as_float());
}

// ---------------------------------------------------------------------------------------------
// QSurfaceWidget

QSurfaceWidget::QSurfaceWidget(QWidget* parent, double x_size) : DefaultViewWidget(parent) {
    surface = GLColorSurfaceItem::create({.x_size = x_size});
    surface->rotate(90, 0, 0, 1);
    addItem(surface);
}

void QSurfaceWidget::setData(const cv::Mat& img, int channel, const std::string& colormap,
                             double cm_scale, double cm_bias) {
    // Only the colours use cm_scale and cm_bias; the surface heights are the raw map values.
    const cv::Mat map = pick_channel(img, channel);
    const cv::Mat color = get_color(colour_values(map, cm_scale, cm_bias), colormap);
    surface->setData(NdArray::from_mat(map), NdArray::from_mat(color));
    update();
}

void QSurfaceWidget::setData(const cv::Mat& img, const Value& kwargs) {
    const ColorSettings s = color_settings(kwargs, "QSurfaceWidget.setData", false);
    setData(img, s.channel, s.colormap, s.cm_scale, s.cm_bias);
}

// ---------------------------------------------------------------------------------------------
// QPointCloudWidget

QPointCloudWidget::QPointCloudWidget(QWidget* parent, double x_size_, double point_size,
                                     int xy_cnt_)
    : DefaultViewWidget(parent), xy_cnt(xy_cnt_), x_size(x_size_) {
    pc = GLScatterPlotItem::create({.size = point_size, .auto_size = true});
    // The offsets centre an image 3/4 as high as wide. Points span x_size across the columns and
    // 0.75 x_size down the rows, so with x_size 640 the transform is image_to_view(-240, -320).
    pc->setTransform(image_to_view(-x_size_ * 3 / 8, -x_size_ / 2));
    addItem(pc);
}

void QPointCloudWidget::setData(const cv::Mat& img, int channel, const std::string& colormap,
                                double cm_scale, double cm_bias) {
    const cv::Mat map = pick_channel(img, channel);
    // The check runs before the scale division, which would otherwise give inf.
    if (map.cols == 0) throw tavex::ZeroDivisionError("float division by zero");
    // One pixel step in world units: x_size 10 on 640 columns gives 0.015625.
    const double scale = x_size / map.cols;
    const std::vector<int> x_range = sample_indices(map.cols, xy_cnt);
    const std::vector<int> y_range = sample_indices(map.rows, xy_cnt);
    // For an extent of 0, sample_indices yields 0 or negative indices that name no row, so this is
    // checked before samples_at. With xy_cnt 0, an empty cloud goes through.
    if (map.rows == 0 && xy_cnt > 0)
        throw tavex::IndexError("index 0 is out of bounds for axis 0 with size 0");

    const cv::Mat zmap = samples_at(map, y_range, x_range);
    // The rows are laid out row-major, point i * xy_cnt + j. Example: with xy_cnt 2 on a 480 x 640
    // map, point 3 is (639 * scale, 479 * scale, map(479, 639)).
    cv::Mat points(xy_cnt * xy_cnt, 3, CV_64F);
    for (int i = 0; i < xy_cnt; ++i) {
        for (int j = 0; j < xy_cnt; ++j) {
            double* p = points.ptr<double>(i * xy_cnt + j);
            p[0] = x_range[static_cast<std::size_t>(j)] * scale;
            p[1] = y_range[static_cast<std::size_t>(i)] * scale;
            p[2] = zmap.at<double>(i, j);
        }
    }
    // get_color keeps zmap's element order, so colour row k belongs to point k.
    const cv::Mat color = get_color(colour_values(zmap, cm_scale, cm_bias), colormap);
    pc->setData(NdArray::from_mat(points), NdArray::from_mat(color));
    update();
}

void QPointCloudWidget::setData(const cv::Mat& img, const Value& kwargs) {
    const ColorSettings s = color_settings(kwargs, "QPointCloudWidget.setData", false);
    setData(img, s.channel, s.colormap, s.cm_scale, s.cm_bias);
}

// ---------------------------------------------------------------------------------------------
// Quiver views

QQuiverWidget::QQuiverWidget(QWidget* parent, std::array<double, 2> tip_size, double width)
    : DefaultViewWidget(parent) {
    auto items = make_quiver_items(tip_size, width, -240, -320);
    sphere = items.sphere;
    quiver = items.quiver;
    addItem(sphere);
    addItem(quiver);
}

void QQuiverWidget::setData(const cv::Mat& start_pts, const cv::Mat& end_pts) {
    // Colours come first: a mismatched pair of point sets throws before any item is changed.
    const cv::Mat color = arrow_colors(start_pts, end_pts);
    const cv::Mat start = points_of(start_pts);
    quiver->setData(NdArray::from_mat(start), NdArray::from_mat(points_of(end_pts)),
                    NdArray::from_mat(color));
    // One marker is drawn at each start point.
    sphere->setData(NdArray::from_mat(start));
    update();
}

QSurfaceQuiverWidget::QSurfaceQuiverWidget(QWidget* parent, double x_size,
                                           std::array<double, 2> tip_size, double width)
    : QSurfaceWidget(parent, x_size) {
    // Placed like the point cloud, so arrows given in image pixels line up with the surface.
    auto items = make_quiver_items(tip_size, width, -x_size * 3 / 8, -x_size / 2);
    sphere = items.sphere;
    quiver = items.quiver;
    addItems({sphere, quiver});
}

void QSurfaceQuiverWidget::setData(const cv::Mat& img, const cv::Mat& start_pts,
                                   const cv::Mat& end_pts, int channel, const std::string& colormap,
                                   double cm_scale, double cm_bias) {
    // The channel, the colour map and the point counts are all checked before the surface is
    // changed.
    const cv::Mat map = pick_channel(img, channel);
    const cv::Mat surface_color = get_color(colour_values(map, cm_scale, cm_bias), colormap);
    const cv::Mat color = arrow_colors(start_pts, end_pts);
    surface->setData(NdArray::from_mat(map), NdArray::from_mat(surface_color));
    const cv::Mat start = points_of(start_pts);
    const cv::Mat end = points_of(end_pts);
    const cv::Mat ahead = 2 * end - start;  // the displacement once more, from the current place
    // The arrows run from the current point onward: start (0, 0, 0) and end (1, 2, 0) give an
    // arrow from (1, 2, 0) to (2, 4, 0). Its colour still comes from the start-to-end length.
    quiver->setData(NdArray::from_mat(end), NdArray::from_mat(ahead), NdArray::from_mat(color));
    sphere->setData(NdArray::from_mat(end));
    update();
}

void QSurfaceQuiverWidget::setData(const cv::Mat& img, const cv::Mat& start_pts,
                                   const cv::Mat& end_pts, const Value& kwargs) {
    // Unknown keys are tolerated here, unlike in the other kwargs overloads.
    const ColorSettings s = color_settings(kwargs, "QSurfaceQuiverWidget.setData", true);
    setData(img, start_pts, end_pts, s.channel, s.colormap, s.cm_scale, s.cm_bias);
}

// ---------------------------------------------------------------------------------------------
// QGelSlimWidget

QGelSlimWidget::QGelSlimWidget(QWidget* parent) : GLViewWidget({0.7, 0.7, 0.7, 1.0}, parent) {
    camera().set_vector6d({-0.08, 0.4, -4, -35, -16, -20});
    camera().perspective_far = 100;

    // The grid, the gel model and the markers are lit by this one light, which is also added to
    // the view with the other items.
    light = PointLight::create({.pos = {0, 0, 1},
                                .ambient = {0.2, 0.2, 0.2},
                                .diffuse = {1, 1, 1},
                                .visible = false,
                                .directional = true,
                                .render_shadow = false});
    ax = GLAxisItem::create({.size = Vector3(0.4, 0.4, 0.4), .tip_size = 0.2});
    ax->translate(-0.9, -0.9, 0);
    axis_fixed =
        GLAxisItem::create({.size = Vector3(0.7, 0.7, 0.7), .tip_size = 1, .fix_to_corner = true});
    grid = GLGridItem::create({.size = {20, 20}, .spacing = {1, 1}, .lights = {light}});
    grid->rotate(90, 1, 0, 0);
    grid->translate(0, 0, -1.5);
    model = GLGelSlimItem::create({light});
    pointcloud = GLInstancedMeshItem::create(
        sphere_mesh(0.012, 12, 12),
        {.lights = {light}, .color = rgba(1, 0.7, 0.0, 1), .glOptions = "translucent"});
    arrow = GLArrowPlotItem::create(
        {.color = rgba(1, 0, 0, 1), .tip_size = {0.004, 0.007}, .tip_pos = -0.02, .width = 2});
    // The gel is 1.35 wide; an image 3/4 as high as wide ends centred on the origin.
    const Matrix4x4 tr = image_to_view(-0.675 * 0.75, -0.675);
    // The markers and the arrows share one placement, so each marker sits on its arrow's end.
    pointcloud->applyTransform(tr);
    arrow->applyTransform(tr);
    addItems({light, ax, axis_fixed, grid, model, pointcloud, arrow});
}

void QGelSlimWidget::setData(const cv::Mat& zmap, const std::optional<cv::Mat>& start_pts,
                             const std::optional<cv::Mat>& end_pts, const Value& kwargs) {
    (void)kwargs;
    // Such input returns without changing anything and without update().
    if (zmap.channels() > 1 || zmap.dims > 2) return;  // an image, not a depth map
    cv::Mat depth;
    zmap.convertTo(depth, CV_32F);
    const int w = depth.cols;
    if (w == 0) throw tavex::ZeroDivisionError("float division by zero");
    // w is taken before this resize, so s keeps points in the caller's pixel units: a 640-wide
    // input gives s = _x_size / 640 even when the depth map shrinks to 480 x 360.
    if (depth.rows > 400) cv::resize(depth, depth, cv::Size(480, 360), 0, 0, cv::INTER_NEAREST);
    // Adds one zero pixel on every side, so 360 x 480 becomes 362 x 482.
    cv::copyMakeBorder(depth, depth, 1, 1, 1, 1, cv::BORDER_CONSTANT, 0);
    const double s = model->gelslim_gel->_x_size / w;
    const cv::Mat pushed_in = depth * -1.0f;
    model->setDepth(NdArray::from_mat(pushed_in));

    // Without both point sets, only the gel depth changes and the markers and arrows are hidden.
    if (!start_pts || !end_pts) {
        pointcloud->setVisible(false);
        arrow->setVisible(false);
        update();
        return;
    }
    pointcloud->setVisible(true);
    arrow->setVisible(true);
    // Copies: the caller's arrays keep their depths (a fixed start set is passed every frame).
    cv::Mat start = points_of(*start_pts);
    cv::Mat end = points_of(*end_pts);
    // z is negated to match the negated depth, then all three coordinates are scaled by s: (320,
    // 240, 5) becomes (320s, 240s, -5s).
    start.col(2) *= -1;
    end.col(2) *= -1;
    pointcloud->setData(NdArray::from_mat(cv::Mat(end * s)));
    arrow->setData(NdArray::from_mat(cv::Mat(start * s)), NdArray::from_mat(cv::Mat(end * s)));
    update();
}

// ---------------------------------------------------------------------------------------------
// The visualiser's 3-D tabs

namespace {

using qttools::VisualizeData;
using qttools::VisualizeType;
using qttools::VisualizeView;

// What each viewer takes of a visualiser call; data it cannot use is no call.
void feed(QSurfaceWidget& view, const VisualizeData& d) {
    // A viewer whose needed data is absent ignores the call; only the gel viewer throws, when its
    // depth map is missing.
    if (d.img) view.setData(*d.img, d.kwargs);
}
void feed(QPointCloudWidget& view, const VisualizeData& d) {
    if (d.img) view.setData(*d.img, d.kwargs);
}
void feed(QQuiverWidget& view, const VisualizeData& d) {
    if (d.start_pts && d.stop_pts) view.setData(*d.start_pts, *d.stop_pts);
}
void feed(QSurfaceQuiverWidget& view, const VisualizeData& d) {
    if (d.img && d.start_pts && d.stop_pts)
        view.setData(*d.img, *d.start_pts, *d.stop_pts, d.kwargs);
}
void feed(QGelSlimWidget& view, const VisualizeData& d) {
    if (!d.img) throw tavex::ValueError("QGelSlimWidget.setData: zmap is None");
    view.setData(*d.img, d.start_pts, d.stop_pts, d.kwargs);
}

// A viewer as a visualiser tab; the default-scene viewers also take the grid panel's values.
template <class Viewer>
class Tab : public Viewer, public VisualizeView {
public:
    // Decided at compile time: true only for viewers built on the default scene.
    static constexpr bool kGrids = std::is_base_of_v<DefaultViewWidget, Viewer>;
    using Viewer::Viewer;
    void visualize_data(const VisualizeData& d) override { feed(*this, d); }
    bool has_grid() const override { return kGrids; }
    void visualize_grid(const Value& kwargs) override {
        // if constexpr lets viewers without set_grid compile; for them the grid values are
        // dropped.
        if constexpr (kGrids) this->set_grid(kwargs);
    }
};

// An unknown type gives null.
QWidget* make_tab(int type, QWidget* parent) {
    switch (type) {
        case VisualizeType::Surface:
            return new Tab<QSurfaceWidget>(parent);
        case VisualizeType::PointCloud:
            return new Tab<QPointCloudWidget>(parent);
        case VisualizeType::Quiver:
            return new Tab<QQuiverWidget>(parent);
        case VisualizeType::SurfaceQuiver:
            return new Tab<QSurfaceQuiverWidget>(parent);
        case VisualizeType::gelslim:
            return new Tab<QGelSlimWidget>(parent);
        default:
            return nullptr;
    }
}

}  // namespace

// Replaces any factory already installed.
void register_visualize_views() { qttools::set_visualize_view_factory(make_tab); }

// Installs make_tab only when no factory was set. If the call hands back a previous one, that
// factory is put back.
void ensure_visualize_views() {
    qttools::VisualizeViewFactory previous = qttools::set_visualize_view_factory(make_tab);
    if (previous) qttools::set_visualize_view_factory(std::move(previous));
}

namespace {
// Loading the library makes the viewers the visualiser's tabs.
[[maybe_unused]] const bool kRegistered = (ensure_visualize_views(), true);
}  // namespace

}  // namespace rova
