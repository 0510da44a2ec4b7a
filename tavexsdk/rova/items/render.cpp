/*
 * The draw loop shared by RenderGroup::render and renderItems walks the given items, each followed
 * by its subtree, through ItemWalk. Each visible item is initialised on first use, given its model
 * matrix and painted, either with its own program or with one shader for the whole pass. Only the
 * paint step is guarded: a failing item is reported and the loop goes on to the next.
 */
#include "rova/items/render.h"

#include <fmt/format.h>

#include <iostream>

#include "rova/items/glcontext.h"
#include "rova/items/shader.h"

namespace rova {

namespace {

// Text for the error line: "None" for a pass without a shader, else the shader's address, as
// "<rova::Shader at 0x...>".
std::string shaderText(const Shader* shader) {
    return shader == nullptr
               ? "None"
               : fmt::format("<rova::Shader at {}>", static_cast<const void*>(shader));
}

}  // namespace

// Each member's key is its depthValue(), read by the base set when the item is inserted.
RenderGroup::RenderGroup(const std::vector<ItemPtr>& items, const KeyFunc&)
    : Base(items, [](const ItemPtr& item) { return item->depthValue(); }) {}

void RenderGroup::addItems(const std::vector<ItemPtr>& items) {
    for (const ItemPtr& item : items) addOne(item);
}

void RenderGroup::render(Camera& camera, Shader* shader, const PaintOptions& options) const {
    renderItems(items(), camera, shader, options);
}

void renderItems(const std::vector<ItemPtr>& items, Camera& camera, Shader* shader,
                 const PaintOptions& options) {
    RenderPass pass;
    bool has_context = false;
    for (const ItemPtr& item : ItemWalk::over(&items)) {
        if (!item->visible()) continue;
        if (!has_context) {
            // Checked once, at the first item that draws: a pass with nothing to draw needs none.
            requireCurrentContext("drawing a render group");
            has_context = true;
        }
        if (!item->isInitialized()) item->initialize();
        item->update_model_matrix();
        // Only requireContext and the paint sit inside the try, so an exception from initialize()
        // or update_model_matrix() above leaves the loop and ends the pass.
        try {
            item->requireContext();
            if (shader == nullptr) {
                item->paint(camera);
            } else {
                const PaintOptions own = options;  // each item gets its own copy
                item->paintWithShader(camera, *shader, own);
            }
        } catch (...) {
            tavex::printExc();
            std::cout << "Error while drawing item: " << item->repr()
                      << ", label: " << item->label() << ", shader: " << shaderText(shader) << "."
                      << std::endl;
        }
    }
}

// Joins each member's repr with ", " in group order; an empty group gives "RenderGroup([])".
std::string RenderGroup::repr() const {
    std::string text = "RenderGroup([";
    for (std::size_t i = 0; i < items().size(); ++i) {
        if (i > 0) text += ", ";
        text += items()[i]->repr();
    }
    return text + "])";
}

}  // namespace rova
