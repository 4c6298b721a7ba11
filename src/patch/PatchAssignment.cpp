/*
 * Overwrites a patch with another's contents while its slot number, selected sound, received
 * records and undo history stay its own. Unbinding comes first, then values and instruments, then
 * the name, which the instruments' files follow, and last the mixer state and unsaved flag.
 */
#include "patch/Patch.h"

Patch& Patch::operator= (const Patch& source)
{
    if (&source == this)
        return *this;

    // While bound, writes to the values would turn into requests to the controller instead of
    // being stored at once.
    setActive (nullptr);

    // Value, validity, range, offset and last-sent value, as the copying constructor takes them.
    const std::pair<RemoteInt*, const RemoteInt*> values[] {
        { &holdMode, &source.holdMode },             { &splitLow, &source.splitLow },
        { &splitHigh, &source.splitHigh },           { &arpeggioMode, &source.arpeggioMode },
        { &arpeggioSpeed, &source.arpeggioSpeed },   { &arpeggioLength, &source.arpeggioLength },
        { &pickSensitivity, &source.pickSensitivity }, { &polyForPatch, &source.polyForPatch },
        { &bendRangeForPatch, &source.bendRangeForPatch },
    };

    for (const auto& [target, from] : values)
        target->takeRemoteStateFrom (*from);

    patchTempoEnabled.set (source.patchTempoEnabled.getValue() != 0 ? 1 : 0);
    patchTempo.set (source.patchTempo.getValue());

    sound1 = source.sound1;
    sound2 = source.sound2;
    sound3 = source.sound3;
    sound4 = source.sound4;
    holdSound = source.holdSound;
    vgrSound = source.vgrSound;

    // The instruments' state files are named after the patch, which now has the source's name.
    setName (source.name_);
    infoText_ = source.infoText_;
    melody_ = source.melody_;
    factoryPatch_ = source.factoryPatch_;
    createTime_ = source.createTime_;
    modTime_ = source.modTime_;
    displayedName_ = source.displayedName_.isNotEmpty() ? source.displayedName_ : source.name_;

    {
        // Fetched before this patch's lock is taken, so the source is not asked while it is held.
        // Current and saved state then share one block, hence the cleared mixer flag below.
        auto state = source.sharedMixerState();
        const juce::ScopedLock sl (mixerLock_);
        mixerState_ = state;
        savedMixerState_ = std::move (state);
    }

    mixerChanged_ = false;

    // Covers the source's mixer and instruments too, so a mixer edit there still counts as unsaved
    // here. A source without changes leaves the flag as it stands.
    if (source.hasAnyUnsavedChanges())
        unsavedChanges_ = true;

    if (source.savedState_ != nullptr)
        savedState_ = std::make_unique<juce::XmlElement> (*source.savedState_);

    if (! source.propertyValues_.isEmpty())
        propertyValues_ = source.propertyValues_;

    setProxies();
    return *this;
}
