// Off-screen RGB and depth cameras on a test host over the EGL context: picture shapes and types,
// attaching and the group copies, colours and depths worked out by hand, and the host's scoped use
// putting back the context that was current before.
//
// The cameras look down -z from (0, 0, 5) with the box (-4, 4, -3, 3, -5, 20) on a 64 x 48
// picture: world (x, y) lands on column (x + 4) * 8 and row (3 - y) * 8 from the top.
#include <epoxy/egl.h>
#include <gtest/gtest.h>

#include "../support/egl_host_view.h"
#include "../support/gl_host.h"
#include "../support/test_support.h"
#include "rova/HostView.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/sensor.h"
#include "utils/errors.h"

using rova::DepthCamera;
using rova::GLMeshItem;
using rova::RGBCamera;
using tavex::NdArray;

namespace {

using EglHost = tavex::testing::EglHostView;

// An unlit square of side `side` centred at (x, y, z), facing +z, in the diffuse colour.
std::shared_ptr<GLMeshItem> square(double side, std::vector<double> diffuse, double x = 0,
                                   double y = 0, double z = 0) {
    auto p = rova::plane(side, side);
    auto item = GLMeshItem::create(
        {.vertexes = p.verts,
         .normals = p.normals,
         .material = std::make_shared<rova::Material>(rova::MaterialOptions{.diffuse = diffuse})});
    item->translate(x, y, z);
    return item;
}

std::array<double, 3> rgbAt(const NdArray& picture, int row, int col) {
    const auto w = picture.shape()[1];
    const auto at = static_cast<std::size_t>((row * w + col) * 3);
    return {picture.at_flat(at), picture.at_flat(at + 1), picture.at_flat(at + 2)};
}

template <class E, class F>
std::string errorOf(F&& body) {
    try {
        body();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class Offscreen : public tavex::testing::GLTest {
protected:
    Offscreen() : host(context()) {
        glClearColor(0.1f, 0.2f, 0.3f, 1.0f);  // what the host's last paint would have left
    }
    EglHost host;
    static constexpr std::array<int, 2> kSize{64, 48};
};

}  // namespace

TEST_F(Offscreen, RgbPictureIsTheItemsSeenFromTheCamera) {
    auto red = square(2, {1, 0, 0});
    host.addItem(red);
    auto camera = RGBCamera::create(&host, {.img_size = kSize});
    EXPECT_TRUE(host.item_group.contains(camera));
    EXPECT_FALSE(camera->render_group.contains(camera));

    auto later = square(2, {0, 1, 0}, 3, 2);  // added after the copy: never drawn by the camera
    host.addItem(later);
    host.removeItem(red);  // removed after the copy: still drawn
    const NdArray picture = camera->render();
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{48, 64, 3}));
    EXPECT_EQ(picture.dtype(), tavex::DType::F16);
    EXPECT_EQ(rgbAt(picture, 24, 32), (std::array<double, 3>{1, 0, 0}));  // world (0, 0)
    // Background: the clear colour in half precision; world (3, 2) is row 8, column 56.
    const auto bg = rgbAt(picture, 8, 56);
    EXPECT_NEAR(bg[0], 0.1, 1e-3);
    EXPECT_NEAR(bg[2], 0.3, 1e-3);
    // Up is up: a square at y = +2 shows in the upper half.
    camera->render_group.addItem(square(1, {0, 0, 1}, -2, 2));
    EXPECT_EQ(rgbAt(camera->render(), 8, 16), (std::array<double, 3>{0, 0, 1}));

    // Attaching to the same host again copies nothing: the group keeps the item added by hand.
    camera->setView(&host);
    EXPECT_EQ(camera->render_group.items().size(), 2u);
    // The framebuffer keeps the size of the first render.
    camera->img_size = {5, 3};
    EXPECT_EQ(camera->render().shape(), (std::vector<int64_t>{48, 64, 3}));
    camera->delete_();
}

TEST_F(Offscreen, OddWidthsAndDefaults) {
    auto camera = RGBCamera::create(&host, {.img_size = {5, 3}});  // 30-byte rows, not 4-aligned
    const NdArray small = camera->render();
    ASSERT_EQ(small.shape(), (std::vector<int64_t>{3, 5, 3}));
    EXPECT_NEAR(small.at_flat(44), 0.3, 1e-3);  // the last value of the last pixel
    camera->delete_();

    auto plain = RGBCamera::create(&host);
    EXPECT_EQ(plain->render().shape(), (std::vector<int64_t>{480, 640, 3}));
    plain->delete_();
}

TEST_F(Offscreen, UnattachedCamerasRefuseToRender) {
    auto rgb = RGBCamera::create(nullptr, {.img_size = kSize});
    auto depth = DepthCamera::create(nullptr, {.img_size = kSize});
    EXPECT_EQ(errorOf<tavex::ValueError>([&] { rgb->render(); }), "view is None");
    EXPECT_EQ(errorOf<tavex::ValueError>([&] { depth->render(); }), "view is None");
    depth->setView(&host);
    EXPECT_EQ(depth->render().shape(), (std::vector<int64_t>{48, 64}));
    depth->delete_();
}

