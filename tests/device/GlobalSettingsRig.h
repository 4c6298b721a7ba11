#pragma once

#include "support/ModelTestHelpers.h"

#include <memory>
#include <vector>

#include "device/GlobalSettings.h"
#include "link/KvMessage.h"
#include "link/SysControlParameterMap.h"
#include "settings/AppSettings.h"
#include "sim/SimPeer.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    /** The global settings wired as the processor core wires them: bound to a command channel over
        a simulated receiver, storing into user settings in a temporary folder, and fed the
        controller's reports by the rig's pump. */
    struct GlobalSettingsRig
    {
        explicit GlobalSettingsRig (const juce::String& controlPort = kvsim::kOriginalControlPort)
            : receiver (link.devices, kvsim::RigProfile::forPort (controlPort))
        {
            link.context.appSettings = appSettings;
            link.context.globalSettings = &settings;
            link.onPair = [this] (int number, int value, bool acknowledged) { settings.handleGlobalReport (number, value, acknowledged); };
            link.onDevPair = [this] (int number, int value, bool acknowledged) { settings.handleDevParameterReport (number, value, acknowledged); };
            receiver.plugIn();
        }

        KvSettingsFile& userSettings()          { return *appSettings->appProperties->getUserSettings(); }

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

            for (auto& p : receiver.pairsReceived())
                if (p.form == kvsim::SimPeer::Form::sysControl)
                    pairs.push_back ({ p.number, p.value });

            return pairs;
        }

        void clearSent()
        {
            receiver.clearReceived();
            receiver.clearPairsAndRequests();
        }

        TemporarySettings temporarySettings;
        AppSettings* appSettings = &temporarySettings.start();
        ReceiverLinkRig link;
        kvsim::SimPeer receiver;
        GlobalSettings settings { &link.context };
    };
}
