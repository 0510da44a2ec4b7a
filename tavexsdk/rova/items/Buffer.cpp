/*
 * Keeps vertex and index data on the CPU in GLDataBlock and mirrors it into GL buffer objects. A
 * block holds rows of stride_ elements in storage_ and tracks three byte counts: capacity, used
 * and committed. set_data, add_data and take_data change the used bytes and the pending part.
 * DataBufferObject::commit uploads that part, either by reallocating a per-block store or by
 * writing at the block's offset in one fixed shared store. After each commit, check_attr_state
 * reapplies each block's attribute setup, and VAO binds go through a per-thread, per-context stack
 * so that unbind restores the previous array.
 */
#include <epoxy/gl.h>

#include "rova/items/Buffer.h"

#include <fmt/format.h>

#include <cstring>
#include <iostream>
#include <limits>
#include <unordered_map>

#include "rova/items/glcontext.h"
#include "utils/errors.h"

namespace rova {

namespace {

// Formats id lists for the trace output.
std::string listText(const std::vector<int>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

std::string listText(const std::vector<uint32_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// Tracing is on only for a non-empty name.
bool traced(const std::optional<std::string>& name) { return name && !name->empty(); }

// GL takes byte offsets into the bound buffer as pointer values.
const void* offsetPointer(int64_t bytes) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(bytes));
}

}  // namespace

uint32_t GL_Type(tavex::DType dtype) {
    switch (dtype) {
        case tavex::DType::F32:
            return GL_FLOAT;
        case tavex::DType::F16:
            return GL_HALF_FLOAT;
        case tavex::DType::I32:
            return GL_INT;
        case tavex::DType::U32:
            return GL_UNSIGNED_INT;
        case tavex::DType::U8:
            return GL_UNSIGNED_BYTE;
        // Any other element type has no GL equivalent and is a KeyError.
        default:
            throw tavex::KeyError(
                fmt::format("unsupported element type {}", tavex::dtype_name(dtype)));
    }
}

const char* attrStateName(AttrState state) {
    switch (state) {
        case AttrState::ATTR_DEFAULT:
            return "Default";
        case AttrState::ATTR_POINTER:
            return "Pointer";
        default:
            return "Undefine";
    }
}

// ---------------------------------------------------------------------------------------------
// GLDataBlock

GLDataBlock::GLDataBlock(GLDataBlockOptions options) {
    if (!options.dtype && !options.data)
        throw tavex::ValueError("dtype and data can not be None at the same time");
    // An explicit dtype wins over the data's own.
    const tavex::DType dtype = options.dtype ? *options.dtype : options.data->dtype();
    GL_Type(dtype);  // KeyError for a type without one
    dtype_ = static_cast<uint8_t>(dtype);
    itemsize_ = static_cast<uint8_t>(tavex::dtype_size(dtype));
    int64_t stride = 0;
    // The sum is kept in 64 bits, so an overflowing layout is caught below instead of wrapping.
    for (int width : options.layout.values()) {
        if (width < 1)
            throw tavex::ValueError("every attribute of a layout needs at least 1 element");
        stride += width;
    }
    if (options.layout.size() == 0)
        throw tavex::ValueError("a layout needs at least one attribute");
    if (stride > std::numeric_limits<int>::max())
        throw tavex::ValueError(fmt::format("a row of {} elements is too wide", stride));
    setLayout(options.layout.values());
    if (options.name) extra().name = std::move(options.name);
    // Without data the block stays empty, with no storage.
    set_data(options.data);
}

GLDataBlock::Extra& GLDataBlock::extra() {
    // Rarely used fields (name, multi-attribute layout, attribute ids, divisor, offset) live here
    // and are allocated on first need.
    if (!extra_) extra_ = std::make_unique<Extra>();
    return *extra_;
}

void GLDataBlock::setLayout(const std::vector<int>& layout) {
    stride_ = 0;
    for (int width : layout) stride_ += width;
    layout_unit_ = false;
    // A single-attribute layout is kept only as stride_. Example: {3} gives stride 3 and no Extra;
    // {3, 3, 2} gives stride 8 with the list kept in Extra.
    if (layout.size() == 1) {
        layout_in_extra_ = false;
        if (extra_) extra_->layout.clear();
    } else {
        extra().layout = layout;
        layout_in_extra_ = true;
    }
}

void GLDataBlock::setUnitLayout() {
    // The layout then reports one element while stride_ keeps its value, which is how EBO counts
    // faces.
    layout_in_extra_ = false;
    layout_unit_ = true;
    if (extra_) extra_->layout.clear();
}

std::span<const int> GLDataBlock::layout() const {
    static const int one = 1;
    // Three cases: the stored list, a single width of 1, or a single width equal to stride_.
    if (layout_in_extra_) return extra_->layout;
    return std::span<const int>(layout_unit_ ? &one : &stride_, 1);
}

uint32_t GLDataBlock::gl_type() const { return GL_Type(dtype()); }

const std::optional<std::vector<int>>& GLDataBlock::attr_id() const {
    // Returns a static empty value so the reference stays valid without Extra.
    static const std::optional<std::vector<int>> none;
    return extra_ ? extra_->attr_id : none;
}

std::optional<int> GLDataBlock::divisor() const { return extra_ ? extra_->divisor : std::nullopt; }

const std::optional<std::string>& GLDataBlock::name() const {
    static const std::optional<std::string> none;
    return extra_ ? extra_->name : none;
}

tavex::NdArray GLDataBlock::shape(const tavex::NdArray& data) const {
    const int64_t n = static_cast<int64_t>(data.size());
    // Example with stride 3: 12 elements become (4, 3), while 10 elements throw.
    if (n % stride_ != 0)
        throw tavex::ValueError(
            fmt::format("cannot reshape array of size {} into shape (-1,{})", n, stride_));
    const tavex::NdArray typed = data.dtype() == dtype() ? data : data.astype(dtype());
    return typed.reshape({n / stride_, stride_});
}

void GLDataBlock::resizeStorage(int64_t rows, int64_t keep_rows) {
    // Allocates rows * rowBytes and copies the first keep_rows rows of the old storage.
    std::shared_ptr<uint8_t[]> grown(new uint8_t[static_cast<std::size_t>(rows * rowBytes())]);
    if (keep_rows > 0)
        std::memcpy(grown.get(), storage_.get(), static_cast<std::size_t>(keep_rows * rowBytes()));
    storage_ = std::move(grown);
    capacity_rows_ = rows;
}

void GLDataBlock::trace(const char* what) const {
    // Called only when traced() holds, so the name exists.
    std::cout << "[" << *extra_->name << "] " << what << ", commited: " << commited_count()
              << ", used: " << count() << ", unit: count" << std::endl;
}

void GLDataBlock::set_data(const std::optional<tavex::NdArray>& data) {
    if (!data) return;
    const tavex::NdArray d = shape(*data);
    const int64_t rows = d.shape()[0];
    // The first allocation is exact; later growth is 1.5x. Example: capacity 100 and 120 rows
    // gives 180. require_expand_ tells commit to reallocate the GL store.
    if (rows > capacity_rows_) {
        require_expand_ = true;
        resizeStorage(capacity_rows_ == 0 ? rows : rows * 3 / 2, 0);
    }
    // Skipped for zero rows, when storage may still be null.
    if (rows > 0) std::memcpy(storage_.get(), d.data(), d.nbytes());
    used_nbytes_ = rows * rowBytes();
    // Zero committed bytes makes the next commit upload every used row again.
    commited_nbytes_ = 0;
    if (traced()) trace("set data");
}

void GLDataBlock::take_data(tavex::NdArray data) {
    const int64_t n = static_cast<int64_t>(data.size());
    // Falls back to copying unless the block is empty and the array has the right dtype, whole
    // rows and no other owner.
    if (storage_ || n == 0 || n % stride_ != 0 || data.dtype() != dtype() ||
        data.owner().use_count() != 1) {
        set_data(data);
        return;
    }
    // The same state set_data leaves in an empty block: exactly the rows, all pending.
    storage_ = std::shared_ptr<uint8_t[]>(data.owner(), static_cast<uint8_t*>(data.data()));
    capacity_rows_ = n / stride_;
    require_expand_ = true;
    used_nbytes_ = capacity_rows_ * rowBytes();
    commited_nbytes_ = 0;
    if (traced()) trace("set data");
}

void GLDataBlock::add_data(const std::optional<tavex::NdArray>& data) {
    if (!data) return;
    const tavex::NdArray d = shape(*data);
    const int64_t rows = d.shape()[0];
    const int64_t valid = count();
    // nbytes() is the capacity, so this compares the new rows with the free room.
    if (static_cast<int64_t>(d.nbytes()) > nbytes() - used_nbytes_) {
        require_expand_ = true;
        // Spare rows: floor((count + r) * 1.5) - count, behind the count + r rows kept and added.
        resizeStorage(capacity_rows_ == 0 ? rows : valid + rows + ((valid + rows) * 3 / 2 - valid),
                      valid);
    }
    // Rows are appended after the used bytes. commited_nbytes_ is left alone, so the next commit
    // uploads only the tail unless the store grew.
    if (rows > 0) std::memcpy(storage_.get() + used_nbytes_, d.data(), d.nbytes());
    used_nbytes_ += rows * rowBytes();
    if (traced()) trace("add data");
}

void GLDataBlock::share_storage(std::initializer_list<GLDataBlock*> blocks) {
    // Each block's room starts on a multiple of 8 bytes, so that it suits any element type.
    const auto room = [](const GLDataBlock* b) {
        // Example: a 12-byte block takes 2 words, i.e. 16 bytes.
        return (static_cast<std::size_t>(b->nbytes()) + 7) / 8;
    };
    std::size_t words = 0;
    for (const GLDataBlock* b : blocks)
        if (b && b->nbytes() > 0) words += room(b);
    // Nothing is reallocated when no block holds bytes.
    if (words == 0) return;
    const std::shared_ptr<uint64_t[]> shared = std::make_shared_for_overwrite<uint64_t[]>(words);
    std::size_t at = 0;
    for (GLDataBlock* b : blocks) {
        if (!b || b->nbytes() == 0) continue;
        auto* place = reinterpret_cast<uint8_t*>(shared.get() + at);
        std::memcpy(place, b->storage_.get(), static_cast<std::size_t>(b->nbytes()));
        // Every block aliases the one allocation, which lives as long as any of them still uses
        // it.
        b->storage_ = std::shared_ptr<uint8_t[]>(shared, place);
        at += room(b);
    }
}

tavex::NdArray GLDataBlock::data() const {
    // A block with no storage gives a (0, stride) array of its dtype.
    if (!storage_) return tavex::NdArray(dtype(), {0, stride_});
    return tavex::NdArray(dtype(), {count(), stride_}, storage_, storage_.get());
}

void GLDataBlock::setDtype(tavex::DType dtype) {
    if (dtype == this->dtype()) return;
    GL_Type(dtype);  // KeyError for a type without one
    if (storage_) {
        // Convert every stored row, spare ones included, so the capacity keeps its row count.
        const tavex::NdArray old(this->dtype(), {capacity_rows_, stride_}, storage_,
                                 storage_.get());
        const tavex::NdArray converted = old.astype(dtype);
        std::shared_ptr<uint8_t[]> fresh(new uint8_t[converted.nbytes()]);
        std::memcpy(fresh.get(), converted.data(), converted.nbytes());
        storage_ = std::move(fresh);
        require_expand_ = true;  // the GL store has the old item size
    }
    // Read before itemsize_ changes, since count() divides the used bytes by the old row size.
    const int64_t valid_rows = count();
    dtype_ = static_cast<uint8_t>(dtype);
    itemsize_ = static_cast<uint8_t>(tavex::dtype_size(dtype));
    used_nbytes_ = valid_rows * rowBytes();
    // Everything counts as pending, so the next commit uploads the converted rows.
    commited_nbytes_ = 0;
}

void GLDataBlock::setAttrPointer(const IntOrList& attr_id, int div) {
    const std::vector<int>& ids = attr_id.values();
    Extra& e = extra();
    e.attr_id = ids;
    e.divisor = div;
    // Each layout attribute takes the next id. The caller must have bound the block's buffer to
    // GL_ARRAY_BUFFER. Example: F32 layout {3, 2} at offset 0 puts attribute 0 at byte 0 and
    // attribute 1 at byte 12, with stride 20.
    const std::span<const int> widths = layout();
    const uint32_t type = gl_type();
    int64_t element_offset = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i >= ids.size())
            throw tavex::IndexError(fmt::format("attribute {} of the layout has no location", i));
        const GLuint location = static_cast<GLuint>(ids[i]);
        const int width = widths[i];
        // A one-row block becomes a constant attribute value instead of an array.
        if (count() == 1) {
            if (width > 4)
                throw tavex::ValueError(
                    fmt::format("a constant attribute has 1 to 4 elements, not {}", width));
            const tavex::NdArray row = tavex::NdArray(dtype(), {width}, storage_,
                                                      storage_.get() + element_offset * itemsize_)
                                           .astype(tavex::DType::F32);
            const float* v = row.ptr<float>();
            switch (width) {
                case 1:
                    glVertexAttrib1fv(location, v);
                    break;
                case 2:
                    glVertexAttrib2fv(location, v);
                    break;
                case 3:
                    glVertexAttrib3fv(location, v);
                    break;
                default:
                    glVertexAttrib4fv(location, v);
                    break;
            }
            // With the array disabled, GL reads the constant value just set.
            glDisableVertexAttribArray(location);
            attr_state_ = static_cast<uint8_t>(AttrState::ATTR_DEFAULT);
        } else {
            glVertexAttribPointer(
                location, width, type, GL_FALSE, static_cast<GLsizei>(rowBytes()),
                offsetPointer(e.offset + element_offset * static_cast<int64_t>(itemsize_)));
            glVertexAttribDivisor(location, static_cast<GLuint>(div));
            glEnableVertexAttribArray(location);
            attr_state_ = static_cast<uint8_t>(AttrState::ATTR_POINTER);
        }
        element_offset += width;
    }
    if (traced())
        std::cout << "[" << *e.name << "] set attr, attr_id: " << listText(ids)
                  << ", divisor: " << div << ", count: " << count()
                  << ", state: " << attrStateName(attr_state()) << std::endl;
}

