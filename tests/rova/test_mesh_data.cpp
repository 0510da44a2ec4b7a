// Geometry without a GL context: colour arrays, the primitive generators (counts, named vertices,
// and every triangle's winding against the outward direction), smooth normals, arrow poses, the
// material record and the mesh's handling of its input arrays.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <utility>

#include "../support/test_support.h"
#include "rova/items/MeshData.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

using rova::Vec3d;
using tavex::DType;
using tavex::NdArray;

namespace {

NdArray arr(std::vector<int64_t> shape, std::vector<double> v) {
    return NdArray::from_vector<double>(std::move(shape), v);
}

Vec3d row3(const NdArray& a, int64_t i) {
    const NdArray f = a.astype(DType::F64);
    const double* p = f.ptr<double>() + i * 3;
    return {p[0], p[1], p[2]};
}

void expectRow(const NdArray& a, int64_t i, const std::vector<double>& want, double tol = 1e-5) {
    const int64_t w = a.shape().back();
    ASSERT_EQ(static_cast<int64_t>(want.size()), w);
    for (int64_t c = 0; c < w; ++c)
        EXPECT_NEAR(a.at_flat(static_cast<std::size_t>(i * w + c)),
                    want[static_cast<std::size_t>(c)], tol)
            << "row " << i << " col " << c;
}

// Every non-degenerate triangle's (b - a) x (c - a) points away from `inside` (a point inside the
// convex solid).
int inwardTriangles(const NdArray& verts, const NdArray& faces, const Vec3d& inside) {
    int bad = 0;
    const int64_t m = faces.shape()[0];
    for (int64_t t = 0; t < m; ++t) {
        const Vec3d a = row3(verts,
                             static_cast<int64_t>(faces.at_flat(static_cast<std::size_t>(t * 3)))),
                    b = row3(verts, static_cast<int64_t>(
                                        faces.at_flat(static_cast<std::size_t>(t * 3 + 1)))),
                    c = row3(verts, static_cast<int64_t>(
                                        faces.at_flat(static_cast<std::size_t>(t * 3 + 2))));
        const Vec3d u{b[0] - a[0], b[1] - a[1], b[2] - a[2]},
            w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const Vec3d n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                      u[0] * w[1] - u[1] * w[0]};
        const Vec3d centre{(a[0] + b[0] + c[0]) / 3 - inside[0],
                           (a[1] + b[1] + c[1]) / 3 - inside[1],
                           (a[2] + b[2] + c[2]) / 3 - inside[2]};
        const double area = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (area < 1e-9) continue;
        if (n[0] * centre[0] + n[1] * centre[1] + n[2] * centre[2] <= 0) ++bad;
    }
    return bad;
}

}  // namespace

