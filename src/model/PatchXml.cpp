// The XML form of a patch ("patch" element, format version 4) and reverting to the saved copy.

#include "model/Patch.h"

#include "model/AppSettings.h"
#include "model/PatchXmlText.h"
#include "model/PluginStateFileName.h"

namespace
{
    using PatchXmlText::firstChild;
    using PatchXmlText::numberAttribute;

    constexpr int kFormatVersion = 4;
    constexpr int kMissingBendRange = 12;
    constexpr int kMissingTempo = 120;

    /** The audition notes of a factory patch: "<factory folder>/Audition/<name>.info". The name
        comes from the document, so it must name one file inside that folder. */
    juce::String auditionText (const juce::String& patchName)
    {
        const auto fileName = patchName + ".info";

        // Both checks come before the disk is touched: the name "../x" gives "../x.info", which
        // contains a separator, so the notes stay empty.
        if (sKelvarinFactoryFolderPath.isEmpty() || ! isPlainFileName (fileName))
            return {};

        const auto file = juce::File (sKelvarinFactoryFolderPath).getChildFile ("Audition").getChildFile (fileName);
        return file.existsAsFile() ? file.loadFileAsString() : juce::String();
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> Patch::createXml (bool markAsSaved, bool inlineViState)
{
    // The patch itself moves to version 4, not only the document: one loaded as version 3 reports
    // 4 once it has been written.
    formatVersion_ = kFormatVersion;

    auto xml = std::make_unique<juce::XmlElement> ("patch");
    xml->setAttribute ("name", name_);
    xml->setAttribute ("formatversion", formatVersion_);
    xml->setAttribute ("createTime", PatchXmlText::timeText (createTime_));
    xml->setAttribute ("modTime", PatchXmlText::timeText (modTime_));

    // Hardware values, masked to the width of each value.
    for (const auto* value : std::initializer_list<const RemoteInt*> { &holdMode, &splitLow, &splitHigh, &arpeggioMode,
                                                                       &arpeggioSpeed, &arpeggioLength, &pickSensitivity,
                                                                       &polyForPatch, &bendRangeForPatch })
        xml->setAttribute (value->getName(), value->getHardwareValue());

    xml->setAttribute ("factoryPatch", factoryPatch_ ? 1 : 0);
    xml->setAttribute ("tapTempoEnabled", patchTempoEnabled.getValue() != 0 ? 1 : 0);
    xml->setAttribute ("patchTempo", patchTempo.getValue());

    auto* melody = xml->createNewChildElement ("melody");
    melody->setAttribute ("melodyLen", melody_.size());
    melody->addTextElement (PatchXmlText::melodyText (melody_));

    auto* sounds = xml->createNewChildElement ("sounds");

    // Slots without a plug-in are left out of the document. Loading therefore finds no element for
    // them and does not touch them; restoreState() has to put such slots back itself.
    for (auto* sound : { &sound1, &sound2, &sound3, &sound4, &holdSound })
        if (sound->getPlugin().name.isNotEmpty())
            sounds->addChildElement (sound->createXml (name_, inlineViState).release());

    xml->createNewChildElement ("mixerstate")->addTextElement (PatchXmlText::blockText (getMixerState()));

    if (vgrSound.getPlugin().name.isNotEmpty())
    {
        auto* vgr = xml->createNewChildElement ("vgrsound");
        vgr->setAttribute ("mySoundId", static_cast<int> (vgrSound.getSlot()));
        vgr->addChildElement (vgrSound.createViXml (inlineViState).release());
    }

    xml->setAttribute ("displayedName", displayedName_);
    xml->setAttribute ("slotNumber", slotNumber_);

    // Taken last, so that the deep copy holds every attribute and child added above. This is the
    // copy restoreState() goes back to. Without inlineViState it carries no plug-in states, as
    // those are then in the state files.
    if (markAsSaved)
    {
        savedState_ = std::make_unique<juce::XmlElement> (*xml);
        setSavedMixerState (getMixerState());
    }

    return xml;
}

// Reads the document over the patch's present contents. Missing times, melody, sounds or mixer
// state leave the present ones in place, while a missing bend range, tempo or slot number gets a
// fixed fallback. False is returned only for an element with another tag.
bool Patch::loadFromXml (const juce::XmlElement& xml, bool fromStore)
{
    // The previous value is remembered because loads may nest: an inner call must not clear the
    // flag while the outer load is still running. Both exits put back the value found here.
    const auto wasLoading = loading_.exchange (true);

    // Checked before any member is written, so a refused element leaves the patch as it was.
    if (! xml.getTagName().equalsIgnoreCase ("patch"))
    {
        loading_ = wasLoading;
        return false;
    }

    const auto patchName = xml.getStringAttribute ("name");
    name_ = patchName;
    formatVersion_ = numberAttribute (xml, "formatversion");

    if (const auto text = xml.getStringAttribute ("createTime"); text.isNotEmpty())
        createTime_ = PatchXmlText::readTime (text);

    if (const auto text = xml.getStringAttribute ("modTime"); text.isNotEmpty())
        modTime_ = PatchXmlText::readTime (text);

    for (auto* value : std::initializer_list<RemoteInt*> { &holdMode, &splitLow, &splitHigh, &arpeggioMode, &arpeggioSpeed,
                                                           &arpeggioLength, &pickSensitivity, &polyForPatch })
        value->setFromHardwareValue (numberAttribute (xml, value->getName()), false);

    // Read apart from the values above because it has a fallback of its own: a document without
    // the attribute gives 12.
    bendRangeForPatch.setFromHardwareValue (numberAttribute (xml, "bendRangeForPatch", kMissingBendRange), false);
    factoryPatch_ = numberAttribute (xml, "factoryPatch") != 0;

    infoText_ = auditionText (patchName);

    patchTempoEnabled.setFromHardwareValue (numberAttribute (xml, "tapTempoEnabled"), false);
    patchTempo.setFromHardwareValue (numberAttribute (xml, "patchTempo", kMissingTempo), false);

    if (const auto* melody = firstChild (xml, "melody"))
    {
        // The length comes from the document, so it is forced into 0 to kMaxMelodyLength before
        // the text is read: a "melodyLen" of -3 becomes 0.
        const auto length = juce::jlimit (0, kMaxMelodyLength, numberAttribute (*melody, "melodyLen"));
        const auto* text = melody->getFirstChildElement();
        melody_ = PatchXmlText::readMelody (text != nullptr ? text->getAllSubText() : juce::String(), length);
    }

    setName (patchName);

    if (const auto* sounds = firstChild (xml, "sounds"))
    {
        for (const auto* element : sounds->getChildIterator())
        {
            // Text between the sound elements carries no id and would otherwise be taken for the
            // hold sound.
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

        // Decoding goes into a local block, so text that cannot be read leaves the old mixer state
        // in place. The lock covers only the swap, and the old bytes are freed after it has been
        // released.
        if (PatchXmlText::readBlockText (PatchXmlText::textOf (*mixer), state))
        {
            const juce::ScopedLock sl (mixerLock_);
            mixerState_.swapWith (state);
        }
    }

    // The guitar-processing slot stays slot 5 whatever the document's id says: any other number
    // would rename its state file or name no slot at all.
    if (const auto* vgr = firstChild (xml, "vgrsound"))
        vgrSound.loadViFromXml (firstChild (*vgr, "vi"), fromStore, false);

    displayedName_ = xml.getStringAttribute ("displayedName");
    // A document without the attribute gives -1, which stays distinct from an explicit slot 0.
    slotNumber_ = numberAttribute (xml, "slotNumber", -1);

    // Only a load from the store sets a new point to go back to. restoreState() passes false,
    // since it reads savedState_ itself and that copy has to stay as it is.
    if (fromStore)
    {
        savedState_ = std::make_unique<juce::XmlElement> (xml);
        setSavedMixerState (getMixerState());
    }

    loading_ = wasLoading;
    return true;
}

//==============================================================================
void Patch::restoreState()
{
    // A patch that was never marked as saved nor loaded from the store has nothing to go back to,
    // and keeps its unsaved changes.
    if (savedState_ == nullptr)
        return;

    loadFromXml (*savedState_, false);

    // Covers the slots that have no element in the saved copy. It also empties every state in
    // memory, including any the load has just put there, so that the next read goes to the state
    // file.
    for (auto* instrument : getInstruments())
        instrument->restoreViState();

    // Done last, so that a change mark set during the steps above is cleared as well.
    clearUnsavedChanges();
}
