// Rectification per frame against a bare remap with the same maps, interleaved in one run (their
// ratio should be near 1: the transform adds only a snapshot load), and the CPU grid kernels on a
// coarse and a fine grid.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <vector>

#include "halo/np_kernel.h"
#include "halo/transforms.h"

namespace {

cv::Mat marker_grid(int rows, int cols, cv::Size raw) {
    cv::Mat g(rows, cols, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const float x = 40 + (raw.width - 80) * c / float(cols - 1);
            const float y = 20 + (raw.height - 40) * r / float(rows - 1);
            g.at<cv::Vec2f>(r, c) = {x + 6 * std::sin(y / 90), y + 4 * std::sin(x / 120)};
        }
    }
    return g;
}

cv::Mat raw_frame() {
    cv::Mat img(480, 640, CV_8UC3);
    cv::randu(img, 0, 255);
    return img;
}

// Both in one run, interleaved (their order alternating), each timed on its own: separate runs
// differ by more than the ratio from the machine's noise alone. Reports the mean of each and
// their ratio; the iteration time is the pair.
void BM_RectifyAgainstBareRemap(benchmark::State& state) {
    const tavex::Rectify rectify(12, 7, {400, 700}, {.src_grid = marker_grid(12, 7, {640, 480})});
    const tavex::RectifyMaps maps = rectify.maps();
    const cv::Mat img = raw_frame();
    using Clock = std::chrono::steady_clock;
    Clock::duration in_rectify{}, in_remap{};
    auto time_rectify = [&] {
        const auto t0 = Clock::now();
        cv::Mat out = rectify(img);
        benchmark::DoNotOptimize(out.data);
        in_rectify += Clock::now() - t0;
    };
    auto time_remap = [&] {
        const auto t0 = Clock::now();
        cv::Mat out;  // a fresh output per frame, as the transform returns
        cv::remap(img, out, maps.mapx, maps.mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                  cv::Scalar(0, 0, 0));
        benchmark::DoNotOptimize(out.data);
        in_remap += Clock::now() - t0;
    };
    bool rectify_first = true;
    for (auto _ : state) {
        if (rectify_first) {
            time_rectify();
            time_remap();
        } else {
            time_remap();
            time_rectify();
        }
        rectify_first = !rectify_first;
    }
    const double n = static_cast<double>(state.iterations());
    const double rectify_us = std::chrono::duration<double, std::micro>(in_rectify).count() / n;
    const double remap_us = std::chrono::duration<double, std::micro>(in_remap).count() / n;
    state.counters["rectify_us"] = rectify_us;
    state.counters["remap_us"] = remap_us;
    state.counters["ratio"] = rectify_us / remap_us;
}
BENCHMARK(BM_RectifyAgainstBareRemap)->Unit(benchmark::kMicrosecond);

// A rows x cols height field, two triangles per cell.
void BM_ComputeNormals(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
    cv::Mat verts(rows * cols, 3, CV_32F);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            float* v = verts.ptr<float>(r * cols + c);
            v[0] = float(c);
            v[1] = float(r);
            v[2] = std::sin(c * 0.2f) * std::cos(r * 0.15f);
        }
    }
    std::vector<int> f;
    for (int r = 0; r + 1 < rows; ++r) {
        for (int c = 0; c + 1 < cols; ++c) {
            const int k = r * cols + c;
            f.insert(f.end(), {k, k + cols, k + 1, k + cols, k + cols + 1, k + 1});
        }
    }
    const cv::Mat faces(static_cast<int>(f.size()) / 3, 3, CV_32S, f.data());
    for (auto _ : state) {
        cv::Mat n = tavex::np_kernel::compute_normals(verts, faces);
        benchmark::DoNotOptimize(n.data);
    }
    state.SetItemsProcessed(state.iterations() * faces.rows);
}
BENCHMARK(BM_ComputeNormals)->Args({35, 20})->Args({200, 110})->Unit(benchmark::kMicrosecond);

// A rows x cols marker lattice spread over a 400 x 700 map.
void BM_Interp(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
    const cv::Mat grid = marker_grid(rows, cols, {640, 480});
    cv::Mat xs(1, cols, CV_32F), ys(1, rows, CV_32F);
    const double xi = 399.0 / (cols - 1), yi = 699.0 / (rows - 1);
    for (int c = 0; c < cols; ++c) xs.at<float>(c) = static_cast<float>(c * xi);
    for (int r = 0; r < rows; ++r) ys.at<float>(r) = static_cast<float>(r * yi);
    cv::Mat mapxy(700, 400, CV_32FC2);
    for (auto _ : state) {
        tavex::np_kernel::interp(mapxy, grid, xs, ys, xi, yi);
        benchmark::DoNotOptimize(mapxy.data);
    }
    state.SetItemsProcessed(state.iterations() * mapxy.total());
}
BENCHMARK(BM_Interp)->Args({35, 20})->Args({200, 110})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
