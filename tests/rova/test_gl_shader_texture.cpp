// Shaders, textures and framebuffers on a real GL context (EGL surfaceless, Mesa llvmpipe):
// uniforms read back with glGetUniform*, textures read back at odd sizes, and pixel and depth
// probes of quads whose place on screen is worked out by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../support/gl_host.h"
#include "../support/test_support.h"
#include "rova/items/Buffer.h"
#include "rova/items/FrameBufferObject.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "rova/transform3d.h"
#include "utils/errors.h"

using rova::FBO;
using rova::Matrix4x4;
using rova::Shader;
using rova::Texture1D;
using rova::Texture2D;
using rova::Vector3;
using tavex::DType;
using tavex::NdArray;

namespace {

// The vertex stage applies only the model matrix, with no view or projection, so the transformed
// corners are clip coordinates directly and w stays 1.
const char* kVertex = R"(#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 model;
void main() { gl_Position = model * vec4(aPos, 1.0); }
)";

// A true flag samples the texture at its centre coordinate, which for a one-texel texture is that
// texel under any filter; a false flag outputs the flat colour with the given alpha.
const char* kFragment = R"(#version 330 core
out vec4 FragColor;
uniform vec3 color;
uniform float alpha;
uniform bool flag;
uniform sampler2D tex;
void main() {
    FragColor = flag ? texture(tex, vec2(0.5)) : vec4(color, alpha);
}
)";

// glGetUniformfv writes the uniform's whole value into the buffer, so n must be at least its
// component count (16 for a mat4, 3 for a vec3). No program needs to be in use for the read.
std::vector<float> uniformFloats(const Shader& shader, const char* name, int n) {
    std::vector<float> out(static_cast<std::size_t>(n));
    glGetUniformfv(shader.ID(), glGetUniformLocation(shader.ID(), name), out.data());
    return out;
}

// Starts at -1 so a read that writes nothing is visible. Sampler and bool uniforms read back as
// integers, a bool as 0 or 1.
GLint uniformInt(const Shader& shader, const char* name) {
    GLint v = -1;
    glGetUniformiv(shader.ID(), glGetUniformLocation(shader.ID(), name), &v);
    return v;
}

// Zero means no program is in use.
GLint currentProgram() {
    GLint p = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &p);
    return p;
}

// Generic single-integer state query; -1 stays if GL writes nothing.
GLint integer(GLenum what) {
    GLint v = -1;
    glGetIntegerv(what, &v);
    return v;
}

// The four values are x, y, width and height.
std::array<GLint, 4> viewport() {
    std::array<GLint, 4> v{};
    glGetIntegerv(GL_VIEWPORT, v.data());
    return v;
}

// Binds the texture on the currently active unit as a side effect before the query. A level
// without storage reports width 0, which the tests use to tell an allocated level from an empty
// one.
GLint levelParameter(GLenum target, GLuint texture, GLint level, GLenum what) {
    glBindTexture(target, texture);
    GLint v = -1;
    glGetTexLevelParameteriv(target, level, what, &v);
    return v;
}

// Counts up in row-major flat order in doubles, then converts. For example, ramp({3, 2}, U8) gives
// rows [0, 1], [2, 3], [4, 5].
NdArray ramp(std::vector<int64_t> shape, DType dtype, double start = 0) {
    NdArray a(DType::F64, shape);
    for (std::size_t i = 0; i < a.size(); ++i) a.ptr<double>()[i] = start + static_cast<double>(i);
    return a.astype(dtype);
}

// Draws axis-aligned quads with the test shader: a unit square around the origin placed by the
// model matrix, so its extent in clip space is known exactly.
class GLDraw : public tavex::testing::GLTest {
protected:
    // The VAO scope is held while the vertex and index buffers are made, so the attribute pointer
    // and the element buffer binding, both VAO state in GL, are recorded in vao_. The four corners
    // sit at plus or minus 0.5 in x and y with z 0.
    GLDraw() {
        shader_ = std::make_unique<Shader>(kVertex, kFragment);
        const auto scope = vao_.scope();
        vbo_ = std::make_unique<rova::VBO>(
            std::vector{std::make_shared<rova::GLDataBlock>(rova::GLDataBlockOptions{
                .layout = 3,
                .data = NdArray::from_vector<float>(
                    {4, 3}, {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0.5f, 0.5f, 0, -0.5f, 0.5f, 0})})});
        // Attribute 0 matches the vertex stage's aPos at location 0.
        vbo_->setAttrPointer(0, 0);
        // Indices 0, 1, 2 and 0, 2, 3 split the square into two triangles along the diagonal from
        // corner 0 to corner 2.
        ebo_ = std::make_unique<rova::EBO>(
            std::make_shared<rova::GLDataBlock>(rova::GLDataBlockOptions{
                .layout = 3, .data = NdArray::from_vector<uint32_t>({2, 3}, {0, 1, 2, 0, 2, 3})}));
    }

