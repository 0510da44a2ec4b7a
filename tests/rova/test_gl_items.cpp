// Ready-made items drawn on the EGL test host into a float target and probed pixel by pixel.
// Colours are worked out by hand: the box items' light sits at world (3, 2, 2) with colour 1, so
// a face shows 0.2 x colour plus max(N . L, 0) x colour.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "../support/gl_host.h"
#include "../support/test_support.h"
#include "item_test_view.h"
#include "rova/items/Buffer.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLBoxItem.h"
#include "rova/items/GLImageItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLScatterPlotItem.h"
#include "rova/items/GLTextItem.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/render.h"
#include "utils/errors.h"

using rova::Camera;
using rova::RenderGroup;
using tavex::NdArray;

namespace {

class ItemsGL : public tavex::testing::GLTest {
protected:
    // Orthographic camera at `eye` looking at the origin, the square -1..1 across the view.
    static std::shared_ptr<Camera> orthoCamera(rova::Vec3d eye, rova::Vec3d up) {
        return Camera::create({.eye = eye,
                               .up = up,
                               .ortho_space = {-1, 1, -1, 1, -5, 20},
                               .proj_type = "ortho",
                               .near_far_wrt_distance = false});
    }
    tavex::testing::FboTarget& draw(const RenderGroup& group, Camera& camera, int size = 64) {
        auto& fbo = target(size, size);
        glClearColor(0, 0, 0, 0);
        glDepthMask(GL_TRUE);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        group.render(camera);
        fbo.bind();
        return fbo;
    }
};

// Ambient plus diffuse of the box light at a point of a face with outward normal n.
double litFactor(rova::Vec3d p, rova::Vec3d n) {
    const double l[3] = {3 - p[0], 2 - p[1], 2 - p[2]};
    const double len = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
    return 0.2 + std::max(0.0, (l[0] * n[0] + l[1] * n[1] + l[2] * n[2]) / len);
}

// An 8 x 8 picture of four plain quadrants, rows top to bottom: red green / blue white.
NdArray quadrants() {
    std::vector<uint8_t> px;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const bool top = r < 4, left = c < 4;
            const std::array<uint8_t, 3> rgb =
                top ? (left ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 255, 0})
                    : (left ? std::array<uint8_t, 3>{0, 0, 255}
                            : std::array<uint8_t, 3>{255, 255, 255});
            px.insert(px.end(), rgb.begin(), rgb.end());
        }
    return NdArray::from_vector<uint8_t>({8, 8, 3}, px);
}

void expectRGB(const std::array<float, 4>& got, std::array<double, 3> want, double tol = 2e-3) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], tol)
            << "channel " << i;
}

}  // namespace

TEST_F(ItemsGL, BoxFacesShowAmbientPlusDiffuseOfTheFixedLight) {
    auto box = rova::GLBoxItem::create();
    RenderGroup group{box};
    const std::array<double, 3> colour = {1.0, 0.5, 0.31};
    // Pixel (32, 32) sees the +x face at (0.5, 1/64, 1/64) (screen right is +y): about 0.8652.
    const double lit = litFactor({0.5, 1.0 / 64, 1.0 / 64}, {1, 0, 0});
    auto plusX = orthoCamera({5, 0, 0}, {0, 0, 1});
    expectRGB(draw(group, *plusX).pixel(32, 32),
              {lit * colour[0], lit * colour[1], lit * colour[2]});
    // The -x face looks away from the light: ambient only.
    auto minusX = orthoCamera({-5, 0, 0}, {0, 0, 1});
    expectRGB(draw(group, *minusX).pixel(32, 32), {0.2, 0.1, 0.062});
    // Moved to x = 10 the light is behind the +x face, and the -x face lit.
    box->translate(10, 0, 0);
    auto farPlusX = Camera::create({.eye = {15, 0, 0},
                                    .center = {10, 0, 0},
                                    .up = {0, 0, 1},
                                    .ortho_space = {-1, 1, -1, 1, -5, 20},
                                    .proj_type = "ortho",
                                    .near_far_wrt_distance = false});
    expectRGB(draw(group, *farPlusX).pixel(32, 32), {0.2, 0.1, 0.062});
    EXPECT_EQ(box->size()[0], 1.0f);
}

