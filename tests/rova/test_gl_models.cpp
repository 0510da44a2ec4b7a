// The model item drawn on EGL: the sample file's texture shows as a checkerboard in red-first
// order, and the paint order decides which of two coplanar meshes is seen (with the depth test
// passing only nearer fragments, the first one drawn stays).
//
// An orthographic camera looks down -z at x in (0, 4), y in (-2, 2) on a 64 x 64 target: world
// (x, y) lands on pixel (x * 16, (y + 2) * 16) from the bottom left. No lights: unlit colours.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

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
