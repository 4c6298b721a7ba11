#pragma once

#include <functional>

#include <memory>

#include "library/PatchPersistence.h"
#include "link/IProgressAlert.h"
#include "patch/Patch.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsFile.h"
#include "sim/SimPeer.h"
#include "support/MessageLoop.h"
#include "support/PatchTestData.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    /** How many lines of the play model's communication log end with the text. */
    inline int comLogCount (PlayModel& model, const juce::String& text)
    {
        int count = 0;

        for (auto& line : model.getComLog())
            if (line.endsWith (": " + text))
                ++count;

        return count;
    }

    /** A factory reset's upload starts 300 ms after the reset by itself, which a busy machine may
        let happen before a test fires the timer. */
    inline bool uploadStartedByItself (PlayModel& model)
    {
        return comLogCount (model, "PlayModel::timerCallback(eUploadTimer) started upload") > 0;
    }

    /** The play model over the link to a simulated receiver and controller, wired as the processor
        core wires it: follow-up commands go to the play model's queue and run in its refresh pass,
        checksum reports reach patchesChecksum_, records reach receiveSysex. The hardware list holds
        240 patches "Hw 0" to "Hw 239". The clock stands still unless a test moves it, so the link
        watchdog never drops the controller by itself. Message thread.
    */
    struct PatchTransferRig
    {
        /** The context as far as the transfers use it; status texts are kept and logged. */
        struct Context : RigContext
        {
            PlayModel* getPlayModel() override                          { return &model; }
            bool receiverAndControllerBothValidAndReady() override      { return ready; }
            void setStatusMessage (juce::String text) override          { statusTexts.add (text); RigContext::setStatusMessage (text); }

            PlayModel model { this };
            bool ready = false;
            juce::StringArray statusTexts;
        };

        /** The alert as a window would show it: what was shown, the progress, the messages. */
        struct RecordingAlert : IProgressAlert
        {
            void showAlert (const juce::String& title, const juce::String& message, const juce::String& buttonText,
                            const juce::String& command, juce::Colour, int maximum) override
            {
                shown.add (title + " | " + message + " | " + buttonText + " | " + command + " | " + juce::String (maximum));
                showing = true;
            }

            void setAlertProgress (int progress) override                   { progresses.add (progress); }
            void setAlertWindowMessage (const juce::String& message) override { messages.add (message); }
            void closeAlert() override
            {
                showing = false;

                if (onClose != nullptr)
                    onClose();
            }

            /** The button: the alert goes, its command reaches the play model's next refresh pass. */
            void press (const juce::String& command, PlayModel& model)
            {
                showing = false;
                model.enqueueKvCommand (command, {});
                model.handleTimedRefresh();
            }

            juce::StringArray shown, messages;
            juce::Array<int> progresses;
            bool showing = false;
            std::function<void()> onClose;
        };

        /** The processor core as the command channel's owner: follow-ups go to the play model. */
        struct ForwardingClient : RigClient
        {
            ForwardingClient (GuitarStatus& s, PlayModel& m, juce::StringArray& seen) : RigClient (s), model (m), forwarded (seen) {}

            void enqueueKvCommand (juce::String command, juce::String argument) override
            {
                forwarded.add (command + " " + argument);
                model.enqueueKvCommand (command, argument);
                model.triggerAsyncUpdate();
            }

            PlayModel& model;
            juce::StringArray& forwarded;
        };

        struct FreshLibrary
        {
            FreshLibrary()  { PatchPersistence::deleteInstance(); }
            ~FreshLibrary() { PatchPersistence::deleteInstance(); }
        };

        PatchTransferRig()
        {
            context.appSettings = &settings.start();
            context.setProgressAlert (&alert);
            model().comLogEnabled_ = true;
            model().commandChannel_ = &rig.channel;
            model().guitarStatus_ = &rig.status;
            rig.context.guitarStatus = &rig.status;
            rig.channel.setClient (&client);
            rig.onSysEx = [this] (const juce::MidiMessage& m) { model().receiveSysex (m); };
            rig.onPair = [this] (int number, int value, bool) { model().storePatchesChecksumReport (number, value); };

            fillHardwareList();
        }

        ~PatchTransferRig()
        {
            rig.channel.setClient (nullptr);
        }

        PlayModel& model()                      { return context.model; }
        KvSettingsFile& userSettings()          { return *AppSettings::userSettingsOf (&context); }
        kvsim::SimPatchTable& table()           { return peer->controller().patches(); }
        static Patch& hw (int n)                { return *PatchPersistence::getInstance()->getHardwarePatchAtIndex (n); }

        /** The receiver is heard and the controller linked, so that every message waits for its
            acknowledgement; the guitar status knows both firmware versions. */
        void connect (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration())
        {
            peer = kvsim::readyPeer (rig.devices, profile);
            rig.open();

            // The first traffic links the controller, the second stamps the time the watchdog
            // measures from; with the clock standing still it then never drops the link.
            for (int i = 0; i < 2; ++i)
            {
                peer->sendActiveSense();
                rig.pump();
            }
            rig.status.txVersionNumber.setFromHardwareValue (profile.controller.softwareVersion());
            rig.status.rxVersionNumber.setFromHardwareValue (profile.receiver.softwareVersion());
        }

        /** Until the channel's queue is empty and the play model's refresh pass has run. The limit
            is generous: a factory reset takes seconds in the sanitizer builds. */
        bool settle (int timeoutMs = 30000)
        {
            return rig.pumpUntil ([this] { return rig.channel.getQueueSize() == 0 && ! model().isUpdatePending(); }, timeoutMs);
        }

        /** The acknowledgement wait runs out now, as its timer would fire. */
        void expireWait()
        {
            clock.advance (CommandChannel::kAckTimeoutMs);
            rig.channel.timerCallback (eAckTimeoutTimer);
            rig.pump();
            dispatchPending();
        }

        int logCount (const juce::String& text)  { return comLogCount (model(), text); }

        bool logHas (const juce::String& text)  { return logCount (text) > 0; }

        FreshLibrary fresh;
        TemporarySettings settings;
        ManualClock clock;
        ReceiverLinkRig rig;
        RecordingAlert alert;
        Context context;
        juce::StringArray forwarded;
        ForwardingClient client { rig.status, context.model, forwarded };
        std::unique_ptr<kvsim::SimPeer> peer;
    };
}
