// The height-map gel and the keel sensor item, without a GL context: vertex, normal and texture
// blocks, children, arrows and marker points against values worked out by hand.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "halo/GLKeelSensorItem.h"
#include "item_test_view.h"
#include "rova/experimental/GLSurfMeshItem.h"
#include "rova/items/Buffer.h"
#include "rova/items/sensor.h"
#include "utils/errors.h"

namespace {

using rova::experimental::GLSurfMeshItem;
using tavex::GLKeelSensorItem;
using tavex::NdArray;

cv::Mat block_rows(const rova::GLDataBlock& block) {
    const NdArray d = block.data();
    return d.to_mat().reshape(1, static_cast<int>(d.shape()[0])).clone();
}

cv::Mat vertices_of(const GLSurfMeshItem& gel) {
    return block_rows(*gel.mesh_item->_mesh->_vertexes);
}

cv::Mat normals_of(const GLSurfMeshItem& gel) {
    return block_rows(*gel.mesh_item->_mesh->_normals);
}

std::shared_ptr<GLKeelSensorItem> make_keel(tavex::GLKeelSensorItemOptions options = {}) {
    return GLKeelSensorItem::create({rova::PointLight::create({.pos = {0, 0, 10}})}, options);
}

// --- height-map gel ---------------------------------------------------------------------------

TEST(SurfMeshItem, FlatMapsAndTheWindingOfTheRanges) {
    struct Case {
        std::array<double, 2> x_range, y_range;
        float normal_z;  // direction of the computed normals of a flat map
    };
    for (const Case& c : {Case{{-1, 1}, {2, 0}, 1.0f}, Case{{-1, 1}, {0, 2}, -1.0f}}) {
        auto gel = GLSurfMeshItem::create({4, 5}, c.x_range, c.y_range);
        ASSERT_EQ(gel->childItems().size(), 1u);
        EXPECT_EQ(gel->childItems()[0], gel->mesh_item);
        const cv::Mat rest = vertices_of(*gel);
        ASSERT_EQ(rest.rows, 20);
        // Row-major: x along the columns, y along the rows, z = 0; rest normals (0, 0, 1).
        EXPECT_FLOAT_EQ(rest.at<float>(0, 0), -1.0f);
        EXPECT_FLOAT_EQ(rest.at<float>(4, 0), 1.0f);
        EXPECT_FLOAT_EQ(rest.at<float>(0, 1), static_cast<float>(c.y_range[0]));
        EXPECT_FLOAT_EQ(rest.at<float>(19, 1), static_cast<float>(c.y_range[1]));
        EXPECT_EQ(cv::norm(rest.col(2), cv::NORM_INF), 0.0);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(normals_of(*gel).at<float>(i, 2), 1.0f);

        gel->setData(std::nullopt);  // no map: nothing changes
        EXPECT_EQ(cv::norm(vertices_of(*gel), rest, cv::NORM_INF), 0.0);

        // A constant map of any size puts every vertex at that height.
        gel->setData(cv::Mat(7, 3, CV_64F, cv::Scalar(0.3)));
        const cv::Mat v = vertices_of(*gel), n = normals_of(*gel);
        for (int i = 0; i < 20; ++i) {
            EXPECT_FLOAT_EQ(v.at<float>(i, 2), 0.3f) << i;
            EXPECT_NEAR(n.at<float>(i, 0), 0, 1e-6);
            EXPECT_NEAR(n.at<float>(i, 1), 0, 1e-6);
            EXPECT_NEAR(n.at<float>(i, 2), c.normal_z, 1e-6) << i;
        }
    }
}

TEST(SurfMeshItem, ResamplingAndSmoothing) {
    // 3 rows x 4 columns over x 0..3, y 2..0 (unit cells).
    auto gel = GLSurfMeshItem::create({3, 4}, {0, 3}, {2, 0});
    cv::Mat z(3, 4, CV_32F);
    for (int i = 0; i < 12; ++i) z.at<float>(i / 4, i % 4) = static_cast<float>(i * i % 7);
    const cv::Mat kept = z.clone();

    // Without smoothing the map's values, value for value, and the normals of those heights.
    gel->setData(z, 0);
    const cv::Mat raw = vertices_of(*gel);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(raw.at<float>(i, 2), z.at<float>(i / 4, i % 4)) << i;
    EXPECT_EQ(cv::norm(z, kept, cv::NORM_INF), 0.0);  // the caller's map is untouched
    const cv::Mat raw_normals = normals_of(*gel);
    // Vertex 0 lies in one triangle only, (0, 4, 1): its normal is that triangle's.
    {
        const cv::Vec3f a(0, 2, 0), b(0, 1, 2), c(1, 2, 1);  // (x, y, z) of vertices 0, 4, 1
        const cv::Vec3f n = (b - a).cross(c - a);
        const cv::Vec3f unit = n / cv::norm(n);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(raw_normals.at<float>(0, k), unit[k], 1e-6);
    }

    // One pass: an inner vertex takes the mean of its six neighbours (the cell diagonals join
    // (r + 1, c) and (r, c + 1)); border vertices keep their values.
    gel->setData(z, 1);
    const cv::Mat soft = vertices_of(*gel), soft_normals = normals_of(*gel);
    auto h = [&](int r, int c) { return z.at<float>(r, c); };
    for (auto [r, c] : {std::pair{1, 1}, {1, 2}}) {
        const float mean = (h(r - 1, c) + h(r - 1, c + 1) + h(r, c - 1) + h(r, c + 1) +
                            h(r + 1, c - 1) + h(r + 1, c)) /
                           6;
        EXPECT_NEAR(soft.at<float>(r * 4 + c, 2), mean, 1e-6);
        const int nb[6] = {(r - 1) * 4 + c, (r - 1) * 4 + c + 1, r * 4 + c - 1,
                           r * 4 + c + 1,   (r + 1) * 4 + c - 1, (r + 1) * 4 + c};
        cv::Vec3f nmean(0, 0, 0);
        for (int k : nb) nmean += raw_normals.at<cv::Vec3f>(k);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(soft_normals.at<float>(r * 4 + c, k), nmean[k] / 6, 1e-6);
    }
    for (int i : {0, 3, 4, 7, 8, 11}) {
        EXPECT_EQ(soft.at<float>(i, 2), raw.at<float>(i, 2)) << i;
        EXPECT_EQ(soft_normals.at<cv::Vec3f>(i), raw_normals.at<cv::Vec3f>(i)) << i;
    }

    // The same map again gives the same mesh: every call starts from the flat grid.
    gel->setData(z, 1);
    EXPECT_EQ(cv::norm(vertices_of(*gel), soft, cv::NORM_INF), 0.0);

    // Another size is resampled bilinearly at pixel centres: a map of 8 columns whose value is
    // the column gives 2 j + 0.5 at grid column j.
    cv::Mat ramp(6, 8, CV_32F);
    for (int c = 0; c < 8; ++c) ramp.col(c).setTo(c);
    gel->setData(ramp, 0);
    const cv::Mat resampled = vertices_of(*gel);
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(resampled.at<float>(i, 2), 2 * (i % 4) + 0.5f);
}

TEST(SurfMeshItem, RefusedGridsAndMaps) {
    auto parent = rova::GLGraphicsItem::create();
    try {
        GLSurfMeshItem::create({1, 5}, {0, 1}, {0, 1}, {.parentItem = parent});
        ADD_FAILURE() << "a grid of one row was accepted";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "cols or rows must be greater than 1");
    }
    EXPECT_TRUE(parent->childItems().empty());

