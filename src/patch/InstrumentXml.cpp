// The XML form of the plug-in slots: a slot's "vi" element with its state, and a sound's "sound"
// element (a plug-in reference, "pluginRef", is Plugin's).

#include "patch/Sound.h"

#include "base/KvLogger.h"
#include "base/PatchXmlText.h"
#include "patch/KvPropertyType.h"
#include "settings/AppSettings.h"

namespace
{
    using PatchXmlText::firstChild;
    using PatchXmlText::numberAttribute;

    /** The names the writers use, made into identifiers once (see PatchXmlText::identifiersOf). */
    struct SlotIds
    {
        const juce::Identifier vi { "vi" }, viState { "vistate" }, sound { "sound" }, soundId { "mySoundId" },
                               volumeUI { "volumeUI" }, reverbUI { "reverbUI" }, volumeSendUI { "volumeSendUI" },
                               reverbSendUI { "reverbSendUI" };
    };

    const SlotIds& ids()
    {
        static const SlotIds names;
        return names;
    }
}

//==============================================================================
bool Instrument::writeStateFile (const juce::MemoryBlock& state) const
{
    // A store that only reads writes no state file either: the caller keeps the state in memory.
    if (const auto* settings = AppSettings::getInstanceWithoutCreating(); settings != nullptr && settings->isOnlyReading())
        return false;

    // Through the settings' writer: a disk that does not answer holds the caller only so long.
    const auto written = AppSettings::writePluginStateFile (getViStateName(), state);

    // The caller keeps the state in memory then.
    if (written.failed())
        KvLogger::writeToLog ("Instrument::writeStateFile() " + written.getErrorMessage());

    return written.wasOk();
}

std::unique_ptr<juce::XmlElement> Instrument::createViXml (bool inlineViState)
{
    auto vi = std::make_unique<juce::XmlElement> (ids().vi);
    vi->addChildElement (plugin_.createXml().release());

    if (inlineViState)
    {
        PatchXmlText::addText (*PatchXmlText::addChild (*vi, ids().viState), PatchXmlText::blockText (getViState()));
    }
    else if (plugin_.name.isEmpty())
    {
        AppSettings::deletePluginStateFile (getViStateName());
    }
    else if (viState_.getSize() > 0 && writeStateFile (viState_))
    {
        // From now on the state is read from its file.
        viState_.reset();
    }

    return vi;
}

void Instrument::loadViFromXml (const juce::XmlElement* vi, bool fromStore, bool asInstrument)
{
    plugin_ = Plugin();

    if (vi != nullptr)
    {
        if (const auto* reference = firstChild (*vi, "pluginRef"))
        {
            plugin_.loadFromXml (*reference);
            plugin_.isInstrument = plugin_.isInstrument || asInstrument;
        }
        else if (const auto* description = firstChild (*vi, "PLUGIN"))
        {
            plugin_.loadFromXml (*description);
            plugin_.fileOrIdentifier = {};
            plugin_.isInstrument = plugin_.isInstrument || asInstrument;
        }

        juce::MemoryBlock state;

        if (const auto* stateXml = firstChild (*vi, "vistate");
            stateXml != nullptr && PatchXmlText::readBlockText (PatchXmlText::textOf (*stateXml), state) && state.getSize() > 0)
        {
            if (fromStore && writeStateFile (state))
                viState_.reset();
            else
                setViState (&state);
        }
    }

    initialPlugin_ = plugin_;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> Sound::createXml (const juce::String&, bool inlineViState)
{
    const auto volumeNumber = volume.getHardwareValue();
    const auto reverbNumber = reverb.getHardwareValue();

    const auto& id = ids();
    auto xml = std::make_unique<juce::XmlElement> (id.sound);
    xml->setAttribute (id.soundId, PatchXmlText::numberText (static_cast<int> (getSlot())));

    const std::array<const RemoteInt*, 9> values { &programNumber, &midiMSB, &midiLSB, &quantMode, &transpose, &volume,
                                                   &dynamicSensitivity, &dynamicOffset, &reverb };
    static const auto valueIds = PatchXmlText::identifiersOf (values);

    for (size_t i = 0; i < values.size(); ++i)
        xml->setAttribute (valueIds[i], PatchXmlText::numberText (values[i]->getHardwareValue()));

    xml->setAttribute (id.volumeUI, PatchXmlText::numberText (juce::jmax (0, volumeNumber - 1)));
    xml->setAttribute (id.reverbUI, PatchXmlText::numberText (juce::jmax (0, reverbNumber - 1)));
    xml->setAttribute (id.volumeSendUI, PatchXmlText::numberText (volumeNumber != 0 ? 1 : 0));
    xml->setAttribute (id.reverbSendUI, PatchXmlText::numberText (reverbNumber != 0 ? 1 : 0));

    xml->addChildElement (createViXml (inlineViState).release());
    return xml;
}

void Sound::loadFromXml (const juce::String& patchName, const juce::XmlElement& xml, bool fromStore)
{
    const auto wasLoading = loading_.exchange (true);
    setOwnerName (patchName);

    for (auto* value : std::initializer_list<RemoteInt*> { &programNumber, &midiMSB, &midiLSB, &quantMode, &transpose,
                                                           &volume, &dynamicSensitivity, &dynamicOffset, &reverb })
        value->setFromHardwareValue (numberAttribute (xml, value->getName()), false);

    const auto volumeNumber = numberAttribute (xml, "volume");
    const auto reverbNumber = numberAttribute (xml, "reverb");

    // One below the hardware value, never below 0; compared first, so the lowest int cannot wrap.
    const auto belowOrZero = [] (int number) { return number > 0 ? number - 1 : 0; };
    volumeUI.setFromHardwareValue (numberAttribute (xml, "volumeUI", belowOrZero (volumeNumber)), false);
    reverbUI.setFromHardwareValue (numberAttribute (xml, "reverbUI", belowOrZero (reverbNumber)), false);
    volumeSendUI.setFromHardwareValue (volumeNumber > 0 ? 1 : 0, false);
    reverbSendUI.setFromHardwareValue (reverbNumber > 0 ? 1 : 0, false);

    loadViFromXml (firstChild (xml, "vi"), fromStore, true);

    // A sound that a software plug-in plays is silent on the controller.
    if (! isHardSynthSound())
        volume.setFromHardwareValue (0, false);

    loading_ = wasLoading;
}
