// The text item without a GL context: the rasteriser's box and coverage, the colour rules, when
// the picture is made again, font handling and the modes.
#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "rova/items/GLTextItem.h"
#include "utils/errors.h"

using rova::GLTextItem;
using tavex::NdArray;

namespace {

const std::string kMono = "DejaVuSansMono.ttf";  // a bare name: found in the system font folders

NdArray rgb(std::vector<float> v) {
    return NdArray::from_vector<float>({static_cast<int64_t>(v.size())}, v);
}

}  // namespace

TEST(TextRaster, FullBlockFillsTheBoxFromTheAscenderLine) {
    // U+2588 at 40 px in DejaVu Sans Mono: a 26 x 48 bitmap one pixel left of the pen, its top on
    // the ascender line, so the picture is 25 x 48 and fully covered inside.
    const auto raster = rova::rasterize_text(kMono, 40, "\u2588", {10, 20, 30, 200});
    EXPECT_EQ(raster.width, 25);
    EXPECT_EQ(raster.height, 48);
    const uint8_t* p = raster.image.ptr<uint8_t>() + (24 * 25 + 12) * 4;
    EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{10, 20, 30, 200}));
    // Upper half block beside a full one: below the half block the picture stays transparent.
    const auto upper = rova::rasterize_text(kMono, 40, "\u2580\u2588", {255, 255, 255, 255});
    EXPECT_EQ(upper.height, 48);
    const uint8_t* top = upper.image.ptr<uint8_t>() + (2 * upper.width + 5) * 4;
    const uint8_t* low = upper.image.ptr<uint8_t>() + ((upper.height - 2) * upper.width + 5) * 4;
    EXPECT_EQ(top[3], 255);
    EXPECT_EQ(low[3], 0);
    EXPECT_THROW(rova::rasterize_text("no-such-font.ttf", 40, "a", {0, 0, 0, 255}), tavex::OSError);
    EXPECT_THROW(rova::rasterize_text("..", 40, "a", {0, 0, 0, 255}), tavex::ValueError);
    // A FIFO is refused, not waited on.
    tavex::testing::TempDir dir;
    tavex::testing::FifoTrap fifo(dir / "pipe.ttf");
    EXPECT_THROW(rova::rasterize_text((dir / "pipe.ttf").string(), 40, "a", {0, 0, 0, 255}),
                 tavex::OSError);
    EXPECT_FALSE(fifo.released());
}

TEST(TextItem, ColoursBecomeBytes) {
    struct Case {
        NdArray color;
        std::array<uint8_t, 4> bytes;
    };
    const std::vector<Case> cases = {
        {rgb({1, 0, 0}), {255, 0, 0, 255}},
        {rgb({255, 0, 0}), {255, 0, 0, 255}},
        {rgb({0.5f, 0, 0, 1}), {127, 0, 0, 255}},
        {rgb({5, 0, 0}), {255, 0, 0, 255}},  // above 1 but not rescaled: saturated
        // Through half precision, then truncated: 128/255 and 51/255 land just below.
        {rgb({0, 128, 255, 51}), {0, 127, 255, 50}},
    };
    auto item = GLTextItem::create({.text = "a", .font = kMono});
    for (const auto& c : cases) {
        item->setData(std::nullopt, std::nullopt, c.color);
        EXPECT_EQ(item->color(), c.bytes);
    }
}

TEST(TextItem, RasterisesOnlyWhenTheLookChangesAndKeepsTheUsersFont) {
    auto empty = GLTextItem::create({.font = kMono});
    EXPECT_EQ(empty->rasterisations(), 0);  // nothing to draw yet
    EXPECT_FALSE(empty->image());

    auto item = GLTextItem::create({.text = "ab", .font = kMono});
    EXPECT_EQ(item->rasterisations(), 1);
    const auto wh = item->pixel_wh();
    item->setData(std::nullopt, std::nullopt, std::nullopt, std::nullopt, rova::Vec3d{1, 2, 3});
    EXPECT_EQ(item->rasterisations(), 1);
    item->setData(std::nullopt, std::nullopt, rgb({0, 1, 0}));
    EXPECT_EQ(item->rasterisations(), 2);
    item->setData("abcd");
    EXPECT_EQ(item->font(), kMono);
    EXPECT_GT(item->pixel_wh()[0], wh[0]);
    // A font that cannot be opened keeps the previous picture.
    EXPECT_THROW(item->setData(std::nullopt, "missing.ttf"), tavex::OSError);
    EXPECT_EQ(item->pixel_wh()[1], wh[1]);
    EXPECT_EQ(item->depthValue(), 100);
    EXPECT_THROW(GLTextItem::create({.mode = "screen"}), tavex::ValueError);
    EXPECT_EQ(rova::default_text_font("linux"),
              "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf");
    EXPECT_EQ(rova::default_text_font("windows"), "Deng.ttf");
    EXPECT_EQ(rova::default_text_font("darwin"), std::nullopt);
}

TEST(TextItem, ThePackageFontIsTheDefault) {
    auto item = GLTextItem::create({.text = "Tavex"});
    EXPECT_EQ(item->font(), rova::default_package_font());
    EXPECT_GT(item->pixel_wh()[0], 40);
}
