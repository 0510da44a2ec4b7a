// The GelSlim-style live case: a new depth map of the sensor's rectified size every frame handed
// to a lit height-map surface (heights rewritten, normal image, blur, uploads) and the frame drawn
// on the EGL test host (Mesa llvmpipe here) into a 640 x 480 float target. Each iteration makes
// the next of 16 maps of a moving press, so no frame repeats the last. Time per iteration is ms per
// frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "gl_frames.h"
#include "rova/items/GLSurfacePlotItem.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/render.h"

namespace {

// A round press of depth 1 centred at (cx, cy) on a 240 x 320 map.
tavex::NdArray press(double cx, double cy) {
    tavex::NdArray z(tavex::DType::F32, {240, 320});
    float* p = z.ptr<float>();
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 320; ++c) {
            const double d2 = (r - cy) * (r - cy) + (c - cx) * (c - cx);
            p[r * 320 + c] = static_cast<float>(-std::exp(-d2 / 800.0));
        }
    return z;
}

void BM_SurfacePlotNewDepthMapPerFrame(benchmark::State& state) {
    tavex::testing::EglContext context;
    context.makeCurrent();
    tavex::testing::FboTarget target(640, 480);
    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    auto gel = rova::GLSurfacePlotItem::create(
        {.zmap = press(160, 120), .x_size = 1.35, .lights = {light}});
    rova::RenderGroup items{gel};
    auto camera = rova::Camera::create({.eye = {0, -1.5, 2}, .aspect = 640.0 / 480});
    // Inputs made ahead (the press moving across the gel); the item works each one anew.
    std::vector<tavex::NdArray> maps;
    for (int i = 0; i < 16; ++i) maps.push_back(press(100 + 8 * i, 120));
    std::size_t k = 0;
    tavex::bench::run_frames(state, target, items, *camera,
                             [&] { gel->setData(maps[k++ % maps.size()]); });
}
BENCHMARK(BM_SurfacePlotNewDepthMapPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
