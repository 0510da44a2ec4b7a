// The demo viewer's data setters against a stand-in sensor item that records what it is given:
// units, the pixel-to-gel mapping, the force threshold and colours, the keel's z rule, the ring
// of nodes left out, and the caller's arrays left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "halo/widgets/dataSetters.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace {

using tavex::DType;
using tavex::NdArray;
using tavex::SensorItemPort;

class FakeItem : public SensorItemPort {
public:
    explicit FakeItem(Kind kind) : kind_(kind) {}
    Kind kind() const override { return kind_; }
    std::shared_ptr<rova::GLGraphicsItem> item() const override { return nullptr; }
    void set_depth(const cv::Mat& depth) override { depth_ = depth; }
    void set_3d_marker(const NdArray& marker) override { marker_ = marker.astype(DType::F64); }
    void set_3d_arrow(const NdArray& start_pos, const NdArray& end_pos,
                      const std::optional<NdArray>& color) override {
        start_ = start_pos.astype(DType::F64);
        end_ = end_pos.astype(DType::F64);
        color_ = color ? std::optional(color->astype(DType::F64)) : std::nullopt;
    }
    void set_force(const cv::Vec3d& force, const cv::Vec3d& torque) override {
        force_ = force;
        torque_ = torque;
    }
    NdArray get_3d_marker(const NdArray& grid) const override {
        asked_grid_ = grid.astype(DType::F64);
        // One point per position, recognisable: (u, v, 7).
        const auto n = static_cast<int64_t>(grid.size() / 2);
        NdArray out(DType::F32, {n, 3});
        for (int64_t i = 0; i < n; ++i) {
            out.ptr<float>()[3 * i] = static_cast<float>(asked_grid_->at_flat(2 * i));
            out.ptr<float>()[3 * i + 1] = static_cast<float>(asked_grid_->at_flat(2 * i + 1));
            out.ptr<float>()[3 * i + 2] = 7;
        }
        return out;
    }
    // Doubles the field, so that the test can tell the prepared field from the raw one.
    NdArray process_force_for_show(const NdArray& force) const override {
        shown_input_ = force.astype(DType::F64);
        NdArray out = force.astype(DType::F32).reshape({35, 20, 3});
        for (std::size_t i = 0; i < out.size(); ++i) out.ptr<float>()[i] *= 2;
        return out;
    }

    Kind kind_;
    cv::Mat depth_;
    std::optional<NdArray> marker_, start_, end_, color_;
    mutable std::optional<NdArray> asked_grid_, shown_input_;
    std::optional<cv::Vec3d> force_, torque_;
};

NdArray f32(std::vector<int64_t> shape, std::vector<float> values) {
    return NdArray::from_vector<float>(std::move(shape), values);
}

NdArray zeros(std::vector<int64_t> shape) { return NdArray(DType::F32, std::move(shape)); }

// Node (r, c) of a rows x cols x 3 array.
double at(const NdArray& a, int64_t cols, int64_t r, int64_t c, int k) {
    return a.at_flat(static_cast<std::size_t>(3 * (r * cols + c) + k));
}

TEST(DemoSetters, MarkersAndMarkerFlowAreDrawnAtATenthOfThePositions) {
    FakeItem item(SensorItemPort::Kind::Halo);
    // A 2 x 3 grid of markers becomes six rows of three.
    const NdArray grid =
        f32({2, 3, 3}, {10, 20, 30, 1, 2, 3, 0, 0, 0, -5, 5, 50, 4, 4, 4, 9, 8, 7});
    tavex::demo::set_marker(item, grid);
    ASSERT_EQ(item.marker_->shape(), (std::vector<int64_t>{6, 3}));
    for (std::size_t i = 0; i < 18; ++i)
        EXPECT_NEAR(item.marker_->at_flat(i), grid.at_flat(i) / 10, 1e-6);

    // Flow from identical positions: zero-length arrows, shapes kept, no colours passed.
    tavex::demo::set_marker_flow(item, grid, grid);
    ASSERT_EQ(item.start_->shape(), grid.shape());
    EXPECT_TRUE(item.start_->equals(*item.end_));
    EXPECT_NEAR(item.start_->at_flat(0), 1.0, 1e-6);
    EXPECT_FALSE(item.color_.has_value());

    EXPECT_THROW(tavex::demo::set_marker(item, f32({4}, {1, 2, 3, 4})), tavex::ValueError);
}

TEST(DemoSetters, UnorderedMarkersAreMirroredAndMappedIntoTheUnitSquare) {
    FakeItem item(SensorItemPort::Kind::Halo);
    const NdArray pixels = f32({3, 2}, {0, 0, 400, 700, 100, 350});
    const NdArray before = pixels.clone();
    tavex::demo::set_marker_unorder(item, pixels);

    // x mirrored (400 - x), then u = 0.03 + 0.94 x / 400, v = 0.003 + 0.93 y / 700.
    const double expected[3][2] = {{0.97, 0.003}, {0.03, 0.933}, {0.03 + 0.94 * 0.75, 0.468}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(item.asked_grid_->at_flat(2 * i), expected[i][0], 1e-12) << i;
        EXPECT_NEAR(item.asked_grid_->at_flat(2 * i + 1), expected[i][1], 1e-12) << i;
    }
    // The item's points are scene units already: drawn as returned, not divided.
    EXPECT_NEAR(item.marker_->at_flat(2), 7.0, 1e-6);
    EXPECT_NEAR(item.marker_->at_flat(0), 0.97, 1e-6);
    EXPECT_TRUE(pixels.equals(before));
}

