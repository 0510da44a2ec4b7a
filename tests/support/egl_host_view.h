// A host view (rova::HostView) over the EGL test context, for the off-screen cameras in `gl`
// tests and benchmarks: its scoped use makes the EGL context current and afterwards puts back
// whatever EGL context was current before.
#pragma once

#include <epoxy/egl.h>

#include <functional>
#include <memory>

#include "gl_host.h"
#include "rova/HostView.h"
#include "rova/items/camera.h"

namespace tavex::testing {

class EglHostView : public rova::HostView {
public:
    explicit EglHostView(EglContext& context)
        : context_(context), camera_(rova::Camera::create()) {}
    rova::Camera& viewCamera() override { return *camera_; }
    void makeCurrent() override { context_.makeCurrent(); }
    void doneCurrent() override { context_.doneCurrent(); }

protected:
    std::function<void()> saveCurrent() override {
        EGLDisplay display = eglGetCurrentDisplay();
        EGLContext context = eglGetCurrentContext();
        EGLSurface draw = eglGetCurrentSurface(EGL_DRAW), read = eglGetCurrentSurface(EGL_READ);
        if (context == EGL_NO_CONTEXT) return [this] { doneCurrent(); };
        return [=] { eglMakeCurrent(display, draw, read, context); };
    }
    const void* contextId() const override { return context_.handle(); }

private:
    EglContext& context_;
    std::shared_ptr<rova::Camera> camera_;
};

}  // namespace tavex::testing
