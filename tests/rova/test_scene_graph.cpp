// The scene graph without a GL context: item labels, trees, transforms, the entry points of GL work
// refusing to run without a context, the camera's matrices after orbit and pan, the lights' aim,
// presets and caster bookkeeping, and the line plot item's streams. (The draw loop itself runs in
// test_gl_scene.cpp, on a context.) Expected numbers are
// worked out by hand from the definitions (noted beside each).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "../support/test_support.h"
#include "item_test_view.h"
#include "probe_item.h"
#include "rova/GLGraphicsItem.h"
#include "rova/items/GLLinePlotItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/glcontext.h"
#include "rova/items/light.h"
#include "rova/items/render.h"
#include "rova/items/sensor.h"
#include "utils/errors.h"

using rova::Camera;
using rova::GLGraphicsItem;
using rova::ItemPtr;
using rova::LineLight;
using rova::Matrix4x4;
using rova::PointLight;
using rova::RenderGroup;
using rova::Vec3d;
using tavex::NdArray;
using tavex::testing::CoutCapture;
using tavex::testing::expectVec;
using tavex::testing::ProbeItem;

namespace {

// Half of the camera's default 45-degree field of view; the pan cases scale their steps by 2 * d *
// tan(22.5 degrees) * 0.001, where d is the orbit distance.
constexpr double kTan22_5 = 0.41421356237309503;  // tan(22.5 degrees)

// Checks all 16 elements one by one with an absolute tolerance, so a single call can report
// several mismatches, each with its row and column.
void expectMatrix(const Matrix4x4& got, const Matrix4x4& want, double tol = 1e-5) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got(r, c), want(r, c), tol) << "element " << r << "," << c;
}

