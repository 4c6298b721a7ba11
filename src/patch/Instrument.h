#pragma once

#include <atomic>
#include <memory>

#include <juce_core/juce_core.h>

#include "settings/Plugin.h"

/** The slot of an instrument within its patch. For sounds it is also the sound's number towards
    the controller. */
enum SoundSlot
{
    eHoldSound = 0,
    eSound1 = 1,
    eSound2 = 2,
    eSound3 = 3,
    eSound4 = 4,
    eVgrSound = 5
};

/** The root of everything that fills a patch's plug-in slot. */
class SoundSlotObj
{
public:
    virtual ~SoundSlotObj() = 0;
};

inline SoundSlotObj::~SoundSlotObj() = default;

/** Told by an instrument when its unsaved-changes state changes. The patch implements it. May be
    called on the block-processing thread (a sound's device report of volume or reverb). */
class IInstrumentChangeCallback
{
public:
    virtual ~IInstrumentChangeCallback() = default;
    virtual void unsavedChangesUpdate (bool hasUnsavedChanges) = 0;
};

//==============================================================================
/** One plug-in slot of a patch: the slot number, the plug-in it uses, that plug-in's state and the
    flags for unsaved changes and usability, with the reference and usability as they were at the
    last save or load so that the patch can go back to them.

    The state lives in memory or, when not in memory, in the plug-in state file named by
    getViStateName(), read on demand through the settings store.

    Message thread (and the patch importer's worker thread, which copies patches). The changed flag
    and the change callback are also used on the block-processing thread by a sound's device
    reports, so those two are atomic.
*/
class Instrument : public SoundSlotObj
{
public:
    explicit Instrument (SoundSlot slot);

    /** A copy with the other's slot, owner name, plug-in and state (which may read the other's
        state file); not changed, no callback, initial copies equal to the new values. */
    Instrument (const Instrument& other);

    ~Instrument() override;

    /** Takes slot, plug-in, usability and state; keeps owner name and callback. */
    Instrument& operator= (const Instrument& other);

    /** Same slot, similar plug-ins, same state bytes and state file names equal ignoring case. May
        read either state file. */
    bool operator== (const Instrument& other) const;

    virtual juce::String getFileExtension() const = 0;

    /** Stores a copy of the state; false (and nothing changed) when the bytes equal the stored
        ones. A null state counts as an empty one. Leaves the changed flag alone. */
    virtual bool setViState (const juce::MemoryBlock* state) = 0;

    /** As operator=, but keeps the initial plug-in and usability. */
    virtual void copyDataWithoutInitialState (const Instrument& other);

    /** Sets (or with null clears) the slot's plug-in; true when the reference changed, judged by
        file or identifier and uid only. Always empties the state and makes the slot usable. */
    virtual bool setPlugin (const Plugin* plugin);

    /** The state, read from the state file when not in memory; empty when there is none. */
    juce::MemoryBlock& getViState();

    /** Owner name + "_<slot>.<extension>", the owner name with its separators escaped. */
    juce::String getViStateName() const;

    /** Back to the plug-in and usability of the last save or load; the state is emptied so that the
        next getViState() reads the state file again. */
    void restoreViState();

    /** Sets the usability found by a check; while the slot has no unsaved changes this is also
        its saved usability. */
    void updatePluginUsable (bool usable);

    /** Empties the in-memory state (after it has been written to the state file). */
    void releaseViState();

    /** Whether a state is held in memory: read from the state file, or not written to it yet. */
    bool holdsViStateInMemory() const noexcept                  { return viState_.getSize() > 0; }

    /** The slot's "vi" element: its plug-in reference and, with `inlineViState`, its state as
        "vistate" (written even when empty). Without inlining the state file is brought up to date
        instead: a state held in memory is written to it and then read from there, and a slot
        without a plug-in has its file deleted. A state that cannot be written stays in memory.
        Message thread. */
    std::unique_ptr<juce::XmlElement> createViXml (bool inlineViState);

    /** Takes the plug-in reference and state from a "vi" element; null leaves the slot without a
        plug-in. A reference in the framework's own "PLUGIN" form loses its file. `asInstrument`
        marks the reference as an instrument. A non-empty state goes to the state file when
        `fromStore` is set (kept in memory only if the file cannot be written), else into memory.
        The initial plug-in becomes the one read. Message thread. */
    void loadViFromXml (const juce::XmlElement* vi, bool fromStore, bool asInstrument);

    SoundSlot getSlot() const noexcept                          { return slot_; }

    const juce::String& getOwnerName() const noexcept           { return ownerName_; }
    void setOwnerName (const juce::String& name)                { ownerName_ = name; }

    const Plugin& getPlugin() const noexcept                    { return plugin_; }
    const Plugin& getInitialPlugin() const noexcept             { return initialPlugin_; }
    void setInitialPlugin (const Plugin& plugin)                { initialPlugin_ = plugin; }

    bool isChanged() const noexcept                             { return changed_.load(); }
    void setChanged (bool changed) noexcept                     { changed_ = changed; }

    bool isPluginUsable() const noexcept                        { return pluginUsable_; }
    void setPluginUsable (bool usable) noexcept                 { pluginUsable_ = usable; }
    bool isInitialPluginUsable() const noexcept                 { return initialPluginUsable_; }
    void setInitialPluginUsable (bool usable) noexcept          { initialPluginUsable_ = usable; }

    IInstrumentChangeCallback* getChangeCallback() const noexcept   { return changeCallback_.load(); }
    void setChangeCallback (IInstrumentChangeCallback* callback) noexcept { changeCallback_ = callback; }

protected:
    /** The state rule shared by all instruments. */
    bool replaceViState (const juce::MemoryBlock* state);

    /** Marks the slot changed and tells the callback, if any. Any thread. */
    void markChanged();

private:
    /** The state as getViState() gives it, without keeping what the file held: copies and
        comparisons only read the instrument they take from, which may be in use on another
        thread (the patch importer copies on its worker thread). */
    juce::MemoryBlock readViState() const;

    /** The bytes of the state file, empty when the settings store does not list it or it cannot
        be read. */
    juce::MemoryBlock readStateFile() const;

    /** Writes the state to this slot's state file through a temporary file that then replaces it
        (a crash mid-write leaves the previous state); false when there is no file or the write
        failed (logged). */
    bool writeStateFile (const juce::MemoryBlock& state) const;

    /** The members that operator= and copyDataWithoutInitialState take alike. */
    void takeDataFrom (const Instrument& other);

    SoundSlot slot_;
    juce::String ownerName_;
    Plugin plugin_;
    Plugin initialPlugin_;
    juce::MemoryBlock viState_;
    std::atomic<bool> changed_ { false };
    bool pluginUsable_ = true;
    bool initialPluginUsable_ = true;
    std::atomic<IInstrumentChangeCallback*> changeCallback_ { nullptr };

    JUCE_LEAK_DETECTOR (Instrument)
};