    // The rectangle [x0, x1] x [y0, y1] in clip space at depth z, in one colour.
    void quad(double x0, double x1, double y0, double y1, double z, const Vector3& colour) {
        // Scale first, then translate: the half-unit square becomes half the width and height
        // either side of the centre. For quad(-1, 0, -1, 1, ...) the scale is (1, 2) and the
        // centre (-0.5, 0), giving x in [-1, 0] and y in [-1, 1]; z becomes clip depth unchanged
        // because w is 1.
        const Matrix4x4 model = Matrix4x4::fromTranslation((x0 + x1) / 2, (y0 + y1) / 2, z) *
                                Matrix4x4::fromScale(x1 - x0, y1 - y0, 1);
        // Uniforms set while the program is in use take effect at once. The scopes end in reverse
        // order after the draw, leaving no program in use.
        const auto in_use = shader_->scope();
        shader_->set_uniform("model", model, "mat4");
        shader_->set_uniform("color", colour, "vec3");
        shader_->set_uniform("alpha", 1.0, "float");
        shader_->set_uniform("flag", false, "bool");
        const auto bound = vao_.scope();
        // The index count comes from the EBO; the sampler test draws the same six indices with a
        // literal count.
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo_->size()), GL_UNSIGNED_INT, nullptr);
    }

    // Held by pointer so it can be built in the constructor body, after the VAO exists.
    std::unique_ptr<Shader> shader_;
    // Declared before vbo_ and ebo_, so those buffers are destroyed before the VAO.
    rova::VAO vao_;
    std::unique_ptr<rova::VBO> vbo_;
    std::unique_ptr<rova::EBO> ebo_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shader

TEST_F(GLDraw, ModelMatrixArrivesColumnMajorAndPlacesTheQuad) {
    // On an 8-wide target each column spans 0.25 of clip x, so x in [-1, 0] covers columns 0 to 3.
    // The first argument of pixel is the column.
    auto& fbo = target(8, 8);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // the left half of the target: columns 0..3 coloured, 4..7 clear
    quad(-1, 0, -1, 1, 0, Vector3(0.25, 0.5, 0.75));
    EXPECT_EQ(fbo.pixel(1, 4), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1}));
    EXPECT_EQ(fbo.pixel(3, 0), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1}));
    EXPECT_EQ(fbo.pixel(4, 4), (std::array<float, 4>{0, 0, 0, 1}));
    // After the quad's scopes close, the program is no longer current.
    EXPECT_EQ(currentProgram(), 0);

    // the same matrix given row by row arrives transposed: the translation lands in row 3
    const Matrix4x4 m = Matrix4x4::fromTranslation(1, 2, 3);
    {
        const auto in_use = shader_->scope();
        shader_->set_uniform("model", m, "mat4");
        // GL stores matrices column-major, so the x translation reads back at index 12 (column 3,
        // row 0).
        EXPECT_EQ(uniformFloats(*shader_, "model", 16)[12], 1);
        const auto rows = m.array();
        shader_->set_uniform("model", rows, "mat4");
        // The row-major array is uploaded as is, with no transpose, so the same number sits at
        // index 3.
        EXPECT_EQ(uniformFloats(*shader_, "model", 16)[3], 1);
    }
}

