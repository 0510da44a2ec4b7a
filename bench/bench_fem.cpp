// Per-frame cost of the gel model: the approximate force field with its resultant, and one
// conjugate-gradient solve of the default (3 x 35 x 20 node) model.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "halo/fem/fem.h"
#include "tavexInfer/markerTracker.h"

namespace {

const cv::Size kFrame(400, 700);

// Built once on first call and shared by both benchmarks, so whatever state one benchmark leaves
// in the model carries into the other.
std::shared_ptr<tavex::fem::FemModel> model() {
    static auto m =
        tavex::fem::FemModel::create("Pellix", tavex::FlowTracker("Pellix", kFrame).grid_init(),
                                     kFrame, TAVEX_BENCH_PACKAGE_DIR);
    return m;
}

// The rest marker grid as floats, with every point shifted by the same (3.5, -2.0) pixels: a
// uniform sideways press.
cv::Mat pressed_lattice() {
    cv::Mat m;
    tavex::FlowTracker("Pellix", kFrame).grid_init().convertTo(m, CV_32F);
    m.forEach<cv::Vec2f>([](cv::Vec2f& p, const int*) { p += cv::Vec2f(3.5f, -2.0f); });
    return m;
}

// A disc of depth -0.4 and radius 90 at the frame centre (200, 350), blurred with a 31x31 kernel
// and sigma 10 so that its rim slopes off.
cv::Mat dimple() {
    cv::Mat d(kFrame, CV_32F, cv::Scalar(0));
    cv::circle(d, {200, 350}, 90, cv::Scalar(-0.4), -1);
    cv::GaussianBlur(d, d, {31, 31}, 10);
    return d;
}

void BM_ApproxForceAndResultant(benchmark::State& state) {
    auto m = model();
    const cv::Mat lattice = pressed_lattice(), depth = dimple();
    m->get_approx_force(lattice, depth, {1, 1, 1});  // sets the baseline
    for (auto _ : state) {
        auto [force, norm] = m->get_approx_force(lattice, depth, {1, 1, 1});
        benchmark::DoNotOptimize(m->get_force_resultant(force));
    }
}
BENCHMARK(BM_ApproxForceAndResultant)->Unit(benchmark::kMillisecond);

void BM_CgSolveDefaultModel(benchmark::State& state) {
    auto m = model();
    const cv::Mat depth = dimple();
    cv::Mat rest;
    tavex::FlowTracker("Pellix", kFrame).grid_init().convertTo(rest, CV_32F);
    // Clears the stored displacement, then feeds the rest lattice with flat zero depth before the
    // pressed one.
    m->clear_disp_init();
    m->get_mesh_flow(rest, cv::Mat(kFrame, CV_32F, cv::Scalar(0)));
    auto [disp, norm] = m->get_mesh_flow(pressed_lattice(), depth);  // sets the contact nodes
    const auto& contact = *m->contact_idx();
    // 3 x 35 x 20 = 2100 nodes, three values each; the copy fills the first 700 nodes (one 35 x 20
    // layer) and leaves the rest at zero.
    std::vector<double> node_disp(3 * 2100, 0.0);
    std::copy(disp.ptr<double>(), disp.ptr<double>() + 3 * 700, node_disp.begin());
    state.counters["contact_nodes"] = static_cast<double>(contact.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(m->solver()->solve_force(contact, node_disp, true));
}
BENCHMARK(BM_CgSolveDefaultModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
