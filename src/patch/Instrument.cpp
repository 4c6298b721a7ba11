/*
 * Keeps one slot's plug-in and state and moves them between memory, the state file and the last
 * saved values. An empty viState_ means that the state has to be looked up in the file:
 * getViState() reads and keeps it, while readViState() leaves the instrument untouched. Both ways
 * of copying go through takeDataFrom() and differ only in whether the initial plug-in and
 * usability follow.
 */
#include "patch/Instrument.h"

#include "base/MemoryBlockBytes.h"
#include "settings/AppSettings.h"
#include "settings/PluginStateFileName.h"

Instrument::Instrument (SoundSlot slot)
    : slot_ (slot)
{
}

Instrument::Instrument (const Instrument& other)
    : SoundSlotObj(),
      slot_ (other.slot_),
      ownerName_ (other.ownerName_),
      viState_ (other.readViState()),
      pluginUsable_ (other.pluginUsable_),
      initialPluginUsable_ (other.pluginUsable_)
{
    plugin_ = other.plugin_;
    initialPlugin_ = plugin_;
}

Instrument::~Instrument() = default;

Instrument& Instrument::operator= (const Instrument& other)
{
    if (&other == this)
        return *this;

    takeDataFrom (other);
    initialPlugin_ = plugin_;
    initialPluginUsable_ = pluginUsable_;
    return *this;
}

void Instrument::copyDataWithoutInitialState (const Instrument& other)
{
    if (&other != this)
        takeDataFrom (other);
}

void Instrument::takeDataFrom (const Instrument& other)
{
    slot_ = other.slot_;
    changed_ = false;
    pluginUsable_ = other.pluginUsable_;

    // The other's file may have to be read here: this slot keeps its own owner name, so its own
    // file can hold different bytes.
    auto state = other.readViState();
    viState_.swapWith (state);

    plugin_ = other.plugin_;
}

bool Instrument::operator== (const Instrument& other) const
{
    if (slot_ != other.slot_)
        return false;

    if (! Plugin::descriptionsAreSimilar (&plugin_, &other.plugin_))
        return false;

    // Comes after the cheap tests because it may read both state files.
    if (! sameBytes (readViState(), other.readViState()))
        return false;

    return getViStateName().equalsIgnoreCase (other.getViStateName());
}

bool Instrument::setPlugin (const Plugin* plugin)
{
    bool changed = false;

    if (plugin != nullptr)
    {
        // When both match, the old description stays, even if for instance the version differs.
        if (plugin->fileOrIdentifier != plugin_.fileOrIdentifier || plugin->uniqueId != plugin_.uniqueId)
        {
            plugin_ = *plugin;
            changed = true;
        }
    }
    else if (plugin_.name.isNotEmpty())
    {
        plugin_ = Plugin();
        changed = true;
    }

    viState_.reset();
    pluginUsable_ = true;
    return changed;
}

juce::MemoryBlock& Instrument::getViState()
{
    // Size 0 is the only mark for "not in memory", so a slot without a state looks for the file
    // again on each call.
    if (viState_.getSize() == 0)
    {
        auto state = readStateFile();
        viState_.swapWith (state);
    }

    return viState_;
}

juce::MemoryBlock Instrument::readViState() const
{
    return viState_.getSize() > 0 ? viState_ : readStateFile();
}

juce::MemoryBlock Instrument::readStateFile() const
{
    juce::MemoryBlock state;
    const auto name = getViStateName();

    // Only a listed name may touch the disk: asking for an unlisted one would create its file.
    if (! AppSettings::isPluginStateFileListed (name))
        return state;

    const auto file = AppSettings::getPluginStateFile (name);

    if (file.existsAsFile())
    {
        juce::FileInputStream in (file);

        if (in.openedOk())
            in.readIntoMemoryBlock (state);
    }

    return state;
}

juce::String Instrument::getViStateName() const
{
    // For the patch "A/B", slot 2 and the extension "xyz" this gives "A%2FB_2.xyz".
    return pluginStateFileStem (ownerName_) + juce::String::formatted ("_%d.", static_cast<int> (slot_))
           + getFileExtension();
}

void Instrument::restoreViState()
{
    viState_.reset();
    plugin_ = initialPlugin_;
    pluginUsable_ = initialPluginUsable_;
}

void Instrument::updatePluginUsable (bool usable)
{
    pluginUsable_ = usable;

    // With unsaved changes the saved plug-in may be a different one, about which this check says
    // nothing.
    if (! changed_)
        initialPluginUsable_ = usable;
}

void Instrument::releaseViState()
{
    viState_.reset();
}

bool Instrument::replaceViState (const juce::MemoryBlock* state)
{
    // Must outlive newState, which refers to it when the argument is null.
    const juce::MemoryBlock empty;
    const auto& newState = state != nullptr ? *state : empty;

    // Compares with the bytes in memory only; the state file is not read.
    if (sameBytes (viState_, newState))
        return false;

    viState_ = juce::MemoryBlock (newState);
    return true;
}

void Instrument::markChanged()
{
    // Set before the call, so the callback already sees the slot as changed. The pointer is loaded
    // once, so clearing it on another thread cannot turn it null between test and call.
    changed_ = true;

    if (auto* callback = changeCallback_.load())
        callback->unsavedChangesUpdate (true);
}
