// The scene graph's node: GLGraphicsItem, the base of every drawable of the 3-D framework (and of
// the camera and the lights), with its item tree, label, visibility, transforms, GL state set and
// the drawing protocol the render loop drives. Also the named GL state sets (GLOptions).
//
// Life of an item:
//   auto box = rova::GLMeshItem::create({.vertexes = v, .indices = f});   // no GL context needed
//   auto arm = rova::GLGraphicsItem::create();        // a plain node that only groups children
//   arm->addChildItem(box);                           // box->parentItem() == arm.get()
//   box->translate(1, 0, 0).rotate(90, 0, 0, 1);      // parent frame by default
//   group.addItem(arm); group.render(camera);         // rova::RenderGroup (rova/items/render.h)
//
// Items are always held by std::shared_ptr and made by their class's static create(): a parent
// given at creation needs a shared pointer to the new item, which a constructor does not have.
// Derived classes keep their constructors protected and end their create() with adopt() (see
// below). A parent owns its children (shared pointers); the link back to the parent is a plain
// pointer that the parent clears when it goes, so a child never points at a freed parent.
//
// Drawing protocol (run by RenderGroup::render with the host's GL context current): a hidden item
// is skipped (its children are tested on their own); an item not yet initialised gets
// initialize(), which runs initializeGL() once; then update_model_matrix() and paint(camera), or
// paintWithShader(camera, shader, options) in a pass with a program of its own (shadow maps,
// depth pictures). GPU objects are made in initializeGL() and freed only by delete_(), never by
// destructors (the context may not be current then).
//
// Threads: nothing here locks except the label pool and the item's link to its view, which any
// thread may read while the GUI thread moves the item between views. Hosts serialise item changes
// against paints with their reader-writer lock (HostView::ChangeGuard).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rova/transform3d.h"
#include "utils/value/value.h"

namespace rova {

class Camera;
class Shader;
class PointLight;
// The view that shows an item (defined by the views): items keep its token (rova/HostView.h), set
// when their tree is added to a view and cleared when it is removed. A view that is destroyed
// while items still name it (Qt deletes a widget with its parent) reads as none from then on.
class HostView;
struct ViewToken;

// Further named options of a pass with a foreign program, handed unchanged to paintWithShader.
using PaintOptions = std::map<std::string, tavex::Value>;

// ---------------------------------------------------------------------------------------------
// GL state sets

// One argument of a GL call in a state set: an integer (enumerants, bit fields, GL_TRUE) or a
// number.
class GLArg {
public:
    GLArg(bool value) : integral_(true), value_(value ? 1.0 : 0.0) {}
    GLArg(int value) : integral_(true), value_(value) {}
    GLArg(unsigned value) : integral_(true), value_(value) {}
    GLArg(long value) : integral_(true), value_(static_cast<double>(value)) {}
    GLArg(unsigned long value) : integral_(true), value_(static_cast<double>(value)) {}
    GLArg(float value) : integral_(false), value_(value) {}
    GLArg(double value) : integral_(false), value_(value) {}

    bool integral() const { return integral_; }
    double value() const { return value_; }
    bool operator==(const GLArg& other) const = default;

private:
    bool integral_;
    double value_;
};

// A key of a state set: a GL capability (an enumerant such as GL_BLEND, switched by
// glEnable/glDisable) or the name of a GL function ("glBlendFunc") called with the entry's
// arguments.
class GLOptionKey {
public:
    GLOptionKey(int capability) : key_(static_cast<uint32_t>(capability)) {}
    GLOptionKey(unsigned capability) : key_(static_cast<uint32_t>(capability)) {}
    GLOptionKey(const char* function) : key_(std::string(function)) {}
    GLOptionKey(std::string function) : key_(std::move(function)) {}

