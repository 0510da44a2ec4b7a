// A GL test host: a desktop-GL compatibility context on EGL's surfaceless Mesa platform (no X
// server, no window) and an off-screen target to draw into, since such a context has no default
// framebuffer. Used by the `gl` tests and the GPU benchmarks.
//
//   class MyTest : public tavex::testing::GLTest {};
//   TEST_F(MyTest, Draws) {
//       auto& fbo = target(8, 8);                  // bound, viewport (0, 0, 8, 8)
//       glClearColor(0.25f, 0.5f, 1, 1);
//       glClear(GL_COLOR_BUFFER_BIT);
//       EXPECT_NEAR(fbo.pixel(3, 3)[1], 0.5f, 1e-6);  // x from the left, y from the bottom
//   }
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace tavex::testing {

// One GL context (compatibility profile, 3.3 asked; Mesa gives 4.5) on the process's surfaceless
// EGL display. Current in at most one thread at a time; any thread may make it current.
class EglContext {
public:
    EglContext();
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    void makeCurrent();
    // Releases the context from the calling thread.
    void doneCurrent();
    // The EGLContext handle.
    void* handle() const { return context_; }

private:
    void* context_ = nullptr;
};

// A framebuffer with an RGBA32F colour and a 24-bit depth renderbuffer, so that read-back shows
// the values a shader wrote without 8-bit rounding.
class FboTarget {
public:
    FboTarget(int width, int height);
    ~FboTarget();
    FboTarget(const FboTarget&) = delete;
    FboTarget& operator=(const FboTarget&) = delete;

    // Binds the framebuffer and sets the viewport to the whole target.
    void bind();
    GLuint id() const { return fbo_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // All pixels as RGBA floats, rows bottom-up (GL's order). Binds the target.
    std::vector<float> readRGBA();
    // One pixel, x from the left and y from the bottom. Binds the target.
    std::array<float, 4> pixel(int x, int y);
    // The window-space depth in [0, 1] of one pixel. Binds the target.
    float depth(int x, int y);

private:
    int width_, height_;
    GLuint fbo_ = 0, colour_ = 0, depth_ = 0;
};

// Fixture: a fresh context, current in the test's thread for the fixture's whole life. It is made
// in the constructor, so members of derived fixtures may be GL objects.
class GLTest : public ::testing::Test {
protected:
    GLTest();
    ~GLTest() override;

    EglContext& context() { return *context_; }
    // The draw target, made (or remade at a new size) on demand and bound with its viewport.
    FboTarget& target(int width = 64, int height = 64);

private:
    std::unique_ptr<EglContext> context_;
    std::unique_ptr<FboTarget> target_;
};

}  // namespace tavex::testing
