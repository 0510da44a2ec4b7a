// The x11 label: a GL context from Qt's xcb platform on the Xvfb that the test command starts,
// with the kit's GPU resources drawing in it. Later view tests (widgets, Qt Quick, GLFW windows)
// run the same way.
#include <epoxy/gl.h>  // before any Qt GL header

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <cstdlib>
#include <string>

#include "rova/items/Buffer.h"
#include "rova/items/FrameBufferObject.h"
#include "rova/items/glcontext.h"

#include <X11/Xlib.h>  // last: its macros (None, Bool, Status...) clash with names above

TEST(X11Context, XvfbGivesACompatibilityContextTheKitDrawsIn) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
    static int argc = 1;
    static char name[] = "test_rova_x11";
    static char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);  // made only when the test runs, never while listing
    EXPECT_EQ(QGuiApplication::platformName(), QString("xcb"));

    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    // Without this Qt asks GLX for a forward-compatible context, which Mesa makes a core one.
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QOpenGLContext context;
    context.setFormat(format);
    ASSERT_TRUE(context.create());
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    EXPECT_NE(version.find("Compatibility Profile"), std::string::npos) << version;
    EXPECT_NE(rova::currentContextId(), nullptr);  // the GLX context

    {
        rova::VAO vao;
        const auto bound = vao.scope();
        EXPECT_EQ(rova::VAO::CURRENT_ID(), vao.id());
    }
    rova::FBO fbo(3, 2, rova::FBO::Type::RGB);
    {
        const auto bound = fbo.scope();
        glClearColor(0.5f, 0.25f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    const tavex::NdArray image = fbo.rgb_texture()->getTexture();
    ASSERT_EQ(image.shape(), (std::vector<int64_t>{2, 3, 3}));
    EXPECT_EQ(image.at_flat(15), 0.5);
    EXPECT_EQ(image.at_flat(16), 0.25);
    EXPECT_EQ(image.at_flat(17), 1.0);
    fbo.delete_();
    context.doneCurrent();
}

// The display takes a client that connects right after the last one left, as a test does that ends
// GLFW and starts it again (SceneTest.ScopedUseAndTermination), or the next test. An X server that
// resets when its last client leaves refuses about one in ten such clients.
TEST(X11Context, XvfbTakesAClientRightAfterTheLastOneLeft) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
    for (int i = 0; i < 300; ++i) {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "connection " << i << " refused";
        XCloseDisplay(display);
    }
}