    bool isCapability() const { return key_.index() == 0; }
    uint32_t capability() const { return std::get<0>(key_); }
    const std::string& function() const { return std::get<1>(key_); }
    bool operator==(const GLOptionKey& other) const = default;

private:
    std::variant<uint32_t, std::string> key_;
};

// The value of an entry: none (the entry stays but is skipped), a truth value (capabilities) or
// the arguments of a function call.
class GLOptionValue {
public:
    GLOptionValue(std::nullopt_t) {}
    GLOptionValue(bool flag) : value_(flag) {}
    GLOptionValue(std::initializer_list<GLArg> args) : value_(std::vector<GLArg>(args)) {}
    GLOptionValue(std::vector<GLArg> args) : value_(std::move(args)) {}

    bool isNone() const { return value_.index() == 0; }
    bool isFlag() const { return value_.index() == 1; }
    bool flag() const { return std::get<1>(value_); }
    const std::vector<GLArg>& args() const { return std::get<2>(value_); }
    bool operator==(const GLOptionValue& other) const = default;

private:
    std::variant<std::monostate, bool, std::vector<GLArg>> value_;
};

// An ordered mapping of entries, applied in the order each key was first inserted. Writing a key
// again replaces its value in place.
class GLOptionSet {
public:
    using Entry = std::pair<GLOptionKey, GLOptionValue>;

    GLOptionSet() = default;
    GLOptionSet(std::initializer_list<Entry> entries);

    void set(const GLOptionKey& key, const GLOptionValue& value);
    // Writes every entry of `other` in its order.
    void update(const GLOptionSet& other);
    const GLOptionValue* get(const GLOptionKey& key) const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool operator==(const GLOptionSet& other) const = default;

private:
    std::vector<Entry> entries_;
};

// The named sets "opaque", "translucent", "translucent_cull", "additive", "ontop" and "polygon".
// Read-only and shared by the whole process.
const std::map<std::string, GLOptionSet>& GLOptions();

// A set given by name (looked up in GLOptions()) or as a mapping.
using GLOptionsArg = std::variant<std::string, GLOptionSet>;

// GL functions a state set may call by name, with their argument kinds checked when applied:
// glDepthMask, glBlendFunc, glBlendFuncSeparate, glBlendEquation, glCullFace, glFrontFace,
// glPolygonMode, glPolygonOffset, glClear, glLineWidth, glPointSize, glDepthFunc, glColorMask.
const std::vector<std::string>& glStateFunctions();

// ---------------------------------------------------------------------------------------------
// Lazy walks over item trees

// A pre-order walk (each item before its children, children in list order) that reads every
// child list when it reaches it and keeps the lists it is inside of alive. Children that are
// added or removed while a walk is under way are seen or missed, never read out of bounds.
class ItemWalk {
public:
    class iterator {
    public:
        using value_type = std::shared_ptr<class GLGraphicsItem>;
        using difference_type = std::ptrdiff_t;

        const std::shared_ptr<GLGraphicsItem>& operator*() const { return current_; }
        GLGraphicsItem* operator->() const { return current_.get(); }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return current_ == other.current_; }

    private:
        friend class ItemWalk;
        struct Level {
            std::shared_ptr<GLGraphicsItem> owner;  // whose child list; none for the root list
            std::size_t next;
        };
        const std::vector<std::shared_ptr<GLGraphicsItem>>* roots_ = nullptr;
        std::vector<Level> stack_;
        std::shared_ptr<GLGraphicsItem> current_;
        void advance();
        const std::vector<std::shared_ptr<GLGraphicsItem>>& listOf(const Level& level) const;
    };

    // Every item of `roots` (a list that outlives the walk) followed by its descendants.
    static ItemWalk over(const std::vector<std::shared_ptr<GLGraphicsItem>>* roots);
    // The descendants of `item`, after `item` itself when `include_item`.
    static ItemWalk below(std::shared_ptr<GLGraphicsItem> item, bool include_item);

    iterator begin() const;
    iterator end() const { return iterator(); }

private:
    ItemWalk() = default;
    const std::vector<std::shared_ptr<GLGraphicsItem>>* roots_ = nullptr;
    std::shared_ptr<GLGraphicsItem> item_;
    bool include_item_ = false;
};

