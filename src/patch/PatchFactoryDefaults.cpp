/*
 * Gives a patch its factory state for a slot and applies the rows of a patch table to it. Both
 * routes work mostly through text edits of named properties: a default is recorded together with
 * the state it replaces, and a table cell is first turned into a hardware text and then set as an
 * undoable edit. The fixed texts, their titles and the column table are built on first use and
 * shared by later calls. The mixer defaults take another way, as an XML block that replaces the
 * patch's block under its lock.
 */
#include "patch/Patch.h"

#include <vector>

#include "base/SaturatingInt.h"
#include "patch/KvPatchProperties.h"
#include "patch/MixerState.h"

namespace
{
    // Built on first use and kept, since each cell of an import looks up its column here. A
    // record's place in the array is its column number.
    const juce::Array<KvPatchCSVRowProperty>& csvColumns()
    {
        static const auto columns = []
        {
            juce::Array<KvPatchCSVRowProperty> records;
            appendKvPatchCSVRowProperties (records);
            return records;
        }();

        return columns;
    }

    // A level's two companion values, named once: each level cell of a reset edits both.
    struct LevelCompanions
    {
        juce::String interfaceLevel, sendSwitch;
    };

    // Any text but "volume" gets the reverb pair, so the caller must have made sure that it has
    // one of the two levels. The result refers to a static and stays valid.
    const LevelCompanions& levelCompanions (const juce::String& level)
    {
        static const LevelCompanions volume { "volumeUI", "volumeSendUI" }, reverb { "reverbUI", "reverbSendUI" };
        return level == "volume" ? volume : reverb;
    }

    /** A text edit of the default hardware patch. Every hardware patch keeps its edits in its
        history, hundreds of patches the same edits: made once, their texts are shared. */
    struct DefaultEdit
    {
        juce::String name, text, title;
    };

    // Leaves the titles empty. They are filled in where the text is fixed; an edit that still has
    // none gets its title when it is recorded.
    std::vector<DefaultEdit> makeDefaultEdits (std::initializer_list<std::pair<const char*, const char*>> texts)
    {
        std::vector<DefaultEdit> edits;
        edits.reserve (texts.size());

        for (const auto& [name, text] : texts)
            edits.push_back ({ name, text, {} });

        return edits;
    }
}

//==============================================================================
void Patch::initializeForMidiProgramChange (int programNumber)
{
    // Stays set until the edits, the plugin, the owner names and the mixer state are all in place;
    // clearing it is the last step.
    loading_ = true;
    slotNumber_ = programNumber;
    formatVersion_ = 4;

    const auto edit = [this] (const DefaultEdit& e, const juce::String& soundId)
    {
        // The state is captured before the edit is recorded, so that an undo can put back what
        // this default replaced.
        recordPropertyEdit (e.name, e.text, soundId, capturePropertyState (e.name, soundId),
                            e.title.isNotEmpty() ? e.title : makeEditTitle (e.name, e.text));
    };

    // Takes nothing from the patch, so its results can be kept in statics that serve all patches.
    const auto withTitles = [] (std::vector<DefaultEdit> edits)
    {
        for (auto& e : edits)
            e.title = makeEditTitle (e.name, e.text);

        return edits;
    };

    // A split has the string in the high bits and the fret in the low five: 223 is 6 * 32 + 31,
    // string 6 and fret 31.
    static const auto patchEdits = withTitles (makeDefaultEdits ({
        { "holdMode", "0" },
        { "splitLow", "223" },
        { "splitHigh", "223" },
        { "arpeggioMode", "0" },
        { "arpeggioSpeed", "30" },
        { "arpeggioLength", "0" },
        { "pickSensitivity", "4" },
        { "polyForPatch", "0" },
        { "bendRangeForPatch", "12" },
        { "factoryPatch", "0" },
        { "tapTempoEnabled", "0" },
        { "patchTempo", "120" },
    }));

    for (const auto& e : patchEdits)
        edit (e, {});

    holdSound.setOwnerName (name_);

    Plugin hardwareSynth;
    hardwareSynth.name = Plugin::kHardwareSynthName;
    hardwareSynth.pluginFormatName = Plugin::kBuiltInFormatName;
    hardwareSynth.category = "internal";
    hardwareSynth.manufacturerName = "Lumbrant";
    hardwareSynth.version = "1.0";
    hardwareSynth.uniqueId = -1;
    hardwareSynth.isInstrument = true;
    sound1.setPlugin (&hardwareSynth);

    // Slots from 128 on play the second bank.
    const bool secondBank = programNumber > 127;

    // The program number's text differs from slot to slot: its title is made for each patch.
    static const auto programEdit = makeDefaultEdits ({ { "programNumber", "" } }).front();
    // Indexed by bank: place 0 is for the first bank, place 1 for the second.
    static const auto lsbEdits = withTitles (makeDefaultEdits ({ { "midiLSB", "0" }, { "midiLSB", "1" } }));
    // The levels agree with what a table import writes: the interface level is one below the level
    // (128 and 127, 15 and 14) and the send switch is on.
    static const auto soundEdits = withTitles (makeDefaultEdits ({
        { "midiMSB", "0" },
        { "quantMode", "0" },
        { "transpose", "24" },
        { "volume", "128" },
        { "volumeUI", "127" },
        { "volumeSendUI", "1" },
        { "dynamicSensitivity", "20" },
        { "dynamicOffset", "10" },
        { "reverb", "15" },
        { "reverbUI", "14" },
        { "reverbSendUI", "1" },
    }));
    static const juce::String sound1Id ("sound1");

    // Slot 127 gives program 127 with midiLSB 0; slot 130 gives program 2 with midiLSB 1.
    edit ({ programEdit.name, juce::String (secondBank ? programNumber - 128 : programNumber), {} }, sound1Id);
    edit (lsbEdits[secondBank ? 1 : 0], sound1Id);

    for (const auto& e : soundEdits)
        edit (e, sound1Id);

    for (auto* instrument : std::initializer_list<Instrument*> { &sound1, &sound2, &sound3, &sound4, &vgrSound })
        instrument->setOwnerName (name_);

    {
        // Assigned, not taken over through setMixerState: a default is not an unsaved mixer change.
        auto defaultState = makeMixerBlock (getDefaultMixerState());
        // The block is complete by now, so the lock is held for the exchange alone.
        const juce::ScopedLock sl (mixerLock_);
        mixerState_ = std::move (defaultState);
    }

    loading_ = false;
}

