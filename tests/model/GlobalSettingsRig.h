#pragma once

#include <memory>
#include <vector>

#include "link/KvMessage.h"
#include "link/SysControlParameterMap.h"
#include "model/AppSettings.h"
#include "model/GlobalSettings.h"
#include "sim/SimReceiver.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"

namespace kvtest
{
    /** Settings folders of their own for one test (the tests run in parallel processes). */
    struct TemporarySettingsRoots
    {
        TemporarySettingsRoots()
        {
            root.createDirectory();
            AppSettings::overrideRoots ({ root.getChildFile ("config"), root.getChildFile ("etc-xdg"), root.getChildFile ("share") });
        }

        ~TemporarySettingsRoots()
        {
            AppSettings::clearRootsOverride();
            root.deleteRecursively();
        }

        const juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                    .getChildFile ("kv-globals-test-" + juce::Uuid().toString());
    };

    /** The global settings wired as the processor core wires them: bound to a command channel over
        a simulated receiver, storing into user settings in a temporary folder, and fed the
        controller's reports by the rig's pump. */
    struct GlobalSettingsRig
    {
        explicit GlobalSettingsRig (const juce::String& controlPort = kvsim::kOriginalControlPort)
            : receiver (link.devices, controlPort)
        {
            link.context.appSettings = appSettings.get();
            link.context.globalSettings = &settings;
            link.onPair = [this] (int number, int value, bool acknowledged) { settings.handleGlobalReport (number, value, acknowledged); };
            link.onDevPair = [this] (int number, int value, bool acknowledged) { settings.handleDevParameterReport (number, value, acknowledged); };
            receiver.plugIn();
        }

        juce::PropertiesFile& userSettings()    { return *appSettings->appProperties->getUserSettings(); }

        std::unique_ptr<juce::XmlElement> storedElement()  { return userSettings().getXmlValue ("globalSettings"); }

        /** Opens the link; the receiver's traffic links the controller. */
        bool linkController()
        {
            if (! link.open())
                return false;

            receiver.send (juce::MidiMessage (0xFE));
            link.pump();
            return link.status.isEncoderConnected();
        }

        /** The controller parameter pairs the program sent, oldest first. */
        std::vector<SysControlParameterMap::Pair> pairsSent() const
        {
            std::vector<SysControlParameterMap::Pair> pairs;
            const auto sent = receiver.received();

            for (size_t i = 0; i + 1 < sent.size(); ++i)
                if (sent[i].isControllerOfType (SysControlMessage::kHighController)
                    && sent[i + 1].isControllerOfType (SysControlMessage::kLowController))
                    pairs.push_back ({ sent[i].getControllerValue(), sent[i + 1].getControllerValue() });

            return pairs;
        }

        TemporarySettingsRoots roots;
        AppSettings::Ptr appSettings { AppSettings::getInstance() };
        ReceiverLinkRig link;
        kvsim::SimReceiver receiver;
        GlobalSettings settings { &link.context };
    };

    /** Counts the change messages of one broadcaster, delivered on the message thread. */
    struct ChangeCounter : juce::ChangeListener
    {
        explicit ChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b)   { broadcaster.addChangeListener (this); }
        ~ChangeCounter() override                                               { broadcaster.removeChangeListener (this); }

        void changeListenerCallback (juce::ChangeBroadcaster*) override          { ++count; }

        juce::ChangeBroadcaster& broadcaster;
        int count = 0;
    };
}
