// The halo sensor item on the generated stand-in model: its gel sheet is the convex arc of
// ../support/halo_pad.h (in cm) with long edges at y = +-1, so grid points, normals and
// deformations can be checked against that cylinder.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "../support/halo_pad.h"
#include "../support/test_support.h"
#include "halo/GLHaloItem.h"
#include "halo/utils.h"
#include "halo_strip_model.h"
#include "rova/items/Buffer.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace {

using tavex::HaloSensorItem;
using tavex::NdArray;

namespace pad = tavex::testing::halo_pad;
constexpr double kRadius = pad::kRadius / 10;  // cm, the item's unit

std::shared_ptr<HaloSensorItem> make_item(std::array<int, 2> grid = {90, 180}, double sf = 1) {
    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    return HaloSensorItem::create({light}, {.grid_size = grid, .scale_factor = sf});
}

double axis_distance(const float* p) {
    return pad::axis_distance(cv::Vec3d(p[0], p[1], p[2]) * 10) / 10;
}

cv::Mat block_rows(const rova::GLDataBlock& block) {
    const NdArray d = block.data();
    return d.to_mat().reshape(1, static_cast<int>(d.shape()[0])).clone();
}

TEST(HaloSurfaceIndices, CellCountsAndZeroCounts) {
    struct Case {
        int nrow, ncol;
        std::vector<int> want;
    };
    const std::vector<Case> cases{
        {1, 1, {0, 2, 1, 2, 3, 1}},
        {2, 1, {0, 2, 1, 2, 3, 1, 2, 4, 3, 4, 5, 3}},
        {1, 2, {0, 3, 1, 1, 4, 2, 3, 4, 1, 4, 5, 2}},
    };
    for (const auto& c : cases) {
        const cv::Mat got = tavex::halo_items::surface_indices(c.nrow, c.ncol);
        ASSERT_EQ(got.type(), CV_32S);
        ASSERT_EQ(got.total(), c.want.size()) << c.nrow << "x" << c.ncol;
        EXPECT_EQ(std::vector<int>(got.begin<int>(), got.end<int>()), c.want);
    }
    for (auto [r, c] : {std::pair{0, 4}, {4, 0}}) {
        try {
            tavex::halo_items::surface_indices(r, c);
            ADD_FAILURE() << "no error for " << r << "x" << c;
        } catch (const tavex::RuntimeError& e) {
            EXPECT_STREQ(e.what(), "cols or rows is zero");
        }
    }
}

TEST(HaloItem, ConstructionRangesChildrenAndScale) {
    auto item = make_item();
    EXPECT_EQ(item->_x_range, (std::pair<double, int>{1.8, 0}));
    EXPECT_EQ(item->_z_range, (std::pair<double, double>{5.0, 1.0}));
    EXPECT_EQ(item->_depth_range, cv::Vec2d(-0.7, 0.7));
    const std::vector<std::shared_ptr<rova::GLGraphicsItem>> order{
        item->sensor_base, item->sensor_gel, item->arrow_plot,
        item->torque_plot, item->force_plot, item->marker};
    EXPECT_EQ(item->childItems(), order);
    EXPECT_EQ(item->sensor_base->meshes.size(), 1u);  // the gel sheet moved to sensor_gel
    EXPECT_EQ(item->sensor_gel->getMaterial(), item->_gel_material);
    EXPECT_DOUBLE_EQ(item->sensor_base->getMaterial(0)->opacity, 0.6);

    auto half = make_item({90, 180}, 2);
    EXPECT_EQ(half->_x_range, (std::pair<double, int>{0.9, 0}));
    EXPECT_EQ(half->_z_range, (std::pair<double, double>{2.5, 0.5}));
    EXPECT_EQ(half->_depth_range, cv::Vec2d(-0.35, 0.35));
    const cv::Mat shell = block_rows(*item->sensor_base->meshes[0]->_vertexes);
    const cv::Mat shell_half = block_rows(*half->sensor_base->meshes[0]->_vertexes);
    EXPECT_LT(cv::norm(shell * 0.5, shell_half, cv::NORM_INF), 1e-6);
    // Divided once: the halved gel is the same grid at half size.
    EXPECT_LT(cv::norm(item->_init_vertices * 0.5, half->_init_vertices, cv::NORM_INF), 1e-5);
}

