// What the sensor items (halo, keel, thimble) build and fill alike: the marker spheres, the
// marker-motion arrows and the force and torque arrows under their own light, the gel's camera
// image texture, and the marker positions.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLCircularArrowItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/light.h"
#include "rova/items/texture.h"
#include "utils/ndarray.h"

namespace tavex::sensor_items {

struct MarkerAndArrows {
    std::shared_ptr<rova::GLInstancedMeshItem> marker;
    std::shared_ptr<rova::PointLight> light1;  // lights the three arrow items; no child
    std::shared_ptr<rova::GLArrowMeshItem> arrow_plot;
    std::shared_ptr<rova::GLCircularArrowItem> torque_plot;
    std::shared_ptr<rova::GLArrowMeshItem> force_plot;
};

// Adds, as children of `item` in this order: the marker spheres (radius 0.02, lit by `lights`,
// depth value 2 so that they are drawn after the arrows), the marker-motion arrows, the torque arc
// and the force arrow (all empty, red, lit by light1 only).
MarkerAndArrows add_marker_and_arrows(const std::shared_ptr<rova::GLGraphicsItem>& item,
                                      const std::vector<std::shared_ptr<rova::PointLight>>& lights);

// One sphere per marker: any array of 3n values (ValueError otherwise); earlier ones replaced.
void set_marker_positions(rova::GLInstancedMeshItem& marker, const NdArray& positions);

// The gel's image: none empties the material's texture list; an image puts `texture` into the
// empty list (once) and gives it the image, uploaded at the next paint.
void show_gel_image(rova::Material& material, const std::shared_ptr<rova::Texture2D>& texture,
                    const std::optional<NdArray>& img);

// An RGB colour as a float32 (3,) array.
NdArray color3(const cv::Vec3d& c);

}  // namespace tavex::sensor_items