    auto gel = GLSurfMeshItem::create({3, 3}, {0, 1}, {0, 1}, {.zmap = cv::Mat(3, 3, CV_32F, 0.5)});
    const cv::Mat before = vertices_of(*gel);
    EXPECT_FLOAT_EQ(before.at<float>(4, 2), 0.5f);  // the initial map is applied
    EXPECT_THROW(gel->setData(cv::Mat(3, 3, CV_32FC3)), tavex::ValueError);
    EXPECT_THROW(gel->setData(cv::Mat()), tavex::ValueError);
    EXPECT_EQ(cv::norm(vertices_of(*gel), before, cv::NORM_INF), 0.0);
}

// --- keel sensor item -------------------------------------------------------------------------

TEST(KeelItem, ConstructionGridTextureAndChildren) {
    auto keel = make_keel();
    const std::vector<std::shared_ptr<rova::GLGraphicsItem>> order{
        keel->sensor_base, keel->_gel,       keel->arrow_plot,
        keel->torque_plot, keel->force_plot, keel->marker};
    EXPECT_EQ(keel->childItems(), order);
    EXPECT_FALSE(keel->torque_plot->visible());
    EXPECT_FALSE(keel->force_plot->visible());
    EXPECT_TRUE(keel->marker->visible());
    EXPECT_EQ(keel->light1->parentItem(), nullptr);
    EXPECT_EQ(keel->marker->depthValue(), 2);
    EXPECT_EQ(keel->_gel->mesh_item->getMaterial(), keel->_gel_material);
    EXPECT_TRUE(keel->_gel_material->textures.empty());

    // 200 rows x 110 columns: first row at y = 3.014, last at 0.1, x from -0.865 to 0.865.
    const cv::Mat v = vertices_of(*keel->_gel);
    ASSERT_EQ(v.rows, 200 * 110);
    EXPECT_FLOAT_EQ(v.at<float>(0, 0), -0.865f);
    EXPECT_FLOAT_EQ(v.at<float>(0, 1), 3.014f);
    EXPECT_FLOAT_EQ(v.at<float>(109, 0), 0.865f);
    EXPECT_FLOAT_EQ(v.at<float>(199 * 110, 1), 0.1f);
    const cv::Mat uv = block_rows(*keel->_gel->mesh_item->_mesh->_texcoords);
    ASSERT_EQ(uv.rows, 200 * 110);
    EXPECT_EQ(uv.at<cv::Vec2f>(0), cv::Vec2f(1, 0));
    EXPECT_EQ(uv.at<cv::Vec2f>(109), cv::Vec2f(0, 0));
    EXPECT_EQ(uv.at<cv::Vec2f>(200 * 110 - 1), cv::Vec2f(0, 1));

    // The generated shell model has the shell and a gel sheet: both scaled, only the shell drawn,
    // with a translucent material of its own.
    ASSERT_EQ(keel->sensor_base->meshes.size(), 2u);
    EXPECT_EQ(keel->sensor_base->paintOrder(), std::vector<int64_t>{0});
    EXPECT_DOUBLE_EQ(keel->sensor_base->getMaterial(0)->opacity, 0.6);
    EXPECT_DOUBLE_EQ(keel->sensor_base->getMaterial(1)->opacity, 1.0);
    auto half = make_keel({.scale_factor = 2});
    for (std::size_t m = 0; m < 2; ++m) {
        const cv::Mat full = block_rows(*keel->sensor_base->meshes[m]->_vertexes);
        const cv::Mat halved = block_rows(*half->sensor_base->meshes[m]->_vertexes);
        EXPECT_LT(cv::norm(full / 2, halved, cv::NORM_INF), 1e-6) << m;
    }
    // The shell's pose T(0, -1.32, -2.2) Rz(90) Rx(90): model (x, y, z) -> item (z, x - 1.32,
    // y - 2.2), so the model's gel sheet lies on the item's gel.
    const cv::Mat sheet = block_rows(*keel->sensor_base->meshes[1]->_vertexes);
    const rova::Matrix4x4 pose = keel->sensor_base->transform();
    for (int i = 0; i < sheet.rows; ++i) {
        const rova::Vec3d p =
            pose * rova::Vec3d{sheet.at<float>(i, 0), sheet.at<float>(i, 1), sheet.at<float>(i, 2)};
        EXPECT_NEAR(std::abs(p[0]), 0.865, 1e-5);
        EXPECT_TRUE(std::abs(p[1] - 0.1) < 1e-5 || std::abs(p[1] - 3.014) < 1e-5) << p[1];
        EXPECT_NEAR(p[2], 0, 1e-5);
    }
}

