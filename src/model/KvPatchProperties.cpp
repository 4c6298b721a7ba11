/*
 * Builds the property table row by row and answers lookups by name and sound id. The constructor
 * adds the patch rows, then one block per sound, and indexes them last, since the index holds
 * pointers to finished rows. getProperty tries the index first and falls back to the suffix search
 * for names it does not hold.
 */
#include "model/KvPatchProperties.h"

namespace
{
    struct Row
    {
        const char* propertyName;
        const char* typeName;
    };

    constexpr Row kPatchRows[] {
        { "name", "string" },
        { "displayedName", "string" },
        { "holdMode", "holdMode" },
        { "splitLow", "splitLow" },
        { "splitHigh", "splitHigh" },
        { "arpeggioMode", "arpMode" },
        { "arpeggioSpeed", "arpSpeed" },
        { "arpeggioLength", "int" },
        { "pickSensitivity", "pickSensitivity" },
        { "polyForPatch", "int" },
        { "bendRangeForPatch", "int" },
        { "factoryPatch", "bool" },
        { "tapTempoEnabled", "bool" },
        { "patchTempo", "int" },
        { "melodyLen", "int" },
        { "melody", "bytes" },
    };

    // The sound's send values "reverbSendUI" and "volumeSendUI" have no row on purpose: "reverb"
    // and "volume" set them.
    constexpr Row kSoundRows[] {
        { "programNumber", "int" },
        { "midiMSB", "int" },
        { "midiLSB", "int" },
        { "quantMode", "quantizeMode" },
        { "transpose", "transpose" },
        { "volume", "int" },
        { "dynamicSensitivity", "dynamicSensitivity" },
        { "dynamicOffset", "dynamicOffset" },
        { "reverb", "int" },
        { "reverbUI", "int" },
        { "volumeUI", "int" },
    };

    constexpr const char* kSoundIds[] { "sound1", "sound2", "sound3", "sound4", "holdSound" };

    // 16 patch rows plus 5 sounds times 11 rows gives 71; adding a row means changing the constant
    // too.
    static_assert (std::size (kPatchRows) + std::size (kSoundIds) * std::size (kSoundRows) == kNumPatchProperties);
}

KvPatchProperties::KvPatchProperties (const KvPropertyTypes& types)
    : types_ (types)
{
    properties_.ensureStorageAllocated (kNumPatchProperties);

    for (const auto& row : kPatchRows)
        addProperty (row.propertyName, row.typeName, {});

    for (const auto* soundId : kSoundIds)
        addSoundProperties (soundId);

    buildIndex();
}

const KvProperty* KvPatchProperties::getProperty (const juce::String& name, const juce::String& soundId) const
{
    // The index matches names exactly, including case. A name missing from the map yields nullptr,
    // which leads to the search below.
    for (const auto* group : index_)
        if (group->soundId == soundId)
            if (const auto* row = group->rows[name])
                return row;

    // Catches names in another case or with a prefix. "reverbSendUI" ends in no row's name, so it
    // gives nullptr.
    return findBySuffix (name, soundId);
}

void KvPatchProperties::buildIndex()
{
    for (const auto* property : properties_)
    {
        const auto& soundId = property->getSoundId();
        auto* group = [&]
        {
            for (auto* existing : index_)
                if (existing->soundId == soundId)
                    return existing;

            auto* added = index_.add (new NameIndex());
            added->soundId = soundId;
            return added;
        }();

        const auto& name = property->getPropertyName();
        // Storing the search's own answer keeps both paths in agreement: "displayedName" is
        // indexed to the "name" row, not to the row after it.
        group->rows.set (name, findBySuffix (name, soundId));
    }
}

const KvProperty* KvPatchProperties::findBySuffix (const juce::String& name, const juce::String& soundId) const
{
    // Names match by suffix: "displayedName" finds the "name" row, which comes first.
    for (const auto* property : properties_)
        if (property->getSoundId() == soundId && name.endsWithIgnoreCase (property->getPropertyName()))
            return property;

    return nullptr;
}

void KvPatchProperties::addProperty (const juce::String& propertyName, const juce::String& typeName,
                                     const juce::String& soundId)
{
    // The size before adding becomes the row's index, equal to its position: "volume" of "sound3"
    // gets 16 + 2 * 11 + 5 = 43. findType gives nullptr for an unregistered name, so the types
    // must be registered before the table is built.
    properties_.add (new KvProperty (properties_.size(), propertyName, types_.findType (typeName), soundId));
}

void KvPatchProperties::addSoundProperties (const juce::String& soundId)
{
    for (const auto& row : kSoundRows)
        addProperty (row.propertyName, row.typeName, soundId);
}
