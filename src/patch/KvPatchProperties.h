#pragma once

#include "base/KvText.h"
#include "patch/KvProperty.h"
#include "patch/KvPropertyTypes.h"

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

    /** The table of the standard types (KvPropertyTypes::addStandardTypes), made on first use and
        kept, with its types, for the life of the process: the patches' text path and the patch
        library both use it. Any thread. */
    static const KvPatchProperties& standard();

    /** The first row whose name is a suffix of name, compared without regard to case, and whose
        sound id equals soundId exactly (empty for patch-level properties); nullptr when none.
    */
    const KvProperty* getProperty (const juce::String& name, const juce::String& soundId) const;

    int getNumProperties() const noexcept { return properties_.size(); }

    /** The row with that index, or nullptr outside the table. */
    const KvProperty* getPropertyAt (int index) const noexcept { return properties_[index]; }

    const KvPropertyTypes& getPropertyTypes() const noexcept { return types_; }

private:
    // Names resolved by the suffix rule once per sound id: the text paths ask on every edit (a
    // factory reset some fifty thousand times), and the rule walks the rows with caseless compares.
    struct NameIndex
    {
        const KvProperty* findBySuffix (const juce::String& name) const;

        KvText::Map<const KvProperty*> resolved;   // null: no row
        juce::Array<const KvProperty*> inOrder;   // this sound id's rows, in table order
    };

    const KvPropertyTypes& types_;
    juce::OwnedArray<KvProperty> properties_;
    KvText::Map<NameIndex> index_;   // by sound id

    void buildIndex();
    void addProperty (const juce::String& propertyName, const juce::String& typeName, const juce::String& soundId);
    void addSoundProperties (const juce::String& soundId);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvPatchProperties)
};
