#pragma once

#include <gtest/gtest.h>

#include "audio/PatchSwitcher.h"
#include "library/PatchPersistence.h"
#include "patch/Patch.h"
#include "play/FootSwitchChannel.h"
#include "play/PlayModel.h"
#include "sim/SimPeer.h"
#include "support/MessageLoop.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    /** The status texts the model has shown so far, from its communication log. */
    inline juce::StringArray statusTextsOf (PlayModel& model)
    {
        juce::StringArray texts;

        for (const auto& line : model.getComLog())
            if (! line.contains (" >") && ! line.contains (" <"))
                texts.add (line.fromFirstOccurrenceOf (": ", false, false));

        return texts;
    }

    /** The play model as the processor core builds it, over settings in a temporary folder, a fresh
        patch library whose hardware list holds "Hw 0" to "Hw 239", a command channel to the
        simulated receiver and controller, a foot-switch input, and a patch switcher of
        `kCacheSlots` real slots mirrored by the play model's cache. The model is the library's
        current client, so its selections reach the controller's edit buffer. */
    struct PlayModelRig
    {
        static constexpr int kCacheSlots = 3;

        PlayModelRig()
        {
            rig.context.appSettings = &appSettings;
            rig.context.footSwitchChannel = &footSwitch;
            rig.context.guitarStatus = &rig.status;
            rig.context.commandChannel = &rig.channel;
            rig.onSysEx = [this] (const juce::MidiMessage& m) { model().receiveSysex (m); };

            auto& library = this->library();

            for (int n = 0; n < kNumHardwarePatches; ++n)
                addPatch ("Hw " + juce::String (n), n);

            library.getStompelList().updateBaseArray();

            model().commandChannel_ = &rig.channel;
            model().guitarStatus_ = &rig.status;
            model().footSwitchChannel_ = &footSwitch;
            model().comLogEnabled_ = true;
            setCacheSize (kCacheSlots);
        }

        ~PlayModelRig()
        {
            model().patchSwitcher_ = nullptr;
        }

        PlayModel& model()                      { return rig.context.playModel; }
        PatchPersistence& library()             { return *PatchPersistence::getInstance(); }
        kvsim::SimPatchTable& table()           { return peer->controller().patches(); }
        static Patch& hw (int n)                { return *PatchPersistence::getInstance()->getHardwarePatchAtIndex (n); }

        /** A master patch of that name, in slot `hardwareSlot` of the hardware list unless -1. */
        Patch& addPatch (const juce::String& name, int hardwareSlot = -1)
        {
            auto patch = std::make_unique<Patch>();
            patch->setName (name);
            auto& stored = *patch;

            if (hardwareSlot >= 0)
            {
                patch->setSlotNumber (hardwareSlot);
                library().getStompelList().setPatchInSlot (name, hardwareSlot, true);
            }

            library().getMasterPatches().addPatch (patch);
            return stored;
        }

        void setCacheSize (int slots)
        {
            switcher.setNumberOfPatches (slots);
            model().cacheSize_ = slots;
            model().patchCache_.clearQuick();
            model().patchCache_.insertMultiple (0, nullptr, slots);
            model().patchSwitcher_ = &switcher;
        }

        /** The controller behind a ready receiver, heard, so that every message waits for its
            answer. */
        void connect()
        {
            peer = kvsim::readyPeer (rig.devices);
            ASSERT_TRUE (rig.open());

            // The second traffic stamps the time the watchdog measures from (see PatchTransferRig).
            for (int i = 0; i < 2; ++i)
            {
                peer->sendActiveSense();
                rig.pump();
            }
            ASSERT_TRUE (rig.status.isEncoderConnected());
        }

        /** Until the channel's queue is empty, the play model's refresh pass has run and a master
            list save under way in steps has stored the list. */
        bool settle()
        {
            return rig.pumpUntil ([this] { return rig.channel.getQueueSize() == 0 && ! model().isUpdatePending()
                                                  && ! library().isSavingMasterList(); });
        }

        juce::StringArray statusTexts()     { return statusTextsOf (model()); }

        KvSettingsFile& userSettings()          { return *appSettings.appProperties->getUserSettings(); }

        TemporarySettings settings;
        AppSettings& appSettings = settings.start();
        struct Fresh { Fresh() { PatchPersistence::deleteInstance(); } } fresh;
        ManualClock clock;      // frozen: the link watchdog never drops the controller
        FootSwitchChannel footSwitch { nullptr };
        ReceiverLinkRig rig;
        PatchSwitcher switcher { &rig.context };
        std::unique_ptr<kvsim::SimPeer> peer;
    };
}