TEST_F(ItemsGL, TexturedBoxShowsThePictureUprightInItsOwnChannelOrder) {
    auto box = rova::GLBoxTextureItem::create();
    RenderGroup group{box};
    // Seen from -x with z up: screen right is -y, so s = 0 (y = -0.5) is on the right and t = 0
    // (z = +0.5, the picture's first row) at the top. The -x face gets ambient only.
    auto& fbo = draw(group, *orthoCamera({-5, 0, 0}, {0, 0, 1}));
    expectRGB(fbo.pixel(40, 40), {0.2, 0, 0});      // top right: first row, first column: red
    expectRGB(fbo.pixel(24, 40), {0, 0.2, 0});      // top left: green
    expectRGB(fbo.pixel(40, 24), {0, 0, 0.2});      // bottom right: blue
    expectRGB(fbo.pixel(24, 24), {0.2, 0.2, 0.2});  // bottom left: white
}

TEST(BoxTextureItem, MissingPictureFailsConstructionWithoutGL) {
    tavex::testing::TempDir empty;
    tavex::testing::EnvGuard env("TAVEX_PACKAGE_DIR", empty.path().string());
    EXPECT_THROW(rova::GLBoxTextureItem::create(), tavex::FileNotFoundError);
}

TEST_F(ItemsGL, ImageIsUprightPlacedInViewportFractionsAndIgnoresTheCamera) {
    auto item = rova::GLImageItem::create({.img = quadrants()});
    RenderGroup group{item};
    auto camera = orthoCamera({0, 0, 10}, {0, 1, 0});
    camera->orbit(30, 40, 0);
    item->rotate(45, 0, 0, 1);
    auto* fbo = &draw(group, *camera);
    expectRGB(fbo->pixel(8, 56), {1, 0, 0});
    expectRGB(fbo->pixel(56, 56), {0, 1, 0});
    expectRGB(fbo->pixel(8, 8), {0, 0, 1});
    expectRGB(fbo->pixel(56, 8), {1, 1, 1});

    // Lower-right quarter only.
    item->setData(std::nullopt, rova::Pair{0.5, 0}, rova::Pair{0.5, 0.5});
    fbo = &draw(group, *camera);
    expectRGB(fbo->pixel(8, 8), {0, 0, 0});
    expectRGB(fbo->pixel(40, 56), {0, 0, 0});
    expectRGB(fbo->pixel(36, 28), {1, 0, 0});
    expectRGB(fbo->pixel(60, 4), {1, 1, 1});
}

