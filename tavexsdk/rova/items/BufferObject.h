// The older buffer interface, kept for applications: a block table (MemoryBlock), a vertex buffer
// that packs all blocks back to back in one GL buffer and uploads at once (VBO), and thin
// wrappers of a vertex array (VAO) and an index buffer (EBO). Nothing else in the kit uses it; the
// current interface is rova/items/Buffer.h.
//
// Differences from the current interface: blocks grow to exactly their new size and the later
// blocks move on the GPU; the table keeps sizes and layout, never the data, which lives only on
// the GPU; attribute locations default to the table's numbering (a 4x4 matrix takes four); the VAO
// binds directly with no stack and is left bound by its constructor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rova/items/Buffer.h"
#include "utils/value/ndarray.h"

namespace rova::legacy {

// float32 GL_FLOAT, uint32 GL_UNSIGNED_INT, float16 GL_HALF_FLOAT; KeyError for other types.
uint32_t GL_Type(tavex::DType dtype);

// One block of the table, as indexing returns it.
struct BlockRecord {
    int64_t offset;
    int64_t length;
    uint32_t used;
    tavex::DType dtype;
    IntOrList attr_size;
    IntOrList attr_idx;
};

// What setBlock reports: where the updated blocks go ([write offset, size] per pair), the ranges
// that were not updated ([read offset, size, third]: the write offset in the new layout when
// extended, else the index of the next updated block or -1 for the tail), and whether any block
// grew.
struct SetBlockResult {
    std::vector<std::array<int64_t, 2>> copy_blocks;
    std::vector<std::array<int64_t, 3>> keep_blocks;
    bool extend = false;
};

// Bookkeeping of blocks packed back to back (no GL calls): each block's length (bytes reserved),
// used bytes, offset, element type and attribute layout.
class MemoryBlock {
public:
    // One entry per block (absent: length 0, float32) and its attribute size (16 becomes the list
    // 4, 4, 4, 4); locations are numbered from 0 in block order, a list taking one per entry.
    MemoryBlock(const std::vector<std::optional<tavex::NdArray>>& blocks,
                const std::vector<IntOrList>& dsize);

    // Records new used sizes (pairs of ids and byte lengths, extra elements of the longer list
    // ignored), grows blocks that need more room and relays the table out. Every index is checked
    // (IndexError) and repeats refused (ValueError) before anything changes; the pairs may come
    // in any order.
    SetBlockResult setBlock(const std::vector<int>& ids, const std::vector<int64_t>& blocks);
    // (offset, length) of block i: its length, not its used size.
    std::pair<int64_t, int64_t> locBlock(int i) const;
    BlockRecord operator[](int i) const;

    int nblocks() const { return static_cast<int>(block_lens_.size()); }
    int64_t nbytes() const { return sum_lens_; }
    // The container length: total bytes, not the number of blocks.
    int64_t size() const { return sum_lens_; }

    const std::vector<int64_t>& block_lens() const { return block_lens_; }
    const std::vector<uint32_t>& block_used() const { return block_used_; }
    const std::vector<int64_t>& block_offsets() const { return block_offsets_; }
    int64_t sum_lens() const { return sum_lens_; }
    const std::vector<tavex::DType>& dtype() const { return dtype_; }
    const std::vector<IntOrList>& attr_size() const { return attr_size_; }
    const std::vector<IntOrList>& attr_idx() const { return attr_idx_; }

    // "|0> 12/12|12> 24/24|36> 36/36|": offset, used and length of each block.
    std::string repr() const;

private:
    void checkIndex(int i) const;
    void relayout();

    std::vector<int64_t> block_lens_;
    std::vector<uint32_t> block_used_;
    std::vector<int64_t> block_offsets_;
    int64_t sum_lens_ = 0;
    std::vector<tavex::DType> dtype_;
    std::vector<IntOrList> attr_size_;
    std::vector<IntOrList> attr_idx_;
};

// One GL_ARRAY_BUFFER holding every block back to back. Data is uploaded when given; growing a
// block re-allocates the buffer under the same name and moves the unchanged bytes on the GPU.
// Needs a current GL context (except getSize/getUsedSize). Destruction frees nothing.
class VBO {
public:
    VBO(const std::vector<std::optional<tavex::NdArray>>& data, const std::vector<IntOrList>& size,
        uint32_t usage = 0x88E4 /* GL_STATIC_DRAW */);
    VBO(const VBO&) = delete;
    VBO& operator=(const VBO&) = delete;

    // New content for the named blocks (an absent entry: 0 bytes). Indices are checked and
    // repeats refused before anything changes; any order is accepted.
    void updateData(const std::vector<int>& block_id,
                    const std::vector<std::optional<tavex::NdArray>>& data);
    // Writes each named block's used bytes at its offset.
    void _loadSubDatas(const std::vector<int>& block_id,
                       const std::vector<std::optional<tavex::NdArray>>& data);
    bool isbind() const;
    void bind();
    void delete_();
    // A block's length / used size in elements of its element type.
    int64_t getSize(int id) const;
    int64_t getUsedSize(int id) const;
    // The block's whole length read back, as rows of its component count.
    tavex::NdArray getData(int id);
    // Points attributes at the blocks (locations from the table when absent) with their divisors
    // (one for all, or one per block); stops at the shortest list.
    void setAttrPointer(const IntOrList& block_id,
                        const std::optional<AttrIds>& attr_id = std::nullopt,
                        const IntOrList& divisor = 0);

    const MemoryBlock& blocks() const { return blocks_; }
    uint32_t id() const { return vbo_; }

private:
    uint32_t usage_;
    MemoryBlock blocks_;
    uint32_t vbo_ = 0;
};

// One vertex array, bound by its constructor; bind/unbind call GL directly (unbind binds 0).
class VAO {
public:
    VAO();
    bool isbind() const;
    void bind();
    void unbind();
    uint32_t id() const { return vao_; }

private:
    uint32_t vao_ = 0;
};

// One index buffer: every update gives it new storage of exactly the array's size, in the array's
// own element type (the caller draws with the matching index type). Left bound to
// GL_ELEMENT_ARRAY_BUFFER after construction and updates.
class EBO {
public:
    explicit EBO(const std::optional<tavex::NdArray>& indices = std::nullopt,
                 uint32_t usage = 0x88E4 /* GL_STATIC_DRAW */);
    // Absent indices only reset the count; the buffer keeps what it had.
    void updateData(const std::optional<tavex::NdArray>& indices);
    // Index elements last uploaded (all dimensions counted).
    int64_t size() const { return size_; }
    bool isbind() const;
    void bind();
    void delete_();
    uint32_t id() const { return ebo_; }

private:
    uint32_t ebo_ = 0;
    uint32_t usage_;
    int64_t size_ = 0;
};

}  // namespace rova::legacy
