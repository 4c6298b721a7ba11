/*
 * Holds one patch: its playing values, sounds, mixer state, names and the records received for it.
 * setActive() gives values and sounds a command channel and makes the patch their listener; a
 * change then arrives in zdataUpdate() or unsavedChangesUpdate(), and handleAsyncUpdate() turns it
 * into the unsaved flag and a change message. The pedal and sustain modes are two views of
 * holdMode, and the hold sound's plug-in decides which of them may write it. mixerLock_ guards the
 * mixer blocks, recordLock_ the storing and fetching of received records.
 */
#include "patch/Patch.h"

#include "base/KvClock.h"
#include "base/KvXml.h"
#include "base/MemoryBlockBytes.h"
#include "link/SysControlParameterMap.h"
#include "patch/MixerState.h"
#include "patch/PatchList.h"

namespace
{
    using P = SysControlParameterMap;

    // A split point packs string and fret as string * 32 + fret: 4 * 32 + 9 = 137.
    constexpr int kSplitLowDefault = 137;   // string 4, fret 9
    constexpr int kSplitHighDefault = 138;  // string 4, fret 10

    /** The hold modes that the pedal selects while the hold sound has a plug-in, by pedal value. */
    int holdModeForPedal (int pedal)
    {
        switch (pedal)
        {
            case 0:  return 2;
            case 1:  return 3;
            case 2:  return 4;
            case 3:  return 6;
            default: return 3;
        }
    }

    // Undoes holdModeForPedal() for the hold modes 2, 3, 4 and 6. Any other mode, such as 0 or 1,
    // also gives 3, so the way back from there leads to mode 6 and not to the mode it came from.
    int pedalForHoldMode (int hold)
    {
        switch (hold)
        {
            case 2:  return 0;
            case 3:  return 1;
            case 4:  return 2;
            default: return 3;
        }
    }

    juce::String holdModeText (int hold)
    {
        switch (hold)
        {
            case 0:  return "Block new MIDI notes";
            case 1:  return "Standard";
            case 2:  return "Hold (down)";
            case 3:  return "Hold (up)";
            case 4:  return "Alternate";
            case 6:  return "Loop";
            case 7:  return "Not Set";
            default: return {};
        }
    }

    // Modes 0 and 1 are the ones the sustain mode selects, so the pedal shows them as unavailable;
    // sustainModeText() does the reverse for 2, 3, 4 and 6.
    juce::String pedalModeText (int hold)
    {
        return hold == 0 || hold == 1 ? juce::String ("Unavailable") : holdModeText (hold);
    }

    juce::String sustainModeText (int hold)
    {
        switch (hold)
        {
            case 2: case 3: case 4: case 6: return "Unavailable";
            default: return holdModeText (hold);
        }
    }

    juce::String arpeggioModeText (int mode)
    {
        switch (mode)
        {
            case 0:  return "Sequential";
            case 1:  return "Up";
            case 2:  return "Down";
            case 3:  return "Up Down";
            case 4:  return "Random";
            case 5:  return "Not Set";
            default: return {};
        }
    }

    /** The mixer's state document; an unreadable block counts as one without attributes. */
    std::unique_ptr<juce::XmlElement> readMixerDocument (const juce::MemoryBlock& block)
    {
        // Patches travel in library files, so the block is outside input.
        if (auto xml = KvXml::parseStateBlock (block.getData(), block.getSize()).element)
            return xml;

        // An element without attributes reads as the fallback of every mixer attribute, so callers
        // need no null check and an empty block compares as default settings.
        return std::make_unique<juce::XmlElement> (MixerState::kTag);
    }

    // Compares the parsed numbers and not the text: "1" against "1.0", another attribute order, or
    // a missing attribute against one written at its fallback are no difference. readNumber() lets
    // no NaN through as long as the fallbacks are finite, so equal settings compare equal.
    bool mixerSettingsDiffer (const juce::XmlElement& a, const juce::XmlElement& b)
    {
        return MixerState::valuesOf (a) != MixerState::valuesOf (b);
    }

