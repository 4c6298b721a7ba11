/*
 * Reads, records, applies and restores patch properties addressed by name and text, at patch level
 * or, with a sound id, inside one sound. An edit first captures the state it is about to change
 * and then enters the undo manager as an action carrying that state. Applied text is normalised
 * through its row of the property table, kept in propertyValues_, and passed to the sound or to
 * the matching member of the patch. Restoring works on the captured values themselves instead of
 * parsing text again, so a capture has to come before the change it belongs to.
 */
#include "patch/Patch.h"

#include "base/KvText.h"
#include "base/SaturatingInt.h"
#include "patch/KvPatchProperties.h"
#include "patch/PatchDoableAction.h"

//==============================================================================
Sound* Patch::soundForId (const juce::String& soundId)
{
    const std::pair<const char*, Sound*> sounds[] {
        { "sound1", &sound1 }, { "sound2", &sound2 }, { "sound3", &sound3 }, { "sound4", &sound4 },
        { "holdSound", &holdSound },
    };

    // The list holds the four sounds and the hold sound; vgrSound cannot be reached by an id. An
    // id that matches none ends in null, and the property methods below test for it before using
    // the sound.
    for (const auto& [id, sound] : sounds)
        if (KvText::equals (soundId, id))
            return sound;

    return nullptr;
}

bool Patch::setUndoablePropertyFromString (const juce::String& name, const juce::String& value,
                                           const juce::String& soundId, KvUndoManager*)
{
    // The state is captured here, before the edit is recorded. The undo manager parameter is
    // unused: the edit goes to undoManager_.
    return recordPropertyEdit (name, value, soundId, capturePropertyState (name, soundId));
}

bool Patch::recordPropertyEdit (const juce::String& name, const juce::String& value, const juce::String& soundId,
                                PatchPropertyState before)
{
    return recordPropertyEdit (name, value, soundId, std::move (before), makeEditTitle (name, value));
}

juce::String Patch::makeEditTitle (const juce::String& name, const juce::String& value)
{
    // Built in one buffer: a reset writes thousands of these titles in a row.
    juce::String title;
    // The fixed words take 22 bytes ("Setting property: " is 18, " to " is 4), so 32 covers them
    // with room to spare and the appends need not reallocate.
    title.preallocateBytes (32 + name.getNumBytesAsUTF8() + value.getNumBytesAsUTF8());
    title << "Setting property: " << name << " to " << value;
    return title;
}

bool Patch::recordPropertyEdit (const juce::String& name, const juce::String& value, const juce::String& soundId,
                                PatchPropertyState before, const juce::String& title)
{
    // Each edit is a transaction of its own: the history then keeps a bounded number of edits
    // instead of one transaction that grows for as long as the patch lives.
    undoManager_->beginNewTransaction (title);
    return undoManager_->perform (new PatchDoableAction (name, value, std::move (before), soundId, this), title);
}

void Patch::setValueUndoable (RemoteInt& value, int newValue)
{
    // Captured before set() changes an unbound value, so that undoing the edit restores it.
    auto before = capturePropertyState (value.getName(), value.getSoundId());
    value.set (newValue);
    // The recorded text carries the offset, as getPropertyNumber reports it, while set() took the
    // value without it. With an offset of 40, a new value of 60 is recorded as "100", and for
    // arpeggioSpeed applyPatchLevelText takes the 40 off again. The sum saturates, so an extreme
    // value cannot wrap round.
    recordPropertyEdit (value.getName(), juce::String (addSaturated (newValue, value.getOffset())), value.getSoundId(),
                        std::move (before));
}