TEST(MakeColor, RangeTestAlphaAndOpacity) {
    struct Case {
        std::vector<int64_t> shape;
        std::vector<double> colour;
        std::optional<double> opacity;
        std::vector<std::vector<double>> rows;
    };
    const double k = 1.0 / 255;
    const std::vector<Case> cases = {
        {{3}, {255, 0, 0}, {}, {{1, 0, 0, 1}}},
        {{3}, {1, 0, 0}, {}, {{1, 0, 0, 1}}},
        {{3}, {10, 10, 10}, {}, {{10, 10, 10, 1}}},
        {{3}, {11, 0, 0}, {}, {{11 * k, 0, 0, 1}}},
        {{2, 3}, {1, 0, 0, 255, 255, 0}, {}, {{k, 0, 0, 1}, {1, 1, 0, 1}}},  // one decision for all
        {{4}, {255, 0, 0, 128}, {}, {{1, 0, 0, 128 * k}}},
        {{3}, {255, 0, 0}, 0.5, {{1, 0, 0, 0.5}}},
        {{3}, {255, 0, 0}, 255, {{1, 0, 0, 255}}},  // opacity is never rescaled
        {{4}, {0.2, 0.4, 0.6, 0.8}, 0.3, {{0.2, 0.4, 0.6, 0.3}}},
        {{2, 1, 3}, {0, 0, 1, 0, 1, 0}, {}, {{0, 0, 1, 1}, {0, 1, 0, 1}}},  // an image of colours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case with first value " << c.colour[0]);
        const NdArray input = arr(c.shape, c.colour);
        const auto out = rova::make_color(input, c.opacity);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->dtype(), DType::F16);
        ASSERT_EQ(out->shape(), (std::vector<int64_t>{static_cast<int64_t>(c.rows.size()), 4}));
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            expectRow(*out, static_cast<int64_t>(r), c.rows[r], 2e-3);
        EXPECT_TRUE(input.equals(arr(c.shape, c.colour)));  // the caller's array is untouched
    }
    EXPECT_EQ(rova::make_color(std::nullopt), std::nullopt);
    EXPECT_EQ(rova::make_color(std::vector<double>{}), std::nullopt);
    EXPECT_EQ(rova::make_color(NdArray(DType::F32, {0, 3})), std::nullopt);
    EXPECT_EQ(rova::make_color(std::vector<double>{0.1, 0, 0})->at_flat(0),
              0.0999755859375);  // nearest half
}

TEST(Generators, SphereLayoutAndOutwardWinding) {
    const auto s = rova::sphere();
    ASSERT_EQ(s.verts.shape(), (std::vector<int64_t>{145, 3}));
    ASSERT_EQ(s.faces.shape(), (std::vector<int64_t>{264, 3}));
    expectRow(s.verts, 0, {0, 0, 1});
    expectRow(s.verts, 144, {0, 0, -1});
    expectRow(s.faces, 0, {1, 2, 0});  // the first cap triangle (j + 1, j + 2, 0)
    EXPECT_EQ(inwardTriangles(s.verts, s.faces, {0, 0, 0}), 0);
    for (std::size_t i = 0; i < s.faces.size(); ++i) EXPECT_LT(s.faces.at_flat(i), 145);

    const auto uv = rova::sphere(2.0, 12, 12, true);
    for (int64_t i = 0; i < 145; ++i) {
        const Vec3d n = row3(*uv.norms, i);
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5);
    }
    expectRow(*uv.uv, 0, {1, 0});
    expectRow(*uv.uv, 144, {0, 1});
    expectRow(*uv.uv, 1, {0, 1.0 / 12});   // ring 1 starts at u 0 ...
    expectRow(*uv.uv, 13, {1, 1.0 / 12});  // ... and ends at u 1, on the same point
    EXPECT_NEAR(row3(uv.verts, 1)[0], row3(uv.verts, 13)[0], 1e-6);

    const auto poles = rova::sphere(1, 1, 12);
    EXPECT_EQ(poles.verts.shape()[0], 2);
    EXPECT_EQ(poles.faces.shape()[0], 0);
    EXPECT_EQ(rova::sphere(1, 12, 0, true).verts.shape()[0], 0);

    const NdArray got = rova::get_sphere_uv(arr({3, 3}, {0, 1, 0, 1, 0, 0, 0, 0, 1}));
    expectRow(got, 0, {0.5, 0.5});
    expectRow(got, 1, {0.75, 0.5});
    expectRow(got, 2, {0.5, 1.0});
}

