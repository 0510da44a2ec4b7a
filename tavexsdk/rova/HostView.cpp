#include <epoxy/gl.h>

#include "rova/HostView.h"

#include "rova/items/camera.h"
#include "rova/items/glcontext.h"
#include "rova/items/light.h"
#include "rova/items/shader.h"

namespace rova {

HostView::~HostView() = default;

void HostView::addItem(const ItemPtr& item) {
    if (!item) return;
    item_group.addItem(item);
    for (const auto& tree_item : item->treeItems()) {
        tree_item->setView(this);
        for (const auto& light : tree_item->lights) light_group.addItem(light);
    }
}

void HostView::addItems(const std::vector<ItemPtr>& items) {
    for (const auto& item : items) addItem(item);
}

void HostView::removeItem(const ItemPtr& item) {
    if (!item) return;
    item_group.removeItem(item);
    for (const auto& tree_item : item->treeItems()) tree_item->setView(nullptr);
}

void HostView::clear() {
    const std::vector<ItemPtr> items = item_group.items();
    for (const auto& item : items) removeItem(item);
}

std::function<void()> HostView::saveCurrent() {
    const void* id = contextId();
    if (id != nullptr && currentContextId() == id) return [] {};
    return [this] { doneCurrent(); };
}

HostView::Scope::Scope(HostView& view) : restore_(view.saveCurrent()) { view.makeCurrent(); }

HostView::Scope::~Scope() {
    try {
        restore_();
    } catch (...) {
        // A destructor must not throw; the context is left as the failed restore left it.
    }
}

void HostView::with(const std::function<void()>& body) {
    std::function<void()> restore;
    runInScope(
        [&] {
            restore = saveCurrent();
            makeCurrent();
        },
        [&] { restore(); }, body);
}

void HostView::paintScene(Camera& camera) {
    glClearColor(bg_color[0], bg_color[1], bg_color[2], bg_color[3]);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    for (const auto& item : light_group) {
        if (auto* light = dynamic_cast<PointLight*>(item.get())) light->renderShadow();
    }
    light_group.render(camera);
    item_group.render(camera);
}

}  // namespace rova