TEST_F(ItemsGL, ImageChannelsAndConversions) {
    struct Case {
        const char* what;
        NdArray img;
        std::array<double, 3> shown;
    };
    const std::vector<Case> cases = {
        {"blue-green-red order shows swapped",
         NdArray::from_vector<uint8_t>({1, 1, 3}, {255, 0, 0}),
         {1, 0, 0}},
        {"alpha ignored", NdArray::from_vector<uint8_t>({1, 1, 4}, {0, 255, 0, 0}), {0, 1, 0}},
        {"one channel is red", NdArray::from_vector<uint8_t>({1, 1}, {128}), {128 / 255.0, 0, 0}},
        {"floats in 0..1 kept",
         NdArray::from_vector<float>({1, 1, 3}, {0.25f, 0.5f, 1}),
         {0.25, 0.5, 1}},
        {"floats above 1 truncated to bytes",
         NdArray::from_vector<float>({1, 1, 3}, {200.7f, 0, 0}),
         {200 / 255.0, 0, 0}},
    };
    auto item = rova::GLImageItem::create();
    RenderGroup group{item};
    auto camera = orthoCamera({0, 0, 10}, {0, 1, 0});
    // No image yet: nothing drawn.
    expectRGB(draw(group, *camera).pixel(32, 32), {0, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        item->setData(c.img);
        expectRGB(draw(group, *camera).pixel(32, 32), c.shown, 3e-3);
    }
}

// ---------------------------------------------------------------------------------------------
// Axis gizmo

namespace {

bool isColour(const std::array<float, 4>& px, int channel) {
    for (int c = 0; c < 3; ++c)
        if ((c == channel) != (px[static_cast<std::size_t>(c)] > 0.5f)) return false;
    return true;
}

}  // namespace

TEST_F(ItemsGL, AxisLinesRunAlongTheAxesAndLeaveCullingOff) {
    auto axis = rova::GLAxisItem::create({.width = 3});
    RenderGroup group{axis};
    glEnable(GL_CULL_FACE);
    auto& fbo = draw(group, *orthoCamera({0, 0, 10}, {0, 1, 0}), 64);
    // World (x, y) lands on pixel ((x + 1) * 32, (y + 1) * 32).
    EXPECT_TRUE(isColour(fbo.pixel(48, 32), 0));
    EXPECT_TRUE(isColour(fbo.pixel(32, 48), 1));
    EXPECT_TRUE(isColour(fbo.pixel(16, 32), -1));
    EXPECT_TRUE(isColour(fbo.pixel(32, 16), -1));
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    GLfloat width = 0;
    glGetFloatv(GL_LINE_WIDTH, &width);
    EXPECT_EQ(width, 3.0f);
}

TEST(AxisItem, TipsSitAtTheLineEndsAndFollowSetSize) {
    // Tip placements are matrix columns: column 3 (values 12..14) is the base centre, and the
    // apex (0, 0, height) maps along the axis.
    auto apexOf = [](const rova::GLAxisItem& axis, int tip, double height) {
        const NdArray t = axis.transforms().data();
        const float* m = t.ptr<float>() + tip * 16;
        return rova::Vec3d{m[12] + m[8] * height, m[13] + m[9] * height, m[14] + m[10] * height};
    };
    auto axis = rova::GLAxisItem::create();
    for (int k = 0; k < 3; ++k) {
        const rova::Vec3d apex = apexOf(*axis, k, 0.3);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(apex[c], c == k ? 1.3 : 0.0, 1e-6);
    }
    auto link =
        rova::GLAxisItem::create({.size = rova::Vector3(0.12, 0.12, 0.12), .tip_size = 0.12});
    EXPECT_NEAR(apexOf(*link, 1, 0.036)[1], 0.156, 1e-6);
    axis->setSize(std::nullopt, 2.0);
    EXPECT_EQ(axis->size()[1], 2.0f);
    EXPECT_NEAR(apexOf(*axis, 1, 0.3)[1], 2.3, 1e-6);
    EXPECT_EQ(axis->depthValue(), 0);
    EXPECT_EQ(axis->glOptions(), rova::GLOptions().at("opaque"));
}

TEST(AxisItem, CornerEyePositionFollowsTheAspectRatio) {
    auto axis = rova::GLAxisItem::create({.fix_to_corner = true});
    EXPECT_EQ(axis->depthValue(), 1000);
    EXPECT_EQ(axis->glOptions().size(), rova::GLOptions().at("opaque").size() + 1);
    auto camera = Camera::create();
    EXPECT_THROW(axis->proj_view_matrix(*camera), tavex::RuntimeError);  // in no view
    struct Case {
        int w, h;
        rova::Vec3d pos;
    };
    for (const Case& c : {Case{100, 100, {5.3111, 5.3111, -40.1606}},
                          Case{1600, 900, {9.4419, 5.3111, -40.1606}}}) {
        tavex::testing::TestView view(c.w, c.h);
        view.show(axis);
        const rova::Matrix4x4 proj = rova::Matrix4x4::perspective(20, double(c.w) / c.h, 1, 200);
        const rova::Vec3d pos = (proj.inverse() * axis->proj_view_matrix(*camera)).xyz();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(pos[k], c.pos[k], 1e-3);
    }
    tavex::testing::TestView empty(0, 10);
    empty.show(axis);
    EXPECT_THROW(axis->proj_view_matrix(*camera), tavex::ZeroDivisionError);
}

TEST_F(ItemsGL, CornerGizmoStaysInItsCornerOverNearerGeometry) {
    auto axis = rova::GLAxisItem::create({.fix_to_corner = true});
    // An opaque box right in front of the camera, drawn first, covering the whole view.
    auto wall = rova::GLBoxItem::create({.size = rova::Vector3(100, 100, 0.1)});
    wall->translate(0, 0, 8);
    RenderGroup group{axis, wall};
    tavex::testing::TestView view(128, 128);
    view.show(axis);
    // Two cameras: one near and turned so that x points right and y up, one far and panned.
    auto nearCam = Camera::create({.eye = {0, 0, 10}});
    auto farCam = Camera::create({.eye = {0, 0, 30}});
    farCam->pan(3, 2);
    for (auto* cam : {nearCam.get(), farCam.get()}) {
        auto& fbo = draw(group, *cam, 128);
        // The origin sits at (112, 112); a unit spans about 9 pixels there.
        EXPECT_TRUE(isColour(fbo.pixel(117, 112), 0) || isColour(fbo.pixel(117, 111), 0));
        EXPECT_TRUE(isColour(fbo.pixel(112, 117), 1) || isColour(fbo.pixel(111, 117), 1));
        // Away from the gizmo the wall shows.
        EXPECT_NEAR(fbo.pixel(20, 20)[0], 0.2, 1e-3);  // ambient of the wall
    }
}

// ---------------------------------------------------------------------------------------------
// Arrow plot

namespace {

NdArray pts(std::vector<float> v) {
    return NdArray::from_vector<float>({static_cast<int64_t>(v.size()) / 3, 3}, v);
}

}  // namespace

TEST(ArrowPlotItem, SizesAreCheckedBeforeAnythingIsStored) {
    auto item = rova::GLArrowPlotItem::create(
        {.start_pos = pts({0, 0, 0, 1, 1, 1}), .end_pos = pts({0, 0, 1, 1, 1, 2})});
    EXPECT_EQ(item->rows(), (std::array<int64_t, 4>{2, 2, 2, 1}));
    // Pose of arrow 0: direction +z, end point (0, 0, 1) as the last column.
    const NdArray poses = item->poses();
    EXPECT_FLOAT_EQ(poses.ptr<float>()[10], 1.0f);
    EXPECT_FLOAT_EQ(poses.ptr<float>()[14], 1.0f);
    EXPECT_FLOAT_EQ(poses.ptr<float>()[15], 1.0f);
    try {
        item->setData(pts({0, 0, 0}));
        ADD_FAILURE();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "start_pos and end_pos must have the same size");
    }
    EXPECT_THROW(item->addData(pts({0, 0, 0}), pts({})), tavex::AssertionError);
    EXPECT_EQ(item->rows(), (std::array<int64_t, 4>{2, 2, 2, 1}));
    // Colour only: poses stay; appending keeps the first poses and adds the new ones.
    item->setData(std::nullopt, std::nullopt, NdArray::from_vector<float>({3}, {255, 0, 0}));
    item->addData(pts({5, 5, 5}), pts({6, 5, 5}));
    EXPECT_EQ(item->rows(), (std::array<int64_t, 4>{3, 3, 3, 1}));
    const NdArray after = item->poses();
    for (int k = 0; k < 32; ++k) EXPECT_EQ(after.ptr<float>()[k], poses.ptr<float>()[k]);
    EXPECT_FLOAT_EQ(after.ptr<float>()[32 + 8], 1.0f);   // direction +x
    EXPECT_FLOAT_EQ(after.ptr<float>()[32 + 12], 6.0f);  // end point x
    // Emptied positions empty the poses, so later arrows keep their own poses.
    item->setData(pts({}), pts({}));
    EXPECT_EQ(item->rows(), (std::array<int64_t, 4>{0, 0, 0, 1}));
}

