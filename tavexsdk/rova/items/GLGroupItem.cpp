/*
 * Keeps a table from label to item beside the child list: create and addItem attach each non-null
 * item with addChildItem and then record it, and getItem reads only that table.
 */
#include "rova/items/GLGroupItem.h"

#include "utils/errors.h"

namespace rova {

std::shared_ptr<GLGroupItem> GLGroupItem::create(
    const std::vector<std::shared_ptr<GLGraphicsItem>>& items,
    std::shared_ptr<GLGraphicsItem> parentItem, int depthValue) {
    auto group =
        adopt(std::shared_ptr<GLGroupItem>(new GLGroupItem(std::move(parentItem), depthValue)));
    for (const auto& item : items) group->addOne(item);
    return group;
}

void GLGroupItem::addOne(const std::shared_ptr<GLGraphicsItem>& item) {
    if (!item) return;
    addChildItem(item);
    // Two members with the same label share one entry, so the later item replaces the earlier
    // there, though both stay children.
    items_[item->label()] = item;
}

std::shared_ptr<GLGraphicsItem> GLGroupItem::getItem(int64_t label) const {
    const auto it = items_.find(label);
    if (it == items_.end()) throw tavex::KeyError(std::to_string(label));
    return it->second;
}

}  // namespace rova
