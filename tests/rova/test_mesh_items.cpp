// Mesh items without a GL context: the instanced item's pose forms and data rules, and the
// circular arrow's geometry (end points and tip directions worked out from the arc).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/MeshData.h"
#include "utils/errors.h"

using rova::GLCircularArrowItem;
using rova::GLInstancedMeshItem;
using rova::InstancePoses;
using rova::Matrix4x4;
using tavex::NdArray;

namespace {

// Each call builds a fresh Mesh, so tests that create several items never collide on the
// one-item-per-mesh rule checked below.
std::shared_ptr<rova::Mesh> ballMesh() {
    const auto s = rova::sphere(0.1, 4, 4);
    return std::make_shared<rova::Mesh>(rova::MeshOptions{.vertexes = s.verts, .indices = s.faces});
}

// Values are given flat and laid out in `shape`; their count should equal the product of the
// shape's sizes.
NdArray f64(std::vector<int64_t> shape, std::vector<double> v) {
    return NdArray::from_vector<double>(std::move(shape), v);
}

// Reads row i of a contiguous n×3 array through flat indices 3i..3i+2. For example, i = 2 reads
// flat 6, 7 and 8.
rova::Vec3d row(const NdArray& a, int64_t i) {
    return {a.at_flat(static_cast<std::size_t>(3 * i)),
            a.at_flat(static_cast<std::size_t>(3 * i + 1)),
            a.at_flat(static_cast<std::size_t>(3 * i + 2))};
}

// The component index goes into the failure message, so a miss names the axis.
void expectNear(const rova::Vec3d& got, const rova::Vec3d& want, double tol = 1e-5) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

}  // namespace

TEST(InstancedMeshItem, PoseFormsGiveOneRowOfSixteenPerInstance) {
    const Matrix4x4 moved = Matrix4x4::fromTranslation(1, 2, 3);
    struct Case {
        const char* name;
        InstancePoses pose;
        int64_t instances;
    };
    // A single matrix or 3-vector counts as one instance, n×3 as n, and F32 n×4×4 as n. The empty
    // forms still give a (0, 16) array rather than nothing.
    const std::vector<Case> cases = {
        {"matrix", moved, 1},
        {"list of matrices", std::vector<Matrix4x4>{moved, Matrix4x4(), moved}, 3},
        {"empty list", std::vector<Matrix4x4>{}, 0},
        {"three values", f64({3}, {1, 2, 3}), 1},
        {"translations", f64({2, 3}, {1, 2, 3, 4, 5, 6}), 2},
        {"no translations", NdArray(tavex::DType::F64, {0, 3}), 0},
        {"GL-ordered blocks", NdArray(tavex::DType::F32, {3, 4, 4}), 3},
    };
    for (const auto& c : cases) {
        // The result is checked for presence before it is dereferenced below.
        const auto rows = GLInstancedMeshItem::_make_pose(c.pose);
        ASSERT_TRUE(rows) << c.name;
        EXPECT_EQ(rows->shape(), (std::vector<int64_t>{c.instances, 16})) << c.name;
        // F64 and F32 inputs alike come out as F32.
        EXPECT_EQ(rows->dtype(), tavex::DType::F32) << c.name;
    }
    // A translation row lands in column 3 (values 12..14 in GL order) and equals the matrix form.
    const auto a = GLInstancedMeshItem::_make_pose(InstancePoses(f64({3}, {1, 2, 3})));
    const auto b = GLInstancedMeshItem::_make_pose(InstancePoses(moved));
    EXPECT_TRUE(a->equals(*b));
    EXPECT_EQ(a->at_flat(12), 1.0);
    EXPECT_EQ(a->at_flat(14), 3.0);
    // The arrow poses are taken as they are: block[c] is column c.
    const auto [poses, lengths] =
        rova::direction_matrixs(f64({3}, {0, 0, 0}), f64({1, 3}, {2, 0, 0}));
    // `lengths` is not needed here; only the 1×4×4 pose block is passed on.
    const auto arrow = GLInstancedMeshItem::_make_pose(InstancePoses(poses));
    // Reshaping the block to 1×16 with no transpose must give the same array, which shows
    // `_make_pose` copies the order as it is.
    EXPECT_TRUE(arrow->equals(poses.reshape({1, 16})));

    // Rejected forms are already-flat 2×16 rows, a lone 4×4 without the instance axis, and a
    // 4-vector. Each must throw ValueError with that exact message; ADD_FAILURE catches
    // acceptance.
    for (const NdArray& bad : {NdArray(tavex::DType::F32, {2, 16}),
                               NdArray(tavex::DType::F32, {4, 4}), f64({4}, {1, 2, 3, 4})}) {
        try {
            GLInstancedMeshItem::_make_pose(InstancePoses(bad));
            ADD_FAILURE() << "accepted a pose of " << bad.ndim() << " dimensions";
        } catch (const tavex::ValueError& e) {
            EXPECT_STREQ(e.what(), "Invalid pose data");
        }
    }
}