void GLDataBlock::check_attr_state() {
    // Blocks that never had attribute ids set are skipped.
    if (attr_state() == AttrState::ATTR_UNDIFINED) return;
    // A one-row block, or one that was constant, is set up again in full, so it can switch between
    // constant and pointer as its row count changes; others only re-enable their arrays.
    if (count() == 1 || attr_state() == AttrState::ATTR_DEFAULT) {
        glBindBuffer(GL_ARRAY_BUFFER, glBufferId());
        setAttrPointer(IntOrList(*extra_->attr_id), extra_->divisor.value_or(0));
    } else {
        for (int location : *extra_->attr_id)
            glEnableVertexAttribArray(static_cast<GLuint>(location));
    }
}

// ---------------------------------------------------------------------------------------------
// DataBufferObject, VBO, EBO

DataBufferObject::DataBufferObject(std::vector<std::shared_ptr<GLDataBlock>> data_blocks,
                                   DataBufferObjectOptions options)
    : blocks_(std::move(data_blocks)),
      expandable_(options.expandable || blocks_.size() == 1),
      usage_(options.usage),
      target_(options.target),
      name_(std::move(options.name)),
      vao_(VAO::CURRENT_ID()) {
    // Null blocks are rejected before any GL object is made.
    for (const auto& b : blocks_)
        if (!b) throw tavex::ValueError("a buffer object needs data blocks, not null pointers");
    // Fixed objects share one store, with blocks laid end to end at their offsets, so the store is
    // sized once and cannot grow.
    if (!expandable_) {
        GLuint id = 0;
        glGenBuffers(1, &id);
        ids_ = {id};
        int64_t offset = 0;
        for (const auto& b : blocks_) {
            b->setBufferId(id);
            // An Extra is allocated for the offset only when it is non-zero or Extra already
            // exists.
            if (offset != 0 || b->extra_) b->extra().offset = offset;
            b->require_expand_ = false;
            b->commited_nbytes_ = 0;  // a new store: all of the block goes up at the first commit
            offset += b->nbytes();
        }
        glBindBuffer(target_, id);
        // The store is allocated empty; the commit below fills it.
        glBufferData(target_, static_cast<GLsizeiptr>(nbytes()), nullptr, usage_);
    } else {
        std::vector<GLuint> ids(blocks_.size());
        if (!ids.empty()) glGenBuffers(static_cast<GLsizei>(ids.size()), ids.data());
        ids_.assign(ids.begin(), ids.end());
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            blocks_[i]->setBufferId(ids_[i]);
            // The new store is a placeholder: the first commit allocates and uploads the whole
            // block, also one that an earlier buffer object had uploaded already.
            blocks_[i]->require_expand_ = true;
            blocks_[i]->commited_nbytes_ = 0;
            glBindBuffer(target_, ids_[i]);
            glBufferData(target_, 2, nullptr, usage_);
        }
    }
    if (traced(name_))
        std::cout << "[" << *name_ << "] created, vao: " << vao_ << ", buffers: " << listText(ids_)
                  << std::endl;
    // Uploads the initial data and sets up attributes right away.
    commit();
}

