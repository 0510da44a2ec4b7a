// Surface, grid and GelSlim items without a GL context: block contents, shapes and transforms
// worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "rova/items/Buffer.h"
#include "rova/items/GL3DGridItem.h"
#include "rova/items/GLColorSurfaceItem.h"
#include "rova/items/GLDepthItem.h"
#include "rova/items/GLGelSlimItem.h"
#include "rova/items/GLGridItem.h"
#include "rova/items/GLSurfacePlotItem.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/paths.h"

using tavex::NdArray;

namespace {

// Builds an h x w F32 map in row-major order, so entry (r, c) sits at flat index r * w + c and is
// set to f(r, c).
NdArray map(int64_t h, int64_t w, const std::function<float(int64_t, int64_t)>& f) {
    NdArray z(tavex::DType::F32, {h, w});
    for (int64_t r = 0; r < h; ++r)
        for (int64_t c = 0; c < w; ++c) z.ptr<float>()[r * w + c] = f(r, c);
    return z;
}

// Returns row r of a two-dimensional array as doubles, taking the row length from shape()[1]; it
// serves both for vertex, index and colour blocks.
std::vector<double> row(const NdArray& a, int64_t r) {
    const int64_t n = a.shape()[1];
    std::vector<double> out;
    for (int64_t k = 0; k < n; ++k) out.push_back(a.at_flat(static_cast<std::size_t>(r * n + k)));
    return out;
}

// Rebuilds the per-face normal picture from the item's current vertex and index blocks; for an h x
// w map the result is (h - 1) x (w - 1) x 3, as the 5 x 6 case below shows.
NdArray surface_plot_item_image(const rova::GLSurfacePlotItem& item) {
    return rova::surface_plot_item::normal_image(item.vertexes().data(), item.indices().data(),
                                                 item.shape()[0], item.shape()[1]);
}

}  // namespace

TEST(SurfacePlotItem, GridScaleAndTrianglesOfAThreeByFourMap) {
    auto item =
        rova::GLSurfacePlotItem::create({.zmap = map(3, 4, [](auto, auto) { return 0.3f; })});
    // The scale ratio is 10 / w = 10 / 4 = 2.5, and the y extent is 10 * h / w = 10 * 3 / 4 = 7.5,
    // so x runs from -5 to 5 and y from 3.75 down to -3.75.
    EXPECT_DOUBLE_EQ(item->scale_ratio(), 2.5);
    EXPECT_DOUBLE_EQ(item->xy_size()[1], 7.5);
    const NdArray v = item->vertexes().data();
    ASSERT_EQ(v.shape()[0], 12);
    // Vertex 0 is the top-left corner; its height is the map value times the scale ratio, 0.3 *
    // 2.5.
    EXPECT_EQ(row(v, 0), (std::vector<double>{-5, 3.75, 0.3f * 2.5f}));
    // Vertex 5 is row 1, column 1: x = -5 + 10 / 3 = -5 / 3, one column step of 10 / (w - 1).
    EXPECT_NEAR(row(v, 5)[0], -5.0 / 3, 1e-6);
    EXPECT_EQ(row(v, 11)[1], -3.75);
    const NdArray f = item->indices().data();
    // Two triangles per cell: 2 * 3 cells * 2 triangles * 3 indices = 36.
    ASSERT_EQ(f.size(), 36u);
    // The first six triangles cover the top row of cells: three (r, c), (r + 1, c), (r, c + 1),
    // then three (r + 1, c), (r + 1, c + 1), (r, c + 1).
    const std::vector<std::vector<double>> first = {{0, 4, 1}, {1, 5, 2}, {2, 6, 3},
                                                    {4, 5, 1}, {5, 6, 2}, {6, 7, 3}};
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(row(f, i), first[static_cast<std::size_t>(i)]);
}

TEST(SurfacePlotItem, NormalTextureOfFlatAndTiltedMaps) {
    // A plane z = k x: every face vector is parallel to (-dz/dx, 0, 1) in item units, where the
    // heights are scaled by the column width.
    const float k = 0.5f;
    auto item = rova::GLSurfacePlotItem::create(
        {.zmap = map(5, 6, [&](auto, int64_t c) { return k * static_cast<float>(c); })});
    // Height step per column: k * scale_ratio; column step: x_size / (w - 1).
    const double slope = (k * 10.0 / 6) / (10.0 / 5);
    const double len = std::sqrt(slope * slope + 1);
    const NdArray n = surface_plot_item_image(*item);
    ASSERT_EQ(n.shape(), (std::vector<int64_t>{4, 5, 3}));
    for (std::size_t i = 0; i < n.size(); i += 3) {
        EXPECT_NEAR(n.at_flat(i), -slope / len, 1e-5);
        EXPECT_NEAR(n.at_flat(i + 1), 0, 1e-6);
        EXPECT_NEAR(n.at_flat(i + 2), 1 / len, 1e-5);
    }
    item->setData(map(5, 6, [](auto, auto) { return 7.0f; }));
    const NdArray flat = surface_plot_item_image(*item);
    // A constant map is flat whatever its height, so every normal is (0, 0, 1).
    for (std::size_t i = 0; i < flat.size(); i += 3) EXPECT_FLOAT_EQ(flat.at_flat(i + 2), 1.0f);
}

