/*
 * Tests the rectifier's and the marker grid's configuration records. They cover how each record
 * builds its point grid from its fields, how from_dict and read_config check the kinds of incoming
 * values, and how each record round-trips through flash storage. The flash tests point
 * TAVEX_FLASH_DIR at a fresh temporary directory and attach a device with a serial number before
 * writing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "halo/rectifyConfig.h"
#include "sensor_test_support.h"
#include "tavexInfer/markerConfig.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using testing::CaptureStdout;
using testing::EnvGuard;
using testing::TempDir;

// Reads the two-channel double point at row r, column c of a grid.
cv::Vec2d point(const cv::Mat& grid, int r, int c) { return grid.at<cv::Vec2d>(r, c); }

// The default lattice is stored as 7x12 but the grid comes out 12x7. Lattice row r, column col
// lands at grid row col, column r, where its flat index is (r * 12 + col) * 2.
TEST(RectifyConfig, DefaultGridIsTheLatticeWithAxesSwapped) {
    RectifyConfig c;
    cv::Mat grid = c.get_grid();
    ASSERT_EQ(grid.rows, 12);
    ASSERT_EQ(grid.cols, 7);
    ASSERT_EQ(grid.type(), CV_64FC2);
    const double* lattice = c.base_grid.ptr<double>();
    for (int r = 0; r < 7; ++r) {
        for (int col = 0; col < 12; ++col) {
            EXPECT_EQ(point(grid, col, r)[0], lattice[(r * 12 + col) * 2]);
            EXPECT_EQ(point(grid, col, r)[1], lattice[(r * 12 + col) * 2 + 1]);
        }
    }
    EXPECT_EQ(point(grid, 0, 0), cv::Vec2d(126.298, 146.471));
    EXPECT_EQ(point(grid, 11, 6), cv::Vec2d(609.587, 445.913));
}

TEST(RectifyConfig, TransformsOfTheLattice) {
    RectifyConfig shifted;
    shifted.trans_y = 5;  // trans_y moves x, trans_x moves y
    shifted.trans_x = -3;
    EXPECT_NEAR(point(shifted.get_grid(), 0, 0)[0], 126.298 + 5, 1e-9);
    EXPECT_NEAR(point(shifted.get_grid(), 0, 0)[1], 146.471 - 3, 1e-9);

    struct Case {
        double rot, scale, x, y;
    };
    // A one-point lattice at (300, 350): a 90 degree turn gives (200, 450), and a scale of 2 gives
    // (400, 350).
    for (Case k : {Case{90.0, 1.0, 200, 450}, Case{0.0, 2.0, 400, 350}}) {
        RectifyConfig c;
        c.base_grid = NdArray::from_vector<double>({1, 1, 2}, {300, 350});
        c.rot = k.rot;
        c.scale = k.scale;
        cv::Vec2d p = point(c.get_grid(), 0, 0);
        EXPECT_NEAR(p[0], k.x, 1e-9) << k.rot << " " << k.scale;
        EXPECT_NEAR(p[1], k.y, 1e-9) << k.rot << " " << k.scale;
    }
    RectifyConfig triples;
    // The last axis must be 2, so lattices of three or four numbers per point throw ValueError.
    triples.base_grid = NdArray(DType::F64, {1, 1, 3});
    EXPECT_THROW(triples.get_grid(), ValueError);
    triples.base_grid = NdArray(DType::F64, {1, 1, 4});
    EXPECT_THROW(triples.get_grid(), ValueError);
}

TEST(RectifyConfig, KindChecksAndReadConfig) {
    struct Case {
        const char* field;
        Value value;
        const char* message;
    };
    // from_dict checks each given field's kind, and each message names the field, the kind
    // expected and the kind received.
    const Case cases[] = {
        {"scale", 1, "Expected scale to be an float, got int"},
        {"rot", 0, "Expected rot to be an float, got int"},
        {"trans_x", 1.5, "Expected trans_x to be an int, got float"},
        {"base_grid", "grid", "Expected base_grid to be an list, got str"},
        {"padding", 3, "Expected padding to be a list, got int"},
    };
    for (const Case& k : cases) {
        try {
            RectifyConfig::from_dict(Value::dict({{k.field, k.value}}));
            ADD_FAILURE() << k.field;
        } catch (const TypeError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
    }
    // A bool is taken where an int is expected (true becomes 1), and from_dict does set width.
    RectifyConfig built = RectifyConfig::from_dict(Value::dict(
        {{"width", 200}, {"rot", 1.0}, {"trans_x", true}, {"padding", Value::list({1, 2, 3, 4})}}));
    EXPECT_EQ(built.width, 200);
    EXPECT_EQ(built.trans_x, 1);
    // Margins are numbers: fractions are kept, whole ones are saved as integers again.
    RectifyConfig fractional =
        RectifyConfig::from_dict(Value::dict({{"padding", Value::list({1.5, 2.0, 3, true})}}));
    // Margins take floats, ints and bools alike, with true read as 1.
    EXPECT_EQ(fractional.padding, (std::vector<double>{1.5, 2, 3, 1}));
    EXPECT_EQ(py_repr(fractional.to_dict().at("padding")), "[1.5, 2, 3, 1]");
    EXPECT_THROW(RectifyConfig::from_dict(Value::dict({{"padding", Value::list({"1"})}})),
                 TypeError);

    RectifyConfig c;
    // read_config truncates shifts toward zero (3.9 gives 3, -3.9 gives -3). It ignores width and
    // keeps an integer lattice as I64.
    c.read_config(Value::dict({{"rot", 2.5},
                               {"trans_x", 3.9},
                               {"trans_y", -3.9},
                               {"scale", 1.5},
                               {"padding", Value::list({0, 0, 5, 5})},
                               {"base_grid", Value::list({Value::list({Value::list({1, 2})})})},
                               {"width", 1}}));
    EXPECT_EQ(c.trans_x, 3);
    EXPECT_EQ(c.trans_y, -3);
    EXPECT_EQ(c.width, 400);  // the rectified size is not read
    EXPECT_EQ(c.base_grid.dtype(), DType::I64);
    // padding and base_grid are missing here, so a KeyError is raised after the earlier fields
    // have been set.
    EXPECT_THROW(
        c.read_config(Value::dict({{"rot", 7.0}, {"trans_x", 1}, {"trans_y", 1}, {"scale", 1.0}})),
        KeyError);
    EXPECT_EQ(c.rot, 7.0);  // the fields before the missing key are set
    EXPECT_THROW(c.read_config(Value::dict({{"rot", 0.0},
                                            {"trans_x", 1},
                                            {"trans_y", 1},
                                            {"scale", 1.0},
                                            {"padding", Value::list()},
                                            {"base_grid", Value::list({Value::list({1}), 2})}})),
                 ValueError);  // ragged lattice
    // A shift beyond int's range is refused, never wrapped (2^32 + 5 would read as 5).
    for (const char* field : {"trans_x", "trans_y"}) {
        Value config =
            Value::dict({{"rot", 0.0},
                         {"trans_x", 1},
                         {"trans_y", 1},
                         {"scale", 1.0},
                         {"padding", Value::list()},
                         {"base_grid", Value::list({Value::list({Value::list({1, 2})})})}});
        config.set(field, int64_t{4294967301});
        EXPECT_THROW(c.read_config(config), ValueError) << field;
    }
}

// The default marker grid is 18 rows by 9 columns of (x, y, 1) points. The steps dx = 43 and dy =
// 36 come from the direction table below.
TEST(MarkerConfig, GridAndDirections) {
    MarkerConfig c;
    cv::Mat grid = c.get_grid();
    ASSERT_EQ(grid.rows, 18);
    ASSERT_EQ(grid.cols, 9);
    EXPECT_EQ(grid.at<cv::Vec3d>(0, 0), cv::Vec3d(27, 59, 1));
    EXPECT_EQ(grid.at<cv::Vec3d>(17, 8), cv::Vec3d(371, 671, 1));
    // One extra ring of points on each side gives 20x11, starting at (27 - 43, 59 - 36) = (-16,
    // 23).
    cv::Mat padded = c.get_grid(1, 1);
    EXPECT_EQ(padded.rows, 20);
    EXPECT_EQ(padded.cols, 11);
    EXPECT_EQ(padded.at<cv::Vec3d>(0, 0), cv::Vec3d(-16, 23, 1));
    // Trimming one column from each side leaves 9 - 2 = 7. Trimming five would leave 9 - 10
    // columns, so it throws.
    cv::Mat trimmed = c.get_grid(-1, 0);
    EXPECT_EQ(trimmed.cols, 7);
    EXPECT_EQ(trimmed.at<cv::Vec3d>(0, 0)[0], 27 + 43);
    EXPECT_EQ(trimmed.at<cv::Vec3d>(0, 6)[0], 27 + 7 * 43);
    EXPECT_THROW(c.get_grid(-5, 0), ValueError);

    MarkerConfig turned{.theta = 90};
    cv::Mat t = turned.get_grid();
    EXPECT_NEAR(t.at<cv::Vec3d>(0, 0)[0], 491, 1e-9);
    EXPECT_NEAR(t.at<cv::Vec3d>(0, 0)[1], 177, 1e-9);
    EXPECT_NEAR(t.at<cv::Vec3d>(17, 8)[0], -121, 1e-9);
    EXPECT_NEAR(t.at<cv::Vec3d>(17, 8)[1], 521, 1e-9);
    MarkerConfig odd{.theta = 180, .width = 401};  // centre x is 401 // 2 = 200
    EXPECT_NEAR(odd.get_grid().at<cv::Vec3d>(0, 0)[0], 2 * 200 - 27, 1e-9);

    // The four neighbour steps are plus and minus dx along x and plus and minus dy along y at
    // theta 0, turned a quarter at theta 90.
    cv::Mat d0 = c.get_direct();
    cv::Mat d90 = turned.get_direct();
    const double expected0[4][2] = {{43, 0}, {-43, 0}, {0, 36}, {0, -36}};
    const double expected90[4][2] = {{0, 43}, {0, -43}, {-36, 0}, {36, 0}};
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_NEAR(d0.at<double>(k, j), expected0[k][j], 1e-9);
            EXPECT_NEAR(d90.at<double>(k, j), expected90[k][j], 1e-9);
        }
    }
    // dx may be fractional, and the grid keeps it.
    MarkerConfig fractional{.dx = 43.5};
    EXPECT_EQ(fractional.get_grid().at<cv::Vec3d>(0, 1)[0], 27 + 43.5);
}

// Both a float for int x0 and an unknown key raise TypeError. Keys left out keep their defaults,
// such as nrow at 18.
TEST(MarkerConfig, BuiltFromAMapWithItsChecks) {
    try {
        MarkerConfig::from_dict(Value::dict({{"height", 1.0}, {"x0", 27.0}}));
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "Expected x0 to be an int, got float");
    }
    EXPECT_THROW(MarkerConfig::from_dict(Value::dict({{"nope", 1}})), TypeError);
    MarkerConfig c = MarkerConfig::from_dict(Value::dict({{"dx", 43.5}, {"ncol", 3}}));
    EXPECT_EQ(c.dx, 43.5);
    EXPECT_EQ(c.ncol, 3);
    EXPECT_EQ(c.nrow, 18);
    EXPECT_EQ(MarkerConfig::from_dict(c.to_dict()).to_dict(), c.to_dict());

    CaptureStdout out;
    // The flash layout prints eleven fields as "name: value", with ints shown as 0 and floats as
    // 0.0.
    infer::MarkerConfigFlash().print_fields();
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "x0: 0");
    EXPECT_EQ(lines[2], "dx: 0.0");
}

// Members are built in declaration order, so the temporary directory exists before its path is put
// into the environment variable.
class RecordsThroughFlash : public ::testing::Test {
protected:
    TempDir flash;
    EnvGuard env{"TAVEX_FLASH_DIR", flash.path().string()};
};

// The flash keeps dx and min_area as integers (43.7 gives 43, 55.9 gives 55) and theta as a 32-bit
// float. Fields not written, such as x0, come back at their defaults.
TEST_F(RecordsThroughFlash, MarkerRecordKeepsTheFlashWidths) {
    testing::attach_flash_device(flash.path(), 1, "TXH1-0009");
    MarkerConfig written{.dx = 43.7, .theta = 0.1, .min_area = 55.9};
    written.write_flash(1);
    MarkerConfig read;
    read.read_flash("TXH1-0009", 1);
    EXPECT_EQ(read.dx, 43);
    EXPECT_EQ(read.theta, 0.10000000149011612);
    EXPECT_EQ(read.min_area, 55);
    EXPECT_EQ(read.x0, 27);

    MarkerConfig untouched;
    CaptureStdout out;                                                // the fallback line
    // An empty slot throws ValueError and leaves the record exactly as it was.
    EXPECT_THROW(untouched.read_flash(std::nullopt, 7), ValueError);  // nothing stored there
    EXPECT_EQ(untouched.to_dict(), MarkerConfig().to_dict());
}

// rot comes back as a 32-bit float. The lattice comes back as a 7x12x2 array of int32 with
// fractions dropped (126.298 gives 126).
TEST_F(RecordsThroughFlash, RectifyRecordRoundTrip) {
    testing::attach_flash_device(flash.path(), 0, "TXH1-0001");
    RectifyConfig written;
    written.rot = 0.1;
    written.trans_x = 3;
    written.padding = {1, 2};  // shorter padding is written with zeros after it
    written.write_flash(0);

    RectifyConfig read;
    read.read_flash("TXH1-0001", 0);
    EXPECT_EQ(read.rot, static_cast<double>(0.1f));
    EXPECT_EQ(read.trans_x, 3);
    EXPECT_EQ(read.padding, (std::vector<double>{1, 2, 0, 0}));
    ASSERT_EQ(read.base_grid.shape(), (std::vector<int64_t>{7, 12, 2}));
    EXPECT_EQ(read.base_grid.dtype(), DType::I32);
    EXPECT_EQ(read.base_grid.ptr<int32_t>()[0], 126);
    EXPECT_EQ(read.base_grid.ptr<int32_t>()[1], 146);
    EXPECT_EQ(read.base_grid.ptr<int32_t>()[2], 152);
    EXPECT_NEAR(point(read.get_grid(), 0, 0)[0], 126, 1);

    RectifyConfig flat;
    // A two-dimensional lattice is refused, and so are more than four margins.
    flat.base_grid = NdArray(DType::F64, {12, 2});
    EXPECT_THROW(flat.write_flash(0), ValueError);
    flat.base_grid = RectifyConfig::default_base_grid();
    flat.padding = {1, 2, 3, 4, 5};
    EXPECT_THROW(flat.write_flash(0), ValueError);
    flat.padding = {1, 2.5, 3, 4};  // the flash holds whole margins only
    EXPECT_THROW(flat.write_flash(0), TypeError);
}

}  // namespace
}  // namespace tavex