TEST_F(ItemsGL, ArrowShaftsInTheirColourAndTipsTenPercentDarker) {
    auto item =
        rova::GLArrowPlotItem::create({.start_pos = pts({-0.5f, 0, 0}),
                                       .end_pos = pts({0.5f, 0, 0}),
                                       .color = NdArray::from_vector<float>({3}, {1, 0.5f, 0}),
                                       .width = 2});
    RenderGroup group{item};
    auto camera = orthoCamera({0, 0, 10}, {0, 1, 0});
    auto& fbo = draw(group, *camera);
    // Shaft on y = 0 (the rows either side of it), tip from x 0.5 to 0.9, radius 0.2.
    expectRGB(fbo.pixel(32, 32), {1, 0.5, 0});
    expectRGB(fbo.pixel(51, 28), {0.9, 0.45, 0}, 3e-3);
    expectRGB(fbo.pixel(62, 32), {0, 0, 0});
    expectRGB(fbo.pixel(32, 40), {0, 0, 0});
    EXPECT_EQ(item->drawnArrows(), 1);
    // tip_pos -0.2 with the default tip puts the apex on the end point.
    auto back = rova::GLArrowPlotItem::create(
        {.start_pos = pts({-0.5f, 0, 0}), .end_pos = pts({0.5f, 0, 0}), .tip_pos = -0.2});
    RenderGroup other{back};
    auto& fbo2 = draw(other, *camera);
    expectRGB(fbo2.pixel(42, 30), {0.9, 0.9, 0.9}, 3e-3);
    expectRGB(fbo2.pixel(50, 29), {0, 0, 0});
}