TEST(Generators, CylinderRingsCapsAndWinding) {
    const auto c = rova::cylinder();
    ASSERT_EQ(c.verts.shape()[0], 50);
    ASSERT_EQ(c.faces.shape()[0], 48);
    expectRow(c.verts, 0, {1, 0, 0});
    expectRow(c.verts, 1, {std::cos(std::numbers::pi / 6), -0.5, 0});
    expectRow(c.verts, 48, {0, 0, 0});
    expectRow(c.verts, 49, {0, 0, 1});
    EXPECT_EQ(inwardTriangles(c.verts, c.faces, {0, 0, 0.5}), 0);

    const auto tilted = rova::cylinder({2, 1}, 3, 2, 7, true);
    EXPECT_EQ(inwardTriangles(tilted.verts, tilted.faces, {0, 0, 1.5}), 0);

    const auto cone = rova::cylinder({0.5, 0}, 2);
    for (int j = 12; j < 24; ++j) expectRow(cone.verts, j, {0, 0, 2});

    EXPECT_TRUE(rova::cylinder(2.0).verts.equals(rova::cylinder({2, 2}).verts));

    const auto flat = rova::cylinder({1, 1}, 1, 0, 12);
    EXPECT_EQ(flat.faces.shape()[0], 24);  // no side, two caps on the single ring
    expectRow(flat.verts, 12 * 3 + 1, {0, 0, 1});

    // rows 3, cols 8, offset: ring k turned by k * 22.5 degrees; the top cap uses ring 3.
    const auto twisted = rova::cylinder({1, 1}, 3, 3, 8, true);
    for (int k = 0; k <= 3; ++k) {
        const double a = 2 * std::numbers::pi + k * std::numbers::pi / 8;
        expectRow(twisted.verts, k * 8, {std::cos(a), std::sin(a), static_cast<double>(k)});
    }
    expectRow(twisted.verts, 4 * 8,
              {std::cos(3 * std::numbers::pi / 8), std::sin(3 * std::numbers::pi / 8), 3});
    expectRow(twisted.verts, 5 * 8, {1, 0, 0});
    EXPECT_THROW(rova::cylinder({1, 1}, 1, 1, 0), tavex::ZeroDivisionError);
}

TEST(Generators, BoxPlaneAndConeTables) {
    const auto box = rova::cube(2, 4, 6);
    ASSERT_EQ(box.verts.shape()[0], 36);
    for (int64_t i = 0; i < 36; ++i) {
        const Vec3d p = row3(box.verts, i);
        EXPECT_EQ(std::fabs(p[0]), 1);
        EXPECT_EQ(std::fabs(p[1]), 2);
        EXPECT_EQ(std::fabs(p[2]), 3);
    }
    const auto plane = rova::plane(2, 3);
    for (const rova::TriangleList* t : {&box, &plane}) {
        for (int64_t tri = 0; tri < t->verts.shape()[0] / 3; ++tri) {
            const Vec3d a = row3(t->verts, tri * 3), b = row3(t->verts, tri * 3 + 1),
                        c = row3(t->verts, tri * 3 + 2);
            const Vec3d u{b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const Vec3d n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                          u[0] * w[1] - u[1] * w[0]};
            const Vec3d want = row3(t->normals, tri * 3);
            EXPECT_GT(n[0] * want[0] + n[1] * want[1] + n[2] * want[2], 0) << "triangle " << tri;
        }
    }
    expectRow(plane.verts, 0, {-1, -1.5, 0});
    expectRow(plane.verts, 2, {1, 1.5, 0});

    const auto cone = rova::cone(1, 2);
    ASSERT_EQ(cone.verts.shape()[0], 14);
    ASSERT_EQ(cone.faces.shape()[0], 24);
    expectRow(cone.verts, 12, {0, 0, 2});
    expectRow(cone.verts, 13, {0, 0, 0});
    expectRow(cone.faces, 0, {0, 1, 12});
    expectRow(cone.faces, 1, {0, 13, 1});
    expectRow(cone.faces, 22, {11, 0, 12});
    expectRow(cone.faces, 23, {11, 13, 0});
    const double last = 330 * 3.14159 / 180;  // a few millionths short of 330 degrees
    expectRow(cone.verts, 11, {std::cos(last), std::sin(last), 0}, 1e-7);
    EXPECT_EQ(inwardTriangles(cone.verts, cone.faces, {0, 0, 0.5}), 0);
    for (int slices : {3, 2, 0, -5}) EXPECT_EQ(rova::cone(1, 1, slices).verts.shape()[0], 5);
}

