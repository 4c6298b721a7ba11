#include <gtest/gtest.h>

#include <atomic>

#include <alsa/asoundlib.h>

#include "audio/MainGraph.h"
#include "audio/PluginAudioProcessorGraph.h"
#include "core/AudioModel.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "settings/KvApplicationProperties.h"
#include "settings/KvSettingsFile.h"
#include "sim/SimPeer.h"
#include "sim/SimUsbDevices.h"
#include "support/FakeAudioDevice.h"
#include "support/InstanceLockHolder.h"
#include "support/MessageLoop.h"
#include "support/ModelTestHelpers.h"
#include "support/TemporarySettings.h"
#include "support/Timers.h"

namespace
{
    const juce::String kReceiverPort { "Dorvane Kelvarin Kv Control" };
    const juce::String kOutput { "Fake Output" };

    juce::String deviceSetup (const juce::String& output, const juce::String& rate = "48000", const juce::String& blockSize = "256")
    {
        return "<DEVICESETUP deviceType=\"Fake\" audioOutputDeviceName=\"" + output + "\" audioInputDeviceName=\"\""
               " audioDeviceRate=\"" + rate + "\" audioDeviceBufferSize=\"" + blockSize + "\"/>";
    }

    /** The audio model over temporary settings, the simulated MIDI rig and a fake audio device
        type (the only one the device manager knows), with a clock of the test's for the sleep
        detector. */
    struct AudioModelTest : ::testing::Test
    {
        AudioModelTest()
        {
            PatchPersistence::deleteInstance();
        }

        ~AudioModelTest() override
        {
            model.reset();
            PatchPersistence::deleteInstance();

            for (const auto& w : { word, stompelWord })
                kvtest::lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
        }

        /** Builds the model; `outputs` are the fake type's output devices (none: no audio device).
            A type made anew (as the model does for a type that lists its devices only once)
            becomes `fake`. */
        AudioModel& build (const juce::StringArray& outputs = {},
                           kvtest::FakeAudioDeviceType::Listing listing = kvtest::FakeAudioDeviceType::Listing::live)
        {
            AudioModel::Options options;
            options.applicationWord = word;
            options.stompelApplicationWord = stompelWord;
            options.clock = [this] { return clockMs.load(); };
            options.addDeviceTypes = [this, outputs, listing] (juce::AudioDeviceManager& manager)
            {
                auto type = std::make_unique<kvtest::FakeAudioDeviceType> (outputs, juce::StringArray(), listing);
                fake = type.get();

                for (const auto& name : busyAtStart)
                    fake->setBusy (name, true);

                manager.addAudioDeviceType (std::move (type));
            };
            options.freshDeviceType = [this, listing] (const juce::String& typeName) -> std::unique_ptr<juce::AudioIODeviceType>
            {
                if (typeName != kvtest::FakeAudioDeviceType::kTypeName || listing == kvtest::FakeAudioDeviceType::Listing::live)
                    return {};

                auto type = fake->freshInstance();
                fake = type.get();
                ++freshTypes;
                return type;
            };

            model = std::make_unique<AudioModel> (options);
            return *model;
        }

        KvSettingsFile& userSettings()  { return *appSettings.appProperties->getUserSettings(); }
        KvAudioProcessor& core()        { return *model->getProcessor(); }
        GuitarStatus& status()          { return *core().getGuitarStatus(); }

        bool waitForBlocks (int more)
        {
            const auto target = fake->getBlockCount() + more;
            return kvtest::runUntil ([&] { return fake->getBlockCount() >= target; }, 5000);
        }

        /** The model built over the stored output, listed once, as an interface's type lists it,
            and once its blocks run: whether they do. */
        bool buildPlayingTheStoredOutput()
        {
            userSettings().setValue (AudioModel::kSettingsKey, deviceSetup (kOutput));
            auto& m = build ({ kOutput }, kvtest::FakeAudioDeviceType::Listing::scannedOnce);
            return fake->getOpenDeviceName() == kOutput && waitForBlocks (5)
                && kvtest::runUntil ([&] { return m.areAudioCallbacksRunning(); });
        }