TEST(SurfacePlotItem, SameShapeMovesHeightsNewShapeRebuildsAndBadMapsChangeNothing) {
    NdArray first = map(3, 4, [](auto, auto) { return 1.0f; });
    auto item = rova::GLSurfacePlotItem::create({.zmap = first});
    item->setData(map(3, 4, [](int64_t r, int64_t c) { return float(r * 4 + c); }));
    EXPECT_EQ(first.at_flat(0), 1.0);  // the caller's map is never scaled
    // Vertex 11 takes map value 11, scaled by 2.5; the same shape keeps the ratio and the x-y
    // layout.
    EXPECT_DOUBLE_EQ(item->vertexes().data().at_flat(11 * 3 + 2), 11 * 2.5);
    EXPECT_DOUBLE_EQ(item->xy_size()[1], 7.5);

    // One row, one column and an empty map are each refused with ValueError, and shape, ratio and
    // vertex count stay those of the 3 x 4 map.
    for (const NdArray& bad :
         {map(1, 5, [](auto, auto) { return 0.f; }), map(6, 1, [](auto, auto) { return 0.f; }),
          NdArray(tavex::DType::F32, {0, 4})}) {
        EXPECT_THROW(item->setData(bad), tavex::ValueError);
        EXPECT_EQ(item->shape(), (std::array<int64_t, 2>{3, 4}));
        EXPECT_DOUBLE_EQ(item->scale_ratio(), 2.5);
        EXPECT_EQ(item->vertexes().count(), 12);
    }
    // A width of zero raises ZeroDivisionError rather than ValueError.
    EXPECT_THROW(item->setData(NdArray(tavex::DType::F32, {3, 0})), tavex::ZeroDivisionError);

    // A new shape rebuilds everything: ratio 10 / 200 = 0.05, indices 2 * 99 * 199 * 3 = 118206,
    // height 20 * 0.05 = 1, and the normal texture has h - 1 = 99 rows.
    item->setData(map(100, 200, [](auto, auto) { return 20.0f; }));
    EXPECT_DOUBLE_EQ(item->scale_ratio(), 0.05);
    EXPECT_EQ(item->indices().used_size(), 118206);
    EXPECT_FLOAT_EQ(float(item->vertexes().data().at_flat(2)), 1.0f);
    EXPECT_EQ(item->normalTexture().height(), 99);
}

TEST(SurfacePlotItem, MaterialIsSharedOrBuiltAndOtherwiseKept) {
    auto item = rova::GLSurfacePlotItem::create();
    auto m = std::make_shared<rova::Material>();
    // A shared material is kept as the same object, a dictionary builds a new one, and
    // std::monostate leaves the current one in place.
    item->setMaterial(m);
    EXPECT_EQ(item->getMaterial(), m);
    item->setMaterial(rova::MaterialDict{.OPACITY = 0.5});
    EXPECT_NE(item->getMaterial(), m);
    EXPECT_DOUBLE_EQ(item->getMaterial()->opacity, 0.5);
    item->setMaterial(std::monostate{});
    EXPECT_DOUBLE_EQ(item->getMaterial()->opacity, 0.5);
}

