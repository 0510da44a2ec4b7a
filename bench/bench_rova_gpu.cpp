// GPU transfer throughput of the kit's resource classes on the EGL test host (Mesa llvmpipe here,
// so "GPU" memory is host memory and the figures are a baseline for later comparison): a
// 640x480 RGB texture and a 100k-vertex position buffer, each uploaded and read back. Bytes per
// second count the image or buffer once per iteration. Uploads cycle through four different
// frames; each texture read follows a clear to a new colour, so every read fetches fresh texels.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <memory>
#include <vector>

#include "gl_host.h"
#include "rova/items/Buffer.h"
#include "rova/items/texture.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kVertices = 100000;

// One context for the whole program, current in the benchmark thread.
void ensureContext() {
    static std::unique_ptr<tavex::testing::EglContext> context = [] {
        auto c = std::make_unique<tavex::testing::EglContext>();
        c->makeCurrent();
        return c;
    }();
    context->makeCurrent();
}

std::vector<tavex::NdArray> frames(std::vector<int64_t> shape, tavex::DType dtype) {
    std::vector<tavex::NdArray> out;
    for (int f = 0; f < 4; ++f) {
        tavex::NdArray a(tavex::DType::F64, shape);
        double* p = a.ptr<double>();
        for (std::size_t i = 0; i < a.size(); ++i)
            p[i] = static_cast<double>((i * 7 + static_cast<std::size_t>(f) * 31) % 251);
        out.push_back(a.astype(dtype));
    }
    return out;
}

void BM_TextureUpload640x480RGB(benchmark::State& state) {
    ensureContext();
    const auto images = frames({kHeight, kWidth, 3}, tavex::DType::U8);
    rova::Texture2D texture(images[0], {.min_filter = GL_LINEAR});  // no mipmaps: the upload alone
    std::size_t i = 0;
    for (auto _ : state) {
        texture.setTexture(images[i++ % images.size()]);
        benchmark::DoNotOptimize(texture.bindTexUnit());
        glFinish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
    texture.delete_();
}
BENCHMARK(BM_TextureUpload640x480RGB)->Unit(benchmark::kMicrosecond);

void BM_TextureReadback640x480RGB(benchmark::State& state) {
    ensureContext();
    rova::Texture2D texture(frames({kHeight, kWidth, 3}, tavex::DType::U8)[0],
                            {.min_filter = GL_LINEAR});
    texture.bindTexUnit();
    int k = 0;
    for (auto _ : state) {
        const GLubyte colour[3] = {static_cast<GLubyte>(k), static_cast<GLubyte>(k * 3),
                                   static_cast<GLubyte>(k * 7)};
        ++k;
        glClearTexImage(*texture.id(), 0, GL_RGB, GL_UNSIGNED_BYTE, colour);
        tavex::NdArray image = texture.getTexture();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
    texture.delete_();
}
BENCHMARK(BM_TextureReadback640x480RGB)->Unit(benchmark::kMicrosecond);

void BM_VertexBufferUpload100k(benchmark::State& state) {
    ensureContext();
    const auto positions = frames({kVertices, 3}, tavex::DType::F32);
    auto block = std::make_shared<rova::GLDataBlock>(
        rova::GLDataBlockOptions{.layout = 3, .data = positions[0]});
    rova::VBO vbo({block}, {.expandable = true});
    std::size_t i = 1;
    for (auto _ : state) {
        block->set_data(positions[i++ % positions.size()]);  // the per-frame path of a mesh
        vbo.commit();
        glFinish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kVertices * 3 * 4);
}
BENCHMARK(BM_VertexBufferUpload100k)->Unit(benchmark::kMicrosecond);

void BM_VertexBufferReadback100k(benchmark::State& state) {
    ensureContext();
    const auto positions = frames({kVertices, 3}, tavex::DType::F32);
    auto block = std::make_shared<rova::GLDataBlock>(
        rova::GLDataBlockOptions{.layout = 3, .data = positions[0]});
    rova::VBO vbo({block}, {.expandable = true});
    float stamp = 0;
    for (auto _ : state) {
        stamp += 1;  // touch the buffer so each read follows a write
        glBindBuffer(GL_ARRAY_BUFFER, vbo.ids()[0]);
        glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof stamp, &stamp);
        tavex::NdArray back = vbo.getData(0);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kVertices * 3 * 4);
}
BENCHMARK(BM_VertexBufferReadback100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
