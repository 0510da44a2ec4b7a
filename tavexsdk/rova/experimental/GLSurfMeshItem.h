// GLSurfMeshItem: a flat gel on a regular x-y grid whose heights follow a one-channel height map,
// drawn as a lit triangle mesh by its one child, mesh_item. The item itself draws nothing.
//
//   auto gel = rova::experimental::GLSurfMeshItem::create({200, 110}, {-0.865, 0.865},
//                                                         {3.014, 0.1}, {.lights = {light}});
//   gel->setData(depth_map, 2);   // any size, resampled to the grid; two smoothing passes
//
// Every map describes the whole shape: each setData starts again from the flat rest grid, takes
// the heights of the resampled map, recomputes the normals from them and smooths heights and
// normals over the grid's neighbour table (border vertices keep theirs). No GL context is needed;
// the child uploads at its next paint.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/experimental/gelGeometry.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"

namespace rova::experimental {

struct GLSurfMeshItemOptions {
    std::optional<cv::Mat> zmap{};  // initial height map, applied with one smoothing pass
    std::vector<std::shared_ptr<PointLight>> lights{};
    std::shared_ptr<Material> material{};  // none: the mesh's default material
    bool show_edge = false;
    GLOptionsArg glOptions = std::string("opaque");  // the container's own; the child keeps its
    std::shared_ptr<GLGraphicsItem> parentItem{};
};

class GLSurfMeshItem : public GLGraphicsItem {
public:
    // shape = (rows, columns) of vertices; x_range = x of the first and last column, y_range = y
    // of the first and last row. Fewer than two rows or columns is the RuntimeError of
    // surface_indices, raised before the item exists (no parent is touched).
    static std::shared_ptr<GLSurfMeshItem> create(std::array<int, 2> shape,
                                                  std::array<double, 2> x_range,
                                                  std::array<double, 2> y_range,
                                                  GLSurfMeshItemOptions options = {});

    // Lays a one-channel height map of any size on the grid (bilinear), its values taken as z
    // without scaling, then `smooth` smoothing passes (0: none). No map: nothing changes. A map
    // that is empty or has several channels is a ValueError and changes nothing. The caller's
    // map is not changed.
    void setData(const std::optional<cv::Mat>& zmap = std::nullopt, int smooth = 1);

    int _nrow, _ncol;
    std::array<double, 2> _x_range, _y_range;
    cv::Mat _indices;        // int32 (2 (nrow - 1)(ncol - 1), 3)
    cv::Mat _vertices_init;  // float32 (nrow ncol, 3): the flat grid at z = 0
    cv::Mat _normals;        // float32 (nrow ncol, 3): the current normals
    MeshSmoother _smoother;
    std::shared_ptr<GLMeshItem> mesh_item;

protected:
    GLSurfMeshItem(std::array<int, 2> shape, std::array<double, 2> x_range,
                   std::array<double, 2> y_range, cv::Mat indices,
                   std::shared_ptr<GLGraphicsItem> parentItem);
};

}  // namespace rova::experimental
