// What the sensor items (halo, keel, thimble) build and fill alike: the marker spheres, the
// marker-motion arrows and the force and torque arrows under their own light, the gel's camera
// image texture, and the marker positions.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"
#include "rova/items/texture.h"
#include "utils/value/ndarray.h"

namespace tavex::sensor_items {

struct MarkerAndArrows {
    std::shared_ptr<rova::GLInstancedMeshItem> marker;
    std::shared_ptr<rova::PointLight> light1;  // lights the three arrow items; no child
    std::shared_ptr<rova::GLArrowMeshItem> arrow_plot;
    std::shared_ptr<rova::GLCircularArrowItem> torque_plot;
    std::shared_ptr<rova::GLArrowMeshItem> force_plot;
};

// Size of the marker-motion arrows: smaller models want thinner ones.
struct MotionArrowSize {
    std::array<double, 2> tip_size{0.02, 0.022};
    double width = 0.012;
};

// Adds, as children of `item` in this order: the marker spheres (radius 0.02, lit by `lights`,
// depth value 2 so that they are drawn after the arrows), the marker-motion arrows, the torque arc
// and the force arrow (all empty, red, lit by light1 only).
MarkerAndArrows add_marker_and_arrows(const std::shared_ptr<rova::GLGraphicsItem>& item,
                                      const std::vector<std::shared_ptr<rova::PointLight>>& lights,
                                      MotionArrowSize motion_arrows = {});

// Fills the item's marker, light1, arrow_plot, torque_plot and force_plot that way.
template <class Item>
void add_marker_and_arrows_to(const std::shared_ptr<Item>& item,
                              const std::vector<std::shared_ptr<rova::PointLight>>& lights,
                              MotionArrowSize motion_arrows = {}) {
    MarkerAndArrows parts = add_marker_and_arrows(item, lights, motion_arrows);
    item->marker = std::move(parts.marker);
    item->light1 = std::move(parts.light1);
    item->arrow_plot = std::move(parts.arrow_plot);
    item->torque_plot = std::move(parts.torque_plot);
    item->force_plot = std::move(parts.force_plot);
}

// The shell model as the items show it: only mesh 0 drawn, with a translucent grey material of
// its own (model meshes may share one), and every mesh's vertices divided by `scale_factor`.
void prepare_shell(rova::GLModelItem& shell, double scale_factor);

// The shell's translucent grey material, a new one per call.
std::shared_ptr<rova::Material> shell_material();

// A force field of rows x cols x 3 values (ValueError otherwise) as float32 (rows*cols, 3), one
// node per row; the caller's array is never written.
cv::Mat force_field_rows(const cv::Mat& force, int rows, int cols);

// The gel's material: light grey, slightly shiny, opaque, without texture.
std::shared_ptr<rova::Material> gel_material();

// Texture coordinates of a gel grid of nrows x ncols vertices (row-major), float32
// (nrows ncols, 2): u = 1 - c / (ncols - 1), v = r / (nrows - 1).
cv::Mat gel_texcoords(int nrows, int ncols);

// Normalised image positions (..., >= 2 values on the last axis; ValueError otherwise) to gel
// points (..., 3) float32: `point` gets (u, v) of each position and writes its three values.
NdArray marker_points(const NdArray& grid,
                      const std::function<void(double u, double v, float* xyz)>& point);

// A depth map as the items take it: non-empty, one channel (ValueError otherwise; a colour map
// would be read with its channels laid out as extra columns).
void require_depth_map(const cv::Mat& depth);

// One sphere per marker: any array of 3n values (ValueError otherwise); earlier ones replaced.
void set_marker_positions(rova::GLInstancedMeshItem& marker, const NdArray& positions);

// The gel's image: none empties the material's texture list; an image puts `texture` into the
// empty list (once) and gives it the image, uploaded at the next paint.
void show_gel_image(rova::Material& material, const std::shared_ptr<rova::Texture2D>& texture,
                    const std::optional<NdArray>& img);

// An RGB colour as a float32 (3,) array.
NdArray color3(const cv::Vec3d& c);

}  // namespace tavex::sensor_items
