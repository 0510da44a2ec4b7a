/*
 * Off-screen cameras that attach to a host view and draw its items into a framebuffer of their
 * own, then read the result back as an array. setView takes a snapshot of the host's item group
 * into render_group (the RGB camera also copies the light group), moves any ancestor of the camera
 * into a weak list, and only then adds the camera to the host's item group. Each render finds the
 * host through host() and runs inside view.with. It makes the framebuffer on first use, clears it,
 * and draws render_group plus the weak members that are still alive. DepthCamera can also turn raw
 * depth into distances. delete_ frees the GL objects so that the next render makes them again.
 */
#include <epoxy/gl.h>

#include "rova/items/sensor.h"

#include <algorithm>

#include "rova/HostView.h"
#include "rova/items/FrameBufferObject.h"
#include "rova/items/light.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

namespace rova {

namespace {

// near_far_wrt_distance is fixed to false, so the ortho_space near and far planes start out
// absolute. img_size and actual_depth have no Camera counterpart and are stored by the derived
// constructors.
CameraOptions cameraOptions(const OffscreenCameraOptions& o) {
    return {.eye = o.eye,
            .center = o.center,
            .up = o.up,
            .aspect = o.aspect,
            .fov = o.fov,
            .ortho_space = o.ortho_space,
            .proj_type = o.proj_type,
            .near_far_wrt_distance = false,
            .glOptions = o.glOptions,
            .parentItem = o.parentItem,
            .frustum_visible = o.frustum_visible};
}

}  // namespace

// --- shared ---

OffscreenCamera::OffscreenCamera(const OffscreenCameraOptions& options)
    : Camera(cameraOptions(options)), img_size(options.img_size) {}

OffscreenCamera::~OffscreenCamera() = default;

void OffscreenCamera::setView(HostView* view) {
    // This return also keeps a second attach to the same host from copying again or adding the
    // camera to its item group twice.
    if (view == nullptr || view == this->view()) return;
    // The copy is taken before the camera joins item_group, so the camera is never among its own
    // render_group members.
    copyGroups(*view);
    view->item_group.addItem(shared_from_this());
    Camera::setView(view);
}

void OffscreenCamera::copyGroups(HostView& view) {
    // A snapshot, so items added to the host later are not drawn. Clearing weak_members_ drops the
    // ancestors found under a previous host.
    render_group = view.item_group.copy();
    weak_members_.clear();
    holdAncestorsWeakly();
}

void OffscreenCamera::holdAncestorsWeakly() {
    std::vector<ItemPtr> ancestors;
    // A member counts as an ancestor if it appears anywhere on the camera's parentItem chain, not
    // only as the direct parent.
    for (const ItemPtr& member : render_group) {
        for (const GLGraphicsItem* p = parentItem(); p != nullptr; p = p->parentItem()) {
            if (p == member.get()) {
                ancestors.push_back(member);
                break;
            }
        }
    }
    // Members are removed after the scan, so render_group is never changed while it is being
    // iterated.
    for (const ItemPtr& member : ancestors) {
        weak_members_.push_back(member);
        render_group.removeItem(member);
    }
}

std::vector<ItemPtr> OffscreenCamera::weak_members() const {
    std::vector<ItemPtr> alive;
    for (const auto& weak : weak_members_)
        if (ItemPtr item = weak.lock()) alive.push_back(std::move(item));
    return alive;
}

void OffscreenCamera::renderMembers(Shader* shader) {
    // This is repeated at every render to catch a camera fastened into a drawn tree after it
    // attached. Expired entries are then dropped.
    holdAncestorsWeakly();
    std::erase_if(weak_members_, [](const auto& weak) { return weak.expired(); });
    if (weak_members_.empty()) {
        render_group.render(*this, shader);
        return;
    }
    // The weak members join only a temporary copy, so render_group itself never holds them
    // strongly.
    RenderGroup all = render_group.copy();
    all.addItems(weak_members());
    all.render(*this, shader);
}

HostView& OffscreenCamera::host() const {
    HostView* view = this->view();
    // viewDestroyed tells a host that was destroyed apart from a host that was never set.
    if (view == nullptr && viewDestroyed())
        throw tavex::RuntimeError(repr() + ": its view was destroyed; the camera cannot render");
    if (view == nullptr) throw tavex::ValueError("view is None");
    return *view;
}

void OffscreenCamera::delete_() {
    // The GL objects go first, then the wrapper. The next render's !fbo_ check rebuilds the
    // framebuffer with the img_size current at that time.
    if (fbo_) fbo_->delete_();
    fbo_.reset();
    Camera::delete_();
}

// --- colour ---

RGBCamera::RGBCamera(const OffscreenCameraOptions& options) : OffscreenCamera(options) {}

std::shared_ptr<RGBCamera> RGBCamera::create(HostView* view, OffscreenCameraOptions options) {
    // The camera is held by a shared_ptr before setView, because setView hands shared_from_this()
    // to the host's item group.
    auto camera = adopt(std::shared_ptr<RGBCamera>(new RGBCamera(options)));
    camera->setView(view);
    return camera;
}

void RGBCamera::copyGroups(HostView& view) {
    OffscreenCamera::copyGroups(view);
    light_group = view.light_group.copy();
}

void RGBCamera::init_fbo() {
    fbo_ = std::make_unique<FBO>(img_size[0], img_size[1], FBO::Type::RGB);
}

tavex::NdArray RGBCamera::render(bool update_shadow, Shader* shader) {
    HostView& view = host();
    tavex::NdArray picture;
    view.with([&] {
        if (update_shadow) {
            for (const auto& item : light_group) {
                // Only PointLight members refresh their shadow maps; other items in light_group
                // are skipped.
                if (auto* light = dynamic_cast<PointLight*>(item.get())) light->renderShadow();
            }
        }
        if (!fbo_) init_fbo();
        fbo_->with([&](FBO&) {
            // glClear leaves the depth buffer alone while depth writes are masked, so the mask is
            // enabled first.
            glDepthMask(GL_TRUE);
            glClear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
            renderMembers(shader);
        });
        picture = fbo_->rgb_texture()->getTexture();
    });
    return picture;
}

// --- depth ---

std::shared_ptr<DepthCamera> DepthCamera::create(HostView* view, OffscreenCameraOptions options) {
    auto camera = adopt(std::shared_ptr<DepthCamera>(new DepthCamera(options)));
    camera->setView(view);
    return camera;
}

DepthCamera::DepthCamera(const OffscreenCameraOptions& options)
    : OffscreenCamera(options), actual_depth_(options.actual_depth) {}

DepthCamera::~DepthCamera() = default;

void DepthCamera::init_fbo() {
    // The program is made first. If the framebuffer fails, the program is deleted before the
    // rethrow and shader_ stays empty, so the next render retries both.
    auto program = std::make_unique<Shader>(light_shaders::shadow_vertex_shader,
                                            light_shaders::empty_fragment_shader);
    try {
        fbo_ = std::make_unique<FBO>(img_size[0], img_size[1], FBO::Type::DEPTH);
    } catch (...) {
        program->delete_();
        throw;
    }
    shader_ = std::move(program);
}

void DepthCamera::delete_() {
    if (shader_) shader_->delete_();
    shader_.reset();
    OffscreenCamera::delete_();
}

tavex::NdArray DepthCamera::render(Shader* shader) {
    HostView& view = host();
    // The planes of this moment, taken before anything is drawn.
    const bool perspective = is_perspective();
    // ortho_space holds left, right, bottom, top, near, far, so indices 4 and 5 are the depth
    // planes.
    double near = ortho_space()[4], far = ortho_space()[5];
    const double distance = get_distance();
    if (perspective) {
        // The perspective projection's own planes: its depth is not linear in distance.
        near = std::max(0.01 * distance, 0.001);
        far = distance + perspective_far;
    } else if (near_far_wrt_distance()) {
        // With ortho planes -5 and 20 at an orbit distance of 5, this gives near 0 and far 25.
        near += distance;
        far += distance;
    }
    tavex::NdArray raw;
    view.with([&] {
        if (!fbo_) init_fbo();
        fbo_->with([&](FBO&) {
            glDepthMask(GL_TRUE);
            glClear(GL_DEPTH_BUFFER_BIT);
            glEnable(GL_DEPTH_TEST);
            // A caller's shader replaces the depth-pass program for this render only.
            renderMembers(shader != nullptr ? shader : shader_.get());
        });
        raw = fbo_->depth_texture()->getTexture();
    });

    std::vector<int64_t> shape;
    // A raw shape such as (480, 640, 1) becomes (480, 640). A height or width of 1 is dropped too.
    for (int64_t n : raw.shape())
        if (n != 1) shape.push_back(n);
    // clone gives out a buffer of its own before the values are overwritten in place below.
    tavex::NdArray out = raw.astype(tavex::DType::F32).clone().reshape(shape);
    if (!actual_depth_) return out;
    float* v = out.ptr<float>();
    const auto n = static_cast<std::ptrdiff_t>(out.size());
    const auto fn = static_cast<float>(far - near), nf = static_cast<float>(near);
    if (!perspective) {
        // With near 0 and far 25, a raw value of 0.5 becomes 12.5.
        for (std::ptrdiff_t i = 0; i < n; ++i) v[i] = v[i] * fn + nf;
    } else {
        // Window depth r of a perspective projection lies at eye distance
        // 2 n f / (f + n - (2 r - 1)(f - n)).
        const double f = far;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // With near 1 and far 3: r = 0 gives 6 / 6 = 1 (near), r = 0.5 gives 6 / 4 = 1.5, and
            // r = 1 gives 6 / 2 = 3 (far).
            const double ndc = 2.0 * v[i] - 1.0;
            v[i] = static_cast<float>(2.0 * near * f / (f + near - ndc * (f - near)));
        }
    }
    return out;
}

}  // namespace rova
