#pragma once

#include "patch/KvPropertyType.h"

#include <memory>

/** The ordered, owning list of property types, by whose names the patch property table finds a
    row's type.

    Filled once by its owner and not changed afterwards; from then on its const operations may be
    called from any thread.
*/
class KvPropertyTypes
{
public:
    KvPropertyTypes() = default;

    /** Appends the fifteen types of the patch properties, "int" first, each with its class and
        hardware offset.
    */
    void addStandardTypes();

    void add (std::unique_ptr<KvPropertyType> type);

    int size() const noexcept { return types_.size(); }

    /** The type at a position, or nullptr outside the list. */
    const KvPropertyType* getType (int index) const noexcept { return types_[index]; }

    /** The first type whose name equals name exactly (case-sensitive), or nullptr. */
    const KvPropertyType* findType (const juce::String& name) const;

private:
    juce::OwnedArray<KvPropertyType> types_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvPropertyTypes)
};
