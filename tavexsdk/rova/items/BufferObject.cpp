/*
 * Keeps vertex and index data in GL buffers through a table of byte blocks and thin wrappers.
 * MemoryBlock lays several blocks end to end and tracks each block's capacity, used bytes, element
 * type, attribute sizes and locations. On an update it works out which untouched byte ranges have
 * to move when a block grows. VBO owns one GL_ARRAY_BUFFER over such a table: updateData asks
 * setBlock for the new layout, copies the surviving ranges through a temporary buffer when the
 * store grows, then uploads the new blocks, and setAttrPointer describes each block's rows to the
 * vertex array bound at the time. VAO and EBO wrap a vertex array and an element buffer directly,
 * with no binding stack; every call needs a current GL context.
 */
#include <epoxy/gl.h>

#include "rova/items/BufferObject.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "utils/errors.h"

namespace rova::legacy {

namespace {

// With a buffer bound, GL reads the pointer argument of glVertexAttribPointer as a byte offset
// into it, so offsets travel through an integer cast.
const void* offsetPointer(int64_t bytes) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(bytes));
}

// Components in one row: {4, 4, 4, 4} gives 16, a single 3 gives 3.
int sizeSum(const IntOrList& sizes) {
    return std::accumulate(sizes.values().begin(), sizes.values().end(), 0);
}

// The (id, value) pairs of two parallel lists, as far as both reach, with every id checked
// against `count` and repeats refused, before the caller changes anything.
template <class T>
std::vector<std::pair<int, T>> checkedPairs(const std::vector<int>& ids,
                                            const std::vector<T>& values, int count) {
    const std::size_t n = std::min(ids.size(), values.size());
    std::vector<std::pair<int, T>> pairs;
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    for (std::size_t k = 0; k < n; ++k) {
        const int id = ids[k];
        if (id < 0 || id >= count)
            throw tavex::IndexError(fmt::format("block index {} is out of range", id));
        if (seen[static_cast<std::size_t>(id)])
            throw tavex::ValueError(fmt::format("block index {} is given twice", id));
        seen[static_cast<std::size_t>(id)] = true;
        pairs.emplace_back(id, values[k]);
    }
    return pairs;
}

}  // namespace

// Throws KeyError before delegating for anything but float32, uint32 and float16, so int32 and
// uint8 blocks are refused on this path.
uint32_t GL_Type(tavex::DType dtype) {
    // Three of the current interface's five entries.
    if (dtype != tavex::DType::F32 && dtype != tavex::DType::U32 && dtype != tavex::DType::F16)
        throw tavex::KeyError(fmt::format("unsupported element type {}", tavex::dtype_name(dtype)));
    return rova::GL_Type(dtype);
}

// ---------------------------------------------------------------------------------------------
// MemoryBlock

MemoryBlock::MemoryBlock(const std::vector<std::optional<tavex::NdArray>>& blocks,
                         const std::vector<IntOrList>& dsize) {
    // Each array's byte count becomes both the block's capacity and its used length. An absent
    // array gives an empty float32 block. Used lengths are kept as uint32, hence the size limit.
    for (const auto& block : blocks) {
        const int64_t len = block ? static_cast<int64_t>(block->nbytes()) : 0;
        if (len > std::numeric_limits<uint32_t>::max())
            throw tavex::OverflowError(fmt::format("a block of {} bytes is too large", len));
        block_lens_.push_back(len);
        block_used_.push_back(static_cast<uint32_t>(len));
        dtype_.push_back(block ? block->dtype() : tavex::DType::F32);
    }
    relayout();
    // Locations are handed out consecutively across entries: dsize {3, 16, 2} gives 0, {1, 2, 3,
    // 4} and 5.
    int location = 0;
    for (const IntOrList& size : dsize) {
        // A scalar 16 is taken as a 4x4 matrix split into four 4-component attributes, so it takes
        // four locations.
        const IntOrList entry = (!size.isList() && size[0] == 16) ? IntOrList({4, 4, 4, 4}) : size;
        attr_size_.push_back(entry);
        if (entry.isList()) {
            std::vector<int> locations(entry.size());
            std::iota(locations.begin(), locations.end(), location);
            location += static_cast<int>(entry.size());
            attr_idx_.emplace_back(std::move(locations));
        } else {
            attr_idx_.emplace_back(location++);
        }
    }
}

