/*
 * Assembles the sensor from three child items and forwards depth maps, marker positions and
 * materials to them. create first adopts the composite so it can parent the body model, then
 * stretches the body's second mesh's texture coordinates, makes the gel and marker items and adds
 * them as children. Their depth values are 0, 1 and 2, in that order. setDepth and setMaterial
 * only pass data on to the children.
 */
#include "rova/items/GLGelSlimItem.h"

#include "rova/items/Buffer.h"
#include "utils/paths.h"

namespace rova {

std::shared_ptr<GLGelSlimItem> GLGelSlimItem::create(
    const std::vector<std::shared_ptr<PointLight>>& lights,
    std::shared_ptr<GLGraphicsItem> parentItem) {
    // Adopted first, because the body model below is created with this item as its parent.
    auto item = adopt(std::shared_ptr<GLGelSlimItem>(new GLGelSlimItem(std::move(parentItem))));
    item->gelslim_base = GLModelItem::create(
        tavex::rova_resources_dir() / "objects/GelSlim_obj/GelSlim.obj",
        {.lights = lights, .glOptions = std::string("translucent_cull"), .parentItem = item});
    item->gelslim_base->scale(0.1, 0.1, 0.1, true);
    // Mesh 1 is painted before mesh 0.
    item->gelslim_base->setPaintOrder({1, 0});
    item->gelslim_base->setDepthValue(0);
    // at(1) throws when the model has fewer than two meshes.
    GLDataBlock& uv = *item->gelslim_base->meshes.at(1)->_texcoords;
    tavex::NdArray stretched = uv.data().astype(tavex::DType::F32).clone();
    // Works on a clone, then stores it. A coordinate (5, 2) becomes (0.5, 0.2).
    for (std::size_t i = 0; i < stretched.size(); ++i) stretched.ptr<float>()[i] /= 10.0f;
    uv.set_data(stretched);

    item->gelslim_gel =
        GLSurfacePlotItem::create({.zmap = tavex::NdArray(tavex::DType::F32, {30, 40}),
                                   .x_size = 1.35,
                                   .lights = lights,
                                   .glOptions = std::string("translucent_cull")});
    item->gelslim_gel->rotate(90, 0, 0, 1);
    // The gel takes the body's first material object itself, so later changes to it show on both.
    item->gelslim_gel->setMaterial(item->gelslim_base->getMaterial(0));
    item->gelslim_gel->setDepthValue(1);

    item->marker =
        GLScatterPlotItem::create({.size = 0.8,
                                   .color = tavex::NdArray::from_vector<float>({4}, {0, 0, 0, 1}),
                                   .glOptions = std::string("ontop")});
    item->marker->rotate(90, 0, 0, 1);
    // Scales marker positions from the marker frame into the gel's size.
    item->marker->scale(marker_scale, marker_scale, marker_scale);
    item->marker->setDepthValue(2);

    item->addChildItem(item->gelslim_gel);
    item->addChildItem(item->marker);
    return item;
}

void GLGelSlimItem::setDepth(const std::optional<tavex::NdArray>& zmap,
                             const std::optional<tavex::NdArray>& marker_pos) {
    if (zmap) gelslim_gel->setData(zmap);
    if (marker_pos) marker->setData(marker_pos);
}

void GLGelSlimItem::setMaterial(const std::shared_ptr<Material>& material) {
    gelslim_gel->setMaterial(material);
    gelslim_base->setMaterial(0, material);
}

}  // namespace rova