PatchPropertyState Patch::capturePropertyState (const juce::String& name, const juce::String& soundId)
{
    PatchPropertyState state;
    state.number = getPropertyNumber (name, soundId);

    // Text is kept only where the property has no number, such as the two names of the patch.
    if (! state.number.has_value())
        state.text = getPropertyValue (name, soundId);

    auto add = [&state] (ZIntWithValid& value, bool requestedWhileBound)
    {
        // The state keeps a pointer to the live value beside its number and validity, so it must
        // not be restored after the patch or sound holding that value is gone.
        state.values.add ({ &value, value.getValue(), value.isValid(), requestedWhileBound });
    };

    if (soundId.isNotEmpty())
    {
        // The sound's text path applies its values at once, bound or not.
        if (auto* sound = soundForId (soundId))
            for (auto* value : sound->getValuesSetByText (name))
                if (value != nullptr)
                    add (*value, false);

        return state;
    }

    // In applyPatchLevelText these are the values changed through set() or invalidate(). They are
    // marked as requested while bound, which makes restorePropertyState leave them alone if the
    // patch is bound at that time.
    const std::pair<const char*, RemoteInt*> requested[] {
        { "holdMode", &holdMode }, { "splitLow", &splitLow }, { "splitHigh", &splitHigh },
        { "arpeggioMode", &arpeggioMode }, { "arpeggioSpeed", &arpeggioSpeed }, { "arpeggioLength", &arpeggioLength },
        { "polyForPatch", &polyForPatch }, { "bendRangeForPatch", &bendRangeForPatch },
    };

    for (const auto& [key, value] : requested)
        if (KvText::equals (name, key))
            add (*value, true);

    // The raw displayedName_ is captured because getPropertyValue answers with name_ when it is
    // empty. Restoring from that text would turn an empty displayed name into a copy of the patch
    // name.
    if (name == "pickSensitivity")
        add (pickSensitivity, false);
    else if (name == "tapTempoEnabled")
        add (patchTempoEnabled, false);
    else if (name == "patchTempo")
        add (patchTempo, false);
    else if (name == "displayedName")
        state.displayedName = displayedName_;

    return state;
}

void Patch::restorePropertyState (const PatchPropertyState& state)
{
    for (const auto& [value, number, valid, requestedWhileBound] : state.values)
    {
        // Binding is tested at the time of the restore, not of the capture. A value that already
        // has both the captured number and the captured validity is skipped, so it is not written
        // again; a match in the number alone is not enough.
        if ((requestedWhileBound && isBound()) || (value->isValid() == valid && value->getValue() == number))
            continue;

        value->setLocal (number);

        if (! valid)
            value->invalidate();
    }

    if (state.displayedName.has_value())
        displayedName_ = *state.displayedName;
}

juce::String Patch::getPropertyValue (const juce::String& name, const juce::String& soundId)
{
    // A patch-level name that getPropertyNumber does not know comes back as 0, so its text is "0"
    // and not an empty string.
    if (const auto number = getPropertyNumber (name, soundId))
        return juce::String (*number);

    if (soundId.isNotEmpty())
        return {};

    // Only the two names are not numbers.
    if (name == "displayedName" && displayedName_.isNotEmpty())
        return displayedName_;

    return name_;
}

std::optional<int> Patch::getPropertyNumber (const juce::String& name, const juce::String& soundId)
{
    if (soundId.isNotEmpty())
    {
        if (auto* sound = soundForId (soundId))
            return sound->getPropertyNumber (name);

        return {};
    }

    if (name == "holdMode")
        return holdMode.getValue();

    // An empty optional, unlike 0, tells the callers to use the text path.
    if (name == "name" || name == "displayedName")
        return {};

    if (name == "factoryPatch")
        return factoryPatch_ ? 1 : 0;

    struct HardwareText
    {
        const char* name;
        const ZIntWithValid& value;
        int offset;
        int mask;
    };

    // Each number is stored value plus offset, cut to the width of the mask. A sum of 200 stays
    // 200 under 0xFF but becomes 72 under 0x7F, so a value that needs eight bits must have the
    // wider mask. holdMode is answered earlier, without offset or mask.
    const HardwareText hardwareTexts[] {
        { "splitLow", splitLow, splitLow.getOffset(), 0xFF },
        { "splitHigh", splitHigh, splitHigh.getOffset(), 0xFF },
        { "arpeggioSpeed", arpeggioSpeed, arpeggioSpeed.getOffset(), 0xFF },
        { "arpeggioMode", arpeggioMode, arpeggioMode.getOffset(), 0x7F },
        { "arpeggioLength", arpeggioLength, arpeggioLength.getOffset(), 0x7F },
        { "pickSensitivity", pickSensitivity, pickSensitivity.getOffset(), 0x7F },
        { "polyForPatch", polyForPatch, polyForPatch.getOffset(), 0x7F },
        { "bendRangeForPatch", bendRangeForPatch, bendRangeForPatch.getOffset(), 0x7F },
        { "tapTempoEnabled", patchTempoEnabled, 0, 0x7F },
        { "patchTempo", patchTempo, 0, 0x7F },
    };

    for (const auto& entry : hardwareTexts)
        if (KvText::equals (name, entry.name))
            return addSaturated (entry.value.getValue(), entry.offset) & entry.mask;

    return 0;
}