TEST_F(GLDraw, StoredUniformsApplyInFirstSetOrderAtTheNextUse) {
    Shader& s = *shader_;
    s.set_uniform("color", Vector3(0.1, 0.2, 0.3), "vec3");
    s.set_uniform("alpha", 0.5, "float");
    // A repeated name keeps its first position but takes the newest value, so two entries remain
    // with color first.
    s.set_uniform("color", {0.25, 0.5, 0.75}, "vec3");
    ASSERT_EQ(s.uniform_data().size(), 2u);
    EXPECT_EQ(s.uniform_data().entries()[0].first, "color");
    // Before the first use the program still holds GL's default of zero for every uniform.
    EXPECT_EQ(uniformFloats(s, "alpha", 1)[0], 0);  // not applied yet

    s.set_uniform("model", Matrix4x4(), "Mat4");  // not a type name: ignored when applied
    s.set_uniform("tex", 3, "sampler2D");
    s.set_uniform("flag", true, "bool");
    // Use makes the program current, applies every stored entry in first-set order, and clears the
    // store.
    s.use();
    EXPECT_TRUE(s.uniform_data().empty());
    EXPECT_EQ(currentProgram(), static_cast<GLint>(s.ID()));
    EXPECT_EQ(uniformFloats(s, "color", 3), (std::vector<float>{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(uniformFloats(s, "alpha", 1)[0], 0.5f);
    EXPECT_EQ(uniformFloats(s, "model", 16)[0], 0);  // untouched default
    EXPECT_EQ(uniformInt(s, "tex"), 3);
    EXPECT_EQ(uniformInt(s, "flag"), 1);
    s.set_uniform("alpha", 0.75, "float");  // in use: at once
    EXPECT_EQ(uniformFloats(s, "alpha", 1)[0], 0.75f);
    s.set_uniform("no_such_uniform", 1.0, "float");  // location -1: nothing happens
    s.unuse();
    EXPECT_EQ(currentProgram(), 0);
    EXPECT_FALSE(s.in_use());

    // initial entries given to the constructor wait for the first use
    rova::UniformData initial;
    // The entry is value, type name and element count; the count is checked against how many
    // numbers the value holds.
    initial.set("alpha", {0.125, "float", 1});
    // nullopt means no geometry stage.
    Shader other(kVertex, kFragment, std::nullopt, initial);
    EXPECT_EQ(other.uniform_data().size(), 1u);
    other.use();
    EXPECT_EQ(uniformFloats(other, "alpha", 1)[0], 0.125f);
    EXPECT_TRUE(other.uniform_data().empty());
    other.unuse();
}

TEST_F(GLDraw, UniformsWithTooFewNumbersFailAtOnce) {
    Shader& s = *shader_;
    // Validation happens in set_uniform itself: three numbers cannot fill a mat4, nor two a vec3.
    EXPECT_THROW(s.set_uniform("model", {1, 2, 3}, "mat4"), tavex::ValueError);
    EXPECT_THROW(s.set_uniform("color", {1, 2}, "vec3"), tavex::ValueError);
    EXPECT_TRUE(s.uniform_data().empty());  // nothing stored: the next use draws with the program
    s.use();
    EXPECT_EQ(currentProgram(), static_cast<GLint>(s.ID()));
    // Even while in use, an empty value throws before anything is sent, and the program keeps its
    // zero.
    EXPECT_THROW(s.set_uniform("alpha", std::vector<float>{}, "float"), tavex::ValueError);
    EXPECT_EQ(uniformFloats(s, "alpha", 1)[0], 0);
    s.unuse();
    rova::UniformData bad;
    bad.set("color", {Vector3(1, 2, 3), "vec3", 2});  // two vec3 elements need six numbers
    // Initial entries are checked on construction, so the constructor throws.
    EXPECT_THROW(Shader(kVertex, kFragment, std::nullopt, bad), tavex::ValueError);
}

// Scopes do not count depth: closing the inner scope unuses the program while the outer one is
// still alive.
TEST_F(GLDraw, ScopedUseDoesNotNestAndReportsErrors) {
    Shader& s = *shader_;
    {
        const auto outer = s.scope();
        { const auto inner = s.scope(); }
        EXPECT_EQ(currentProgram(), 0);
        EXPECT_FALSE(s.in_use());
        // With the program not in use, the value is stored rather than applied.
        s.set_uniform("alpha", 0.5, "float");  // stored for the next use
        EXPECT_EQ(s.uniform_data().size(), 1u);
    }
    tavex::testing::CoutCapture out;
    // with runs the callable in use, prints the error as "An exception occurred: <type>:
    // <message>", rethrows it, and still unuses the program.
    EXPECT_THROW(s.with([](Shader&) { throw tavex::ValueError("boom"); }), tavex::ValueError);
    EXPECT_EQ(out.text(), "An exception occurred: ValueError: boom\n");
    EXPECT_EQ(currentProgram(), 0);
    EXPECT_FALSE(s.in_use());
}

TEST_F(GLDraw, CompileAndLinkErrorsCarryTheLog) {
    try {
        // The thrown text names the failing stage and carries the driver's info log, which here
        // names the unknown identifier.
        Shader("#version 330 core\nvoid main() { gl_Position = undefined_thing; }\n", kFragment);
        FAIL() << "a broken vertex stage compiled";
    } catch (const tavex::RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("vertex shader compilation failed"), std::string::npos) << what;
        EXPECT_NE(what.find("undefined_thing"), std::string::npos) << what;
    }
    try {
        // A stage without main compiles on its own; the error only appears when the program is
        // linked.
        Shader("#version 330 core\nvoid helper() {}\n", kFragment);  // compiles, but has no main
        FAIL() << "a program without main linked";
    } catch (const tavex::RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("linking failed"), std::string::npos) << what;
        EXPECT_NE(what.find("main"), std::string::npos) << what;
    }
    // an empty geometry text is a geometry stage, not an absent one
    try {
        Shader(kVertex, kFragment, std::string());
        FAIL();
    } catch (const tavex::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("geometry shader compilation failed"),
                  std::string::npos);
    }
    // A pass-through geometry stage that re-emits each triangle's three vertices.
    const char* geometry = R"(#version 330 core
layout (triangles) in;
layout (triangle_strip, max_vertices = 3) out;
void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } EndPrimitive(); }
)";
    Shader three(kVertex, kFragment, std::string(geometry));
    GLint vertices_out = 0;
    // GL_GEOMETRY_VERTICES_OUT reports the declared max_vertices of the linked geometry stage.
    glGetProgramiv(three.ID(), GL_GEOMETRY_VERTICES_OUT, &vertices_out);
    EXPECT_EQ(vertices_out, 3);
    // ID() still returns the old name after deletion; GL no longer knows it as a program.
    three.delete_();
    EXPECT_FALSE(glIsProgram(three.ID()));
}

