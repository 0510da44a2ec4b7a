/*
 * Builds the GL test host: one surfaceless EGL display for the whole process, made on first use
 * and never terminated, and contexts on it that any thread may make current. FboTarget is an
 * off-screen float colour and depth framebuffer, and each of its read-backs binds it first. GLTest
 * makes its context current in its constructor, and target() builds the framebuffer or rebuilds it
 * when the size changes. The destructor makes the context current again before deleting the
 * target, so that the GL objects are freed in the context that owns them.
 */
#include "gl_host.h"

#include <epoxy/egl.h>

#include <stdexcept>
#include <string>

namespace tavex::testing {

namespace {

// The surfaceless display is shared by every context of the process and never terminated:
// terminating it would pull the rug from contexts other threads still use.
EGLDisplay display() {
    // A function-local static is initialised once, even with several threads. If the initialiser
    // throws, the next call tries again.
    static EGLDisplay dpy = [] {
        EGLDisplay d =
            eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) throw std::runtime_error("no surfaceless EGL display");
        EGLint major = 0, minor = 0;
        if (!eglInitialize(d, &major, &minor))
            throw std::runtime_error("eglInitialize failed: " + std::to_string(eglGetError()));
        return d;
    }();
    return dpy;
}

// The client API is a per-thread setting of EGL.
void bindDesktopGL() {
    // The API is bound both before creating a context and in every makeCurrent(), because
    // makeCurrent() may run in a thread that never bound it.
    if (!eglBindAPI(EGL_OPENGL_API)) throw std::runtime_error("EGL has no desktop OpenGL");
}

}  // namespace

EglContext::EglContext() {
    EGLDisplay dpy = display();
    bindDesktopGL();
    // No window or pbuffer is ever made, so any surface type will do.
    const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0,
                                     EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig can succeed and still return no config, so a count below 1 is also treated
    // as failure.
    if (!eglChooseConfig(dpy, config_attribs, &config, 1, &count) || count < 1)
        throw std::runtime_error("no EGL config for desktop OpenGL");
    const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                      3,
                                      EGL_CONTEXT_MINOR_VERSION,
                                      3,
                                      EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                      EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                      EGL_NONE};
    context_ = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attribs);
    if (context_ == EGL_NO_CONTEXT)
        throw std::runtime_error("eglCreateContext failed: " + std::to_string(eglGetError()));
}

EglContext::~EglContext() {
    // The context is released only if it is current in this thread; eglMakeCurrent here cannot
    // release it from another thread.
    if (eglGetCurrentContext() == context_)
        eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display(), context_);
}

void EglContext::makeCurrent() {
    bindDesktopGL();
    if (!eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
        throw std::runtime_error("eglMakeCurrent failed: " + std::to_string(eglGetError()));
}

void EglContext::doneCurrent() {
    eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

FboTarget::FboTarget(int width, int height) : width_(width), height_(height) {
    GLint previous = 0;
    // The previous binding is saved and restored, so the constructor leaves the caller's
    // framebuffer bound, including when it throws.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glGenFramebuffers(1, &fbo_);
    glGenRenderbuffers(1, &colour_);
    glGenRenderbuffers(1, &depth_);
    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA32F, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    if (status != GL_FRAMEBUFFER_COMPLETE)
        throw std::runtime_error("test target framebuffer is not complete: " +
                                 std::to_string(status));
}

FboTarget::~FboTarget() {
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &colour_);
    glDeleteRenderbuffers(1, &depth_);
}

void FboTarget::bind() {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, width_, height_);
}

std::vector<float> FboTarget::readRGBA() {
    bind();
    // Four floats per pixel: an 8 x 8 target gives 256 floats.
    std::vector<float> out(static_cast<std::size_t>(width_) * height_ * 4);
    // With an alignment of 1, rows are packed with no padding. The alignment is then set back to
    // GL's default of 4.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_FLOAT, out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return out;
}

std::array<float, 4> FboTarget::pixel(int x, int y) {
    bind();
    std::array<float, 4> out{};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return out;
}

float FboTarget::depth(int x, int y) {
    bind();
    // -1 lies outside the depth range [0, 1], so it shows that glReadPixels wrote nothing.
    float out = -1.0f;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &out);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return out;
}

GLTest::GLTest() : context_(std::make_unique<EglContext>()) { context_->makeCurrent(); }

GLTest::~GLTest() {
    // Deleting the target calls glDelete*, which acts on the current context, and the test body
    // may have released it or made another context current.
    context_->makeCurrent();
    target_.reset();
}

FboTarget& GLTest::target(int width, int height) {
    // The target is kept while the size is unchanged. For example, target(8, 8) called twice makes
    // it once, and a later target(16, 16) replaces it.
    if (!target_ || target_->width() != width || target_->height() != height)
        target_ = std::make_unique<FboTarget>(width, height);
    target_->bind();
    return *target_;
}

}  // namespace tavex::testing