        /** The stored output is open at the stored rate and block size and plays the core: the
            pump and the output check have stopped. */
        void expectTheStoredOutputPlays (AudioModel& m)
        {
            EXPECT_EQ (fake->getOpenDeviceName(), kOutput);
            EXPECT_EQ (fake->getOpenSampleRate(), 48000.0);
            EXPECT_EQ (fake->getOpenBlockSize(), 256);
            EXPECT_TRUE (waitForBlocks (5));
            EXPECT_TRUE (m.isAudioConnected());
            EXPECT_FALSE (m.isTimerRunning (AudioModel::ePumpTimer));
            EXPECT_FALSE (m.isTimerRunning (AudioModel::eOutputCheckTimer));
        }

        kvtest::TemporarySettings settings;
        AppSettings& appSettings = settings.start();
        kvsim::SimMidiDevices devices;
        kvsim::SimUsbDevices usb;
        std::unique_ptr<kvsim::SimPeer> peer;
        std::atomic<juce::int64> clockMs { 1'700'000'000'000 };
        const juce::String word = kvtest::uniqueApplicationWord() + "Audio";
        const juce::String stompelWord = kvtest::uniqueApplicationWord() + "AudioStompel";
        kvtest::FakeAudioDeviceType* fake = nullptr;
        juce::StringArray busyAtStart;      // held by another program when the model starts
        int freshTypes = 0;
        std::unique_ptr<AudioModel> model;
    };
}

//==============================================================================
TEST_F (AudioModelTest, FirstRunStoresTheSetupWithoutAnAudioInputAndSavesItAtOnce)
{
    auto& m = build ({ kOutput });

    EXPECT_TRUE (m.hadNoStoredDeviceSettings());
    EXPECT_EQ (m.getStoredInputDeviceName(), "");
    EXPECT_EQ (m.getStoredOutputDeviceName(), kOutput);

    // Handed to the writer at once, not waiting for the settings file's delayed save: once the
    // start's first selection lets the settings be written.
    ASSERT_TRUE (kvtest::runUntil ([this] { return ! userSettings().isHeld(); }, 5000));
    userSettings().waitForWrites();
    juce::StringPairArray values;
    ASSERT_TRUE (KvSettingsFile::readFile (userSettings().getFile(), values).wasOk());
    const auto stored = KvXml::parse (values[AudioModel::kSettingsKey]);
    ASSERT_NE (stored.element, nullptr);
    EXPECT_TRUE (stored.element->hasTagName ("DEVICESETUP"));
    EXPECT_EQ (stored.element->getStringAttribute ("audioInputDeviceName"), "");
    EXPECT_EQ (stored.element->getStringAttribute ("audioOutputDeviceName"), kOutput);
}

TEST_F (AudioModelTest, AStartWithoutAnOutputStoresNoSetupAndTheNextStartLooksForTheDefaultAgain)
{
    // Nothing stored yet, and a setup naming no output as earlier versions stored it.
    for (const auto& saved : { juce::String(), deviceSetup ({}) })
    {
        SCOPED_TRACE (saved);
        userSettings().setValue (AudioModel::kSettingsKey, saved);
        userSettings().save();

        auto& first = build();
        EXPECT_TRUE (first.hadNoStoredDeviceSettings());
        EXPECT_EQ (first.getStoredOutputDeviceName(), "");
        EXPECT_EQ (userSettings().getValue (AudioModel::kSettingsKey), saved) << "nothing new stored";
        model.reset();
        PatchPersistence::deleteInstance();

        auto& next = build ({ kOutput });
        EXPECT_TRUE (next.hadNoStoredDeviceSettings());
        EXPECT_EQ (fake->getOpenDeviceName(), kOutput);
        EXPECT_EQ (next.getStoredOutputDeviceName(), kOutput);
        EXPECT_TRUE (userSettings().getValue (AudioModel::kSettingsKey).contains ("audioOutputDeviceName=\"" + kOutput + "\""));
        model.reset();
        PatchPersistence::deleteInstance();
    }
}

TEST_F (AudioModelTest, LaterRunsKeepTheSavedSetupAsItIs)
{
    const auto saved = deviceSetup ("Absent Output");
    userSettings().setValue (AudioModel::kSettingsKey, saved);
    userSettings().save();

    auto& m = build ({ kOutput });
    EXPECT_FALSE (m.hadNoStoredDeviceSettings());
    EXPECT_EQ (m.getStoredOutputDeviceName(), "Absent Output");
    EXPECT_TRUE (m.isOutputDeviceMissing());
    EXPECT_TRUE (m.isInputDeviceMissing()) << "no input named counts as missing here";
    EXPECT_EQ (m.getDeviceManager().getCurrentAudioDevice(), nullptr) << "no fallback to the default device";

    model.reset();
    EXPECT_EQ (userSettings().getValue (AudioModel::kSettingsKey), saved);
}