TEST_F(GLDraw, SourcesMayBeFilesAndLongTextsAreSource) {
    tavex::testing::TempDir dir;
    tavex::testing::write_bytes(dir / "quad.vert", kVertex);
    // An existing file's path is read as the source.
    Shader from_file((dir / "quad.vert").string(), kFragment);
    EXPECT_NE(glGetUniformLocation(from_file.ID(), "model"), -1);

    const std::string long_line(5000, 'x');  // far beyond a file name's limit: source, no error
    EXPECT_EQ(Shader::_load(long_line), long_line);
    // Source text with newlines comes back unchanged.
    EXPECT_EQ(Shader::_load(kVertex), kVertex);
    // A path naming a directory throws instead of being taken as source.
    EXPECT_THROW(Shader::_load(dir.path().string()), tavex::OSError);
}

// ---------------------------------------------------------------------------------------------
// Textures

using GLTextures = GLDraw;

// One counter is shared across textures: alternating a and b still advances by one each bind,
// wrapping at 32. The first value depends on earlier binds, so only offsets from it are checked. A
// 2D bind restores the unit that was active before it.
TEST_F(GLTextures, UnitsCycleThroughThirtyTwoAndTheActiveUnitIsRestored) {
    Texture2D a, b;
    glActiveTexture(GL_TEXTURE5);
    const int first = a.bindTexUnit();
    for (int k = 1; k <= 32; ++k) {
        EXPECT_EQ((k % 2 ? b : a).bindTexUnit(), (first + k) % 32);
        EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE5);
    }
    // an empty texture is created on that bind, with no storage
    ASSERT_TRUE(a.id());
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *a.id(), 0, GL_TEXTURE_WIDTH), 0);

    // Unlike the 2D binds above, a 1D bind leaves its own unit active.
    Texture1D table(NdArray::from_vector<float>({2}, {1, 2}));
    const int unit = table.bindTexUnit();
    EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), static_cast<GLint>(GL_TEXTURE0 + unit));  // left active
}

