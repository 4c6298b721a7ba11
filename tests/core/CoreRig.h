/*
 * Prepares what a gtest fixture needs to run a processor core against simulated hardware.
 * Construction sets up settings and devices but neither core nor receiver, so a test calls build()
 * and plugReceiver() itself. The accessors dereference without a check: status() needs build()
 * first, and pairsReceived() needs plugReceiver().
 */
#pragma once

#include <gtest/gtest.h>

#include "core/KvAudioProcessor.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "sim/SimPeer.h"
#include "sim/SimStompel.h"
#include "sim/SimUsbDevices.h"
#include "support/InstanceLockHolder.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    inline const juce::String kRigFootSwitchPort { "Foot Switch" };

    /** The processor core over settings in a temporary folder, a fresh patch library, the
        simulated receiver with its controller, the foot controller and the USB bus, and
        single-instance locks of this test process alone. */
    struct CoreRig : ::testing::Test
    {
        CoreRig()
        {
            PatchPersistence::deleteInstance();
            stompel.plugIn();
            devices.addInput (kRigFootSwitchPort);
            userSettings().setValue ("footSwitch", kRigFootSwitchPort);
        }

        ~CoreRig() override
        {
            /* The core goes first, while the patch library and lock files still exist; left to
               member destruction, it would outlive the steps below. */
            core.reset();
            PatchPersistence::deleteInstance();

            for (const auto& w : { word, stompelWord })
                lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
        }

        KvAudioProcessor& build()
        {
            /* The new core is constructed before the old one is released, so a second call needs
               core.reset() first, or two cores briefly share the same lock words. */
            core = std::make_unique<KvAudioProcessor> (nullptr, word, stompelWord);
            return *core;
        }

        void plugReceiver (const juce::String& port = kvsim::kOriginalControlPort)
        {
            peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (port));
        }

        KvSettingsFile& userSettings()      { return *appSettings.appProperties->getUserSettings(); }
        GuitarStatus& status()              { return *core->getGuitarStatus(); }

        /** The parameter pairs the receiver got, as number = value. */
        std::vector<std::pair<int, int>> pairsReceived() const
        {
            std::vector<std::pair<int, int>> pairs;

            for (const auto& p : peer->pairsReceived())
                pairs.emplace_back (p.number, p.value);

            return pairs;
        }

        TemporarySettings settings;
        /* Initialised from settings, so it must stay declared after it, as stompel must after
           devices; core stays last so that it is destroyed first. */
        AppSettings& appSettings = settings.start();
        ManualClock clock;
        kvsim::SimMidiDevices devices;
        kvsim::SimUsbDevices usb;
        kvsim::SimStompel stompel { devices };
        std::unique_ptr<kvsim::SimPeer> peer;
        const juce::String word = uniqueApplicationWord() + "Core";
        const juce::String stompelWord = uniqueApplicationWord() + "CoreStompel";
        std::unique_ptr<KvAudioProcessor> core;
    };
}