TEST_F (AudioModelTest, WithoutAnOutputThePumpTakesOverAfterTwoSeconds)
{
    auto& m = build();
    ASSERT_EQ (m.getDeviceManager().getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (m.isTimerRunning (AudioModel::ePumpTimer)) << "idle for the first two seconds";
    EXPECT_EQ (m.getPumpBlockSize(), 32);

    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, 2000));
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eOutputCheckTimer));
    EXPECT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer));

    // The manager's setup has neither rate nor block size: 44100 Hz and 512 samples.
    EXPECT_EQ (m.getPumpBlockSize(), 512);
    auto& graph = core().getMainGraph()->getGraph();
    EXPECT_EQ (graph.getSampleRate(), 44100.0);
    EXPECT_EQ (graph.getBlockSize(), 512);

    // Each tick is one block of the hub: it counts down the timer watchdog and takes the pending
    // all-notes-off.
    const auto watchdog = core().getTimerWatchdogBlocks();
    core().setNeedAllNotesOff();
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::ePumpTimer, 20));
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::ePumpTimer, 20));
    EXPECT_EQ (core().getTimerWatchdogBlocks(), watchdog - 2);
    EXPECT_FALSE (core().needsAllNotesOff());
    EXPECT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer)) << "the pump keeps running";
}

TEST_F (AudioModelTest, ThePumpRunsTheHubOnTheMessageLoop)
{
    build();
    core().setNeedAllNotesOff();

    EXPECT_TRUE (kvtest::runUntil ([&] { return ! core().needsAllNotesOff(); }, 6000));
    EXPECT_TRUE (model->isTimerRunning (AudioModel::ePumpTimer));
}

TEST_F (AudioModelTest, ACoreStartedWithoutAUsableOutputIsPumpedWithShortBlocksAndReleasingHandsBackToTheCheck)
{
    auto& m = build();

    // What the core's prepareToPlay and releaseResources report.
    m.audioConnected (true);
    EXPECT_TRUE (m.isAudioConnected());
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eOutputCheckTimer));
    EXPECT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer));
    EXPECT_EQ (m.getPumpBlockSize(), 32);

    const auto watchdog = core().getTimerWatchdogBlocks();
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::ePumpTimer, 20));
    EXPECT_EQ (core().getTimerWatchdogBlocks(), watchdog - 1);

    core().releaseResources();
    EXPECT_FALSE (m.isAudioConnected());
    EXPECT_FALSE (m.isTimerRunning (AudioModel::ePumpTimer));
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, 2000));
    EXPECT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer));
}

TEST_F (AudioModelTest, BlocksStoppingReportsLeadToTheDeviceStateCheckAtOnce)
{
    auto& m = build();

    m.audioPumpStatus (true);
    EXPECT_TRUE (m.areAudioCallbacksRunning());
    EXPECT_FALSE (m.isOutputDeviceMissing());
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eAudioConnectionTimer, AudioModel::kAtOnceMs));
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eAudioConnectionTimer));

    m.audioPumpStatus (false);
    EXPECT_FALSE (m.areAudioCallbacksRunning());
    EXPECT_TRUE (m.isOutputDeviceMissing());
    EXPECT_TRUE (m.isInputDeviceMissing());
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eDeviceStateTimer, AudioModel::kAtOnceMs));
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eDeviceStateTimer));

    // The device state check: the missing tests changed, so the stored setup is applied again
    // and the controller link checked a second later; the settings are announced 2 s later.
    EXPECT_TRUE (m.isTimerRunning (AudioModel::eLinkResetTimer));
    kvtest::ChangeCounter announced { m.deviceSettingsBroadcaster };
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eDeviceNotifyTimer, 2000));
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eDeviceNotifyTimer));
    EXPECT_TRUE (kvtest::runUntil ([&] { return announced.count == 1; }));
}

