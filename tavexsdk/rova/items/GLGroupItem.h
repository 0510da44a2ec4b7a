// GLGroupItem: a node that gathers items as its children (they move, hide and draw as one subtree)
// and finds each again by its label. The table only grows: a member later moved under another
// parent stays findable here.
//
//   auto group = rova::GLGroupItem::create({box, axis});
//   group->getItem(box->label());   // box
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "rova/GLGraphicsItem.h"

namespace rova {

class GLGroupItem : public GLGraphicsItem {
public:
    // Null entries of `items` are skipped.
    static std::shared_ptr<GLGroupItem> create(
        const std::vector<std::shared_ptr<GLGraphicsItem>>& items = {},
        std::shared_ptr<GLGraphicsItem> parentItem = nullptr, int depthValue = 0);

    // Each item becomes a child (children re-sorted by depth value) and enters the table under its
    // label; null items are skipped.
    template <class... Items>
    void addItem(const Items&... items) {
        (addOne(items), ...);
    }
    // KeyError naming the label when no member has it.
    std::shared_ptr<GLGraphicsItem> getItem(int64_t label) const;
    const std::map<int64_t, std::shared_ptr<GLGraphicsItem>>& items() const { return items_; }

protected:
    GLGroupItem(std::shared_ptr<GLGraphicsItem> parentItem, int depthValue)
        : GLGraphicsItem(std::move(parentItem), depthValue) {}

private:
    void addOne(const std::shared_ptr<GLGraphicsItem>& item);
    std::map<int64_t, std::shared_ptr<GLGraphicsItem>> items_;
};

}  // namespace rova