// Packs a flat list into an N-by-3 float array, with N = size / 3 by integer division, so callers
// pass a multiple of three values (six values give shape {2, 3}).
NdArray rows3(std::vector<float> v) {
    return NdArray::from_vector<float>({static_cast<int64_t>(v.size()) / 3, 3}, v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Item node

TEST(GraphicsItem, LabelsAreTheSmallestFreeAndRunOutAfter2001) {
    // Every created item stays held here, so its label stays taken; the loop asks for 3000, more
    // than the 2001 labels, so it can only end in the throw.
    std::vector<ItemPtr> alive;
    std::string message;
    try {
        // The call that finds no free label throws before push_back runs, so alive keeps just the
        // items that got a label.
        for (int i = 0; i < 3000; ++i) alive.push_back(GLGraphicsItem::create());
    } catch (const tavex::RuntimeError& e) {
        message = e.what();
    }
    // The pool's message, then what ran out.
    EXPECT_EQ(message,
              "No more numbers available: all 2001 scene item labels are held by live items "
              "(every item, child items included, holds one until it is destroyed)");
    EXPECT_EQ(alive.size(), 2001u);  // labels 0..2000, none held elsewhere in this test
    // Destroying the item at index 7 frees its label; with every other label still held, that
    // label is the only free one and must be the next handed out.
    const int64_t freed = alive[7]->label();
    alive.erase(alive.begin() + 7);
    // The temporary item dies at the end of this statement, which frees the label again.
    EXPECT_EQ(GLGraphicsItem::create()->label(), freed);
}

// Depth values order siblings; equal depths keep their insertion order.
TEST(GraphicsItem, ChildrenAreSortedStablyByDepthAndMoveBetweenParents) {
    auto p = GLGraphicsItem::create();
    auto q = GLGraphicsItem::create();
    auto a = GLGraphicsItem::create(p, 1);
    auto b = GLGraphicsItem::create(p);
    auto c = GLGraphicsItem::create(p, 5);  // enters as if its depth were 0: before... b? after b
    EXPECT_EQ(c->depthValue(), 5);
    // b is at depth 0, c counts as 0 but came after b, and a is at depth 1, so the order is b, c,
    // a.
    EXPECT_EQ(p->childItems(), (std::vector<ItemPtr>{b, c, a}));
    auto d = GLGraphicsItem::create(nullptr, 0);
    // Sorting now sees c's real depth 5: b(0), d(0, inserted after b), a(1), c(5).
    p->addChildItem(d);  // the next insertion sorts by the current depth values
    EXPECT_EQ(p->childItems(), (std::vector<ItemPtr>{b, d, a, c}));
    p->addChildItem(d);  // already a child: nothing, not even a re-sort
    // A null child is ignored, so the count stays at four.
    p->addChildItem(nullptr);
    EXPECT_EQ(p->childItems().size(), 4u);

    // Adding a to q also takes it out of p's list; parentItem() returns a raw pointer, so it is
    // compared with q.get().
    q->addChildItem(a);
    EXPECT_EQ(a->parentItem(), q.get());
    EXPECT_EQ(p->childItems(), (std::vector<ItemPtr>{b, d, c}));
    a->setParentItem(nullptr);  // keeps its parent
    EXPECT_EQ(a->parentItem(), q.get());

    EXPECT_THROW(a->addChildItem(q), tavex::ValueError);  // q is a's parent: a cycle
    // An item can't be its own child either.
    EXPECT_THROW(q->addChildItem(q), tavex::ValueError);
}

// treeItems() starts with the item itself, while recursiveChildItems() starts below it; both go
// depth-first, so B's child D comes before C.
TEST(GraphicsItem, WalksArePreOrderAndVisibilityRecursesOnRequest) {
    std::vector<ProbeItem::Draw> log;
    auto A = ProbeItem::create("A", &log);
    auto B = ProbeItem::create("B", &log, 0, A);
    auto C = ProbeItem::create("C", &log, 5, A);
    auto D = ProbeItem::create("D", &log, 0, B);
    std::vector<GLGraphicsItem*> tree, below;
    for (const auto& item : A->treeItems()) tree.push_back(item.get());
    for (const auto& item : A->recursiveChildItems()) below.push_back(item.get());
    EXPECT_EQ(tree, (std::vector<GLGraphicsItem*>{A.get(), B.get(), D.get(), C.get()}));
    EXPECT_EQ(below, (std::vector<GLGraphicsItem*>{B.get(), D.get(), C.get()}));
    // A leaf yields an empty range.
    EXPECT_EQ(D->recursiveChildItems().begin(), D->recursiveChildItems().end());

    // Without the second argument only A's own flag changes.
    A->setVisible(false);
    EXPECT_TRUE(B->visible() && D->visible());
    // With true the flag is pushed down to every descendant.
    A->setVisible(false, true);
    EXPECT_FALSE(B->visible() || C->visible() || D->visible());
}

// ---------------------------------------------------------------------------------------------
// Transforms

TEST(ItemTransforms, StepsComposeInTheParentOrTheOwnFrame) {
    // Each case applies steps to a fresh item and records where the origin and the unit x axis end
    // up.
    struct Case {
        const char* what;
        std::function<void(GLGraphicsItem&)> steps;
        Vec3d origin;  // where the item's origin lands in the parent's frame
        Vec3d x_axis;  // where its unit x lands, minus the origin
    };
    // In the parent frame a step acts after the existing transform; in the own frame it acts in
    // the item's rotated, scaled axes. Example: after a 90-degree turn about z, translating by (1,
    // 0, 0) in the own frame moves along the turned x axis, which is (0, 1, 0).
    const std::vector<Case> cases = {
        {"rotate then translate (parent frame)",
         [](auto& i) { i.rotate(90, 0, 0, 1).translate(1, 0, 0); },
         {1, 0, 0},
         {0, 1, 0}},
        {"rotate then translate (own frame)",
         [](auto& i) { i.rotate(90, 0, 0, 1).translate(1, 0, 0, true); },
         {0, 1, 0},
         {0, 1, 0}},
        {"translate then scale (own frame default)",
         [](auto& i) { i.translate(1, 0, 0).scale(2, 2, 2); },
         {1, 0, 0},
         {2, 0, 0}},
        {"translate then scale (parent frame)",
         [](auto& i) { i.translate(1, 0, 0).scale(2, 2, 2, false); },
         {2, 0, 0},
         {2, 0, 0}},
        {"moveTo keeps the rotation",
         [](auto& i) {
             i.rotate(90, 0, 0, 1);
             i.moveTo(1, 2, 3);
         },
         {1, 2, 3},
         {0, 1, 0}},
        {"flip along x",
         [](auto& i) { i.translate(1, 0, 0).flip(1, 0, 0); },
         {-1, 0, 0},
         {-1, 0, 0}},
        {"flip along z (length ignored)",
         [](auto& i) { i.translate(0, 0, 3).flip(0, 0, 2); },
         {0, 0, -3},
         {1, 0, 0}},
        {"applyTransform in the own frame",
         [](auto& i) {
             i.rotate(90, 0, 0, 1).applyTransform(Matrix4x4::fromTranslation(1, 0, 0), true);
         },
         {0, 1, 0},
         {0, 1, 0}},
    };
    // A fresh item per case keeps any earlier steps out of the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = GLGraphicsItem::create();
        c.steps(*item);
        const Matrix4x4 t = item->transform();
        expectVec(t * Vec3d{0, 0, 0}, c.origin);
        const Vec3d x = t * Vec3d{1, 0, 0};
        // The origin is subtracted so that only the direction and length of the x axis are
        // compared, not where the item sits.
        expectVec({x[0] - c.origin[0], x[1] - c.origin[1], x[2] - c.origin[2]}, c.x_axis);
    }
}

TEST(ItemTransforms, CopiesFlipsAndTheWorldChain) {
    auto root = GLGraphicsItem::create();
    auto mid = GLGraphicsItem::create(root);
    auto leaf = GLGraphicsItem::create(mid);
    root->translate(1, 0, 0);
    mid->rotate(90, 0, 0, 1);
    leaf->translate(0, 0, 2).scale(3, 3, 3);
    // transform(false) is the world chain, root times mid times leaf, so leaf points map through
    // its own steps first.
    expectMatrix(leaf->transform(false), root->transform() * mid->transform() * leaf->transform());
    expectMatrix(leaf->model_matrix(), Matrix4x4());  // never drawn

    // setTransform keeps its own value, and transform() hands back a value as well, so changing
    // either given or copy afterwards leaves the item at (5, 0, 0).
    Matrix4x4 given = Matrix4x4::fromTranslation(5, 0, 0);
    leaf->setTransform(given);
    given.translate(1, 1, 1);
    Matrix4x4 copy = leaf->transform();
    copy.translate(9, 9, 9);
    expectMatrix(leaf->transform(), Matrix4x4::fromTranslation(5, 0, 0));

    const Matrix4x4 before = leaf->transform();
    // A reflection done twice about the same plane is the identity, whatever the normal's length.
    leaf->flip(1, 2, 3).flip(1, 2, 3);
    expectMatrix(leaf->transform(), before);
    try {
        // The zero normal throws before anything is applied, so the transform checked below is
        // unchanged.
        leaf->flip(0, 0, 0);
        FAIL() << "a zero normal flips nothing";
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "Cannot flip along a zero-length vector.");
    }
    expectMatrix(leaf->transform(), before);
}