TEST_F (AudioModelTest, OnTheRunningLoopTheWatchdogReportsTheEndOfBlocks)
{
    auto& m = build ({ kOutput });
    ASSERT_TRUE (waitForBlocks (5));
    ASSERT_TRUE (kvtest::runUntil ([&] { return m.areAudioCallbacksRunning(); }));

    // Gone for good, so that nothing opens it again: only the silent pump's blocks follow.
    fake->vanish (kOutput);
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! m.areAudioCallbacksRunning(); }, 5000));
}

TEST_F (AudioModelTest, TheCoreReportsTheEndOfBlocksWithinTwoWatchdogTicks)
{
    auto& m = build ({ kOutput });
    ASSERT_TRUE (waitForBlocks (5));
    EXPECT_TRUE (kvtest::runUntil ([&] { return m.areAudioCallbacksRunning(); }));

    // The first tick may still find the last block's mark (unless the running loop's own tick
    // took it since); the one after cannot.
    m.getDeviceManager().closeAudioDevice();
    for (int tick = 0; tick < 2 && m.areAudioCallbacksRunning(); ++tick)
        EXPECT_TRUE (kvtest::fireTimer (core(), KvAudioProcessor::eAudioCallbackStoppedTimer, 500));

    EXPECT_FALSE (m.areAudioCallbacksRunning());
    EXPECT_TRUE (m.isTimerRunning (AudioModel::eDeviceStateTimer));
}

//==============================================================================
TEST_F (AudioModelTest, SavedRateAndBlockSizeStandInForASetupThatHasNone)
{
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup ("Absent Output"));
    auto& m = build ({ kOutput });

    EXPECT_EQ (m.getStoredSampleRate(), 48000);
    EXPECT_EQ (m.getStoredBlockSize(), 256);
    EXPECT_EQ (m.getGraph()->getSampleRate(), 48000.0);
    EXPECT_EQ (m.getGraph()->getBlockSize(), 256);
    EXPECT_EQ (m.getGraph()->getTotalNumOutputChannels(), 2);

    // The pump, though, runs at what the manager has: nothing, so the defaults.
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, 2000));
    EXPECT_EQ (m.getPumpBlockSize(), 512);
}

TEST_F (AudioModelTest, TheSavedDevicePlaysTheCoreAndIsSetUpAgainWhenItComesBack)
{
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup (kOutput));
    auto& m = build ({ kOutput });

    ASSERT_EQ (fake->getOpenDeviceName(), kOutput);
    EXPECT_EQ (fake->getOpenSampleRate(), 48000.0);
    EXPECT_EQ (fake->getOpenBlockSize(), 256);
    ASSERT_TRUE (waitForBlocks (5));
    EXPECT_TRUE (kvtest::runUntil ([&] { return m.areAudioCallbacksRunning(); })) << "the core's first block reports";

    // The output check finds the device: no pump.
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, 2000));
    EXPECT_TRUE (m.isAudioConnected());
    EXPECT_FALSE (m.isTimerRunning (AudioModel::ePumpTimer));

    fake->vanish (kOutput);
    ASSERT_TRUE (kvtest::runUntil ([&] { return fake->getOpenDeviceName().isEmpty(); }));
    EXPECT_FALSE (m.isAudioConnected()) << "the core was released";
    EXPECT_TRUE (m.isTimerRunning (AudioModel::eOutputCheckTimer));

    // The core's watchdog reports that blocks stopped; the stored device cannot be applied.
    m.audioPumpStatus (false);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eDeviceStateTimer, AudioModel::kAtOnceMs));
    EXPECT_TRUE (m.isOutputDeviceMissing());
    EXPECT_TRUE (m.isTimerRunning (AudioModel::eLinkResetTimer));
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, 2000));
    EXPECT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer)) << "the pump bridges the gap";

    // Back: the list change re-applies the stored device, rate and block size.
    const auto opens = fake->getOpenCount();
    fake->comeBack (kOutput);
    ASSERT_TRUE (kvtest::runUntil ([&] { return fake->getOpenDeviceName() == kOutput; }));
    EXPECT_GT (fake->getOpenCount(), opens);
    EXPECT_EQ (fake->getOpenSampleRate(), 48000.0);
    EXPECT_EQ (fake->getOpenBlockSize(), 256);
    EXPECT_TRUE (waitForBlocks (5));
    EXPECT_TRUE (m.isAudioConnected());
    EXPECT_FALSE (m.isTimerRunning (AudioModel::ePumpTimer));

    // A second later the controller link is marked lost, so that the link is found again: by the
    // loop's own timer when the waits above took that long (a slow sanitized run).
    if (m.isTimerRunning (AudioModel::eLinkResetTimer))
    {
        ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eLinkResetTimer, 1000));
    }

    EXPECT_FALSE (m.isTimerRunning (AudioModel::eLinkResetTimer));
}

