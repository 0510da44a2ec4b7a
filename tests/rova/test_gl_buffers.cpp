// Vertex data on a real GL context (EGL surfaceless, Mesa llvmpipe): attribute state, buffer
// objects, the vertex array binding stack, and the older buffer interface. GL state is read back
// with glGet* queries rather than call logs.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>

#include "../support/gl_host.h"
#include "../support/test_support.h"
#include "rova/items/Buffer.h"
#include "rova/items/BufferObject.h"
#include "utils/errors.h"

using rova::AttrState;
using rova::GLDataBlock;
using rova::VAO;
using tavex::DType;
using tavex::NdArray;

namespace {

// GLTest supplies the current context, context(), and the offscreen target(); nothing is added
// here.
class GLBuffers : public tavex::testing::GLTest {};

// Fills n x width with start, start + 1, ... in row-major order, built in double and then cast.
// For example, rows(2, 3, 50) holds 50 to 55 in dtype.
NdArray rows(int64_t n, int64_t width, double start = 0, DType dtype = DType::F32) {
    NdArray a(DType::F64, {n, width});
    for (std::size_t i = 0; i < a.size(); ++i) a.ptr<double>()[i] = start + static_cast<double>(i);
    return a.astype(dtype);
}

// The block is shared so the test can keep inspecting and changing it after a buffer object takes
// it.
std::shared_ptr<GLDataBlock> block(const NdArray& data, rova::IntOrList layout,
                                   std::optional<std::string> name = {}) {
    return std::make_shared<GLDataBlock>(
        rova::GLDataBlockOptions{.layout = std::move(layout), .data = data, .name = name});
}

// Reads a property of an attribute location in whichever vertex array is bound at that moment, so
// callers bind the one they mean first.
GLint attrib(GLuint location, GLenum what) {
    GLint v = 0;
    glGetVertexAttribiv(location, what, &v);
    return v;
}

// For a buffer-backed attribute the pointer is a byte offset into that buffer, not an address.
uintptr_t attribOffset(GLuint location) {
    void* p = nullptr;
    glGetVertexAttribPointerv(location, GL_VERTEX_ATTRIB_ARRAY_POINTER, &p);
    return reinterpret_cast<uintptr_t>(p);
}

// Leaves buffer bound to target. Binding to GL_ELEMENT_ARRAY_BUFFER also records it in the
// currently bound vertex array.
GLint bufferSize(GLenum target, GLuint buffer) {
    glBindBuffer(target, buffer);
    GLint size = -1;
    glGetBufferParameteriv(target, GL_BUFFER_SIZE, &size);
    return size;
}

// Reads count floats from byte offset through GL_COPY_READ_BUFFER, so the GL_ARRAY_BUFFER binding
// is left alone.
std::vector<float> gpuFloats(GLuint buffer, int64_t offset, int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(count));
    glBindBuffer(GL_COPY_READ_BUFFER, buffer);
    glGetBufferSubData(GL_COPY_READ_BUFFER, offset, count * 4, out.data());
    return out;
}

// GL's own binding, as opposed to VAO::CURRENT_ID, which reports the binding stack.
GLint boundVertexArray() {
    GLint v = -1;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &v);
    return v;
}

}  // namespace

TEST_F(GLBuffers, HostIsACompatibilityContextWithAnOffscreenTarget) {
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    EXPECT_NE(version.find("Compatibility Profile"), std::string::npos) << version;
    auto& fbo = target(5, 3);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // pixel(4, 2) is the last pixel of the 5 x 3 target, so the clear reached the far corner.
    EXPECT_EQ(fbo.pixel(4, 2), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
}

// ---------------------------------------------------------------------------------------------
// Attribute state of a block

TEST_F(GLBuffers, PointerAndConstantAttributes) {
    VAO vao;
    // The scope keeps vao bound until it ends, so the attribute state set below is recorded in
    // vao.
    const auto scope = vao.scope();
    auto positions = block(rows(4, 3), 3);
    rova::VBO vbo({positions});
    vbo.setAttrPointer(0, {5});
    EXPECT_EQ(positions->attr_state(), AttrState::ATTR_POINTER);
    EXPECT_EQ(*positions->attr_id(), (std::vector<int>{5}));
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_SIZE), 3);
    // Stride 12 is three floats of 4 bytes; divisor 0 advances the attribute per vertex.
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 12);
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_FLOAT);
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 0);
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), static_cast<GLint>(vbo.ids()[0]));

    // down to one row: the next commit switches to a constant value with the array disabled
    positions->set_data(NdArray::from_vector<float>({3}, {7, 8, 9}));
    // A block of one row is sent as a constant attribute value, so location 5 is disabled and its
    // current value holds 7, 8, 9.
    vbo.commit();
    EXPECT_EQ(positions->attr_state(), AttrState::ATTR_DEFAULT);
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0);
    GLfloat current[4] = {};
    glGetVertexAttribfv(5, GL_CURRENT_VERTEX_ATTRIB, current);
    EXPECT_EQ(current[0], 7);
    EXPECT_EQ(current[2], 9);
    // and back to three rows: pointers again
    positions->set_data(rows(3, 3));
    vbo.commit();
    EXPECT_EQ(positions->attr_state(), AttrState::ATTR_POINTER);
    EXPECT_EQ(attrib(5, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 1);
}