TEST_F(ItemsGL, ArrowsAddedFromAnotherThreadAreAllDrawnInTheEnd) {
    auto item = rova::GLArrowPlotItem::create();
    RenderGroup group{item};
    auto camera = orthoCamera({0, 0, 10}, {0, 1, 0});
    constexpr int kBatches = 200;
    std::thread worker([&] {
        for (int i = 0; i < kBatches; ++i) {
            const float y = -0.9f + 1.8f * i / kBatches;
            item->addData(pts({-0.5f, y, 0, 0, y, 0}), pts({-0.4f, y, 0, 0.1f, y, 0}));
        }
    });
    for (int frame = 0; frame < 20; ++frame) {
        draw(group, *camera);
        EXPECT_LE(item->drawnArrows(), 2 * kBatches);
    }
    worker.join();
    draw(group, *camera);
    EXPECT_EQ(item->drawnArrows(), 2 * kBatches);
}

// ---------------------------------------------------------------------------------------------
// Scatter plot

namespace {

// Pixels brighter than half in the red channel.
int litPixels(tavex::testing::FboTarget& fbo) {
    const std::vector<float> px = fbo.readRGBA();
    int n = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) n += px[i] > 0.5f;
    return n;
}

}  // namespace

TEST(ScatterPlotItem, HalfPrecisionPositionsAndColoursAsMakeColorGivesThem) {
    auto item = rova::GLScatterPlotItem::create(
        {.pos = pts({700.3f, 1.3f, 0}), .color = NdArray::from_vector<float>({3}, {5, 5, 5})});
    EXPECT_EQ(item->positions().data().at_flat(0), 700.5);
    EXPECT_NEAR(item->positions().data().at_flat(1), 1.2998046875, 1e-9);
    EXPECT_EQ(item->colors().data().at_flat(0), 5.0);  // not above 10: kept
    item->setData(std::nullopt, NdArray::from_vector<float>({3}, {255, 0, 0}));
    EXPECT_EQ(item->colors().data().at_flat(0), 1.0);
    EXPECT_THROW(item->setData(NdArray::from_vector<float>({4}, {1, 2, 3, 4})), tavex::ValueError);
    EXPECT_EQ(item->positions().count(), 1);
    EXPECT_EQ(rova::GLScatterPlotItem::create({.size = std::nullopt})->size(), 1.0f);
}

TEST_F(ItemsGL, PointSizesFixedAndShrinkingWithDistance) {
    auto red = NdArray::from_vector<float>({3}, {1, 0, 0});
    auto camera = orthoCamera({0, 0, 10}, {0, 1, 0});
    // Smooth points of 10 and 20 pixels cover about pi 5^2 and pi 10^2 pixels.
    for (auto [size, area] : {std::pair{1.0, 78.5}, std::pair{2.0, 314.0}}) {
        auto item =
            rova::GLScatterPlotItem::create({.pos = pts({0, 0, 0}), .size = size, .color = red});
        RenderGroup group{item};
        EXPECT_NEAR(litPixels(draw(group, *camera, 128)), area, area * 0.15) << size;
    }
    // Perspective with auto size: a point 20 deep is about half as wide as one 10 deep.
    auto persp = Camera::create({.eye = {0, 0, 0}, .center = {0, 0, -1}});
    std::array<int, 2> lit{};
    for (int k = 0; k < 2; ++k) {
        auto item = rova::GLScatterPlotItem::create(
            {.pos = pts({0, 0, -10.0f * (k + 1)}), .size = 1.0, .color = red, .auto_size = true});
        RenderGroup group{item};
        lit[static_cast<std::size_t>(k)] = litPixels(draw(group, *persp, 128));
    }
    EXPECT_GT(lit[0], 40);
    EXPECT_NEAR(std::sqrt(double(lit[1]) / lit[0]), 0.5, 0.12);
}

