/*
 * Builds the camera item and its two gizmo lines, converts between a view matrix and the item's
 * own transform, and derives the projection from the stored settings and the current orbit
 * distance. The view is never stored: each getter inverts the world transform, and set_view_matrix
 * writes the inverse back, so every view change goes through setTransform. orbit and pan read a
 * view (the current one or a given base), change it in eye coordinates and pass it to
 * set_view_matrix.
 */
#include "rova/items/camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rova/items/GLLinePlotItem.h"
#include "utils/value/ndarray.h"

namespace rova {

namespace {

// Turns a flat int table into a float array of N / width rows: axis_verts (36 values, width 3)
// gives 12 rows of x, y, z, and axis_colors (48, width 4) gives 12 rows of RGBA.
template <std::size_t N>
tavex::NdArray rows(const std::array<int, N>& values, int64_t width) {
    std::vector<float> v(values.begin(), values.end());
    return tavex::NdArray::from_vector<float>({static_cast<int64_t>(N) / width, width}, v);
}

}  // namespace

const std::array<int, 36> Camera::axis_verts = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
const std::array<int, 48> Camera::axis_colors = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1,
                                                 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                                 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
const std::array<int, 57> Camera::frustum_verts = {
    -1, -1, -1, -1, 1, -1, -1, 1,  1,  -1, -1, 1, -1, -1, -1, 1, -1, -1, 1,
    1,  -1, 1,  1,  1, 1,  -1, 1,  1,  -1, -1, 1, 1,  -1, -1, 1, -1, -1, 1,
    1,  1,  1,  1,  1, -1, 1,  -1, -1, 1,  1,  1, 1,  0,  0,  1, 0,  0,  0};

// The settings are stored first, and set_proj_matrix below stores them again, together with
// proj_type, which it turns into perspective_.
Camera::Camera(const CameraOptions& options)
    : GLGraphicsItem(options.parentItem),
      near_far_wrt_distance_(options.near_far_wrt_distance),
      aspect_(options.aspect),
      fov_(options.fov),
      ortho_space_(options.ortho_space) {
    setGLOptions(options.glOptions);
    axis_plot = GLLinePlotItem::create({.lineWidth = 2, .glOptions = std::string("opaque")});
    addChildItem(axis_plot);
    axis_plot->setData(rows(axis_verts, 3), rows(axis_colors, 4));
    frustum_plot = GLLinePlotItem::create({.lineWidth = 2, .glOptions = std::string("opaque")});
    addChildItem(frustum_plot);
    // The view must be set before the projection: set_proj_matrix reads get_distance() from it to
    // shape the outline, and frustum_plot must already exist because set_proj_matrix writes into
    // it.
    set_view_matrix(Matrix4x4::lookAt(options.eye, options.center, options.up));
    set_proj_matrix({.aspect = options.aspect,
                     .fov = options.fov,
                     .ortho_space = options.ortho_space,
                     .proj_type = options.proj_type});
    setVisible(options.frustum_visible, true);
}

std::shared_ptr<Camera> Camera::create(CameraOptions options) {
    return adopt(std::shared_ptr<Camera>(new Camera(options)));
}

Matrix4x4 Camera::get_view_matrix() const { return transform(false).inverse(); }

// With world = parent * local, choosing local = (view * parent)^-1 makes the inverse of the world
// transform equal to view_matrix, so the parent keeps its place.
void Camera::set_view_matrix(const Matrix4x4& view_matrix) {
    if (GLGraphicsItem* parent = parentItem(); parent != nullptr) {
        setTransform((view_matrix * parent->transform(false)).inverse());
    } else {
        setTransform(view_matrix.inverse());
    }
}

std::array<double, 6> Camera::get_vector6d() const { return get_view_matrix().toVector6d(); }

void Camera::set_vector6d(const std::array<double, 6>& v) {
    set_view_matrix(Matrix4x4::fromVector6d(v[0], v[1], v[2], v[3], v[4], v[5]));
}

// The view's z translation is the world origin's z in eye coordinates; the eye looks along -z, so
// the distance is its negation. With the eye at (0, 0, 5) looking at the origin, the view has z =
// -5, which gives 5.
double Camera::get_distance() const { return -static_cast<double>(get_view_matrix()(2, 3)); }

// The point (0, 0, -d) in eye coordinates lies d along the line of sight; the world transform
// carries it into world coordinates.
Vec3d Camera::get_center() const {
    const double z = get_distance();
    return transform(false) * Vec3d{0.0, 0.0, -z};
}

Vec3d Camera::get_eye() const { return transform(false).toTranslation(); }

void Camera::set_proj_matrix(const ProjectionOptions& options) {
    if (options.aspect) aspect_ = *options.aspect;
    if (options.fov) fov_ = *options.fov;
    if (options.ortho_space) ortho_space_ = *options.ortho_space;
    if (options.proj_type) perspective_ = *options.proj_type == "perspective";
    // The outline is the cube of normalised device coordinates taken back through the inverse
    // projection into eye space. Because frustum_plot is a child of the camera, it is drawn where
    // the view volume lies, using the distance as it was at this call.
    const Matrix4x4 unproject = get_proj_matrix().inverse();
    frustum_plot->setData(unproject * rows(frustum_verts, 3));
}

Matrix4x4 Camera::get_proj_matrix() const {
    const double d = get_distance();
    if (perspective_) {
        // With d = 5 the near plane is max(0.05, 0.001) = 0.05 and the far plane is 5 + 100 = 105.
        // A distance of 0 or less still gets a near plane of 0.001.
        const double near_plane = std::max(0.01 * d, 0.001);
        return Matrix4x4::perspective(fov_, aspect_, near_plane, d + perspective_far);
    }
    double near_plane = ortho_space_[4], far_plane = ortho_space_[5];
    // Measured from the orbit distance, the default near -5 and far 20 with d = 5 become 0 and 25,
    // so the box follows the origin as the view zooms.
    if (near_far_wrt_distance_) {
        near_plane += d;
        far_plane += d;
    }
    return Matrix4x4::ortho(ortho_space_[0], ortho_space_[1], ortho_space_[2], ortho_space_[3],
                            near_plane, far_plane);
}

Matrix4x4 Camera::get_proj_view_matrix() const { return get_proj_matrix() * get_view_matrix(); }

// The rotation is applied in eye axes to the view with its translation removed, and then the same
// translation t is put back. The world origin therefore stays at t in eye coordinates and keeps
// its place on screen. A base is copied, so the saved view is not changed.
void Camera::orbit(double rotx, double roty, double rotz, const std::optional<Matrix4x4>& base) {
    Matrix4x4 v = base ? base->copy() : get_view_matrix();
    const Vec3d t = v.toTranslation();
    const Matrix4x4 tr = Matrix4x4::fromVector6d(t[0], t[1], t[2], rotx, roty, rotz);
    v.moveto(0.0, 0.0, 0.0);
    set_view_matrix(tr * v);
}

// s is the height of the view at the distance, times scale. For distance 5 and fov 45: 2 * 5 *
// tan(22.5°) is about 4.14, and with scale 0.001 a dx of 100 moves by about 0.41. A distance under
// 1 counts as 1, so panning close in still moves.
void Camera::pan(double dx, double dy, double dz, double scale,
                 const std::optional<Matrix4x4>& base) {
    Matrix4x4 v = base ? base->copy() : get_view_matrix();
    const double distance = std::max(-static_cast<double>(v(2, 3)), 1.0);
    const double s = distance * 2.0 * std::tan(0.5 * fov_ * std::numbers::pi / 180.0) * scale;
    v.translate(dx * s, dy * s, dz * s, false);
    // Eye z below -0.1 keeps the origin in front of the eye. This also keeps get_distance positive
    // for the perspective near plane.
    v.set(2, 3, std::min(static_cast<double>(v(2, 3)), -0.1));
    set_view_matrix(v);
}

}  // namespace rova
