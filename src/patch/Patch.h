#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "device/ZIntWithValid.h"
#include "patch/KvPatchCSVRowProperty.h"
#include "patch/KvUndoManager.h"
#include "patch/PatchAuditionNotes.h"
#include "patch/PatchDiffProperties.h"
#include "patch/PatchDoableAction.h"
#include "patch/PatchPropertyValue.h"
#include "patch/PatchSysExPacket.h"
#include "patch/Sound.h"
#include "patch/VgrSound.h"

class PatchList;

/** One preset of the guitar-to-MIDI system: the patch-level controller settings, two local tempo
    values, a melody, five sounds and the guitar-processing plug-in slot, the mixer state, names,
    times and bookkeeping (unsaved changes, saved copy, the controller's last records of it, undo
    history).

    While it is the play model's current patch it is bound to the command channel: edits of its
    values become requests to the controller and the controller's reports come back into them;
    every other patch is unbound and stores writes at once.

    Threads: everything on the message thread (copies and unbinding also on the patch importer's
    worker thread), except the device reports that reach a bound patch's values, the dispatcher's
    writes of the unsaved flag and the selected sound, the received records (play model) and the
    mixer state (taken from the mixer during block processing), all on the block-processing thread.
    Those members are atomic or locked; the change report reaches the message thread through the
    asynchronous update.
*/
class Patch : public KvModel,
              public IZDataFormatProxy,
              public IZDataProxy,
              public IZDataUpdates,
              public KvAsyncUpdater,
              public IInstrumentChangeCallback,
              public IValueOwner
{
public:
    /** A default patch, unbound. */
    Patch();

    /** A copy, unbound, with fresh bookkeeping. May read the source's plug-in state files. */
    Patch (const Patch& source);

    /** Does not unbind or notify: whoever bound the patch or listens to it detaches first. */
    ~Patch() override;

    /** Takes every value of the source: names, audition text, patch values, the five sounds and the
        guitar-processing slot, melody, mixer state, factory flag, times, displayed name (the source's
        name when that is empty), property texts and saved copy. Keeps its own bookkeeping (lists,
        slot number, selected sound, received records, undo history, change broadcaster) and ends
        unbound; it becomes unsaved when the source has any unsaved change. May read the source's
        plug-in state files. Message thread (or the patch importer's worker thread). */
    Patch& operator= (const Patch& source);

    // KvModel
    ZIntWithValid* getParameter (const juce::String& name) override;
    ZIntWithValid* getArrayParameter (const juce::String& name, int index) override;

    // IZDataProxy: pedalMode and sustainMode, derived from holdMode
    int getMinValue (const ZIntWithValid* value) override;
    int getMaxValue (const ZIntWithValid* value) override;
    int getCurrentValue (const ZIntWithValid* value) override;
    void setCurrentValue (const ZIntWithValid* value, int newValue) override;
    bool isValid (const ZIntWithValid* value) override;

    // IZDataFormatProxy
    juce::String getFormatedValue (const ZIntWithValid* value) const override;

    /** The deferred change report: marks the patch unsaved and tells the change broadcaster. */
    void handleAsyncUpdate() override;

    /** A listened value changed; any thread. Ignored while loading. */
    void zdataUpdate (ZIntWithValid* value) override;

    /** An instrument reports a change; any thread. Ignored while loading or when false. */
    void unsavedChangesUpdate (bool changed) override;

    /** Binds the patch to the channel (null unbinds); sends nothing. No effect while frozen. */
    void setActive (CommandChannel* channel);

    /** Renames the patch and with it the state files of its instruments; the list that owns the
        patch is told, so that it finds the patch by its new name. */
    void setName (const juce::String& newName);

    /** Clears the unsaved flags of the patch, its mixer and its six instruments. */
    void clearUnsavedChanges();

    /** Sets the plug-in of slot 0..5 (null empties it) and marks the patch unsaved when that
        changed; a change on the hold sound brings the hold mode into line with it. */
    void setPlugin (SoundSlot slot, const Plugin* plugin);

    /** Takes over a new mixer state; false when it equals the current one. Any thread. */
    bool setMixerState (const juce::MemoryBlock* state);

    /** Goes back to the saved copy: reads it, restores the six instruments' plug-ins and states and
        clears every unsaved change. Nothing happens without a saved copy. Message thread. */
    void restoreState();

    //==============================================================================
    /** The patch's "patch" element, format version 4. With `inlineViState` every plug-in state is
        embedded; without, the state files are brought up to date instead. With `markAsSaved` a copy
        becomes the saved copy and the mixer state the saved mixer state. Message thread. */
    std::unique_ptr<juce::XmlElement> createXml (bool markAsSaved, bool inlineViState);

    /** Reads a "patch" element (tag in any case; false and nothing read for any other). Values are
        taken as device values, missing ones as the format's defaults. With `fromStore` embedded
        plug-in states go to their state files and the element becomes the saved copy. The document
        is outside input: a melody is kept whole up to kMaxStoredMelodyLength bytes, and a longer
        one is refused (the melody stays as it was). Change reports are ignored meanwhile. Message thread. */
    bool loadFromXml (const juce::XmlElement& xml, bool fromStore);

    /** loadFromXml (*xml, true) for an element that stays as it is: it becomes the saved copy
        itself, shared with whoever else holds it, and the audition notes come from `notes`.
        False for null. Message thread. */
    bool loadStored (std::shared_ptr<const juce::XmlElement> xml, const PatchAuditionNotes& notes);

    /** Whether a stored "patch" element can stand for its patch until the patch is needed: the
        patch read from it would write it again as it is, as far as anything reads before then.
        It must be of this format version, name what is shown, and hold no plug-in state of its
        own (reading one moves it to a state file). */
    static bool canStandForItsPatch (const juce::XmlElement& xml);

    /** Whether the patch a stored element holds is a factory patch, as loadFromXml reads it. */
    static bool isStoredFactoryPatch (const juce::XmlElement& xml);

    /** Makes an element that createXml (false, ...) has just written the saved copy, shared rather
        than copied (it must not change any more), and the mixer state the saved mixer state. */
    void markSavedAs (std::shared_ptr<const juce::XmlElement> xml);

    /** Whether a patch made again from the saved copy would be this one, as far as anything
        outside it can tell: the saved copy can stand for its patch (canStandForItsPatch), and the
        patch has nothing unsaved, no plug-in state held only in memory, no records received from
        the controller or differences found against them, no value anything listens to, and is
        neither bound, listened to for changes, being loaded, frozen nor has a sound selected. Its
        undo history and property texts do not count: they serve only the patch being edited.
        Message thread. */
    bool holdsNothingBeyondItsSavedCopy() const;

    /** The most melody notes a hardware record carries. */
    static constexpr int kMaxMelodyLength = 64;

    /** The longest melody a patch takes from a document, far beyond what a record carries, so
        that a stored melody survives being read and saved again. */
    static constexpr int kMaxStoredMelodyLength = 4096;

    /** Empties `out` and fills it with the patch's 131-byte hardware record (PatchSysExPacket). Every
        byte is a MIDI data byte: name characters outside ASCII become '?', melody bytes keep seven
        bits and at most kMaxMelodyLength notes are carried. Reads only. */
    void getData (juce::Array<juce::uint8>& out) const;

    /** Compares the patch with the controller's last received records and rebuilds the difference
        rows; true when there is one. Message thread. */
    bool calculateAllSnapShotDiffs();

    /** Adds a row for each byte in which the controller's block of a sound differs from the patch's. */
    void getSoundDiff (const PatchSysExPacketSound& device, const PatchSysExPacketSound& own, const juce::String& soundId);

    PatchDiffProperties& getSnapshotDiffs() noexcept                { return snapshotDiffs_; }
    const PatchDiffProperties& getSnapshotDiffs() const noexcept    { return snapshotDiffs_; }

    /** The five sounds by slot (0 hold sound, 1..4), null otherwise; and all six instruments. */
    Sound* getSound (int slot);
    juce::Array<Instrument*> getInstruments();

    //==============================================================================
    /** Whether the patch, its mixer or any of its instruments has unsaved changes. */
    bool hasAnyUnsavedChanges() const;

    bool hasUnsavedChanges() const noexcept             { return unsavedChanges_.load(); }
    void setUnsavedChanges (bool changed) noexcept      { unsavedChanges_ = changed; }
    bool isMixerChanged() const noexcept                { return mixerChanged_.load(); }

    bool isLoading() const noexcept                     { return loading_.load(); }
    void setLoading (bool loading) noexcept             { loading_ = loading; }

    bool isBindingFrozen() const noexcept               { return bindingFrozen_.load(); }
    void setBindingFrozen (bool frozen) noexcept        { bindingFrozen_ = frozen; }

    CommandChannel* getCommandChannel() const noexcept  { return commandChannel_.load(); }
    bool isBound() const noexcept                       { return getCommandChannel() != nullptr; }

    int getSelectedSound() const noexcept               { return selectedSound_.load(); }
    void setSelectedSound (int slot) noexcept           { selectedSound_ = slot; }

    const juce::String& getName() const noexcept        { return name_; }
    const juce::String& getDisplayedName() const noexcept { return displayedName_; }
    void setDisplayedName (const juce::String& text)    { displayedName_ = text; }

    /** The name the user sees: the displayed name, or the patch name when that is empty. */
    const juce::String& getShownName() const noexcept
    {
        return displayedName_.isNotEmpty() ? displayedName_ : getName();
    }

    const juce::String& getInfoText() const noexcept    { return infoText_; }
    void setInfoText (const juce::String& text)         { infoText_ = text; }

    int getFormatVersion() const noexcept               { return formatVersion_; }
    void setFormatVersion (int version) noexcept        { formatVersion_ = version; }
    bool isFactoryPatch() const noexcept                { return factoryPatch_; }
    void setFactoryPatch (bool factory) noexcept        { factoryPatch_ = factory; }
    int getSlotNumber() const noexcept                  { return slotNumber_; }
    void setSlotNumber (int slot) noexcept              { slotNumber_ = slot; }
    juce::int64 getCacheCost() const noexcept           { return cacheCost_; }
    void setCacheCost (juce::int64 cost) noexcept       { cacheCost_ = cost; }

    juce::int64 getCreateTime() const noexcept          { return createTime_; }
    void setCreateTime (juce::int64 ms) noexcept        { createTime_ = ms; }
    juce::int64 getModTime() const noexcept             { return modTime_; }
    void setModTime (juce::int64 ms) noexcept           { modTime_ = ms; }

    const juce::Array<juce::uint8>& getMelody() const noexcept { return melody_; }
    void setMelody (const juce::Array<juce::uint8>& notes) { melody_ = notes; }

    /** Copies of the mixer blocks (the mixer state may change during block processing). */
    juce::MemoryBlock getMixerState() const;
    juce::MemoryBlock getSavedMixerState() const;
    void setSavedMixerState (const juce::MemoryBlock& state);

    juce::ChangeBroadcaster* getChangeBroadcaster() const noexcept { return changeBroadcaster_; }
    void setChangeBroadcaster (juce::ChangeBroadcaster* broadcaster) noexcept { changeBroadcaster_ = broadcaster; }

    /** Per reference list, how many of its entries refer to this patch; the patch persistence
        keeps it. */
    juce::HashMap<juce::String, int>& getReferences() noexcept { return references_; }
    const juce::HashMap<juce::String, int>& getReferences() const noexcept { return references_; }

    const juce::XmlElement* getSavedState() const noexcept { return savedState_.get(); }
    void setSavedState (std::unique_ptr<juce::XmlElement> state) { savedState_ = std::move (state); }

    /** A copy of the saved copy, which must not change any more (in a stored list), takes its
        place; nothing else changes. */
    void takeSavedCopy (std::shared_ptr<const juce::XmlElement> copy) noexcept { savedState_ = std::move (copy); }

    KvUndoManager& getUndoManager() noexcept            { return *undoManager_; }

    //==============================================================================
    /** Sets a property from its text as one undoable edit, each edit a transaction of its own in
        the patch's history. Names are the property table's ("holdMode", "displayedName", ...);
        `soundId` names the sound ("sound1".."sound4", "holdSound") or is empty for patch-level
        properties. Numbers in the text are hardware values (value + offset). True when the edit
        was applied; a refused edit records nothing. `undoManager` is not used.
        Message thread. */
    bool setUndoablePropertyFromString (const juce::String& name, const juce::String& value,
                                        const juce::String& soundId, KvUndoManager* undoManager = nullptr);

    /** As setUndoablePropertyFromString, for a caller that has already changed the value and
        captured the property before it did: undoing the edit goes back to that. */
    bool recordPropertyEdit (const juce::String& name, const juce::String& value, const juce::String& soundId,
                             PatchPropertyState before);

    /** IValueOwner: set() on the value, recorded as the text edit of its hardware value; recording
        it applies the text once more. Message thread. */
    void setValueUndoable (RemoteInt& value, int newValue) override;

    /** The property's text and everything a text edit of it may change, as they stand now. */
    PatchPropertyState capturePropertyState (const juce::String& name, const juce::String& soundId);

    /** Puts back what capturePropertyState() found, notifying the listeners of every value that
        changes; a value that the text path asks the controller for is left to the controller
        while the patch is bound. Message thread. */
    void restorePropertyState (const PatchPropertyState& state);

    /** The property's current text: hardware values in decimal; "0" for a patch-level name without
        a rule, empty for an unknown sound id. Message thread. */
    juce::String getPropertyValue (const juce::String& name, const juce::String& soundId);

    /** Applies a property text without recording it (the edits' own step): words become numbers
        through the property's type, offsets are removed, and sound properties go to the sound.
        False when the property has no row or no rule. Message thread. */
    bool updatePropertyFromUndoManager (const juce::String& name, const juce::String& value, const juce::String& soundId);

    /** Builds one property value per row of the property table, unless built already. */
    void initPropertyValues();

    juce::Array<PatchPropertyValue>& getPropertyValues() noexcept             { return propertyValues_; }
    const juce::Array<PatchPropertyValue>& getPropertyValues() const noexcept { return propertyValues_; }

    /** Turns a new patch into the default patch of a hardware slot: fixed patch settings, sound 1
        on the hardware-synth plug-in playing program `programNumber` (slots from 128 on in bank
        LSB 1), and the default mixer state. Message thread. */
    void initializeForMidiProgramChange (int programNumber);

    /** The mixer state of a default patch: every sound channel at full volume, centred, not muted;
        the guitar-processing channel muted. */
    static juce::MemoryBlock getDefaultMixerState();

    /** Applies the cells of one line of the factory hardware patch table, column by column: values
        through undoable text edits, the enable columns through setPlugin. Cell 0 and cells after
        the last column are ignored; a short line changes only the columns it has. Message thread. */
    void importStompelPatchFromCSV (const juce::StringArray& cells);

    /** Empties the array and fills it with the records of the table's columns, column 0 first.
        A null array is left alone. */
    static void initializeCSVRowPropertiesArray (juce::Array<KvPatchCSVRowProperty>* columns);

    //==============================================================================
    /** The controller's records of this patch: message bytes 1 to 140 of a received record. */
    static constexpr int kReceivedRecordSize = 140;
    /** A complete record message: start byte, those 140 bytes, end byte. */
    static constexpr int kRecordMessageSize = kReceivedRecordSize + 2;
    /** Firmware versions up to this one write the older record layout. */
    static constexpr int kLastOlderLayoutVersion = 225;
    using ReceivedRecord = std::array<juce::uint8, kReceivedRecordSize>;

    /** Stores a received patch-data record with the firmware version and receiver generation it
        came with, in the buffer of its layout. A message that is not exactly kRecordMessageSize
        bytes long is refused and nothing changes. Block-processing thread. */
    bool storeReceivedPatchRecord (const juce::MidiMessage& message, int deviceVersion, bool viaLaterReceiver);

    /** Stores a received name record; refused like a patch-data record. */
    bool storeReceivedNameRecord (const juce::MidiMessage& message);

    /** Empties every received record, both layouts and the name, so that a download that
        fails cannot leave an earlier one to compare with. Message thread. */
    void clearReceivedRecords();

    /** The record in the buffer that the current version and generation select. */
    ReceivedRecord getReceivedPatchRecord() const;
    ReceivedRecord getReceivedNameRecord() const;

    /** Whether the newer record layout applies to the stored record. */
    bool receivedRecordHasNewerLayout() const noexcept;

    int getDeviceVersion() const noexcept               { return deviceVersion_.load(); }
    bool wasReceivedViaLaterReceiver() const noexcept   { return receivedViaLaterReceiver_.load(); }

    static constexpr int kInitialDeviceVersion = 226;

    //==============================================================================
    RemoteInt holdMode;
    RemoteIntEightBit splitLow;
    RemoteIntEightBit splitHigh;
    RemoteInt arpeggioMode;
    RemoteIntEightBit arpeggioSpeed;
    RemoteInt arpeggioLength;
    RemoteInt pickSensitivity;
    RemoteInt polyForPatch;
    RemoteInt bendRangeForPatch;
    ZIntWithValid patchTempoEnabled;
    ZIntWithValid patchTempo;
    ZIntWithValid pedalMode;
    ZIntWithValid sustainMode;

    Sound sound1;
    Sound sound2;
    Sound sound3;
    Sound sound4;
    Sound holdSound;
    VgrSound vgrSound;

private:
    juce::Array<RemoteInt*> remoteValues();
    juce::Array<ZIntWithValid*> listenedValues();
    void setProxies();
    bool holdSoundHasPlugin() const;
    void alignHoldModeWithHoldSound();
    Sound* soundForId (const juce::String& soundId);
    std::optional<int> getPropertyNumber (const juce::String& name, const juce::String& soundId);
    bool applyPatchLevelText (const juce::String& name, const juce::String& text);
    void applyCSVCell (int column, const juce::String& cell);
    void addPatchLevelDiffs (const juce::uint8* own, const juce::uint8* device, bool newerLayout);
    bool readXml (const juce::XmlElement& xml, bool fromStore, const PatchAuditionNotes& notes);

    /** The history's title of a text edit. */
    static juce::String makeEditTitle (const juce::String& name, const juce::String& value);

    /** A text edit as recordPropertyEdit makes it, with its title made already, so that edits
        alike in every patch may share their texts. */
    bool recordPropertyEdit (const juce::String& name, const juce::String& value, const juce::String& soundId,
                             PatchPropertyState before, const juce::String& title);

    std::atomic<bool> bindingFrozen_ { false };
    juce::String name_;
    juce::String infoText_;
    int formatVersion_ = 0;
    juce::Array<juce::uint8> melody_;

    // Never changed once made, so the saved state and the state itself share one block until the
    // mixer changes (in a large library nearly every patch's are the same); null is empty.
    using MixerBlock = std::shared_ptr<const juce::MemoryBlock>;
    static MixerBlock makeMixerBlock (juce::MemoryBlock state);
    static const juce::MemoryBlock& bytesIn (const MixerBlock& block);   // an empty one for null

    MixerBlock sharedMixerState() const;

    /** The saved mixer state becomes the mixer state as it stands. */
    void markMixerStateSaved();

    MixerBlock mixerState_;
    MixerBlock savedMixerState_;
    juce::CriticalSection mixerLock_;   // KvLockOrder.h: a leaf

    std::atomic<int> selectedSound_ { -1 };
    std::atomic<CommandChannel*> commandChannel_ { nullptr };
    // A handful of lists refer to a patch, and the map grows when more do: a large table of slots
    // in each of hundreds of patches would lie empty.
    juce::HashMap<juce::String, int> references_ { 8 };
    std::atomic<bool> unsavedChanges_ { false };
    std::atomic<bool> mixerChanged_ { false };
    bool factoryPatch_ = false;
    std::shared_ptr<const juce::XmlElement> savedState_;   // shared with the list it was stored in
    juce::ChangeBroadcaster* changeBroadcaster_ = nullptr;
    std::atomic<bool> loading_ { false };
    juce::int64 createTime_ = 0;
    juce::int64 modTime_ = 0;
    juce::String displayedName_;
    std::atomic<int> deviceVersion_ { kInitialDeviceVersion };
    std::atomic<bool> receivedViaLaterReceiver_ { false };
    PatchDiffProperties snapshotDiffs_ { *this };

    ReceivedRecord olderLayoutRecord_ {};
    ReceivedRecord newerLayoutRecord_ {};
    ReceivedRecord nameRecord_ {};
    juce::SpinLock recordLock_;   // KvLockOrder.h: a leaf

    std::unique_ptr<KvUndoManager> undoManager_;
    int slotNumber_ = -1;
    // Held in place rather than one allocation each: every hardware patch carries a full set.
    juce::Array<PatchPropertyValue> propertyValues_;
    juce::int64 cacheCost_ = 0;
    PatchList* ownerList_ = nullptr;   // the list that owns the patch; never copied

    friend class PatchList;

    JUCE_LEAK_DETECTOR (Patch)
};