TEST(InstancedMeshItem, DataCallsReplaceAppendAndKeepWhatIsNotGiven) {
    auto item = GLInstancedMeshItem::create(ballMesh());
    EXPECT_EQ(item->poses().count(), 0);
    // Two poses but one colour row: colour count is kept apart from pose count.
    item->setData(f64({2, 3}, {0, 0, 0, 1, 1, 1}), f64({3}, {255, 0, 0}));
    EXPECT_EQ(item->poses().count(), 2);
    ASSERT_EQ(item->colors().count(), 1);
    EXPECT_EQ(item->colors().data().at_flat(0), 1.0);  // 0..255 scaled
    EXPECT_EQ(item->colors().data().at_flat(3), 1.0);  // alpha added

    // Omitting the poses keeps the two already set, while the colours are replaced by two rows.
    item->setData(std::nullopt, f64({2, 3}, {0, 1, 0, 0, 0, 1}));  // colours only
    EXPECT_EQ(item->poses().count(), 2);
    EXPECT_EQ(item->colors().count(), 2);
    // Appending a pose leaves the colours alone, so the counts may differ (3 against 2).
    item->addData(f64({3}, {5, 5, 5}));  // poses only, appended
    EXPECT_EQ(item->poses().count(), 3);
    EXPECT_EQ(item->colors().count(), 2);

    // A bad pose: the colour part of the call stays applied, the poses stay as they were.
    EXPECT_THROW(item->setData(NdArray(tavex::DType::F32, {1, 16}), f64({3}, {0, 0, 1})),
                 tavex::ValueError);
    EXPECT_EQ(item->poses().count(), 3);
    EXPECT_EQ(item->colors().count(), 1);

    // Opacity goes into the alpha column of the colour rows; after the failed call above there is
    // one row.
    item->setOpacity(0.25);
    EXPECT_EQ(item->colors().data().at_flat(3), 0.25);
    auto plain = GLInstancedMeshItem::create(ballMesh());
    // An item that was never given colours has no alpha to write, so it throws IndexError.
    EXPECT_THROW(plain->setOpacity(0.5), tavex::IndexError);

    // An empty matrix list clears the poses to zero instances.
    item->setData(std::vector<Matrix4x4>{});
    EXPECT_EQ(item->poses().count(), 0);
}

TEST(InstancedMeshItem, AMeshCarriesOneInstancedItem) {
    auto mesh = ballMesh();
    auto first = GLInstancedMeshItem::create(mesh);
    // The mesh already carries `first`, so a second item on it is refused.
    EXPECT_THROW(GLInstancedMeshItem::create(mesh), tavex::ValueError);
    first.reset();  // released with its item
    EXPECT_NO_THROW(GLInstancedMeshItem::create(mesh));
}

TEST(InstancedMeshItem, DataFromAnotherThreadWhileReading) {
    // A colour is given at creation so setOpacity has an alpha row to write; without it the loop
    // below would throw IndexError.
    auto item = GLInstancedMeshItem::create(ballMesh(), {.color = f64({3}, {1, 0, 0})});
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) item->addData(f64({3}, {double(i), 0, 0}));
    });
    for (int i = 0; i < 200; ++i) item->setOpacity(0.5 + 0.001 * i);  // takes the same lock
    writer.join();
    // All 200 appends must survive the concurrent opacity writes.
    EXPECT_EQ(item->poses().count(), 200);
}

// ---------------------------------------------------------------------------------------------

TEST(CircularArrowItem, DefaultsAreAFullTurnPointingAlongZ) {
    auto arrow = GLCircularArrowItem::create();
    const NdArray v = arrow->_mesh->_vertexes->data();
    // The tube's vertices come first, then the tip's rows from n_cyli() on.
    EXPECT_EQ(v.shape()[0], 244);
    EXPECT_EQ(arrow->_mesh->_indices->data().shape(), (std::vector<int64_t>{440, 3}));
    EXPECT_EQ(arrow->_mesh->_normals->count(), 244);
    // Ring 0 of the tube: a circle of radius 0.1 about (0, 1, 0) in the plane z = 0.
    for (int i = 0; i < 10; ++i) {
        // The first ten vertices form ring 0. Its distance from (0, 1, 0) in the xy plane must be
        // the tube radius.
        const auto p = row(v, i);
        EXPECT_NEAR(p[2], 0.0, 1e-6);
        EXPECT_NEAR(std::hypot(p[0], p[1] - 1.0), 0.1, 1e-6);
    }
    const auto& m = *arrow->_mesh->_material;
    EXPECT_NEAR(m.diffuse.x(), 0.36, 1e-6);
    EXPECT_NEAR(m.ambient.y(), 0.08, 1e-6);
    EXPECT_NEAR(m.specular.z(), 0.04, 1e-6);
}

