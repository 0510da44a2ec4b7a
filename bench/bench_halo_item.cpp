// The halo sensor item as the demo drives it: every frame a new set of sensor outputs (depth map,
// 3-D markers, resultant, force field) of a replayed synthetic press goes through the item's
// per-frame calls (gel deformation and smoothing, markers, resultant arrows, force arrows) and the
// frame is drawn on the EGL test host (Mesa llvmpipe here) into a 640 x 480 target. The sensor
// outputs of 16 consecutive press frames are computed ahead, so the loop times the item and the
// draw alone and no two consecutive frames repeat. Time per iteration is ms per frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "gl_frames.h"
#include "halo_replay.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/render.h"

namespace {

void BM_HaloItemSensorFramePerFrame(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavex_bench_halo_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<tavex::testing::HaloFrame> frames;
    {
        auto sensor = tavex::testing::open_halo_replay(dir / "press.h5");
        for (int i = 0; i < 12; ++i) tavex::testing::next_halo_frame(*sensor);  // to the press
        for (int i = 0; i < 16; ++i) frames.push_back(tavex::testing::next_halo_frame(*sensor));
    }
    std::filesystem::remove_all(dir);
    tavex::testing::EglContext context;
    context.makeCurrent();
    tavex::testing::FboTarget target(640, 480);
    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    auto item = tavex::HaloSensorItem::create({light});
    rova::RenderGroup items{item};
    // Facing the middle of the generated gel, 4 cm out along its normal (22 degrees above +x).
    const double a = 22 * M_PI / 180;
    auto camera = rova::Camera::create({.eye = {1.28 + 4 * std::cos(a), 0, 2.94 + 4 * std::sin(a)},
                                        .center = {1.28, 0, 2.94},
                                        .aspect = 640.0 / 480});
    std::size_t k = 0;
    tavex::bench::run_frames(state, target, items, *camera, [&] {
        tavex::testing::show_halo_frame(*item, frames[k++ % frames.size()]);
    });
}
BENCHMARK(BM_HaloItemSensorFramePerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