TEST(HaloItem, GelGridFollowsTheProfileArc) {
    auto item = make_item();
    const int n_cols = 90, n_rows = 180;
    ASSERT_EQ(item->_init_vertices.size(), cv::Size(3, n_rows * n_cols));
    EXPECT_EQ(item->_init_indices.rows, 31862);
    EXPECT_EQ(item->_neighbors.size(), cv::Size(6, n_rows * n_cols));
    ASSERT_EQ(item->_right_vertices.rows, n_rows);
    EXPECT_EQ(item->_gel_mesh->_indices->data().shape()[0], 31862);

    double step_min = 1e9, step_max = 0;
    for (int r = 0; r < n_rows; ++r) {
        const float* right = item->_right_vertices.ptr<float>(r);
        // Row r at the profile parameter r / (n_rows - 1), from the top end down.
        const double t = r / (n_rows - 1.0);
        EXPECT_LT(cv::norm(cv::Vec3d(right[0], right[1], right[2]) - pad::point(t, 0, 10) / 10),
                  1e-4)
            << r;
        EXPECT_NEAR(axis_distance(right), kRadius, 1e-4) << r;
        // Inside the window of the inverse mapping (x 1.8 to 0, z 5 to 1).
        EXPECT_GT(right[0], 0.0f);
        EXPECT_LT(right[0], 1.8f);
        EXPECT_GT(right[2], 1.0f);
        EXPECT_LT(right[2], 5.0f);
        const float* last = item->_init_vertices.ptr<float>(r * n_cols + n_cols - 1);
        const float* first = item->_init_vertices.ptr<float>(r * n_cols);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(last[k], right[k]);
        EXPECT_FLOAT_EQ(first[1], -right[1]);
        EXPECT_FLOAT_EQ(first[0], right[0]);
        // Normals point out of the gel, away from the axis; column 0's are the right normals.
        const float* nrm = item->_right_normals.ptr<float>(r);
        EXPECT_LT(cv::norm(cv::Vec3d(nrm[0], nrm[1], nrm[2]) - pad::normal(t)), 5e-3) << r;
        EXPECT_EQ(cv::norm(item->_right_normals.row(r), item->_init_normals.row(r * n_cols)), 0);
        if (r > 0) {
            const float* prev = item->_right_vertices.ptr<float>(r - 1);
            const double step = std::hypot(right[0] - prev[0], right[2] - prev[2]);
            step_min = std::min(step_min, step);
            step_max = std::max(step_max, step);
        }
    }
    // Rows at equal arc length: 3.5 cm of arc in 179 steps.
    EXPECT_NEAR(step_min, 3.5 / 179, 2e-4);
    EXPECT_NEAR(step_max, 3.5 / 179, 2e-4);

    const cv::Mat uv = block_rows(*item->_gel_mesh->_texcoords);
    const std::vector<std::pair<int, cv::Vec2f>> corners{{0, {1, 0}},
                                                         {n_cols - 1, {0, 0}},
                                                         {(n_rows - 1) * n_cols, {1, 1}},
                                                         {n_rows * n_cols - 1, {0, 1}}};
    for (const auto& [v, want] : corners) {
        EXPECT_EQ(uv.at<float>(v, 0), want[0]) << v;
        EXPECT_EQ(uv.at<float>(v, 1), want[1]) << v;
    }

    // One normal per force-field row, picked evenly and truncated: rows 0, 5, 10, 15, 21 ... 179.
    ASSERT_EQ(item->_force_norm_axis.size(), cv::Size(3, 35));
    for (auto [k, row] : {std::pair{0, 0}, {1, 5}, {2, 10}, {3, 15}, {4, 21}, {33, 173}, {34, 179}})
        EXPECT_EQ(cv::norm(item->_force_norm_axis.row(k), item->_right_normals.row(row)), 0) << k;
}

