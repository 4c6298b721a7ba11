#pragma once

#include <juce_core/juce_core.h>

/** Which model a navigation leaf's value belongs to. */
enum NavSourceKind
{
    eSourceNone = 0,            // a menu
    eSourceGuitarStatus = 1,
    eSourceGlobalSettings = 2,
    eSourcePatch = 3,           // the play model's current patch
    eSourcePlayModel = 4
};

/** How a navigation leaf's value is edited. */
enum NavDisplayKind
{
    eDisplayNumber = 0,
    eDisplaySwitch = 1,
    eDisplayNote = 2            // entered by playing a note
};

/** One node of the navigation tree: a menu, or a leaf that names a value of one of the models.
    Owns its children; deleting an item deletes them. Message thread.
*/
class NavItem
{
public:
    /** Sets only the label and the parent; the builder appends the item to the parent itself. */
    NavItem (const juce::String& label, NavItem* parent);

    /** An item with exactly one child, which has no children itself, stands for that child. */
    NavItem* getEffectiveItem() noexcept;

    /** Whether the item's effective item has no children. */
    bool isLeaf() noexcept;

    NavItem* parent_;
    juce::OwnedArray<NavItem> children_;
    juce::String label_;
    int sourceKind_ = eSourceNone;
    juce::String parameterName_;
    int displayKind_ = eDisplayNumber;
    int selectedChild_ = 0;
    int soundIndex_ = -1;       // the sound slot of the leaves below: -1 none, 0 hold sound, 1..4

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NavItem)
};