// Each case's row bytes are columns times channels times element size: 15, 12, 12, 3 and 4 (one
// column, two half-float channels). Those divisible by 4 get 4, the rest 1.
TEST_F(GLTextures, UploadAlignmentFollowsTheRowBytes) {
    struct Case {
        std::vector<int64_t> shape;
        DType dtype;
        GLint alignment;
    };
    const Case cases[] = {{{2, 5, 3}, DType::U8, 1},  // 15-byte rows
                          {{2, 4, 3}, DType::U8, 4},  // 12-byte rows
                          {{3, 3}, DType::F32, 4},    // 12-byte rows, one channel
                          {{3, 3}, DType::U8, 1},
                          {{1, 1, 2}, DType::F16, 4}};
    for (const Case& c : cases) {
        // Nearest filtering avoids the mipmaps that the default filter generates, as the mipmap
        // test shows.
        Texture2D tex(ramp(c.shape, c.dtype), {.min_filter = GL_NEAREST});
        // Set to 8 first so the check proves the upload sets the alignment itself rather than
        // inheriting it.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
        // The pending image is uploaded on this first bind.
        tex.bindTexUnit();
        EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), c.alignment) << c.shape[1] << " columns";
        tex.delete_();
    }
    // Five texels of three bytes give 15-byte rows, so alignment 1.
    Texture1D rgb(ramp({5, 3}, DType::U8));
    rgb.bindTexUnit();
    EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), 1);
}