TEST(HaloItem, DepthMovesTheGelAlongItsNormals) {
    auto item = make_item({9, 60});
    const int n_cols = 9, n_rows = 60;
    const cv::Mat rest = item->_init_vertices.clone();

    // A uniform press of v moves the gel by -v / 6 along its outward normals: the cylinder's
    // radius shrinks by v / 6, smoothing or not.
    item->set_depth(cv::Mat(240, 320, CV_32F, cv::Scalar(0.6)));
    const cv::Mat moved = block_rows(*item->_gel_mesh->_vertexes);
    ASSERT_EQ(moved.rows, n_rows * n_cols);
    for (int i = 0; i < moved.rows; ++i)
        EXPECT_NEAR(axis_distance(moved.ptr<float>(i)), kRadius - 0.1, 2e-3) << i;
    EXPECT_EQ(cv::norm(rest, item->_init_vertices, cv::NORM_INF), 0);  // rest shape kept

    // The map's top-left value lands on grid row 0 at the last column (a border vertex, moved but
    // not smoothed); the other corners stay.
    cv::Mat corner(n_rows, n_cols, CV_32F, cv::Scalar(0));
    corner.at<float>(0, 0) = -6;
    item->set_depth(corner);
    const cv::Mat poked = block_rows(*item->_gel_mesh->_vertexes);
    const cv::Mat want = rest.row(n_cols - 1) + item->_init_normals.row(n_cols - 1);
    EXPECT_LT(cv::norm(poked.row(n_cols - 1), want, cv::NORM_INF), 1e-6);
    for (int v : {0, (n_rows - 1) * n_cols, n_rows * n_cols - 1})
        EXPECT_LT(cv::norm(poked.row(v), rest.row(v), cv::NORM_INF), 1e-6) << v;

    // A flat map does not give back the rest vertices exactly (they are smoothed), but nearly.
    item->set_depth(cv::Mat(n_rows, n_cols, CV_32F, cv::Scalar(0)));
    const cv::Mat flat = block_rows(*item->_gel_mesh->_vertexes);
    EXPECT_GT(cv::norm(flat, rest, cv::NORM_INF), 0);
    EXPECT_LT(cv::norm(flat, rest, cv::NORM_INF), 1e-3);
    EXPECT_EQ(cv::norm(flat, tavex::smooth(item->_neighbors, rest), cv::NORM_INF), 0);
}

TEST(HaloItem, MarkersOnTheRestSurface) {
    auto item = make_item({9, 12});
    const cv::Mat& right = item->_right_vertices;
    const int last = right.rows - 1;
    // (px, py, ignored) -> expected point.
    struct Case {
        float px, py;
        cv::Vec3f want;
    };
    const cv::Vec3f r0(right.ptr<float>(0)), r3(right.ptr<float>(3)), rl(right.ptr<float>(last));
    const std::vector<Case> cases{
        {1.0f, 0.0f, r0},
        {0.0f, 0.0f, {r0[0], -r0[1], r0[2]}},
        {0.5f, 3.0f / last, {r3[0], 0, r3[2]}},
        {1.0f, -0.2f, r0},
        {1.0f, 1.3f, rl},
        {0.25f, 1.0f, {rl[0], -0.5f * rl[1], rl[2]}},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.insert(in.end(), {c.px, c.py, 7.0f});
    const NdArray got = item->get_3d_marker(NdArray::from_vector<float>({2, 3, 3}, in));
    ASSERT_EQ(got.shape(), (std::vector<int64_t>{2, 3, 3}));
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got.at_flat(3 * i + k), cases[i].want[k], 1e-6) << i << "," << k;
    EXPECT_EQ(item->get_3d_marker(NdArray::from_vector<float>({1, 2}, {1, 0})).shape(),
              (std::vector<int64_t>{1, 3}));

    item->set_3d_marker(NdArray(tavex::DType::F32, {4, 5, 3}));
    EXPECT_EQ(item->marker->poses().data().shape()[0], 20);
}

