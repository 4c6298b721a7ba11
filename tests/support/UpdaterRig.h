#pragma once

#include <map>

#include "device/GlobalSettings.h"
#include "firmware/FirmwareUpdater.h"
#include "settings/AppSettings.h"
#include "support/FirmwareRig.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    /** The user's side of the update's dialogs: every dialog shown, which are still open, and the
        buttons the test presses. */
    class RecordingUpdateUi : public IFirmwareUpdateUi
    {
    public:
        struct Shown
        {
            FirmwareUpdateDialog dialog;
            std::function<void (int)> onResult;
            bool open = true;
        };

        int showDialog (const FirmwareUpdateDialog& dialog, std::shared_ptr<const double> progress, std::function<void (int)> onResult) override;
        void closeDialog (int id) override;
        void quitApplication() override     { ++quits; }

        /** The messages of the dialogs still open, oldest first. */
        juce::StringArray openMessages() const;

        /** The newest dialog still open; fails the test when there is none. */
        const FirmwareUpdateDialog& top() const;

        /** Presses the button of the newest open dialog that has this text; it closes and reports. */
        void press (const juce::String& buttonText);

        std::map<int, Shown> dialogs;
        int quits = 0;
        std::shared_ptr<const double> progress;         ///< what the last dialog's bar reads

    private:
        int lastId_ = 0;
    };

    class RecordingClipboard : public IClipboard
    {
    public:
        void copyText (const juce::String& text) override   { copies.add (text); }
        juce::StringArray copies;
    };

    /** Synthetic firmware images with their digest files, loaded as the program loads its own. */
    class TestFirmwareImages : public IFirmwareImageSource
    {
    public:
        /** An image of `size` bytes with its own digest, or with the digest of other bytes. The
            images are loaded again (a refused one is said again). */
        void add (int resource, size_t size, bool correctDigest = true);
        void remove (int resource);

        /** The loaded image of `resource` is damaged after its check (one bit flipped). */
        void corruptAfterLoading (int resource);

        const FirmwareImage* findImage (int resource) const override    { return loaded_.findImage (resource); }
        bool isRefused (int resource) const override                    { return loaded_.isRefused (resource); }

        /** All six images, each of the size the maker's has. */
        static std::unique_ptr<TestFirmwareImages> complete();

    private:
        void reload();

        std::map<int, FirmwareImageSet::File> files_;
        FirmwareImageSet loaded_;
    };

    /** The play model's firmware update over the simulated receiver, controller and boot loaders:
        the engine, the guitar status and global settings the initial check reads, the settings
        it reads its log flag from, and the test's dialogs, clipboard and images.

        The program's clock stands still unless the test moves it: a receiver heard once stays
        heard however slowly the test runs (a real one never falls silent for the second after
        which the link is taken for lost), and a wait measured on that clock, such as that for an
        unanswered message, lasts until the test moves the clock on. */
    struct UpdaterRig
    {
        explicit UpdaterRig (const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration());
        ~UpdaterRig();

        /** What the processor core knows of the devices: versions as their identities said. */
        void setVersions (int receiver, int controller);

        void start()                                        { playModel().startFirmwareUpdater(); flush(); }
        void press (const juce::String& button)             { ui.press (button); flush(); }

        /** Pumps, lets the message thread run what is pending, and fires whatever timer the
            engine waits on, with the receiver back on the bus and heard, until the run is over. */
        void runToTheEnd (int maxSteps = 400);

        void flush()                                        { fw.flush(); }

        /** Checks that the updater's timer runs every `intervalMs`, fires it and flushes. */
        ::testing::AssertionResult fireUpdaterTimer (int intervalMs);

        PlayModel& playModel()                              { return fw.link.context.playModel; }
        FirmwareUpdater& updater()                          { return *playModel().firmwareUpdater_; }
        juce::String stateName()                            { return updater().getCurrentState()->name(); }
        FirmwareComm& engine()                              { return fw.engine; }
        GuitarStatus& status()                              { return fw.link.status; }
        kvsim::SimFirmwarePeer& peer()                      { return fw.peer; }

        ManualClock clock;      // first: everything below reads it from the start
        TemporarySettings temporarySettings;
        AppSettings* appSettings = &temporarySettings.start();
        FirmwareRig fw;
        GlobalSettings settings { &fw.link.context };
        RecordingUpdateUi ui;
        RecordingClipboard clipboard;
        std::unique_ptr<TestFirmwareImages> images = TestFirmwareImages::complete();
    };

    /** The updater over the simulated foot controller alone (no receiver, no global settings),
        made and entered as the play model's first start does. */
    struct StompelUpdaterRig
    {
        StompelUpdaterRig();
        ~StompelUpdaterRig();

        void start();
        void press (const juce::String& button)             { ui.press (button); flush(); }
        void flush()                                        { fw.flush(); }

        juce::String stateName()                            { return updater->getCurrentState()->name(); }

        StompelFirmwareRig fw;
        RecordingUpdateUi ui;
        std::unique_ptr<TestFirmwareImages> images = TestFirmwareImages::complete();
        std::unique_ptr<FirmwareUpdater> updater;
    };

    /** Firmware update dialogs' texts, each once, oldest first. */
    juce::StringArray messagesOf (const RecordingUpdateUi& ui);
}