void MemoryBlock::relayout() {
    // Offsets are prefix sums of the capacities, so blocks sit end to end with no gap: lengths [8,
    // 12, 8] give offsets [0, 8, 20] and a total of 28.
    block_offsets_.assign(1, 0);
    for (std::size_t i = 0; i + 1 < block_lens_.size(); ++i)
        block_offsets_.push_back(block_offsets_.back() + block_lens_[i]);
    sum_lens_ = std::accumulate(block_lens_.begin(), block_lens_.end(), int64_t{0});
}

void MemoryBlock::checkIndex(int i) const {
    if (i < 0 || i >= nblocks())
        throw tavex::IndexError(fmt::format("block index {} is out of range", i));
}

// Capacities only grow: a shorter length changes only the used count. keep_blocks holds {source
// offset, length, x}, where x is the id of the updated block that ends the range (-1 for the
// tail). x becomes the range's new offset only when some block grew. copy_blocks gives each
// updated block's offset and length, in the order of ids.
SetBlockResult MemoryBlock::setBlock(const std::vector<int>& ids,
                                     const std::vector<int64_t>& blocks) {
    const auto pairs = checkedPairs(ids, blocks, nblocks());
    for (const auto& [id, len] : pairs)
        if (len < 0 || len > std::numeric_limits<uint32_t>::max())
            throw tavex::ValueError(fmt::format("block length {} is out of range", len));
    // The untouched ranges lie between the updated blocks taken in ascending order.
    auto sorted = pairs;
    std::sort(sorted.begin(), sorted.end());

    SetBlockResult result;
    int64_t p = 0;
    // Trace with lengths [8, 8, 8] and block 1 set to 12 bytes: the loop keeps {0, 8, 1}, leaves p
    // at 16 and marks extend; the tail {16, 8, -1} follows.
    for (const auto& [id, len] : sorted) {
        const auto i = static_cast<std::size_t>(id);
        const int64_t t = block_offsets_[i] - p;
        if (t > 0) result.keep_blocks.push_back({p, t, id});
        p = block_offsets_[i] + block_lens_[i];
        block_used_[i] = static_cast<uint32_t>(len);
        if (len > block_lens_[i]) {
            block_lens_[i] = len;
            result.extend = true;
        }
    }
    if (p < sum_lens_) result.keep_blocks.push_back({p, sum_lens_ - p, -1});
    if (result.extend) {
        relayout();
        // Offsets are now [0, 8, 20] with a total of 28, and each kept range is placed to end
        // where its bounding block now starts: {0, 8, 0} and {16, 8, 20}, so the tail moves 4
        // bytes up.
        for (auto& keep : result.keep_blocks) {
            const int64_t end =
                keep[2] != -1 ? block_offsets_[static_cast<std::size_t>(keep[2])] : sum_lens_;
            keep[2] = end - keep[1];
        }
    }
    for (const auto& [id, len] : pairs)
        result.copy_blocks.push_back({block_offsets_[static_cast<std::size_t>(id)], len});
    return result;
}

std::pair<int64_t, int64_t> MemoryBlock::locBlock(int i) const {
    checkIndex(i);
    return {block_offsets_[static_cast<std::size_t>(i)], block_lens_[static_cast<std::size_t>(i)]};
}

BlockRecord MemoryBlock::operator[](int i) const {
    checkIndex(i);
    // A table built with fewer dsize entries than blocks refuses the later blocks here.
    if (i >= static_cast<int>(attr_size_.size()))
        throw tavex::IndexError(fmt::format("block {} has no attribute size", i));
    const auto k = static_cast<std::size_t>(i);
    return {block_offsets_[k], block_lens_[k], block_used_[k],
            dtype_[k],         attr_size_[k],  attr_idx_[k]};
}

// For example "|0> 8/8|8> 6/12|" gives the offset, used bytes and capacity of each block.
std::string MemoryBlock::repr() const {
    std::string out = "|";
    for (std::size_t i = 0; i < block_lens_.size(); ++i)
        out += fmt::format("{}> {}/{}|", block_offsets_[i], block_used_[i], block_lens_[i]);
    return out;
}

// ---------------------------------------------------------------------------------------------
// VBO

VBO::VBO(const std::vector<std::optional<tavex::NdArray>>& data, const std::vector<IntOrList>& size,
         uint32_t usage)
    : usage_(usage), blocks_(data, size) {
    GLuint id = 0;
    glGenBuffers(1, &id);
    vbo_ = id;
    // The GL name exists even for empty data. The store is allocated only when the table has
    // bytes, and the upload below needs that room.
    if (blocks_.nbytes() > 0) {
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(blocks_.nbytes()), nullptr, usage_);
    }
    std::vector<int> all(data.size());
    std::iota(all.begin(), all.end(), 0);
    // Loading every block with the length it already has never grows the table, so this is a plain
    // upload.
    updateData(all, data);
}

