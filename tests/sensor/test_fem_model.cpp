// Finite-element gel models: loading and checking data files, the generated gel data, the
// displacement and force fields, resultants, and the tip-shaped model.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../support/ctest_env.h"
#include "../support/halo_pad.h"
#include "halo/ellipseGeometry.h"
#include "halo/fem/fem.h"
#include "tavexInfer/markerTracker.h"
#include "utils/archive/npz.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
using namespace tavex::fem;
using tavex::DType;
using tavex::NdArray;

namespace {

// Root of the package data, resolved through the CTest environment variable TAVEX_PACKAGE_DIR;
// every data file these tests load is a path below it.
fs::path package_dir() { return tavex::testing::ctest_path("TAVEX_PACKAGE_DIR"); }

// Marker-frame size as (width, height): pixel u runs 0..399 and v runs 0..699, which is why the
// top grid's corner nodes sit at (0, 0) and (399, 699).
const cv::Size kFrame(400, 700);

// The rest marker lattice used by every model here: 26 rows by 14 columns of integer pixel pairs,
// its first marker at (46, 48).
cv::Mat rest_lattice() { return tavex::FlowTracker("Halo", kFrame).grid_init(); }

// convertTo keeps the channel count, so the integer two-channel lattice becomes CV_32FC2, the only
// lattice type get_marker_flow accepts; a CV_64FC2 lattice is refused with TypeError.
cv::Mat as_float(const cv::Mat& lattice) {
    cv::Mat f;
    lattice.convertTo(f, CV_32F);
    return f;
}

// Largest absolute value over all elements and channels, with an empty matrix read as 0 so that
// "no output" and "all zeros" pass the same checks.
double max_abs(const cv::Mat& m) { return m.empty() ? 0.0 : cv::norm(m, cv::NORM_INF); }

// Built once, on first use, and shared by the tests that call it, so state it keeps (such as
// contact_idx) carries from one test to the next; tests that need a fresh baseline create their
// own model instead.
std::shared_ptr<FemModel> keel() {
    static auto m = FemModel::create("Pellix", rest_lattice(), kFrame, package_dir());
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The generated gel data

TEST(FemData, ConfinedCompressionOfTheGeneratedBlock) {
    const fs::path file = package_dir() / "tavexInterface/guiConfig/m4-ke.npz";
    const auto items = tavex::npz_load(file);
    // First element of the named entry; a missing name records a failure and yields 0 so that the
    // rest of the test still runs.
    auto scalar = [&](const char* name) {
        for (const auto& [n, a] : items)
            if (n == name) return a.at_flat(0);
        ADD_FAILURE() << name;
        return 0.0;
    };
    const double E = scalar("young_modulus"), nu = scalar("poisson_ratio");
    // Confined (oedometric) modulus: the stiffness of a layer that is pressed while it cannot
    // spread sideways. For example, E = 1 and nu = 0.25 give 0.75 / (1.25 * 0.5) = 1.2.
    const double M = E * (1 - nu) / ((1 + nu) * (1 - 2 * nu));

    const FemData d = FemModel::read_data(file, MeshShape{});
    // Bounding box over every node: x and y give the extent of the top face, and z gives the
    // block's thickness.
    double xmin = 1e9, xmax = -1e9, ymin = 1e9, ymax = -1e9, ztop = -1e9, zbot = 1e9;
    for (int k = 0; k < d.node_xyz.rows; ++k) {
        const double* p = d.node_xyz.ptr<double>(k);
        xmin = std::min(xmin, p[0]), xmax = std::max(xmax, p[0]);
        ymin = std::min(ymin, p[1]), ymax = std::max(ymax, p[1]);
        ztop = std::max(ztop, p[2]), zbot = std::min(zbot, p[2]);
    }
    // The top face's area, the block's height and the imposed press depth, all in the node
    // coordinates' units.
    const double area = (xmax - xmin) * (ymax - ymin), h = ztop - zbot, delta = 0.1;

    // Press the whole top face down by delta; the other layers start at rest.
    std::vector<int64_t> top(700);
    // 2100 nodes of three DOFs each; nodes 0..699 are taken to be the top face (35 x 20), and DOF
    // 3k + 2 is node k's z.
    std::vector<double> disp(3 * 2100, 0.0);
    for (int k = 0; k < 700; ++k) top[k] = k, disp[3 * k + 2] = -delta;
    // The third argument true has the solver rebuild its constrained matrix for these nodes before
    // it solves; the result holds one row of three force components per node.
    const auto F = d.solver->solve_force(top, disp, true);
    double fz = 0;
    for (int k = 0; k < 700; ++k) fz += F(k, 2);
    // Uniaxial-strain estimate of the reaction, F = M * A * delta / h; the check that follows
    // accepts the solver's answer within 20% of it.
    const double expected = M * area * delta / h;
    EXPECT_LT(fz, 0);  // the gel pushes back: the pressing force points into it
    EXPECT_NEAR(-fz / expected, 1.0, 0.2) << "reaction " << -fz << " N, confined " << expected;
    // Free nodes carry (next to) no load.
    double free_load = 0;
    // Only nodes 700..1399 are summed here; nodes from 1400 onward are not checked.
    for (int k = 700; k < 1400; ++k) free_load += F.row(k).norm();
    EXPECT_LT(free_load, 0.01 * std::abs(fz));
}

TEST(FemData, TopSurfacesFaceOutwards) {
    const auto k = keel();
    // On the keel every top normal must be exactly +z, to within 1e-6 in z.
    for (auto it = k->top_normal_axis().begin<cv::Vec3f>();
         it != k->top_normal_axis().end<cv::Vec3f>(); ++it)
        ASSERT_NEAR((*it)[2], 1.0f, 1e-6);
    // Halo: the convex arc, row 0 at its top end, column 0 at y = -10; normals away from the axis.
    namespace pad = tavex::testing::halo_pad;
    const auto h = FemModel::create("Halo", rest_lattice(), kFrame, package_dir());
    // The top grid is 35 rows along the arc, parameter i / 34 from 0 to 1, by 20 columns across
    // it; for example j = 0 gives y = -10 and j = 19 gives y = +10.
    for (int i = 0; i < 35; ++i)
        for (int j = 0; j < 20; ++j) {
            const cv::Vec3d want = pad::point(i / 34.0, 0, -10 + 20 * j / 19.0);
            ASSERT_LT(cv::norm(h->top_xyz().at<cv::Vec3d>(i, j) - want), 1e-9) << i << "," << j;
            const cv::Vec3f n = h->top_normal_axis().at<cv::Vec3f>(i, j);
            // A dot product above 0.99 between unit vectors allows about 8 degrees between the
            // model's normal and the pad's.
            ASSERT_GT(cv::Vec3d(n).dot(pad::normal(i / 34.0)), 0.99) << i << "," << j;
        }
}

// ---------------------------------------------------------------------------------------------
// Loading and checking a data file (a 2 x 2 x 2 node mesh of one element)

namespace {

tavex::NpzEntries tiny_items() {
    // Node (layer l, row i, column j) gets index 4l + 2i + j and position (j, -i, -l): nodes 0..3
    // form the z = 0 layer, and nodes 4..7 lie one unit below it.
    std::vector<double> node;
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                node.insert(node.end(), {double(j), double(-i), double(-l)});
    std::vector<double> data;
    std::vector<int32_t> idx, ptr{0};
    // A 24 x 24 CSR matrix (8 nodes x 3 DOFs): 2 on the diagonal and -0.5 three DOFs away on
    // either side. Within each row the columns are stored as r, r + 3, r - 3, so they are not
    // sorted. The same arrays serve as both the KF_ and MF_ matrices.
    for (int r = 0; r < 24; ++r) {
        data.push_back(2.0), idx.push_back(r);
        if (r + 3 < 24) data.push_back(-0.5), idx.push_back(r + 3);
        if (r >= 3) data.push_back(-0.5), idx.push_back(r - 3);
        // indptr grows by each row's entry count: rows 0..2 and 21..23 hold 2 entries and rows
        // 3..20 hold 3, so nnz = 12 + 54 = 66.
        ptr.push_back(static_cast<int32_t>(data.size()));
    }
    const int64_t nnz = static_cast<int64_t>(data.size());
    tavex::NpzEntries items;
    items.emplace_back("node", NdArray::from_vector<double>({8, 3}, node));
    // The one hexahedron lists its lower layer (4, 5, 7, 6) and then its upper layer (0, 1, 3, 2),
    // each as a loop around the quad; the c3d8_faces checks index into this corner order.
    items.emplace_back("elements", NdArray::from_vector<int64_t>({1, 8}, {4, 5, 7, 6, 0, 1, 3, 2}));
    items.emplace_back("top_nodes", NdArray::from_vector<int64_t>({4}, {0, 1, 2, 3}));
    // One top quad over top-node slots 0, 2, 3, 1, which is a loop around the 2 x 2 top grid.
    items.emplace_back("top_indices", NdArray::from_vector<int64_t>({1, 4}, {0, 2, 3, 1}));
    items.emplace_back("top_vert_indices", NdArray::from_vector<int64_t>({1, 4}, {0, 2, 3, 1}));
    for (const char* p : {"KF_", "MF_"}) {
        const std::string s(p);
        items.emplace_back(s + "data", NdArray::from_vector<double>({nnz}, data));
        items.emplace_back(s + "indices", NdArray::from_vector<int32_t>({nnz}, idx));
        items.emplace_back(s + "indptr", NdArray::from_vector<int32_t>({25}, ptr));
        items.emplace_back(s + "shape", NdArray::from_vector<int64_t>({2}, {24, 24}));
    }
    return items;
}

// Mutable lookup by name. It throws when the name is absent, so a mistyped case fails loudly
// instead of leaving the file unspoiled.
NdArray& entry(tavex::NpzEntries& items, const std::string& name) {
    for (auto& [n, a] : items)
        if (n == name) return a;
    throw std::runtime_error(name);
}

struct TempDir {
    // The fixture directory under the test build tree is created if needed and is never removed;
    // each run overwrites the files it writes.
    fs::path dir = fs::path(TAVEX_TEST_BINARY_DIR) / "fem_fixtures";
    TempDir() { fs::create_directories(dir); }
};

// A 2 x 2 lattice at the frame's corners, one marker per node of the 2 x 2 top grid.
const cv::Mat kTinyLattice = (cv::Mat_<cv::Vec2f>(2, 2) << cv::Vec2f(0, 0), cv::Vec2f(399, 0),
                              cv::Vec2f(0, 699), cv::Vec2f(399, 699));

}  // namespace

TEST(FemModelLoad, ReadsAValidFile) {
    TempDir t;
    const fs::path f = t.dir / "tiny.npz";
    tavex::npz_save(f, tiny_items());
    const auto m = FemModel::make<KeelFemModel>(f, kTinyLattice, kFrame, MeshShape{2, 2, 2});
    EXPECT_EQ(m->top_xyz().size(), cv::Size(2, 2));
    // Element (1, 1) is node 3 at (1, -1, 0): grid rows follow -y and grid columns follow +x.
    EXPECT_EQ(m->top_xyz().at<cv::Vec3d>(1, 1), cv::Vec3d(1, -1, 0));
    // Quad (a, b, c, d) gives the triangles (a, b, c) and (a, c, d).
    const cv::Mat& faces = m->top_local_faces();
    ASSERT_EQ(faces.size(), cv::Size(3, 2));
    // The faces are stored as two rows of three int32 indices local to the top grid.
    EXPECT_EQ(cv::Vec3i(faces.ptr<int32_t>(0)), cv::Vec3i(0, 2, 3));
    EXPECT_EQ(cv::Vec3i(faces.ptr<int32_t>(1)), cv::Vec3i(0, 3, 1));
    // The normals follow that winding: up (+z) on this mesh.
    EXPECT_EQ(m->top_normal_axis().at<cv::Vec3f>(0, 0), cv::Vec3f(0, 0, 1));
    const cv::Mat faces12 = m->c3d8_faces();
    // Twelve triangles, two for each of the hexahedron's six faces, held in one row of Vec3i.
    ASSERT_EQ(faces12.size(), cv::Size(12, 1));
    EXPECT_EQ(faces12.at<cv::Vec3i>(0, 0), cv::Vec3i(4, 6, 7));   // corners 0, 3, 2
    EXPECT_EQ(faces12.at<cv::Vec3i>(0, 11), cv::Vec3i(2, 6, 4));  // corners 7, 3, 0
    EXPECT_EQ(m->mesh_uv_init().at<cv::Vec2f>(1, 1), cv::Vec2f(399, 699));
}

TEST(FemModelLoad, RefusesMalformedFiles) {
    TempDir t;
    struct Case {
        const char* entry;  // named in the error
        std::function<void(tavex::NpzEntries&)> spoil;
    };
    auto set_i64 = [](const char* name, std::vector<int64_t> shape, std::vector<int64_t> v) {
        return [=](tavex::NpzEntries& items) {
            entry(items, name) = NdArray::from_vector<int64_t>(shape, v);
        };
    };
    // Each case breaks one entry. Examples: element index 8 is past the 8 nodes; swapping
    // MF_indptr[3] and [4] turns 6, 9 into 9, 6, which decreases; a KF_ index of 24 is past column
    // 23; KF_shape 24 x 21 does not match the 24 DOFs.
    const std::vector<Case> cases = {
        {"elements", set_i64("elements", {1, 8}, {4, 5, 7, 6, 0, 1, 3, 8})},
        {"elements", set_i64("elements", {1, 8}, {4, 5, 7, 6, 0, 1, 3, -1})},
        {"elements", set_i64("elements", {1, 7}, {4, 5, 7, 6, 0, 1, 3})},
        {"top_nodes", set_i64("top_nodes", {4}, {0, 1, 2, 99})},
        {"top_nodes", set_i64("top_nodes", {3}, {0, 1, 2})},
        {"top_indices", set_i64("top_indices", {1, 4}, {0, 2, 3, 8})},
        {"top_vert_indices", set_i64("top_vert_indices", {1, 4}, {0, 2, 3, 4})},
        {"KF_indices",
         [](tavex::NpzEntries& items) { entry(items, "KF_indices").ptr<int32_t>()[5] = 24; }},
        {"KF_indptr",
         [](tavex::NpzEntries& items) { entry(items, "KF_indptr").ptr<int32_t>()[3] = 1000; }},
        {"MF_indptr",
         [](tavex::NpzEntries& items) {
             std::swap(entry(items, "MF_indptr").ptr<int32_t>()[3],
                       entry(items, "MF_indptr").ptr<int32_t>()[4]);
         }},
        {"KF_shape", set_i64("KF_shape", {2}, {24, 21})},
        {"node",
         [](tavex::NpzEntries& items) {
             entry(items, "node") = NdArray(DType::F64, {7, 3});
         }},
        {"top_nodes",
         [](tavex::NpzEntries& items) { entry(items, "top_nodes") = NdArray(DType::F32, {4}); }},
        {"MF_data",
         [](tavex::NpzEntries& items) {
             std::erase_if(items, [](const auto& e) { return e.first == "MF_data"; });
         }},
    };
    // Each case starts from an untouched copy and rewrites the same file, so at most one fault is
    // present per load.
    for (const auto& c : cases) {
        auto items = tiny_items();
        c.spoil(items);
        const fs::path f = t.dir / "bad.npz";
        tavex::npz_save(f, items);
        try {
            FemModel::make<KeelFemModel>(f, kTinyLattice, kFrame, MeshShape{2, 2, 2});
            ADD_FAILURE() << c.entry << ": accepted";
        } catch (const tavex::DecodeError& e) {
            // The error message must name the faulty entry in double quotes; an exception of any
            // type other than DecodeError escapes and fails the test.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.entry + "\""),
                      std::string::npos)
                << e.what();
        }
    }
    // A missing file is reported as FileNotFoundError, which is kept separate from the DecodeError
    // raised for a file that is present but malformed.
    EXPECT_THROW(FemModel::make<KeelFemModel>(t.dir / "missing.npz", kTinyLattice, kFrame,
                                              MeshShape{2, 2, 2}),
                 tavex::FileNotFoundError);
}

TEST(FemModelLoad, FactoryPicksTheModelByName) {
    const cv::Mat g = rest_lattice();
    const fs::path dir = package_dir();
    // Name matching is exact and case-sensitive: "HaloB" maps to the Halo model, while "halo" and
    // "PellixB" are refused below.
    EXPECT_TRUE(std::dynamic_pointer_cast<HaloFemModel>(FemModel::create("Halo", g, kFrame, dir)));
    EXPECT_TRUE(std::dynamic_pointer_cast<HaloFemModel>(FemModel::create("HaloB", g, kFrame, dir)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<KeelFemModel>(FemModel::create("Pellix", g, kFrame, dir)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<ThimbleFemModel>(FemModel::create("Thimble", g, kFrame, dir)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<ThimbleFemModel>(FemModel::create("XThimble2", g, kFrame)));
    for (const char* bad : {"PellixB", "halo", "Other"}) {
        try {
            FemModel::create(bad, g, kFrame, dir);
            ADD_FAILURE() << bad;
        } catch (const tavex::ValueError& e) {
            // The refusal message is matched exactly, down to the name that was passed.
            EXPECT_EQ(std::string(e.what()), std::string("Not supported sensor type: ") + bad);
        }
    }
    // A missing data file fails construction.
    EXPECT_THROW(FemModel::create("Halo", g, kFrame, "/nonexistent"), tavex::FileNotFoundError);

    // A member of the sensor-type enumeration is matched by its name.
    TempDir t;
    // The registry is built from the names of the empty files in this folder, so each file becomes
    // one member of the sensor-type enumeration.
    const fs::path folder = t.dir / "sensor_types";
    fs::create_directories(folder);
    for (const char* name : {"HaloB", "Pellix", "MiniThimble", "Other"})
        std::ofstream(folder / name);
    const tavex::SensorTypeRegistry types(folder);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<HaloFemModel>(FemModel::create(types.at("HaloB"), g, kFrame)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<KeelFemModel>(FemModel::create(types.at("Pellix"), g, kFrame)));
    EXPECT_TRUE(std::dynamic_pointer_cast<ThimbleFemModel>(
        FemModel::create(types.at("MiniThimble"), g, kFrame)));
    EXPECT_THROW(FemModel::create(types.at("Other"), g, kFrame), tavex::ValueError);
    // "Other" has no FEM model, yet the tracker still builds a lattice for it.
    EXPECT_EQ(tavex::FlowTracker(types.at("Other"), kFrame).grid_init().at<cv::Vec2i>(0, 0),
              cv::Vec2i(46, 48));
}

// ---------------------------------------------------------------------------------------------
// Set-up of the marker side

TEST(FemModelSetup, TopGridAndMarkersInTheMarkerFrame) {
    const auto m = keel();
    const cv::Mat& uv = m->mesh_uv_init();
    // The top grid spans the whole frame: 399 / 19 = 21 px between columns, and 699 / 34 ≈ 20.56
    // px between rows.
    EXPECT_EQ(uv.at<cv::Vec2f>(0, 0), cv::Vec2f(0, 0));
    EXPECT_EQ(uv.at<cv::Vec2f>(34, 19), cv::Vec2f(399, 699));
    EXPECT_EQ(uv.at<cv::Vec2f>(3, 5)[0] - uv.at<cv::Vec2f>(3, 4)[0], 21.0f);
    EXPECT_EQ(m->marker_xyz_init().size(), cv::Size(14, 26));
    // Keel: flat frame, whatever the positions.
    EXPECT_EQ(m->top_u_axis().at<cv::Vec3d>(7, 3), cv::Vec3d(1, 0, 0));
    EXPECT_EQ(m->top_v_axis().at<cv::Vec3d>(34, 19), cv::Vec3d(0, -1, 0));

    // Markers that sit on top nodes get exactly the nodes' positions and axes.
    cv::Mat on_nodes(3, 3, CV_32FC2);
    // Rows 0, 17, 34 and columns 0, 10, 19 take the first, a middle and the last grid positions,
    // so this 3 x 3 lattice lies exactly on top nodes.
    const int rows[] = {0, 17, 34}, cols[] = {0, 10, 19};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            on_nodes.at<cv::Vec2f>(a, b) = uv.at<cv::Vec2f>(rows[a], cols[b]);
    const auto h = FemModel::make<HaloFemModel>(
        package_dir() / "tavexInterface/guiConfig/m4-ha.npz", on_nodes, kFrame);
    // Exact equality: a marker that lies on a node must reproduce that node's position, normal and
    // axes with no interpolation error.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const int i = rows[a], j = cols[b];
            EXPECT_EQ(h->marker_xyz_init().at<cv::Vec3d>(a, b), h->top_xyz().at<cv::Vec3d>(i, j));
            EXPECT_EQ(h->marker_normal_axis().at<cv::Vec3f>(a, b),
                      h->top_normal_axis().at<cv::Vec3f>(i, j));
            EXPECT_EQ(h->marker_u_axis().at<cv::Vec3d>(a, b), h->top_u_axis().at<cv::Vec3d>(i, j));
            EXPECT_EQ(h->marker_v_axis().at<cv::Vec3d>(a, b), h->top_v_axis().at<cv::Vec3d>(i, j));
        }
    // Halo: u along the first step of each row, v along the step to the next row (the last row
    // repeats), both unit vectors.
    const cv::Mat& X = h->top_xyz();
    for (int i = 0; i < 35; ++i)
        for (int j = 0; j < 20; ++j) {
            const cv::Vec3d du = X.at<cv::Vec3d>(i, 1) - X.at<cv::Vec3d>(i, 0);
            // Row 34 has no next row, so it reuses the step from row 33 to row 34.
            const int r = std::min(i, 33);
            const cv::Vec3d dv = X.at<cv::Vec3d>(r + 1, j) - X.at<cv::Vec3d>(r, j);
            const cv::Vec3d u = h->top_u_axis().at<cv::Vec3d>(i, j);
            const cv::Vec3d v = h->top_v_axis().at<cv::Vec3d>(i, j);
            EXPECT_NEAR(cv::norm(u - du / cv::norm(du)), 0.0, 1e-12) << i << "," << j;
            EXPECT_NEAR(cv::norm(v - dv / cv::norm(dv)), 0.0, 1e-12) << i << "," << j;
        }
    // The first step of a row is 20/19 mm long on the generated mesh: the axis is not.
    EXPECT_NEAR(cv::norm(X.at<cv::Vec3d>(0, 1) - X.at<cv::Vec3d>(0, 0)), 20.0 / 19, 1e-12);
    EXPECT_NEAR(cv::norm(h->top_u_axis().at<cv::Vec3d>(0, 0)), 1.0, 1e-12);

    // A lattice whose rows or columns do not ascend is refused.
    cv::Mat bad = as_float(rest_lattice());
    // Swapping two neighbours in row 0 leaves u non-ascending along that row.
    std::swap(bad.at<cv::Vec2f>(0, 3), bad.at<cv::Vec2f>(0, 4));
    EXPECT_THROW(FemModel::make<KeelFemModel>(package_dir() / "tavexInterface/guiConfig/m4-ke.npz",
                                              bad, kFrame),
                 tavex::ValueError);
}

// ---------------------------------------------------------------------------------------------
// Displacement and force

namespace {
// A depth map (marker-frame size) pressed in by `depth_mm` inside a disc.
cv::Mat dimple(cv::Point centre, int radius, float depth_mm, cv::Size size = kFrame) {
    cv::Mat d(size, CV_32F, cv::Scalar(0));
    // A thickness of -1 fills the disc, so every pixel inside carries depth_mm; a negative depth
    // means the gel is pressed in.
    cv::circle(d, centre, radius, cv::Scalar(depth_mm), -1);
    return d;
}
}  // namespace

TEST(FemModelForce, FirstEvaluationSetsTheBaselineThenAPressGivesForce) {
    const auto m = FemModel::create("Pellix", rest_lattice(), kFrame, package_dir());
    const cv::Mat lattice = as_float(rest_lattice());
    const cv::Mat flat(kFrame, CV_32F, cv::Scalar(0));
    const std::array<double, 3> scale{1, 1, 1};

    // Until the first evaluation the model holds no baseline displacement.
    EXPECT_FALSE(m->disp_init().has_value());
    // The first call stores this dimpled field as the baseline and reports zero, whatever the
    // depth map holds.
    auto [f0, n0] = m->get_approx_force(lattice, dimple({200, 350}, 80, -0.5f), scale);
    EXPECT_EQ(max_abs(f0), 0.0);
    EXPECT_EQ(max_abs(n0), 0.0);
    EXPECT_EQ(f0.size(), cv::Size(20, 35));
    EXPECT_EQ(f0.type(), CV_64FC3);
    ASSERT_TRUE(m->disp_init().has_value());
    // Against a baseline taken with a dimple, the flat gel reads as lifted: positive normal force.
    auto [f1, n1] = m->get_approx_force(lattice, flat, scale);
    EXPECT_GT(m->get_force_resultant(f1)[2], 0);

    // Clearing the baseline makes the next evaluation the new zero.
    m->clear_disp_init();
    auto [g0, gn0] = m->get_approx_force(lattice, flat, scale);
    EXPECT_EQ(max_abs(g0), 0.0);
    // A press right of centre: force into the gel (-z), moment about +y by the right-hand rule.
    auto [f, fn] = m->get_approx_force(lattice, dimple({300, 350}, 60, -1.0f), scale);
    const ForceResultant r = m->get_force_resultant(f);
    EXPECT_LT(r[2], 0);
    EXPECT_NEAR(r[0], 0, 1e-12);
    EXPECT_NEAR(r[1], 0, 1e-12);
    EXPECT_GT(r[4], 0);
    // With no tangential motion the whole force is its normal part, so the two fields match
    // element by element.
    EXPECT_TRUE(std::equal(f.begin<cv::Vec3d>(), f.end<cv::Vec3d>(), fn.begin<cv::Vec3d>()));
    // A node pressed by 1 mm along a unit normal carries -0.23 n.
    const int i = 17, j = 14;  // node at u = 294, v ~ 350: inside the disc
    // binary_search requires contact_idx to be sorted ascending; the flat index is row * 20 +
    // column, here 354.
    ASSERT_TRUE(std::binary_search(m->contact_idx()->begin(), m->contact_idx()->end(), i * 20 + j));
    EXPECT_NEAR(fn.at<cv::Vec3d>(i, j)[2], -0.23, 1e-7);
}

TEST(FemModelForce, BaselineIsSharedByMeshFlowAndForce) {
    const auto m = FemModel::create("Pellix", rest_lattice(), kFrame, package_dir());
    const cv::Mat lattice = as_float(rest_lattice());
    const cv::Mat flat(kFrame, CV_32F, cv::Scalar(0));
    // Through get_mesh_flow, the first call sets the baseline that get_approx_force uses later.
    auto [x0, n0] = m->get_mesh_flow(lattice, flat);
    EXPECT_EQ(max_abs(x0), 0.0);

    // Every marker moved by +20 px along u: every node moves 1 mm along the keel's u axis (+x).
    cv::Mat shifted = lattice.clone();
    // A 20 px shift at 0.05 mm per pixel is 1 mm.
    shifted.forEach<cv::Vec2f>([](cv::Vec2f& p, const int*) { p[0] += 20; });
    auto [x, n] = m->get_mesh_flow(shifted, flat);
    for (auto it = x.begin<cv::Vec3d>(); it != x.end<cv::Vec3d>(); ++it) {
        EXPECT_NEAR((*it)[0], 1.0, 1e-4);  // float32 pixel positions
        EXPECT_NEAR((*it)[1], 0.0, 1e-9);
    }
    EXPECT_EQ(max_abs(n), 0.0);
    auto [f, fn] = m->get_approx_force(shifted, flat, {2, 1, 1});
    // With the first scale at 2 and 1 mm of slip, the expected 0.2 per node is 0.1 per millimetre
    // per unit scale.
    EXPECT_NEAR(f.at<cv::Vec3d>(10, 10)[0], 0.2, 1e-6);
    EXPECT_EQ(max_abs(fn), 0.0);
    const ForceResultant r = m->get_force_resultant(f);
    // All 700 top nodes carry the same 0.2 along x, so the resultant's x component is 140.
    EXPECT_NEAR(r[0], 0.2 * 700, 1e-3);
}

TEST(FemModelForce, HaloTangentialFlowIsInMillimetres) {
    // Every marker moved by +20 px along u is 1 mm at 0.05 mm per pixel: every halo node moves
    // 1 mm along its u axis, whatever the mesh spacing, and the force scales with it alone.
    const auto m = FemModel::create("Halo", rest_lattice(), kFrame, package_dir());
    const cv::Mat lattice = as_float(rest_lattice());
    const cv::Mat flat(kFrame, CV_32F, cv::Scalar(0));
    // This call only sets the baseline; its result is discarded.
    m->get_mesh_flow(lattice, flat);
    cv::Mat shifted = lattice.clone();
    shifted.forEach<cv::Vec2f>([](cv::Vec2f& p, const int*) { p[0] += 20; });
    auto [x, n] = m->get_mesh_flow(shifted, flat);
    auto [f, fn] = m->get_approx_force(shifted, flat, {2, 1, 1});
    for (int i = 0; i < x.rows; ++i)
        for (int j = 0; j < x.cols; ++j) {
            const cv::Vec3d u = m->top_u_axis().at<cv::Vec3d>(i, j);
            ASSERT_NEAR(cv::norm(x.at<cv::Vec3d>(i, j) - u), 0.0, 1e-4) << i << "," << j;
            ASSERT_NEAR(cv::norm(f.at<cv::Vec3d>(i, j) - 0.2 * u), 0.0, 1e-5) << i << "," << j;
        }
    EXPECT_EQ(max_abs(n), 0.0);
}

TEST(FemModelForce, DepthSamplingAndContact) {
    const auto m = keel();
    const cv::Mat lattice = as_float(rest_lattice());
    // Half-size depth map whose value encodes its own pixel: depth(r, c) = -(c + 1000 r) / 1e6.
    cv::Mat half(350, 200, CV_64F);
    // Each value encodes its own pixel, so the sampled result shows which pixel was read.
    for (int r = 0; r < 350; ++r)
        for (int c = 0; c < 200; ++c) half.at<double>(r, c) = -(c + 1000.0 * r) / 1e6;
    cv::Mat probe = lattice.clone();
    probe.at<cv::Vec2f>(0, 0) = cv::Vec2f(100, 300);
    const cv::Mat flow = m->get_marker_flow(probe, half);
    EXPECT_EQ(flow.type(), CV_64FC3);
    // Marker pixel (100, 300) reads the half-size map at (50, 150): the coordinates are halved to
    // match the map's size.
    EXPECT_NEAR(flow.at<cv::Vec3d>(0, 0)[2], -(50 + 150000.0) / 1e6, 1e-6);  // column 50, row 150
    // Displacement from the rest marker (46, 48), converted at 0.05 mm per pixel; the v axis
    // points along -y, hence the minus sign.
    EXPECT_NEAR(flow.at<cv::Vec3d>(0, 0)[0], (100 - 46) * 0.05, 1e-6);
    EXPECT_NEAR(flow.at<cv::Vec3d>(0, 0)[1], -(300 - 48) * 0.05, 1e-6);
    // On the rest lattice with a flat gel there is no motion.
    EXPECT_EQ(max_abs(m->get_marker_flow(lattice, cv::Mat(kFrame, CV_32F, cv::Scalar(0)))), 0.0);

    // Contact: strictly below zero. Node (0, 1) sits at pixel (21, 0).
    cv::Mat depth(kFrame, CV_32F, cv::Scalar(0));
    // Row 0, column 21 is the pixel under node (0, 1). Its value is only just below zero, so it
    // shows that contact is decided by the sign.
    depth.at<float>(0, 21) = -0.001f;
    const cv::Mat uvn = m->_get_mesh_disp_uvn(lattice, depth);
    // Flat index 0 * 20 + 1. This overwrites the contact set of the shared keel model.
    EXPECT_EQ(*m->contact_idx(), std::vector<int64_t>{1});
    EXPECT_FLOAT_EQ(static_cast<float>(uvn.at<cv::Vec3d>(0, 1)[2]), -0.001f);

    // The lattice type is checked before its shape, and 26 x 13 is the wrong shape; a 364 x 2
    // single-channel matrix holds the same 26 * 14 markers.
    EXPECT_THROW(m->get_marker_flow(cv::Mat(26, 14, CV_64FC2, cv::Scalar(0, 0)), depth),
                 tavex::TypeError);
    EXPECT_THROW(m->get_marker_flow(cv::Mat(26, 13, CV_32FC2, cv::Scalar(0, 0)), depth),
                 tavex::ValueError);
    EXPECT_NO_THROW(m->get_marker_flow(lattice.reshape(1, 364), depth));  // N x 2 serves too
}

TEST(FemModelForce, MeshForceImposesContactDisplacements) {
    const auto m = FemModel::create("Pellix", rest_lattice(), kFrame, package_dir());
    const cv::Mat lattice = as_float(rest_lattice());
    std::vector<std::string> warnings;
    // The sink joins the warning's category and text with ": ". The previous sink is kept so that
    // it can be put back.
    const auto previous = tavex::set_warn_sink([&](std::string_view c, std::string_view t) {
        warnings.emplace_back(std::string(c) + ": " + std::string(t));
    });
    // Without a baseline there is no contact set, so asking for the mesh force is refused.
    EXPECT_THROW(m->get_mesh_force(cv::Mat(35, 20, CV_64FC3, cv::Scalar::all(0))),
                 tavex::RuntimeError);
    m->get_mesh_flow(lattice, cv::Mat(kFrame, CV_32F, cv::Scalar(0)));
    auto [disp, norm] = m->get_mesh_flow(lattice, dimple({200, 350}, 90, -0.3f));
    const cv::Mat F = m->get_mesh_force(disp);
    // The sink is restored before any ASSERT can return from the test, because the lambda refers
    // to the local vector.
    tavex::set_warn_sink(previous);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "DeprecationWarning: 函数 get_mesh_force 已弃用");
    ASSERT_EQ(F.size(), cv::Size(20, 35));
    double fz = 0;
    for (auto it = F.begin<cv::Vec3d>(); it != F.end<cv::Vec3d>(); ++it) fz += (*it)[2];
    EXPECT_LT(fz, 0);
    EXPECT_GT(std::abs(F.at<cv::Vec3d>(17, 10)[2]), 0.0);
    // Node (0, 0) sits at a frame corner, far from the disc of radius 90 around the centre.
    EXPECT_LT(std::abs(F.at<cv::Vec3d>(0, 0)[2]), 1e-3 * std::abs(fz));  // a free node far away
}

TEST(FemModelForce, Resultants) {
    const auto m = FemModel::create("Halo", rest_lattice(), kFrame, package_dir());
    // The point the Halo model takes moments about; each moment below is 0.3 times (position -
    // centre) x force.
    const cv::Vec3d c(10.9, 0, 28.65);
    cv::Mat force(35, 20, CV_64FC3, cv::Scalar::all(0));
    EXPECT_EQ(m->get_force_resultant(force), (ForceResultant{0, 0, 0, 0, 0, 0}));

    const cv::Vec3d F(0.5, -1, 2);
    force.at<cv::Vec3d>(3, 7) = F;
    ForceResultant r = m->get_force_resultant(force);
    const cv::Vec3d moment = 0.3 * (m->top_xyz().at<cv::Vec3d>(3, 7) - c).cross(F);
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(r[k], F[k]);
        EXPECT_NEAR(r[3 + k], moment[k], 1e-12);
    }
    force.setTo(cv::Scalar(F[0], F[1], F[2]));
    r = m->get_force_resultant(force);
    cv::Vec3d sum(0, 0, 0);
    for (auto it = m->top_xyz().begin<cv::Vec3d>(); it != m->top_xyz().end<cv::Vec3d>(); ++it)
        sum += *it;
    // The cross product is linear, so summing (x_k - c) x F over the 700 nodes gives (sum x_k -
    // 700 c) x F.
    const cv::Vec3d all = 0.3 * (sum - 700 * c).cross(F);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r[k], 700 * F[k], 1e-9);
        EXPECT_NEAR(r[3 + k], all[k], 1e-9);
    }
    // A float32 field of N x 3 reads the same.
    cv::Mat flat32;
    force.reshape(1, 700).convertTo(flat32, CV_32F);
    // 700 rows of (0.5, -1, 2) give a z sum of 700 * 2 = 1400.
    EXPECT_NEAR(m->get_force_resultant(flat32)[2], 1400, 1e-3);
    // A flat field must have 700 * 3 elements; 701 and 2097 are both refused.
    EXPECT_THROW(m->get_force_resultant(cv::Mat(1, 701, CV_64F)), tavex::ValueError);
    EXPECT_THROW(m->get_force_resultant(cv::Mat(1, 699 * 3, CV_64F)), tavex::ValueError);
}

