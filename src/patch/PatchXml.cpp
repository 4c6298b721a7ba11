// The XML form of a patch ("patch" element, format version 4) and reverting to the saved copy.

#include "patch/Patch.h"

#include <algorithm>

#include "base/PatchXmlText.h"
#include "settings/AppSettings.h"

namespace
{
    using PatchXmlText::firstChild;
    using PatchXmlText::numberAttribute;

    constexpr int kFormatVersion = 4;
    constexpr int kMissingBendRange = 12;
    constexpr int kMissingTempo = 120;

    /** The names the writer uses, made into identifiers once (see PatchXmlText::identifiersOf). */
    struct PatchIds
    {
        const juce::Identifier patch { "patch" }, name { "name" }, formatVersion { "formatversion" },
                               createTime { "createTime" }, modTime { "modTime" }, factoryPatch { "factoryPatch" },
                               tapTempoEnabled { "tapTempoEnabled" }, patchTempo { "patchTempo" },
                               melody { "melody" }, melodyLength { "melodyLen" }, sounds { "sounds" },
                               mixerState { "mixerstate" }, vgrSound { "vgrsound" }, soundId { "mySoundId" },
                               displayedName { "displayedName" }, slotNumber { "slotNumber" };
    };

    const PatchIds& ids()
    {
        // Built on the first call and not at program start, so no juce::Identifier is created
        // during static initialisation. Later calls share the same set.
        static const PatchIds names;
        return names;
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> Patch::createXml (bool markAsSaved, bool inlineViState)
{
    // The member changes too, even when the caller does not mark the result as saved: once
    // written, a patch loaded from another version counts as version 4.
    formatVersion_ = kFormatVersion;

    const auto& id = ids();
    auto xml = std::make_unique<juce::XmlElement> (id.patch);
    xml->setAttribute (id.name, name_);
    xml->setAttribute (id.formatVersion, PatchXmlText::numberText (formatVersion_));
    xml->setAttribute (id.createTime, PatchXmlText::timeText (createTime_));
    xml->setAttribute (id.modTime, PatchXmlText::timeText (modTime_));

    // Hardware values, masked to the width of each value.
    const std::array<const RemoteInt*, 9> values { &holdMode, &splitLow, &splitHigh, &arpeggioMode, &arpeggioSpeed,
                                                   &arpeggioLength, &pickSensitivity, &polyForPatch, &bendRangeForPatch };
    // The names are taken from the first patch ever written and reused for all later ones.
    // Position i must therefore mean the same value in every patch, which the fixed order of the
    // array above ensures.
    static const auto valueIds = PatchXmlText::identifiersOf (values);

    for (size_t i = 0; i < values.size(); ++i)
        xml->setAttribute (valueIds[i], PatchXmlText::numberText (values[i]->getHardwareValue()));

    xml->setAttribute (id.factoryPatch, PatchXmlText::numberText (factoryPatch_ ? 1 : 0));
    xml->setAttribute (id.tapTempoEnabled, PatchXmlText::numberText (patchTempoEnabled.getValue() != 0 ? 1 : 0));
    xml->setAttribute (id.patchTempo, PatchXmlText::numberText (patchTempo.getValue()));

    auto* melody = PatchXmlText::addChild (*xml, id.melody);
    // The length is stored beside the text because readXml needs it to read the melody back and to
    // decide whether to accept it.
    melody->setAttribute (id.melodyLength, PatchXmlText::numberText (melody_.size()));
    PatchXmlText::addText (*melody, PatchXmlText::melodyText (melody_));

    auto* sounds = PatchXmlText::addChild (*xml, id.sounds);

    // A sound without a plugin name gets no element, so "sounds" may have fewer than five children
    // or none. Readers must go by the sound's id, not by its position.
    for (auto* sound : { &sound1, &sound2, &sound3, &sound4, &holdSound })
        if (sound->getPlugin().name.isNotEmpty())
            sounds->addChildElement (sound->createXml (name_, inlineViState).release());

    PatchXmlText::addText (*PatchXmlText::addChild (*xml, id.mixerState), PatchXmlText::blockText (getMixerState()));

    if (vgrSound.getPlugin().name.isNotEmpty())
    {
        auto* vgr = PatchXmlText::addChild (*xml, id.vgrSound);
        vgr->setAttribute (id.soundId, PatchXmlText::numberText (static_cast<int> (vgrSound.getSlot())));
        vgr->addChildElement (vgrSound.createViXml (inlineViState).release());
    }

    xml->setAttribute (id.displayedName, displayedName_);
    xml->setAttribute (id.slotNumber, PatchXmlText::numberText (slotNumber_));

    // This comes after the last attribute so that the saved copy is complete. It is a copy because
    // the caller owns the returned element and may change it.
    if (markAsSaved)
        markSavedAs (std::make_unique<juce::XmlElement> (*xml));

    return xml;
}

void Patch::markSavedAs (std::shared_ptr<const juce::XmlElement> xml)
{
    // The saved element is shared and const: it may be held elsewhere as well, so a new save
    // replaces the pointer and does not edit the element.
    savedState_ = std::move (xml);
    markMixerStateSaved();
}

bool Patch::holdsNothingBeyondItsSavedCopy() const
{
    // True means the patch could be rebuilt from its saved copy without losing anything. Each test
    // below looks for something the copy cannot give back, so a new member that holds state
    // outside the XML needs a test here too.
    if (savedState_ == nullptr || ! canStandForItsPatch (*savedState_) || hasAnyUnsavedChanges())
        return false;

    // Passing state of use also counts: a bound, loading or frozen patch, a selected sound or a
    // waiting snapshot difference makes the answer false.
    if (isBound() || changeBroadcaster_ != nullptr || loading_ || bindingFrozen_ || selectedSound_ != -1
        || snapshotDiffs_.size() > 0)
        return false;

    for (const auto* instrument : const_cast<Patch*> (this)->getInstruments())
        if (instrument->holdsViStateInMemory())
            return false;

    // A listener holds on to the value it listens to, and would remove itself from freed memory.
    for (const auto* value : const_cast<Patch*> (this)->listenedValues())
        if (value->hasListeners())
            return false;

    for (const auto* value : { &pedalMode, &sustainMode })
        if (value->hasListeners())
            return false;

    for (const auto* sound : { &sound1, &sound2, &sound3, &sound4, &holdSound })
        if (sound->hasListenedValues())
            return false;

    const auto isEmpty = [] (const ReceivedRecord& record)
    {
        // A record of zeros throughout counts as nothing received; one other byte in any of the
        // three records is enough to keep the patch.
        return std::all_of (record.begin(), record.end(), [] (juce::uint8 byte) { return byte == 0; });
    };

    // The lock is held until the return expression has been evaluated, so all three records are
    // examined under one hold.
    const juce::SpinLock::ScopedLockType sl (recordLock_);
    return isEmpty (olderLayoutRecord_) && isEmpty (newerLayoutRecord_) && isEmpty (nameRecord_);
}

bool Patch::loadFromXml (const juce::XmlElement& xml, bool fromStore)
{
    // readXml checks the tag before it changes the contents, so a refused document leaves the
    // patch and its saved copy as they were.
    if (! readXml (xml, fromStore, PatchAuditionNotes (false)))
        return false;

    // The caller keeps its element, so the saved state needs a copy; loadStored shares the element
    // instead. Without fromStore the earlier saved copy stays in place.
    if (fromStore)
        markSavedAs (std::make_unique<juce::XmlElement> (xml));

    return true;
}

bool Patch::loadStored (std::shared_ptr<const juce::XmlElement> xml, const PatchAuditionNotes& notes)
{
    if (xml == nullptr || ! readXml (*xml, true, notes))
        return false;

    // The pointer is moved only after reading, because readXml works on the element it points to.
    markSavedAs (std::move (xml));
    return true;
}

bool Patch::canStandForItsPatch (const juce::XmlElement& xml)
{
    // A document of version 3, or one without a displayed name, is refused: createXml would write
    // something different for the same patch.
    if (numberAttribute (xml, "formatversion") != kFormatVersion || xml.getStringAttribute ("displayedName").isEmpty())
        return false;

    const auto holdsState = [] (const juce::XmlElement* slot)
    {
        // Plugin state counts only as a "vistate" inside the slot's "vi" element; a missing slot
        // or "vi" means there is none.
        const auto* vi = slot != nullptr ? firstChild (*slot, "vi") : nullptr;
        return vi != nullptr && firstChild (*vi, "vistate") != nullptr;
    };

    if (holdsState (firstChild (xml, "vgrsound")))
        return false;

    if (const auto* sounds = firstChild (xml, "sounds"))
        for (const auto* sound : sounds->getChildIterator())
            if (holdsState (sound))
                return false;

    return true;
}

bool Patch::isStoredFactoryPatch (const juce::XmlElement& xml)
{
    // Any number but 0 counts as a factory patch here, whereas a text edit accepts only 1.
    return numberAttribute (xml, "factoryPatch") != 0;
}

bool Patch::readXml (const juce::XmlElement& xml, bool fromStore, const PatchAuditionNotes& notes)
{
    // The previous flag is remembered and put back on both ways out, so a load started inside
    // another one does not end the outer one's loading state.
    const auto wasLoading = loading_.exchange (true);

    if (! xml.getTagName().equalsIgnoreCase ("patch"))
    {
        loading_ = wasLoading;
        return false;
    }

    const auto patchName = xml.getStringAttribute ("name");
    name_ = patchName;
    formatVersion_ = numberAttribute (xml, "formatversion");

    // A missing time leaves the present one unchanged; the same holds for modTime.
    if (const auto text = xml.getStringAttribute ("createTime"); text.isNotEmpty())
        createTime_ = PatchXmlText::readTime (text);

    if (const auto text = xml.getStringAttribute ("modTime"); text.isNotEmpty())
        modTime_ = PatchXmlText::readTime (text);

    for (auto* value : std::initializer_list<RemoteInt*> { &holdMode, &splitLow, &splitHigh, &arpeggioMode, &arpeggioSpeed,
                                                           &arpeggioLength, &pickSensitivity, &polyForPatch })
        value->setFromHardwareValue (numberAttribute (xml, value->getName()), false);

    bendRangeForPatch.setFromHardwareValue (numberAttribute (xml, "bendRangeForPatch", kMissingBendRange), false);
    factoryPatch_ = isStoredFactoryPatch (xml);

    infoText_ = notes.textFor (patchName);

    patchTempoEnabled.setFromHardwareValue (numberAttribute (xml, "tapTempoEnabled"), false);
    patchTempo.setFromHardwareValue (numberAttribute (xml, "patchTempo", kMissingTempo), false);

    if (const auto* melody = firstChild (xml, "melody"))
    {
        // Read whole, never cut: a cut melody would be saved cut.
        if (const auto length = numberAttribute (*melody, "melodyLen"); length <= kMaxStoredMelodyLength)
        {
            // A "melody" element without a child is read as empty text with the stored length, so
            // the missing child must not be dereferenced.
            const auto* text = melody->getFirstChildElement();
            melody_ = PatchXmlText::readMelody (text != nullptr ? text->getAllSubText() : juce::String(), length);
        }
    }

    setName (patchName);

    if (const auto* sounds = firstChild (xml, "sounds"))
    {
        for (const auto* element : sounds->getChildIterator())
        {
            // Text between the elements has no id and would otherwise be taken for the hold sound.
            if (element->isTextElement())
                continue;

            // A sound without an id is the hold sound (slot 0); ids beyond the four sounds are skipped.
            if (auto* sound = getSound (numberAttribute (*element, "mySoundId")))
                sound->loadFromXml (patchName, *element, fromStore);
        }
    }

    if (const auto* mixer = firstChild (xml, "mixerstate"))
    {
        juce::MemoryBlock state;

        // Text that cannot be read leaves the present mixer state in place.
        if (PatchXmlText::readBlockText (PatchXmlText::textOf (*mixer), state))
        {
            // The block is made before the lock is taken, which keeps the hold down to the
            // assignment.
            auto block = makeMixerBlock (std::move (state));
            const juce::ScopedLock sl (mixerLock_);
            mixerState_ = std::move (block);
        }
    }

    // The guitar-processing slot stays slot 5 whatever the document's id says: any other number
    // would rename its state file or name no slot at all.
    if (const auto* vgr = firstChild (xml, "vgrsound"))
        vgrSound.loadViFromXml (firstChild (*vgr, "vi"), fromStore, false);

    displayedName_ = xml.getStringAttribute ("displayedName");
    // -1 marks a document without a slot number, so that it differs from slot 0.
    slotNumber_ = numberAttribute (xml, "slotNumber", -1);

    loading_ = wasLoading;
    return true;
}

//==============================================================================
void Patch::restoreState()
{
    // Held here: reading it must not be able to drop the last reference.
    const auto saved = savedState_;

    if (saved == nullptr)
        return;

    // Passing false keeps savedState_ pointing at the same element, so the patch can be reverted
    // again later.
    loadFromXml (*saved, false);

    // This follows the load, which has just read the sounds and their plugins again from the saved
    // copy.
    for (auto* instrument : getInstruments())
        instrument->restoreViState();

    // Last, so that changes flagged by the two steps above do not leave a reverted patch marked as
    // changed.
    clearUnsavedChanges();
}