// A lost marker can carry NaN: the profile lookup gives NaN for it and reads nothing past the
// profile's ends (a NaN compares false with every knot).
TEST(HaloItem, LostMarkersGiveNaNValues) {
    const std::vector<double> xp{0, 0.5, 1}, fp{1, 2, 4};
    EXPECT_TRUE(std::isnan(tavex::halo_items::interp(std::nan(""), xp, fp)));
    EXPECT_DOUBLE_EQ(tavex::halo_items::interp(0.75, xp, fp), 3);

    auto item = make_item({9, 12});
    const float nan = std::nanf("");
    const NdArray got =
        item->get_3d_marker(NdArray::from_vector<float>({3, 2}, {nan, 0.5f, 0.5f, nan, 1, 0}));
    const NdArray good = item->get_3d_marker(NdArray::from_vector<float>({1, 2}, {1, 0.5f}));
    // px NaN: across the gel unknown, along the profile known.
    EXPECT_FLOAT_EQ(got.at_flat(0), good.at_flat(0));
    EXPECT_TRUE(std::isnan(got.at_flat(1)));
    EXPECT_FLOAT_EQ(got.at_flat(2), good.at_flat(2));
    for (int k = 3; k < 6; ++k) EXPECT_TRUE(std::isnan(got.at_flat(k))) << k;  // py NaN
    const cv::Vec3f r0(item->_right_vertices.ptr<float>(0));
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(got.at_flat(6 + k), r0[k]);
}

// Depth maps have one channel, as for the other sensor items: a colour map would be read with
// its channels laid out as extra columns.
TEST(HaloItem, DepthMapsOfOneChannelOnly) {
    auto item = make_item({9, 12});
    item->set_depth(cv::Mat(12, 9, CV_32F, cv::Scalar(0.6)));
    const cv::Mat before = block_rows(*item->_gel_mesh->_vertexes);
    for (const cv::Mat& bad : {cv::Mat(12, 9, CV_32FC3, cv::Scalar::all(0.6)), cv::Mat()}) {
        try {
            item->set_depth(bad);
            ADD_FAILURE() << "a map of " << bad.channels() << " channels, " << bad.total()
                          << " pixels, was taken";
        } catch (const tavex::ValueError& e) {
            EXPECT_STREQ(e.what(), "a depth map must be a non-empty array of one channel");
        }
        EXPECT_EQ(cv::norm(block_rows(*item->_gel_mesh->_vertexes), before, cv::NORM_INF), 0);
    }
}

// The resultant arrows' ends in the item's frame: the tip pose's translation through the arrow
// item's transform.
cv::Vec3d force_end(const HaloSensorItem& item) {
    const NdArray tip = item.force_plot->cone_item->poses().data();
    const rova::Vec3d end = item.force_plot->transform() *
                            rova::Vec3d{tip.at_flat(12), tip.at_flat(13), tip.at_flat(14)};
    return {end[0], end[1], end[2]};
}

TEST(HaloItem, ResultantForceAndTorque) {
    auto item = make_item({9, 12});
    cv::Vec3d force(0, 3, 4);
    item->set_force(force, {-10, 7, 7});
    EXPECT_LT(cv::norm(force_end(*item) - cv::Vec3d(1.4402, 0.3, 3.2359)), 1e-4);
    const cv::Vec3d fc = tavex::cm::yellow_red(0.5);
    const NdArray colors = item->force_plot->cone_item->colors().data();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(colors.at_flat(k), fc[k], 1.0 / 255);
    EXPECT_DOUBLE_EQ(item->torque_plot->length(), 0.2);
    // Negative torque: turned 180 degrees about y after the -22 degree tilt, i.e. 158 degrees.
    const rova::Mat44d t = item->torque_plot->transform().matrix44();
    const double a = 158 * M_PI / 180;
    EXPECT_NEAR(t[0][0], std::cos(a), 1e-6);
    EXPECT_NEAR(t[0][2], std::sin(a), 1e-6);
    EXPECT_NEAR(t[0][3], 1.59, 1e-6);
    EXPECT_NEAR(t[2][3], 2.865, 1e-6);

    cv::Vec3d unit_x(1, 0, 0);
    item->set_force(unit_x, {0, 0, 0});
    EXPECT_EQ(unit_x, cv::Vec3d(1, 0, 0));  // the caller's values are not changed
    EXPECT_LT(cv::norm(force_end(*item) - cv::Vec3d(1.4046, 0, 2.7901)), 1e-4);
    EXPECT_NEAR(item->torque_plot->transform().matrix44()[0][0], std::cos(-22 * M_PI / 180), 1e-6);
    EXPECT_THROW(item->set_force(unit_x, {}), tavex::ValueError);

    item->toggle_ft_plot_visible(false);
    for (const auto& arrow : {std::static_pointer_cast<rova::GLGraphicsItem>(item->force_plot),
                              std::static_pointer_cast<rova::GLGraphicsItem>(item->torque_plot)}) {
        EXPECT_FALSE(arrow->visible());
        for (const auto& child : arrow->childItems()) EXPECT_FALSE(child->visible());
    }
    EXPECT_TRUE(item->arrow_plot->visible());
    item->toggle_ft_plot_visible(true);
    EXPECT_TRUE(item->force_plot->cone_item->visible());
    EXPECT_TRUE(item->torque_plot->visible());
}