TEST_F(GLTextures, ReadBackIsTightAtOddSizesAndTopRowFirst) {
    // one channel, 2 wide, 3 high: the first row read back is the texture's top row
    Texture2D grey(ramp({3, 2}, DType::U8));
    grey.bindTexUnit();
    const NdArray g = grey.getTexture();
    EXPECT_EQ(g.shape(), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(std::vector<double>({g.at_flat(0), g.at_flat(1), g.at_flat(4)}),
              std::vector<double>({4, 5, 0}));

    // 5 x 3 half floats of three channels: 30-byte rows, read back without padding
    const NdArray image = ramp({3, 5, 3}, DType::F16);
    Texture2D half(image, {.min_filter = GL_NEAREST});
    half.bindTexUnit();
    const NdArray back = half.getTexture();
    EXPECT_EQ(back.dtype(), DType::F16);
    // Rows of 30 bytes are not a multiple of 4, so any padding would shift every row after the
    // first; equality with the flipped input shows none was added.
    EXPECT_TRUE(back.equals(rova::flip_image(image, false, true)));
    EXPECT_EQ(integer(GL_PACK_ALIGNMENT), 4);  // restored after the read

    // Flip reverses a 1D table: 1, 2, 3 reads back as 3, 2, 1, with shape width by one channel.
    Texture1D table(NdArray::from_vector<float>({3}, {1, 2, 3}), {.flip = true});
    table.bindTexUnit();
    const NdArray t = table.getTexture();
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(std::vector<double>({t.at_flat(0), t.at_flat(1), t.at_flat(2)}),
              std::vector<double>({3, 2, 1}));
}

TEST_F(GLTextures, ImagesAreStoredFlippedAndRejectedOnesChangeNothing) {
    // The values are 0 to 5 in two rows of three.
    const NdArray image = ramp({2, 3, 1}, DType::U8);
    // Flipping both axes reverses the flat order, so the first stored value is the last input
    // value. The given width and height are overridden by the image.
    Texture2D both(image, {.flip_y = true, .flip_x = true, .width = 99, .height = 99});
    EXPECT_EQ(both.img()->at_flat(0), 5);  // a half turn
    EXPECT_EQ(both.img()->at_flat(5), 0);
    EXPECT_EQ(both.width(), 3);  // the image's own size wins
    EXPECT_EQ(both.height(), 2);
    EXPECT_EQ(both.internal_format(), static_cast<uint32_t>(GL_R8));

    // Setting monostate marks the texture pending and keeps the known width.
    both.setTexture(std::monostate{});
    EXPECT_TRUE(both.pending());
    EXPECT_EQ(both.width(), 3);
    // Five channels and 32-bit integers have no format entry, so both throw KeyError.
    EXPECT_THROW(both.setTexture(ramp({2, 2, 5}, DType::U8)), tavex::KeyError);
    EXPECT_THROW(both.setTexture(ramp({2, 2, 3}, DType::I32)), tavex::KeyError);
    EXPECT_THROW(both.setTexture(ramp({4}, DType::U8)), tavex::IndexError);  // no columns to mirror
    EXPECT_THROW(Texture2D(ramp({4}, DType::U8)), tavex::IndexError);        // no channel extent
    // After each rejected set, image, format and width are as before.
    EXPECT_EQ(both.img()->shape(), (std::vector<int64_t>{2, 3, 1}));
    EXPECT_EQ(both.format(), static_cast<uint32_t>(GL_RED));
    EXPECT_EQ(both.width(), 3);

    Texture1D table(ramp({4}, DType::F32));
    // A 4-by-6 array is read as six channels, which has no format, and the table keeps its
    // one-channel width of 4.
    EXPECT_THROW(table.setTexture(ramp({4, 6}, DType::F32)), tavex::KeyError);
    EXPECT_EQ(table.width(), 4);
    EXPECT_EQ(table.format(), static_cast<uint32_t>(GL_RED));
}

TEST_F(GLTextures, ImageFilesDecodeRedFirst) {
    tavex::testing::TempDir dir;
    cv::Mat red(2, 3, CV_8UC3, cv::Scalar(0, 0, 255));  // OpenCV is blue-green-red
    // In OpenCV's channel order this is blue with alpha 128, expected to decode as 0, 0, 255, 128.
    cv::Mat see_through(2, 2, CV_8UC4, cv::Scalar(255, 0, 0, 128));
    // Sixteen-bit grey is converted to 8 bits on load, so full scale 65535 becomes 255 and the
    // format becomes GL_R8.
    cv::Mat grey16(1, 1, CV_16UC1, cv::Scalar(65535));
    ASSERT_TRUE(cv::imwrite((dir / "red.png").string(), red));
    ASSERT_TRUE(cv::imwrite((dir / "blue.png").string(), see_through));
    ASSERT_TRUE(cv::imwrite((dir / "grey16.png").string(), grey16));

    Texture2D rgb((dir / "red.png").string());
    EXPECT_EQ(rgb.format(), static_cast<uint32_t>(GL_RGB));
    EXPECT_EQ(
        std::vector<double>({rgb.img()->at_flat(0), rgb.img()->at_flat(1), rgb.img()->at_flat(2)}),
        std::vector<double>({255, 0, 0}));
    Texture2D rgba((dir / "blue.png").string());
    EXPECT_EQ(rgba.internal_format(), static_cast<uint32_t>(GL_RGBA8));
    EXPECT_EQ(std::vector<double>(
                  {rgba.img()->at_flat(0), rgba.img()->at_flat(2), rgba.img()->at_flat(3)}),
              std::vector<double>({0, 255, 128}));
    Texture2D grey((dir / "grey16.png").string());
    EXPECT_EQ(grey.internal_format(), static_cast<uint32_t>(GL_R8));
    EXPECT_EQ(grey.img()->dtype(), DType::U8);
    EXPECT_EQ(grey.img()->at_flat(0), 255);

    Texture2D missing;
    // The path is recorded even though loading fails, and no image is kept.
    EXPECT_THROW(missing.setTexture((dir / "none.png").string()), tavex::FileNotFoundError);
    EXPECT_EQ(missing.path(), (dir / "none.png").string());
    EXPECT_FALSE(missing.img());
}

TEST_F(GLTextures, MipmapsResizeAndDelete) {
    // The default filter generates mipmaps: level 1 of a 4-wide image is 2 wide. GL_LINEAR leaves
    // level 1 unallocated, width 0.
    Texture2D mip(ramp({4, 4, 3}, DType::U8));
    Texture2D plain(ramp({4, 4, 3}, DType::U8), {.min_filter = GL_LINEAR});
    mip.bindTexUnit();
    plain.bindTexUnit();
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *mip.id(), 1, GL_TEXTURE_WIDTH), 2);
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *plain.id(), 1, GL_TEXTURE_WIDTH), 0);

    // Resize drops the CPU image and allocates empty storage at once, so nothing is left pending.
    // Readback shape is height, width, channels.
    plain.resize(7, 5);
    EXPECT_FALSE(plain.img());
    EXPECT_FALSE(plain.pending());
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *plain.id(), 0, GL_TEXTURE_WIDTH), 7);
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *plain.id(), 0, GL_TEXTURE_HEIGHT), 5);
    EXPECT_EQ(plain.getTexture().shape(), (std::vector<int64_t>{5, 7, 3}));

    const GLuint old = *mip.id();
    mip.delete_();
    // delete_ clears the id, so a second call finds nothing to free.
    EXPECT_FALSE(mip.id());
    EXPECT_FALSE(glIsTexture(old));
    mip.delete_();      // nothing to delete
    mip.bindTexUnit();  // a new GL texture, without storage: the image was uploaded before
    ASSERT_TRUE(mip.id());
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *mip.id(), 0, GL_TEXTURE_WIDTH), 0);

    Texture1D table(ramp({3}, DType::F32));
    // A 1D resize takes only a width and likewise allocates immediately.
    table.resize(256);
    EXPECT_FALSE(table.pending());
    EXPECT_EQ(levelParameter(GL_TEXTURE_1D, *table.id(), 0, GL_TEXTURE_WIDTH), 256);
    table.delete_();
    table.delete_();
}