    /** The values' and sounds' names, one string each for every patch: a list loads thousands
        of patches, and each name made from its literal would be an allocation. */
    struct Names
    {
        const juce::String holdMode { "holdMode" }, splitLow { "splitLow" }, splitHigh { "splitHigh" },
                           arpeggioMode { "arpeggioMode" }, arpeggioSpeed { "arpeggioSpeed" },
                           arpeggioLength { "arpeggioLength" }, pickSensitivity { "pickSensitivity" },
                           polyForPatch { "polyForPatch" }, bendRangeForPatch { "bendRangeForPatch" },
                           sound1 { "sound1" }, sound2 { "sound2" }, sound3 { "sound3" }, sound4 { "sound4" },
                           holdSound { "holdSound" };
    };

    const Names& names()
    {
        static const Names n;
        return n;
    }
}

//==============================================================================
Patch::Patch()
    : holdMode (P::EDM_HDM, names().holdMode, 3, this),
      splitLow (P::EDM_SPL1, P::EDM_SPL2, names().splitLow, 0, this),
      splitHigh (P::EDM_SPU1, P::EDM_SPU2, names().splitHigh, 0, this),
      arpeggioMode (P::EDM_ARP, names().arpeggioMode, 0, this),
      arpeggioSpeed (P::EDM_ARS1, P::EDM_ARS2, names().arpeggioSpeed, 0, this),
      arpeggioLength (P::EDM_ARL, names().arpeggioLength, 0, this),
      pickSensitivity (P::EDM_PCKSNS, names().pickSensitivity, 1, this),
      polyForPatch (P::EDG_MN_P, names().polyForPatch, 0, this),
      bendRangeForPatch (P::EDM_BRNG, names().bendRangeForPatch, 12, this),
      sound1 (this, eSound1, names().sound1),
      sound2 (this, eSound2, names().sound2),
      sound3 (this, eSound3, names().sound3),
      sound4 (this, eSound4, names().sound4),
      holdSound (this, eHoldSound, names().holdSound),
      createTime_ (KvClock::nowMs()),
      modTime_ (createTime_),
      undoManager_ (std::make_unique<KvUndoManager>())
{
    // The ranges set below start at 10, 5 and 1, so the lowest model value plus its offset is 0
    // each time. For pick sensitivity this maps the model's 1 to 10 onto the hardware values 0 to
    // 9.
    arpeggioSpeed.setOffset (-10);
    arpeggioLength.setOffset (-5);
    pickSensitivity.setOffset (-1);
    splitLow.setRange (0, 255);
    splitHigh.setRange (0, 255);

    // Born unbound and unheard: its values and sounds have no channel, listener or callback yet.
    setProxies();

    splitLow.set (kSplitLowDefault);
    splitHigh.set (kSplitHighDefault);
    polyForPatch.set (0);
    bendRangeForPatch.set (12);

    holdMode.setRange (0, 6);
    arpeggioMode.setRange (0, 4);
    arpeggioSpeed.setRange (10, 255);
    arpeggioLength.setRange (5, 99);
    pickSensitivity.setRange (1, 10);
    polyForPatch.setRange (0, 1);
    bendRangeForPatch.setRange (1, 24);
    patchTempoEnabled.setRange (0, 127);
    patchTempo.setRange (0, 127);

    patchTempoEnabled.set (0);
    patchTempo.set (120);
}

