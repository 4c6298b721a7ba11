#include "support/UpdaterRig.h"

#include <juce_cryptography/juce_cryptography.h>

#include "support/MessageLoop.h"
#include "support/Timers.h"

namespace kvtest
{
    int RecordingUpdateUi::showDialog (const FirmwareUpdateDialog& dialog, std::shared_ptr<const double> value,
                                       std::function<void (int)> onResult)
    {
        progress = std::move (value);
        dialogs[++lastId_] = { dialog, std::move (onResult), true };
        return lastId_;
    }

    void RecordingUpdateUi::closeDialog (int id)
    {
        if (auto found = dialogs.find (id); found != dialogs.end() && found->second.open)
        {
            found->second.open = false;
            found->second.onResult (0);
        }
    }

    juce::StringArray RecordingUpdateUi::openMessages() const
    {
        juce::StringArray messages;

        for (auto& [id, shown] : dialogs)
            if (shown.open)
                messages.add (shown.dialog.message);

        return messages;
    }

    const FirmwareUpdateDialog& RecordingUpdateUi::top() const
    {
        static const FirmwareUpdateDialog none;

        for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
            if (it->second.open)
                return it->second.dialog;

        ADD_FAILURE() << "no dialog is open";
        return none;
    }

    void RecordingUpdateUi::press (const juce::String& buttonText)
    {
        for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
        {
            auto& shown = it->second;

            if (! shown.open)
                continue;

            for (auto& button : shown.dialog.buttons)
            {
                if (button.text == buttonText)
                {
                    shown.open = false;
                    shown.onResult (button.result);
                    return;
                }
            }
        }

        ADD_FAILURE() << "no open dialog has the button \"" << buttonText << "\"";
    }

    juce::StringArray messagesOf (const RecordingUpdateUi& ui)
    {
        juce::StringArray messages;

        for (auto& [id, shown] : ui.dialogs)
            messages.add (shown.dialog.message);

        return messages;
    }

    //==============================================================================
    void TestFirmwareImages::add (int resource, size_t size, bool correctDigest)
    {
        const auto bytes = kvsim::firmwareWire::syntheticImage (size);
        juce::MemoryBlock data (bytes.data(), bytes.size());
        auto altered = data;

        if (! correctDigest)
            static_cast<char*> (altered.getData())[0] ^= 1;

        files_[resource] = { resource, data, juce::MD5 (altered).toHexString() + "  image.bin\n" };
        reload();
    }

    void TestFirmwareImages::remove (int resource)
    {
        files_.erase (resource);
        reload();
    }

    void TestFirmwareImages::corruptAfterLoading (int resource)
    {
        // Memory gone bad between the check at loading and the update: only the check before
        // sending can still tell.
        if (auto* image = const_cast<FirmwareImage*> (loaded_.findImage (resource)))
            static_cast<char*> (image->data.getData())[0] ^= 1;
    }

    void TestFirmwareImages::reload()
    {
        std::vector<FirmwareImageSet::File> files;

        for (auto& [resource, file] : files_)
            files.push_back (file);

        loaded_.load (files);
    }

    std::unique_ptr<TestFirmwareImages> TestFirmwareImages::complete()
    {
        auto images = std::make_unique<TestFirmwareImages>();

        for (auto [resource, size] : { std::pair { 0, 11'052 }, { 1, 49'696 }, { 2, 66'884 },
                                       { 3, 17'904 }, { 4, 33'136 }, { 5, 7'023 } })
            images->add (resource, static_cast<size_t> (size));

        return images;
    }

    //==============================================================================
    UpdaterRig::UpdaterRig (const kvsim::RigProfile& profile)
        : fw (profile)
    {
        auto& context = fw.link.context;
        context.firmwareComm = &fw.engine;
        context.globalSettings = &settings;
        context.appSettings = appSettings;

        auto& model = playModel();
        model.comLogEnabled_ = false;
        model.firmwareUpdateUi_ = &ui;
        model.firmwareImages_ = images.get();
        model.setClipboard (clipboard);
        model.guitarStatus_ = &fw.link.status;
        model.commandChannel_ = &fw.link.channel;
        fw.peer.setRebootMs (-1);

        // The traffic that brought the link up started its watchdog; this is the traffic it
        // counts from, which the standing clock keeps recent.
        fw.hear();

        // The controller's reports the processor core would dispatch: here only the battery,
        // taken as the core takes it, when it answers a question.
        fw.link.onPair = [this] (int number, int value, bool acknowledged)
        {
            if (number == SysControlParameterMap::BATTERY_VOLTAGE && acknowledged)
                status().setBatteryFromReport (SysControlParameterMap::batteryPercent (value));
        };
    }

    UpdaterRig::~UpdaterRig()
    {
        playModel().firmwareUpdater_.reset();
        fw.link.onPair = nullptr;
    }

    void UpdaterRig::setVersions (int receiver, int controller)
    {
        if (receiver > 0)
            status().rxVersionNumber.setFromHardwareValue (receiver);

        if (controller > 0)
            status().txVersionNumber.setFromHardwareValue (controller);
    }

    ::testing::AssertionResult UpdaterRig::fireUpdaterTimer (int intervalMs)
    {
        auto fired = fireTimer (updater(), intervalMs);

        if (! fired)
            return fired << " (the updater, in " << stateName() << ")";

        flush();
        return fired;
    }

    void UpdaterRig::runToTheEnd (int maxSteps)
    {
        for (int pass = 0; pass < maxSteps; ++pass)
        {
            // The receiver's active sense keeps coming, as it does on a real link (heard once its
            // ports are marked open). What hearing it sets off runs before a wait is cut short: on
            // the wire it happens long before any of the engine's waits is over.
            fw.hear();
            flush();
            fw.hear();
            flush();

            if (! engine().isBusy() && engine().getClient() == nullptr)
                return;

            if (! engine().isTimerRunning())
                continue;

            // A rebooting receiver is back by the time the engine's wait for its reboot is over
            // (not before: the engine settles, closes and reopens its ports first).
            const auto waitingFor = engine().getUpdateState();

            if (! peer().isPlugged() && (waitingFor == eUpdateResetSent || waitingFor == eUpdateRebooting))
                peer().comeBack();

            engine().timerCallback();
        }

        ADD_FAILURE() << "the run did not end; the engine is in step " << engine().getUpdateState();
    }

    //==============================================================================
    StompelUpdaterRig::StompelUpdaterRig()
    {
        fw.stompelRig.context.firmwareComm = &fw.engine;
        fw.stompelRig.playModel().firmwareUpdating_ = false;
    }

    StompelUpdaterRig::~StompelUpdaterRig()
    {
        updater.reset();
    }

    void StompelUpdaterRig::start()
    {
        gUpdateString = "Update";
        gUpdatingString = "Updating";
        updater = std::make_unique<FirmwareUpdater> (&fw.stompelRig.context, &ui, *images);
        updater->attach (fw.stompelRig.processor.get());
        updater->restart();
        flush();
    }
}