void VBO::updateData(const std::vector<int>& block_id,
                     const std::vector<std::optional<tavex::NdArray>>& data) {
    bind();
    // Read before setBlock, which may raise capacities.
    const int64_t old = blocks_.nbytes();
    std::vector<int64_t> lens;
    for (const auto& d : data) lens.push_back(d ? static_cast<int64_t>(d->nbytes()) : 0);
    const SetBlockResult result = blocks_.setBlock(block_id, lens);
    // Returning here also skips the upload, which has nothing to write.
    if (blocks_.nbytes() == 0) return;
    if (result.extend) {
        // glBufferData discards a buffer's contents, so the whole old store goes to a temporary
        // buffer first. Only the untouched ranges are copied back, at their new offsets; updated
        // blocks are filled by the upload.
        GLuint temp = 0;
        glGenBuffers(1, &temp);
        glBindBuffer(GL_COPY_WRITE_BUFFER, temp);
        glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(old), nullptr, usage_);
        glCopyBufferSubData(GL_ARRAY_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                            static_cast<GLsizeiptr>(old));
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(blocks_.nbytes()), nullptr, usage_);
        for (const auto& [r, s, w] : result.keep_blocks)
            glCopyBufferSubData(GL_COPY_WRITE_BUFFER, GL_ARRAY_BUFFER, static_cast<GLintptr>(r),
                                static_cast<GLintptr>(w), static_cast<GLsizeiptr>(s));
        glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
        glDeleteBuffers(1, &temp);
    }
    // A growth moves the blocks after the grown one, while attribute pointers keep the offset they
    // were set with, so setAttrPointer has to run again after a growth.
    _loadSubDatas(block_id, data);
}

void VBO::_loadSubDatas(const std::vector<int>& block_id,
                        const std::vector<std::optional<tavex::NdArray>>& data) {
    // Every array is checked before the first glBufferSubData, so a short array stops the call
    // before any new data is written.
    const auto pairs = checkedPairs(block_id, data, blocks_.nblocks());
    for (const auto& [id, array] : pairs) {
        const uint32_t used = blocks_.block_used()[static_cast<std::size_t>(id)];
        if ((array ? array->nbytes() : 0) < used)
            throw tavex::ValueError(
                fmt::format("block {} records {} bytes but the array holds fewer", id, used));
    }
    bind();
    for (const auto& [id, array] : pairs) {
        const auto i = static_cast<std::size_t>(id);
        // Only the used bytes are written; the rest of the block's capacity keeps what it held.
        glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(blocks_.block_offsets()[i]),
                        static_cast<GLsizeiptr>(blocks_.block_used()[i]),
                        array ? array->data() : nullptr);
    }
    // Leaves GL_ARRAY_BUFFER unbound, so isbind is false after any update.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

bool VBO::isbind() const {
    GLint bound = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
    return static_cast<uint32_t>(bound) == vbo_;
}

void VBO::bind() { glBindBuffer(GL_ARRAY_BUFFER, vbo_); }

void VBO::delete_() {
    const GLuint id = vbo_;
    glDeleteBuffers(1, &id);
}

int64_t VBO::getSize(int id) const {
    const BlockRecord b = blocks_[id];
    // Counts elements of the whole capacity, not rows; getUsedSize does the same for the used
    // bytes.
    return b.length / static_cast<int64_t>(tavex::dtype_size(b.dtype));
}

int64_t VBO::getUsedSize(int id) const {
    const BlockRecord b = blocks_[id];
    return b.used / static_cast<int64_t>(tavex::dtype_size(b.dtype));
}

// Reads the block's whole capacity, not only its used bytes, as rows of the summed attribute
// width: a 128-byte float32 block with sizes {4, 4, 4, 4} comes back as shape (2, 16). This buffer
// stays bound.
tavex::NdArray VBO::getData(int id) {
    bind();
    const BlockRecord b = blocks_[id];
    const auto itemsize = static_cast<int64_t>(tavex::dtype_size(b.dtype));
    const int64_t elements = b.length / itemsize;
    const int64_t c = b.attr_size.isList() ? sizeSum(b.attr_size) : b.attr_size[0];
    if (c < 1 || elements % c != 0)
        throw tavex::ValueError(
            fmt::format("cannot reshape array of size {} into shape (-1,{})", elements, c));
    tavex::NdArray out(b.dtype, {elements / c, c});
    if (elements > 0)
        glGetBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(b.offset),
                           static_cast<GLsizeiptr>(elements * itemsize), out.data());
    return out;
}

