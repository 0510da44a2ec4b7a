// HostView: what every place that shows a 3-D scene offers its items and off-screen cameras (the
// Qt widget view, the Qt Quick view, the GLFW window scene, and test hosts): the item and light
// groups, the background colour, the reader-writer lock items take to change the scene, and scoped
// use of the host's GL context.
//
//   rova::HostView& view = ...;
//   view.addItem(mesh);                       // mesh and its subtree learn the view; lights join
//   {
//       auto current = view.scope();          // the view's context current in this thread
//       ...GL work...
//   }                                         // the context that was current before is back
//
// A host only has to own a camera and these groups and call paintScene() from its paint.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rova/items/render.h"
#include "rova/transform3d.h"
#include "utils/functions.h"

namespace rova {

class Camera;
class HostView;

// What the items shown in a view keep of it: the view's reader-writer lock, the mark of its
// painting thread and the view itself while it exists. It outlives the view while an item names
// it, so a thread that found the view can always take and release its lock, and then finds the
// view gone: the destructor clears `view`, an atomic store that also orders what the destroying
// thread did before (its paints) before what a thread that reads the null does next.
struct ViewToken {
    explicit ViewToken(HostView* v) : view(v) {}
    tavex::ReadWriteLock rw_lock;
    std::atomic<std::thread::id> painter{};
    std::atomic<HostView*> view;  // null from the start of the view's destructor
};

class HostView {
    // First, so that rw_lock can refer into it.
    std::shared_ptr<ViewToken> token_ = std::make_shared<ViewToken>(this);

public:
    HostView() = default;
    // Items and cameras that still name the view read it as none from here on.
    virtual ~HostView();
    HostView(const HostView&) = delete;
    HostView& operator=(const HostView&) = delete;

    // The items drawn each frame and the lights gathered from them (each light once).
    RenderGroup item_group;
    RenderGroup light_group;
    // Clear colour, red, green, blue, alpha in 0..1.
    std::array<float, 4> bg_color{0.7f, 0.7f, 0.7f, 1.0f};
    // Items that change the scene from another thread take the write side (through ChangeGuard);
    // the Qt views hold the read side for a whole paint (through PaintGuard). It lives in the
    // view's token.
    tavex::ReadWriteLock& rw_lock = token_->rw_lock;

    // Held by a paint: the read side of rw_lock, and the mark of the painting thread.
    class [[nodiscard]] PaintGuard {
    public:
        explicit PaintGuard(HostView& view);
        ~PaintGuard();
        PaintGuard(const PaintGuard&) = delete;
        PaintGuard& operator=(const PaintGuard&) = delete;

    private:
        HostView& view_;
        std::thread::id outer_;
    };
    // Whether the calling thread is inside a paint of this view.
    bool paintingHere() const { return token_->painter.load() == std::this_thread::get_id(); }

    // Held by a change of what a paint reads (an item's pose, the item set): the write side of
    // rw_lock, so that a paint sees all of the change or none of it. In the thread that is
    // painting this view the lock is left alone and the change runs at once: that thread holds
    // the read side already (the lock is not re-entrant, so waiting would never end), and no
    // other thread can be inside a paint or a change of this view meanwhile.
    class [[nodiscard]] ChangeGuard {
    public:
        explicit ChangeGuard(HostView& view);
        // The same for the view `item` is shown in, from any thread: the view is looked up again
        // once its lock is held, and an item moved to another view meanwhile is followed there,
        // so the lock held is the one of the view that shows the item (none for an item in no
        // view or in a destroyed one). The item's setView waits until the change ends, so a view
        // the item joins meanwhile never paints it half changed.
        explicit ChangeGuard(const GLGraphicsItem& item);
        ~ChangeGuard();
        ChangeGuard(const ChangeGuard&) = delete;
        ChangeGuard& operator=(const ChangeGuard&) = delete;

    private:
        std::shared_ptr<ViewToken> locked_;
        std::unique_lock<std::mutex> item_;  // released after locked_
    };

    // The camera the host draws its items with.
    virtual Camera& viewCamera() = 0;

    // Adds an item tree: the item into item_group (once), setView(this) on every tree item and
    // their lights into light_group.
    virtual void addItem(const ItemPtr& item);
    void addItems(const std::vector<ItemPtr>& items);
    // Removes an item tree: every tree item leaves item_group (where it is a member), loses its
    // view and, when lit, its lights (removeAllLight). light_group stays as it is. The removed
    // items' GPU objects stay too: only their delete_(), with their context current, frees them.
    virtual void removeItem(const ItemPtr& item);
    // Every item of item_group and their descendants lose their view; item_group is emptied.
    // Lights stay, and so do the items' own light lists.
    virtual void clear();

    // Drawable size in device pixels, height over width (logical sizes), and the world height of
    // one device pixel at `pos` (perspective rule). Hosts without a device size (the window scene)
    // answer AttributeError.
    virtual int deviceWidth() const;
    virtual int deviceHeight() const;
    virtual double deviceRatio() const;
    virtual double pixelSize(const Vec3d& pos = {0.0, 0.0, 0.0});

    // Makes the host's GL context current in this thread / releases it.
    virtual void makeCurrent() = 0;
    virtual void doneCurrent() = 0;

    // Scoped use of the host's context: on leaving, the context that was current before the
    // scope is current again (none when none was), so a scope nested in another one, or opened
    // inside a paint, leaves the outer user's context in place. A host that makes no context
    // current (a widget never shown; a Qt Quick view outside its render thread) fails with
    // RuntimeError, the previous context put back.
    class [[nodiscard]] Scope {
    public:
        explicit Scope(HostView& view);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::function<void()> restore_;
    };
    Scope scope() { return Scope(*this); }
    // Runs `body` in a scoped use; an error leaving it prints "An exception occurred: Type:
    // message", the previous context is restored and the error goes on to the caller.
    void with(const std::function<void()>& body);

    // One frame of the scene with the host's context current and its target bound: clear with
    // bg_color (colour and depth, depth writes on), each light's shadow map, then light_group and
    // item_group drawn with `camera`.
    void paintScene(Camera& camera) { paintScene(camera, bg_color); }
    // The same with another clear colour (a copy taken for the frame).
    void paintScene(Camera& camera, const std::array<float, 4>& clear_color);

    // Held by the items shown here (GLGraphicsItem::viewToken).
    const std::shared_ptr<ViewToken>& token() const { return token_; }

protected:
    // Called before makeCurrent() by a scope: returns what puts back the context current now. The
    // default releases the host's context unless it was already current before.
    virtual std::function<void()> saveCurrent();
    // The host's own context handle as rova::currentContextId() reports it (null: unknown).
    virtual const void* contextId() const { return nullptr; }
};

}  // namespace rova
