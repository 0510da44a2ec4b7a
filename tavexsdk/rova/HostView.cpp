#include <epoxy/gl.h>

#include "rova/HostView.h"

#include <fmt/format.h>

#include "rova/items/camera.h"
#include "rova/items/glcontext.h"
#include "rova/items/light.h"
#include "rova/items/shader.h"
#include "utils/errors.h"

namespace rova {

HostView::~HostView() { token_->view.store(nullptr); }

HostView::PaintGuard::PaintGuard(HostView& view)
    : view_(view), outer_(view.token_->painter.load()) {
    view_.rw_lock.acquire_read();
    view_.token_->painter.store(std::this_thread::get_id());
}

HostView::PaintGuard::~PaintGuard() {
    view_.token_->painter.store(outer_);
    view_.rw_lock.release_read();
}

HostView::ChangeGuard::ChangeGuard(HostView& view)
    : locked_(view.paintingHere() ? nullptr : view.token_) {
    if (locked_) locked_->rw_lock.acquire_write();
}

HostView::ChangeGuard::ChangeGuard(const GLGraphicsItem& item) {
    // The view's token is held across the wait, so the lock cannot go while it is waited on.
    std::shared_ptr<ViewToken> token = item.viewToken();
    for (;;) {
        // In the thread painting that view the read side is held already (see above).
        const bool lock = token && token->painter.load() != std::this_thread::get_id();
        if (lock) token->rw_lock.acquire_write();
        item_ = item.holdChange();  // the item cannot change views from here on
        std::shared_ptr<ViewToken> now = item.viewToken();
        if (now == token) {
            if (lock) locked_ = std::move(token);
            return;
        }
        // Moved (or its view gone) while this thread waited: follow it.
        item_ = {};
        if (lock) token->rw_lock.release_write();
        token = std::move(now);
    }
}

HostView::ChangeGuard::~ChangeGuard() {
    if (item_.owns_lock()) item_.unlock();
    if (locked_) locked_->rw_lock.release_write();
}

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
    for (const auto& tree_item : item->treeItems()) {
        item_group.removeItem(tree_item);
        tree_item->setView(nullptr);
        if (auto* lit = dynamic_cast<LightMixin*>(tree_item.get())) lit->removeAllLight();
    }
}

void HostView::clear() {
    for (const auto& item : item_group.recursiveItems()) item->setView(nullptr);
    item_group.clear();
}

namespace {
[[noreturn]] void noDeviceSize(const char* what) {
    throw tavex::AttributeError(fmt::format("this view has no attribute '{}'", what));
}
}  // namespace

int HostView::deviceWidth() const { noDeviceSize("deviceWidth"); }
int HostView::deviceHeight() const { noDeviceSize("deviceHeight"); }
double HostView::deviceRatio() const { noDeviceSize("deviceRatio"); }
double HostView::pixelSize(const Vec3d&) { noDeviceSize("pixelSize"); }

std::function<void()> HostView::saveCurrent() {
    const void* id = contextId();
    if (id != nullptr && currentContextId() == id) return [] {};
    return [this] { doneCurrent(); };
}

namespace {

// Makes the host's context current, or puts back what `restore` restores and throws: a host
// without a context of its own (a widget never shown, a Qt Quick view whose context Qt keeps to
// its render thread) leaves none current.
void enterHostContext(HostView& view, const std::function<void()>& restore) {
    try {
        view.makeCurrent();
        requireCurrentContext("the view's scoped use");
    } catch (...) {
        restore();
        throw;
    }
}

}  // namespace

HostView::Scope::Scope(HostView& view) : restore_(view.saveCurrent()) {
    enterHostContext(view, restore_);
}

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
            enterHostContext(*this, restore);
        },
        [&] { restore(); }, body);
}

void HostView::paintScene(Camera& camera, const std::array<float, 4>& c) {
    requireCurrentContext("painting a view");
    glClearColor(c[0], c[1], c[2], c[3]);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    for (const auto& item : light_group) {
        if (auto* light = dynamic_cast<PointLight*>(item.get())) light->renderShadow();
    }
    light_group.render(camera);
    item_group.render(camera);
}

}  // namespace rova