TEST_F(Offscreen, DepthCameraMeasuresDistancesFromTheEyePlane) {
    host.addItem(square(2, {1, 1, 1}));           // 5 in front of the eye
    host.addItem(square(2, {1, 1, 1}, 3, 0, 7));  // 2 behind it, inside the box
    auto raw = DepthCamera::create(&host, {.img_size = kSize});
    auto metric = DepthCamera::create(&host, {.img_size = kSize, .actual_depth = true});

    const NdArray r = raw->render();
    ASSERT_EQ(r.shape(), (std::vector<int64_t>{48, 64}));
    EXPECT_EQ(r.dtype(), tavex::DType::F32);
    EXPECT_NEAR(r.at_flat(24 * 64 + 32), 0.4, 1e-6);  // (5 - -5) / (20 - -5)
    EXPECT_EQ(r.at_flat(0), 1.0);                     // nothing drawn

    const NdArray d = metric->render();
    EXPECT_NEAR(d.at_flat(24 * 64 + 32), 5.0, 1e-4);
    EXPECT_NEAR(d.at_flat(24 * 64 + 56), -2.0, 1e-4);  // world (3, 0)
    EXPECT_NEAR(d.at_flat(0), 20.0, 1e-4);

    // Perspective depth is linearised with the projection's own planes.
    auto persp = DepthCamera::create(
        &host, {.img_size = kSize, .proj_type = "perspective", .actual_depth = true});
    const NdArray p = persp->render();
    EXPECT_NEAR(p.at_flat(24 * 64 + 32), 5.0, 5e-3);
    EXPECT_NEAR(p.at_flat(0), 105.0, 0.5);  // far = distance + 100

    // A picture one pixel wide loses that axis too.
    auto column = DepthCamera::create(&host, {.img_size = {1, 4}});
    EXPECT_EQ(column->render().shape(), (std::vector<int64_t>{4}));
    for (auto* c : {raw.get(), metric.get(), persp.get(), column.get()}) c->delete_();
}

TEST_F(Offscreen, ScopedUsePutsBackTheContextCurrentBefore) {
    tavex::testing::EglContext other;
    other.makeCurrent();
    host.with([&] { EXPECT_EQ(eglGetCurrentContext(), context().handle()); });
    EXPECT_EQ(eglGetCurrentContext(), other.handle());

    // An error inside is reported, goes on, and the outer context still comes back.
    tavex::testing::CoutCapture out;
    EXPECT_THROW(host.with([] { throw tavex::RuntimeError("boom"); }), tavex::RuntimeError);
    EXPECT_NE(out.text().find("An exception occurred: RuntimeError: boom"), std::string::npos)
        << out.text();
    EXPECT_EQ(eglGetCurrentContext(), other.handle());

    context().makeCurrent();  // the host's own context current: a scope keeps it so
    { auto scope = host.scope(); }
    EXPECT_EQ(eglGetCurrentContext(), context().handle());
}

// Qt deletes a view with its parent widget while the program still holds cameras and items: they
// must not reach into the freed view. Items read no view from then on; a render fails clearly.
TEST_F(Offscreen, CamerasAndItemsOutliveTheirView) {
    auto red = square(2, {1, 0, 0});
    auto view = std::make_unique<EglHost>(context());
    view->addItem(red);
    auto rgb = RGBCamera::create(view.get(), {.img_size = kSize});
    auto depth = DepthCamera::create(view.get(), {.img_size = kSize});
    EXPECT_EQ(rgbAt(rgb->render(), 24, 32), (std::array<double, 3>{1, 0, 0}));

    view.reset();
    EXPECT_EQ(red->view(), nullptr);
    EXPECT_EQ(rgb->view(), nullptr);
    EXPECT_TRUE(rgb->viewDestroyed());
    for (const std::string& error : {errorOf<tavex::RuntimeError>([&] { rgb->render(); }),
                                     errorOf<tavex::RuntimeError>([&] { depth->render(); })})
        EXPECT_NE(error.find("its view was destroyed; the camera cannot render"), std::string::npos)
            << error;
    // A camera attached anew renders again.
    host.addItem(red);
    rgb->setView(&host);
    EXPECT_EQ(rgbAt(rgb->render(), 24, 32), (std::array<double, 3>{1, 0, 0}));
    rgb->delete_();
    depth->delete_();
}

// A camera fastened inside a tree it draws (made with a parent in a shown tree) still draws that
// tree, but holds it weakly: dropping the tree frees the tree and the camera.
TEST_F(Offscreen, ACameraInsideTheTreeItDrawsDoesNotKeepItAlive) {
    auto root = rova::GLGraphicsItem::create();
    root->addChildItem(square(2, {1, 1, 1}));
    root->translate(0, 0, 1);
    host.addItem(root);
    auto camera =
        DepthCamera::create(&host, {.img_size = kSize, .parentItem = root, .actual_depth = true});
    EXPECT_FALSE(camera->render_group.contains(root));
    EXPECT_EQ(camera->weak_members(), std::vector<rova::ItemPtr>{root});
    // The eye (0, 0, 5) is placed in the world (the camera makes up for its parent's pose): the
    // square, moved to z = 1 with the root, lies 4 in front of it.
    EXPECT_NEAR(camera->render().at_flat(24 * 64 + 32), 4.0, 1e-4);
    camera->delete_();

    std::weak_ptr<rova::GLGraphicsItem> tree = root, cam = camera;
    host.removeItem(root);
    host.item_group.removeItem(camera);
    root.reset();
    camera.reset();
    EXPECT_TRUE(tree.expired());
    EXPECT_TRUE(cam.expired());
}