int64_t DataBufferObject::nbytes() const {
    int64_t sum = 0;
    for (const auto& b : blocks_) sum += b->nbytes();
    return sum;
}

void DataBufferObject::commit() {
    // The object's VAO stays bound for the whole commit.
    const VAO::Scope bound(vao_);
    for (const auto& b : blocks_) {
        if (b->pending()) {
            if (traced(name_))
                std::cout << "[" << *name_ << "] commit buffer: " << b->glBufferId()
                          << ", offset: " << b->offset() << ", commited: " << b->commited_count()
                          << ", count: " << b->count() << ", vao: " << vao_
                          << ", curr vao: " << VAO::CURRENT_ID() << std::endl;
            if (!expandable_ && b->require_expand_)
                throw tavex::RuntimeError("Data block can not be expanded");
            glBindBuffer(target_, b->glBufferId());
            // Reallocates with the block's whole capacity, so the spare rows get GL room too.
            if (expandable_ && b->require_expand_) {
                glBufferData(target_, static_cast<GLsizeiptr>(b->nbytes()), b->bytes(), usage_);
                b->require_expand_ = false;
            } else {
                // Uploads only the bytes between committed and used. Example: used 120, committed
                // 80 writes 40 bytes at offset + 80.
                glBufferSubData(target_, static_cast<GLintptr>(b->offset() + b->commited_nbytes_),
                                static_cast<GLsizeiptr>(b->used_nbytes_ - b->commited_nbytes_),
                                b->bytes() + b->commited_nbytes_);
            }
            b->commited_nbytes_ = b->used_nbytes_;
        }
        // Runs for every block, pending or not.
        b->check_attr_state();
    }
}