// ---------------------------------------------------------------------------------------------
// Without a GL context

// GL calls with no context current abort the process inside the GL loader; the entry points of GL
// work (drawing a group, initialising an item, a view's scoped use, an off-screen render) refuse
// first with an error a caller can catch, and change nothing.
TEST(NoGLContext, EntryPointsRefuseInsteadOfAborting) {
    // Precondition: the refusals below depend on no context being current on this thread.
    ASSERT_EQ(rova::currentContextId(), nullptr);
    std::vector<ProbeItem::Draw> log;
    auto item = ProbeItem::create("x", &log);
    auto camera = Camera::create();
    // Each refusal message is the action's name followed by this shared suffix.
    const std::string none = " needs a current GL context, and none is current in this thread";

    // A group holding one visible item, so rendering would have to issue GL calls.
    RenderGroup group{item};
    try {
        group.render(*camera);
        ADD_FAILURE() << "drawn without a context";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "drawing a render group" + none);
    }
    try {
        item->initialize();
        ADD_FAILURE() << "initialised without a context";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "initialising " + item->repr() + none);
    }
    // The failed initialize neither ran the item's init hook nor marked it initialised.
    EXPECT_EQ(item->init_calls, 0);
    EXPECT_FALSE(item->isInitialized());  // tried again once a context is there
    EXPECT_TRUE(log.empty());
    RenderGroup().render(*camera);  // nothing to draw: nothing needed
    // Once its only item is hidden the group has nothing to draw, so render returns without
    // needing a context.
    item->setVisible(false);
    group.render(*camera);

    // A host whose makeCurrent() makes nothing current (a widget never shown, a Qt Quick view
    // outside its render thread).
    tavex::testing::TestView view(16, 16);
    // with() refuses before calling the callback, so ran stays false.
    bool ran = false;
    EXPECT_THROW(view.with([&] { ran = true; }), tavex::RuntimeError);
    EXPECT_FALSE(ran);
    // Merely making the scope object throws, so no block ever runs under a failed makeCurrent().
    EXPECT_THROW({ auto scope = view.scope(); }, tavex::RuntimeError);
    // Cameras that render off-screen into the view; rendering refuses, and the RGB camera is left
    // without a framebuffer.
    auto rgb = rova::RGBCamera::create(&view, {.img_size = {8, 8}});
    auto depth = rova::DepthCamera::create(&view, {.img_size = {8, 8}});
    EXPECT_THROW(rgb->render(), tavex::RuntimeError);
    EXPECT_THROW(depth->render(), tavex::RuntimeError);
    EXPECT_EQ(rgb->fbo(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Camera

TEST(CameraMatrices, DefaultCamera) {
    auto camera = Camera::create();
    // The eye sits at (0, 0, 5) looking at the origin, so the view only moves the world 5 back
    // along z.
    expectMatrix(camera->get_view_matrix(), Matrix4x4::fromTranslation(0, 0, -5));
    EXPECT_NEAR(camera->get_distance(), 5, 1e-6);
    expectVec(camera->get_eye(), {0, 0, 5});
    expectVec(camera->get_center(), {0, 0, 0});
    // Index 2 holds the view translation's z, -5; the other five entries are zero for this
    // straight-on view.
    const auto v6 = camera->get_vector6d();
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(v6[static_cast<std::size_t>(i)], (i == 2 ? -5.0 : 0.0), 1e-6);
    // With d = 5 the planes are near 0.05 and far 105 at the default 4:3 aspect.
    expectMatrix(camera->get_proj_matrix(), Matrix4x4::perspective(45, 4.0 / 3.0, 0.05, 105));
    // The camera and its axis and frustum plots start hidden; only frustum_visible turns the
    // outline on.
    EXPECT_FALSE(camera->visible() || camera->axis_plot->visible() ||
                 camera->frustum_plot->visible());
    EXPECT_TRUE(Camera::create({.frustum_visible = true})->frustum_plot->visible());
}

TEST(CameraMatrices, NearAndFarPlanesFollowTheOrbitDistance) {
    struct Case {
        double d;
        double near, far;
    };
    // The four cases fit near = 0.01 d with a floor of 0.001, and far = 100 + d; for example d =
    // 200 gives near 2 and far 300.
    for (const Case c :
         {Case{0.05, 0.001, 100.05}, Case{5, 0.05, 105}, Case{200, 2, 300}, Case{-3, 0.001, 97}}) {
        SCOPED_TRACE(c.d);
        // The center lies one unit below the eye along z, so the view points down -z and the
        // distance equals d, which is negative (-3) when the origin is behind the eye.
        auto camera = Camera::create({.eye = {0, 0, c.d}, .center = {0, 0, c.d - 1}});
        EXPECT_NEAR(camera->get_distance(), c.d, 1e-5);
        expectMatrix(camera->get_proj_matrix(),
                     Matrix4x4::perspective(45, 4.0 / 3.0, c.near, c.far), 1e-4);
    }
    // Orthographic at d = 5: near and far measured from the distance (0, 25) or not (-5, 20).
    auto ortho = Camera::create({.proj_type = "ortho"});
    // The fixed pair -5, 20 shifted by the distance 5 gives 0, 25.
    expectMatrix(ortho->get_proj_matrix(), Matrix4x4::ortho(-4, 4, -4, 4, 0, 25));
    auto fixed = Camera::create({.proj_type = "ortho", .near_far_wrt_distance = false});
    expectMatrix(fixed->get_proj_matrix(), Matrix4x4::ortho(-4, 4, -4, 4, -5, 20));

    // Passing only a field of view keeps the orthographic type but still stores the new fov.
    ortho->set_proj_matrix({.fov = 30});
    EXPECT_FALSE(ortho->is_perspective());
    EXPECT_EQ(ortho->fov(), 30);
}

TEST(CameraMatrices, OutlineTracesTheViewVolume) {
    // Orthographic, near 0 and far 25 in front of the eye: the first point is the near corner
    // (-4, -4, 0), the far face lies at z = -25 and the last point (depth 0) at z = -12.5.
    auto ortho = Camera::create({.proj_type = "ortho"});
    // The outline is a 19-point polyline through the view volume's corners.
    const NdArray pts = ortho->frustum_plot->verts().data();
    ASSERT_EQ(pts.shape(), (std::vector<int64_t>{19, 3}));
    const float* p = pts.ptr<float>();
    // The outline's points are in the camera's own coordinates, with the near face at z = 0.
    expectVec({p[0], p[1], p[2]}, {-4, -4, 0}, 1e-4);
    EXPECT_NEAR(p[7 * 3 + 2], -25, 1e-3);  // point 8: (1, 1, 1) in device coordinates
    // Depth 0 in device coordinates is halfway between 0 and -25 for an orthographic box.
    expectVec({p[18 * 3], p[18 * 3 + 1], p[18 * 3 + 2]}, {0, 0, -12.5}, 1e-4);
    // Perspective: far face at -105, the last point at -2 n f / (n + f) with n = 0.05, f = 105.
    auto persp = Camera::create();
    const float* q = persp->frustum_plot->verts().data().ptr<float>();
    EXPECT_NEAR(q[7 * 3 + 2], -105, 1e-2);
    // With n = 0.05 and f = 105, device depth 0 maps to -2 * 0.05 * 105 / 105.05, about -0.0999.
    EXPECT_NEAR(q[18 * 3 + 2], -2 * 0.05 * 105 / 105.05, 1e-5);
    // The outline keeps its shape after a pan until the next set_proj_matrix.
    persp->pan(0, 0, 2000);
    EXPECT_NEAR(persp->frustum_plot->verts().data().ptr<float>()[7 * 3 + 2], -105, 1e-2);
}

TEST(CameraMatrices, PanMovesInEyeCoordinatesAndKeepsTheOriginInFront) {
    auto camera = Camera::create();
    // s is about 0.0041421 per step, so 100 steps move about 0.414.
    camera->pan(100, 0);  // s = 5 * 2 * tan(22.5 deg) * 0.001
    const double s = 5 * 2 * kTan22_5 * 0.001;
    expectVec(camera->get_view_matrix().toTranslation(), {100 * s, 0, -5}, 1e-5);
    // The eye moves opposite to the view translation, so it stays at distance 5 from the origin's
    // plane.
    expectVec(camera->get_eye(), {-100 * s, 0, 5}, 1e-5);
    EXPECT_NEAR(camera->get_distance(), 5, 1e-5);

    auto close = Camera::create({.eye = {0, 0, 0.5}});
    close->pan(0, 100);  // below 1 the distance counts as 1
    // With d = 0.5 the step uses d = 1: 100 * 2 * 0.41421 * 0.001, about 0.0828, in the view's y
    // translation.
    EXPECT_NEAR(close->get_view_matrix()(1, 3), 100 * 2 * kTan22_5 * 0.001, 1e-5);

    auto far = Camera::create();
    far->pan(0, 0, 5000);  // -5 + 5000 s = 15.71, clamped
    // Without the clamp the origin would end up 15.71 units behind the eye; it is held 0.1 in
    // front instead.
    EXPECT_NEAR(far->get_distance(), 0.1, 1e-6);
}

TEST(CameraMatrices, OrbitTurnsAboutTheOriginAndBaseDoesNotAccumulate) {
    auto camera = Camera::create({.eye = {1, 2, 5}, .center = {1, 2, 0}});
    const Matrix4x4 start = camera->get_view_matrix();
    // A zero orbit leaves the view exactly as it was.
    camera->orbit(0, 0, 0);
    expectMatrix(camera->get_view_matrix(), start);
    camera->orbit(10, 20, 30);
    EXPECT_NEAR(camera->get_distance(), 5, 1e-5);
    // The turn is about the world origin, so neither the distance nor the view translation
    // changes.
    expectVec(camera->get_view_matrix().toTranslation(), start.toTranslation(), 1e-5);

    auto a = Camera::create(), b = Camera::create();
    const Matrix4x4 base = a->get_view_matrix();
    // Given a base, each orbit starts from the base rather than the current view, so two 10-degree
    // calls end where a single one does.
    a->orbit(10, 0, 0, base);
    a->orbit(10, 0, 0, base);
    b->orbit(10, 0, 0);
    expectMatrix(a->get_view_matrix(), b->get_view_matrix());
    // Orbiting with a base leaves the base itself unchanged.
    expectMatrix(base, Matrix4x4::fromTranslation(0, 0, -5));
    b->orbit(10, 0, 0);  // twice without a base: 20 degrees about x
    // Without a base the turns pile up: T(0, 0, -5) times a 20-degree turn about x.
    expectMatrix(b->get_view_matrix(),
                 Matrix4x4::fromTranslation(0, 0, -5) * Matrix4x4::fromEulerAngles(20, 0, 0));
}

TEST(CameraMatrices, ACameraUnderAParentKeepsTheViewItIsGiven) {
    auto parent = GLGraphicsItem::create();
    parent->translate(1, 2, 3);
    // The eye is given in world coordinates even under a translated parent, so the camera's own
    // transform offsets the parent's.
    auto camera = Camera::create({.eye = {0, 0, 5}, .parentItem = parent});
    EXPECT_EQ(camera->parentItem(), parent.get());
    expectVec(camera->get_eye(), {0, 0, 5});  // world coordinates, parent compensated
    const Matrix4x4 view = Matrix4x4::fromVector6d(0.5, -1, -4, 10, 20, 30);
    camera->set_view_matrix(view);
    expectMatrix(camera->get_view_matrix(), view);
    // The camera's own transform is the inverse of the view times the parent's world transform, so
    // the parent and camera together give the inverse view.
    expectMatrix(camera->transform(), (view * parent->transform(false)).inverse());
    // A singular view changes nothing.
    EXPECT_THROW(camera->set_view_matrix(Matrix4x4::fromScale(0, 1, 1)), tavex::AssertionError);
    expectMatrix(camera->get_view_matrix(), view);
}

// ---------------------------------------------------------------------------------------------
// Lights

TEST(PointLights, DefaultsAndPresetRoundTrip) {
    auto light = PointLight::create();
    // Compared through py_repr, so the keys must also come out in this order.
    const tavex::Value want = tavex::Value::dict({
        {"position", tavex::Value::list({0.0, 0.0, 1.0})},
        {"ambient", tavex::Value::list({0.2, 0.2, 0.2})},
        {"diffuse", tavex::Value::list({0.8, 0.8, 0.8})},
        {"specular", tavex::Value::list({1.0, 1.0, 1.0})},
        {"constant", 1.0},
        {"linear", 0.01},
        {"quadratic", 0.001},
        {"visible", false},
        {"directional", false},
        {"render_shadow", false},
        {"shadow_size", tavex::Value::list({1600, 1600})},
        {"light_frustum_visible", false},
    });
    EXPECT_EQ(tavex::py_repr(light->toDict()), tavex::py_repr(want));
    // The default bias is 0.05 divided by a default shadow box 40 deep (see ShadowBoxAndBias).
    EXPECT_DOUBLE_EQ(light->bias(), 0.05 / 40);
    EXPECT_EQ(light->sampleNum(), 6);
    // No shadow framebuffer exists before any GL work.
    EXPECT_EQ(light->shadow_fbo(), nullptr);

    auto other = PointLight::create({.pos = {1, -2, 3},
                                     .ambient = {0.1, 0.2, 0.3},
                                     .linear = 0.5,
                                     .visible = true,
                                     .render_shadow = true,
                                     .shadow_size = {256, 128},
                                     .light_frustum_visible = true});
    // Loading another light's preset copies every field it exports, and turns the shadow camera's
    // frustum outline on.
    light->loadDict(other->toDict());
    EXPECT_EQ(tavex::py_repr(light->toDict()), tavex::py_repr(other->toDict()));
    EXPECT_TRUE(light->camera->frustum_plot->visible());
}

TEST(PointLights, PresetValuesAreCheckedAndUnknownKeysIgnored) {
    auto light = PointLight::create();
    const std::string before = tavex::py_repr(light->toDict());
    // A scalar where a triple is needed, a two-element position, a negative shadow size and a
    // non-number; the first two also set visible, which must not be applied either, so checks come
    // before any change.
    for (const auto& bad :
         {tavex::Value::dict({{"ambient", 0.5}, {"visible", true}}),
          tavex::Value::dict({{"visible", true}, {"position", tavex::Value::list({1, 2})}}),
          tavex::Value::dict({{"shadow_size", tavex::Value::list({-1, 10})}}),
          tavex::Value::dict({{"linear", "a lot"}})}) {
        SCOPED_TRACE(tavex::py_repr(bad));
        EXPECT_THROW(light->loadDict(bad), tavex::ValueError);
        EXPECT_EQ(tavex::py_repr(light->toDict()), before);  // nothing applied
    }
    std::string warned;
    // set_warn_sink returns the previous sink, which is put back right after the call.
    auto old =
        tavex::set_warn_sink([&](std::string_view, std::string_view text) { warned += text; });
    // Keys that aren't preset fields ('camera', '_bias') are warned about and skipped, while the
    // known key visible is still applied.
    light->loadDict(tavex::Value::dict({{"visible", true}, {"camera", 1}, {"_bias", 9}}));
    tavex::set_warn_sink(old);
    EXPECT_TRUE(light->visible());
    EXPECT_NE(warned.find("'camera'"), std::string::npos);
    EXPECT_NE(warned.find("'_bias'"), std::string::npos);
}

TEST(PointLights, MovesReAimTheShadowCamera) {
    // The shadow camera's eye is the light's world position and it looks at the origin.
    struct Case {
        Vec3d pos;
        Vec3d eye, up;
    };
    // A light at the origin aims from (0, 0, 1); lights on the z axis use up (0, 1, 0), and any
    // other position uses (0, 0, 1), even when it is only 0.001 off the axis.
    for (const Case& c :
         {Case{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}, Case{{0, 0, 5}, {0, 0, 5}, {0, 1, 0}},
          Case{{0, 0, -2}, {0, 0, -2}, {0, 1, 0}}, Case{{3, 0, 4}, {3, 0, 4}, {0, 0, 1}},
          Case{{0.001, 0, 5}, {0.001, 0, 5}, {0, 0, 1}}}) {
        SCOPED_TRACE(::testing::Message() << c.pos[0] << "," << c.pos[1] << "," << c.pos[2]);
        auto light = PointLight::create({.pos = c.pos});
        expectMatrix(light->camera->get_view_matrix(), Matrix4x4::lookAt(c.eye, {0, 0, 0}, c.up),
                     1e-4);
    }
    auto light = PointLight::create();
    light->scale(2, 2, 2);  // the parent's frame: the light moves from (0, 0, 1) to (0, 0, 2)
    expectVec(light->position(), {0, 0, 2});
    expectVec(light->camera->get_eye(), {0, 0, 2}, 1e-4);
    auto turned = PointLight::create({.pos = {1, 0, 0}});
    // A parent-frame turn of 90 degrees about z carries (1, 0, 0) to (0, 1, 0), and the shadow
    // camera follows.
    turned->rotate(90, 0, 0, 1);
    expectVec(turned->position(), {0, 1, 0});
    expectVec(turned->camera->get_eye(), {0, 1, 0}, 1e-4);
    turned->rotate(90, 0, 0, 1, true);  // in place
    // Turning in place changes only the light's orientation, not where it sits.
    expectVec(turned->position(), {0, 1, 0});

    auto parent = GLGraphicsItem::create();
    parent->translate(1, 0, 0);
    auto child = PointLight::create();
    parent->addChildItem(child);
    child->moveTo(1, 2, 3);
    // moveTo sets the local position; position() reports the world one, the parent's (1, 0, 0)
    // plus (1, 2, 3).
    expectVec(child->position(), {2, 2, 3});
}

TEST(PointLights, ShadowBoxAndBias) {
    auto light = PointLight::create();
    light->setShadow({.bias = 0.1});
    EXPECT_DOUBLE_EQ(light->bias(), 0.1 / 40);
    light->setShadow({.near = -5, .far = 15, .bias = 0.1});
    EXPECT_DOUBLE_EQ(light->bias(), 0.005);
    light->setShadow({.near = -10, .far = 10});
    EXPECT_DOUBLE_EQ(light->bias(), 0.005);  // no bias given: kept
    EXPECT_EQ(light->camera->ortho_space(), (std::array<double, 6>{-4, 4, -4, 4, -10, 10}));
    EXPECT_THROW(light->setShadow({.near = 3, .far = 3, .bias = 0.1}), tavex::ZeroDivisionError);
    EXPECT_EQ(light->camera->ortho_space(), (std::array<double, 6>{-4, 4, -4, 4, -10, 10}));
    EXPECT_DOUBLE_EQ(light->bias(), 0.005);
}

TEST(LineLights, EndsFollowTheLightAndAimAcrossTheSegment) {
    // The first end comes from pos and the second from the extra argument; dpos is second minus
    // first.
    auto line = LineLight::create({.pos = {1, 0, 0}}, {1, 2, 0});
    expectVec(line->dpos(), {0, 2, 0});
    EXPECT_EQ(line->Type(), 1);
    // The shadow camera looks from the segment's midpoint (1, 1, 0) toward (0, 1, 0), with up
    // along z.
    expectMatrix(line->camera->get_view_matrix(),
                 Matrix4x4::lookAt({1, 1, 0}, {0, 1, 0}, {0, 0, 1}), 1e-4);

    // A segment centred on the origin aims from (0, 0, 1), as a point light at the origin does.
    auto centred = LineLight::create({.pos = {-1, 0, 0}}, {1, 0, 0});
    expectMatrix(centred->camera->get_view_matrix(),
                 Matrix4x4::lookAt({0, 0, 1}, {0, 0, 0}, {0, 1, 0}), 1e-4);

    // Degenerate segments (along a line through the origin; of no length) aim like a point light.
    for (const auto& [p1, p2] :
         std::vector<std::pair<Vec3d, Vec3d>>{{{0, 0, 1}, {0, 0, 2}}, {{2, 1, 1}, {2, 1, 1}}}) {
        auto light = LineLight::create({.pos = p1}, p2);
        const Vec3d mid{(p1[0] + p2[0]) / 2, (p1[1] + p2[1]) / 2, (p1[2] + p2[2]) / 2};
        // The same up rule as a point light: (0, 1, 0) when the midpoint is on the z axis, (0, 0,
        // 1) otherwise.
        const Vec3d up = (mid[0] == 0 && mid[1] == 0) ? Vec3d{0, 1, 0} : Vec3d{0, 0, 1};
        expectMatrix(light->camera->get_view_matrix(), Matrix4x4::lookAt(mid, {0, 0, 0}, up), 1e-4);
    }

    // Setting the position moves only the first end, so dpos becomes (1, 2, 0) - (3, 0, 0) = (-2,
    // 2, 0).
    line->set_position({3, 0, 0});
    expectVec(line->position2(), {1, 2, 0});
    expectVec(line->dpos(), {-2, 2, 0});
    // A translate moves both ends together.
    line->translate(0, 0, 1);
    expectVec(line->position(), {3, 0, 1});
    expectVec(line->position2(), {1, 2, 1});

    const tavex::Value preset = line->toDict();
    // The point light's 12 fields plus position2, which comes last.
    ASSERT_EQ(preset.size(), 13u);
    EXPECT_EQ(tavex::py_repr(preset.as_dict().items.back().first), "'position2'");
    auto copy = LineLight::create();
    // A fresh line light loaded from the preset takes both ends from it.
    copy->loadDict(preset);
    expectVec(copy->position(), {3, 0, 1});
    expectVec(copy->position2(), {1, 2, 1});
}

TEST(LightMixinBookkeeping, SlotsCastersAndLifetimes) {
    auto light = PointLight::create();
    std::weak_ptr<PointLight> light_alive = light;
    // Each list entry takes a light slot, so the same light given twice counts as two, yet the
    // mesh is listed once among its casters.
    auto mesh = rova::GLMeshItem::create({.lights = {light, light}});
    EXPECT_EQ(mesh->light_count(), 2);
    EXPECT_EQ(light->shadow_items(), (std::vector<ItemPtr>{mesh}));
    // A light the mesh doesn't list is ignored.
    mesh->removeLight(PointLight::create());  // not listed: nothing
    EXPECT_EQ(mesh->light_count(), 2);
    // Removing the light drops one of its two entries.
    mesh->removeLight(light);
    EXPECT_EQ(mesh->light_count(), 1);
    EXPECT_TRUE(light->shadow_items().empty());

    // Casters ordered by depth value, each once.
    auto a = rova::GLMeshItem::create();
    auto b = rova::GLMeshItem::create();
    a->setDepthValue(3);
    light->add_shadow_item(b);
    // b is already listed and a is given twice; each stays once, and sorting by depth puts b (0)
    // before a (3).
    light->add_shadow_items({a, b, a});
    EXPECT_EQ(light->shadow_items(), (std::vector<ItemPtr>{b, a}));

    // A caster that nobody else holds leaves the light; a light that only items hold goes with
    // them.
    a.reset();
    EXPECT_EQ(light->shadow_items(), (std::vector<ItemPtr>{b}));
    light.reset();
    // The mesh's light list now holds the only owner of the light.
    EXPECT_FALSE(light_alive.expired());  // the mesh still lists it
    mesh->removeAllLight();
    EXPECT_TRUE(light_alive.expired());
}

// ---------------------------------------------------------------------------------------------
// Line plot item (CPU side)

namespace {

// A marker that only counts the rows it is handed, so the line plot's calls to its marker can be
// checked without GL.
class MarkerStub : public GLGraphicsItem, public rova::PointMarker {
public:
    static std::shared_ptr<MarkerStub> create() {
        return adopt(std::shared_ptr<MarkerStub>(new MarkerStub()));
    }
    // Set replaces the count and add accumulates it; an empty optional counts as zero rows.
    void setMarkerPositions(const std::optional<NdArray>& pos) override {
        set_rows = pos ? pos->size() / 3 : 0;
    }
    void addMarkerPositions(const std::optional<NdArray>& pos) override {
        added_rows += pos ? pos->size() / 3 : 0;
    }
    std::size_t set_rows = 0, added_rows = 0;

private:
    // Private, so instances only come from create().
    MarkerStub() = default;
};

}  // namespace

TEST(LinePlotItem, ColoursOfSetDataAreStoredAsGivenThoseOfAddDataNormalised) {
    auto marker = MarkerStub::create();
    auto line = rova::GLLinePlotItem::create({.pos = rows3({0, 0, 0, 1, 0, 0}), .marker = marker});
    // The line takes the marker as its child and hands it the two starting positions.
    EXPECT_EQ(marker->parentItem(), line.get());
    EXPECT_EQ(marker->set_rows, 2u);
    EXPECT_EQ(line->colors().count(), 1);  // the default white, one row

    // No positions means they stay as they were; the colour 255 is kept as given, not scaled.
    line->setData(std::nullopt, NdArray::from_vector<double>({4}, {255, 0, 0, 255}));
    const NdArray stored = line->colors().data().astype(tavex::DType::F32);
    EXPECT_EQ(stored.ptr<float>()[0], 255.0f);
    // Colours given to addData are divided by 255 and padded to four components, so row 1 reads 1,
    // 0, 0, 1: index 4 is its red and index 7 its alpha.
    line->addData(rows3({2, 0, 0}), NdArray::from_vector<double>({3}, {255, 0, 0}));
    const NdArray grown = line->colors().data().astype(tavex::DType::F32);
    ASSERT_EQ(grown.shape()[0], 2);
    EXPECT_EQ(grown.ptr<float>()[4], 1.0f);
    EXPECT_EQ(grown.ptr<float>()[7], 1.0f);
    EXPECT_EQ(line->verts().count(), 3);
    // addData passes only the one new row to the marker.
    EXPECT_EQ(marker->added_rows, 1u);

    // A marker must also be a PointMarker; a plain item is rejected.
    EXPECT_THROW(rova::GLLinePlotItem::create({.marker = GLGraphicsItem::create()}),
                 tavex::TypeError);
}
