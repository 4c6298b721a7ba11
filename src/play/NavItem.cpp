/*
 * Resolves an item that merely wraps one childless item to that child; wherever nothing resolves,
 * the item stands for itself.
 */
#include "play/NavItem.h"

NavItem::NavItem (const juce::String& label, NavItem* parent)
    : parent_ (parent), label_ (label)
{
}

NavItem* NavItem::getEffectiveItem() noexcept
{
    if (children_.size() == 1 && children_.getUnchecked (0)->children_.isEmpty())
        return children_.getUnchecked (0);

    return this;
}

bool NavItem::isLeaf() noexcept
{
    return getEffectiveItem()->children_.isEmpty();
}
