// rova::Camera: the viewpoint of the 3-D framework, itself a scene item whose transform is the pose
// of the eye. It answers the view matrix (the inverse of its world transform, never stored) and
// the projection (perspective, or orthographic, computed on every request from a few settings and
// the distance of the world origin in front of the eye), and offers the two motions views drive
// from the mouse, orbit and pan. Two child line items show an axis tripod and the outline of the
// view volume when the camera is visible in a drawn tree.
//
//   auto camera = rova::Camera::create({.eye = {0, 0, 5}});
//   camera->set_proj_matrix({.aspect = 800.0 / 600.0});  // views push their aspect ratio
//   camera->orbit(10, 0, 0);                               // turn the scene about the origin
//   shader.set_uniform("view", camera->get_view_matrix(), "mat4");
//
// Eye coordinates follow OpenGL (x right, y up, the eye looking along -z); angles are degrees.
// Not to be confused with tavex::Camera, the sensor camera.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "rova/GLGraphicsItem.h"
#include "rova/transform3d.h"

namespace rova {

class GLLinePlotItem;

struct CameraOptions {
    Vec3d eye{0.0, 0.0, 5.0};  // eye, center and up are world coordinates, also under a parent
    Vec3d center{0.0, 0.0, 0.0};
    Vec3d up{0.0, 1.0, 0.0};
    double aspect = 4.0 / 3.0;
    double fov = 45.0;  // vertical field of view, degrees
    std::array<double, 6> ortho_space{-4.0, 4.0,  -4.0,
                                      4.0,  -5.0, 20.0};  // left right bottom top near far
    std::string proj_type = "perspective";                // any other text is orthographic
    bool near_far_wrt_distance = true;  // orthographic near/far measured from the orbit distance
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
    bool frustum_visible = false;  // the camera and its two line items
};

// Settings for set_proj_matrix: each one given replaces the stored one.
struct ProjectionOptions {
    std::optional<double> aspect{};
    std::optional<double> fov{};
    std::optional<std::array<double, 6>> ortho_space{};
    std::optional<std::string> proj_type{};
};

class Camera : public GLGraphicsItem {
public:
    static std::shared_ptr<Camera> create(CameraOptions options = {});

    // 12 points of the tripod (unit x red, y green, z blue) and their colours, and the 19 points
    // in normalised device coordinates whose strip traces the view volume.
    static const std::array<int, 36> axis_verts;
    static const std::array<int, 48> axis_colors;
    static const std::array<int, 57> frustum_verts;

    // The inverse of the camera's world transform. Singular transforms: AssertionError "matrix is
    // not invertible" (from every operation below that needs the view, except get_eye).
    Matrix4x4 get_view_matrix() const;
    // Sets the item transform so that get_view_matrix() returns `view_matrix` (a parent's world
    // transform is compensated, the parent is not touched). Nothing changes when it fails.
    void set_view_matrix(const Matrix4x4& view_matrix);
    // The view as x, y, z of its translation and its Euler angles (degrees).
    std::array<double, 6> get_vector6d() const;
    void set_vector6d(const std::array<double, 6>& vector6d);
    // How far the world origin lies in front of the eye along the line of sight (negative behind).
    double get_distance() const;
    // The point of the line of sight at get_distance(), in world coordinates.
    Vec3d get_center() const;
    // The eye position in world coordinates.
    Vec3d get_eye() const;

    // Stores the given settings, then recomputes the outline (which otherwise keeps its shape
    // until the next call). When the outline cannot be computed the settings stay and the error
    // goes on.
    void set_proj_matrix(const ProjectionOptions& options = {});
    // Perspective: near max(0.01 d, 0.001), far d + perspective_far. Orthographic: the box of
    // ortho_space, near and far plus d when near_far_wrt_distance.
    Matrix4x4 get_proj_matrix() const;
    Matrix4x4 get_proj_view_matrix() const;

    // Turns the scene about the world origin by the Euler angles (degrees) about axes parallel to
    // the eye's; the origin keeps its place on screen. `base`: the view to start from (a view
    // saved at a mouse press), so repeated calls with one base do not add up.
    void orbit(double rotx, double roty, double rotz,
               const std::optional<Matrix4x4>& base = std::nullopt);
    // Shifts the scene in eye coordinates by (dx, dy, dz) times the height of the view at the
    // orbit distance (at least 1) times `scale`; the origin stays at least 0.1 in front of the eye.
    void pan(double dx, double dy, double dz = 0.0, double scale = 0.001,
             const std::optional<Matrix4x4>& base = std::nullopt);

    // Depth of the perspective far plane beyond the orbit distance; read at every projection.
    double perspective_far = 100.0;
    // Field of view (degrees): views change it for zooming; read at every projection.
    double fov() const { return fov_; }
    void set_fov(double fov) { fov_ = fov; }
    double aspect() const { return aspect_; }
    const std::array<double, 6>& ortho_space() const { return ortho_space_; }
    bool near_far_wrt_distance() const { return near_far_wrt_distance_; }
    bool is_perspective() const { return perspective_; }

    // The gizmo: children of the camera.
    std::shared_ptr<GLLinePlotItem> axis_plot;
    std::shared_ptr<GLLinePlotItem> frustum_plot;

protected:
    explicit Camera(const CameraOptions& options);

private:
    bool near_far_wrt_distance_;
    double aspect_;
    double fov_;
    std::array<double, 6> ortho_space_;
    bool perspective_ = true;
};

}  // namespace rova