// Copies the content but not the connections: the base classes start afresh, the undo history is
// new, and channel, owner list and broadcaster are not taken over. The mixer block is shared by
// pointer, which works because blocks are const and a change replaces the pointer. The copy counts
// its current mixer state as the saved one; that initialiser reads mixerState_, so mixerState_ has
// to be declared before savedMixerState_.
Patch::Patch (const Patch& source)
    : KvModel(), IZDataFormatProxy(), IZDataProxy(), IZDataUpdates(), KvAsyncUpdater(), IInstrumentChangeCallback(),
      holdMode (names().holdMode, this, {}, source.holdMode),
      splitLow (names().splitLow, this, {}, source.splitLow),
      splitHigh (names().splitHigh, this, {}, source.splitHigh),
      arpeggioMode (names().arpeggioMode, this, {}, source.arpeggioMode),
      arpeggioSpeed (names().arpeggioSpeed, this, {}, source.arpeggioSpeed),
      arpeggioLength (names().arpeggioLength, this, {}, source.arpeggioLength),
      pickSensitivity (names().pickSensitivity, this, {}, source.pickSensitivity),
      polyForPatch (names().polyForPatch, this, {}, source.polyForPatch),
      bendRangeForPatch (names().bendRangeForPatch, this, {}, source.bendRangeForPatch),
      sound1 (this, source.sound1, names().sound1),
      sound2 (this, source.sound2, names().sound2),
      sound3 (this, source.sound3, names().sound3),
      sound4 (this, source.sound4, names().sound4),
      holdSound (this, source.holdSound, names().holdSound),
      vgrSound (source.vgrSound),
      name_ (source.name_),
      infoText_ (source.infoText_),
      // Copies are how patches are imported, duplicated and kept: the melody goes with them.
      melody_ (source.melody_),
      mixerState_ (source.sharedMixerState()),
      savedMixerState_ (mixerState_),
      factoryPatch_ (source.factoryPatch_),
      createTime_ (source.createTime_),
      modTime_ (source.modTime_),
      undoManager_ (std::make_unique<KvUndoManager>())
{
    // Any non-zero flag becomes 1 in the copy, although the range of the value goes up to 127.
    patchTempoEnabled.set (source.patchTempoEnabled.getValue() != 0 ? 1 : 0);
    patchTempo.set (source.patchTempo.getValue());

    for (auto it = source.references_.begin(); it != source.references_.end(); ++it)
        references_.set (it.getKey(), it.getValue());

    // Unbound like a new patch: the copied values and sounds take no channel or listener along.
    setProxies();

    // Changes in the source's mixer or instruments are folded into this one flag, since the copy's
    // own saved mixer state equals its current one and could not show them.
    if (source.hasAnyUnsavedChanges())
        unsavedChanges_ = true;

    displayedName_ = source.displayedName_.isNotEmpty() ? source.displayedName_ : source.name_;

    // A deep copy, as each patch owns and deletes its saved document.
    if (source.savedState_ != nullptr)
        savedState_ = std::make_unique<juce::XmlElement> (*source.savedState_);
}

Patch::~Patch()
{
    // The pending update goes first, so that handleAsyncUpdate() cannot run for a patch whose
    // members are being taken down.
    cancelPendingUpdate();
    savedState_.reset();
    undoManager_.reset();
    propertyValues_.clear();
}

// The values keep a link to this very object, so each constructor has to call this for its own
// members. Arpeggio speed, arpeggio length and pick sensitivity are left out, and
// getFormatedValue() has no text for them.
void Patch::setProxies()
{
    for (auto* value : std::initializer_list<ZIntWithValid*> { &holdMode, &splitLow, &splitHigh, &arpeggioMode,
                                                               &polyForPatch, &bendRangeForPatch, &pedalMode, &sustainMode })
        value->setFormatProxy (this);

    pedalMode.setDataProxy (this);
    sustainMode.setDataProxy (this);
}

juce::Array<RemoteInt*> Patch::remoteValues()
{
    return { &holdMode, &splitLow, &splitHigh, &arpeggioMode, &arpeggioSpeed, &arpeggioLength, &pickSensitivity,
             &polyForPatch, &bendRangeForPatch };
}

// The remote values plus the tempo pair, which setActive() listens to but gives no channel.
// pedalMode and sustainMode are in neither list: setCurrentValue() passes their changes on to
// holdMode, which is in both.
juce::Array<ZIntWithValid*> Patch::listenedValues()
{
    return { &holdMode, &splitLow, &splitHigh, &arpeggioMode, &arpeggioSpeed, &arpeggioLength, &pickSensitivity,
             &polyForPatch, &bendRangeForPatch, &patchTempoEnabled, &patchTempo };
}