TEST_F(GLTextures, SamplerUniformTakesTheBoundUnit) {
    auto& fbo = target(4, 4);
    Texture2D orange(NdArray::from_vector<uint8_t>({1, 1, 4}, {255, 51, 0, 255}),
                     {.min_filter = GL_NEAREST});
    {
        const auto in_use = shader_->scope();
        // Scaling the unit square by 2 fills the whole clip square, so every pixel samples the
        // texel.
        shader_->set_uniform("model", Matrix4x4::fromScale(2, 2, 1), "mat4");
        shader_->set_uniform("flag", true, "bool");
        // The unit returned by the bind becomes the sampler's value, tying the sampler to the
        // texture just bound.
        shader_->set_uniform("tex", orange.bindTexUnit(), "sampler2D");
        const auto bound = vao_.scope();
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    }
    const std::array<float, 4> px = fbo.pixel(2, 2);
    // The 8-bit channel 51 normalises to 51/255, which is 0.2.
    const float want[4] = {1.0f, 51.0f / 255.0f, 0.0f, 1.0f};
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(px[c], want[c], 1e-6) << c;
}

// ---------------------------------------------------------------------------------------------
// Framebuffer objects

using GLFramebuffers = GLDraw;

TEST_F(GLFramebuffers, DefaultIsAFloatDepthTarget) {
    FBO fbo;
    // With no arguments the target is 1600 pixels wide and of depth type.
    EXPECT_EQ(fbo.width(), 1600);
    EXPECT_EQ(fbo.type(), FBO::Type::DEPTH);
    EXPECT_FALSE(fbo.rgb_texture());
    ASSERT_TRUE(fbo.depth_texture());
    EXPECT_EQ(fbo.depth_texture()->data_type(), static_cast<uint32_t>(GL_FLOAT));
    const auto bound = fbo.scope();
    // With only a depth attachment, the draw and read buffers are set to none, so the framebuffer
    // checks complete without a colour attachment.
    EXPECT_EQ(integer(GL_DRAW_BUFFER), GL_NONE);
    EXPECT_EQ(integer(GL_READ_BUFFER), GL_NONE);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Binding sets the viewport to the target's full size.
    EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 1600, 1600}));
}

TEST_F(GLFramebuffers, DepthProbeOfAQuad) {
    // Eight columns by four rows; the quad covers x in [-1, 0], so columns 0 to 3.
    FBO fbo(8, 4, FBO::Type::DEPTH);
    {
        const auto bound = fbo.scope();
        glClearDepth(1.0);
        glClear(GL_DEPTH_BUFFER_BIT);
        // GL writes depth only while the depth test is enabled. It is switched off again so later
        // draws in the shared context are unaffected.
        glEnable(GL_DEPTH_TEST);
        quad(-1, 0, -1, 1, 0.2, Vector3(1, 1, 1));  // clip z 0.2: window depth (0.2 + 1) / 2 = 0.6
        glDisable(GL_DEPTH_TEST);
    }
    const NdArray depth = fbo.depth_texture()->getTexture();
    ASSERT_EQ(depth.shape(), (std::vector<int64_t>{4, 8, 1}));
    // Depth is read row-major with 8 columns, so row 1, column 0 is flat index 8; column 4 keeps
    // the cleared 1.0.
    EXPECT_NEAR(depth.at_flat(1 * 8 + 0), 0.6, 1e-6);
    EXPECT_NEAR(depth.at_flat(2 * 8 + 3), 0.6, 1e-6);
    EXPECT_EQ(depth.at_flat(1 * 8 + 4), 1.0);
}

