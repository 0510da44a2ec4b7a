// Vertex data on the GPU: typed blocks of vertex data kept in main memory (GLDataBlock), the
// buffer objects that upload them (DataBufferObject, VBO, EBO) and vertex array objects with a
// binding stack (VAO).
//
// How a drawable uses them:
//   1. any time, any thread: make GLDataBlocks and fill them (no GL call);
//   2. GL initialisation, context current: make a VAO and, inside vao.scope(), a VBO over the
//      vertex blocks with setAttrPointer, and an EBO over the index block;
//   3. each paint: commit() each buffer object (uploads only what is pending, inside the VAO that
//      was current when it was built), then draw inside vao.scope() with ebo.size() indices or
//      vbo.count() vertices.
//
// GL objects here live as long as their context: buffer objects and vertex arrays have no release
// operation and destruction frees nothing (the context may not be current then). GL names and
// enumerations are plain integers so that this header needs no GL header; the defaults below are
// the GL values named in the comments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/value/ndarray.h"

namespace rova {

// The GL component type of each element type a block may hold: float32 GL_FLOAT, float16
// GL_HALF_FLOAT, int32 GL_INT, uint32 GL_UNSIGNED_INT, uint8 GL_UNSIGNED_BYTE. KeyError for others.
uint32_t GL_Type(tavex::DType dtype);

// How a block's vertex attributes were last set.
enum class AttrState { ATTR_UNDIFINED = 0, ATTR_DEFAULT = 1, ATTR_POINTER = 2 };
// "Undefine", "Default", "Pointer".
const char* attrStateName(AttrState state);

// One integer or a list of integers (attribute locations, block indices, layouts). `3` is the
// integer, `{3}` the one-element list.
class IntOrList {
public:
    IntOrList(int value) : values_{value}, list_(false) {}
    IntOrList(std::initializer_list<int> values) : values_(values), list_(true) {}
    IntOrList(std::vector<int> values) : values_(std::move(values)), list_(true) {}

    bool isList() const { return list_; }
    const std::vector<int>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }
    int operator[](std::size_t i) const { return values_[i]; }

private:
    std::vector<int> values_;
    bool list_;
};

struct GLDataBlockOptions {
    std::optional<tavex::DType> dtype{};  // absent: the element type of `data`
    IntOrList layout = 1;                 // elements of each attribute in a row
    std::optional<tavex::NdArray> data{};
    std::optional<std::string> name{};  // non-empty: trace lines on changes
};

// One typed stream of vertex data in main memory: rows of `layout` attributes side by side.
// Keeps spare capacity (growth by 1.5) and three byte counts: capacity (nbytes), valid
// (used_nbytes) and uploaded (committed). A buffer object owns the GL buffer it lives in and
// records here where (buffer_id, offset). Holds no GL object of its own.
class GLDataBlock {
public:
    // ValueError "dtype and data can not be None at the same time" with neither; KeyError for an
    // element type outside GL_Type; ValueError when data does not fill whole rows.
    explicit GLDataBlock(GLDataBlockOptions options);
    GLDataBlock(const GLDataBlock&) = delete;
    GLDataBlock& operator=(const GLDataBlock&) = delete;

    // Replaces the whole valid content (converted to the block's type, any shape whose element
    // count is a multiple of the stride); every valid row is pending again. Absent: no change.
    void set_data(const std::optional<tavex::NdArray>& data);
    // set_data of an array the caller gives up: a block that holds nothing yet keeps the array's
    // buffer itself when it is of the block's type and no other array shares it (a model's
    // arrays are not held twice); otherwise as set_data.
    void take_data(tavex::NdArray data);
    // Appends rows behind the valid ones; only they become pending. Absent: no change.
    void add_data(const std::optional<tavex::NdArray>& data);
    // Moves the storage of `blocks` (null ones skipped) into one allocation they share, each block
    // keeping its capacity, rows and pending state: a mesh of few vertices holds one array instead
    // of one per block. A block that outgrows its room later gets storage of its own.
    static void share_storage(std::initializer_list<GLDataBlock*> blocks);
    // Points the vertex attribute(s) of this block, one location per layout entry, in the vertex
    // array and GL_ARRAY_BUFFER bound now (binds nothing). One row: constant attribute values
    // (arrays disabled); any other row count: attribute pointers with divisor `div`.
    void setAttrPointer(const IntOrList& attr_id, int div = 0);
    // Re-applies the attribute state after the row count moved to or away from one. Called by the
    // owner on every commit with the right vertex array bound.
    void check_attr_state();

