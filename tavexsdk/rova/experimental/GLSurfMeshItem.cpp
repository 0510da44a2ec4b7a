/*
 * Keeps a flat rest grid and a neighbour smoother, and rebuilds heights and normals from each
 * height map given to setData, passing the result to the child mesh item that draws it. create
 * builds the triangle list first, then the item, then the child mesh from the rest vertices and
 * upward normals. Only after that does it apply an initial map, because setData writes into
 * mesh_item.
 */
#include "rova/experimental/GLSurfMeshItem.h"

#include <opencv2/imgproc.hpp>

#include "halo/kernels.h"
#include "utils/errors.h"

namespace rova::experimental {

GLSurfMeshItem::GLSurfMeshItem(std::array<int, 2> shape, std::array<double, 2> x_range,
                               std::array<double, 2> y_range, cv::Mat indices,
                               std::shared_ptr<GLGraphicsItem> parentItem)
    : GLGraphicsItem(std::move(parentItem)),
      _nrow(shape[0]),
      _ncol(shape[1]),
      _x_range(x_range),
      _y_range(y_range),
      _indices(std::move(indices)),
      _vertices_init(
          surface_vertexes(cv::Mat::zeros(10, 10, CV_32F), x_range, y_range, _nrow, _ncol)),
      _smoother(_nrow * _ncol, _indices, 6) {
    _normals = cv::Mat::zeros(_vertices_init.size(), CV_32F);
    // Every rest normal starts as +z.
    _normals.col(2).setTo(1.0f);
}

std::shared_ptr<GLSurfMeshItem> GLSurfMeshItem::create(std::array<int, 2> shape,
                                                       std::array<double, 2> x_range,
                                                       std::array<double, 2> y_range,
                                                       GLSurfMeshItemOptions options) {
    // The triangle list first: a grid it refuses leaves no half-built item under the parent.
    cv::Mat indices = surface_indices(shape[0], shape[1]);
    auto item = adopt(std::shared_ptr<GLSurfMeshItem>(new GLSurfMeshItem(
        shape, x_range, y_range, std::move(indices), std::move(options.parentItem))));
    item->setGLOptions(options.glOptions);
    item->mesh_item =
        GLMeshItem::create({.vertexes = tavex::NdArray::from_mat(item->_vertices_init),
                            .indices = tavex::NdArray::from_mat(item->_indices),
                            .normals = tavex::NdArray::from_mat(item->_normals),
                            .lights = options.lights,
                            .material = options.material,
                            .calc_normals = false,
                            .mode = 0x0004,  // GL_TRIANGLES
                            .show_edge = options.show_edge,
                            .parentItem = item});
    if (options.zmap) item->setData(*options.zmap);
    return item;
}

void GLSurfMeshItem::setData(const std::optional<cv::Mat>& zmap, int smooth) {
    if (!zmap) return;
    if (zmap->empty() || zmap->channels() != 1 || zmap->dims != 2) {
        throw tavex::ValueError("a height map must be a non-empty 2-D array of one channel");
    }
    cv::Mat src, heights;
    zmap->convertTo(src, CV_32F);
    cv::resize(src, heights, cv::Size(_ncol, _nrow), 0, 0, cv::INTER_LINEAR);

    cv::Mat vertices = _vertices_init.clone();
    // Heights go row by row into the z column, one per vertex.
    heights.reshape(1, _nrow * _ncol).copyTo(vertices.col(2));
    // Normals come from the unsmoothed heights; both are then smoothed the same number of times.
    cv::Mat normals = tavex::compute_normals(vertices, _indices);
    if (smooth > 0) {
        // Means of unit normals, left unnormalised: the mesh's vertex stage normalises them.
        vertices = _smoother.smooth(vertices, smooth);
        normals = _smoother.smooth(normals, smooth);
    }
    _normals = normals;
    mesh_item->setData(tavex::NdArray::from_mat(vertices), tavex::NdArray::from_mat(_normals));
}

}  // namespace rova::experimental
