/*
 * Exercises a channel that sends timed MIDI blocks to an external output, using simulated devices.
 * The first four tests build a rig, its synths and then a channel on the rig's context, and open
 * the channel themselves; the later ones start from an OpenSynthOutput that is already open.
 * Results are read from the channel's open state and retry timer, the rig's open counts and
 * settings, and the messages that reach the synth. Sending is asynchronous, so arrivals are
 * awaited with a time limit, and a wait that must fail shows that nothing was sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/HardwareSynthChannel.h"
#include "support/ExternalSynthRig.h"
#include "support/MessageLoop.h"

namespace
{
    using kvsim::SimExternalSynth;

    // Positions are sample offsets within the block. Events at the same position keep the order in
    // which they are listed, which the timing test relies on.
    juce::MidiBuffer blockOf (std::initializer_list<std::pair<juce::MidiMessage, int>> events)
    {
        juce::MidiBuffer block;

        for (const auto& [message, position] : events)
            block.addEvent (message, position);

        return block;
    }

    // The uint8 cast picks the overload taking a velocity of 0 to 127; the other one takes a float
    // from 0 to 1.
    const auto kNote = juce::MidiMessage::noteOn (1, 60, juce::uint8 (100));
}

TEST (HardwareSynthChannel, OpensTheFirstSystemOutputWhoseNameMatchesIgnoringCase)
{
    struct Case { const char* name; juce::StringArray outputs; const char* setting; const char* opened; };

    // In the second case the setting equals the third output exactly, yet "Synth A" is expected:
    // list order decides, and an exact match gets no preference.
    const Case cases[] {
        { "differs only in case", { "Other", "MY SYNTH" }, "my synth", "MY SYNTH" },
        { "two match: the earlier", { "Other", "Synth A", "synth a" }, "synth a", "Synth A" },
        { "exact match", { "Synth" }, "Synth", "Synth" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh rig for each case starts the open counts at zero. It is declared before the
        // synths and the channel, so it is destroyed after them.
        kvtest::ExternalSynthRig rig;
        std::vector<std::unique_ptr<SimExternalSynth>> synths;

        for (const auto& output : c.outputs)
            synths.push_back (std::make_unique<SimExternalSynth> (rig.devices, output));

        rig.configure (c.setting);
        HardwareSynthChannel channel (&rig.context);
        channel.openMidiDevice();

        ASSERT_TRUE (channel.isOpen());
        EXPECT_FALSE (channel.isTimerRunning (HardwareSynthChannel::kRetryTimer));
        EXPECT_EQ (channel.getOutputNames(), c.outputs);

        // This comparison is case-sensitive, so "Synth A" must have been opened once and "synth a"
        // not at all.
        for (const auto& output : c.outputs)
            EXPECT_EQ (rig.devices.openCount (output), output == c.opened ? 1 : 0) << output;

        // Opening again while open changes nothing.
        channel.openMidiDevice();
        EXPECT_EQ (rig.devices.openCount (c.opened), 1);
    }
}

TEST (HardwareSynthChannel, AnEmptySettingLeavesTheOutputClosedWithoutRetryOrWriteBack)
{
    kvtest::ExternalSynthRig rig;
    SimExternalSynth synth (rig.devices, "Synth");
    HardwareSynthChannel channel (&rig.context);

    channel.openMidiDevice();
    // Enabling is the other way to open the output, so it must respect the empty setting too.
    channel.setDisabled (false);

    EXPECT_FALSE (channel.isOpen());
    EXPECT_FALSE (channel.isTimerRunning (HardwareSynthChannel::kRetryTimer));
    EXPECT_FALSE (rig.userSettings().containsKey (HardwareSynthChannel::kSettingKey));
    EXPECT_EQ (rig.devices.openCount ("Synth"), 0);

    channel.sendBlockOfMessages (blockOf ({ { kNote, 0 } }), juce::Time::getMillisecondCounterHiRes(), 44100.0);
    EXPECT_FALSE (synth.waitForCount (1, 100));
}

TEST (HardwareSynthChannel, AMissingOrFailingOutputIsRetriedEveryThreeSecondsUntilItOpens)
{
    kvtest::ExternalSynthRig rig;
    SimExternalSynth synth (rig.devices, "Synth", false);
    rig.configure ("Synth");
    HardwareSynthChannel channel (&rig.context);

    // Holds after every failed attempt, whatever the cause: the channel stays closed, the timer
    // keeps running and the configured name survives.
    const auto expectRetryPending = [&]
    {
        EXPECT_FALSE (channel.isOpen());
        EXPECT_TRUE (channel.isTimerRunning (HardwareSynthChannel::kRetryTimer));
        EXPECT_EQ (channel.getTimerInterval (HardwareSynthChannel::kRetryTimer), 3000);
        EXPECT_EQ (rig.userSettings().getValue (HardwareSynthChannel::kSettingKey), "Synth") << "written back unchanged";
    };

    channel.openMidiDevice();
    expectRetryPending();

    // Calling the callback directly makes a retry happen at once instead of after three seconds.
    channel.timerCallback (HardwareSynthChannel::kRetryTimer);
    expectRetryPending();

    // From here the output is present but cannot be opened, first through a plain failure and then
    // through an exception, which must not escape the callback.
    synth.plugIn();
    rig.devices.setOpenFails ("Synth", true);
    channel.timerCallback (HardwareSynthChannel::kRetryTimer);
    expectRetryPending();

    rig.devices.setOpenFails ("Synth", false);
    rig.devices.throwOnNextOpen ("Synth", 3, "busy");
    channel.timerCallback (HardwareSynthChannel::kRetryTimer);
    expectRetryPending();

    // The exception was set for one open only, so this attempt succeeds and must stop the timer.
    channel.timerCallback (HardwareSynthChannel::kRetryTimer);
    ASSERT_TRUE (channel.isOpen());
    EXPECT_FALSE (channel.isTimerRunning (HardwareSynthChannel::kRetryTimer));

    channel.sendBlockOfMessages (blockOf ({ { kNote, 0 } }), juce::Time::getMillisecondCounterHiRes(), 44100.0);
    ASSERT_TRUE (synth.waitForCount (1, 2000));
    EXPECT_EQ (kvsim::bytesOf (synth.arrivals()[0].message), kvsim::bytesOf (kNote));
}

TEST (HardwareSynthChannel, TheRetryTimerOpensAnOutputThatAppearsLater)
{
    kvtest::ExternalSynthRig rig;
    SimExternalSynth synth (rig.devices, "Synth", false);
    rig.configure ("Synth");
    HardwareSynthChannel channel (&rig.context);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    channel.openMidiDevice();
    // Plugged in only after the first attempt has failed; any earlier and the channel would open
    // at once, without the timer.
    synth.plugIn();

    // Five seconds leaves room for the first retry at 3000 ms but not for a second at 6000 ms. The
    // lower bound below allows 100 ms of timer tolerance.
    ASSERT_TRUE (kvtest::runUntil ([&] { return channel.isOpen(); }, 5000));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - started, 2900.0);

    channel.sendBlockOfMessages (blockOf ({ { kNote, 0 } }), juce::Time::getMillisecondCounterHiRes(), 44100.0);
    EXPECT_TRUE (synth.waitForCount (1, 2000));
}

TEST (HardwareSynthChannel, EventsLeaveAtTheirSamplePositionsAgainstTheClock)
{
    using kvtest::kNothingYetMs;
    using kvtest::StandingCounter;

    // A rate not known yet (0) counts as 44100 rather than dividing by zero. The output's clock
    // stands where the test puts it: due at 5030 and, 441 samples on, at 5040.
    for (const auto rate : { 44100.0, 0.0 })
    {
        SCOPED_TRACE (rate);
        StandingCounter::ms = 5000.0;
        kvtest::OpenSynthOutput output (StandingCounter::now);
        auto& [rig, synth, channel] = output;

        const auto second = juce::MidiMessage::noteOn (1, 64, juce::uint8 (90));
        const auto off = juce::MidiMessage::noteOff (1, 60);
        channel.sendBlockOfMessages (blockOf ({ { kNote, 0 }, { second, 0 }, { off, 441 } }), 5030.0, rate);

        // Just 0.1 ms before the block is due, so even the events at position 0 must still be held
        // back.
        StandingCounter::ms = 5029.9;
        EXPECT_FALSE (synth.waitForCount (1, kNothingYetMs));

        StandingCounter::ms = 5030.0;
        ASSERT_TRUE (synth.waitForCount (2, 10'000));
        // The note-off is due at 5030 + 441 / 44100 s = 5040 ms. Checking half a millisecond
        // either side leaves room for rounding.
        StandingCounter::ms = 5039.5;
        EXPECT_FALSE (synth.waitForCount (3, kNothingYetMs));

        StandingCounter::ms = 5040.5;
        ASSERT_TRUE (synth.waitForCount (3, 10'000));
        EXPECT_EQ (kvtest::bytesOf (synth.arrivals()), kvtest::bytesOf ({ kNote, second, off })) << "equal times keep their order";
    }
}

TEST (HardwareSynthChannel, DisablingDiscardsPendingMessagesAndDropsBlocksUntilReopened)
{
    kvtest::OpenSynthOutput output;
    auto& [rig, synth, channel] = output;

    // Due 300 ms ahead, so the message is still pending when the channel is disabled.
    channel.sendBlockOfMessages (blockOf ({ { kNote, 0 } }), juce::Time::getMillisecondCounterHiRes() + 300.0, 44100.0);

    const auto closing = juce::Time::getMillisecondCounterHiRes();
    channel.setDisabled (true);
    // Finishing below the limit shows that the close did not have to wait out its timeout.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - closing, HardwareSynthChannel::kStopTimeoutMs);
    EXPECT_FALSE (channel.isOpen());

    channel.sendBlockOfMessages (blockOf ({ { kNote, 0 } }), juce::Time::getMillisecondCounterHiRes(), 44100.0);
    // Waiting 500 ms goes past the 300 ms due time, so a pending message that survived the close
    // would show up here.
    EXPECT_FALSE (synth.waitForCount (1, 500)) << "neither the pending nor the later block is sent";

    channel.setDisabled (false);
    ASSERT_TRUE (channel.isOpen());
    // A different note and channel, so the first arrival cannot be mistaken for one of the
    // discarded messages.
    const auto again = juce::MidiMessage::noteOn (2, 40, juce::uint8 (80));
    channel.sendBlockOfMessages (blockOf ({ { again, 0 } }), juce::Time::getMillisecondCounterHiRes(), 44100.0);

    ASSERT_TRUE (synth.waitForCount (1, 2000));
    EXPECT_FALSE (synth.waitForCount (2, 100));
    EXPECT_EQ (kvsim::bytesOf (synth.arrivals()[0].message), kvsim::bytesOf (again));
}

TEST (HardwareSynthChannel, ClosingAndReopeningWhileTheBlockThreadSendsStaysClean)
{
    kvtest::OpenSynthOutput output;
    auto& [rig, synth, channel] = output;

    std::atomic<bool> running { true };
    // Uses the channel by reference, so it must be joined before the test returns. No ASSERT
    // stands before the join, because an early return would destroy a running thread and end the
    // process.
    std::thread blockThread ([&]
    {
        const auto block = blockOf ({ { kNote, 0 }, { juce::MidiMessage::noteOff (1, 60), 32 } });

        while (running.load())
        {
            // Due about 1 ms ahead, so closes are likely to find messages still queued.
            channel.sendBlockOfMessages (block, juce::Time::getMillisecondCounter() + 1.0, 44100.0);
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    for (int i = 0; i < 20; ++i)
    {
        channel.setDisabled (true);
        kvtest::runFor (3);
        channel.setDisabled (false);
        kvtest::runFor (5);
    }

    channel.setDisabled (true);
    // Counted while the other thread is still sending; it goes on for another 50 ms, so blocks
    // offered to the closed channel are covered too.
    const auto countAtClose = synth.count();
    kvtest::runFor (50);

    running = false;
    blockThread.join();

    // Without at least one arrival, the equality below would prove nothing.
    EXPECT_GT (countAtClose, 0);
    EXPECT_EQ (synth.count(), countAtClose) << "nothing leaves after the close";
}