TEST(CircularArrowItem, TipSitsAtTheArcEndAndPointsOnward) {
    // Template rows of the tip: base ring 0..9, apex 10, base centre 11; base radius 2r, height
    // 1.5r along the arc's tangent (0, -sin t, cos t).
    struct Case {
        double length;
        rova::Vec3d centre, direction;
    };
    // The cases fit an arc end at (0, cos t, sin t) with t = 2π·length. For 0.25, t = π/2 gives
    // centre (0, 0, 1) and tangent (0, −1, 0). Lengths 2 and −1 land where 1 does.
    const std::vector<Case> cases = {
        {1.0, {0, 1, 0}, {0, 0, 1}}, {0.25, {0, 0, 1}, {0, -1, 0}}, {0.5, {0, -1, 0}, {0, 0, -1}},
        {2.0, {0, 1, 0}, {0, 0, 1}}, {-1.0, {0, 1, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto arrow = GLCircularArrowItem::create({.length = c.length});
        const NdArray v = arrow->_mesh->_vertexes->data();
        // Tip rows start right after the n_cyli() tube vertices.
        const int64_t tip = arrow->n_cyli();
        expectNear(row(v, tip + 11), c.centre);
        const auto apex = row(v, tip + 10);
        // With the default radius 0.1, the apex sits 1.5·0.1 = 0.15 along the tangent from the
        // base centre.
        expectNear(apex, {c.centre[0] + 0.15 * c.direction[0], c.centre[1] + 0.15 * c.direction[1],
                          c.centre[2] + 0.15 * c.direction[2]});
        // Base radius 2·0.1 = 0.2.
        const auto ring = row(v, tip);  // on the base circle of radius 0.2
        EXPECT_NEAR(std::hypot(ring[0] - c.centre[0], ring[1] - c.centre[1], ring[2] - c.centre[2]),
                    0.2, 1e-5);
    }
}

TEST(CircularArrowItem, PartialUpdates) {
    auto arrow = GLCircularArrowItem::create({.length = 0.25});
    // Snapshots taken with clone give fixed references to compare against after each update.
    const NdArray before = arrow->_mesh->_vertexes->data().clone();
    const NdArray normals = arrow->_mesh->_normals->data().clone();

    arrow->setData(std::nullopt, std::vector<double>{1, 0, 0});  // colour only
    EXPECT_TRUE(arrow->_mesh->_vertexes->data().equals(before));
    EXPECT_NEAR(arrow->_mesh->_material->diffuse.x(), 0.6, 1e-6);
    EXPECT_NEAR(arrow->_mesh->_material->ambient.x(), 0.4, 1e-6);
    // A colour of two components is refused.
    EXPECT_THROW(arrow->setData(std::nullopt, std::vector<double>{1, 0}), tavex::ValueError);

    arrow->setData(std::nullopt, std::nullopt, 0.0);  // a zero radius is ignored: no rebuild
    EXPECT_TRUE(arrow->_mesh->_vertexes->data().equals(before));

    arrow->setData(std::nullopt, std::nullopt, 0.05);  // thinner tube and tip, same normals
    const NdArray v = arrow->_mesh->_vertexes->data();
    const int64_t tip = arrow->n_cyli();
    // For length 0.25, the base centre is (0, 0, 1) and the tangent is (0, −1, 0); the apex lies
    // 1.5·0.05 = 0.075 along it.
    expectNear(row(v, tip + 10), {0, -0.075, 1});
    // Only the radius changed, so the normals are kept as they were.
    EXPECT_TRUE(arrow->_mesh->_normals->data().equals(normals));

    auto flat = GLCircularArrowItem::create({.length = 0});  // no normals until a real length
    EXPECT_EQ(flat->_mesh->_normals->count(), 0);
    // With length 0 the tip's base centre stays at the arc start (0, 1, 0).
    expectNear(row(flat->_mesh->_vertexes->data(), flat->n_cyli() + 11), {0, 1, 0});
    // The first argument is the length; a non-zero one builds the 244 normals.
    flat->setData(0.5);
    EXPECT_EQ(flat->_mesh->_normals->count(), 244);
}
