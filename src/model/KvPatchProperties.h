#pragma once

#include "model/KvProperty.h"
#include "model/KvPropertyTypes.h"

/** The number of rows of the patch property table: sixteen patch-level properties and eleven
    for each of the five sounds.
*/
inline constexpr int kNumPatchProperties = 71;

/** The fixed table of the properties that the text path can set: the patch-level rows first,
    then one block per sound ("sound1" to "sound4", then "holdSound"). A property without a row
    cannot be set by text.

    Refers to the KvPropertyTypes it was built from, which must outlive it. Immutable after
    construction; its const operations may be called from any thread.
*/
class KvPatchProperties
{
public:
    explicit KvPatchProperties (const KvPropertyTypes& types);

    /** The first row whose name is a suffix of name, compared without regard to case, and whose
        sound id equals soundId exactly (empty for patch-level properties); nullptr when none.
    */
    const KvProperty* getProperty (const juce::String& name, const juce::String& soundId) const;

    int getNumProperties() const noexcept { return properties_.size(); }

    /** The row with that index, or nullptr outside the table. */
    const KvProperty* getPropertyAt (int index) const noexcept { return properties_[index]; }

    const KvPropertyTypes& getPropertyTypes() const noexcept { return types_; }

private:
    // The rows' own names, resolved by the suffix rule once per sound id: the text paths ask for
    // them on every edit, and the rule would walk the table with caseless compares each time.
    struct NameIndex
    {
        juce::String soundId;
        juce::HashMap<juce::String, const KvProperty*> rows;
    };

    const KvPropertyTypes& types_;
    juce::OwnedArray<KvProperty> properties_;
    juce::OwnedArray<NameIndex> index_;

    const KvProperty* findBySuffix (const juce::String& name, const juce::String& soundId) const;
    void buildIndex();
    void addProperty (const juce::String& propertyName, const juce::String& typeName, const juce::String& soundId);
    void addSoundProperties (const juce::String& soundId);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvPatchProperties)
};
