// The per-frame loop of the GL benchmarks: each iteration updates the scene with fresh data, draws
// it into the off-screen target and waits for the GPU to finish. The first frame, where the GL
// objects are made, runs before the timed loop.
#pragma once

#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include "gl_host.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"

namespace tavex::bench {

template <class Update>
void run_frames(benchmark::State& state, tavex::testing::FboTarget& target,
                const rova::RenderGroup& items, rova::Camera& camera, Update update) {
    auto frame = [&] {
        update();
        target.bind();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        items.render(camera);
        glFinish();
    };
    frame();
    for (auto _ : state) frame();
}

}  // namespace tavex::bench