Sound* Patch::getSound (int slot)
{
    switch (slot)
    {
        case eHoldSound: return &holdSound;
        case eSound1:    return &sound1;
        case eSound2:    return &sound2;
        case eSound3:    return &sound3;
        case eSound4:    return &sound4;
        // eVgrSound ends here too; setPlugin() therefore addresses vgrSound directly, and
        // getInstruments() is the way to reach all six.
        default:         return nullptr;
    }
}

juce::Array<Instrument*> Patch::getInstruments()
{
    return { &sound1, &sound2, &sound3, &sound4, &holdSound, &vgrSound };
}

//==============================================================================
ZIntWithValid* Patch::getParameter (const juce::String& name)
{
    // The plain values have no name of their own, so the patch names them here.
    const std::pair<const char*, ZIntWithValid*> table[] {
        { "splitLow", &splitLow },           { "splitHigh", &splitHigh },           { "holdMode", &holdMode },
        { "sustainMode", &sustainMode },     { "pedalMode", &pedalMode },           { "arpeggioMode", &arpeggioMode },
        { "arpeggioSpeed", &arpeggioSpeed }, { "arpeggioLength", &arpeggioLength }, { "pickSensitivity", &pickSensitivity },
        { "polyForPatch", &polyForPatch },   { "bendRangeForPatch", &bendRangeForPatch },
        { "patchTempoEnabled", &patchTempoEnabled }, { "patchTempo", &patchTempo },
    };

    for (const auto& [key, value] : table)
        if (name.equalsIgnoreCase (key))
            return value;

    return nullptr;
}

ZIntWithValid* Patch::getArrayParameter (const juce::String& name, int index)
{
    // The index is a sound slot, and one outside 0 to 4 or without a sound gives nullptr.
    auto* sound = index >= 0 && index <= 4 ? getSound (index) : nullptr;

    if (sound == nullptr)
        return nullptr;

    // The pedal mode belongs to the patch and not to a sound, so every valid index gives the same
    // object.
    if (name.equalsIgnoreCase ("pedalMode"))
        return &pedalMode;

    return sound->getParameter (name);
}

//==============================================================================
bool Patch::holdSoundHasPlugin() const
{
    // A plug-in without a name counts as none. This test decides which of the two derived modes is
    // in charge: pedalMode with a plug-in, sustainMode without.
    return holdSound.getPlugin().name.isNotEmpty();
}

int Patch::getMinValue (const ZIntWithValid* value)
{
    // The mode that is not in charge gets the range 7 to 7, the number that holdModeText() calls
    // "Not Set". With a plug-in the pedal runs from 0 to 3 and sustain is pinned; without one the
    // pedal is pinned and sustain runs from 0 to 1.
    if (value == &pedalMode)
        return holdSoundHasPlugin() ? 0 : 7;

    if (value == &sustainMode)
        return holdSoundHasPlugin() ? 7 : 0;

    return 0;
}

int Patch::getMaxValue (const ZIntWithValid* value)
{
    if (value == &pedalMode)
        return holdSoundHasPlugin() ? 3 : 7;

    if (value == &sustainMode)
        return holdSoundHasPlugin() ? 7 : 1;

    return 0;
}

int Patch::getCurrentValue (const ZIntWithValid* value)
{
    // Read from the hold mode whether or not this view is in charge: hold mode 4 gives pedal 2 and
    // sustain 0.
    if (value == &pedalMode)
        return pedalForHoldMode (holdMode.getValue());

    if (value == &sustainMode)
        return holdMode.getValue() == 1 ? 1 : 0;

    return 0;
}

void Patch::setCurrentValue (const ZIntWithValid* value, int newValue)
{
    // A write through the mode that is not in charge is dropped, so it cannot put holdMode outside
    // the set that fits the hold sound. With a plug-in, pedal 3 stores hold mode 6; without one,
    // any sustain value other than 1 stores 0.
    if (value == &pedalMode && holdSoundHasPlugin())
        holdMode.set (holdModeForPedal (newValue));
    else if (value == &sustainMode && ! holdSoundHasPlugin())
        holdMode.set (newValue == 1 ? 1 : 0);
}