TEST_F(ItemsGL, OneColourServesAllPointsAndShortColourListsBoundTheDraw) {
    std::vector<float> many;
    for (int i = 0; i < 1000; ++i)
        many.insert(many.end(),
                    {-0.9f + 1.8f * (i % 40) / 40, -0.9f + 1.8f * float(i / 40) / 25, 0});
    auto item = rova::GLScatterPlotItem::create(
        {.pos = pts(many), .size = 0.3, .color = NdArray::from_vector<float>({3}, {0, 1, 0})});
    RenderGroup group{item};
    auto camera = orthoCamera({0, 0, 10}, {0, 1, 0});
    auto& fbo = draw(group, *camera, 128);
    // Every point of the grid shows green.
    expectRGB(fbo.pixel(int((-0.9 + 1) * 64), int((-0.9 + 1) * 64)), {0, 1, 0}, 0.3);
    // Two colours for three points: only the two coloured points are drawn.
    item->setData(pts({-0.5f, 0, 0, 0, 0, 0, 0.5f, 0, 0}),
                  NdArray::from_vector<float>({2, 3}, {1, 0, 0, 0, 0, 1}));
    item->setData(std::nullopt, std::nullopt, 1.0);
    auto& fbo2 = draw(group, *camera, 128);
    expectRGB(fbo2.pixel(32, 64), {1, 0, 0}, 0.05);
    expectRGB(fbo2.pixel(64, 64), {0, 0, 1}, 0.05);
    expectRGB(fbo2.pixel(96, 64), {0, 0, 0});
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

int litIn(tavex::testing::FboTarget& fbo, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += fbo.pixel(x, y)[0] > 0.5f;
    return n;
}

}  // namespace

TEST_F(ItemsGL, ViewportTextCoversItsRasterSizeUprightFromItsAnchor) {
    // Half block then full block: the left glyph is lit in its upper half only.
    auto text = rova::GLTextItem::create({.text = "\u2580\u2588",
                                          .pos = {0.5, 0.5, 7},
                                          .font = "DejaVuSansMono.ttf",
                                          .fontsize = 16,
                                          .mode = "viewport"});
    tavex::testing::TestView view(64, 64);
    view.show(text);
    RenderGroup group{text};
    auto camera = Camera::create({.eye = {3, 1, 9}});
    auto& fbo = draw(group, *camera);
    const auto [w, h] = text->pixel_wh();
    ASSERT_GT(w, 10);
    ASSERT_GT(h, 10);
    // Lower-left corner at the viewport centre (32, 32).
    EXPECT_EQ(litIn(fbo, 0, 0, 64, 32), 0);
    EXPECT_EQ(litIn(fbo, 0, 0, 32, 64), 0);
    EXPECT_GT(fbo.pixel(32 + 3, 32 + h - 2)[0], 0.9f);  // top of the half block
    EXPECT_LT(fbo.pixel(32 + 3, 32 + 1)[0], 0.1f);      // below it: transparent
    EXPECT_GT(fbo.pixel(32 + w - 3, 32 + 1)[0], 0.9f);  // the full block reaches the bottom
    EXPECT_EQ(litIn(fbo, 32 + w + 1, 0, 64, 64), 0);
}

TEST_F(ItemsGL, WorldTextIsFortyPixelsToAUnitAndAdaptiveTextKeepsItsPixelSize) {
    auto world = rova::GLTextItem::create({.text = "\u2588", .font = "DejaVuSansMono.ttf"});
    RenderGroup group{world};
    auto camera = Camera::create({.eye = {0, 0, 5}});
    draw(group, *camera);
    const NdArray v = world->vertices();
    EXPECT_FLOAT_EQ(v.ptr<float>()[10], 25.0f / 40);
    EXPECT_FLOAT_EQ(v.ptr<float>()[11], 48.0f / 40);

    // Adaptive: the same picture covers about w x h pixels at any distance.
    for (double distance : {5.0, 20.0}) {
        auto near = Camera::create({.eye = {0, 0, distance}, .aspect = 1.0});
        auto text = rova::GLTextItem::create({.text = "\u2588",
                                              .pos = {0, 0, 0},
                                              .font = "DejaVuSansMono.ttf",
                                              .fontsize = 16,
                                              .mode = "adaptive"});
        tavex::testing::TestView view(64, 64, near);
        view.show(text);
        RenderGroup g{text};
        auto& fbo = draw(g, *near);
        const auto [w, h] = text->pixel_wh();
        EXPECT_NEAR(litIn(fbo, 0, 0, 64, 64), w * h, 0.1 * w * h) << distance;
    }
}