TEST_F (AudioModelTest, AnOutputThatGoesAndComesBackUnannouncedIsTakenBackByTheOutputCheck)
{
    ASSERT_TRUE (buildPlayingTheStoredOutput());
    auto& m = *model;

    // Unplugged: blocks stop, the device cannot be opened again, and the type still lists it
    // and tells nobody. The core's watchdog ends audio; the pump takes over.
    fake->vanish (kOutput);
    ASSERT_TRUE (kvtest::runUntil ([&] { return m.isTimerRunning (AudioModel::ePumpTimer); }, 10000));
    EXPECT_TRUE (fake->getOpenDeviceName().isEmpty());

    // While the stored output is missing, the output check looks again now and then, with a
    // type that lists the devices anew.
    if (m.isTimerRunning (AudioModel::eOutputCheckTimer) && m.getTimerInterval (AudioModel::eOutputCheckTimer) == AudioModel::kOutputCheckMs)
    {
        ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, AudioModel::kOutputCheckMs));
    }

    ASSERT_TRUE (m.isTimerRunning (AudioModel::eOutputCheckTimer));
    EXPECT_EQ (m.getTimerInterval (AudioModel::eOutputCheckTimer), AudioModel::kOutputRetryMs);
    EXPECT_GE (freshTypes, 1);
    EXPECT_FALSE (fake->getDeviceNames (false).contains (kOutput)) << "the new scan misses it";
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, AudioModel::kOutputRetryMs));
    EXPECT_TRUE (fake->getOpenDeviceName().isEmpty());

    // Back, still without a word from the type: the next check takes it at the stored settings.
    const auto opens = fake->getOpenCount();
    fake->comeBack (kOutput);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, AudioModel::kOutputRetryMs));
    EXPECT_GT (fake->getOpenCount(), opens);
    expectTheStoredOutputPlays (m);
}

TEST_F (AudioModelTest, AnOutputBackBeforeTheFirstCheckAfterItsUnplugIsTakenBackByThatCheck)
{
    ASSERT_TRUE (buildPlayingTheStoredOutput());
    auto& m = *model;

    // Unplugged: the core's watchdog ends audio, the device state check cannot open it again,
    // and the core is released; the output check is two seconds away.
    fake->vanish (kOutput);
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! m.isAudioConnected() && fake->getOpenDeviceName().isEmpty(); }, 10000));
    ASSERT_TRUE (m.isTimerRunning (AudioModel::eOutputCheckTimer));
    ASSERT_EQ (m.getTimerInterval (AudioModel::eOutputCheckTimer), AudioModel::kOutputCheckMs) << "no check has run since";

    // Replugged (or the interface reset) before it: the check's scan lists it as it did before
    // the unplug, and takes it back at the stored settings.
    const auto opens = fake->getOpenCount();
    fake->comeBack (kOutput);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, AudioModel::kOutputCheckMs));
    EXPECT_GT (fake->getOpenCount(), opens);
    expectTheStoredOutputPlays (m);
}

TEST_F (AudioModelTest, AStoredOutputBusyAtStartIsTriedAtEveryCheckUntilItOpens)
{
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup (kOutput));
    busyAtStart.add (kOutput);
    auto& m = build ({ kOutput }, kvtest::FakeAudioDeviceType::Listing::scannedOnce);
    ASSERT_TRUE (fake->getOpenDeviceName().isEmpty());

    // Listed but held by another program: the pump takes over, and every check tries it again.
    for (auto intervalMs : { AudioModel::kOutputCheckMs, AudioModel::kOutputRetryMs })
    {
        ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, intervalMs));
        EXPECT_TRUE (fake->getOpenDeviceName().isEmpty());
        EXPECT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer));
        EXPECT_EQ (m.getTimerInterval (AudioModel::eOutputCheckTimer), AudioModel::kOutputRetryMs);

        // Nothing changed for the receiver: its link is not marked lost at every try.
        EXPECT_FALSE (m.isTimerRunning (AudioModel::eLinkResetTimer));
    }

    // Let go: the next check opens it at the stored settings and the pump stops.
    fake->setBusy (kOutput, false);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eOutputCheckTimer, AudioModel::kOutputRetryMs));
    expectTheStoredOutputPlays (m);
    EXPECT_TRUE (m.isTimerRunning (AudioModel::eLinkResetTimer)) << "the new device is followed by a check of the link";
}