// ---------------------------------------------------------------------------------------------
// The item

class GLGraphicsItem : public std::enable_shared_from_this<GLGraphicsItem> {
public:
    // A node that draws nothing itself (a group of child items).
    static std::shared_ptr<GLGraphicsItem> create(
        std::shared_ptr<GLGraphicsItem> parentItem = nullptr, int depthValue = 0);
    virtual ~GLGraphicsItem();
    GLGraphicsItem(const GLGraphicsItem&) = delete;
    GLGraphicsItem& operator=(const GLGraphicsItem&) = delete;

    // Unique among the items alive: the smallest free number of 0..2000.
    int64_t label() const { return label_; }
    // "<rova::GLMeshItem at 0x55d0c3a0>"
    virtual std::string repr() const;

    // --- tree ---
    // Null: nothing at all. Otherwise item->addChildItem(this item).
    void setParentItem(const std::shared_ptr<GLGraphicsItem>& item);
    // Appends `item` (null or already a child: nothing), sorts the children by depth value
    // (stable), takes it from its old parent and makes this item its parent. An item that is this
    // item or one of its ancestors is refused (ValueError): the tree walks would never end.
    void addChildItem(const std::shared_ptr<GLGraphicsItem>& item);
    GLGraphicsItem* parentItem() const { return parent_; }
    // The child list itself, in its stored order.
    const std::vector<std::shared_ptr<GLGraphicsItem>>& childItems() const { return children_; }
    // Every descendant, each before its own children.
    ItemWalk recursiveChildItems();
    // This item, then recursiveChildItems().
    ItemWalk treeItems();

    virtual void setView(HostView* view);
    // The view, or null: never set, cleared, or destroyed since. Safe from any thread; the
    // pointer itself stays valid only while the caller knows the view lives (in its paint, say):
    // a change from another thread takes HostView::ChangeGuard(item) instead.
    HostView* view() const;
    // Whether the view last set has been destroyed (not merely cleared).
    bool viewDestroyed() const;
    // The token of the view the item is in (null: none, or destroyed since); any thread.
    std::shared_ptr<ViewToken> viewToken() const;
    // Held by every change made through HostView::ChangeGuard(item) while it runs: setView waits
    // for it, so that a view the item joins never paints it half changed, whatever lock (the
    // view's, a destroyed view's or none) the change was made under.
    std::unique_lock<std::mutex> holdChange() const { return std::unique_lock(change_mutex_); }

    // Stored only; no list is re-sorted until its next insertion.
    void setDepthValue(int value) { depth_value_ = value; }
    int depthValue() const { return depth_value_; }

    // With `recursive`, every descendant gets the same flag.
    void setVisible(bool visible, bool recursive = false);
    bool visible() const { return visible_; }

    // --- drawing protocol ---
    // Runs initializeGL() once. A failure is reported (printExc and "Error while initializing
    // item: <repr>, label: <n>.") and the item still counts as initialised; items check for their
    // own GL objects when they draw.
    void initialize();
    bool isInitialized() const { return initialized_; }
    // False makes the next frame run initializeGL() again.
    void setInitialized(bool initialized) { initialized_ = initialized; }
    virtual void initializeGL() {}
    virtual void paint(Camera& camera);
    virtual void paintWithShader(Camera& camera, Shader& shader, const PaintOptions& options);
    // Frees the item's GPU objects (its GL context current) and clears the initialised flag, so
    // that a later draw makes them again. Children are not touched.
    virtual void delete_() { initialized_ = false; }
    // The GL context that was current at initialize() (null before). Vertex arrays are never
    // shared between contexts, so the item draws only there: in another context the draw loop
    // refuses it (RuntimeError, reported like any failed draw) until delete_() or
    // setInitialized(false) lets it start over.
    const void* glContext() const { return gl_context_; }
    void requireContext() const;

