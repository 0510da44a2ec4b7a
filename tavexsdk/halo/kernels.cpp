/*
 * Keeps a process-wide registry of grid-kernel back ends, ordered by priority, and binds the free
 * kernel names to one of them. The registry is built on first use with the CPU back end at
 * priority 0 and is never freed. Each read or change of its list and binding takes its mutex, but
 * loaders run with the mutex released. grid_kernels binds lazily to the first candidate that loads
 * and falls back to a fresh CPU set, while use_grid_kernels rebinds on demand. compute_normals and
 * cuda_interp dispatch through that binding; cuda_inverse_map calls the CPU code directly.
 */
#include "halo/kernels.h"

#include <algorithm>
#include <mutex>

#include "halo/np_kernel.h"
#include "utils/errors.h"

namespace tavex {
namespace {

// One registry entry: name is the key that insert replaces by, priority orders the list, and an
// empty loader is treated by try_load as unable to run.
struct Backend {
    std::string name;
    int priority;
    GridKernelLoader loader;
};

struct Registry {
    std::mutex mutex;
    std::vector<Backend> backends;  // highest priority first
    // The binding every dispatching call shares; it is null until grid_kernels or use_grid_kernels
    // sets it, and once set it is returned without loading again.
    std::shared_ptr<const GridKernels> bound;
};

// Builds a new CPU kernel set on each call, so the registered cpu loader and the fallback return
// separate objects holding the same np_kernel functions.
std::shared_ptr<const GridKernels> cpu_kernels() {
    auto k = std::make_shared<GridKernels>();
    k->name = "cpu";
    k->compute_normals = np_kernel::compute_normals;
    k->compute_normals_quad = np_kernel::compute_normals_quad;
    k->interp = np_kernel::interp;
    return k;
}

// Removes any entry with the same name, then inserts before the first entry of strictly lower
// priority, so equal priorities keep registration order: with [gpu 10, cpu 0], adding x at
// priority 0 gives [gpu, cpu, x].
void insert(Registry& r, Backend b) {
    std::erase_if(r.backends, [&](const Backend& x) { return x.name == b.name; });
    auto pos = std::find_if(r.backends.begin(), r.backends.end(),
                            [&](const Backend& x) { return x.priority < b.priority; });
    r.backends.insert(pos, std::move(b));
}

Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry;  // never destroyed: kernels may be called during static teardown
        insert(*reg, {"cpu", 0, cpu_kernels});
        return reg;
    }();
    return *r;
}

// A loader that throws counts as one that cannot run here.
std::shared_ptr<const GridKernels> try_load(const Backend& b) {
    try {
        return b.loader ? b.loader() : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

void register_grid_kernels(const std::string& name, int priority, GridKernelLoader loader) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    insert(r, {name, priority, std::move(loader)});
}

std::vector<std::string> grid_kernel_backends() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const Backend& b : r.backends) names.push_back(b.name);
    return names;
}

void use_grid_kernels(const std::string& name) {
    Registry& r = registry();
    // Copied out under the lock so the loader can run unlocked even if the list changes meanwhile.
    Backend chosen;
    {
        std::lock_guard lock(r.mutex);
        auto it = std::find_if(r.backends.begin(), r.backends.end(),
                               [&](const Backend& b) { return b.name == name; });
        if (it == r.backends.end()) throw KeyError("'" + name + "'");
        chosen = *it;
    }
    // Loaders run unlocked: they may call into the registry themselves.
    auto kernels = try_load(chosen);
    if (!kernels) throw RuntimeError("grid kernel back end '" + name + "' cannot run here");
    std::lock_guard lock(r.mutex);
    r.bound = std::move(kernels);
}

std::shared_ptr<const GridKernels> grid_kernels() {
    Registry& r = registry();
    std::vector<Backend> candidates;
    {
        std::lock_guard lock(r.mutex);
        if (r.bound) return r.bound;
        // A copy of the list, so the loading loop below sees a fixed order even if back ends are
        // registered while it runs.
        candidates = r.backends;
    }
    std::shared_ptr<const GridKernels> loaded;
    for (const Backend& b : candidates) {
        if ((loaded = try_load(b))) break;
    }
    if (!loaded) loaded = cpu_kernels();  // the CPU back end loads everywhere
    std::lock_guard lock(r.mutex);
    if (!r.bound) r.bound = std::move(loaded);  // a concurrent first use may have bound already
    return r.bound;
}

cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
    return grid_kernels()->compute_normals(vertices, indices);
}

void cuda_interp(cv::Mat& mapxy, const cv::Mat& marker_grids, const cv::Mat& x_list,
                 const cv::Mat& y_list, double x_interval, double y_interval) {
    grid_kernels()->interp(mapxy, marker_grids, x_list, y_list, x_interval, y_interval);
}

void cuda_inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy) {
    np_kernel::inverse_map(mapx, mapy, imapx, imapy);
}

}  // namespace tavex
