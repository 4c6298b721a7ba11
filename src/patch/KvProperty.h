#pragma once

#include "patch/KvPropertyType.h"

/** One row of the patch property table: a property that can be set by text.

    The index is the row's position in the table and also the position of the property's value
    in every patch's list of property values. The type belongs to the table's KvPropertyTypes;
    it is null only when that list has no type of the row's type name.
*/
class KvProperty
{
public:
    KvProperty (int index, const juce::String& propertyName, const KvPropertyType* type, const juce::String& soundId)
        : index_ (index), propertyName_ (propertyName), type_ (type), soundId_ (soundId)
    {
    }

    int getIndex() const noexcept { return index_; }
    const juce::String& getPropertyName() const noexcept { return propertyName_; }
    const KvPropertyType* getType() const noexcept { return type_; }

    /** "sound1" to "sound4" or "holdSound"; empty for a patch-level property. */
    const juce::String& getSoundId() const noexcept { return soundId_; }

private:
    int index_;
    juce::String propertyName_;
    const KvPropertyType* type_;
    juce::String soundId_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvProperty)
};