    // --- transforms ---
    // The local transform maps the item's frame into its parent's; `local` true applies a step in
    // the item's own frame (T * M), false in the parent's (M * T).
    void setTransform(const Matrix4x4& transform);
    void resetTransform();
    // A copy of the local transform, or (local false) the world transform of the parent chain.
    Matrix4x4 transform(bool local = true) const;
    // The world matrix of this pass: the parent's matrix of the same pass times the local
    // transform, or the whole chain when the parent was not drawn in this pass.
    const Matrix4x4& update_model_matrix();
    // The world matrix of the last update_model_matrix() (identity before the first).
    const Matrix4x4& model_matrix() const { return model_matrix_; }
    // Translation column := (x, y, z, 1): the origin placed at (x, y, z) in the parent's frame.
    virtual void moveTo(double x, double y, double z);
    GLGraphicsItem& applyTransform(const Matrix4x4& transform, bool local = false);
    // Mirrors across the plane through the origin with normal (x, y, z); a zero vector is a
    // ValueError "Cannot flip along a zero-length vector." and changes nothing.
    GLGraphicsItem& flip(double x, double y, double z, bool local = false);
    virtual GLGraphicsItem& translate(double dx, double dy, double dz, bool local = false);
    virtual GLGraphicsItem& rotate(double angle, double x, double y, double z, bool local = false);
    // Note the default: the item's own frame.
    virtual GLGraphicsItem& scale(double x, double y, double z, bool local = true);

    // --- GL state ---
    // Replaces the set by a copy of a named set or of the given mapping. An unknown name is a
    // KeyError naming it, and the old set stays.
    void setGLOptions(const GLOptionsArg& opts);
    // Writes each entry of `opts` in its order (present keys keep their place).
    void updateGLOptions(const GLOptionSet& opts);
    const GLOptionSet& glOptions() const { return gl_options_; }
    // Line smoothing with the nicest hint, then every entry of the set in order (none values
    // skipped). An unknown function name is an AttributeError, wrong arguments a TypeError; the
    // entries before it are applied. Needs the GL context current.
    void setupGLState();

    // The lights that light this item (filled by LightMixin::addLight); the views gather them.
    std::vector<std::shared_ptr<PointLight>> lights;

protected:
    explicit GLGraphicsItem(std::shared_ptr<GLGraphicsItem> parentItem = nullptr,
                            int depthValue = 0);

    // Finishes a create(): joins the parent given to the constructor, entering its child list as
    // if its depth value were still 0 (the depth value is stored afterwards).
    template <class T>
    static std::shared_ptr<T> adopt(std::shared_ptr<T> item) {
        item->attachToParent();
        return item;
    }

private:
    void attachToParent();

    GLGraphicsItem* parent_ = nullptr;
    std::shared_ptr<GLGraphicsItem> pending_parent_;  // until adopt()
    // Written by setView (the GUI thread), read by any thread: under view_mutex_.
    mutable std::mutex view_mutex_;
    mutable std::mutex change_mutex_;  // taken before view_mutex_
    std::shared_ptr<ViewToken> view_token_;
    bool view_set_ = false;
    std::vector<std::shared_ptr<GLGraphicsItem>> children_;
    Matrix4x4 transform_;
    bool visible_ = true;
    bool initialized_ = false;
    GLOptionSet gl_options_;
    int depth_value_ = 0;
    int64_t label_ = -1;
    Matrix4x4 model_matrix_;
    uint64_t model_pass_ = 0;  // the pass that computed model_matrix_
    const void* gl_context_ = nullptr;
};

// Numbers the render passes of the calling thread so that update_model_matrix() can tell whether
// a parent's world matrix belongs to the pass under way. RenderGroup::render opens one per call.
class [[nodiscard]] RenderPass {
public:
    RenderPass();
    ~RenderPass();
    RenderPass(const RenderPass&) = delete;
    RenderPass& operator=(const RenderPass&) = delete;
    // The pass under way in this thread; 0 outside every pass.
    static uint64_t current();

private:
    uint64_t previous_;
};

}  // namespace rova