GLDataBlock& DataBufferObject::block(int idx) const {
    if (idx < 0 || idx >= static_cast<int>(blocks_.size()))
        throw tavex::IndexError(fmt::format("block index {} is out of range", idx));
    return *blocks_[static_cast<std::size_t>(idx)];
}

GLDataBlock& DataBufferObject::operator[](int idx) const { return block(idx); }

void DataBufferObject::setAttrPointer(const IntOrList& idx, const AttrIds& attr_id,
                                      const IntOrList& divisor) {
    std::vector<int> divisors = divisor.values();
    // A single divisor applies to every listed block.
    if (!divisor.isList()) divisors.assign(idx.size(), divisor[0]);
    // Lists of different lengths are cut to the shortest.
    const std::size_t n = std::min({idx.size(), attr_id.size(), divisors.size()});
    for (std::size_t k = 0; k < n; ++k) {
        GLDataBlock& b = block(idx[k]);
        glBindBuffer(target_, b.glBufferId());
        b.setAttrPointer(attr_id[k], divisors[k]);
    }
}

tavex::NdArray DataBufferObject::getData(int idx) {
    GLDataBlock& b = block(idx);
    glBindBuffer(target_, b.glBufferId());
    // The row count comes from the CPU side; the values are read back from the GL store, so they
    // show the last commit.
    tavex::NdArray out(b.dtype(), {b.count(), b.stride_});
    if (b.used_nbytes_ > 0)
        glGetBufferSubData(target_, static_cast<GLintptr>(b.offset()),
                           static_cast<GLsizeiptr>(b.used_nbytes_), out.data());
    return out;
}