TEST_F (AudioModelTest, ThePumpRunsNoBlockWhileADevicePlaysTheCore)
{
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup ("Other Output"));
    auto& m = build ({ kOutput, "Other Output" });
    ASSERT_EQ (fake->getOpenDeviceName(), "Other Output");

    // The manager falls back to the default device at once; the stored one is missing, so the
    // core's preparation starts the pump while that device plays it.
    fake->vanish ("Other Output");
    ASSERT_EQ (fake->getOpenDeviceName(), kOutput);
    ASSERT_TRUE (m.isTimerRunning (AudioModel::ePumpTimer));

    // Blocks flow; the message loop stays still, so the manager's change message waits. The
    // device's thread may wait long for a processor on a loaded machine.
    const auto target = fake->getBlockCount() + 3;
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;

    while (fake->getBlockCount() < target && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);

    ASSERT_GE (fake->getBlockCount(), target);
    const auto pumped = m.getPumpedBlocks();
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::ePumpTimer, 20));
    EXPECT_EQ (m.getPumpedBlocks(), pumped);
}

TEST_F (AudioModelTest, ADeviceRunningAtAnotherRateIsTakenIntoTheSetup)
{
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup (kOutput));
    auto& m = build ({ kOutput });
    ASSERT_EQ (fake->getOpenSampleRate(), 48000.0);
    EXPECT_FALSE (m.checkAudioParams()) << "the device runs as set up";

    // The device changes its rate by itself.
    fake->forceSampleRate (96000.0);
    ASSERT_EQ (fake->getOpenSampleRate(), 96000.0);

    kvtest::ChangeCounter params { m.deviceParamsBroadcaster };
    EXPECT_TRUE (m.checkAudioParams());
    EXPECT_EQ (m.getDeviceManager().getAudioDeviceSetup().sampleRate, 96000.0);
    EXPECT_TRUE (kvtest::runUntil ([&] { return params.count == 1; }));
}

TEST_F (AudioModelTest, ReapplyingTheStoredSetupRestoresTheStoredRateAndBlockSize)
{
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup (kOutput));
    auto& m = build ({ kOutput });
    ASSERT_TRUE (waitForBlocks (3));

    auto setup = m.getDeviceManager().getAudioDeviceSetup();
    setup.sampleRate = 44100.0;
    setup.bufferSize = 512;
    ASSERT_EQ (m.getDeviceManager().setAudioDeviceSetup (setup, false), "");
    ASSERT_EQ (fake->getOpenSampleRate(), 44100.0);

    // Nothing starts this timer in the program; a settings page may.
    kvtest::ChangeCounter announced { m.deviceSettingsBroadcaster };
    m.startTimer (AudioModel::eReapplySetupTimer, 100);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eReapplySetupTimer, 100));
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eReapplySetupTimer));
    EXPECT_EQ (fake->getOpenSampleRate(), 48000.0);
    EXPECT_EQ (fake->getOpenBlockSize(), 256);
    EXPECT_TRUE (kvtest::runUntil ([&] { return announced.count >= 1; }));
}

TEST_F (AudioModelTest, ThePatchTempoDrivesThePlayer)
{
    auto& m = build();
    Patch patch;
    patch.patchTempo.setLocal (90);
    core().getPlayModel()->currentPatch_ = &patch;
    m.changeListenerCallback (&core().getPlayModel()->patchTempoBroadcaster);
    EXPECT_EQ (m.getPlayer().getTempo(), 90.0);

    core().getPlayModel()->currentPatch_ = nullptr;
    m.changeListenerCallback (&core().getPlayModel()->patchTempoBroadcaster);
    EXPECT_EQ (m.getPlayer().getTempo(), 120.0);
}