TEST(HaloItem, ForceFieldNormalPartTurnedAround) {
    auto item = make_item({9, 12});
    cv::Mat field(35, 20, CV_32FC3, cv::Scalar(0, 0, 0));
    const cv::Vec3f n7(item->_force_norm_axis.ptr<float>(7));
    const cv::Vec3f along = 2.0f * n7;
    const cv::Vec3f across(0, 1.5f, 0);  // y is tangential everywhere on the arc
    field.at<cv::Vec3f>(7, 3) = along;
    field.at<cv::Vec3f>(7, 4) = across;
    const cv::Mat kept = field.clone();
    const cv::Mat shown = item->process_force_for_show(field);
    ASSERT_EQ(shown.size(), cv::Size(20, 35));
    EXPECT_LT(cv::norm(shown.at<cv::Vec3f>(7, 3) - (-3.0f * along)), 1e-5);
    EXPECT_LT(cv::norm(shown.at<cv::Vec3f>(7, 4) - across), 1e-6);
    EXPECT_EQ(cv::countNonZero(shown.reshape(1) != 0), 3);  // nothing leaks to other nodes
    EXPECT_EQ(cv::norm(field, kept, cv::NORM_INF), 0);
    EXPECT_THROW(item->process_force_for_show(cv::Mat(35, 19, CV_32FC3)), tavex::ValueError);
}

// --- inverse mapping, image, contact region and depth conversion --------------------------------