int64_t DataBufferObject::size(int idx) const { return block(idx).used_size(); }
// size gives used elements, while count gives committed rows.
int64_t DataBufferObject::count(int idx) const { return block(idx).commited_count(); }

VBO::VBO(std::vector<std::shared_ptr<GLDataBlock>> data_blocks, VBOOptions options)
    : DataBufferObject(
          std::move(data_blocks),
          {.expandable = options.expandable,
           .usage = options.usage.value_or(options.expandable ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW),
           .target = GL_ARRAY_BUFFER,
           .name = std::move(options.name)}) {}

std::vector<std::shared_ptr<GLDataBlock>> EBO::prepare(std::shared_ptr<GLDataBlock> block) {
    if (!block) throw tavex::ValueError("an index buffer needs a data block");
    // Index data is converted to U32 with a warning.
    if (block->dtype() != tavex::DType::U32) {
        std::cout << "[Warning] EBO data type should be np.uint32" << std::endl;
        block->setDtype(tavex::DType::U32);
    }
    block->setUnitLayout();  // one index per element; the stride keeps counting faces
    return {std::move(block)};
}

// Index buffers are always expandable, with one store for their one block.
EBO::EBO(std::shared_ptr<GLDataBlock> data_block, EBOOptions options)
    : DataBufferObject(prepare(std::move(data_block)), {.expandable = true,
                                                        .usage = options.usage,
                                                        .target = GL_ELEMENT_ARRAY_BUFFER,
                                                        .name = std::move(options.name)}) {}