TEST(KeelItem, DepthSinksTheGelMirrored) {
    auto keel = make_keel({.grid_size = {11, 20}});
    struct Case {
        float left, right;      // depth on the map's left and right halves
        float z_plus, z_minus;  // gel height on its +x and -x halves
    };
    for (const Case& c : {Case{6, 6, -1, -1}, Case{-6, -6, 0, 0}, Case{6, 0, -1, 0}}) {
        cv::Mat depth(40, 22, CV_32F, cv::Scalar(c.right));
        depth.colRange(0, 11).setTo(c.left);
        keel->set_depth(depth);
        const cv::Mat v = vertices_of(*keel->_gel);
        for (int i = 0; i < v.rows; ++i) {
            const float x = v.at<float>(i, 0), z = v.at<float>(i, 2);
            if (x > 0.2f) {
                EXPECT_NEAR(z, c.z_plus, 1e-6) << i;
            } else if (x < -0.2f) {
                EXPECT_NEAR(z, c.z_minus, 1e-6) << i;
            }
        }
        EXPECT_FLOAT_EQ(depth.at<float>(0, 0), c.left);  // the caller's map is untouched
    }
}

TEST(KeelItem, MarkerPointsAndMarkers) {
    auto keel = make_keel();
    const NdArray grid =
        NdArray::from_vector<double>({2, 2, 2}, {0.5, 0.5, 0, 0, 1, 1, 0.25, 0.75});
    const NdArray p = keel->get_3d_marker(grid);
    EXPECT_EQ(p.dtype(), tavex::DType::F32);
    EXPECT_EQ(p.shape(), (std::vector<int64_t>{2, 2, 3}));
    const std::vector<float> want{0,      1.457f, 0, -0.865f,  2.914f,  0,
                                  0.865f, 0,      0, -0.4325f, 0.7285f, 0};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(p.at_flat(i), want[i], 1e-6) << i;
    EXPECT_THROW(keel->get_3d_marker(NdArray::from_vector<double>({3}, {0, 0, 0}).reshape({3, 1})),
                 tavex::ValueError);

    keel->set_3d_marker(p);
    EXPECT_EQ(keel->marker->poses().data().shape()[0], 4);
    EXPECT_THROW(keel->set_3d_marker(NdArray::from_vector<float>({4}, {0, 0, 0, 0})),
                 tavex::ValueError);

    // Arrows: nothing without both ends; n pairs replace the earlier arrows.
    keel->set_3d_arrow();
    EXPECT_EQ(keel->arrow_plot->shaft_item->poses().data().shape()[0], 0);
    keel->set_3d_arrow(p, p);
    keel->set_3d_arrow(p.reshape({4, 3}), p.reshape({4, 3}));
    EXPECT_EQ(keel->arrow_plot->shaft_item->poses().data().shape()[0], 4);
}

