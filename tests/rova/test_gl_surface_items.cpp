// Surface, grid and depth items drawn on the EGL test host, probed pixel by pixel against values
// worked out by hand (orthographic top views, so world x, y map linearly onto pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "../support/gl_host.h"
#include "../support/test_support.h"
#include "item_test_view.h"
#include "rova/items/GL3DGridItem.h"
#include "rova/items/GLColorSurfaceItem.h"
#include "rova/items/GLDepthItem.h"
#include "rova/items/GLGridItem.h"
#include "rova/items/GLSurfacePlotItem.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"
#include "rova/items/shader.h"

using rova::Camera;
using rova::RenderGroup;
using tavex::NdArray;

namespace {

class SurfaceGL : public tavex::testing::GLTest {
protected:
    // Looking down -z at the square -h..h.
    static std::shared_ptr<Camera> topCamera(double h = 1.0) {
        return Camera::create({.eye = {0, 0, 10},
                               .ortho_space = {-h, h, -h, h, -50, 50},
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

// A foreign program that writes the world height as red: what a depth pass reads.
const char* const height_vs = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view, proj, model;
out float height;
void main() {
    vec4 p = model * vec4(aPos, 1.0);
    height = p.z;
    gl_Position = proj * view * p;
}
)";
const char* const height_fs = R"(
#version 330 core
in float height;
out vec4 FragColor;
void main() { FragColor = vec4(height, 0.0, 0.0, 1.0); }
)";

NdArray constant(int64_t h, int64_t w, float v) {
    NdArray z(tavex::DType::F32, {h, w});
    for (std::size_t i = 0; i < z.size(); ++i) z.ptr<float>()[i] = v;
    return z;
}

}  // namespace

TEST_F(SurfaceGL, SurfacePlotDrawsItsHeightsInAForeignPass) {
    // A 2-wide surface of a 5 x 5 map: heights scale by 2 / 5, so 1.5 becomes 0.6.
    NdArray z = constant(5, 5, 0.0f);
    z.ptr<float>()[12] = 1.5f;  // the centre vertex
    auto item = rova::GLSurfacePlotItem::create({.zmap = z, .x_size = 2.0});
    auto cam = topCamera();
    rova::Shader program(height_vs, height_fs);
    RenderGroup group{item};
    auto& fbo = target(64, 64);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    group.render(*cam, &program);
    EXPECT_NEAR(fbo.pixel(32, 32)[0], 0.6, 0.03);  // the peak at the centre
    EXPECT_NEAR(fbo.pixel(3, 60)[0], 0.0, 1e-6);   // a flat corner cell
    // A new shape is drawn whole through the same objects.
    item->setData(constant(3, 4, 2.0f));
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    group.render(*cam, &program);
    EXPECT_NEAR(fbo.pixel(32, 32)[0], 1.0, 1e-4);  // 2 x 2 / 4
}

TEST_F(SurfaceGL, SurfacePlotIsLitByItsMaterialAndLight) {
    // A flat surface under a directional light straight above, red material: ambient 0.2 x 1 plus
    // diffuse 0.5 x (N . L = 1) x 1, no specular.
    auto light = rova::PointLight::create(
        {.pos = {0, 0, 10}, .diffuse = {0.5, 0.5, 0.5}, .directional = true});
    auto item = rova::GLSurfacePlotItem::create({.zmap = constant(4, 4, 0.0f),
                                                 .x_size = 2.0,
                                                 .lights = {light},
                                                 .glOptions = std::string("opaque")});
    item->setMaterial(rova::MaterialDict{.COLOR_AMBIENT = std::vector<double>{1, 0, 0},
                                         .COLOR_DIFFUSE = std::vector<double>{1, 0, 0},
                                         .COLOR_SPECULAR = std::vector<double>{0, 0, 0}});
    auto cam = topCamera();
    auto& fbo = draw(RenderGroup{item}, *cam);
    const auto px = fbo.pixel(32, 32);
    EXPECT_NEAR(px[0], 0.7, 2e-3);
    EXPECT_NEAR(px[1], 0.0, 1e-6);
    // No map: nothing at all.
    auto empty = rova::GLSurfacePlotItem::create();
    auto& fbo2 = draw(RenderGroup{empty}, *cam);
    EXPECT_EQ(fbo2.pixel(32, 32)[3], 0.0f);
}

TEST_F(SurfaceGL, ColourSurfaceShowsEachVertexColour) {
    // 2 x 2 map over -1..1: vertex (r, c) at x = -1 + 2c, y = 1 - 2r; colours per vertex.
    NdArray colours = NdArray::from_vector<float>({2, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
    auto item = rova::GLColorSurfaceItem::create(
        {.zmap = constant(2, 2, 0.0f), .x_size = 2.0, .color = colours});
    auto cam = topCamera(1.0);
    auto& fbo = draw(RenderGroup{item}, *cam);
    // Near the corners the interpolated colour is close to the corner's own.
    EXPECT_GT(fbo.pixel(1, 62)[0], 0.9);   // top left: red
    EXPECT_GT(fbo.pixel(62, 62)[1], 0.9);  // top right: green
    EXPECT_GT(fbo.pixel(1, 1)[2], 0.9);    // bottom left: blue
    const auto white = fbo.pixel(62, 1);
    EXPECT_GT(std::min({white[0], white[1], white[2]}), 0.9f);
}

TEST_F(SurfaceGL, PointGridFillsCellsOutlinesEdgesAndRestoresState) {
    // 3 x 3 points over -1..1: cell borders at x, y = -1, 0, 1.
    std::vector<float> pts;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) pts.insert(pts.end(), {float(c - 1), float(1 - r), 0.0f});
    auto item =
        rova::GL3DGridItem::create({.grid = NdArray::from_vector<float>({3, 3, 3}, pts),
                                    .color = NdArray::from_vector<double>({4}, {0, 1, 0, 1})});
    auto cam = topCamera(1.2);
    for (int frame = 0; frame < 2; ++frame) {  // the edge pass must not colour the next surface
        auto& fbo = draw(RenderGroup{item}, *cam, 120);
        const auto inside = fbo.pixel(30, 30);
        EXPECT_NEAR(inside[1], 1.0, 1e-3) << frame;
        const auto edge = fbo.pixel(60, 30);  // on the line x = 0
        EXPECT_LT(edge[1], 0.5) << frame;
    }
    GLint mode[2];
    glGetIntegerv(GL_POLYGON_MODE, mode);
    EXPECT_EQ(mode[0], GL_FILL);
    EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_LINE));
    GLboolean mask;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_TRUE(mask);
}

TEST_F(SurfaceGL, GroundGridLinesOverThePlaneAndADarkeningRim) {
    // The grid stands upright; resetTransform lays it in the x-y plane facing the top camera.
    auto grid = rova::GLGridShadowItem::create(
        {.size = {1, 1},
         .spacing = {0.5, 0.5},
         .color = NdArray::from_vector<double>({4}, {1, 1, 1, 1}),
         .lineColor = NdArray::from_vector<double>({4}, {1, 0, 0, 1}),
         .lineWidth = 1,
         .shadowWidth = 0.5});
    grid->resetTransform();
    auto cam = topCamera(1.0);
    auto& fbo = target(64, 64);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    RenderGroup{grid}.render(*cam);
    // Unlit plane: its own colour; the line x = 0 is red.
    const auto plane = fbo.pixel(24, 24);
    EXPECT_NEAR(plane[1], 1.0, 1e-3);
    // The line x = 0 runs between pixel columns 31 and 32.
    const auto a = fbo.pixel(31, 20), b = fbo.pixel(32, 20);
    EXPECT_NEAR(std::max(a[0], b[0]), 1.0, 1e-3);
    EXPECT_LT(std::min(a[1], b[1]), 0.1);
    // The rim darkens the white background just outside the edge (x = 0.5 is pixel 48) and fades.
    const float near_edge = fbo.pixel(49, 32)[0], farther = fbo.pixel(56, 32)[0];
    EXPECT_LT(near_edge, 0.6f);
    EXPECT_GT(farther, near_edge);
    EXPECT_LT(farther, 1.0f);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
}

// A depth item drawn from a model file whose first mesh names a texture that cannot be read:
// every mesh is still made and drawn (the grey of its distance), with one warning and no error,
// and the view's background turns black.
TEST_F(SurfaceGL, DepthItemOfAModelWithAnUnreadableTextureDrawsEveryMesh) {
    tavex::testing::TempDir dir;
    tavex::testing::write_bytes(dir / "quads.mtl",
                                "newmtl bad\nKd 0 0 1\nmap_Kd missing.png\n"
                                "newmtl plain\nKd 1 0 0\n");
    tavex::testing::write_bytes(dir / "quads.obj",
                                "mtllib quads.mtl\n"
                                "v -6 -6 -10\nv 0 -6 -10\nv 0 6 -10\nv -6 6 -10\n"
                                "v 0 -6 -10\nv 6 -6 -10\nv 6 6 -10\nv 0 6 -10\n"
                                "usemtl bad\nf 1 2 3 4\nusemtl plain\nf 5 6 7 8\n");
    auto cam = Camera::create({.eye = {0, 0, 0}, .center = {0, 0, -1}, .aspect = 1.0, .fov = 60});
    tavex::testing::TestView view(64, 64, cam);
    auto item = rova::GLDepthItem::create({.path = dir / "quads.obj"});
    ASSERT_EQ(item->meshes.size(), 2u);
    view.show(item);
    std::vector<std::string> warned;
    auto old = tavex::set_warn_sink(
        [&](std::string_view, std::string_view text) { warned.emplace_back(text); });
    tavex::testing::CoutCapture out;
    auto& fbo = draw(RenderGroup{item}, *cam);
    tavex::set_warn_sink(old);
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("mesh 0"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("missing.png"), std::string::npos) << warned[0];
    // Pixel (16, 32) looks along (-0.4844, 0.0156, -1) x tan 30 deg scaled to z = -10, and (48, 32)
    // mirrors it: grey = (20 - distance) / 20 x 1.2.
    const double t = std::tan(30.0 * std::numbers::pi / 180.0) * 10.0;
    const double x = (16.5 / 32.0 - 1.0) * t, y = (32.5 / 32.0 - 1.0) * t;
    const double grey = (20.0 - std::sqrt(x * x + y * y + 100.0)) / 20.0 * 1.2;
    EXPECT_NEAR(fbo.pixel(16, 32)[0], grey, 0.01);
    EXPECT_NEAR(fbo.pixel(48, 32)[0], grey, 0.01);
    EXPECT_EQ(view.bg_color, (std::array<float, 4>{0, 0, 0, 1}));
}

TEST_F(SurfaceGL, DepthItemGreyFallsWithDistanceFromTheEye) {
    auto cam = Camera::create({.eye = {0, 0, 0}, .center = {0, 0, -1}, .aspect = 1.0, .fov = 60});
    tavex::testing::TestView view(64, 64, cam);
    // A large square facing the camera at distance d.
    auto square = [](double d) {
        const float s = 50, z = static_cast<float>(-d);
        return rova::GLDepthItem::create(
            {.vertexes =
                 NdArray::from_vector<float>({4, 3}, {-s, -s, z, s, -s, z, s, s, z, -s, s, z}),
             .indices = NdArray::from_vector<uint32_t>({2, 3}, {0, 1, 2, 0, 2, 3})});
    };
    for (auto [d, grey] : {std::pair{10.0, 0.6}, {2.0, 1.08}, {25.0, 0.0}}) {
        auto item = square(d);
        view.show(item);
        auto& fbo = draw(RenderGroup{item}, *cam);
        EXPECT_NEAR(fbo.pixel(32, 32)[0], grey, 0.01) << d;
        // Off axis the distance is larger: darker (unless already black).
        if (grey > 0) {
            EXPECT_LT(fbo.pixel(60, 60)[0], fbo.pixel(32, 32)[0]) << d;
        }
    }
    EXPECT_EQ(view.bg_color, (std::array<float, 4>{0, 0, 0, 1}));
}
