#include "patch/KvPatchProperties.h"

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

    // Names that the sound's text path knows and every level edit asks for.
    constexpr const char* kSoundNamesWithoutRow[] { "reverbSendUI", "volumeSendUI" };

    static_assert (std::size (kPatchRows) + std::size (kSoundIds) * std::size (kSoundRows) == kNumPatchProperties);
}

const KvPatchProperties& KvPatchProperties::standard()
{
    static const auto* table = []
    {
        // The table finds each row's type by name, so the types come first; they outlive it. They
        // are made inside the static's own construction, so that they also go before the
        // framework's count of live types, which the first of them creates, and are not reported
        // as leaked at exit.
        struct StandardTypes : KvPropertyTypes
        {
            StandardTypes()     { addStandardTypes(); }
        };

        static StandardTypes types;
        static const KvPatchProperties properties { types };
        return &properties;
    }();

    return *table;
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
    const auto group = index_.find (soundId);

    if (group == index_.end())
        return nullptr;

    const auto& names = group->second;

    if (const auto known = names.resolved.find (name); known != names.resolved.end())
        return known->second;

    return names.findBySuffix (name);
}

const KvProperty* KvPatchProperties::NameIndex::findBySuffix (const juce::String& name) const
{
    // Names match by suffix: "displayedName" finds the "name" row, which comes first.
    for (const auto* property : inOrder)
        if (name.endsWithIgnoreCase (property->getPropertyName()))
            return property;

    return nullptr;
}

void KvPatchProperties::buildIndex()
{
    for (const auto* property : properties_)
    {
        auto& group = index_[property->getSoundId()];

        // A row's own name matches itself, so the rows before it and itself decide.
        group.inOrder.add (property);
        group.resolved[property->getPropertyName()] = group.findBySuffix (property->getPropertyName());
    }

    for (const auto* soundId : kSoundIds)
    {
        auto& group = index_[soundId];

        for (const auto* name : kSoundNamesWithoutRow)
            group.resolved[name] = group.findBySuffix (name);
    }
}

void KvPatchProperties::addProperty (const juce::String& propertyName, const juce::String& typeName,
                                     const juce::String& soundId)
{
    properties_.add (new KvProperty (properties_.size(), propertyName, types_.findType (typeName), soundId));
}

void KvPatchProperties::addSoundProperties (const juce::String& soundId)
{
    for (const auto& row : kSoundRows)
        addProperty (row.propertyName, row.typeName, soundId);
}