bool Patch::isValid (const ZIntWithValid* value)
{
    // Derived values are as valid as the hold mode they are read from.
    return (value == &pedalMode || value == &sustainMode) && holdMode.isValid();
}

juce::String Patch::getFormatedValue (const ZIntWithValid* value) const
{
    const auto hold = holdMode.getValue();

    if (value == &splitLow || value == &splitHigh)
    {
        // Takes the packed split point apart: 138 / 32 = 4 and 138 % 32 = 10 give "String: 4 Fret:
        // 10".
        const auto split = value->getValue();
        return "String: " + juce::String (split / 32) + " Fret: " + juce::String (split % 32);
    }

    if (value == &holdMode)
        return holdModeText (hold);

    // Both derived modes are worded from the hold mode and not from their own numbers: at hold
    // mode 4 the pedal reads "Alternate" and sustain "Unavailable".
    if (value == &pedalMode)
        return pedalModeText (hold);

    if (value == &sustainMode)
        return sustainModeText (hold);

    if (value == &arpeggioMode)
        return arpeggioModeText (arpeggioMode.getValue());

    if (value == &polyForPatch)
        return polyForPatch.getValue() == 0 ? "Off" : "On";

    if (value == &bendRangeForPatch)
        return juce::String (bendRangeForPatch.getValue()) + " semitone";

    return {};
}

//==============================================================================
void Patch::zdataUpdate (ZIntWithValid*)
{
    // Values set while loading are no edits and must not mark the patch. Otherwise the flag is
    // raised in handleAsyncUpdate() and not here, so it can still be down right after the change.
    if (! loading_)
        triggerAsyncUpdate();
}

void Patch::unsavedChangesUpdate (bool changed)
{
    // clearUnsavedChanges() calls this with false through the instruments, and that must not mark
    // the patch as changed again.
    if (changed && ! loading_)
        triggerAsyncUpdate();
}

void Patch::handleAsyncUpdate()
{
    unsavedChanges_ = true;

    if (changeBroadcaster_ != nullptr)
        changeBroadcaster_->sendChangeMessage();
}

void Patch::setActive (CommandChannel* channel)
{
    // While frozen the patch keeps its present binding, and a request to unbind is ignored as
    // well.
    if (bindingFrozen_)
        return;

    commandChannel_ = channel;

    for (auto* sound : { &sound1, &sound2, &sound3, &sound4, &holdSound })
        sound->setActive (channel);

    for (auto* value : remoteValues())
        value->setActive (channel);

    // An unbound patch has no selected sound.
    if (channel == nullptr)
        selectedSound_ = -1;

    for (auto* value : listenedValues())
    {
        if (channel != nullptr)
            value->addListener (this);
        else
            value->removeListener (this);
    }

    // Unlike the channel above, the callback also goes to vgrSound, so its changes mark the patch
    // too. Without a channel the callback is null, and instruments then report nothing to the
    // patch.
    for (auto* instrument : getInstruments())
        instrument->setChangeCallback (channel != nullptr ? this : nullptr);
}

void Patch::setName (const juce::String& newName)
{
    name_ = newName;

    for (auto* instrument : getInstruments())
        instrument->setOwnerName (newName);

    // The list is told last, so it finds the new name already set in the patch and its
    // instruments.
    if (ownerList_ != nullptr)
        ownerList_->patchRenamed (*this);
}

bool Patch::hasAnyUnsavedChanges() const
{
    if (unsavedChanges_ || mixerChanged_)
        return true;

    // The cast is needed because getInstruments() hands out mutable pointers; the loop only reads
    // through them.
    for (const auto* instrument : const_cast<Patch*> (this)->getInstruments())
        if (instrument->isChanged())
            return true;

    return false;
}