    bool pending() const { return used_nbytes_ > commited_nbytes_; }
    int64_t used_nbytes() const { return used_nbytes_; }
    int64_t used_size() const { return used_nbytes_ / static_cast<int64_t>(itemsize_); }
    int64_t nbytes() const { return capacity_rows_ * rowBytes(); }
    int64_t count() const { return used_nbytes_ / rowBytes(); }
    int64_t commited_nbytes() const { return commited_nbytes_; }
    int64_t commited_count() const { return commited_nbytes_ / rowBytes(); }
    // The valid rows (count x stride), a view of the storage, not a copy.
    tavex::NdArray data() const;

    tavex::DType dtype() const { return static_cast<tavex::DType>(dtype_); }
    // Changes the element type: the stored rows are converted and the byte counts, item size and
    // GL type re-derived, so the counts of rows and elements stay; everything is pending again and
    // the GL store must be re-allocated.
    void setDtype(tavex::DType dtype);
    std::span<const int> layout() const;
    int stride() const { return stride_; }
    std::size_t itemsize() const { return itemsize_; }
    uint32_t gl_type() const;
    AttrState attr_state() const { return static_cast<AttrState>(attr_state_); }
    const std::optional<std::vector<int>>& attr_id() const;
    std::optional<int> divisor() const;
    const std::optional<std::string>& name() const;

    // Where the block lives on the GPU, written by its owner.
    std::optional<uint32_t> buffer_id() const { return extra_ ? extra_->buffer_id : std::nullopt; }
    int64_t offset() const { return extra_ ? extra_->offset : 0; }
    // Set when the storage grew: the owner must re-allocate the GL store and upload all of it.
    bool require_expand() const { return require_expand_; }

private:
    friend class DataBufferObject;
    friend class EBO;

    // What a block that is only data never has: a layout of several attributes, the buffer it
    // lives in, the attribute locations and divisor set under GL, an offset in a shared buffer, a
    // name. Kept apart so that such a block (a model of many small meshes holds four per mesh)
    // stays small.
    struct Extra {
        std::vector<int> layout;  // when the layout is not one attribute
        std::optional<uint32_t> buffer_id;
        std::optional<std::vector<int>> attr_id;
        std::optional<int> divisor;
        int64_t offset = 0;
        std::optional<std::string> name;
    };
    Extra& extra();
    bool traced() const { return extra_ && extra_->name && !extra_->name->empty(); }

    int64_t rowBytes() const {
        return static_cast<int64_t>(stride_) * static_cast<int64_t>(itemsize_);
    }
    // The input converted to the block's type; ValueError unless it fills whole rows.
    tavex::NdArray shape(const tavex::NdArray& data) const;
    void resizeStorage(int64_t rows, int64_t keep_rows);
    void setLayout(const std::vector<int>& layout);
    // A layout of one element per attribute whose stride stays (an index block's).
    void setUnitLayout();
    void setBufferId(uint32_t id) { extra().buffer_id = id; }
    uint32_t glBufferId() const { return extra_ ? extra_->buffer_id.value_or(0) : 0; }
    void trace(const char* what) const;
    const uint8_t* bytes() const { return storage_.get(); }

    std::shared_ptr<uint8_t[]> storage_;  // capacity_rows_ x stride_ elements
    int64_t capacity_rows_ = 0;
    int64_t used_nbytes_ = 0;
    int64_t commited_nbytes_ = 0;
    std::unique_ptr<Extra> extra_;
    int stride_ = 0;
    uint8_t dtype_;
    uint8_t itemsize_;
    uint8_t attr_state_ = static_cast<uint8_t>(AttrState::ATTR_UNDIFINED);
    bool require_expand_ : 1 = false;
    // The layout: several attributes (in extra_), or one of width 1 (setUnitLayout), or one as
    // wide as the stride.
    bool layout_in_extra_ : 1 = false;
    bool layout_unit_ : 1 = false;
};

// Attribute ids per block for setAttrPointer: `2` is one id, `{0, 1}` one id per block,
// `{{3, 4, 5, 6}, 7}` four ids for block 0 (a 4x4 matrix per row) and one for block 1.
class AttrIds {
public:
    AttrIds(int id) : ids_{IntOrList(id)} {}
    AttrIds(std::initializer_list<IntOrList> ids) : ids_(ids) {}
    AttrIds(std::vector<IntOrList> ids) : ids_(std::move(ids)) {}

    std::size_t size() const { return ids_.size(); }
    const IntOrList& operator[](std::size_t i) const { return ids_[i]; }
    void push_back(IntOrList ids) { ids_.push_back(std::move(ids)); }

private:
    std::vector<IntOrList> ids_;
};

struct DataBufferObjectOptions {
    bool expandable = false;
    uint32_t usage = 0x88E4;   // GL_STATIC_DRAW
    uint32_t target = 0x8892;  // GL_ARRAY_BUFFER
    std::optional<std::string> name{};
};