// ---------------------------------------------------------------------------------------------
// Solid arrows

TEST(ArrowMeshItem, ChildPosesStretchTheShaftAndPutTheTipOnTheEnd) {
    EXPECT_EQ(rova::arrow_mesh_sides("aarch64"), 4);
    EXPECT_EQ(rova::arrow_mesh_sides("x86_64"), 8);
    auto item = rova::GLArrowMeshItem::create({.start_pos = pts({1, 2, 3, 0, 0, 0, 0, 0, 0}),
                                               .end_pos = pts({1, 2, 5, 3, 0, 0, 0, 4, 0})});
    ASSERT_EQ(item->childItems().size(), 2u);
    EXPECT_EQ(item->childItems()[0], item->cone_item);
    const NdArray tip = item->cone_item->poses().data(), shaft = item->shaft_item->poses().data();
    ASSERT_EQ(tip.shape()[0], 3);
    // Arrow 1: (0, 0, 0) -> (3, 0, 0): direction +x, tip at the end, shaft 3 long from the start.
    const float *t = tip.ptr<float>() + 16, *s = shaft.ptr<float>() + 16;
    EXPECT_NEAR(t[8], 1, 1e-6);
    EXPECT_NEAR(t[12], 3, 1e-6);
    EXPECT_NEAR(s[8], 3, 1e-6);
    EXPECT_NEAR(s[12], 0, 1e-6);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(t[k], s[k]);  // same side axes
    // Arrow 0: shaft of length 2 from (1, 2, 3) along +z.
    EXPECT_NEAR(shaft.ptr<float>()[10], 2, 1e-6);
    EXPECT_NEAR(shaft.ptr<float>()[13], 2, 1e-6);
    // One start for many ends; one array alone changes nothing.
    item->setData(pts({0, 0, 0}), pts({1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(item->shaft_item->poses().count(), 2);
    EXPECT_NEAR(item->shaft_item->poses().data().ptr<float>()[16 + 9], 1, 1e-6);
    item->setData(pts({5, 5, 5}));
    EXPECT_EQ(item->cone_item->poses().count(), 2);
    EXPECT_THROW(item->setData(pts({0, 0, 0, 1, 1, 1}), pts({1, 0, 0, 0, 1, 0, 0, 0, 1})),
                 tavex::ValueError);
    EXPECT_EQ(item->cone_item->poses().count(), 2);
}

TEST_F(ItemsGL, SolidArrowShaftThenATipBeyondTheEndPoint) {
    auto light = rova::PointLight::create({.pos = {5, 0, 1}});
    auto arrow = rova::GLArrowMeshItem::create(
        {.start_pos = pts({0, 0, 0}), .end_pos = pts({0, 0, 1}), .lights = {light}});
    RenderGroup group{arrow};
    // Seen from +x, z up, 0.4 units across the 64 pixels around z = 1: 160 pixels a unit.
    auto camera = Camera::create({.eye = {5, 0, 1},
                                  .center = {0, 0, 1},
                                  .up = {0, 0, 1},
                                  .ortho_space = {-0.2, 0.2, -0.2, 0.2, -5, 20},
                                  .proj_type = "ortho",
                                  .near_far_wrt_distance = false});
    auto& fbo = draw(group, *camera);
    auto drawn = [&](int x, int y) { return fbo.pixel(x, y)[0] > 0.01f; };
    EXPECT_TRUE(drawn(32, 16));   // shaft at z 0.9
    EXPECT_FALSE(drawn(40, 16));  // 0.05 off the axis: beyond the shaft's 0.03
    EXPECT_TRUE(drawn(39, 34));   // tip base (radius 0.06) just above z 1
    EXPECT_TRUE(drawn(32, 40));   // tip at z 1.05
    EXPECT_FALSE(drawn(32, 51));  // past the apex at z 1.1
}