// ---------------------------------------------------------------------------------------------
// The tip-shaped model

TEST(ThimbleModel, TopSurfaceFromTheEllipsoidGel) {
    const auto base = FemModel::create("Thimble", rest_lattice(), kFrame, package_dir());
    auto m = std::dynamic_pointer_cast<ThimbleFemModel>(base);
    ASSERT_TRUE(m);
    // Unlike the other models, the tip model stores its top arrays as float32.
    for (const cv::Mat* a :
         {&m->top_xyz(), &m->top_normal_axis(), &m->top_u_axis(), &m->top_v_axis()}) {
        EXPECT_EQ(a->size(), cv::Size(20, 35));
        EXPECT_EQ(a->type(), CV_32FC3);
    }
    int near_unit = 0;
    for (int i = 0; i < 35; ++i)
        for (int j = 0; j < 20; ++j) {
            EXPECT_NEAR(cv::norm(m->top_u_axis().at<cv::Vec3f>(i, j)), 1.0, 1e-5);
            EXPECT_NEAR(cv::norm(m->top_v_axis().at<cv::Vec3f>(i, j)), 1.0, 1e-5);
            // Bilinear mixtures of unit normals (and of the border at the grid's edge): neither
            // scaled nor renormalised.
            const double n = cv::norm(m->top_normal_axis().at<cv::Vec3f>(i, j));
            EXPECT_GT(n, 0.5);
            EXPECT_LE(n, 1.0 + 1e-6);
            // More than 600 of the 700 normals must be within 1% of unit length.
            near_unit += n > 0.99;
        }
    EXPECT_GT(near_unit, 600);
    // The last column copies the u axis of the column before it, and the last row copies the v
    // axis of the row before it: both axes come from forward steps.
    EXPECT_EQ(m->top_u_axis().at<cv::Vec3f>(5, 19), m->top_u_axis().at<cv::Vec3f>(5, 18));
    EXPECT_EQ(m->top_v_axis().at<cv::Vec3f>(34, 7), m->top_v_axis().at<cv::Vec3f>(33, 7));
    // Millimetres: the gel (b = 1.1, a = 1.8 item units) spans tens of millimetres.
    double maxabs = 0;
    for (auto it = m->top_xyz().begin<cv::Vec3f>(); it != m->top_xyz().end<cv::Vec3f>(); ++it)
        maxabs = std::max(maxabs, cv::norm(*it));
    EXPECT_GT(maxabs, 10.0);
    EXPECT_LT(maxabs, 18.0 + 1e-3);
    // Column 0 comes from the rectifier's last column, next to source column 3 (x near 0).
    EXPECT_LT(m->top_xyz().at<cv::Vec3f>(17, 0)[0], m->top_xyz().at<cv::Vec3f>(17, 19)[0]);

    // The marker lattice has the same 26 x 14 shape as the other models'.
    EXPECT_EQ(m->marker_shape(), std::make_pair(26, 14));
    EXPECT_THROW(m->get_mesh_force(cv::Mat(35, 20, CV_64FC3)), tavex::RuntimeError);
    EXPECT_THROW(m->c3d8_faces(), tavex::RuntimeError);

    // The default source grid is divided by 4; an explicit one is used as given.
    const cv::Mat before = m->top_xyz().clone();
    // Passing the default grid divided by 4 leaves the surface unchanged, which shows that
    // construction used that scaled grid; the undivided grid moves it by more than 0.1. This
    // changes m, so the resultant below uses the new top_xyz.
    m->get_mesh_data(ThimbleFemModel::default_rectify_src_grid() / 4.0);
    EXPECT_EQ(cv::norm(m->top_xyz(), before, cv::NORM_INF), 0.0);
    m->get_mesh_data(ThimbleFemModel::default_rectify_src_grid());
    EXPECT_GT(cv::norm(m->top_xyz(), before, cv::NORM_INF), 0.1);

    // Resultant about (0, 10, 15).
    cv::Mat force(35, 20, CV_64FC3, cv::Scalar::all(0));
    force.at<cv::Vec3d>(2, 2) = cv::Vec3d(0, 0, 1);
    const ForceResultant r = m->get_force_resultant(force);
    // Only the x and y moments are checked; a force along z has no z moment.
    const cv::Vec3d mom = 0.3 * (cv::Vec3d(m->top_xyz().at<cv::Vec3f>(2, 2)) - cv::Vec3d(0, 10, 15))
                                    .cross(cv::Vec3d(0, 0, 1));
    EXPECT_NEAR(r[3], mom[0], 1e-9);
    EXPECT_NEAR(r[4], mom[1], 1e-9);

    // The displacement operations work on it as on the others.
    const cv::Mat lattice = as_float(rest_lattice());
    auto [f0, n0] = m->get_approx_force(lattice, dimple({200, 350}, 60, -1.0f), {1, 1, 1});
    // The first evaluation sets the baseline and returns zero, as for the other models.
    EXPECT_EQ(max_abs(f0), 0.0);
}

