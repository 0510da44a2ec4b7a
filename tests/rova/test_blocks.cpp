// Main-memory bookkeeping of vertex data blocks and of the older block table: no GL context needed.
#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "rova/items/Buffer.h"
#include "rova/items/BufferObject.h"
#include "utils/errors.h"

using rova::AttrState;
using rova::GLDataBlock;
using rova::legacy::MemoryBlock;
using tavex::DType;
using tavex::NdArray;

namespace {

// Fills an n-by-width float64 array with start, start + 1, … in row order, then converts it to
// dtype; for example, rows(4, 3, 0.5) holds 0.5 through 11.5, so flat index 11 reads 11.5.
NdArray rows(int64_t n, int64_t width, double start = 0, DType dtype = DType::F32) {
    NdArray a(DType::F64, {n, width});
    for (std::size_t i = 0; i < a.size(); ++i) a.ptr<double>()[i] = start + static_cast<double>(i);
    return a.astype(dtype);
}

// An empty float32 block whose layout is the number of values in each row.
GLDataBlock floatBlock(int layout = 3) {
    return GLDataBlock({.dtype = DType::F32, .layout = layout});
}

}  // namespace

TEST(GLDataBlockTest, FreshAndConvertedBlocks) {
    GLDataBlock empty = floatBlock();
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.used_size(), 0);
    EXPECT_EQ(empty.nbytes(), 0);
    EXPECT_FALSE(empty.pending());
    EXPECT_FALSE(empty.require_expand());
    EXPECT_EQ(empty.offset(), 0);
    EXPECT_FALSE(empty.buffer_id());
    EXPECT_EQ(empty.attr_state(), AttrState::ATTR_UNDIFINED);
    // An empty block still has its row width: shape {0, 3}, not {0}.
    EXPECT_EQ(empty.data().shape(), (std::vector<int64_t>{0, 3}));

    // four rows of float64 stored as float32
    GLDataBlock block({.dtype = DType::F32, .layout = 3, .data = rows(4, 3, 0.5, DType::F64)});
    // Four rows of three float32 values at 4 bytes each make 48 bytes. Nothing is committed yet,
    // so the block is pending and needs expanding.
    EXPECT_EQ(block.count(), 4);
    EXPECT_EQ(block.used_nbytes(), 48);
    EXPECT_EQ(block.nbytes(), 48);
    EXPECT_EQ(block.commited_count(), 0);
    EXPECT_TRUE(block.pending());
    EXPECT_TRUE(block.require_expand());
    EXPECT_EQ(block.data().dtype(), DType::F32);
    EXPECT_EQ(block.data().at_flat(11), 11.5);

    // A block needs at least one of dtype or data. The message text is checked exactly.
    try {
        GLDataBlock({});
        FAIL();
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "dtype and data can not be None at the same time");
    }
    // A dtype is found only for types in the block's type table. Float64 data with no dtype, and
    // int16, both raise KeyError.
    EXPECT_THROW(GLDataBlock({.data = rows(2, 3, 0, DType::F64)}),
                 tavex::KeyError);  // no float64 in GL_Type
    EXPECT_THROW(GLDataBlock({.dtype = DType::I16}), tavex::KeyError);
}

TEST(GLDataBlockTest, ShapingAcceptsWholeRowsOnly) {
    GLDataBlock block = floatBlock();
    // A flat run of values is split into rows of the layout width, so 12 values make 4 rows.
    block.set_data(rows(1, 12));  // flat 12 values: 4 rows
    EXPECT_EQ(block.count(), 4);
    // Ten values are not whole rows of three, so the set is refused. The earlier rows and count
    // stay, which shows the check comes before any write.
    EXPECT_THROW(block.set_data(rows(1, 10, 100)), tavex::ValueError);
    EXPECT_EQ(block.count(), 4);
    EXPECT_EQ(block.data().at_flat(0), 0);
    EXPECT_THROW(block.add_data(rows(1, 4)), tavex::ValueError);
    EXPECT_EQ(block.count(), 4);
}

