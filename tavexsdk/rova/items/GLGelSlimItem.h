// GLGelSlimItem: a GelSlim-style sensor in a 3-D scene. A composite that draws nothing itself:
// the sensor body from the package's model file (scaled 0.1), a lit height-map gel 1.35 wide
// over it (turned 90 degrees about z, sharing the body's first material), and the markers as
// black points drawn on top. Marker positions are given in a frame where the gel is 20.36 wide.
//
//   auto sensor = rova::GLGelSlimItem::create({light});
//   sensor->setDepth(-depth, markers);
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/GLScatterPlotItem.h"
#include "rova/items/GLSurfacePlotItem.h"

namespace rova {

class GLGelSlimItem : public GLGraphicsItem {
public:
    // Reads "resources/objects/GelSlim_obj/GelSlim.obj" under the package's 3-D folder; a file that
    // cannot be read, or holds fewer than two meshes, fails construction.
    static std::shared_ptr<GLGelSlimItem> create(
        const std::vector<std::shared_ptr<PointLight>>& lights,
        std::shared_ptr<GLGraphicsItem> parentItem = nullptr);

    // An absent part leaves its child as it is.
    void setDepth(const std::optional<tavex::NdArray>& zmap = std::nullopt,
                  const std::optional<tavex::NdArray>& marker = std::nullopt);
    // The gel and the body's mesh 0 take the material (shared).
    void setMaterial(const std::shared_ptr<Material>& material);

    std::shared_ptr<GLModelItem> gelslim_base;
    std::shared_ptr<GLSurfacePlotItem> gelslim_gel;
    std::shared_ptr<GLScatterPlotItem> marker;

    // Marker frame to the gel's: the gel's 1.35 over the marker frame's 20.36.
    static constexpr double marker_scale = 1.35 / 20.36;

protected:
    explicit GLGelSlimItem(std::shared_ptr<GLGraphicsItem> parentItem)
        : GLGraphicsItem(std::move(parentItem)) {}
};

}  // namespace rova