TEST(HaloItem, InverseMappingOfAStraightProfile) {
    tavex::testing::TempDir dir;
    auto item = HaloSensorItem::create(
        {rova::PointLight::create({})},
        {.grid_size = {20, 40}, .model = tavex::testing::write_strip_model(dir.path())});
    const cv::Mat& right = item->_right_vertices;
    ASSERT_EQ(right.rows, 40);
    const auto& p0 = tavex::testing::kStripP0;
    const auto& p1 = tavex::testing::kStripP1;
    EXPECT_NEAR(right.at<float>(0, 0), p0[0], 1e-5);
    EXPECT_NEAR(right.at<float>(0, 2), p0[1], 1e-5);
    EXPECT_NEAR(right.at<float>(39, 0), p1[0], 1e-5);
    EXPECT_NEAR(right.at<float>(39, 2), p1[1], 1e-5);
    // The strip's normal in x-z: unit and across the profile direction (1, 3).
    const double nx = item->_right_normals.at<float>(0, 0),
                 nz = item->_right_normals.at<float>(0, 2);
    EXPECT_NEAR(nx * nx + nz * nz, 1, 1e-5);
    EXPECT_NEAR(nx * 1 + nz * 3, 0, 1e-5);

    const auto [tex_array, y_tex] = item->get_texture();
    EXPECT_EQ(tex_array.shape(), (std::vector<int64_t>{330, 190, 2}));
    ASSERT_EQ(y_tex.shape(), std::vector<int64_t>{700});
    EXPECT_EQ(y_tex.at_flat(0), right.at<float>(0, 1));
    EXPECT_EQ(y_tex.at_flat(699), right.at<float>(39, 1));
    EXPECT_NEAR(y_tex.at_flat(350), 1.0, 1e-6);

    // By hand: cell (r, c) lies at x = 1.8 - 1.8 c / 189, z = 5 - 4 r / 329, and there
    // (x, z) = P0 + t (P1 - P0) + d n.
    const cv::Mat tex = tex_array.to_mat();
    const double ex = p1[0] - p0[0], ez = p1[1] - p0[1];
    auto hand = [&](int r, int c) {
        const double wx = 1.8 - 1.8 * c / 189 - p0[0], wz = 5 - 4.0 * r / 329 - p0[1];
        return cv::Vec2d((wx * ex + wz * ez) / (ex * ex + ez * ez), wx * nx + wz * nz);
    };
    auto covered = [](const cv::Vec2d& td) {
        return td[0] > 0.01 && td[0] < 0.99 && std::abs(td[1]) < 1.38;
    };
    auto uncovered = [](const cv::Vec2d& td) {
        return td[0] < -0.01 || td[0] > 1.01 || std::abs(td[1]) > 1.42;
    };
    int inside = 0, empty_top = 0, empty_bottom = 0;
    for (int r = 2; r < 328; ++r)
        for (int c = 2; c < 188; ++c) {
            bool all_in = true, all_out = true;
            for (int i = -2; i <= 2; ++i)
                for (int j = -2; j <= 2; ++j) {
                    const cv::Vec2d td = hand(r + i, c + j);
                    all_in = all_in && covered(td);
                    all_out = all_out && uncovered(td);
                }
            const cv::Vec2f got = tex.at<cv::Vec2f>(r, c);
            if (all_in) {
                // Means of the samples in each cell, blurred: the linear map itself.
                const cv::Vec2d td = hand(r, c);
                ASSERT_NEAR(got[0], td[0], 3e-3) << r << "," << c;
                ASSERT_NEAR(got[1], td[1], 1e-2) << r << "," << c;
                ++inside;
            } else if (all_out && r + 2 < 100) {
                ASSERT_NEAR(got[0], 0, 1e-6) << r << "," << c;
                ASSERT_NEAR(got[1], 0, 1e-6) << r << "," << c;
                ++empty_top;
            } else if (all_out && r - 2 >= 100) {
                ASSERT_NEAR(got[0], 1, 1e-6) << r << "," << c;
                ASSERT_NEAR(got[1], 0, 1e-6) << r << "," << c;
                ++empty_bottom;
            }
        }
    EXPECT_GT(inside, 10000);
    EXPECT_GT(empty_top, 500);
    EXPECT_GT(empty_bottom, 500);
}

TEST(HaloItem, InverseMappingOfTheStandInProfile) {
    // The generated gel lies inside the window: cell (r, c) at x = 1.8 - 1.8 c / 189,
    // z = 5 - 4 r / 329 holding a point at profile parameter t, d out along the normal, holds
    // (t, d), blurred with its neighbours (the map is smooth there, so nearly unchanged).
    auto item = make_item({9, 12});
    const cv::Mat tex = item->get_texture().first.to_mat();
    int probed = 0;
    for (double t : {0.1, 0.3, 0.5, 0.7, 0.9})
        for (double d : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
            const cv::Vec3d p = pad::point(t, 10 * d) / 10;
            const int r = static_cast<int>(std::lround((5 - p[2]) / 4 * 329));
            const int c = static_cast<int>(std::lround((1.8 - p[0]) / 1.8 * 189));
            if (r < 2 || r > 327 || c < 2 || c > 187) continue;  // blurred with the border
            const cv::Vec2f got = tex.at<cv::Vec2f>(r, c);
            EXPECT_NEAR(got[0], t, 0.01) << t << "," << d;
            EXPECT_NEAR(got[1], d, 0.02) << t << "," << d;
            ++probed;
        }
    EXPECT_GT(probed, 15);
    // Above the profile's top end nothing is reached: the fill of the top rows, t = 0; below its
    // bottom end, t = 1.
    const cv::Vec2f above = tex.at<cv::Vec2f>(10, 150), below = tex.at<cv::Vec2f>(325, 30);
    EXPECT_LT(cv::norm(above - cv::Vec2f(0, 0)), 1e-6) << above;
    EXPECT_LT(cv::norm(below - cv::Vec2f(1, 0)), 1e-6) << below;
}