TEST(GLDataBlockTest, GrowthKeepsSpareCapacity) {
    GLDataBlock block = floatBlock();
    block.set_data(rows(10, 3));
    // The first set allocates exactly 10 rows, 120 bytes. Growing past that allocates floor(12 *
    // 1.5) = 18 rows.
    EXPECT_EQ(block.nbytes(), 10 * 12);  // a fresh block takes exactly the data
    block.set_data(rows(12, 3));
    EXPECT_EQ(block.nbytes(), 18 * 12);  // then floor(12 * 1.5) rows
    EXPECT_TRUE(block.require_expand());
    // Five rows fit in the 18-row room, so capacity stays. Values restart at 7, so flat index 14
    // is 7 + 14 = 21.
    block.set_data(rows(5, 3, 7));
    EXPECT_EQ(block.nbytes(), 18 * 12);
    EXPECT_EQ(block.count(), 5);
    EXPECT_EQ(block.commited_count(), 0);
    EXPECT_EQ(block.data().at_flat(14), 21);

    GLDataBlock appended = floatBlock();
    appended.set_data(rows(10, 3));
    appended.add_data(rows(5, 3, 30));
    // Appending past capacity keeps the 10 old rows and adds spare room sized from the new count:
    // 10 + 5 + floor(15 * 1.5) - 10 = 27 rows.
    EXPECT_EQ(appended.nbytes(), 27 * 12);  // 10 kept + 5 new + floor(15 * 1.5) - 10 spare
    EXPECT_EQ(appended.count(), 15);
    appended.add_data(rows(4, 3, 45));  // fits: rows 15..18
    EXPECT_EQ(appended.nbytes(), 27 * 12);
    EXPECT_EQ(appended.count(), 19);
    const NdArray d = appended.data();
    EXPECT_EQ(d.at_flat(29), 29);  // old rows kept
    EXPECT_EQ(d.at_flat(30), 30);  // first appended row
    // The last of the four rows appended from 45 ends at 45 + 11 = 56.
    EXPECT_EQ(d.at_flat(19 * 3 - 1), 56);
}

TEST(GLDataBlockTest, AbsentAndEmptyDataAndTraceLines) {
    GLDataBlock block({.dtype = DType::F32, .layout = 3, .name = "pos"});
    {
        tavex::testing::CoutCapture out;
        // An absent array is ignored by both set and add, and no trace line is printed.
        block.set_data(std::nullopt);
        block.add_data(std::nullopt);
        EXPECT_EQ(out.text(), "");
    }
    {
        tavex::testing::CoutCapture out;
        block.set_data(rows(4, 3));
        EXPECT_EQ(out.text(), "[pos] set data, commited: 0, used: 4, unit: count\n");
    }
    {
        tavex::testing::CoutCapture out;
        // An empty but well-shaped array still goes through add and prints its trace line. The
        // used count stays 4.
        block.add_data(NdArray(DType::F32, {0, 3}));
        EXPECT_EQ(out.text(), "[pos] add data, commited: 0, used: 4, unit: count\n");
    }
    // Setting an empty array drops the count to zero and clears pending, but keeps the 48-byte
    // allocation.
    block.set_data(NdArray(DType::F32, {0}));
    EXPECT_EQ(block.count(), 0);
    EXPECT_FALSE(block.pending());
    EXPECT_EQ(block.nbytes(), 48);
}

TEST(GLDataBlockTest, IndexBlockCountsAndTypeChange) {
    GLDataBlock faces({.dtype = DType::U32, .layout = 3, .data = rows(4, 3, 0, DType::U32)});
    // For an index block, used_size counts elements (4 * 3 = 12), while count counts rows.
    EXPECT_EQ(faces.used_size(), 12);
    EXPECT_EQ(faces.count(), 4);

    // a uint8 index block turned uint32: counts and values stay, bytes follow the new item size
    GLDataBlock small({.dtype = DType::U8, .layout = 3, .data = rows(2, 3, 250, DType::F64)});
    // The uint8 values are 250 through 255. Converting keeps the 6 values and 2 rows, and the byte
    // size becomes 6 * 4 = 24. The larger bytes mean the buffer must grow again.
    small.setDtype(DType::U32);
    EXPECT_EQ(small.used_size(), 6);
    EXPECT_EQ(small.count(), 2);
    EXPECT_EQ(small.used_nbytes(), 24);
    EXPECT_EQ(small.itemsize(), 4u);
    EXPECT_EQ(small.data().dtype(), DType::U32);
    EXPECT_EQ(small.data().at_flat(5), 255);
    EXPECT_TRUE(small.require_expand());
}