// A 35 x 20 field of zeros but for three nodes, with rest positions i * 10 + j along x.
struct ForceFixture {
    NdArray force = zeros({35, 20, 3});
    NdArray res = f32({6}, {1, 2, 3, 4, 5, 6});
    NdArray mesh = zeros({35, 20, 3});
    ForceFixture() {
        for (int64_t i = 0; i < 35; ++i) {
            for (int64_t j = 0; j < 20; ++j)
                mesh.ptr<float>()[3 * (i * 20 + j)] = float(i * 10 + j);
        }
        set(5, 5, {0.012f, 0, 0});  // length 0.012: 4 |f| = 0.048, below the 0.05 threshold
        set(6, 6, {0, 0.02f, 0});   // length 0.02: kept
        set(7, 7, {1, 2, 3});
    }
    void set(int64_t r, int64_t c, std::array<float, 3> v) {
        for (int k = 0; k < 3; ++k) force.ptr<float>()[3 * (r * 20 + c) + k] = v[k];
    }
};

TEST(DemoSetters, ForceFlowDrawsThePreparedFieldOnTheInnerNodesColouredByLength) {
    ForceFixture f;
    const NdArray force_before = f.force.clone();
    const NdArray res_before = f.res.clone();
    FakeItem item(SensorItemPort::Kind::Halo);
    tavex::demo::set_force_flow(item, f.force, f.res, f.mesh);

    EXPECT_EQ(*item.force_, cv::Vec3d(1, 2, 3));
    EXPECT_EQ(*item.torque_, cv::Vec3d(4, 5, 6));
    // The field handed to the item's preparation has the small force removed.
    EXPECT_EQ(at(*item.shown_input_, 20, 5, 5, 0), 0.0);
    EXPECT_NEAR(at(*item.shown_input_, 20, 6, 6, 1), 0.02, 1e-7);

    ASSERT_EQ(item.start_->shape(), (std::vector<int64_t>{33, 18, 3}));
    ASSERT_EQ(item.color_->shape(), (std::vector<int64_t>{33, 18, 3}));
    // Inner node (i, j) is node (i + 1, j + 1); starts at a tenth of the rest position.
    EXPECT_NEAR(at(*item.start_, 18, 0, 0, 0), 1.1, 1e-6);
    EXPECT_NEAR(at(*item.start_, 18, 4, 4, 0), 5.5, 1e-6);
    struct Case {
        int64_t r, c;
        cv::Vec3d shift;  // end - start: the prepared (doubled) force
        double colour_value;
    };
    for (const Case& k : {Case{5, 5, {0, 0, 0}, 0.048}, Case{6, 6, {0, 0.04, 0}, 0.08},
                          Case{7, 7, {2, 4, 6}, 4 * std::sqrt(14.0)}, Case{1, 1, {0, 0, 0}, 0}}) {
        const cv::Vec3d colour = tavex::cm::yellow_red(k.colour_value);
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(
                at(*item.end_, 18, k.r - 1, k.c - 1, d) - at(*item.start_, 18, k.r - 1, k.c - 1, d),
                k.shift[d], 1e-6)
                << k.r << "," << d;
            EXPECT_NEAR(at(*item.color_, 18, k.r - 1, k.c - 1, d), colour[d], 1e-6) << k.r;
        }
    }
    EXPECT_TRUE(f.force.equals(force_before));
    EXPECT_TRUE(f.res.equals(res_before));
}

TEST(DemoSetters, KeelForceFlowFlipsAndDoublesZWithoutTheItemsPreparation) {
    ForceFixture f;
    FakeItem item(SensorItemPort::Kind::Keel);
    tavex::demo::set_force_flow(item, f.force, f.res, f.mesh);
    EXPECT_FALSE(item.shown_input_.has_value());
    EXPECT_EQ(*item.torque_, cv::Vec3d(4, 5, 6));
    const double d[3] = {1, 2, -6};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(at(*item.end_, 18, 6, 6, k) - at(*item.start_, 18, 6, 6, k), d[k], 1e-6);
    }
    // The colour still comes from the length of (1, 2, 3): the map's top.
    EXPECT_NEAR(at(*item.color_, 18, 6, 6, 0), tavex::cm::yellow_red(1.0)[0], 1e-6);
}

TEST(DemoSetters, ForceFlowRefusesMismatchedArraysBeforeDrawingArrows) {
    ForceFixture f;
    FakeItem item(SensorItemPort::Kind::Keel);
    EXPECT_THROW(tavex::demo::set_force_flow(item, f.force, f.res, zeros({10, 3})),
                 tavex::ValueError);
    EXPECT_FALSE(item.start_.has_value());
    EXPECT_THROW(tavex::demo::set_force_flow(item, f.force, f32({3}, {1, 2, 3}), f.mesh),
                 tavex::ValueError);
    EXPECT_THROW(tavex::demo::set_force_flow(item, zeros({35, 20, 2}), f.res, f.mesh),
                 tavex::ValueError);
}

}  // namespace