void Patch::clearUnsavedChanges()
{
    unsavedChanges_ = false;
    mixerChanged_ = false;

    for (auto* instrument : getInstruments())
    {
        instrument->setChanged (false);

        // An unbound patch has set no callback, hence the check. The instrument's own flag is
        // lowered before its callback runs, so a callee that asks the patch does not see this
        // instrument as changed.
        if (auto* callback = instrument->getChangeCallback())
            callback->unsavedChangesUpdate (false);
    }
}

//==============================================================================
void Patch::setPlugin (SoundSlot slot, const Plugin* plugin)
{
    switch (slot)
    {
        case eSound1: case eSound2: case eSound3: case eSound4:
            if (getSound (slot)->setPlugin (plugin))
                unsavedChanges_ = true;
            break;

        case eVgrSound:
            if (vgrSound.setPlugin (plugin))
                unsavedChanges_ = true;
            break;

        case eHoldSound:
            if (holdSound.setPlugin (plugin))
            {
                // Has to follow the plug-in change, because the alignment asks
                // holdSoundHasPlugin() about the new state.
                alignHoldModeWithHoldSound();
                unsavedChanges_ = true;
            }
            break;

        default:
            break;
    }
}

// Brings the hold mode into the set that fits the hold sound: 2, 3, 4 or 6 with a plug-in, 0 or 1
// without. A mode that already fits is kept; otherwise it becomes 3 with a plug-in and 0 without.
// Removing the plug-in at mode 4 thus gives 0, and adding one again gives 3, not 4. Numbers
// outside 0 to 7 are left alone.
void Patch::alignHoldModeWithHoldSound()
{
    const auto hold = holdMode.getValue();

    if (hold < 0 || hold >= 8)
        return;

    if (! holdSoundHasPlugin())
    {
        if (hold == 0 || hold == 1)
        {
            sustainMode.set (hold);
            return;
        }

        // The controller is told at once; the value does not wait for its echo.
        if (isBound())
            holdMode.sendValue (0);

        holdMode.setLocal (0);
        return;
    }

    if (hold == 2 || hold == 3 || hold == 4 || hold == 6)
        pedalMode.set (pedalForHoldMode (hold));
    else
        holdMode.set (3);
}

//==============================================================================
Patch::MixerBlock Patch::makeMixerBlock (juce::MemoryBlock state)
{
    // "No state" has one form, the null pointer, and bytesIn() turns it back into an empty block
    // for readers.
    if (state.isEmpty())
        return nullptr;

    return std::make_shared<const juce::MemoryBlock> (std::move (state));
}

// The reference points into the shared block, so the caller has to keep a MixerBlock alive, or
// hold the lock, for as long as it uses the bytes.
const juce::MemoryBlock& Patch::bytesIn (const MixerBlock& block)
{
    static const juce::MemoryBlock empty;
    return block != nullptr ? *block : empty;
}

// Returns whether the bytes changed, which is less strict than being an unsaved change: rewriting
// "1" as "1.0" returns true but leaves mixerChanged_ as it was. A null state counts as an empty
// one. The flag is only raised here; going back to the saved settings does not lower it,
// clearUnsavedChanges() does.
bool Patch::setMixerState (const juce::MemoryBlock* state)
{
    const auto& newState = state != nullptr ? *state : bytesIn (nullptr);
    MixerBlock saved;

    {
        const juce::ScopedLock sl (mixerLock_);

        // Comparison and replacement share one lock, so no other writer can come in between, and
        // the saved block taken here belongs to the same moment.
        if (sameBytes (bytesIn (mixerState_), newState))
            return false;

        mixerState_ = makeMixerBlock (juce::MemoryBlock (newState));
        saved = savedMixerState_;
    }

    // Read outside the lock: the block-processing thread may be waiting for it.
    if (mixerSettingsDiffer (*readMixerDocument (newState), *readMixerDocument (bytesIn (saved))))
        mixerChanged_ = true;

    return true;
}