// Blocks moved into one allocation keep their rows, counts and pending state; each keeps to its
// own room (starting on 8 bytes, also behind 3 bytes of another), so that writing one, in place or
// by growing out of it, leaves the others as they were.
TEST(GLDataBlockTest, SharedStorageKeepsEachBlockApart) {
    GLDataBlock bytes({.dtype = DType::U8, .layout = 1, .data = rows(3, 1, 7, DType::U8)});
    GLDataBlock points = floatBlock(), empty = floatBlock(2);
    GLDataBlock faces({.dtype = DType::U32, .layout = 3, .data = rows(1, 3, 100, DType::U32)});
    points.set_data(rows(4, 3));
    points.set_data(rows(2, 3, 10));  // 2 of 4 rows used
    // A null entry in the list is passed over. Points keeps a room of 4 rows even though only 2
    // are used.
    GLDataBlock::share_storage({&bytes, &points, nullptr, &empty, &faces});

    // One allocation owns them all.
    const auto together = [](const GLDataBlock& a, const GLDataBlock& b) {
        // Two arrays share one allocation when neither owner orders before the other.
        const std::shared_ptr<void> x = a.data().owner(), y = b.data().owner();
        return !x.owner_before(y) && !y.owner_before(x);
    };
    EXPECT_TRUE(together(bytes, points));
    EXPECT_TRUE(together(points, faces));
    // Points sits after the 3 uint8 bytes, yet starts on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(points.data().data()) % 8, 0u);
    EXPECT_EQ(points.nbytes(), 4 * 12);
    EXPECT_EQ(points.count(), 2);
    EXPECT_TRUE(points.pending());
    EXPECT_EQ(empty.nbytes(), 0);
    const auto expect = [](const GLDataBlock& block, std::vector<double> values) {
        const NdArray d = block.data();
        ASSERT_EQ(d.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(d.at_flat(i), values[i]) << i;
    };
    expect(bytes, {7, 8, 9});
    expect(points, {10, 11, 12, 13, 14, 15});
    expect(faces, {100, 101, 102});

    // Four rows exactly fill the room points had, so it writes in place and leaves its neighbours'
    // bytes alone.
    points.set_data(rows(4, 3, 20));  // fills its room
    expect(points, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
    expect(bytes, {7, 8, 9});
    expect(faces, {100, 101, 102});
    // Faces had room for only one row, so adding a second moves it out of the shared allocation.
    faces.add_data(rows(1, 3, 200, DType::U32));  // grows into storage of its own
    expect(faces, {100, 101, 102, 200, 201, 202});
    EXPECT_FALSE(together(faces, points));
    expect(points, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
}

// ---------------------------------------------------------------------------------------------
// The older block table

namespace {

// Three float32 blocks of 3, 6 and 9 values, which are 12, 24 and 36 bytes at offsets 0, 12 and
// 36.
MemoryBlock threeFull() {
    return MemoryBlock(
        {NdArray(DType::F32, {3}), NdArray(DType::F32, {6}), NdArray(DType::F32, {9})}, {3, 3, 3});
}

}  // namespace

TEST(MemoryBlockTest, ConstructionLaysBlocksOutBackToBack) {
    // The blocks are 4 * 3 * 4 = 48 bytes, 0 bytes and 4 * 16 * 4 = 256 bytes. Offsets add up in
    // order, so the absent block and the one after it both start at 48.
    const MemoryBlock table(
        {NdArray(DType::F32, {4, 3}), std::nullopt, NdArray(DType::F32, {4, 16})}, {3, 2, 16});
    EXPECT_EQ(table.block_lens(), (std::vector<int64_t>{48, 0, 256}));
    EXPECT_EQ(table.block_used(), (std::vector<uint32_t>{48, 0, 256}));
    EXPECT_EQ(table.block_offsets(), (std::vector<int64_t>{0, 48, 48}));
    EXPECT_EQ(table.nbytes(), 304);
    EXPECT_EQ(table.size(), 304);
    EXPECT_EQ(table.nblocks(), 3);
    EXPECT_EQ(table.dtype(), (std::vector<DType>{DType::F32, DType::F32, DType::F32}));
    // A 16-wide layout is split into four attributes of 4 values each. They take indices 2 through
    // 5, after index 0 for block 0 and index 1 for block 1.
    EXPECT_EQ(table.attr_size()[2].values(), (std::vector<int>{4, 4, 4, 4}));
    EXPECT_EQ(table.attr_idx()[1].values(), (std::vector<int>{1}));
    EXPECT_EQ(table.attr_idx()[2].values(), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_TRUE(table.attr_idx()[2].isList());
    EXPECT_EQ(table[2].offset, 48);
    // The repr lists each block as offset, then used bytes over length.
    EXPECT_EQ(table.repr(), "|0> 48/48|48> 0/0|48> 256/256|");

    // Even with no blocks there is one offset, the end at 0.
    const MemoryBlock none({}, {});
    EXPECT_EQ(none.nblocks(), 0);
    EXPECT_EQ(none.block_offsets(), (std::vector<int64_t>{0}));
    EXPECT_EQ(none.repr(), "|");
}

TEST(MemoryBlockTest, SetBlockGrowsShrinksAndReportsRanges) {
    using Copy = std::vector<std::array<int64_t, 2>>;
    using Keep = std::vector<std::array<int64_t, 3>>;
    MemoryBlock grown = threeFull();
    // Block 1 grows from 24 to 48 bytes and is copied in at offset 12. The tail block keeps its 36
    // bytes but moves from 36 to 12 + 48 = 60, so the table extends.
    auto r = grown.setBlock({1}, {48});
    EXPECT_EQ(r.copy_blocks, (Copy{{12, 48}}));
    EXPECT_EQ(r.keep_blocks, (Keep{{0, 12, 0}, {36, 36, 60}}));
    EXPECT_TRUE(r.extend);
    EXPECT_EQ(grown.block_offsets(), (std::vector<int64_t>{0, 12, 60}));
    EXPECT_EQ(grown.repr(), "|0> 12/12|12> 48/48|60> 36/36|");

    MemoryBlock shrunk = threeFull();
    // Shrinking to 20 bytes keeps block 1's 24-byte length, with 20 used. The tail stays at 36 and
    // there is no extension.
    r = shrunk.setBlock({1}, {20});
    EXPECT_EQ(r.copy_blocks, (Copy{{12, 20}}));
    EXPECT_EQ(r.keep_blocks, (Keep{{0, 12, 1}, {36, 36, -1}}));
    EXPECT_FALSE(r.extend);
    EXPECT_EQ(shrunk.repr(), "|0> 12/12|12> 20/24|36> 36/36|");
    EXPECT_EQ(shrunk.locBlock(1), (std::pair<int64_t, int64_t>{12, 24}));  // length, not used

    MemoryBlock same = threeFull();
    EXPECT_FALSE(same.setBlock({0, 1}, {12, 24}).extend);  // adjacent: no keep between them
    EXPECT_EQ(same.setBlock({0, 1}, {12, 24}).keep_blocks, (Keep{{36, 36, -1}}));
    // An empty call writes nothing and keeps all 72 bytes as one range.
    EXPECT_EQ(same.setBlock({}, {}).keep_blocks, (Keep{{0, 72, -1}}));
    // Block 2 grows from 36 to 40 bytes at the end, so only the 36 bytes before it are kept.
    EXPECT_TRUE(same.setBlock({2}, {40}).keep_blocks ==
                (Keep{{0, 36, 0}}));  // no tail after the last
}

TEST(MemoryBlockTest, IndicesAreCheckedBeforeAnyChangeAndOrderDoesNotMatter) {
    MemoryBlock table = threeFull();
    // An out-of-range id, a repeated id or a negative id each throw. The layout afterwards matches
    // a fresh table.
    EXPECT_THROW(table.setBlock({0, 3}, {20, 4}), tavex::IndexError);
    EXPECT_THROW(table.setBlock({0, 0}, {20, 4}), tavex::ValueError);
    EXPECT_THROW(table.setBlock({-1}, {4}), tavex::IndexError);
    EXPECT_EQ(table.repr(), "|0> 12/12|12> 24/24|36> 36/36|");
    EXPECT_THROW(table.locBlock(3), tavex::IndexError);
    EXPECT_THROW(table[-1], tavex::IndexError);

    // unsorted ids give the layout and the ranges of the sorted call
    MemoryBlock sorted = threeFull(), unsorted = threeFull();
    const auto a = sorted.setBlock({0, 2}, {16, 40});
    // Sorted, block 0 takes 16 bytes at 0, block 1 moves to 16, and block 2 takes 40 bytes at 40.
    // The copy ranges come back in the caller's order: block 2's {40, 40}, then block 0's {0, 16}.
    const auto b = unsorted.setBlock({2, 0}, {40, 16});
    EXPECT_EQ(unsorted.repr(), sorted.repr());
    EXPECT_EQ(b.keep_blocks, a.keep_blocks);
    EXPECT_EQ(b.copy_blocks,
              (std::vector<std::array<int64_t, 2>>{{40, 40}, {0, 16}}));  // caller's order
}