TEST(Generators, VertexNormalsAreAreaWeighted) {
    const NdArray v = arr({5, 3}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 7, 7, 7});
    const NdArray n = rova::vertex_normal(v, arr({2, 3}, {0, 1, 2, 0, 3, 1}));
    expectRow(n, 0, {0, 2 / std::sqrt(5.0), 1 / std::sqrt(5.0)});
    expectRow(n, 2, {0, 0, 1});
    expectRow(n, 3, {0, 1, 0});
    expectRow(n, 4, {0, 0, 0});  // used by no face
    const NdArray quad = rova::vertex_normal(arr({4, 3}, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}),
                                             arr({1, 4}, {0, 1, 2, 3}));
    for (int i = 0; i < 4; ++i) expectRow(quad, i, {0, 0, 1});
    for (int cols : {2, 5}) {
        const NdArray zeros = rova::vertex_normal(v, NdArray(DType::U32, {1, cols}));
        for (std::size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(zeros.at_flat(i), 0);
    }
    EXPECT_THROW(rova::vertex_normal(v, arr({1, 3}, {0, 1, 5})), tavex::IndexError);
}

TEST(Generators, ArrowPoses) {
    struct Case {
        Vec3d start, end;
        Vec3d T, B, D;
        double length;
    };
    for (const Case& c : {Case{{0, 0, 0}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 2},
                          Case{{1, 1, 1}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0},
                          Case{{0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {0, 0, -1}, 2},
                          Case{{0, 0, 0}, {3, 0, 0}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}, 3}}) {
        const auto [poses, lengths] =
            rova::direction_matrixs(arr({3}, {c.start[0], c.start[1], c.start[2]}),
                                    arr({3}, {c.end[0], c.end[1], c.end[2]}));
        const NdArray blocks = poses.reshape({4, 4});
        expectRow(blocks, 0, {c.T[0], c.T[1], c.T[2], 0});
        expectRow(blocks, 1, {c.B[0], c.B[1], c.B[2], 0});
        expectRow(blocks, 2, {c.D[0], c.D[1], c.D[2], 0});
        expectRow(blocks, 3, {c.end[0], c.end[1], c.end[2], 1});
        EXPECT_NEAR(lengths.at_flat(0), c.length, 1e-12);
    }
    // Right-handed (T x B = D) for any direction; one start broadcast over several ends.
    const NdArray ends = arr({3, 3}, {0.3, -0.8, 0.2, -0.5, 0.1, -0.9, 0.7, 0.7, 0.1});
    const auto [poses, lengths] = rova::direction_matrixs(arr({3}, {0, 0, 0}), ends);
    ASSERT_EQ(poses.shape(), (std::vector<int64_t>{3, 4, 4}));
    for (int64_t i = 0; i < 3; ++i) {
        const NdArray b = poses.reshape({12, 4});
        const Vec3d T = {b.at_flat(i * 16), b.at_flat(i * 16 + 1), b.at_flat(i * 16 + 2)};
        const Vec3d B = {b.at_flat(i * 16 + 4), b.at_flat(i * 16 + 5), b.at_flat(i * 16 + 6)};
        const Vec3d D = {b.at_flat(i * 16 + 8), b.at_flat(i * 16 + 9), b.at_flat(i * 16 + 10)};
        const Vec3d e = row3(ends, i);
        const double len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        EXPECT_NEAR(lengths.at_flat(static_cast<std::size_t>(i)), len, 1e-12);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(D[static_cast<std::size_t>(k)], e[static_cast<std::size_t>(k)] / len, 1e-6);
        EXPECT_NEAR(T[1] * B[2] - T[2] * B[1], D[0], 1e-5);
        EXPECT_NEAR(T[2] * B[0] - T[0] * B[2], D[1], 1e-5);
        EXPECT_NEAR(T[0] * B[1] - T[1] * B[0], D[2], 1e-5);
    }
    EXPECT_THROW(rova::direction_matrixs(arr({3}, {0, 0, 0}), ends, false), tavex::ValueError);
}