TEST(ColorSurfaceItem, ColoursOpacityAndRowChecks) {
    auto item =
        rova::GLColorSurfaceItem::create({.zmap = map(480, 640, [](auto, auto) { return 64.0f; })});
    // 10 / 640 = 0.015625, so the heights of 64 become 1, and the y extent is 10 * 480 / 640 =
    // 7.5.
    EXPECT_DOUBLE_EQ(item->scale_ratio(), 0.015625);
    EXPECT_DOUBLE_EQ(item->xy_size()[1], 7.5);
    EXPECT_FLOAT_EQ(float(item->vertexes().data().at_flat(2)), 1.0f);
    EXPECT_EQ(row(item->colors().data(), 0), (std::vector<double>{1, 1, 1, 1}));

    struct Case {
        std::vector<double> color;
        std::optional<double> opacity;
        std::vector<double> stored;
    };
    // Colours above 1 are read as 0-255 and divided by 255; without an opacity, the alpha already
    // stored is kept, as the last case keeps the earlier 0.5.
    for (const Case& c :
         {Case{{255, 0, 0}, std::nullopt, {1, 0, 0, 1}},
          Case{{1, 0, 0}, std::nullopt, {1, 0, 0, 1}}, Case{{0, 1, 0}, 0.5, {0, 1, 0, 0.5}},
          Case{{0, 0, 1}, std::nullopt, {0, 0, 1, 0.5}}}) {
        item->setData(std::nullopt, NdArray::from_vector<double>({3}, c.color), c.opacity);
        EXPECT_EQ(row(item->colors().data(), 0), c.stored);
    }
    // An opacity alone recolours nothing.
    item->setData(std::nullopt, std::nullopt, 1.0);
    EXPECT_EQ(row(item->colors().data(), 0), (std::vector<double>{0, 0, 1, 0.5}));
    // Colours must be one or one per vertex; nothing changes otherwise.
    EXPECT_THROW(item->setData(std::nullopt, NdArray(tavex::DType::F32, {5, 3})),
                 tavex::ValueError);
    EXPECT_EQ(item->colors().count(), 1);
}

TEST(GL3DGridItem, QuadsFollowTheGridShapeAndBadGridsAreRefused) {
    auto grid = [](int64_t h, int64_t w) { return NdArray(tavex::DType::F32, {h, w, 3}); };
    auto item = rova::GL3DGridItem::create({.grid = grid(3, 4)});
    NdArray q = item->quads().data();
    // (h - 1)(w - 1) quads of four indices: 2 * 3 * 4 = 24; each runs (r, c), (r + 1, c), (r + 1,
    // c + 1), (r, c + 1), e.g. row 1, column 2 gives 6, 10, 11, 7.
    ASSERT_EQ(q.size(), 24u);
    EXPECT_EQ(std::vector<double>({q.at_flat(0), q.at_flat(1), q.at_flat(2), q.at_flat(3)}),
              (std::vector<double>{0, 4, 5, 1}));
    EXPECT_EQ(std::vector<double>({q.at_flat(20), q.at_flat(21), q.at_flat(22), q.at_flat(23)}),
              (std::vector<double>{6, 10, 11, 7}));
    // Same number of values, other shape: the quads are rebuilt for 4 x 3.
    item->setData(grid(4, 3));
    q = item->quads().data();
    EXPECT_EQ(std::vector<double>({q.at_flat(0), q.at_flat(1), q.at_flat(2), q.at_flat(3)}),
              (std::vector<double>{0, 3, 4, 1}));
    // A single row has no cells, so no quads are used.
    item->setData(grid(1, 5));
    EXPECT_EQ(item->quads().used_size(), 0);
    // A grid without the trailing axis of three is refused, as are three colours for five points;
    // the points stay at five.
    EXPECT_THROW(item->setData(NdArray(tavex::DType::F32, {7, 3})), tavex::ValueError);
    EXPECT_THROW(item->setData(std::nullopt, NdArray(tavex::DType::F32, {3, 3})),
                 tavex::ValueError);
    EXPECT_EQ(item->points().count(), 5);
    item->setData(std::nullopt, NdArray::from_vector<double>({3}, {255, 0, 0}));
    EXPECT_EQ(row(item->colors().data(), 0), (std::vector<double>{1, 0, 0, 1}));
}