// Writes one flat element whose attributes join channel and setting, such as channel1Volume. The
// channels start at volume 1 and pan 0.5 without solo, and channelVgr alone starts muted.
juce::MemoryBlock Patch::getDefaultMixerState()
{
    juce::XmlElement settings (MixerState::kTag);

    for (const auto* channel : { "channel1", "channel2", "channel3", "channel4", "channelHold", "channelVgr" })
    {
        const juce::String prefix (channel);
        settings.setAttribute (prefix + "Volume", "1");
        settings.setAttribute (prefix + "Pan", "0.5");
        settings.setAttribute (prefix + "Mute", prefix == "channelVgr" ? "1" : "0");
        settings.setAttribute (prefix + "Solo", "0");
    }

    settings.setAttribute ("masterVolume", "1");
    settings.setAttribute ("masterMute", "0");

    return MixerState::toBlock (settings);
}

//==============================================================================
void Patch::importStompelPatchFromCSV (const juce::StringArray& cells)
{
    // Column 0 is passed over. A short row changes just the properties it has cells for: three
    // cells set columns 1 and 2. Cells beyond the known columns are ignored.
    for (int column = 1; column < juce::jmin (cells.size(), kNumPatchCSVColumns); ++column)
        applyCSVCell (column, cells[column]);
}

// The column is not checked here and must be a place in the column table; the import loop keeps it
// below kNumPatchCSVColumns.
void Patch::applyCSVCell (int column, const juce::String& cell)
{
    const auto& record = csvColumns().getReference (column);
    const auto& property = record.propertyName;
    const auto& soundId = record.soundId;

    if (property == "enable")
    {
        // Every enable column names one of the five sounds.
        const auto slot = soundForId (soundId)->getSlot();

        // Any other text, an empty cell included, takes the plugin out of the slot.
        if (cell.equalsIgnoreCase ("On"))
        {
            const Plugin hardwareSynth (&Plugin::hardwareSynthDescription());
            setPlugin (slot, &hardwareSynth);
        }
        else
        {
            setPlugin (slot, nullptr);
        }

        return;
    }

    if (property == "volume" || property == "reverb")
    {
        // A level sets the sound's interface level (one below it) and its send switch as well.
        static const juce::String off ("0"), on ("1");
        // "Off" counts as 0. A cell of "100" gives level 100, interface level 99 and send on;
        // "Off" gives 0, 0 and send off. The test for a level above 0 keeps the interface level
        // from becoming -1.
        const auto& text = cell.equalsIgnoreCase ("Off") ? off : cell;
        const auto level = KvPropertyType::parseNumber (text);
        const auto& companions = levelCompanions (property);

        setUndoablePropertyFromString (property, text, soundId);
        setUndoablePropertyFromString (companions.interfaceLevel, level > 0 ? juce::String (level - 1) : text, soundId);
        setUndoablePropertyFromString (companions.sendSwitch, level > 0 ? on : off, soundId);
        return;
    }

    // The table writes the values of the types with a hardware offset (transpose, dynamics) as model
    // values and the pick sensitivity as "P1".."P10"; the edits take hardware values.
    const auto* row = KvPatchProperties::standard().getProperty (property, soundId);
    // A property without a row or a type has offset 0, and its text passes unchanged. With an
    // offset of 24, a cell of "-2" would become "22".
    const auto hardwareOffset = row != nullptr && row->getType() != nullptr ? row->getType()->getHardwareOffset() : 0;
    auto text = cell;

    // Pick sensitivity "P5" loses its letter and becomes "4". The sums saturate, so that an
    // extreme number in a cell stops at the int limit instead of overflowing.
    if (property == "displayedName")
        text = cell.removeCharacters ("\"");
    else if (property == "pickSensitivity")
        text = juce::String (subtractSaturated (KvPropertyType::parseNumber (cell.substring (1, 10)), 1));
    else if (hardwareOffset != 0)
        text = juce::String (addSaturated (KvPropertyType::parseNumber (cell), hardwareOffset));

    setUndoablePropertyFromString (property, text, soundId);
}

void Patch::initializeCSVRowPropertiesArray (juce::Array<KvPatchCSVRowProperty>* columns)
{
    if (columns == nullptr)
        return;

    // Emptied first because the records are appended: a second call with the same array must not
    // double the columns.
    columns->clear();
    appendKvPatchCSVRowProperties (*columns);
}