void Patch::initPropertyValues()
{
    if (! propertyValues_.isEmpty())
        return;

    const auto& table = KvPatchProperties::standard();
    propertyValues_.ensureStorageAllocated (table.getNumProperties());

    // Record i must belong to property i of the table, because updatePropertyFromUndoManager finds
    // a record by the property's index.
    for (int i = 0; i < table.getNumProperties(); ++i)
        propertyValues_.add ({ {}, table.getPropertyAt (i)->getType() });

    // The set never grows once built.
    propertyValues_.minimiseStorageOverheads();
}

bool Patch::updatePropertyFromUndoManager (const juce::String& name, const juce::String& value, const juce::String& soundId)
{
    const auto* property = KvPatchProperties::standard().getProperty (name, soundId);

    if (property == nullptr)
        return false;

    // The records are built at the first edit; this has to run before the reference is taken,
    // since the array is empty until then.
    initPropertyValues();
    auto& record = propertyValues_.getReference (property->getIndex());
    // A property without a type keeps the text as it was given. What is applied below is the
    // normalised text, so the record and the applied value start from the same string.
    record.text = record.type != nullptr ? record.type->getStringValue (value) : value;
    const auto text = record.text;

    if (soundId.isNotEmpty())
    {
        // Every sound block of the table has a sound, so a row found means a sound found.
        if (auto* sound = soundForId (soundId))
            sound->setPropertyFromString (name, text);

        return true;
    }

    return applyPatchLevelText (name, text);
}

bool Patch::applyPatchLevelText (const juce::String& name, const juce::String& text)
{
    const auto n = KvPropertyType::parseNumber (text);

    // Both modes accept one value past their range, "not set"; anything else invalidates.
    auto setModeOrInvalidate = [n] (RemoteInt& mode, int notSet)
    {
        // For holdMode, 7 is still set while 8 and -1 invalidate; for arpeggioMode the last value
        // set is 5.
        if (n >= 0 && n <= notSet)
            mode.set (n);
        else
            mode.invalidate();

        return true;
    };

    if (name == "holdMode")
        return setModeOrInvalidate (holdMode, 7);

    if (name == "splitLow" || name == "splitHigh")
    {
        constexpr int kSplitOff = 223;
        auto& split = name == "splitLow" ? splitLow : splitHigh;
        // Numbers below 32 all become the one off value: 31 is stored as 223, while 32 is stored
        // unchanged.
        split.set (n < 32 ? kSplitOff : n);
        return true;
    }

    if (name == "arpeggioMode")
        return setModeOrInvalidate (arpeggioMode, 5);

    if (name == "arpeggioSpeed")
    {
        // The text includes the offset, so it is taken off here, the reverse of getPropertyNumber.
        // Saturation keeps a huge number from wrapping.
        arpeggioSpeed.set (subtractSaturated (n, arpeggioSpeed.getOffset()));
        return true;
    }

    if (name == "arpeggioLength")
    {
        arpeggioLength.set (subtractSaturated (n, arpeggioLength.getOffset()));
        return true;
    }

    if (name == "pickSensitivity")
    {
        // Applied at once; the controller's echoes of older values are held off for a while.
        pickSensitivity.setFromHardwareValue (n, true);
        return true;
    }

    if (name == "polyForPatch")
    {
        polyForPatch.set (n);
        return true;
    }

    if (name == "bendRangeForPatch")
    {
        bendRangeForPatch.set (n);
        return true;
    }

    if (name == "factoryPatch")
    {
        // Only 1 sets the flag; 2 clears it just as 0 does.
        factoryPatch_ = n == 1;
        return true;
    }

    if (name == "tapTempoEnabled" || name == "patchTempo")
    {
        auto& tempoValue = name == "tapTempoEnabled" ? patchTempoEnabled : patchTempo;

        // The patch is marked as changed only when the call returns true, not for every edit that
        // arrives.
        if (tempoValue.setFromHardwareValue (n, false))
            unsavedChanges_ = true;

        return true;
    }

    if (name == "displayedName")
    {
        // Empty text is accepted, and getPropertyValue then falls back to the patch name.
        displayedName_ = text;
        return true;
    }

    // Names without a branch end here, "name" among them: name_ is not changed through this path.
    return false;
}