//==============================================================================
TEST_F (AudioModelTest, TheReceiversControlPortBecomesAMidiInputOfTheDeviceManagerWhileItIsThere)
{
    peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (kReceiverPort));
    auto& m = build();
    ASSERT_TRUE (kvtest::fireTimer (core(), KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs));
    core().commandConnectionStatus (true);
    core().connectionInputStatus (true);
    const auto opens = devices.openCount (kReceiverPort);

    // Blocks arrive: the connection is updated at once.
    m.audioPumpStatus (true);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eAudioConnectionTimer, AudioModel::kAtOnceMs));
    EXPECT_TRUE (m.isMidiInputEnabled (kReceiverPort));
    EXPECT_EQ (devices.openCount (kReceiverPort), opens + 1);
    EXPECT_TRUE (status().getReceiverMidiInputEnabled());
    EXPECT_EQ (core().getReceiverPortName(), kReceiverPort);
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eMidiRetryTimer));

    // Its messages reach the collector the device manager's inputs feed.
    ASSERT_TRUE (devices.inject (kReceiverPort, juce::MidiMessage::noteOn (1, 64, juce::uint8 (100))));
    juce::MidiBuffer collected;
    m.getPlayer().getMidiMessageCollector().removeNextBlockOfMessages (collected, 512);
    EXPECT_EQ (collected.getNumEvents(), 1);

    // Unplugged: disabled, and the guitar status no longer counts it.
    core().commandConnectionStatus (false);
    m.updateAudioConnection();
    EXPECT_FALSE (m.isMidiInputEnabled (kReceiverPort));
    EXPECT_FALSE (status().getReceiverMidiInputEnabled());

    peer->allowUnexpected (true);
}

TEST_F (AudioModelTest, TheReceiversMidiInputWaitsWhenItCannotOpenOrNoAudioRuns)
{
    peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (kReceiverPort));
    auto& m = build();
    ASSERT_TRUE (kvtest::fireTimer (core(), KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs));
    core().commandConnectionStatus (true);
    core().connectionInputStatus (true);

    // No audio at all: the input is not enabled.
    m.audioPumpStatus (false);
    m.updateAudioConnection();
    EXPECT_FALSE (m.isMidiInputEnabled (kReceiverPort));
    EXPECT_FALSE (status().getReceiverMidiInputEnabled());
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eMidiRetryTimer));

    // It cannot be opened: tried again on the next report, timer 5 runs meanwhile.
    devices.setOpenFails (kReceiverPort, true);
    m.audioPumpStatus (true);
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eAudioConnectionTimer, AudioModel::kAtOnceMs));
    EXPECT_FALSE (m.isMidiInputEnabled (kReceiverPort));
    EXPECT_FALSE (status().getReceiverMidiInputEnabled());
    ASSERT_TRUE (kvtest::fireTimer (m, AudioModel::eMidiRetryTimer, AudioModel::kMidiRetryMs));
    EXPECT_TRUE (m.isTimerRunning (AudioModel::eMidiRetryTimer)) << "it does nothing, and keeps running";

    devices.setOpenFails (kReceiverPort, false);
    m.updateAudioConnection();
    EXPECT_TRUE (m.isMidiInputEnabled (kReceiverPort));
    EXPECT_TRUE (status().getReceiverMidiInputEnabled());
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eMidiRetryTimer));

    peer->allowUnexpected (true);
}

//==============================================================================
TEST (HibernateCheckThread, ALongGapIsReportedOncePerSleep)
{
    std::atomic<juce::int64> now { 1'000'000 };
    HibernateCheckThread thread ([&] { return now.load(); });
    kvtest::ChangeCounter reports { thread };

    // Gaps between checks, and whether each is reported as a sleep.
    const struct { int gapMs; bool reported; } checks[] {
        { 1000, false }, { 3000, false }, { 3001, true }, { 8000, false } /* right after: the same wake-up */,
        { 1000, false } /* re-arms */, { 5000, true }, { 1000, false }
    };

    int expected = 0;

    for (const auto& c : checks)
    {
        now += c.gapMs;
        thread.check();
        thread.dispatchPendingMessages();

        if (c.reported)
            ++expected;

        EXPECT_EQ (reports.count, expected) << c.gapMs;
    }

    EXPECT_TRUE (thread.isRecentlyWoke());
    ASSERT_TRUE (kvtest::fireTimer (thread, HibernateCheckThread::eRecentlyWokeTimer, 7000));
    EXPECT_FALSE (thread.isRecentlyWoke());
    EXPECT_FALSE (thread.isTimerRunning (HibernateCheckThread::eRecentlyWokeTimer));
}

