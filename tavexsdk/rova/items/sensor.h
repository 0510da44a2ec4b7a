// Off-screen cameras: RGBCamera and DepthCamera take colour and depth pictures of a host view's
// items from their own pose and projection, without showing them.
//
//   auto cam = rova::RGBCamera::create(&view, {.img_size = {320, 240}, .eye = {0, 0, 5}});
//   tavex::NdArray rgb = cam->render();        // float16 (240, 320, 3), red first, row 0 on top
//   auto depth = rova::DepthCamera::create(&view, {.actual_depth = true});
//   tavex::NdArray d = depth->render();        // float32 (480, 640), distances from the eye plane
//
// A camera attaches to a host (rova::HostView): it copies the host's item group (the RGB camera
// also the light group) at that moment and joins the host's item group as an item of its own
// (invisible unless frustum_visible). Items added to the host later are not drawn by the camera,
// items removed later still are. Rendering happens on the caller's thread inside the host's scoped
// use, with the framebuffer made at the first render (its size fixed then).
//
// Lifetimes: the host is not owned. Once it is destroyed (Qt deletes a widget with its parent) a
// render fails with RuntimeError and touches nothing of it. A camera fastened inside a tree that
// it draws (a sensor's depth camera on its gel) holds that tree's root weakly, so that the tree
// and the camera can still be freed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rova/items/camera.h"
#include "rova/items/render.h"
#include "utils/value/ndarray.h"

namespace rova {

class FBO;
class HostView;
class Shader;

struct OffscreenCameraOptions {
    std::array<int, 2> img_size{640, 480};  // width, height in pixels
    Vec3d eye{0.0, 0.0, 5.0};
    Vec3d center{0.0, 0.0, 0.0};
    Vec3d up{0.0, 1.0, 0.0};
    double aspect = 4.0 / 3.0;  // of the perspective projection; not derived from img_size
    double fov = 45.0;
    std::array<double, 6> ortho_space{-4.0, 4.0, -3.0, 3.0, -5.0, 20.0};
    std::string proj_type = "ortho";  // "perspective" or orthographic
    GLOptionsArg glOptions = std::string("opaque");
    std::shared_ptr<GLGraphicsItem> parentItem{};
    bool frustum_visible = false;
    bool actual_depth = false;  // DepthCamera: distances instead of raw depth values
};

// The part both cameras share: attaching to a host and the framebuffer.
class OffscreenCamera : public Camera {
public:
    ~OffscreenCamera() override;
    // Attaches to `view`: copies of its groups, then the camera joins its item group. Null, or the
    // host the camera already has, changes nothing.
    void setView(HostView* view) override;

    std::array<int, 2> img_size;  // read when the framebuffer is made
    RenderGroup render_group;     // the items drawn

    // Members of render_group that are ancestors of this camera leave it for a list held weakly
    // and drawn while alive: the tree holds the camera, so the camera must not hold the tree.
    // Run on attaching and at every render; call it after fastening the camera into a drawn tree.
    void holdAncestorsWeakly();
    // The members held weakly that are still alive.
    std::vector<ItemPtr> weak_members() const;

    FBO* fbo() const { return fbo_.get(); }
    // Frees the framebuffer (and the depth program), context current; the next render makes them
    // again.
    void delete_() override;

protected:
    OffscreenCamera(const OffscreenCameraOptions& options);
    // The camera's host: ValueError "view is None" without one, RuntimeError once it was
    // destroyed.
    HostView& host() const;
    virtual void copyGroups(HostView& view);
    // render_group and the live weak members, drawn with this camera.
    void renderMembers(Shader* shader);
    std::unique_ptr<FBO> fbo_;

private:
    std::vector<std::weak_ptr<GLGraphicsItem>> weak_members_;
};

class RGBCamera : public OffscreenCamera {
public:
    static std::shared_ptr<RGBCamera> create(HostView* view, OffscreenCameraOptions options = {});

    RenderGroup light_group;  // the lights whose shadow maps a render refreshes

    // A half-float RGB framebuffer with a depth buffer, of img_size. Context current.
    void init_fbo();
    // The picture: float16 (height, width, 3), red first, row 0 at the top. The colour buffer is
    // cleared to the context's clear colour (the host's background once it has painted). With
    // `update_shadow` every light of light_group redraws its shadow map first; with `shader`
    // every item draws its geometry with it instead of its own program.
    tavex::NdArray render(bool update_shadow = true, Shader* shader = nullptr);

protected:
    explicit RGBCamera(const OffscreenCameraOptions& options);
    void copyGroups(HostView& view) override;
};

class DepthCamera : public OffscreenCamera {
public:
    static std::shared_ptr<DepthCamera> create(HostView* view, OffscreenCameraOptions options = {});
    ~DepthCamera() override;

    // A depth-only framebuffer of img_size and the depth-pass program. Context current.
    void init_fbo();
    // The depth picture: float32 (height, width) with every axis of length 1 removed, row 0 at the
    // top. Raw depth values in [0, 1] (1 where nothing is drawn), or with actual_depth distances
    // from the eye plane along the viewing direction: orthographic raw * (far - near) + near with
    // the ortho_space planes (plus the orbit distance when near_far_wrt_distance); perspective
    // depth linearised with the projection's own near and far planes.
    tavex::NdArray render(Shader* shader = nullptr);

    bool actual_depth() const { return actual_depth_; }
    void delete_() override;

protected:
    explicit DepthCamera(const OffscreenCameraOptions& options);

private:
    bool actual_depth_;
    std::unique_ptr<Shader> shader_;
};

}  // namespace rova
