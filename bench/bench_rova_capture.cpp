// Off-screen capture on the EGL test host (Mesa llvmpipe here, so the figure is a CPU rasteriser's
// baseline): an RGB camera and a depth camera each take 640 x 480 pictures of a scene of 100 lit
// spheres (24 x 24) over a floor, as a simulated sensor would every frame. The camera turns a
// little before every picture, so no picture repeats the previous one; each iteration renders and
// reads back one whole picture (frames/s = items_per_second).
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <memory>

#include "egl_host_view.h"
#include "gl_host.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"
#include "rova/items/sensor.h"

namespace {

struct CaptureScene {
    tavex::testing::EglContext context;
    std::unique_ptr<tavex::testing::EglHostView> host;

    CaptureScene() {
        context.makeCurrent();
        host = std::make_unique<tavex::testing::EglHostView>(context);
        auto light = rova::PointLight::create({.pos = {4, -3, 8}});
        const auto ball = rova::sphere(0.35, 24, 24);
        for (int i = 0; i < 100; ++i) {
            auto mesh = rova::GLMeshItem::create(
                {.vertexes = ball.verts, .indices = ball.faces, .lights = {light}});
            mesh->translate(i % 10 - 4.5, i / 10 - 4.5, 0.35);
            host->addItem(mesh);
        }
        const auto ground = rova::plane(12, 12);
        host->addItem(rova::GLMeshItem::create(
            {.vertexes = ground.verts, .normals = ground.normals, .lights = {light}}));
    }
};

const rova::OffscreenCameraOptions kCamera{
    .img_size = {640, 480}, .eye = {0, -12, 10}, .up = {0, 0, 1}, .proj_type = "perspective"};

void BM_RGBCapture640x480(benchmark::State& state) {
    CaptureScene scene;
    auto camera = rova::RGBCamera::create(scene.host.get(), kCamera);
    camera->render();  // GL objects are made with the first picture
    for (auto _ : state) {
        camera->orbit(0, 0, 0.5);
        benchmark::DoNotOptimize(camera->render());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RGBCapture640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DepthCapture640x480(benchmark::State& state) {
    CaptureScene scene;
    auto options = kCamera;
    options.actual_depth = true;
    auto camera = rova::DepthCamera::create(scene.host.get(), options);
    camera->render();
    for (auto _ : state) {
        camera->orbit(0, 0, 0.5);
        benchmark::DoNotOptimize(camera->render());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthCapture640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