bool EBO::isbind() const {
    GLint bound = 0;
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
    // Compared with the first and only buffer id.
    return static_cast<uint32_t>(bound) == ids().front();
}

// ---------------------------------------------------------------------------------------------
// VAO and its binding stack

namespace {

// One stack per thread and GL context: vertex array names are per context, and views may paint
// on different threads (Qt Quick renders on its own).
std::vector<uint32_t>& bindingStack() {
    // Each stack starts with 0, so an unbind at the bottom returns to no array bound.
    thread_local std::unordered_map<const void*, std::vector<uint32_t>> stacks;
    std::vector<uint32_t>& stack = stacks[currentContextId()];
    if (stack.empty()) stack.push_back(0);
    return stack;
}

}  // namespace

VAO::VAO() {
    GLuint id = 0;
    glGenVertexArrays(1, &id);
    id_ = id;
}

bool VAO::isbind() const {
    GLint bound = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &bound);
    return static_cast<uint32_t>(bound) == id_;
}

void VAO::bind() { bind_(id_); }

void VAO::bind_(uint32_t vao_id) {
    std::vector<uint32_t>& stack = bindingStack();
    // The GL call is skipped when the id is already on top, but the id is still pushed so every
    // bind pairs with one unbind.
    if (stack.back() != vao_id) glBindVertexArray(vao_id);
    stack.push_back(vao_id);
}

void VAO::unbind() {
    std::vector<uint32_t>& stack = bindingStack();
    uint32_t left = 0;
    // The base 0 is never popped. Example: [0, 5, 5] pops to [0, 5] with no GL call.
    if (stack.size() > 1) {
        left = stack.back();
        stack.pop_back();
    }
    if (left != stack.back()) glBindVertexArray(stack.back());
}

// Read from the stack, not from a GL query.
uint32_t VAO::CURRENT_ID() { return bindingStack().back(); }

}  // namespace rova