TEST(KeelItem, ForceAndTorqueArrows) {
    auto keel = make_keel();
    const cv::Vec3d force(0, 0, 10);
    keel->set_force(force, {0, 0, -50});
    EXPECT_TRUE(keel->force_plot->visible());
    EXPECT_TRUE(keel->torque_plot->visible());
    // Shaft from (0, 1.5, 0.2) along (0, 0, -10) / 10, at the top (red) of the colour map.
    const NdArray shaft = keel->force_plot->shaft_item->poses().data();
    const float start[3] = {0, 1.5f, 0.2f}, along[3] = {0, 0, -1};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(shaft.at_flat(12 + k), start[k], 1e-6);
        EXPECT_NEAR(shaft.at_flat(8 + k), along[k], 1e-6);
    }
    const NdArray colour = keel->force_plot->cone_item->colors().data();
    EXPECT_NEAR(colour.at_flat(0), 1, 1e-6);
    EXPECT_NEAR(colour.at_flat(1), 0, 1e-6);
    // A full turn whose own z axis points along +x, centred at the arrows' centre.
    EXPECT_DOUBLE_EQ(keel->torque_plot->length(), 1.0);
    const rova::Matrix4x4 t = keel->torque_plot->transform();
    const rova::Vec3d centre = t * rova::Vec3d{0, 0, 0}, tip = t * rova::Vec3d{0, 0, 1};
    EXPECT_NEAR(centre[0], 0, 1e-6);
    EXPECT_NEAR(centre[1], 1.5, 1e-6);
    EXPECT_NEAR(centre[2], 0.2, 1e-6);
    EXPECT_NEAR(tip[0] - centre[0], 1, 1e-6);
    EXPECT_EQ(force, cv::Vec3d(0, 0, 10));

    // The same force again draws the same arrow (nothing was negated in place); a torque of 0
    // takes the half-turn branch (own z along -x) with an arc of length 0.
    keel->set_force(force, {0, 0, 0});
    EXPECT_NEAR(keel->force_plot->shaft_item->poses().data().at_flat(10), -1, 1e-6);
    EXPECT_DOUBLE_EQ(keel->torque_plot->length(), 0.0);
    const rova::Matrix4x4 t0 = keel->torque_plot->transform();
    EXPECT_NEAR((t0 * rova::Vec3d{0, 0, 1})[0] - (t0 * rova::Vec3d{0, 0, 0})[0], -1, 1e-6);
    EXPECT_THROW(keel->set_force(force, {0, 0}), tavex::ValueError);
}

