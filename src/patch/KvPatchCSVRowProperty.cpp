/*
 * Builds the column list of the hardware patch table from constant tables, appending one record
 * per column. A record's position in the appended run is its column number, so the order of the
 * table rows and of the loops is part of the format. Sound columns come from crossing the list of
 * sounds with one shared list of properties, which gives each sound the same layout.
 */
#include "patch/KvPatchCSVRowProperty.h"

#include <iterator>

namespace
{
    struct ColumnName
    {
        const char* property;
        const char* label;
    };

    constexpr ColumnName kPatchColumns[] {
        { "patchNumber", "Patch No:" },
        { "displayedName", "Patch Name:" },
        { "holdMode", "Patch Hold Mode:" },
        { "splitLow", "Patch Split Low:" },
        { "splitHigh", "Patch Split High:" },
        { "arpeggioMode", "Patch Arp. Mode:" },
        { "arpeggioSpeed", "Patch Arp. Speed:" },
        { "arpeggioLength", "Patch Arp. Length:" },
        { "pickSensitivity", "Patch Pick Sens.:" },
    };

    // Labels of a sound block carry its prefix in front: "Sound2 Program:", "Hold Reverb:".
    constexpr ColumnName kSoundColumns[] {
        { "programNumber", "Program:" },
        { "midiLSB", "Bank LSB:" },
        { "midiMSB", "Bank MSB:" },
        { "quantMode", "Quantize Mode:" },
        { "transpose", "Transpose:" },
        { "volume", "Volume:" },
        { "dynamicSensitivity", "Dynamics Sens:" },
        { "dynamicOffset", "Dynamics Offs:" },
        { "reverb", "Reverb:" },
    };

    struct SoundBlock
    {
        const char* soundId;
        const char* labelPrefix;
    };

    constexpr SoundBlock kSoundBlocks[] {
        { "sound1", "Sound1" },
        { "sound2", "Sound2" },
        { "sound3", "Sound3" },
        { "sound4", "Sound4" },
        { "holdSound", "Hold" },
    };

    // 9 + 5 * (9 + 1) + 2 = 61, where the 1 is each sound's enable column. Only the count is
    // checked here: two swapped rows still compile and shift the meaning of their cells.
    static_assert (std::size (kPatchColumns) + std::size (kSoundBlocks) * (std::size (kSoundColumns) + 1) + 2
                       == kNumPatchCSVColumns,
                   "Patch columns, five sound blocks, mono/poly, five enables and bend range");
}

void appendKvPatchCSVRowProperties (juce::Array<KvPatchCSVRowProperty>& columns)
{
    columns.ensureStorageAllocated (columns.size() + kNumPatchCSVColumns);

    for (const auto& column : kPatchColumns)
        columns.add ({ column.property, {}, column.label });

    // The sound loop is the outer one, so the nine columns of a sound stay together: column c of
    // block b is 9 + 9 * b + c, which puts "Sound2 Program:" at 18.
    for (const auto& block : kSoundBlocks)
        for (const auto& column : kSoundColumns)
            columns.add ({ column.property, block.soundId, juce::String (block.labelPrefix) + " " + column.label });

    columns.add ({ "polyForPatch", {}, "Mono/Poly:" });

    // The enables stand apart from their sound blocks, at columns 55 to 59, after mono/poly at 54.
    for (const auto& block : kSoundBlocks)
        columns.add ({ "enable", block.soundId, juce::String (block.labelPrefix) + " Enable:" });

    columns.add ({ "bendRangeForPatch", {}, "Bend Range:" });
}
