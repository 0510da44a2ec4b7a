// The grid-kernel names the rest of the kit calls (`compute_normals`, `cuda_interp`,
// `cuda_inverse_map`) and the registry of back ends behind them. The CPU back end ("cpu") is always
// registered and always loads; a GPU back end registers itself with a higher priority and a loader
// that returns null where its platform is missing. The names bind, on first use, to the
// highest-priority back end that loads; `use_grid_kernels` rebinds them explicitly.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavex {

// One back end's operations, with the contract of the CPU back end (halo/np_kernel.h).
struct GridKernels {
    std::string name;
    std::function<cv::Mat(const cv::Mat& vertices, const cv::Mat& indices)> compute_normals;
    std::function<cv::Mat(const cv::Mat& vertices, const cv::Mat& indices)> compute_normals_quad;
    std::function<void(cv::Mat& mapxy, const cv::Mat& marker_grids, const cv::Mat& x_list,
                       const cv::Mat& y_list, double x_interval, double y_interval)>
        interp;
};

// Returns the back end's operations, or null when it cannot run on this machine.
using GridKernelLoader = std::function<std::shared_ptr<const GridKernels>()>;

// Adds (or replaces) a back end. Back ends registered after the names were bound are used only
// once `use_grid_kernels` selects them.
void register_grid_kernels(const std::string& name, int priority, GridKernelLoader loader);

// Registered back-end names, highest priority first.
std::vector<std::string> grid_kernel_backends();

// Binds the names to the back end `name`: KeyError when it is unknown, RuntimeError when it does
// not load here (the binding then stays as it was).
void use_grid_kernels(const std::string& name);

// The back end the names are bound to (binding it now if nothing is bound yet).
std::shared_ptr<const GridKernels> grid_kernels();

cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices);
void cuda_interp(cv::Mat& mapxy, const cv::Mat& marker_grids, const cv::Mat& x_list,
                 const cv::Mat& y_list, double x_interval, double y_interval);
// Only the CPU back end has an inverse map, so this name always runs it.
void cuda_inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy);

}  // namespace tavex
