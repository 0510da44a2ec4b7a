// The model item drawn on EGL: the sample file's texture shows as a checkerboard in red-first
// order, and the paint order decides which of two coplanar meshes is seen (with the depth test
// passing only nearer fragments, the first one drawn stays).
//
// An orthographic camera looks down -z at x in (0, 4), y in (-2, 2) on a 64 x 64 target: world
// (x, y) lands on pixel (x * 16, (y + 2) * 16) from the bottom left. No lights: unlit colours.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "../support/test_support.h"
#include "gl_item_fixture.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"

namespace {

const std::filesystem::path kModels = TAVEX_SAMPLE_MODELS;

class ModelGL : public ItemGL {
protected:
    ModelGL() : ItemGL({0, 4, -2, 2, -5, 20}) {}
};

std::shared_ptr<rova::Mesh> square(std::vector<double> diffuse) {
    const auto p = rova::plane(1, 1);  // x, y in (-0.5, 0.5)
    return std::make_shared<rova::Mesh>(rova::MeshOptions{
        .vertexes = p.verts,
        .normals = p.normals,
        .material = std::make_shared<rova::Material>(rova::MaterialOptions{.diffuse = diffuse})});
}

}  // namespace

TEST_F(ModelGL, TexturedMeshShowsItsCheckerboard) {
    auto model = rova::GLModelItem::create(kModels / "three" / "three.obj");
    auto& fbo = draw(model);
    // The textured square (x 1..2, y 0..1, opacity 0.5 blended over black) has 4 x 4 texels of
    // red and white. Red is full in both, so the red channel is 0.5 everywhere (blue-first
    // decoding would show red texels as blue); green and blue go together and differ between
    // neighbouring texels (filtering blends a little across texel borders).
    const auto a = fbo.pixel(18, 34), b = fbo.pixel(22, 34);
    for (const auto& p : {a, b}) {
        EXPECT_NEAR(p[0], 0.5, 1e-3);
        EXPECT_NEAR(p[1], p[2], 1e-3);
    }
    EXPECT_GT(std::abs(a[1] - b[1]), 0.2);
    model->delete_();
}

TEST_F(ModelGL, PaintOrderDecidesWhichCoplanarMeshIsSeen) {
    auto model = rova::GLModelItem::create(kModels / "tri" / "tri.obj", {.glOptions = "opaque"});
    model->meshes = {square({1, 0, 0}), square({0, 1, 0})};
    model->translate(2, 0, 0);
    model->setPaintOrder({0, 1});
    EXPECT_EQ(draw(model).pixel(32, 32), (std::array<float, 4>{1, 0, 0, 1}));
    model->setPaintOrder({1, 0});
    EXPECT_EQ(draw(model).pixel(32, 32), (std::array<float, 4>{0, 1, 0, 1}));
    model->setPaintOrder({0, 0});  // mesh 1 not drawn at all
    model->translate(0, 0, 0);
    EXPECT_EQ(draw(model).pixel(32, 32), (std::array<float, 4>{1, 0, 0, 1}));
    model->delete_();
}

// Two quads side by side, each with a material of its own: the first names a texture that cannot
// be read, the second a Windows-style "tex\\good.png" (a green picture in tex/). The first quad
// draws in its own blue, the second with its texture; one warning, and no error in any frame.
TEST_F(ModelGL, AnUnreadableTextureCostsOnlyThatTexture) {
    tavex::testing::TempDir dir;
    std::filesystem::create_directories(dir / "tex");
    cv::imwrite((dir / "tex/good.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 255, 0)));
    tavex::testing::write_bytes(dir / "text.png", "not a picture");
    tavex::testing::write_bytes(dir / "bomb.png", tavex::testing::png_declaring(100000, 100000));
    tavex::testing::write_bytes(dir / "quads.obj",
                                "mtllib quads.mtl\n"
                                "v 0.5 -0.5 0\nv 1.5 -0.5 0\nv 1.5 0.5 0\nv 0.5 0.5 0\n"
                                "v 2.5 -0.5 0\nv 3.5 -0.5 0\nv 3.5 0.5 0\nv 2.5 0.5 0\n"
                                "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                "usemtl first\nf 1/1 2/2 3/3 4/4\n"
                                "usemtl second\nf 5/1 6/2 7/3 8/4\n");
    for (const char* bad : {"missing.png", "text.png", "bomb.png"}) {
        tavex::testing::write_bytes(dir / "quads.mtl",
                                    std::string("newmtl first\nKd 0 0 1\nmap_Kd ") + bad +
                                        "\nnewmtl second\nKd 1 0 0\nmap_Kd tex\\good.png\n");
        auto model = rova::GLModelItem::create(dir / "quads.obj");
        std::vector<std::string> warned;
        auto old = tavex::set_warn_sink(
            [&](std::string_view, std::string_view text) { warned.emplace_back(text); });
        tavex::testing::CoutCapture out;
        for (int frame = 0; frame < 3; ++frame) {
            auto& fbo = draw(model);
            const auto first = fbo.pixel(16, 32), second = fbo.pixel(48, 32);
            for (int c = 0; c < 4; ++c) {
                EXPECT_NEAR(first[c], (std::array<float, 4>{0, 0, 1, 1})[c], 1e-3) << bad;
                EXPECT_NEAR(second[c], (std::array<float, 4>{0, 1, 0, 1})[c], 1e-3) << bad;
            }
        }
        tavex::set_warn_sink(old);
        EXPECT_EQ(out.text(), "") << bad;
        ASSERT_EQ(warned.size(), 1u) << bad;
        EXPECT_NE(warned[0].find(bad), std::string::npos) << warned[0];
        model->delete_();
    }
}
