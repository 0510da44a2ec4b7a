// RenderGroup: the depth-ordered set of scene items a host draws, and the draw loop.
//
//   rova::RenderGroup items;
//   items.addItem(mesh, grid);            // kept in ascending depth value (stable)
//   items.render(camera);                 // every visible item of every tree, parents first
//   items.render(shadow_camera, &depth_program);   // a pass with one foreign program
//
// A view keeps two groups (its items and its lights); the off-screen cameras draw a copy of a
// view's group. The group owns its members (shared pointers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "utils/functions.h"

namespace rova {

class Camera;
class Shader;

using ItemPtr = std::shared_ptr<GLGraphicsItem>;

// Distinct items (by identity) in ascending order of their depth value at insertion: a new member
// is appended and the members re-sorted (stable), so of equal depth values the later one comes
// later; a depth value changed afterwards counts from the next insertion. Removal keeps the
// order. copy() and the set operators give RenderGroups ordered the same way.
class RenderGroup : public tavex::SortedSet<ItemPtr, int, RenderGroup> {
public:
    using Base = tavex::SortedSet<ItemPtr, int, RenderGroup>;

    RenderGroup() : RenderGroup(std::vector<ItemPtr>{}) {}
    // The key function passed by copy() and the operators is ignored: the key is the depth value.
    explicit RenderGroup(const std::vector<ItemPtr>& items, const KeyFunc& ignored = {});
    RenderGroup(std::initializer_list<ItemPtr> items) : RenderGroup(std::vector<ItemPtr>(items)) {}

    // Inserts the items one after the other (null and present members are skipped).
    template <class... Items>
    void addItem(const Items&... items) {
        (addOne(items), ...);
    }
    void addItems(const std::vector<ItemPtr>& items);
    // Removes the items that are members; others are skipped.
    template <class... Items>
    void removeItem(const Items&... items) {
        (remove(ItemPtr(items)), ...);
    }

    // Every member followed by its subtree, pre-order, read lazily.
    ItemWalk recursiveItems() const { return ItemWalk::over(&items()); }

    // The draw loop, with the host's GL context current. For each item of recursiveItems(): a
    // hidden item is skipped; initialize() on first use; update_model_matrix(); then paint(camera)
    // or, with a shader, paintWithShader(camera, *shader, options). A failure of one item's draw
    // is reported (printExc and "Error while drawing item: <repr>, label: <n>, shader: <shader>.")
    // and the loop goes on; failures before the draw end the pass. Without a current GL context
    // the pass draws nothing and raises RuntimeError at its first visible item.
    void render(Camera& camera, Shader* shader = nullptr, const PaintOptions& options = {}) const;

    // "RenderGroup([<rova::GLMeshItem at 0x...>, ...])"
    std::string repr() const override;

private:
    void addOne(const ItemPtr& item) {
        if (item) add(item);
    }
};

// The draw loop of RenderGroup::render over any sequence of items in drawing order (each followed
// by its subtree); a light's shadow pass draws its casters through it.
void renderItems(const std::vector<ItemPtr>& items, Camera& camera, Shader* shader = nullptr,
                 const PaintOptions& options = {});

}  // namespace rova