TEST(MaterialRecord, FormsDefaultsAndText) {
    EXPECT_EQ(rova::Material().repr(),
              "Material(ambient=Vec3(0.4, 0.4, 0.4), diffuse=Vec3(1, 1, 1), specular=Vec3(0.2, "
              "0.2, 0.2), "
              "shininess=10.0, opacity=1.0)");
    const auto fromDict = rova::Material::fromDict({}, "models");
    EXPECT_EQ(fromDict->repr(), rova::Material().repr());
    EXPECT_EQ(*fromDict->directory, "models");
    EXPECT_TRUE(fromDict->texture_paths.empty());
    const rova::Material rgba({.ambient = {0.1, 0.2, 0.3, 0.4}, .diffuse = {0.7}});
    EXPECT_EQ(rgba.ambient.repr(), "Vec3(0.1, 0.2, 0.3)");
    EXPECT_EQ(rgba.diffuse.repr(), "Vec3(0.7, 0, 0)");
}

// Texture lists are values: copies share their entries until one is written, and a write through
// one copy, or through a reference it handed out before it was copied again, shows in no other.
TEST(MaterialRecord, TexturePathsAreValuesWhoseCopiesShareTheirEntries) {
    using Entries = rova::TexturePaths::Entries;
    const rova::TexturePaths original{{1, {"a.png"}}, {std::string("tex_height"), {"h.png"}}};
    rova::TexturePaths copy = original;
    EXPECT_EQ(&std::as_const(copy)[0], &original[0]);  // one list
    copy[0].second[0] = "b.png";
    copy.push_back({2, {"s.png"}});
    EXPECT_EQ(original,
              rova::TexturePaths(Entries{{1, {"a.png"}}, {std::string("tex_height"), {"h.png"}}}));
    EXPECT_EQ(copy, rova::TexturePaths(Entries{
                        {1, {"b.png"}}, {std::string("tex_height"), {"h.png"}}, {2, {"s.png"}}}));
    // A reference handed out, then a copy: the reference writes its own list only.
    rova::TexturePaths::Entry& entry = copy[1];
    const rova::TexturePaths later = copy;
    entry.second.push_back("h2.png");
    EXPECT_EQ(later[1].second, std::vector<rova::TexturePath>{"h.png"});
    EXPECT_EQ(copy[1].second, (std::vector<rova::TexturePath>{"h.png", "h2.png"}));
    // Two materials made from one dictionary: a change to one's textures is its own.
    const rova::MaterialDict dict{.TEXTURES = original};
    const auto a = rova::Material::fromDict(dict), b = rova::Material::fromDict(dict);
    a->texture_paths.clear();
    EXPECT_TRUE(a->texture_paths.empty());
    EXPECT_EQ(b->texture_paths, original);
}

// A texture path reads as the std::string a material's texture list held before: it streams,
// formats and converts as its text, has its size, and compares with text of every kind.
TEST(MaterialRecord, ATexturePathReadsAsItsText) {
    const rova::TexturePath path("tex/a.png"), none;
    std::ostringstream out;
    out << path << "|" << none << "|";
    EXPECT_EQ(out.str(), "tex/a.png||");
    EXPECT_EQ(fmt::format("{}/{}", "dir", path), "dir/tex/a.png");
    EXPECT_EQ(path.size(), 9u);
    EXPECT_EQ(path.length(), 9u);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_STREQ(path.c_str(), "tex/a.png");
    EXPECT_EQ(std::string(path.begin(), path.end()), "tex/a.png");
    const std::string text = path;
    EXPECT_EQ(text, "tex/a.png");
    EXPECT_EQ(std::filesystem::path(path).filename(), "a.png");
    EXPECT_EQ(std::filesystem::path("dir") / path, "dir/tex/a.png");
    EXPECT_EQ(path + ".bak", "tex/a.png.bak");
    EXPECT_EQ("dir/" + path, "dir/tex/a.png");
    EXPECT_TRUE(path == "tex/a.png" && "tex/a.png" == path);
    EXPECT_TRUE(path == std::string("tex/a.png") && std::string_view("tex/a.png") == path);
    EXPECT_TRUE(path != "tex/b.png" && std::string("tex/b.png") != path);
    EXPECT_TRUE(path < "tex/b.png" && path > std::string("tex/") && "tex/b.png" > path);
    EXPECT_TRUE(none < path && none == "");
}

