/*
 * Exercises the kit's flash layer through the real wrapper library: the record types
 * (RectifyConfigFlash, MarkerConfigFlash) that print themselves and turn into maps, and
 * TavexFlashManager, which loads the library for a platform and reads and writes records by index,
 * by serial number, through the legacy build and through "compatible" readers that fall back to
 * it. The round-trip fixture points TAVEX_FLASH_DIR at a fresh folder before its manager is built,
 * and attach_flash_device places sensors in that folder, so every save and read stays inside the
 * test's own directory. Maps coming back show what the library keeps: whole numbers where a field
 * is an integer, float precision where it is a float.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../../support/flash_devices.h"
#include "../../support/test_support.h"
#include "utils/errors.h"
#include "utils/flash/flashRW.h"
#include "utils/paths.h"

namespace tavex {
namespace {

using testing::attach_flash_device;
using CaptureStdout = testing::CoutCapture;
using testing::EnvGuard;
using testing::TempDir;

// A Linux x86_64 host with the kit's own library folder, so a manager built from it loads the same
// library the serial-number test opens by hand under linux_64.
FlashPlatform this_platform() { return {"linux", "x86_64", lib_dir()}; }

// A marker map with all eleven fields the record holds; dx is passed in so a test can see
// fractions dropped on the way through the integer field.
Value marker_map(double dx) {
    return Value::dict({{"x0", 27},
                        {"y0", 59},
                        {"dx", dx},
                        {"dy", 36},
                        {"theta", 0.5},
                        {"ncol", 9},
                        {"nrow", 18},
                        {"width", 400},
                        {"height", 700},
                        {"lower_threshold", 16},
                        {"min_area", 60}});
}

// A 3-column, 2-row grid whose values are 0..11.
Value rectify_map(int32_t rows = 2, int32_t cols = 3) {
    // The grid is flat, rows x cols x 2 int32 values, as the library's block is laid out; with the
    // defaults that is 12 values, 0 to 11.
    NdArray grid(DType::I32, {static_cast<int64_t>(rows) * cols * 2});
    for (int i = 0; i < rows * cols * 2; ++i) grid.ptr<int32_t>()[i] = i;
    // Padding 10, 20, 30, 40, so a read-back can tell each slot apart.
    NdArray pad(DType::I32, {4});
    for (int i = 0; i < 4; ++i) pad.ptr<int32_t>()[i] = 10 * (i + 1);
    return Value::dict({{"rot", 1.5},
                        {"trans_x", 3},
                        {"trans_y", -2},
                        {"scale", 0.1},
                        {"padding", pad},
                        {"rows", rows},
                        {"cols", cols},
                        {"base_grid", grid}});
}

TEST(FlashRecords, RectifyRecordPrintsAndCopiesItsGrid) {
    // A default record: zero fields and a null grid.
    RectifyConfigFlash empty;
    {
        CaptureStdout out;
        empty.print_fields();
        EXPECT_EQ(out.text(),
                  "Rotation: 0.0\nTranslation: (0.0, 0.0)\nScale: 0.0\nRows: 0, Cols: 0\n"
                  "padding: [0 0 0 0]\nError: base_grid is NULL\n");
    }
    // Printing only reports the null grid, while turning the record into a map refuses it.
    EXPECT_THROW(empty.to_dict(), ValueError);

    std::vector<int32_t> block(12);
    for (int i = 0; i < 12; ++i) block[i] = i;
    RectifyConfigFlash rec;
    rec.rows = 2;
    rec.cols = 3;
    rec.padding[0] = 10;
    rec.padding[1] = -5;
    rec.base_grid = block.data();
    {
        CaptureStdout out;
        rec.print_fields();
        EXPECT_NE(out.text().find("padding: [10 -5  0  0]\nBase Grid Data:\n"
                                  "[[[ 0  1]\n  [ 2  3]]\n\n [[ 4  5]\n  [ 6  7]]\n\n"
                                  " [[ 8  9]\n  [10 11]]]\n"),
                  std::string::npos)
            << out.text();
    }
    // The record's grid points into `block`, which is overwritten right after the read to prove
    // the map holds its own copy.
    Value map = rec.to_dict();
    block.assign(12, -1);  // the library's memory may change after the read: the map keeps a copy
    const NdArray& grid = map.at("base_grid").as_array();
    // The shape is columns, rows, 2: {3, 2, 2} for 2 rows and 3 columns, the same nesting the
    // print shows as three blocks of two pairs.
    EXPECT_EQ(grid.shape(), (std::vector<int64_t>{3, 2, 2}));
    // column 1, row 0 is the pair at flat indices 4 and 5; column 2, row 1 at 10 and 11
    EXPECT_EQ(grid.ptr<int32_t>()[(1 * 2 + 0) * 2], 4);
    EXPECT_EQ(grid.ptr<int32_t>()[(2 * 2 + 1) * 2 + 1], 11);
    EXPECT_EQ(map.at("padding"), Value::list({10, -5, 0, 0}));

    rec.rows = 0;  // an empty grid behind a valid pointer
    // With zero rows the column count and the pair size are still kept in the shape.
    EXPECT_EQ(rec.to_dict().at("base_grid").as_array().shape(), (std::vector<int64_t>{3, 0, 2}));
}

// Each size here must be refused before anything is read, since base_grid points at one int, not
// rows x cols x 2 of them.
TEST(FlashRecords, GridSizesFromTheDeviceAreBounded) {
    int32_t value = 0;
    // Negative sides, a side one past kMaxFlashGridSide, and 4000 x 4000.
    for (auto [rows, cols] : std::vector<std::pair<int32_t, int32_t>>{
             {-1, 3}, {2, -4}, {kMaxFlashGridSide + 1, 1}, {4000, 4000}}) {
        RectifyConfigFlash rec;
        rec.rows = rows;
        rec.cols = cols;
        rec.base_grid = &value;
        EXPECT_THROW(rec.to_dict(), ValueError) << rows << " x " << cols;
    }
}

// The map keeps the record's declaration order, first x0 and last min_area, and the float theta =
// 0.1f comes out widened to double as 0.10000000149011612, in the map and in the print alike.
TEST(FlashRecords, MarkerRecordFieldsInDeclarationOrder) {
    MarkerConfigFlash rec;
    rec.x0 = 27;
    rec.theta = 0.1f;
    rec.min_area = 60;
    Value map = rec.to_dict();
    ASSERT_EQ(map.size(), 11u);
    EXPECT_EQ(map.as_dict().items.front().first, Value("x0"));
    EXPECT_EQ(map.as_dict().items.back().first, Value("min_area"));
    EXPECT_EQ(map.at("theta").as_float(), 0.10000000149011612);
    CaptureStdout out;
    rec.print_fields();
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "x0: 27");
    EXPECT_EQ(lines[4], "theta: 0.10000000149011612");
    EXPECT_EQ(lines[10], "min_area: 60");
}

// A platform the manager does not support prints its name and loads nothing. A key that is no
// integer gives nothing before the missing library is noticed, while a real index throws.
TEST(FlashManagerLoading, UnsupportedPlatformAndMissingFiles) {
    {
        CaptureStdout out;
        TavexFlashManager manager({"linux", "mips", lib_dir()});
        EXPECT_EQ(out.text(), "Do not support linux-mips platform\n");
        EXPECT_FALSE(manager.has_library());
        EXPECT_EQ(manager.readMarkerConfig(std::nullopt), std::nullopt);  // key test comes first
        EXPECT_THROW(manager.readMarkerConfig(0), RuntimeError);
    }
    TempDir empty;
    // A folder holding no library fails the same way on both systems.
    for (const char* system : {"linux", "windows"}) {
        CaptureStdout out;
        TavexFlashManager manager({system, "x86_64", empty.path()});
        EXPECT_EQ(out.text(), "Failed to load flash reading function.\n") << system;
        EXPECT_FALSE(manager.has_library());
    }
}

// Members start in declaration order: the folder exists, then the variable names it, then the
// manager is built, and the variable stays set until after the manager is destroyed.
class FlashRoundTrip : public ::testing::Test {
protected:
    TempDir flash;
    EnvGuard env{"TAVEX_FLASH_DIR", flash.path().string()};
    TavexFlashManager manager{this_platform()};
};

TEST_F(FlashRoundTrip, RecordsWrittenByIndexReadBackWithTheRecordTypes) {
    Value marker = marker_map(43.7);
    marker.set("dy", -36.9);
    marker.set("x0", "31");        // a text holding a number
    marker.set("min_area", "");    // empty: stored as 0
    marker.set("not_a_field", 5);  // ignored
    manager.saveMarkerConfig(0, marker);
    manager.saveRectifyConfig(0, rectify_map());
    manager.setSensorType(0, "HaloB");
    manager.saveExtraParams(0, {1.2, 0.9, 1.1, 3});

    std::optional<Value> m = manager.readMarkerConfig(0);
    ASSERT_TRUE(m);
    // dx and dy are whole numbers in the record: 43.7 comes back as 43 and -36.9 as -36, cut
    // toward zero.
    EXPECT_EQ(m->at("dx"), Value(43));
    EXPECT_EQ(m->at("dy"), Value(-36));
    EXPECT_EQ(m->at("x0"), Value(31));
    EXPECT_EQ(m->at("min_area"), Value(0));
    EXPECT_EQ(m->at("theta"), Value(0.5));
    // Odd indices from 121 up address the marker record of (index - 121) / 2.
    EXPECT_EQ(manager.readMarkerConfig(121), m);
    EXPECT_EQ(manager.readMarkerConfig(122), std::nullopt);

    std::optional<Value> r = manager.readRectifyConfig(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("rot"), Value(1.5));
    EXPECT_EQ(r->at("trans_y"), Value(-2.0));
    // scale is a float in the record, so 0.1 comes back as the float nearest it.
    EXPECT_EQ(r->at("scale"), Value(static_cast<double>(0.1f)));
    EXPECT_EQ(r->at("padding"), Value::list({10, 20, 30, 40}));
    const NdArray& grid = r->at("base_grid").as_array();
    EXPECT_EQ(grid.shape(), (std::vector<int64_t>{3, 2, 2}));
    EXPECT_EQ(grid.ptr<int32_t>()[11], 11);

    EXPECT_EQ(manager.getSensorType(0), "HaloB");
    auto extra = manager.readExtraParams(0);
    ASSERT_TRUE(extra);
    // The extra parameters are floats too, so each saved double returns rounded to float.
    EXPECT_EQ(*extra, (std::vector<double>{1.2f, 0.9f, 1.1f, 3.0f}));
    // A count of zero gives an empty list, not nothing.
    EXPECT_EQ(manager.readExtraParams(0, 0), std::vector<double>{});
    EXPECT_EQ(manager.readExtraParams(0, 5), std::nullopt);  // more than the flash holds
    EXPECT_THROW(manager.readExtraParams(0, -1), ValueError);
    EXPECT_EQ(manager.getSensorType(1), std::nullopt);  // no such sensor
}

TEST_F(FlashRoundTrip, SerialNumbersReachTheSameFlash) {
    // Binds sensor 2 to that serial number, so reads by serial reach the same flash as reads by
    // index 2.
    attach_flash_device(flash.path(), 2, "TXH1-0002");
    manager.saveMarkerConfig(2, marker_map(43));
    manager.setSensorType(2, "Pellix");
    manager.saveExtraParams(2, {1, 1, 1, 2});

    // A save by serial number, straight through the library: the kit itself never saves that way.
    const auto library = lib_dir() / "linux_64" / "TavexWrapper.so";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto save_sn = reinterpret_cast<bool (*)(const char*, RectifyConfigFlash*)>(
        dlsym(handle, "SaveRectifyConfigSn"));
    ASSERT_NE(save_sn, nullptr);
    NdArray grid;
    // The map is turned into a library record, its grid data held in `grid`, which stays in scope
    // through both saves.
    RectifyConfigFlash rec = RectifyConfigFlash::from_dict(rectify_map(1, 2), grid);
    EXPECT_TRUE(save_sn("TXH1-0002", &rec));
    EXPECT_FALSE(save_sn("TXH1-9999", &rec));  // no attached sensor has that serial number

    EXPECT_EQ(manager.readMarkerConfigSn("TXH1-0002"), manager.readMarkerConfig(2));
    EXPECT_EQ(manager.getSensorTypeSn("TXH1-0002"), "Pellix");
    EXPECT_EQ(manager.readExtraParamsSn("TXH1-0002", 4), (std::vector<double>{1, 1, 1, 2}));
    auto r = manager.readRectifyConfig(2);
    ASSERT_TRUE(r);
    // The save by serial replaced index 2's grid: rectify_map(1, 2) reads back as {2, 1, 2}.
    EXPECT_EQ(r->at("base_grid").as_array().shape(), (std::vector<int64_t>{2, 1, 2}));
    EXPECT_EQ(manager.readMarkerConfigSn("TXH1-9999"), std::nullopt);
    // A missing serial number gives nothing.
    EXPECT_EQ(manager.readMarkerConfigSn(std::nullopt), std::nullopt);
}

TEST_F(FlashRoundTrip, CompatibleReadersFallBackToTheLegacyLibrary) {
    attach_flash_device(flash.path(), 0, "TXH1-0001");
    manager.saveMarkerConfig(0, marker_map(43.7));
    manager.saveRectifyConfig(0, rectify_map());
    manager.setSensorType(0, "Thimble");
    manager.saveExtraParams(0, {1.2, 0.9, 1.1, 3, 7, 8});

    {  // a sensor the latest build knows by its serial number: no fallback
        CaptureStdout out;
        EXPECT_EQ(manager.getSensorTypeCompat("TXH1-0001", 0), "Thimble");
        EXPECT_EQ(manager.readExtraParamsCompat("TXH1-0001", 0, 6)->size(), 6u);
        EXPECT_EQ(manager.readMarkerConfigCompat("TXH1-0001", 0)->at("dx"), Value(43));
        EXPECT_EQ(out.text(), "");
        EXPECT_FALSE(manager.use_legacy());
    }
    {  // no serial number: each compatible read announces the fallback and reads by index
        CaptureStdout out;
        auto extra = manager.readExtraParamsCompat(std::nullopt, 0, 6);
        // Through the legacy build the read gives four ones, not the six values saved.
        EXPECT_EQ(extra, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
        EXPECT_EQ(manager.getSensorTypeCompat(std::nullopt, 0), "Thimble");
        auto rect = manager.readRectifyConfigCompat(std::nullopt, 0);
        ASSERT_TRUE(rect);
        EXPECT_EQ(rect->at("base_grid").as_array().shape(), (std::vector<int64_t>{3, 2, 2}));
        auto marker = manager.readMarkerConfigCompat(std::nullopt, 121);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->at("dx"), Value(43));
        EXPECT_EQ(marker->at("theta"), Value(0.5));
        const auto lines = out.lines();
        // One announcement for each of the four compatible reads, and the manager stays on the
        // legacy build afterward.
        EXPECT_EQ(lines, std::vector<std::string>(4, "new flash read fail, fallback."));
        EXPECT_TRUE(manager.use_legacy());
    }
    // The legacy build has no version function; a writer switches back to the latest build first.
    EXPECT_THROW(manager.getLibVersion(), AttributeError);
    manager.saveExtraParams(0, {1, 1, 1, 1});
    // The save itself moved the manager back to the latest build.
    EXPECT_FALSE(manager.use_legacy());
    EXPECT_FALSE(manager.getLibVersion().empty());

    {  // an index that is no integer: the fallback still happens, and gives nothing
        CaptureStdout out;
        EXPECT_EQ(manager.getSensorTypeCompat(std::nullopt, std::nullopt), std::nullopt);
        EXPECT_EQ(out.text(), "new flash read fail, fallback.\n");
    }
}

TEST_F(FlashRoundTrip, UnfilledRecordsAreNoData) {
    // Sensor 4 exists but its flash holds nothing. A zero marker record is no lattice at all.
    attach_flash_device(flash.path(), 4, std::nullopt);
    CaptureStdout out;
    // Both the legacy read and the fallback see the zero record as no data.
    EXPECT_EQ(manager.readMarkerConfigLegacy(4), std::nullopt);
    EXPECT_EQ(manager.readMarkerConfigCompat(std::nullopt, 4), std::nullopt);
    EXPECT_EQ(manager.getSensorTypeLegacy(4), "");  // a legacy type read gives the empty text
    // The unfilled rectify record has a null grid, so turning it into a map throws.
    EXPECT_THROW(manager.readRectifyConfigCompat(std::nullopt, 4), ValueError);  // null grid
    manager.saveMarkerConfig(4, Value::dict());  // an all-zero record written on purpose
    EXPECT_EQ(manager.readMarkerConfig(4), std::nullopt);
}

TEST_F(FlashRoundTrip, KeysThatAreNoIntegerAndRefusedWrites) {
    // Keys that are no integer give nothing on reads.
    EXPECT_EQ(manager.readMarkerConfig(std::nullopt), std::nullopt);
    EXPECT_EQ(manager.readExtraParamsLegacy(std::nullopt), std::nullopt);
    EXPECT_EQ(manager.readExtraParamsLegacy(3, 7), (std::vector<double>{1, 1, 1, 1}));
    // Saving the type, extra parameters or rectify record under no integer key writes nothing, and
    // neither call throws.
    manager.setSensorType(std::nullopt, "Halo");
    manager.saveExtraParams(std::nullopt, {1.0});
    manager.saveRectifyConfig(std::nullopt, rectify_map());
    EXPECT_TRUE(std::filesystem::is_empty(flash.path()));
    // A marker save is the one write that throws on such a key; a field text that is no number
    // throws before anything reaches the flash.
    EXPECT_THROW(manager.saveMarkerConfig(std::nullopt, marker_map(43)), TypeError);
    EXPECT_THROW(manager.saveMarkerConfig(0, Value::dict({{"dx", "4x"}})), ValueError);
    EXPECT_TRUE(std::filesystem::is_empty(flash.path()));

    // A grid block shorter than rows x cols x 2 is never handed to the library.
    Value short_grid = rectify_map();
    short_grid.set("rows", 5);
    // Rows 5 with 3 columns needs 30 values, and the block holds 12.
    EXPECT_THROW(manager.saveRectifyConfig(0, short_grid), ValueError);

    // The library refuses the record (here: it has no flash folder to write to).
    EnvGuard no_flash("TAVEX_FLASH_DIR", std::nullopt);
    EXPECT_THROW(manager.saveRectifyConfig(0, rectify_map()), RuntimeError);
}

TEST_F(FlashRoundTrip, TypeNamesUseTheWholeBuffer) {
    attach_flash_device(flash.path(), 0, std::nullopt);
    // Each sensor's type lives in its index folder as type.txt; 128 bytes fill the buffer with no
    // terminator left, and the whole of it comes back.
    testing::write_text(flash / "0" / "type.txt", std::string(128, 'A'));
    EXPECT_EQ(manager.getSensorType(0), std::string(128, 'A'));
    // Bytes that do not decode as text raise UnicodeError rather than returning a garbled name.
    testing::write_text(flash / "0" / "type.txt", "\xff\xfe");
    EXPECT_THROW(manager.getSensorType(0), UnicodeError);
}

}  // namespace
}  // namespace tavex
