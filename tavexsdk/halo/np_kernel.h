// CPU back end of the grid kernels: vertex normals of triangle and quad meshes, the dense
// marker-grid map and the scatter inverse of a remapping map. Stateless; callers normally go
// through the bound names of halo/kernels.h, which may pick a GPU back end instead.
//
// Layouts: vertices n x 3 (float32, or float64 for wider edges and cross products), indices m x 3
// or m x 4 integers (either as k columns or as k channels); mapxy H x W CV_32FC2 (channel 0 x,
// channel 1 y); marker_grids row_n x col_n CV_32FC2; x_list / y_list 1-D float32; mapx, mapy,
// imapx, imapy single-channel float32. Pixel (row i, column j) stands at x = j, y = i.
#pragma once

#include <opencv2/core.hpp>

namespace tavex::np_kernel {

// Unit vertex normals (n x 3 float32) of a triangle mesh: each face adds its unnormalised normal
// (b - a) x (c - a) to its three corners; a sum shorter than 1e-5 is kept as it is. Faces whose
// normal is not finite add nothing. An index outside 0..n-1 throws IndexError.
cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices);

// Same for quads (a, b, c, d): (b - a) x (c - a) goes to a, b, c and (c - b) x (d - b) to b, c, d.
cv::Mat compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices);

// Fills every element of mapxy with the bilinear blend of the four lattice markers of the pixel's
// cell; the cell follows from the lattice origin and step and is clamped to the border cells, so
// pixels beyond the lattice are extrapolated linearly. mapxy keeps its size and storage.
void interp(cv::Mat& mapxy, const cv::Mat& marker_grids, const cv::Mat& x_list,
            const cv::Mat& y_list, double x_interval, double y_interval);

// For every forward-map pixel (i, j) whose truncated source position (X, Y) lies inside the
// inverse maps, writes imapx[Y][X] = j and imapy[Y][X] = i; the last pixel in row-major order wins
// and untouched entries keep the caller's value.
void inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy);

}  // namespace tavex::np_kernel