TEST(KeelItem, HiddenForceAndTorqueStayHiddenUntilShown) {
    auto keel = make_keel();
    keel->set_force({1, 0, 0}, {0, 0, 1});
    keel->toggle_ft_plot_visible(false);
    EXPECT_FALSE(keel->force_plot->visible());
    EXPECT_FALSE(keel->force_plot->shaft_item->visible());
    EXPECT_FALSE(keel->torque_plot->visible());
    keel->set_force({1, 0, 0}, {0, 0, 1});  // the user's choice holds
    EXPECT_FALSE(keel->force_plot->visible());
    EXPECT_FALSE(keel->torque_plot->visible());
    keel->toggle_ft_plot_visible(true);
    EXPECT_TRUE(keel->force_plot->visible());
    EXPECT_TRUE(keel->force_plot->shaft_item->visible());
    EXPECT_TRUE(keel->force_plot->cone_item->visible());
    EXPECT_TRUE(keel->torque_plot->visible());
}

TEST(KeelItem, ImageTexture) {
    auto keel = make_keel();
    const NdArray img(tavex::DType::U8, {4, 3, 3});
    keel->set_image(std::nullopt);
    EXPECT_TRUE(keel->_gel_material->textures.empty());
    keel->set_image(img);
    keel->set_image(img);
    ASSERT_EQ(keel->_gel_material->textures.size(), 1u);
    EXPECT_EQ(keel->_gel_material->textures[0], keel->_gel_texture);
    EXPECT_EQ(keel->_gel_texture->img()->shape(), img.shape());
    keel->set_image(std::nullopt);
    EXPECT_TRUE(keel->_gel_material->textures.empty());
}

// The depth camera hangs on the gel, which the item holds; the camera draws the view's items,
// this item among them. It must not hold the item in turn, or neither is ever freed.
TEST(KeelItem, ADepthCameraOnTheGelLetsTheItemGo) {
    tavex::testing::TestView view(64, 64);
    auto keel = make_keel({.grid_size = {11, 20}});
    view.addItem(keel);
    auto camera = keel->create_depth_cam(&view);
    EXPECT_EQ(camera->parentItem(), keel->_gel.get());
    EXPECT_FALSE(view.item_group.contains(camera));
    EXPECT_EQ(camera->weak_members(), std::vector<rova::ItemPtr>{keel});  // still drawn

    std::weak_ptr<GLKeelSensorItem> item = keel;
    std::weak_ptr<rova::DepthCamera> cam = camera;
    view.removeItem(keel);
    keel.reset();
    camera.reset();
    EXPECT_TRUE(item.expired());
    EXPECT_TRUE(cam.expired());
}

}  // namespace
