// The demo viewer on the sample recording replayed as a Virtual sensor, one tick per iteration as
// the viewer's timer runs it: a new frame fetched from the sensor (rectified image, depth, 3-D
// markers, force field, resultant, rest mesh), handed to the data setters and the 2-D panel, then
// the panel's window with the 3-D view painted and the GL work finished. Needs a display (Xvfb;
// Mesa llvmpipe here). Time per iteration is ms per frame; `draw_share` is the part of it spent
// painting, `pipeline_ms` and `draw_ms` the two parts per frame.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>

#include "demoViewerFeed.h"
#include "rova/utils/qtApp.h"
#include "utils/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_DemoViewerFrame(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("needs a display: run under Xvfb (QT_QPA_PLATFORM=xcb)");
        return;
    }
    rova::ensure_application();
    const auto recording = tavex::package_dir() / "samples" / "sample_recording.h5";
    auto sensor = tavex::Sensor::create(
        {.cam_id = std::nullopt, .use_gpu = false, .video_path = recording.string()});
    auto scope = sensor->scope();
    tavex::ExampleView view(sensor);
    view.create2d({tavex::OutputType::Rectify, tavex::OutputType::Depth});
    QWidget* window = view.window();
    view.QWidget::show();
    window->show();

    double pipeline = 0, draw = 0;
    auto tick = [&](bool timed) {
        const auto t0 = Clock::now();
        tavex::demo::feed_viewer(*sensor, view);
        const auto t1 = Clock::now();
        window->repaint();  // the panel's images and the 3-D view (paintGL)
        view.makeCurrent();
        glFinish();
        view.doneCurrent();
        QApplication::processEvents();
        const auto t2 = Clock::now();
        if (timed) {
            pipeline += std::chrono::duration<double>(t1 - t0).count();
            draw += std::chrono::duration<double>(t2 - t1).count();
        }
    };
    for (int i = 0; i < 5; ++i) tick(false);  // warm-up: kernels, buffers, GL objects
    for (auto _ : state) tick(true);
    const double n = static_cast<double>(state.iterations());
    state.counters["pipeline_ms"] = 1e3 * pipeline / n;
    state.counters["draw_ms"] = 1e3 * draw / n;
    state.counters["draw_share"] = draw / (pipeline + draw);
}
BENCHMARK(BM_DemoViewerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