TEST_F(GLFramebuffers, ColourProbeWithTheDepthRenderbufferAtAnOddWidth) {
    // Five texels of three half floats are 30 bytes per row, so the readback must not be padded.
    FBO fbo(5, 3, FBO::Type::RGB);  // RGB16F rows of 30 bytes
    ASSERT_TRUE(fbo.rgb_texture());
    EXPECT_FALSE(fbo.depth_texture());
    {
        const auto bound = fbo.scope();
        GLint type = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
        // The RGB type gets its depth from a renderbuffer, not a texture, so depth testing works
        // though no depth texture exists.
        EXPECT_EQ(type, GL_RENDERBUFFER);
        glClearColor(0.25f, 0.5f, 0.75f, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        // Each column spans 0.4 of clip x, so pixel centres fall at -0.8, -0.4 and 0.0; only the
        // first two lie inside [-1, -0.2].
        quad(-1, -0.2, -1, 1, -0.5, Vector3(1, 0, 0));  // near, left: columns 0 and 1
        // Drawn second at window depth 0.75 against the red quad's 0.25, it fails GL's default
        // less-than depth test.
        quad(-1, -0.2, -1, 1, 0.5, Vector3(0, 1, 0));   // farther: hidden by the red one
        glDisable(GL_DEPTH_TEST);
    }
    const NdArray image = fbo.rgb_texture()->getTexture();
    ASSERT_EQ(image.shape(), (std::vector<int64_t>{3, 5, 3}));
    ASSERT_EQ(image.dtype(), DType::F16);
    auto px = [&](int row, int col, int ch) {
        return image.at_flat(static_cast<std::size_t>((row * 5 + col) * 3 + ch));
    };
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(px(row, 0, 0), 1.0);
        EXPECT_EQ(px(row, 1, 1), 0.0);
        // Column 4 keeps the clear colour; 0.25 and 0.75 are exact in half float, so exact
        // comparison holds.
        EXPECT_EQ(px(row, 4, 0), 0.25);
        EXPECT_EQ(px(row, 4, 2), 0.75);
    }

    // RGBD attaches both textures; STENCIL attaches neither.
    FBO both(4, 4, FBO::Type::RGBD);
    EXPECT_TRUE(both.rgb_texture() && both.depth_texture());
    FBO stencil(4, 4, FBO::Type::STENCIL);
    EXPECT_FALSE(stencil.rgb_texture() || stencil.depth_texture());
}

// FBO scopes nest, unlike shader scopes: each restores the binding and viewport that were current
// when it opened.
TEST_F(GLFramebuffers, BindsNestAndRestoreBindingAndViewport) {
    auto& host = target(16, 16);
    FBO a(8, 8, FBO::Type::RGB), b(4, 2, FBO::Type::RGB);
    {
        const auto outer = a.scope();
        FBO made_inside(2, 2, FBO::Type::RGBD);  // construction leaves a bound
        EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(a.id()));
        EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 8, 8}));
        {
            const auto inner = b.scope();
            EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 4, 2}));
            // Nesting the same target twice still unwinds back to a.
            const auto again = b.scope();  // the same FBO nested
        }
        EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(a.id()));
        EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 8, 8}));
    }
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(host.id()));
    EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 16, 16}));

    tavex::testing::CoutCapture out;
    // with reports and rethrows like the shader version, and the binding and viewport still return
    // to the host.
    EXPECT_THROW(a.with([](FBO&) { throw tavex::RuntimeError("draw failed"); }),
                 tavex::RuntimeError);
    EXPECT_EQ(out.text(), "An exception occurred: RuntimeError: draw failed\n");
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(host.id()));
    EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 16, 16}));
}

TEST_F(GLFramebuffers, ResizeReallocatesEverythingAttached) {
    FBO rgb(8, 8, FBO::Type::RGB);
    // Resizing reallocates the colour texture and depth renderbuffer, and later binds use the new
    // size for the viewport.
    rgb.resize(800, 600);
    {
        const auto bound = rgb.scope();
        EXPECT_EQ(viewport(), (std::array<GLint, 4>{0, 0, 800, 600}));
        GLint rb = 0, width = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &rb);
        glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(rb));
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
        EXPECT_EQ(width, 800);  // the depth buffer follows the target
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER),
                  static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    }
    EXPECT_EQ(levelParameter(GL_TEXTURE_2D, *rgb.rgb_texture()->id(), 0, GL_TEXTURE_HEIGHT), 600);

    FBO depth(8, 8, FBO::Type::RGBD);
    // Width 3 and height 5 read back as shape 5, 3, 1.
    depth.resize(3, 5);
    EXPECT_EQ(depth.depth_texture()->getTexture().shape(), (std::vector<int64_t>{5, 3, 1}));
    const GLuint name = depth.id();
    // Deleting the framebuffer also frees its attached textures, whose ids become empty.
    depth.delete_();
    EXPECT_FALSE(glIsFramebuffer(name));
    EXPECT_FALSE(depth.rgb_texture()->id());
}