void VBO::setAttrPointer(const IntOrList& block_id, const std::optional<AttrIds>& attr_id,
                         const IntOrList& divisor) {
    bind();
    const std::vector<int>& bids = block_id.values();
    AttrIds aids = attr_id.value_or(AttrIds(std::vector<IntOrList>{}));
    // Without attr_id, each block takes the locations assigned at construction.
    if (!attr_id)
        for (int b : bids) aids.push_back(blocks_[b].attr_idx);
    std::vector<int> divs = divisor.values();
    // A scalar divisor serves every listed block.
    if (!divisor.isList()) divs.assign(bids.size(), divisor[0]);
    const std::size_t n = std::min({bids.size(), aids.size(), divs.size()});
    // Blocks are handled one by one, so locations set for earlier blocks stay when a later block
    // throws.
    for (std::size_t k = 0; k < n; ++k) {
        const BlockRecord b = blocks_[bids[k]];
        const uint32_t g = GL_Type(b.dtype);
        const auto e = static_cast<int64_t>(tavex::dtype_size(b.dtype));
        const IntOrList& a = aids[k];
        const GLuint d = static_cast<GLuint>(divs[k]);
        // The attributes interleave in one row: all share the row stride, and each starts after
        // the preceding components. {4, 4, 4, 4} float32 gives stride 64 and offsets of +0, 16, 32
        // and 48 bytes.
        if (b.attr_size.isList()) {
            const std::vector<int>& sizes = b.attr_size.values();
            if (!a.isList() || a.size() < sizes.size())
                throw tavex::ValueError(
                    fmt::format("block {} needs {} attribute locations", bids[k], sizes.size()));
            const auto stride = static_cast<GLsizei>(sizeSum(b.attr_size) * e);
            int64_t p = 0;
            for (std::size_t j = 0; j < sizes.size(); ++j) {
                const GLuint location = static_cast<GLuint>(a[j]);
                // The pointer records the buffer bound to GL_ARRAY_BUFFER above in the vertex
                // array bound now.
                glVertexAttribPointer(location, sizes[j], g, GL_FALSE, stride,
                                      offsetPointer(b.offset + p * e));
                glVertexAttribDivisor(location, d);
                glEnableVertexAttribArray(location);
                p += sizes[j];
            }
        } else {
            if (a.isList() && a.size() != 1)
                throw tavex::TypeError(
                    fmt::format("block {} takes one attribute location", bids[k]));
            const GLuint location = static_cast<GLuint>(a[0]);
            const int components = b.attr_size[0];
            glVertexAttribPointer(location, components, g, GL_FALSE,
                                  static_cast<GLsizei>(components * e), offsetPointer(b.offset));
            glVertexAttribDivisor(location, d);
            glEnableVertexAttribArray(location);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// VAO, EBO

VAO::VAO() {
    GLuint id = 0;
    glGenVertexArrays(1, &id);
    vao_ = id;
    // Binds at once, so buffers and pointers made next are recorded in this vertex array.
    glBindVertexArray(vao_);
}

bool VAO::isbind() const {
    GLint bound = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &bound);
    return static_cast<uint32_t>(bound) == vao_;
}

void VAO::bind() { glBindVertexArray(vao_); }
// Binds 0 without restoring any earlier array, so scopes do not nest.
void VAO::unbind() { glBindVertexArray(0); }

EBO::EBO(const std::optional<tavex::NdArray>& indices, uint32_t usage) : usage_(usage) {
    GLuint id = 0;
    glGenBuffers(1, &id);
    ebo_ = id;
    updateData(indices);
}

void EBO::updateData(const std::optional<tavex::NdArray>& indices) {
    // Absent data only sets the count to zero; the GL store keeps its old contents.
    if (!indices) {
        size_ = 0;
        return;
    }
    // The element buffer binding belongs to the bound vertex array, so creating or updating an EBO
    // inside a VAO attaches it there. glBufferData re-allocates the store to exactly the new size.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices->nbytes()),
                 indices->data(), usage_);
    // Counts elements, which is the index count to draw with.
    size_ = static_cast<int64_t>(indices->size());
}

bool EBO::isbind() const {
    GLint bound = 0;
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
    return static_cast<uint32_t>(bound) == ebo_;
}

void EBO::bind() { glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_); }

void EBO::delete_() {
    const GLuint id = ebo_;
    glDeleteBuffers(1, &id);
}

}  // namespace rova::legacy