TEST_F(GLBuffers, InstancedMatrixAndIntegerLayouts) {
    VAO vao;
    const auto scope = vao.scope();
    // Sixteen floats split {4, 4, 4, 4} need four locations, 3 to 6. Each reads four floats at
    // offset 0, 16, 32 or 48 of a 64-byte row, and the divisor 1 below steps them per instance.
    auto poses = block(rows(10, 16), {4, 4, 4, 4});
    auto ids = block(rows(10, 1, 0, DType::I32), 1);
    auto bytes = block(rows(1, 4, 200, DType::U8), 4);  // one row: a constant, sent as floats
    rova::VBO vbo({poses, ids, bytes}, {.expandable = true});
    vbo.setAttrPointer({0, 1, 2}, {{3, 4, 5, 6}, 7, 8}, 1);
    for (GLuint loc = 3; loc <= 6; ++loc) {
        EXPECT_EQ(attrib(loc, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 64);
        EXPECT_EQ(attrib(loc, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 1);
        EXPECT_EQ(attribOffset(loc), (loc - 3) * 16u);
    }
    // The I32 ids are pointed as GL_INT without the integer flag, so shaders receive them
    // converted to float.
    EXPECT_EQ(attrib(7, GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_INT);
    EXPECT_EQ(attrib(7, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED), GL_FALSE);
    EXPECT_EQ(attrib(7, GL_VERTEX_ATTRIB_ARRAY_INTEGER), GL_FALSE);
    // bytes holds 200 to 203 in one row, so it becomes a constant and its fourth component reads
    // 203.
    EXPECT_EQ(bytes->attr_state(), AttrState::ATTR_DEFAULT);
    GLfloat current[4] = {};
    glGetVertexAttribfv(8, GL_CURRENT_VERTEX_ATTRIB, current);
    EXPECT_EQ(current[3], 203.0f);

    // one attribute id for two blocks sets the first block only
    auto a = block(rows(2, 3), 3), b = block(rows(2, 3), 3);
    rova::VBO pair({a, b}, {.expandable = true});
    pair.setAttrPointer({0, 1}, 9);
    EXPECT_EQ(a->attr_state(), AttrState::ATTR_POINTER);
    EXPECT_EQ(b->attr_state(), AttrState::ATTR_UNDIFINED);
    // Block index 2 is past the pair's two blocks.
    EXPECT_THROW(pair.setAttrPointer(2, 1), tavex::IndexError);
}

// ---------------------------------------------------------------------------------------------
// Buffer objects

TEST_F(GLBuffers, PackedBufferKeepsRegionsAndRefusesGrowth) {
    auto first = block(rows(3, 3), 3), second = block(rows(2, 3, 100), 3);  // 36 and 24 bytes
    rova::DataBufferObject packed({first, second});
    ASSERT_EQ(packed.ids().size(), 1u);
    // One buffer holds both regions back to back, 36 + 24 = 60 bytes, so the second block starts
    // at byte 36 and its first value is 100.
    EXPECT_EQ(bufferSize(GL_ARRAY_BUFFER, packed.ids()[0]), 60);
    EXPECT_EQ(second->offset(), 36);
    EXPECT_EQ(gpuFloats(packed.ids()[0], 36, 1)[0], 100);

    first->set_data(rows(2, 3, 50));  // 24 bytes fit the 36-byte region
    packed.commit();
    EXPECT_EQ(gpuFloats(packed.ids()[0], 0, 6), (std::vector<float>{50, 51, 52, 53, 54, 55}));
    // The second region is untouched by the first block's shrink.
    EXPECT_EQ(packed.getData(1).at_flat(0), 100);

    first->set_data(rows(4, 3));  // 48 bytes do not
    // Stack depth before the failing commit; finding it unchanged afterwards shows the commit's
    // own push was popped while the error propagated.
    const uint32_t before = VAO::CURRENT_ID();
    try {
        packed.commit();
        FAIL() << "a packed block grew";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Data block can not be expanded");
    }
    EXPECT_EQ(VAO::CURRENT_ID(), before);  // the binding stack is balanced after the error
    EXPECT_EQ(boundVertexArray(), 0);
}

TEST_F(GLBuffers, ExpandableBufferReallocatesAndUploadsOnlyNewRows) {
    auto empty =
        std::make_shared<GLDataBlock>(rova::GLDataBlockOptions{.dtype = DType::F32, .layout = 3});
    rova::VBO vbo({empty}, {.expandable = true});
    // An expandable buffer is created with the dynamic usage hint.
    EXPECT_EQ(vbo.usage(), static_cast<uint32_t>(GL_DYNAMIC_DRAW));
    EXPECT_EQ(bufferSize(GL_ARRAY_BUFFER, vbo.ids()[0]), 2);  // placeholder store
    vbo.commit();
    EXPECT_EQ(bufferSize(GL_ARRAY_BUFFER, vbo.ids()[0]), 2);

    empty->set_data(rows(4, 3));
    vbo.commit();
    // Four rows of 12 bytes fill a 48-byte store exactly, and count is in rows.
    EXPECT_EQ(bufferSize(GL_ARRAY_BUFFER, vbo.ids()[0]), 48);
    EXPECT_EQ(vbo.count(), 4);
    EXPECT_FALSE(empty->require_expand());

    // Spoil the committed rows on the GPU: an append must not send them again.
    const std::vector<float> junk(12, -1.0f);
    glBindBuffer(GL_ARRAY_BUFFER, vbo.ids()[0]);
    glBufferSubData(GL_ARRAY_BUFFER, 0, 48, junk.data());
    empty->add_data(rows(2, 3, 12));  // grows, so the whole store is sent again
    vbo.commit();
    // Six rows, 72 bytes, no longer fit in 48, so the store grows to 11 rows of 12 bytes. The
    // whole block is uploaded again, which turns the junk back into 0.
    EXPECT_EQ(bufferSize(GL_ARRAY_BUFFER, vbo.ids()[0]), 11 * 12);  // 2 + floor(6 * 1.5) rows
    EXPECT_EQ(gpuFloats(vbo.ids()[0], 0, 1)[0], 0);
    glBufferSubData(GL_ARRAY_BUFFER, 0, 48, junk.data());
    empty->add_data(rows(2, 3, 18));  // fits: only rows 6 and 7 go up, at byte 72
    vbo.commit();
    // The junk at byte 0 survives, which shows the rows already committed were not sent again.
    EXPECT_EQ(gpuFloats(vbo.ids()[0], 0, 1)[0], -1);
    EXPECT_EQ(gpuFloats(vbo.ids()[0], 72, 6), (std::vector<float>{18, 19, 20, 21, 22, 23}));
    EXPECT_EQ(vbo.count(), 8);

    // a single block asked to be packed is expandable anyway, with the static hint
    rova::VBO single({block(rows(1, 3), 3)});
    EXPECT_TRUE(single.expandable());
    glBindBuffer(GL_ARRAY_BUFFER, single.ids()[0]);
    GLint usage = 0;
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_USAGE, &usage);
    EXPECT_EQ(usage, GL_STATIC_DRAW);
}

TEST_F(GLBuffers, IndexBufferConvertsAndCountsFaces) {
    VAO vao;
    std::shared_ptr<GLDataBlock> faces = block(rows(2, 3, 0, DType::U8), 3);
    std::unique_ptr<rova::EBO> ebo;
    {
        const auto scope = vao.scope();
        tavex::testing::CoutCapture out;
        // The uint8 faces trigger a warning and are converted in place, so faces->dtype() reads
        // uint32 afterwards.
        ebo = std::make_unique<rova::EBO>(faces);
        EXPECT_EQ(out.text(), "[Warning] EBO data type should be np.uint32\n");
        EXPECT_TRUE(ebo->isbind());
    }
    // the vertex array current at construction recorded the index buffer
    EXPECT_FALSE(ebo->isbind());
    glBindVertexArray(vao.id());
    EXPECT_TRUE(ebo->isbind());
    glBindVertexArray(0);

    EXPECT_EQ(faces->dtype(), DType::U32);
    // size counts indices, 2 x 3 = 6, while count counts rows, one face each.
    EXPECT_EQ(ebo->size(), 6);   // indices
    EXPECT_EQ(ebo->count(), 2);  // faces
    const NdArray back = ebo->getData(0);
    EXPECT_EQ(back.dtype(), DType::U32);
    EXPECT_EQ(back.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(back.at_flat(5), 5);
    // The buffer holds one block, so block 1 is out of range.
    EXPECT_THROW(ebo->getData(1), tavex::IndexError);
}

TEST_F(GLBuffers, CommitRunsInTheRememberedVertexArrayAndTraces) {
    VAO vao;
    auto positions = block(rows(3, 3), 3, "pos");
    std::unique_ptr<rova::VBO> vbo;
    {
        const auto scope = vao.scope();
        tavex::testing::CoutCapture out;
        // Creating the VBO inside the scope prints the creation line and an initial commit of
        // three rows. setAttrPointer then prints a line tagged with the block's name, not the
        // VBO's.
        vbo = std::make_unique<rova::VBO>(std::vector{positions}, rova::VBOOptions{.name = "mesh"});
        vbo->setAttrPointer(0, {0});
        const std::string id = std::to_string(vbo->ids()[0]), v = std::to_string(vao.id());
        EXPECT_EQ(out.lines().at(0), "[mesh] created, vao: " + v + ", buffers: [" + id + "]");
        EXPECT_EQ(out.lines().at(1), "[mesh] commit buffer: " + id +
                                         ", offset: 0, commited: 0, count: 3, vao: " + v +
                                         ", curr vao: " + v);
        EXPECT_EQ(out.lines().at(2),
                  "[pos] set attr, attr_id: [0], divisor: 0, count: 3, state: Pointer");
    }
    // outside any scope: the commit lands in `vao` and leaves no vertex array bound
    positions->set_data(rows(1, 3));
    {
        tavex::testing::CoutCapture out;
        // CoutCapture only silences the trace here.
        vbo->commit();
    }
    // The commit went to vao, the array recorded at construction, and left the empty binding in
    // place afterwards.
    EXPECT_EQ(boundVertexArray(), 0);
    glBindVertexArray(vao.id());
    EXPECT_EQ(attrib(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0);  // one row: constant in `vao`
    glBindVertexArray(0);
}

// ---------------------------------------------------------------------------------------------
// Vertex array binding stack

TEST_F(GLBuffers, BindingStackNestsAndRestores) {
    EXPECT_EQ(VAO::CURRENT_ID(), 0u);
    VAO::unbind();  // nothing pushed: harmless
    EXPECT_EQ(VAO::CURRENT_ID(), 0u);

    VAO a, b;
    EXPECT_FALSE(a.isbind());
    {
        const auto outer = a.scope();
        {
            const auto inner = a.scope();
            EXPECT_TRUE(a.isbind());
        }
        // Pushing a twice nests it, and leaving the inner scope keeps a bound because the outer
        // entry remains.
        EXPECT_TRUE(a.isbind());
        {
            const auto inner = b.scope();
            EXPECT_TRUE(b.isbind());
            EXPECT_EQ(VAO::CURRENT_ID(), b.id());
            // bind_(0) unbinds in GL, and the following unbind brings b back, so the two pair up
            // as a push and a pop.
            VAO::bind_(0);
            EXPECT_EQ(boundVertexArray(), 0);
            VAO::unbind();
            EXPECT_TRUE(b.isbind());
        }
        EXPECT_TRUE(a.isbind());
    }
    EXPECT_EQ(boundVertexArray(), 0);
    EXPECT_EQ(VAO::CURRENT_ID(), 0u);

    // The scope's destructor pops during unwinding, so an exception leaves both the stack and the
    // GL binding at 0.
    EXPECT_THROW(
        {
            const auto scope = a.scope();
            throw tavex::ValueError("inside");
        },
        tavex::ValueError);
    EXPECT_EQ(VAO::CURRENT_ID(), 0u);
    EXPECT_EQ(boundVertexArray(), 0);

    // a direct bind is not on the stack: isbind asks GL, CURRENT_ID the stack
    glBindVertexArray(b.id());
    EXPECT_TRUE(b.isbind());
    EXPECT_EQ(VAO::CURRENT_ID(), 0u);
    glBindVertexArray(0);
}

TEST_F(GLBuffers, EachThreadAndContextHasItsOwnStack) {
    // Two threads, each with its own context, interleave their scopes step by step.
    std::barrier step(2);
    // 99 is neither result either check accepts, so a thread that never writes fails them.
    uint32_t seen_by_second = 99, seen_by_first = 99;
    GLint bound_in_first = -1;
    std::thread first([&] {
        tavex::testing::EglContext ctx;
        ctx.makeCurrent();
        VAO a;
        {
            const auto scope = a.scope();
            step.arrive_and_wait();  // 1: a is on this thread's stack
            step.arrive_and_wait();  // 2: the other thread pushed its own
            seen_by_first = VAO::CURRENT_ID() == a.id() ? 1u : 0u;
            glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &bound_in_first);
            // Reused as a flag: 1 when GL in this context still has a bound.
            bound_in_first = bound_in_first == static_cast<GLint>(a.id());
        }
        ctx.doneCurrent();
    });
    std::thread second([&] {
        tavex::testing::EglContext ctx;
        ctx.makeCurrent();
        VAO b;
        step.arrive_and_wait();  // 1
        // The first thread has pushed a by now, yet this thread's stack reads empty.
        seen_by_second = VAO::CURRENT_ID();
        {
            const auto scope = b.scope();
            step.arrive_and_wait();  // 2
        }
        ctx.doneCurrent();
    });
    // Joining before the checks makes the threads' writes visible here.
    first.join();
    second.join();
    EXPECT_EQ(seen_by_second, 0u);
    EXPECT_EQ(seen_by_first, 1u);
    EXPECT_EQ(bound_in_first, 1);

    // one thread, two contexts: each context keeps its own entries
    VAO mine;
    const auto scope = mine.scope();
    tavex::testing::EglContext other;
    other.makeCurrent();
    // Switching the current context on the same thread shows an empty stack; going back to the
    // fixture's context finds mine again.
    EXPECT_EQ(VAO::CURRENT_ID(), 0u);
    context().makeCurrent();
    EXPECT_EQ(VAO::CURRENT_ID(), mine.id());
}

// ---------------------------------------------------------------------------------------------
// The older buffer interface

TEST_F(GLBuffers, LegacyVertexBufferGrowsUnderTheSameName) {
    const NdArray b0 = rows(4, 3), b1 = rows(4, 2, 100);
    // Two arrays share one buffer, with three and two floats per row. getSize counts elements: 4 x
    // 3 = 12 and 4 x 2 = 8.
    rova::legacy::VBO vbo({b0, b1}, {3, 2});
    EXPECT_FALSE(vbo.isbind());  // construction ends with 0 bound
    EXPECT_EQ(vbo.getSize(0), 12);
    EXPECT_EQ(vbo.getSize(1), 8);
    EXPECT_TRUE(vbo.getData(1).equals(b1));
    // Reading data back leaves the buffer bound.
    EXPECT_TRUE(vbo.isbind());
    const uint32_t name = vbo.id();

    vbo.updateData({0}, {rows(6, 3, 50)});  // 72 bytes: block 1 moves to 72
    EXPECT_EQ(vbo.id(), name);
    // Block 0 now takes 72 bytes and block 1 follows at 72 with its 32, 104 bytes in all, under
    // the unchanged name.
    EXPECT_EQ(bufferSize(GL_ARRAY_BUFFER, name), 104);
    EXPECT_EQ(vbo.blocks().block_offsets(), (std::vector<int64_t>{0, 72}));
    EXPECT_EQ(vbo.getSize(0), 18);
    EXPECT_TRUE(vbo.getData(1).equals(b1));
    // Element 17 of block 0 counts from 50, giving 67.
    EXPECT_EQ(vbo.getData(0).at_flat(17), 67);

    vbo.updateData({1}, {rows(2, 2, -4)});  // shrinks: stale rows stay behind the new ones
    EXPECT_EQ(vbo.getUsedSize(1), 4);
    EXPECT_EQ(vbo.getSize(1), 8);
    const NdArray back = vbo.getData(1);
    // The first four elements are the new -4 to -1. Element 4 onwards still holds b1's old 104 to
    // 107, because getData reads the whole eight-element region.
    EXPECT_EQ(back.at_flat(3), -1);
    EXPECT_EQ(back.at_flat(4), 104);

    // ids in any order, checked before anything changes
    vbo.updateData({1, 0}, {rows(5, 2, 200), rows(1, 3, 300)});
    // Block 1 gets 200 to 209 and block 0 gets 300 to 302, each matched to its id, not its
    // position in the list.
    EXPECT_EQ(vbo.getData(1).at_flat(9), 209);
    EXPECT_EQ(vbo.getData(0).at_flat(2), 302);
    const std::string table = vbo.blocks().repr();
    // A duplicate id and an id past the two blocks both throw, and the unchanged repr shows that
    // neither applied any part.
    EXPECT_THROW(vbo.updateData({0, 0}, {rows(1, 3), rows(1, 3)}), tavex::ValueError);
    EXPECT_THROW(vbo.updateData({2}, {rows(1, 3)}), tavex::IndexError);
    EXPECT_EQ(vbo.blocks().repr(), table);
    vbo.delete_();
}

TEST_F(GLBuffers, LegacyAttributesVertexArrayAndIndexBuffer) {
    rova::legacy::VAO vao;
    // A legacy vertex array is bound as soon as it is made.
    EXPECT_TRUE(vao.isbind());
    rova::legacy::VBO vbo({rows(4, 3), rows(2, 16)}, {3, 16});
    // With no ids given, block 0 takes location 0 and the sixteen-float block takes locations 1 to
    // 4; block 1 gets divisor 1.
    vbo.setAttrPointer({0, 1}, std::nullopt, {0, 1});
    EXPECT_EQ(attrib(0, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 12);
    for (GLuint loc = 1; loc <= 4; ++loc) {
        EXPECT_EQ(attrib(loc, GL_VERTEX_ATTRIB_ARRAY_SIZE), 4);
        EXPECT_EQ(attrib(loc, GL_VERTEX_ATTRIB_ARRAY_STRIDE), 64);
        EXPECT_EQ(attrib(loc, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 1);
        // Block 1 starts after block 0's 4 x 12 = 48 bytes, and each location reads the next 16
        // bytes.
        EXPECT_EQ(attribOffset(loc), 48 + (loc - 1) * 16u);
    }
    EXPECT_EQ(vbo.getData(1).shape(), (std::vector<int64_t>{2, 16}));
    rova::legacy::VBO ints({rows(2, 3, 0, DType::I32)}, {3});
    // Pointing an int32 block throws KeyError, while its data still reads back.
    EXPECT_THROW(ints.setAttrPointer(0), tavex::KeyError);
    EXPECT_EQ(ints.getData(0).at_flat(5), 5);

    rova::legacy::VAO second;
    // Creating second binds it, displacing vao.
    EXPECT_FALSE(vao.isbind());
    vao.bind();
    EXPECT_TRUE(vao.isbind());
    vao.unbind();
    // unbind binds 0 rather than returning to second.
    EXPECT_FALSE(second.isbind());

    rova::legacy::EBO none;
    EXPECT_EQ(none.size(), 0);
    // 4 x 3 uint32 indices: 12 indices, 48 bytes.
    rova::legacy::EBO ebo(rows(4, 3, 0, DType::U32));
    EXPECT_EQ(ebo.size(), 12);
    EXPECT_EQ(bufferSize(GL_ELEMENT_ARRAY_BUFFER, ebo.id()), 48);
    EXPECT_TRUE(ebo.isbind());
    ebo.updateData(std::nullopt);
    EXPECT_EQ(ebo.size(), 0);
    // A null update zeroes the size but keeps the 48-byte store; only the empty array below
    // reallocates it to 0 bytes.
    EXPECT_EQ(bufferSize(GL_ELEMENT_ARRAY_BUFFER, ebo.id()), 48);
    ebo.updateData(NdArray(DType::U32, {0}));
    EXPECT_EQ(bufferSize(GL_ELEMENT_ARRAY_BUFFER, ebo.id()), 0);
    none.bind();
    // Binding the other index buffer replaces ebo in the element array binding.
    EXPECT_FALSE(ebo.isbind());
    ebo.delete_();
}