// The GL storage behind one or more blocks. Packed (not expandable): one GL buffer, each block at
// a fixed offset with the room it had at construction. Expandable: one GL buffer per block,
// re-allocated when the block grew. A single block is always expandable. Remembers the vertex
// array current (on the VAO stack) at construction and does its commit work inside it. Needs a
// current GL context.
class DataBufferObject {
public:
    DataBufferObject(std::vector<std::shared_ptr<GLDataBlock>> data_blocks,
                     DataBufferObjectOptions options = {});
    DataBufferObject(const DataBufferObject&) = delete;
    DataBufferObject& operator=(const DataBufferObject&) = delete;
    virtual ~DataBufferObject() = default;

    // Sum of the blocks' capacities in bytes.
    int64_t nbytes() const;
    // Uploads every block's pending bytes (re-allocating grown blocks of an expandable buffer) and
    // re-applies each block's attribute state, inside the remembered vertex array, which is
    // restored afterwards also on error. A packed block that outgrew its room: RuntimeError "Data
    // block can not be expanded"; blocks before it are done, it and the later ones are not.
    void commit();
    // Binds block idx[k]'s buffer and sets its attributes attr_id[k] with divisor[k] (a single
    // divisor serves every block), in the vertex array bound now; stops at the shortest list.
    void setAttrPointer(const IntOrList& idx, const AttrIds& attr_id, const IntOrList& divisor = 0);
    // Block idx's valid rows read back from the GPU (valid rows x stride, its element type).
    // Meant for after a commit.
    tavex::NdArray getData(int idx);
    // Valid elements of block idx (for an index buffer: the index count).
    int64_t size(int idx = 0) const;
    // Rows of block idx already on the GPU (for a vertex buffer: the vertex count).
    int64_t count(int idx = 0) const;
    GLDataBlock& operator[](int idx) const;

    const std::vector<uint32_t>& ids() const { return ids_; }
    bool expandable() const { return expandable_; }
    uint32_t usage() const { return usage_; }
    uint32_t target() const { return target_; }
    uint32_t vao() const { return vao_; }

private:
    GLDataBlock& block(int idx) const;

    std::vector<std::shared_ptr<GLDataBlock>> blocks_;
    bool expandable_;
    uint32_t usage_;
    uint32_t target_;
    std::vector<uint32_t> ids_;
    std::optional<std::string> name_{};
    uint32_t vao_;
};

struct VBOOptions {
    bool expandable = false;
    std::optional<uint32_t>
        usage{};  // absent: GL_DYNAMIC_DRAW when expandable, else GL_STATIC_DRAW
    std::optional<std::string> name{};
};

// Vertex attributes (GL_ARRAY_BUFFER).
class VBO : public DataBufferObject {
public:
    VBO(std::vector<std::shared_ptr<GLDataBlock>> data_blocks, VBOOptions options = {});
};

struct EBOOptions {
    uint32_t usage = 0x88E4;  // GL_STATIC_DRAW
    std::optional<std::string> name{};
};

// Indices (GL_ELEMENT_ARRAY_BUFFER) over one block, always expandable. A block of another type
// is converted to uint32 with the warning "[Warning] EBO data type should be np.uint32"; its
// layout becomes one index per element while its stride stays, so count() still counts faces.
class EBO : public DataBufferObject {
public:
    EBO(std::shared_ptr<GLDataBlock> data_block, EBOOptions options = {});
    // True when this buffer is the element buffer of the vertex array bound now.
    bool isbind() const;

private:
    static std::vector<std::shared_ptr<GLDataBlock>> prepare(std::shared_ptr<GLDataBlock> block);
};

// One vertex array object and the binding stack that lets scopes nest: leaving a scope re-binds
// the enclosing scope's vertex array, and binding the one already on top costs no GL call. The
// stack belongs to the calling thread and the context current in it (its bottom is 0), so views
// painting on different threads or contexts never see each other's entries.
class VAO {
public:
    VAO();  // glGenVertexArrays; binds nothing
    VAO(const VAO&) = delete;
    VAO& operator=(const VAO&) = delete;

    uint32_t id() const { return id_; }
    // Asks GL whether this vertex array is bound now.
    bool isbind() const;
    void bind();
    // Pushes any vertex array id (binding it when it differs from the top).
    static void bind_(uint32_t vao_id);
    // Pops (the bottom 0 stays) and re-binds the new top when it differs.
    static void unbind();
    // The top of the stack: 0 when nothing is bound through it.
    static uint32_t CURRENT_ID();

    // bind() now, unbind() when the scope ends, also by an error (which goes on).
    class [[nodiscard]] Scope {
    public:
        explicit Scope(uint32_t vao_id) { bind_(vao_id); }
        ~Scope() { unbind(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
    Scope scope() const { return Scope(id_); }

private:
    uint32_t id_ = 0;
};

}  // namespace rova
