// The group item: members become children and stay findable by label.
#include <gtest/gtest.h>

#include "rova/items/GLGroupItem.h"
#include "utils/errors.h"

using rova::GLGraphicsItem;
using rova::GLGroupItem;

TEST(GroupItem, MembersAreChildrenFoundByLabelInDepthOrder) {
    auto a = GLGraphicsItem::create(nullptr, 5), b = GLGraphicsItem::create(nullptr, -1),
         c = GLGraphicsItem::create(nullptr, 0);
    auto group = GLGroupItem::create({a, nullptr, b});
    EXPECT_EQ(group->childItems().size(), 2u);
    group->addItem(c, a, nullptr);
    group->addItem();
    ASSERT_EQ(group->childItems().size(), 3u);
    EXPECT_EQ(group->childItems()[0], b);
    EXPECT_EQ(group->childItems()[1], c);
    EXPECT_EQ(group->childItems()[2], a);
    EXPECT_EQ(group->items().size(), 3u);
    for (const auto& m : {a, b, c}) {
        EXPECT_EQ(group->getItem(m->label()), m);
        EXPECT_EQ(m->parentItem(), group.get());
    }
    // Moved to a second group it leaves the first one's children but not its table.
    auto other = GLGroupItem::create();
    other->addItem(a);
    EXPECT_EQ(a->parentItem(), other.get());
    EXPECT_EQ(group->childItems().size(), 2u);
    EXPECT_EQ(group->getItem(a->label()), a);
    EXPECT_THROW(other->getItem(b->label()), tavex::KeyError);
    EXPECT_THROW(GLGroupItem::create()->getItem(a->label()), tavex::KeyError);
}
