// One frame of a lit scene on the EGL test host (Mesa llvmpipe here, so the figure is a CPU
// rasteriser's baseline): 100 lit spheres (24 x 24, 1106 vertices each) over a lit floor, one
// light that casts shadows (its 1600 x 1600 map redrawn every frame), drawn from a perspective
// camera into an 800 x 600 float target, as a view paints: shadow pass, clear, lights, items.
// The camera turns a little every frame, so no frame repeats the previous one. Time per iteration
// is ms per frame.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <memory>

#include "gl_host.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/render.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;

void BM_LitSceneFrame100MeshesOneShadowLight(benchmark::State& state) {
    tavex::testing::EglContext context;
    context.makeCurrent();
    tavex::testing::FboTarget target(kWidth, kHeight);

    auto light = rova::PointLight::create({.pos = {4, -3, 8}, .render_shadow = true});
    light->setShadow({.left = -8, .right = 8, .bottom = -8, .top = 8});
    rova::RenderGroup items, lights{light};
    const auto ball = rova::sphere(0.35, 24, 24);
    for (int i = 0; i < 100; ++i) {
        auto mesh = rova::GLMeshItem::create(
            {.vertexes = ball.verts, .indices = ball.faces, .lights = {light}});
        mesh->setMaterialData(
            {.diffuse = std::vector<double>{0.2 + 0.008 * i, 0.5, 1.0 - 0.008 * i}});
        mesh->translate(i % 10 - 4.5, i / 10 - 4.5, 0.35);
        items.addItem(mesh);
    }
    const auto ground = rova::plane(12, 12);
    items.addItem(rova::GLMeshItem::create({.vertexes = ground.verts,
                                            .normals = ground.normals,
                                            .texcoords = ground.texcoords,
                                            .lights = {light}}));
    auto camera = rova::Camera::create(
        {.eye = {0, -12, 10}, .up = {0, 0, 1}, .aspect = double(kWidth) / kHeight});

    auto frame = [&] {
        light->renderShadow();
        target.bind();
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glDepthMask(GL_TRUE);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        lights.render(*camera);
        items.render(*camera);
        glFinish();
    };
    frame();  // GL objects are made on the first frame
    for (auto _ : state) {
        camera->orbit(0, 0, 0.5);
        frame();
    }
}
BENCHMARK(BM_LitSceneFrame100MeshesOneShadowLight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