TEST(GridItems, GridLinePositionsAndRim) {
    struct Case {
        std::array<double, 2> size, spacing;
        std::vector<float> xs;  // x positions
        int rows;
    };
    // Rows count two vertices per line over both axes: 2 + 2 lines give 8 rows; 4 + 2 give 12.
    // Each line starts with six values, so at_flat(i * 6) is the x of line i. The lines start at
    // -size / 2 and step by the spacing, and may pass +size / 2, as 150.025 does.
    for (const Case& c :
         {Case{{1, 1}, {1, 1}, {-0.5f, 0.5f}, 8}, Case{{5, 5}, {2, 2}, {-2.5f, -0.5f, 1.5f}, 12},
          Case{{299.95, 10}, {100, 10}, {-149.975f, -49.975f, 50.025f, 150.025f}, 12},
          Case{{1, 1}, {2, 2}, {-0.5f}, 4},
          Case{{1, 1}, {0.3, 0.3}, {-0.5f, -0.2f, 0.1f, 0.4f}, 16}}) {
        const NdArray g = rova::make_grid_data(c.size, c.spacing);
        ASSERT_EQ(g.shape()[0], c.rows) << c.size[0];
        for (std::size_t i = 0; i < c.xs.size(); ++i)
            EXPECT_FLOAT_EQ(float(g.at_flat(i * 6)), c.xs[i]) << c.size[0];
    }
    // 480 / 40 and 640 / 40 give 13 and 17 lines, 30 lines in all, 60 rows.
    EXPECT_EQ(rova::make_grid_data({480, 640}, {40, 40}).shape()[0], 60);
    // Zero, negative, NaN and very small spacings are all refused with ValueError.
    for (auto spacing : {std::array<double, 2>{0, 1}, {-1, 1}, {NAN, 1}, {1e-9, 1}})
        EXPECT_THROW(rova::make_grid_data({1, 1}, spacing), tavex::ValueError);

    auto [v, c] = rova::make_shadow_data({2, 4});
    // The shadow lies 0.01 below the plane; vertex 9 repeats vertex 1, and alpha goes from 0.5 at
    // vertex 0 to 0 at vertex 1.
    EXPECT_EQ(row(v, 0), (std::vector<double>{-1, -2, -0.01f}));
    EXPECT_EQ(row(v, 5), (std::vector<double>{3, 4, -0.01f}));
    EXPECT_EQ(row(v, 9), row(v, 1));
    EXPECT_EQ(row(c, 0)[3], 0.5);
    EXPECT_EQ(row(c, 1)[3], 0.0);

    auto item = rova::GLGridShadowItem::create();
    EXPECT_EQ(item->vertices().count(), 12);
    EXPECT_EQ(item->depthValue(), -1);
    EXPECT_EQ(row(item->shadowVertices().data(), 3), (std::vector<double>{1, -1, -0.01f}));
    item->setColor(NdArray::from_vector<double>({3}, {200, 100, 50}));
    EXPECT_NEAR(item->color()[1], 100.0 / 255, 1e-3);
    const auto before = item->lineColor();
    EXPECT_NEAR(before[0], 0.4, 1e-3);  // a half-precision colour
    // A 2 x 3 line colour is refused and the stored half-precision colour stays as it was.
    EXPECT_THROW(item->setLineColor(NdArray(tavex::DType::F32, {2, 3})), tavex::ValueError);
    EXPECT_EQ(item->lineColor(), before);
}

TEST(GelSlimItem, ChildrenSharedMaterialAndMarkerFrame) {
    auto item = rova::GLGelSlimItem::create({});
    const auto& kids = item->childItems();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0], item->gelslim_base);
    EXPECT_EQ(kids[1], item->gelslim_gel);
    EXPECT_EQ(kids[2], item->marker);
    // The gel shares the base's first material, and the base paints its meshes in order 1, 0.
    EXPECT_EQ(item->gelslim_gel->getMaterial(), item->gelslim_base->getMaterial(0));
    EXPECT_EQ(item->gelslim_base->paintOrder(), (std::vector<int64_t>{1, 0}));
    EXPECT_DOUBLE_EQ(item->gelslim_gel->_x_size, 1.35);
    // The file's texture coordinates run to 10.
    EXPECT_FLOAT_EQ(float(item->gelslim_base->meshes[1]->_texcoords->data().at_flat(2)), 1.0f);

    // The marker's transform carries (10.18, 0, 0) to (0, 0.675, ...), 0.675 being half the gel's
    // x size of 1.35.
    const rova::Vec3d p = item->marker->transform(false) * rova::Vec3d{10.18, 0, 0};
    EXPECT_NEAR(p[0], 0, 1e-6);
    EXPECT_NEAR(p[1], 0.675, 1e-6);

    auto m = std::make_shared<rova::Material>();
    // Setting the item's material replaces only the base's material 0; material 1 is left alone.
    item->setMaterial(m);
    EXPECT_EQ(item->gelslim_base->getMaterial(0), m);
    EXPECT_NE(item->gelslim_base->getMaterial(1), m);
}

TEST(DepthItem, TheFileWinsOverVertices) {
    const auto path = tavex::rova_resources_dir() / "objects/GelSlim_obj/GelSlim.obj";
    auto item =
        rova::GLDepthItem::create({.vertexes = NdArray(tavex::DType::F32, {3, 3}), .path = path});
    // Given a path, the meshes come from the file, here two, and the vertex array passed is not
    // used for them; a path to a missing file raises ValueError.
    EXPECT_EQ(item->meshes.size(), 2u);
    EXPECT_THROW(rova::GLDepthItem::create({.path = path.parent_path() / "none.obj"}),
                 tavex::ValueError);
}
