// The instanced mesh item and the circular arrow drawn on EGL: per-instance colours and positions
// read back at pixels worked out by hand, the colour mode fixed at the first paint, quad meshes,
// and meshes whose normal block is empty drawn without reading past it.
//
// An orthographic camera looks down -z at the square (-2, 2)^2 on a 64 x 64 target: world (x, y)
// lands on pixel ((x + 2) * 16, (y + 2) * 16) counted from the bottom left. No lights: an item
// shows its material's diffuse colour or, with instance colours, those colours.
#include <gtest/gtest.h>

#include "gl_item_fixture.h"
#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"

using rova::GLInstancedMeshItem;
using tavex::NdArray;

namespace {

NdArray f64(std::vector<int64_t> shape, std::vector<double> v) {
    return NdArray::from_vector<double>(std::move(shape), v);
}

// A square of side 0.5 facing +z, non-indexed, in the diffuse colour.
std::shared_ptr<rova::Mesh> tile(std::vector<double> diffuse = {0.5, 0.5, 0.5}) {
    const auto p = rova::plane(0.5, 0.5);
    return std::make_shared<rova::Mesh>(rova::MeshOptions{
        .vertexes = p.verts,
        .normals = p.normals,
        .material = std::make_shared<rova::Material>(rova::MaterialOptions{.diffuse = diffuse})});
}

class InstancedGL : public ItemGL {
protected:
    InstancedGL() : ItemGL({-2, 2, -2, 2, -5, 20}) {}
    static std::array<float, 4> at(tavex::testing::FboTarget& fbo, double x, double y) {
        return fbo.pixel(static_cast<int>((x + 2) * 16), static_cast<int>((y + 2) * 16));
    }
};

}  // namespace

TEST_F(InstancedGL, EachInstanceAtItsPoseInItsColour) {
    auto item = GLInstancedMeshItem::create(
        tile(), {.pose = f64({2, 3}, {-1, 0, 0, 1, 1, 0}),
                 .color = f64({2, 4}, {255, 0, 0, 255, 0, 255, 0, 128})});  // 0..255: scaled
    auto& fbo = draw(item);
    EXPECT_EQ(at(fbo, -1, 0), (std::array<float, 4>{1, 0, 0, 1}));
    // The default "translucent_cull" set blends with the instance's alpha a over black:
    // colour a * 1, alpha a * a.
    const auto green = at(fbo, 1, 1);
    const double a = 128.0 / 255.0;
    EXPECT_NEAR(green[1], a, 1e-3);
    EXPECT_NEAR(green[3], a * a, 1e-3);
    EXPECT_EQ(at(fbo, 0, 0)[3], 0.0f);  // between the instances: background
    EXPECT_EQ(item->instanceCount(), 2);

    // One colour row colours every instance; appended poses draw at the next paint.
    item->setData(std::nullopt, f64({3}, {0, 0, 1}));
    item->addData(f64({3}, {-1, -1, 0}));
    auto& again = draw(item);
    EXPECT_EQ(at(again, -1, -1), (std::array<float, 4>{0, 0, 1, 1}));
    EXPECT_EQ(at(again, 1, 1), (std::array<float, 4>{0, 0, 1, 1}));

    // No poses: nothing drawn.
    item->setData(std::vector<rova::Matrix4x4>{});
    EXPECT_EQ(at(draw(item), -1, 0)[3], 0.0f);
    item->delete_();
}

TEST_F(InstancedGL, ColourModeIsFixedAtTheFirstPaint) {
    auto item = GLInstancedMeshItem::create(tile({0.25, 0.5, 0.75}),
                                            {.pose = rova::Matrix4x4::fromTranslation(1, 1, 0)});
    auto& fbo = draw(item);
    EXPECT_EQ(at(fbo, 1, 1), (std::array<float, 4>{0.25, 0.5, 0.75, 1}));
    item->setData(std::nullopt, f64({3}, {1, 0, 0}));  // stored and uploaded, not shown
    auto& again = draw(item);
    EXPECT_EQ(at(again, 1, 1), (std::array<float, 4>{0.25, 0.5, 0.75, 1}));
    item->delete_();
}

TEST_F(InstancedGL, QuadMeshesDrawTheirQuads) {
    // One indexed quad of side 0.5 in GL_QUADS mode, instanced at two places.
    const NdArray verts = NdArray::from_vector<float>(
        {4, 3}, {-0.25f, -0.25f, 0, 0.25f, -0.25f, 0, 0.25f, 0.25f, 0, -0.25f, 0.25f, 0});
    const NdArray quad = NdArray::from_vector<uint32_t>({1, 4}, {0, 1, 2, 3});
    auto mesh = std::make_shared<rova::Mesh>(rova::MeshOptions{
        .vertexes = verts,
        .indices = quad,
        .material = std::make_shared<rova::Material>(rova::MaterialOptions{.diffuse = {0, 1, 0}}),
        .mode = GL_QUADS});
    auto item = GLInstancedMeshItem::create(mesh, {.pose = f64({2, 3}, {-1, -1, 0, 1, -1, 0})});
    auto& fbo = draw(item);
    // Both corners of each quad: a triangles draw of four indices would miss one half.
    for (double x : {-1.2, -0.8, 0.8, 1.2})
        EXPECT_EQ(at(fbo, x, x < 0 ? -1.2 : -0.8)[1], 1.0f) << x;
    item->delete_();
}

TEST_F(InstancedGL, CircularArrowWithoutNormalsDrawsSafely) {
    // Length 0: vertices but no normals; the normal attribute gets a constant instead.
    auto arrow = rova::GLCircularArrowItem::create({.length = 0, .color = {1, 1, 1}});
    EXPECT_EQ(arrow->_mesh->_normals->count(), 0);
    draw(arrow);
    arrow->setData(0.25);
    auto& lit = draw(arrow);
    // The quarter arc from (0, 1, 0) to (0, 0, 1) projects onto x = 0, y in [0, 1]: at y = 0.5 the
    // tube (radius 0.1) covers x in (-0.1, 0.1); unlit it shows the diffuse colour 0.6.
    const auto on = at(lit, 0, 0.5);
    EXPECT_NEAR(on[0], 0.6, 1e-6);
    EXPECT_EQ(at(lit, 0.3, 0.5)[3], 0.0f);
    arrow->delete_();
}