TEST(EllipseGeometry, RestVerticesAndOutwardNormals) {
    // A constant 0.1 map of a different size from the 9 x 6 grid; being constant, it gives 0.1
    // however it is resampled.
    const cv::Mat zmap(7, 5, CV_32F, cv::Scalar(0.1f));
    const auto g = tavex::ellipse_rest_geometry({1.1, 1.8}, {0.2, CV_PI / 2}, cv::Size(6, 9), zmap);
    ASSERT_EQ(g.vertices.size(), cv::Size(3, 54));
    ASSERT_EQ(g.normals.size(), cv::Size(3, 54));
    const double b = 1.1, a = 1.8;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 6; ++j) {
            // Theta runs from 0.2 to pi/2 over the 9 rows, and phi from 0 to pi over the 6
            // columns.
            const double th = 0.2 + (CV_PI / 2 - 0.2) * i / 8, ph = CV_PI * j / 5;
            const double D = std::sqrt(a * a * std::sin(th) * std::sin(th) +
                                       b * b * std::cos(th) * std::cos(th));
            // This is the ellipse point (b sin th, a cos th) moved 0.1 along the unit normal (a
            // sin th, b cos th) / D: the result is ((b + a t / D) sin th, (a + b t / D) cos th)
            // with t = 0.1.
            const double rb = b + a * 0.1 / D;
            const cv::Vec3f v(g.vertices.ptr<float>(i * 6 + j));
            EXPECT_NEAR(v[0], -rb * std::sin(th) * std::cos(ph), 1e-5);
            EXPECT_NEAR(v[1], (a + b * 0.1 / D) * std::cos(th), 1e-5);
            EXPECT_NEAR(v[2], rb * std::sin(th) * std::sin(ph), 1e-5);
            // Outward: the normal agrees with the gradient of the ellipsoid's equation.
            const cv::Vec3d grad(v[0] / (b * b), v[1] / (a * a), v[2] / (b * b));
            const cv::Vec3f n(g.normals.ptr<float>(i * 6 + j));
            EXPECT_GT(cv::Vec3d(n).dot(grad / cv::norm(grad)), 0.9) << i << "," << j;
            EXPECT_NEAR(cv::norm(n), 1.0, 1e-5);
        }
    // Called with a one-column grid, equal semi-axes, a theta range starting at 0 and no map, the
    // function refuses with ValueError.
    EXPECT_THROW(tavex::ellipse_rest_geometry({1, 1}, {0, 1}, cv::Size(1, 5)), tavex::ValueError);
}