TEST(HaloItem, ContactRegion) {
    auto item = make_item({9, 12});
    struct Case {
        cv::Scalar colour;
        float want;
    };
    for (const Case& c :
         {Case{{110, 110, 110}, 0.0f}, Case{{0, 0, 0}, -0.1f}, Case{{92, 92, 90}, 0.0f},
          Case{{128, 128, 130}, 0.0f}, Case{{91, 92, 90}, -0.1f}, Case{{128, 128, 131}, -0.1f}}) {
        const cv::Mat out = item->contact_region(cv::Mat(700, 400, CV_8UC3, c.colour));
        ASSERT_EQ(out.size(), cv::Size(200, 350));
        ASSERT_EQ(out.type(), CV_32F);
        double lo, hi;
        cv::minMaxLoc(out, &lo, &hi);
        EXPECT_FLOAT_EQ(static_cast<float>(lo), c.want) << c.colour;
        EXPECT_FLOAT_EQ(static_cast<float>(hi), c.want) << c.colour;
    }
    // Odd sizes round up; a contact patch shows where it is, at half the size.
    cv::Mat img(51, 31, CV_8UC3, cv::Scalar(110, 110, 110));
    img(cv::Rect(0, 0, 12, 20)).setTo(cv::Scalar(200, 40, 40));
    const cv::Mat out = item->contact_region(img);
    ASSERT_EQ(out.size(), cv::Size(16, 26));
    EXPECT_FLOAT_EQ(out.at<float>(3, 2), -0.1f);
    EXPECT_FLOAT_EQ(out.at<float>(20, 12), 0.0f);
    EXPECT_THROW(item->contact_region(cv::Mat(8, 8, CV_8UC1)), tavex::ValueError);
}

TEST(HaloItem, ImageTexture) {
    auto item = make_item({9, 12});
    NdArray first(tavex::DType::U8, {4, 3, 3}), second(tavex::DType::U8, {6, 5, 3});
    item->set_image(first);
    item->set_image(second);
    ASSERT_EQ(item->_gel_material->textures.size(), 1u);
    EXPECT_EQ(item->_gel_material->textures[0], item->_gel_texture);
    EXPECT_EQ(item->_gel_texture->img()->shape(), second.shape());
    // None empties the list, whatever it held.
    item->_gel_material->textures.push_back(std::make_shared<rova::Texture2D>());
    item->set_image(std::nullopt);
    EXPECT_TRUE(item->_gel_material->textures.empty());
    item->set_image(first);
    ASSERT_EQ(item->_gel_material->textures.size(), 1u);
    EXPECT_EQ(item->_gel_material->textures[0], item->_gel_texture);
}

TEST(HaloItem, ConvertDepth) {
    auto item = make_item({9, 12});
    const NdArray depth = NdArray::from_vector<float>({5}, {0, 0.25f, 0.5f, 0.75f, 1});
    struct Case {
        double base;
        std::vector<float> want;
    };
    for (const Case& c :
         {Case{0, {-0.7f, -0.35f, 0, 0, 0}}, Case{0.7, {-0.7f, -0.35f, 0, 0.35f, 0.7f}}}) {
        const NdArray got = item->convert_depth(depth, c.base);
        ASSERT_EQ(got.dtype(), tavex::DType::F32);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(got.at_flat(i), c.want[i], 1e-6) << c.base << i;
    }
    EXPECT_EQ(depth.at_flat(1), 0.25f);  // the input stays
    const NdArray base = NdArray::from_vector<double>({5}, {-1, -0.3, 0.1, 0, 1});
    const NdArray capped = item->convert_depth(depth, base);
    const std::vector<float> want{-1, -0.35f, 0, 0, 0.7f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(capped.at_flat(i), want[i], 1e-6) << i;
    EXPECT_THROW(item->convert_depth(depth, NdArray::from_vector<double>({2}, {0, 0})),
                 tavex::ValueError);
    EXPECT_NEAR(make_item({9, 12}, 2)->convert_depth(depth).at_flat(0), -0.35, 1e-6);
}

}  // namespace
