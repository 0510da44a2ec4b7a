/*
 * Implements the scene item that views draw. The file also provides the pieces around it: a pool
 * of item labels, named GL state sets, a fixed table of GL state functions with argument checks,
 * and depth-first walks over item lists. An item takes a label and records its parent when
 * constructed, and attachToParent later puts it into that parent's child list. While a RenderPass
 * is alive on a thread, update_model_matrix can reuse a parent's matrix from the same pass instead
 * of walking the chain. setupGLState replays the item's option set, in its order, before the item
 * draws.
 */
#include <epoxy/gl.h>

#include "rova/GLGraphicsItem.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <typeinfo>

#include "rova/HostView.h"
#include "rova/items/glcontext.h"
#include "utils/errors.h"
#include "utils/functions.h"

namespace rova {

namespace {

// Labels 0..2000 for the items alive; made before the first item needs one.
constexpr int64_t kLastLabel = 2000;

// A function-local static, so the pool is built on first use, whatever order static objects are
// initialised in.
tavex::NumberPool& itemIdPool() {
    static tavex::NumberPool pool(kLastLabel);
    return pool;
}

// The pool's own error says only that it is empty: name what ran out, so that a big scene (a
// robot of a thousand links takes two labels per link) tells its user why it cannot grow.
int64_t takeLabel() {
    try {
        return itemIdPool().gen_num();
    } catch (const tavex::RuntimeError& e) {
        throw tavex::RuntimeError(fmt::format(
            "{}: all {} scene item labels are held by live items (every item, child items "
            "included, holds one until it is destroyed)",
            e.what(), kLastLabel + 1));
    }
}

// A capability entry holds a flag. setupGLState enables the capability when the flag is true and
// disables it otherwise.
GLOptionSet::Entry cap(uint32_t capability, bool on) {
    return {GLOptionKey(capability), GLOptionValue(on)};
}

// One GL function a state set may name: its argument kinds and the call.
enum class ArgKind { Enum, Bool, Float };
// checkArgs uses `kinds` to validate the number and kind of the arguments before `call` runs.
// `call` indexes the arguments without bounds checks.
struct StateFunction {
    std::vector<ArgKind> kinds;
    void (*call)(const std::vector<GLArg>&);
};

// The conversions assume checkArgs has already passed. `b` maps any non-zero value to GL_TRUE, so
// a flag of 2 counts as true.
GLenum e(const GLArg& a) { return static_cast<GLenum>(a.value()); }
GLfloat f(const GLArg& a) { return static_cast<GLfloat>(a.value()); }
GLboolean b(const GLArg& a) { return a.value() != 0.0 ? GL_TRUE : GL_FALSE; }

const std::map<std::string, StateFunction>& stateFunctions() {
    using K = ArgKind;
    using A = const std::vector<GLArg>&;
    // Only these names can appear in a state set; any other name is an AttributeError in
    // setupGLState. glClear is checked as an Enum, so its mask must be a whole number in GLenum
    // range.
    static const std::map<std::string, StateFunction> table = {
        {"glDepthMask", {{K::Bool}, [](A a) { glDepthMask(b(a[0])); }}},
        {"glBlendFunc", {{K::Enum, K::Enum}, [](A a) { glBlendFunc(e(a[0]), e(a[1])); }}},
        {"glBlendFuncSeparate",
         {{K::Enum, K::Enum, K::Enum, K::Enum},
          [](A a) { glBlendFuncSeparate(e(a[0]), e(a[1]), e(a[2]), e(a[3])); }}},
        {"glBlendEquation", {{K::Enum}, [](A a) { glBlendEquation(e(a[0])); }}},
        {"glCullFace", {{K::Enum}, [](A a) { glCullFace(e(a[0])); }}},
        {"glFrontFace", {{K::Enum}, [](A a) { glFrontFace(e(a[0])); }}},
        {"glPolygonMode", {{K::Enum, K::Enum}, [](A a) { glPolygonMode(e(a[0]), e(a[1])); }}},
        {"glPolygonOffset", {{K::Float, K::Float}, [](A a) { glPolygonOffset(f(a[0]), f(a[1])); }}},
        {"glClear", {{K::Enum}, [](A a) { glClear(static_cast<GLbitfield>(a[0].value())); }}},
        {"glLineWidth", {{K::Float}, [](A a) { glLineWidth(f(a[0])); }}},
        {"glPointSize", {{K::Float}, [](A a) { glPointSize(f(a[0])); }}},
        {"glDepthFunc", {{K::Enum}, [](A a) { glDepthFunc(e(a[0])); }}},
        {"glColorMask",
         {{K::Bool, K::Bool, K::Bool, K::Bool},
          [](A a) { glColorMask(b(a[0]), b(a[1]), b(a[2]), b(a[3])); }}},
    };
    return table;
}

// Enumerants, bit fields and truth values are whole numbers that fit a GLenum.
void checkArgs(const std::string& name, const StateFunction& fn, const std::vector<GLArg>& args) {
    // The count is checked first, so the loop below never reads past `kinds`.
    if (args.size() != fn.kinds.size())
        throw tavex::TypeError(
            fmt::format("{} takes {} arguments ({} given)", name, fn.kinds.size(), args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
        const double v = args[i].value();
        if (fn.kinds[i] == ArgKind::Float) {
            if (!std::isfinite(v))
                throw tavex::TypeError(
                    fmt::format("{}: argument {} must be a finite number", name, i + 1));
        } else if (!args[i].integral() || v < 0 || v > 4294967295.0) {
            throw tavex::TypeError(fmt::format(
                "{}: argument {} must be a GL enumerant or flag (an integer)", name, i + 1));
        }
    }
}

// The current pass number is kept per thread, and 0 means no pass. The shared atomic counter gives
// passes on different threads distinct numbers.
thread_local uint64_t t_current_pass = 0;
std::atomic<uint64_t> g_pass_counter{0};

}  // namespace

// ---------------------------------------------------------------------------------------------
// GL state sets

GLOptionSet::GLOptionSet(std::initializer_list<Entry> entries) {
    // Through set, so a repeated key keeps its first position and takes the last value: {depthMask
    // true, depthMask false} becomes one entry, false.
    for (const Entry& entry : entries) set(entry.first, entry.second);
}

// A linear search keeps insertion order, and that order is the order setupGLState issues the GL
// calls in.
void GLOptionSet::set(const GLOptionKey& key, const GLOptionValue& value) {
    for (Entry& entry : entries_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

// Keys of `other` overwrite matching entries in place, and new keys are appended at the end.
void GLOptionSet::update(const GLOptionSet& other) {
    for (const Entry& entry : other.entries_) set(entry.first, entry.second);
}

// Returns a pointer into entries_. A later set that appends may reallocate the vector and
// invalidate that pointer.
const GLOptionValue* GLOptionSet::get(const GLOptionKey& key) const {
    for (const Entry& entry : entries_)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

const std::map<std::string, GLOptionSet>& GLOptions() {
    // Built once. Each preset names depth test, blending and culling explicitly, so applying a
    // preset overrides whatever the previously drawn item left enabled.
    static const std::map<std::string, GLOptionSet> table = [] {
        const GLOptionSet::Entry fill{"glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}};
        const GLOptionSet::Entry depthMaskOn{"glDepthMask", {GL_TRUE}};
        const GLOptionSet::Entry blendAlpha{"glBlendFunc", {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}};
        std::map<std::string, GLOptionSet> t;
        t["opaque"] = {cap(GL_DEPTH_TEST, true), cap(GL_BLEND, false), cap(GL_CULL_FACE, false),
                       depthMaskOn, fill};
        t["translucent"] = {cap(GL_DEPTH_TEST, true),
                            cap(GL_BLEND, true),
                            cap(GL_CULL_FACE, false),
                            depthMaskOn,
                            blendAlpha,
                            fill};
        t["translucent_cull"] = {cap(GL_DEPTH_TEST, true),
                                 cap(GL_BLEND, true),
                                 cap(GL_CULL_FACE, true),
                                 {"glCullFace", {GL_BACK}},
                                 depthMaskOn,
                                 blendAlpha,
                                 fill};
        t["additive"] = {cap(GL_DEPTH_TEST, false),
                         cap(GL_BLEND, true),
                         cap(GL_CULL_FACE, false),
                         depthMaskOn,
                         {"glBlendFunc", {GL_SRC_ALPHA, GL_ONE}},
                         fill};
        // Depth testing and depth writes are both off, so the item draws over everything and does
        // not hide what is drawn after it.
        t["ontop"] = {cap(GL_DEPTH_TEST, false),
                      cap(GL_BLEND, false),
                      cap(GL_CULL_FACE, false),
                      {"glDepthMask", {GL_FALSE}},
                      fill};
        // Wireframe: polygons are rasterised as their edges.
        t["polygon"] = {cap(GL_DEPTH_TEST, true),
                        cap(GL_BLEND, false),
                        cap(GL_CULL_FACE, false),
                        depthMaskOn,
                        {"glPolygonMode", {GL_FRONT_AND_BACK, GL_LINE}}};
        return t;
    }();
    return table;
}

const std::vector<std::string>& glStateFunctions() {
    // Names come out in the std::map's key order, which is sorted by string.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, fn] : stateFunctions()) out.push_back(name);
        return out;
    }();
    return names;
}

// ---------------------------------------------------------------------------------------------
// Walks

ItemWalk ItemWalk::over(const std::vector<std::shared_ptr<GLGraphicsItem>>* roots) {
    ItemWalk walk;
    walk.roots_ = roots;
    return walk;
}

ItemWalk ItemWalk::below(std::shared_ptr<GLGraphicsItem> item, bool include_item) {
    ItemWalk walk;
    walk.item_ = std::move(item);
    walk.include_item_ = include_item;
    return walk;
}

// There are three starts. A level with a null owner stands for the root list, or the walk is empty
// when roots_ is null. With include_item the item itself comes first, and ++ then descends into
// it. Otherwise the walk starts at the item's first child.
ItemWalk::iterator ItemWalk::begin() const {
    iterator it;
    it.roots_ = roots_;
    if (!item_) {
        if (roots_ != nullptr) {
            it.stack_.push_back({nullptr, 0});
            it.advance();
        }
    } else if (include_item_) {
        it.current_ = item_;
    } else {
        it.stack_.push_back({item_, 0});
        it.advance();
    }
    return it;
}

const std::vector<std::shared_ptr<GLGraphicsItem>>& ItemWalk::iterator::listOf(
    const Level& level) const {
    // A null owner marks the root list given to over().
    return level.owner ? level.owner->childItems() : *roots_;
}

// Yields the next entry of the innermost list that has one, popping finished lists. Indices are
// checked against each list as it is now, so lists that change under the walk are safe.
void ItemWalk::iterator::advance() {
    while (!stack_.empty()) {
        Level& top = stack_.back();
        const auto& list = listOf(top);
        // The index is checked against the list's current size, and null entries are skipped
        // without ending the level.
        if (top.next < list.size()) {
            current_ = list[top.next++];
            if (current_) return;
            continue;
        }
        stack_.pop_back();
    }
    current_ = nullptr;
}

// Pushing the yielded item as a new level makes its children come next, giving pre-order. For root
// A with children B (which has child C) and D, the order is A, B, C, D.
ItemWalk::iterator& ItemWalk::iterator::operator++() {
    if (current_) stack_.push_back({current_, 0});
    current_ = nullptr;
    advance();
    return *this;
}

// ---------------------------------------------------------------------------------------------
// GLGraphicsItem

GLGraphicsItem::GLGraphicsItem(std::shared_ptr<GLGraphicsItem> parentItem, int depthValue) {
    // The label is taken first, so a full pool makes the constructor throw before any other member
    // is set.
    label_ = takeLabel();
    // The parent is known at once (a camera compensates its pose); the child list follows in
    // adopt().
    pending_parent_ = std::move(parentItem);
    parent_ = pending_parent_.get();
    depth_value_ = depthValue;
}

std::shared_ptr<GLGraphicsItem> GLGraphicsItem::create(std::shared_ptr<GLGraphicsItem> parentItem,
                                                       int depthValue) {
    return adopt(
        std::shared_ptr<GLGraphicsItem>(new GLGraphicsItem(std::move(parentItem), depthValue)));
}

// The pending reference is moved out and parent_ is cleared, so if addChildItem throws, the item
// is left with no parent at all. While it is inserted, the item sorts as depth 0; its real depth
// is restored afterwards, on success and on failure.
void GLGraphicsItem::attachToParent() {
    std::shared_ptr<GLGraphicsItem> parent = std::move(pending_parent_);
    pending_parent_.reset();
    parent_ = nullptr;
    if (!parent) return;
    const int depth = depth_value_;
    depth_value_ = 0;
    try {
        parent->addChildItem(shared_from_this());
    } catch (...) {
        depth_value_ = depth;
        throw;
    }
    depth_value_ = depth;
}

GLGraphicsItem::~GLGraphicsItem() {
    // Children that other owners keep alive lose their raw back-pointer here, so it cannot dangle.
    // The label then goes back to the pool for reuse.
    for (const auto& child : children_)
        if (child && child->parent_ == this) child->parent_ = nullptr;
    itemIdPool().free_num(label_);
}

std::string GLGraphicsItem::repr() const {
    int status = 0;
    // Status 0 means the name was demangled. Otherwise the mangled name is used, and freeing a
    // null result is harmless.
    char* plain = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    const std::string type = status == 0 && plain != nullptr ? plain : typeid(*this).name();
    std::free(plain);
    return fmt::format("<{} at {}>", type, static_cast<const void*>(this));
}

void GLGraphicsItem::setParentItem(const std::shared_ptr<GLGraphicsItem>& item) {
    // A null item does nothing; the item is not detached from its current parent.
    if (item) item->addChildItem(shared_from_this());
}

void GLGraphicsItem::addChildItem(const std::shared_ptr<GLGraphicsItem>& item) {
    if (!item) return;
    // Adding a present child is a no-op. The loop walks from this item up through parents, so
    // making an ancestor, or the item itself, a child throws: if A has child B, B->addChildItem(A)
    // fails.
    if (std::find(children_.begin(), children_.end(), item) != children_.end()) return;
    for (const GLGraphicsItem* p = this; p != nullptr; p = p->parent_)
        if (p == item.get())
            throw tavex::ValueError(
                fmt::format("{} cannot become a child of its own descendant", item->repr()));
    std::shared_ptr<GLGraphicsItem> keep = item;  // the old parent may hold the only reference
    children_.push_back(keep);
    // The stable sort keeps insertion order among equal depths. Depths [0, 1] plus a new 0 give
    // [0, new 0, 1].
    std::stable_sort(children_.begin(), children_.end(), [](const auto& a, const auto& b) {
        return a->depthValue() < b->depthValue();
    });
    // The child is removed from its old parent only after `keep` and children_ hold it, so the
    // erase cannot destroy it. Clearing pending_parent_ makes a later attachToParent a no-op.
    if (GLGraphicsItem* old = keep->parent_; old != nullptr && old != this) {
        auto& siblings = old->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
    }
    keep->pending_parent_.reset();
    keep->parent_ = this;
}

ItemWalk GLGraphicsItem::recursiveChildItems() {
    return ItemWalk::below(shared_from_this(), false);
}

ItemWalk GLGraphicsItem::treeItems() { return ItemWalk::below(shared_from_this(), true); }

void GLGraphicsItem::setVisible(bool visible, bool recursive) {
    visible_ = visible;
    // Through the child lists directly: a constructor may hide its own children, before any shared
    // pointer to the item exists.
    if (recursive)
        for (const auto& child : children_) child->setVisible(visible, true);
}

void GLGraphicsItem::setView(HostView* view) {
    // Lock order: change_mutex_ before view_mutex_. view_set_ remembers that a view was given, so
    // viewDestroyed can tell a vanished view from one never set.
    const std::lock_guard change_ended(change_mutex_);
    const std::lock_guard hold(view_mutex_);
    view_token_ = view != nullptr ? view->token() : nullptr;
    view_set_ = view != nullptr;
}

std::shared_ptr<ViewToken> GLGraphicsItem::viewToken() const {
    std::shared_ptr<ViewToken> token;
    {
        const std::lock_guard hold(view_mutex_);
        token = view_token_;
    }
    // A token whose view pointer reads null is treated as no view.
    if (token && token->view.load() == nullptr) token.reset();
    return token;
}

HostView* GLGraphicsItem::view() const {
    const std::shared_ptr<ViewToken> token = viewToken();
    return token ? token->view.load() : nullptr;
}

bool GLGraphicsItem::viewDestroyed() const {
    std::shared_ptr<ViewToken> token;
    bool set = false;
    {
        const std::lock_guard hold(view_mutex_);
        set = view_set_;
        token = view_token_;
    }
    // True only when a view was set and has since gone. An item that was never given a view, or
    // was given nullptr, reports false.
    return set && (!token || token->view.load() == nullptr);
}

void GLGraphicsItem::initialize() {
    // Without a current context, requireCurrentContext throws before initialized_ is set, so the
    // next call tries again. An exception from initializeGL is printed and absorbed, and the item
    // still counts as initialised and is not retried.
    if (initialized_) return;
    // Not a failure of initializeGL to report and absorb: without a context nothing can be made,
    // and the item must try again once one is current.
    requireCurrentContext("initialising " + repr());
    gl_context_ = currentContextId();
    try {
        initializeGL();
    } catch (...) {
        tavex::printExc();
        std::cout << "Error while initializing item: " << repr() << ", label: " << label_ << "."
                  << std::endl;
    }
    initialized_ = true;
}

void GLGraphicsItem::requireContext() const {
    // An item that was never initialised has no context recorded and passes the check.
    if (gl_context_ != nullptr && gl_context_ != currentContextId())
        throw tavex::RuntimeError(repr() + " was initialised in another GL context");
}

void GLGraphicsItem::paint(Camera&) {}

void GLGraphicsItem::paintWithShader(Camera&, Shader&, const PaintOptions&) {}

// --- transforms ---

void GLGraphicsItem::setTransform(const Matrix4x4& transform) { transform_ = transform.copy(); }

void GLGraphicsItem::resetTransform() { transform_ = Matrix4x4(); }

Matrix4x4 GLGraphicsItem::transform(bool local) const {
    Matrix4x4 world = transform_.copy();
    if (local) return world;
    // Ancestors are multiplied on the left from nearest to root, giving root * ... * parent * own.
    for (const GLGraphicsItem* p = parent_; p != nullptr; p = p->parent_)
        world = p->transform_ * world;
    return world;
}

const Matrix4x4& GLGraphicsItem::update_model_matrix() {
    // Outside any pass the number is 0, and then the parent's stored matrix is never reused.
    const uint64_t pass = RenderPass::current();
    if (parent_ == nullptr) {
        model_matrix_ = transform_.copy();
    } else if (parent_->visible_ && pass != 0 && parent_->model_pass_ == pass) {
        model_matrix_ = parent_->model_matrix_ * transform_;
    } else {
        // The parent was not drawn in this pass (hidden, or not part of it, as a shadow caster's
        // parent that casts nothing): its stored matrix may be stale, so walk the chain.
        model_matrix_ = transform(false);
    }
    // Recording the pass lets this item's children reuse the matrix during the same pass.
    model_pass_ = pass;
    return model_matrix_;
}

void GLGraphicsItem::moveTo(double x, double y, double z) { transform_.moveto(x, y, z); }

GLGraphicsItem& GLGraphicsItem::applyTransform(const Matrix4x4& transform, bool local) {
    // With local, the new transform acts in the item's own frame (right-multiplied); otherwise it
    // acts in the parent's frame (left-multiplied).
    transform_ = local ? transform_ * transform : transform * transform_;
    return *this;
}

GLGraphicsItem& GLGraphicsItem::flip(double x, double y, double z, bool local) {
    // Builds the reflection I - 2uu^T across the plane normal to (x, y, z). flip(0, 0, 2) gives u
    // = (0, 0, 1) and F = diag(1, 1, -1), which mirrors z.
    const double n = std::sqrt(x * x + y * y + z * z);
    if (n == 0.0) throw tavex::ValueError("Cannot flip along a zero-length vector.");
    const double u[3] = {x / n, y / n, z / n};
    Mat33d F{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) F[r][c] = (r == c ? 1.0 : 0.0) - 2.0 * u[r] * u[c];
    return applyTransform(Matrix4x4::fromRotTrans(F, Vec3d{0, 0, 0}), local);
}

GLGraphicsItem& GLGraphicsItem::translate(double dx, double dy, double dz, bool local) {
    transform_.translate(dx, dy, dz, local);
    return *this;
}

GLGraphicsItem& GLGraphicsItem::rotate(double angle, double x, double y, double z, bool local) {
    transform_.rotate(angle, x, y, z, local);
    return *this;
}

GLGraphicsItem& GLGraphicsItem::scale(double x, double y, double z, bool local) {
    transform_.scale(x, y, z, local);
    return *this;
}

// --- GL state ---

void GLGraphicsItem::setGLOptions(const GLOptionsArg& opts) {
    // An unknown preset name raises KeyError with the quoted name. Either branch replaces the
    // whole set rather than merging it.
    if (const auto* name = std::get_if<std::string>(&opts)) {
        const auto& table = GLOptions();
        auto it = table.find(*name);
        if (it == table.end()) throw tavex::KeyError(fmt::format("'{}'", *name));
        gl_options_ = it->second;
    } else {
        gl_options_ = std::get<GLOptionSet>(opts);
    }
}

void GLGraphicsItem::updateGLOptions(const GLOptionSet& opts) { gl_options_.update(opts); }

void GLGraphicsItem::setupGLState() {
    // Line smoothing is switched on before every draw, whatever the options say.
    glEnable(GL_LINE_SMOOTH);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    for (const auto& [key, value] : gl_options_.entries()) {
        if (value.isNone()) continue;
        // For a capability, anything other than a true flag disables it.
        if (key.isCapability()) {
            if (value.isFlag() && value.flag())
                glEnable(key.capability());
            else
                glDisable(key.capability());
            continue;
        }
        const auto& table = stateFunctions();
        auto it = table.find(key.function());
        if (it == table.end())
            throw tavex::AttributeError(
                fmt::format("no GL function '{}' for a state set", key.function()));
        if (!value.isFlag()) {
            checkArgs(key.function(), it->second, value.args());
            it->second.call(value.args());
        } else {
            const std::vector<GLArg> one{GLArg(value.flag())};
            checkArgs(key.function(), it->second, one);
            it->second.call(one);
        }
    }
}

// ---------------------------------------------------------------------------------------------

RenderPass::RenderPass() : previous_(t_current_pass) { t_current_pass = ++g_pass_counter; }

RenderPass::~RenderPass() { t_current_pass = previous_; }

uint64_t RenderPass::current() { return t_current_pass; }

}  // namespace rova