// Copies of a texture list on other threads, each read there: once the others have let theirs go
// the owner writes in place, after their reads (as ThreadSanitizer checks); while they hold them,
// the owner's write lands in a copy of its own, and the reads there see the list as it was.
TEST(MaterialRecord, TexturePathsCopiedToOtherThreadsAreReadThereUnchanged) {
    // Each reader reads its copy and lets it go, then says so with a relaxed flag, which orders
    // nothing: the owner then finds itself the only holder and writes in place, and only the
    // acquire of that finding orders its write after their reads (as a thread sanitizer sees).
    for (int round = 0; round < 200; ++round) {
        rova::TexturePaths mine{{1, {"a.png"}}};
        const void* block = &std::as_const(mine)[0];
        std::atomic<int> unchanged{0}, done{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([copy = std::optional<rova::TexturePaths>(std::as_const(mine)),
                                  &unchanged, &done]() mutable {
                const auto& entries = std::as_const(*copy);
                if (entries.size() == 1 && entries[0].second.size() == 1 &&
                    entries[0].second[0] == "a.png")
                    unchanged.fetch_add(1, std::memory_order_relaxed);
                copy.reset();
                done.fetch_add(1, std::memory_order_relaxed);
            });
        while (done.load(std::memory_order_relaxed) < 4) std::this_thread::yield();
        mine[0].second.push_back("b.png");
        EXPECT_EQ(&std::as_const(mine)[0], block);  // written in place: the only holder
        for (auto& r : readers) r.join();
        EXPECT_EQ(unchanged, 4);
        EXPECT_EQ(mine[0].second, (std::vector<rova::TexturePath>{"a.png", "b.png"}));
    }
    // Readers that hold their copies while the owner writes, and read them before, during and
    // after the write: the write copies the list first (into a block of its own), and every
    // reader reads the list as it was, in the block they share.
    for (int round = 0; round < 200; ++round) {
        rova::TexturePaths mine{{1, {"a.png"}}};
        const void* block = &std::as_const(mine)[0];
        std::atomic<int> holding{0}, unchanged{0};
        std::atomic<bool> written{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back(
                [copy = std::as_const(mine), block, &holding, &unchanged, &written] {
                    const auto same = [&] {
                        const auto& entries = std::as_const(copy);
                        return &entries[0] == block && entries.size() == 1 &&
                               entries[0].second == std::vector<rova::TexturePath>{"a.png"};
                    };
                    bool all = same();
                    holding.fetch_add(1, std::memory_order_release);
                    while (!written.load(std::memory_order_acquire)) all = same() && all;
                    if (all && same()) unchanged.fetch_add(1, std::memory_order_relaxed);
                });
        while (holding.load(std::memory_order_acquire) < 4) std::this_thread::yield();
        mine[0].second.push_back("b.png");
        written.store(true, std::memory_order_release);
        EXPECT_NE(&std::as_const(mine)[0], block);  // copied: the others hold the block
        for (auto& r : readers) r.join();
        EXPECT_EQ(unchanged, 4);
        EXPECT_EQ(mine[0].second, (std::vector<rova::TexturePath>{"a.png", "b.png"}));
    }
}

TEST(MaterialRecord, TexturesLoadUnderTheirFolderOnly) {
    tavex::testing::TempDir dir;
    std::filesystem::create_directories(dir / "model");
    cv::imwrite((dir / "model/a.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, 255)));
    cv::imwrite((dir / "model/s.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 255, 0)));
    cv::imwrite((dir / "outside.png").string(), cv::Mat(2, 2, CV_8UC3));
    auto material = rova::Material::fromDict(
        {.TEXTURES =
             rova::TexturePaths{{1, {"a.png", "s.png"}},
                                {std::string("tex_specular"), {"s.png"}},
                                {3, {"../outside.png"}},
                                {std::string("tex_diffuse"), {(dir / "outside.png").string()}}}},
        dir / "model");
    std::string warned;
    auto old = tavex::set_warn_sink(
        [&](std::string_view, std::string_view text) { warned += std::string(text) + "\n"; });
    material->load_textures();
    tavex::set_warn_sink(old);
    ASSERT_EQ(material->textures.size(), 2u);
    EXPECT_EQ(*material->textures[0]->type(), "tex_diffuse");
    EXPECT_EQ(std::filesystem::path(material->textures[0]->path()).filename(), "a.png");
    EXPECT_EQ(*material->textures[1]->type(), "tex_specular");
    EXPECT_NE(warned.find("../outside.png"), std::string::npos);
    EXPECT_NE(warned.find((dir / "outside.png").string()), std::string::npos);
    material->load_textures();
    EXPECT_EQ(material->textures.size(), 4u);  // a second call loads everything again

    auto nowhere = rova::Material::fromDict({.TEXTURES = rova::TexturePaths{{1, {"a.png"}}}});
    EXPECT_THROW(nowhere->load_textures(), tavex::TypeError);
}

// A texture file that cannot be read fails load_textures with the image reader's own error (type
// and text), without a warning; the texture before it stays loaded, the one after is not read.
// A Windows-style "tex\\b.png" is read as tex/b.png.
TEST(MaterialRecord, UnreadableTexturesRaiseTheReadersError) {
    tavex::testing::TempDir dir;
    std::filesystem::create_directories(dir / "tex");
    cv::imwrite((dir / "tex/b.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 255, 0)));
    tavex::testing::write_bytes(dir / "text.png", "not a picture");
    tavex::testing::write_bytes(dir / "bomb.png", tavex::testing::png_declaring(100000, 100000));
    tavex::testing::FifoTrap fifo(dir / "pipe.png");

    for (const char* bad : {"missing.png", "text.png", "bomb.png", "pipe.png"}) {
        // What the image reader itself says about the file.
        std::string reader_type, reader_text;
        try {
            rova::Texture2D direct((dir / bad).string());
            ADD_FAILURE() << bad << " was read";
        } catch (const std::exception& e) {
            reader_type = typeid(e).name();
            reader_text = e.what();
        }
        auto material = rova::Material::fromDict(
            {.TEXTURES =
                 rova::TexturePaths{
                     {std::string("tex_diffuse"), {"tex\\b.png"}}, {2, {bad}}, {3, {"tex/b.png"}}}},
            dir.path());
        std::vector<std::string> warned;
        auto old = tavex::set_warn_sink(
            [&](std::string_view, std::string_view text) { warned.emplace_back(text); });
        try {
            material->load_textures();
            ADD_FAILURE() << bad << ": load_textures returned";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e).name(), reader_type) << bad;
            EXPECT_EQ(std::string(e.what()), reader_text) << bad;
        }
        tavex::set_warn_sink(old);
        EXPECT_TRUE(warned.empty()) << bad << ": " << warned.front();
        ASSERT_EQ(material->textures.size(), 1u) << bad;
        EXPECT_EQ(*material->textures[0]->type(), "tex_diffuse");
        EXPECT_EQ(material->textures[0]->img()->at_flat(1), 255);  // green
    }
    EXPECT_FALSE(fifo.released());
}

TEST(MeshRecord, InputArraysBecomeBlocks) {
    // Ragged faces keep those with one index per corner of the mode.
    const rova::Mesh tris(
        {.vertexes = NdArray(DType::F32, {9, 3}),
         .indices = std::vector<std::vector<int64_t>>{{0, 1, 2}, {3}, {4, 5}, {6, 7, 8}}});
    EXPECT_TRUE(
        tris._indices->data().equals(NdArray::from_vector<uint32_t>({2, 3}, {0, 1, 2, 6, 7, 8})));
    const rova::Mesh quads(
        {.vertexes = NdArray(DType::F32, {11, 3}),
         .indices = std::vector<std::vector<int64_t>>{{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10}},
         .mode = 0x0007});
    EXPECT_EQ(quads._indices_layout, 4);
    EXPECT_TRUE(quads._indices->data().equals(
        NdArray::from_vector<uint32_t>({2, 4}, {0, 1, 2, 3, 7, 8, 9, 10})));
    EXPECT_THROW(rova::Mesh({.mode = 0x0001}), tavex::KeyError);

    // Normals: computed from the faces, given ones kept, none without calc_normals.
    const NdArray v = arr({3, 3}, {0, 0, 0, 1, 0, 0, 0, 1, 0});
    const NdArray f = arr({1, 3}, {0, 1, 2});
    const rova::Mesh computed({.vertexes = v, .indices = f});
    expectRow(computed._normals->data(), 1, {0, 0, 1});
    const rova::Mesh given(
        {.vertexes = v, .indices = f, .normals = arr({3, 3}, {1, 0, 0, 1, 0, 0, 1, 0, 0})});
    expectRow(given._normals->data(), 1, {1, 0, 0});
    const rova::Mesh none({.vertexes = v, .indices = f, .calc_normals = false});
    EXPECT_EQ(none._normals->count(), 0);

    // Texture coordinates keep (u, v); scale multiplies the positions only.
    rova::Mesh textured({.vertexes = v,
                         .texcoords = arr({3, 3}, {0.1, 0.2, 9, 0.3, 0.4, 9, 0.5, 0.6, 9}),
                         .normals = v});
    expectRow(textured._texcoords->data(), 2, {0.5, 0.6});
    textured.scale({1, 1, -1});
    textured.scale(2);
    expectRow(textured._vertexes->data(), 1, {2, 0, 0});
    expectRow(textured._vertexes->data(), 2, {0, 2, 0});
    expectRow(textured._normals->data(), 1, {1, 0, 0});
    rova::Mesh z({.vertexes = arr({1, 3}, {1, 2, 3})});
    z.scale({1, 1, -1});
    expectRow(z._vertexes->data(), 0, {1, 2, -3});

    // Arrays given up are held as they are, not copied; an array the caller still holds is
    // copied, and stays the caller's.
    NdArray positions = arr({3, 3}, {0, 0, 0, 1, 0, 0, 0, 1, 0}).astype(DType::F32);
    NdArray faces = NdArray::from_vector<uint32_t>({1, 3}, {0, 1, 2});
    const void* const kept[] = {positions.data(), faces.data()};
    rova::Mesh taken({.vertexes = std::move(positions), .indices = std::move(faces)});
    EXPECT_EQ(taken._vertexes->data().data(), kept[0]);
    EXPECT_EQ(taken._indices->data().data(), kept[1]);
    expectRow(taken._normals->data(), 2, {0, 0, 1});
    const NdArray mine = v.astype(DType::F32);
    rova::Mesh shared({.vertexes = mine, .indices = f});
    EXPECT_NE(shared._vertexes->data().data(), mine.data());
    shared.scale(3);
    expectRow(mine, 1, {1, 0, 0});
    expectRow(shared._vertexes->data(), 1, {3, 0, 0});
}
