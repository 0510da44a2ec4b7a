#include "halo/ellipseGeometry.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "halo/fem/femDetail.h"
#include "halo/kernels.h"
#include "utils/errors.h"

namespace tavex {

EllipseRestGeometry ellipse_rest_geometry(std::array<double, 2> ellipse_size,
                                          std::array<double, 2> theta_range, cv::Size grid_size,
                                          const cv::Mat& init_zmap,
                                          std::array<double, 2> phi_range) {
    const int cols = grid_size.width, rows = grid_size.height;
    if (cols < 2 || rows < 2) throw ValueError("cols or rows must be greater than 1");
    const double b = ellipse_size[0], a = ellipse_size[1];

    cv::Mat z = cv::Mat::zeros(rows, cols, CV_32F);
    if (!init_zmap.empty()) {
        if (init_zmap.channels() != 1) throw ValueError("init_zmap must be a 2-D array");
        cv::Mat src;
        init_zmap.convertTo(src, CV_32F);
        cv::resize(src, z, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
    }
    const std::vector<float> theta = fem::detail::linspace_f(theta_range[0], theta_range[1], rows);
    const std::vector<float> phi = fem::detail::linspace_f(phi_range[0], phi_range[1], cols);

    EllipseRestGeometry g;
    g.vertices.create(rows * cols, 3, CV_32F);
    for (int i = 0; i < rows; ++i) {
        const double st = std::sin(theta[i]), ct = std::cos(theta[i]);
        const double D = std::sqrt(a * a * st * st + b * b * ct * ct);
        for (int j = 0; j < cols; ++j) {
            const double zz = z.at<float>(i, j);
            const double rb = b + a * zz / D, ra = a + b * zz / D;
            float* p = g.vertices.ptr<float>(i * cols + j);
            p[0] = static_cast<float>(-rb * st * std::cos(phi[j]));
            p[1] = static_cast<float>(ra * ct);
            p[2] = static_cast<float>(rb * st * std::sin(phi[j]));
        }
    }
    cv::Mat faces(2 * (rows - 1) * (cols - 1), 3, CV_32S);
    int t = 0;
    for (int i = 0; i + 1 < rows; ++i)
        for (int j = 0; j + 1 < cols; ++j) {
            const int k = i * cols + j;
            *faces.ptr<cv::Vec3i>(t++) = cv::Vec3i(k, k + cols, k + 1);
            *faces.ptr<cv::Vec3i>(t++) = cv::Vec3i(k + cols, k + cols + 1, k + 1);
        }
    g.normals = compute_normals(g.vertices, faces);
    return g;
}

}  // namespace tavex