// Only the pointer is copied under the lock; the block then stays alive for the caller even if
// setMixerState() replaces it meanwhile.
Patch::MixerBlock Patch::sharedMixerState() const
{
    const juce::ScopedLock sl (mixerLock_);
    return mixerState_;
}

juce::MemoryBlock Patch::getMixerState() const
{
    // Built, not assigned: assigning an empty block hands memcpy a null pointer.
    return juce::MemoryBlock (bytesIn (sharedMixerState()));
}

juce::MemoryBlock Patch::getSavedMixerState() const
{
    const juce::ScopedLock sl (mixerLock_);
    return juce::MemoryBlock (bytesIn (savedMixerState_));
}

void Patch::setSavedMixerState (const juce::MemoryBlock& state)
{
    // The bytes are copied before the lock is taken, which keeps the locked part down to a pointer
    // move.
    auto block = makeMixerBlock (juce::MemoryBlock (state));
    const juce::ScopedLock sl (mixerLock_);
    savedMixerState_ = std::move (block);
}

void Patch::markMixerStateSaved()
{
    const juce::ScopedLock sl (mixerLock_);
    // Both pointers now share one block. mixerChanged_ is not touched; clearing it is up to
    // clearUnsavedChanges().
    savedMixerState_ = mixerState_;
}

//==============================================================================
bool Patch::storeReceivedPatchRecord (const juce::MidiMessage& message, int deviceVersion, bool viaLaterReceiver)
{
    // The exact size is checked before anything is stored, so a rejected message leaves the
    // earlier record intact. The copy below skips the first byte, so kRecordMessageSize has to be
    // at least kReceivedRecordSize + 1.
    if (message.getRawDataSize() != kRecordMessageSize)
        return false;

    // This has to stay the same rule as in receivedRecordHasNewerLayout(); if the two differed,
    // getReceivedPatchRecord() would return the record that was not just written.
    const auto newerLayout = deviceVersion > kLastOlderLayoutVersion || viaLaterReceiver;
    const juce::SpinLock::ScopedLockType sl (recordLock_);

    // Version, receiver flag and bytes change under one lock, so a reader never pairs a new
    // version with an old record.
    deviceVersion_ = deviceVersion;
    receivedViaLaterReceiver_ = viaLaterReceiver;

    auto& record = newerLayout ? newerLayoutRecord_ : olderLayoutRecord_;
    std::copy_n (message.getRawData() + 1, kReceivedRecordSize, record.begin());
    return true;
}

bool Patch::storeReceivedNameRecord (const juce::MidiMessage& message)
{
    if (message.getRawDataSize() != kRecordMessageSize)
        return false;

    const juce::SpinLock::ScopedLockType sl (recordLock_);
    std::copy_n (message.getRawData() + 1, kReceivedRecordSize, nameRecord_.begin());
    return true;
}

// Zeroes the bytes only: the device version and receiver flag stay, so the choice between the two
// layouts is the same afterwards.
void Patch::clearReceivedRecords()
{
    const juce::SpinLock::ScopedLockType sl (recordLock_);
    olderLayoutRecord_.fill (0);
    newerLayoutRecord_.fill (0);
    nameRecord_.fill (0);
}

// Takes no lock because getReceivedPatchRecord() calls it while holding recordLock_; a
// juce::SpinLock is not re-entrant, so locking here would hang that call.
bool Patch::receivedRecordHasNewerLayout() const noexcept
{
    return deviceVersion_ > kLastOlderLayoutVersion || receivedViaLaterReceiver_;
}

Patch::ReceivedRecord Patch::getReceivedPatchRecord() const
{
    const juce::SpinLock::ScopedLockType sl (recordLock_);
    // The record is returned by value, so the caller's copy stays unchanged when the next message
    // arrives.
    return receivedRecordHasNewerLayout() ? newerLayoutRecord_ : olderLayoutRecord_;
}

Patch::ReceivedRecord Patch::getReceivedNameRecord() const
{
    const juce::SpinLock::ScopedLockType sl (recordLock_);
    return nameRecord_;
}