TEST (HibernateCheckThread, TheThreadChecksOnItsOwnClock)
{
    std::atomic<juce::int64> now { 1'000'000 };
    std::atomic<int> reads { 0 };
    HibernateCheckThread thread ([&] { ++reads; return now.load(); });
    kvtest::ChangeCounter reports { thread };
    thread.startThread();

    // Built, started, checked once: it waits for its next second.
    ASSERT_TRUE (kvtest::runUntil ([&] { return reads.load() >= 3; }));

    now += 10'000;
    thread.notify();
    EXPECT_TRUE (kvtest::runUntil ([&] { return reports.count == 1; }));
    EXPECT_TRUE (thread.isRecentlyWoke());
    EXPECT_TRUE (thread.isTimerRunning (HibernateCheckThread::eRecentlyWokeTimer));

    thread.stopThread (1000);
    EXPECT_EQ (reports.count, 1);
}

TEST_F (AudioModelTest, AfterASleepTheDeviceRestartsAndTheReceiversInputIsEnabledAgain)
{
    peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (kReceiverPort));
    userSettings().setValue (AudioModel::kSettingsKey, deviceSetup (kOutput));
    auto& m = build ({ kOutput });
    ASSERT_TRUE (kvtest::fireTimer (core(), KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs));
    core().commandConnectionStatus (true);
    core().connectionInputStatus (true);
    ASSERT_TRUE (waitForBlocks (3));
    ASSERT_TRUE (kvtest::runUntil ([&] { return m.areAudioCallbacksRunning() && m.isMidiInputEnabled (kReceiverPort); }));
    const auto deviceOpens = fake->getOpenCount();
    const auto portOpens = devices.openCount (kReceiverPort);

    clockMs += 60'000;
    m.getHibernateCheckThread().notify();
    // The device comes back first, the receiver's input a step later.
    ASSERT_TRUE (kvtest::runUntil ([&] { return fake->getOpenCount() > deviceOpens; }));
    EXPECT_TRUE (m.getHibernateCheckThread().isRecentlyWoke());
    EXPECT_EQ (fake->getOpenDeviceName(), kOutput);
    EXPECT_TRUE (kvtest::runUntil ([&] { return m.isMidiInputEnabled (kReceiverPort); }));
    EXPECT_EQ (devices.openCount (kReceiverPort), portOpens + 1) << "closed and opened again";
    EXPECT_TRUE (waitForBlocks (3));

    // Meanwhile device changes announce nothing.
    m.updateDeviceState();
    EXPECT_FALSE (m.isTimerRunning (AudioModel::eDeviceNotifyTimer));

    peer->allowUnexpected (true);
}

TEST_F (AudioModelTest, StartsAndQuitsWithTheMachinesOwnDeviceTypes)
{
    AudioModel::Options options;
    options.applicationWord = word;
    options.stompelApplicationWord = stompelWord;
    model = std::make_unique<AudioModel> (options);

    EXPECT_TRUE (model->isTimerRunning (AudioModel::eOutputCheckTimer));
    EXPECT_TRUE (model->getHibernateCheckThread().isThreadRunning());
    EXPECT_EQ (core().getAudioCallback(), model.get());
}

TEST_F (AudioModelTest, AfterARescanOfTheMachinesDeviceTypesAFailingOpenPrintsNothing)
{
    // A stored output that is not there: every check lists the devices anew.
    userSettings().setValue (AudioModel::kSettingsKey, "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"Absent Output\"/>");
    AudioModel::Options options;
    options.applicationWord = word;
    options.stompelApplicationWord = stompelWord;
    model = std::make_unique<AudioModel> (options);
    ASSERT_TRUE (kvtest::fireTimer (*model, AudioModel::eOutputCheckTimer, AudioModel::kOutputCheckMs));
    ASSERT_EQ (model->getTimerInterval (AudioModel::eOutputCheckTimer), AudioModel::kOutputRetryMs);

    // The audio library's own lines for a device that cannot be opened stay off the console.
    testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    const auto opened = snd_pcm_open (&pcm, "kv_absent_device", SND_PCM_STREAM_PLAYBACK, 0);
    const auto written = testing::internal::GetCapturedStderr();

    EXPECT_LT (opened, 0);
    EXPECT_EQ (written, "");
}
