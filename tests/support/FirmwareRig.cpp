/*
 * Runs the firmware engine against simulated devices one exchange at a time, with the test
 * deciding when time passes. Both rigs open a run through openRun(), pump replies until the counts
 * they watch stand still, and then let the test fire the engine's timer with fire(), which flushes
 * again. During the loop turns of a flush the engine's timer is parked, so no step is taken by the
 * clock. The channels keep a pointer to the engine, which each rig's destructor takes back before
 * its members go.
 */
#include "support/FirmwareRig.h"

#include "link/KvMidiDeviceSystem.h"
#include "support/MessageLoop.h"
#include "support/Timers.h"

namespace kvtest
{
    // Only neighbours are merged: reports of steps 1, 1, 2, 1 give 1, 2, 1, so a return to an
    // earlier step stays visible.
    std::vector<int> RecordingFirmwareClient::stepsReported() const
    {
        std::vector<int> steps;

        for (auto& r : reports)
            if (steps.empty() || steps.back() != r.step)
                steps.push_back (r.step);

        return steps;
    }

    // Equal neighbours and an empty recording pass. The whole recording is compared, so 0.5
    // followed by 0.1 fails even where a new task starts between them.
    bool RecordingFirmwareClient::progressNeverFalls() const
    {
        return std::is_sorted (progressValues.begin(), progressValues.end());
    }

    juce::MemoryBlock memoryBlockOf (const kvsim::firmwareWire::Bytes& bytes)
    {
        return { bytes.data(), bytes.size() };
    }

    void openRun (FirmwareComm& engine, IFirmwareCommClient& client, const FirmwareTasks& tasks)
    {
        // The step, the client and the tasks must be in place before update(), which acts on them;
        // the client comes early so that its recording misses no report. Tasks left from an
        // earlier run are cleared first, or they would run again with the new ones.
        engine.setUpdateState (eUpdateRunOpened, eClientIdle, 0.0);
        engine.setClient (&client);
        engine.setBootloaderClientOfChannels (true);
        engine.clearTasks();

        for (auto& [device, image] : tasks)
            engine.addTask (device, memoryBlockOf (image));

        engine.update();
    }

    ::testing::AssertionResult fireEngineTimer (FirmwareComm& engine, int intervalMs)
    {
        auto fired = fireTimer (engine, intervalMs);

        // The step is added on failure only, to show where the engine stood when its timer was not
        // the expected one.
        if (! fired)
            fired << " (the engine, step " << engine.getUpdateState() << ")";

        return fired;
    }

    /** While it lives, the engine's running timer is parked far out, so that a loop turn cannot
        fire it: the test fires it. Starting the interval again is not enough, as the framework's
        timer thread charges the time since its own last turn, and a loaded machine that left it
        unscheduled for 800 ms let a fresh 300 ms interval fall due at once. What the program
        sets meanwhile (a new interval, a stop) stands; an interval left parked is given back. */
    class ParkedTimer
    {
    public:
        explicit ParkedTimer (juce::Timer& timer) : timer_ (timer)
        {
            if (timer_.isTimerRunning())
            {
                // Read before startTimer() overwrites it. For a stopped timer interval_ stays 0,
                // which tells the destructor that there is nothing to give back.
                interval_ = timer_.getTimerInterval();
                timer_.startTimer (kParkedMs);
            }
        }

        ~ParkedTimer()
        {
            // Restores only what is still parked. A 300 ms timer that the loop turn restarted at
            // 500 ms keeps 500, and one that was stopped stays stopped.
            if (interval_ > 0 && timer_.isTimerRunning() && timer_.getTimerInterval() == kParkedMs)
                timer_.startTimer (interval_);
        }

        ParkedTimer (const ParkedTimer&) = delete;
        ParkedTimer& operator= (const ParkedTimer&) = delete;

    private:
        // One hour. The value is also the mark by which the destructor knows its own parking, so
        // the engine must not use this interval itself.
        static constexpr int kParkedMs = 3'600'000;
        juce::Timer& timer_;
        int interval_ = 0;
    };

    // A change sets the count back to 0: if passes 1 and 2 change the signature, passes 3, 4 and 5
    // must be quiet before it returns. There is no limit on passes, so the exchange has to come to
    // rest by itself.
    void repeatUntilQuiet (const std::function<void()>& pass, const std::function<size_t()>& signature)
    {
        // Replies come back while the program sends, so each pass may start the next exchange.
        for (int quietPasses = 0; quietPasses < 3;)
        {
            const auto before = signature();
            pass();
            quietPasses = signature() == before ? quietPasses + 1 : 0;
        }
    }

    juce::StringArray logLinesOf (const PlayModel& playModel)
    {
        juce::StringArray lines;

        // The cut is at the first colon followed by a space, so colons inside a time survive the
        // search: "10:15:02: a: b" gives "a: b". A line without that separator becomes an empty
        // string.
        for (auto& line : playModel.getComLog())
            lines.add (line.fromFirstOccurrenceOf (": ", false, false));

        return lines;
    }

    //==============================================================================
    FirmwareRig::FirmwareRig (const kvsim::RigProfile& profile)
        : peer (link.devices, profile),
          engine (&link.channel, &link.status, nullptr, &link.context, &link.context.playModel)
    {
        link.context.playModel.comLogEnabled_ = true;
        // Records the switches instead of touching the real screen saver. The lambda holds this
        // rig's address, so the rig must stay where it was built.
        engine.screenSaver_ = [this] (bool enabled) { screenSaverSwitches.push_back (enabled); };

        // The receiver has to be on the bus before the link opens, as open() is expected to
        // succeed at once.
        peer.plugIn();
        EXPECT_TRUE (link.open());
        hear();
    }

    FirmwareRig::~FirmwareRig()
    {
        // The engine is declared after the link and so destroyed before it; without this the
        // channel would be left pointing at a dead engine.
        link.channel.setBootloaderClient (nullptr);

        for (auto& m : peer.unexpected())
            ADD_FAILURE() << "the simulated receiver does not understand "
                          << juce::String::toHexString (m.getRawData(), m.getRawDataSize());
    }

    void FirmwareRig::startRun (const FirmwareTasks& tasks, bool flushAfter)
    {
        openRun (engine, client, tasks);

        if (flushAfter)
            flush();
    }

    void FirmwareRig::flush()
    {
        // Adds up over all passes. Together with the client's two lists it forms a sum that only
        // grows during a flush, so no change can cancel out another.
        size_t taken = 0;

        repeatUntilQuiet ([&]
        {
            taken += static_cast<size_t> (link.pump());

            // The processor core's reaction to the control ports opening and closing.
            link.status.setDongleOutputConnected (link.channel.okToSend());
            link.status.setDongleInputConnected (link.channel.okToReceive());

            // Made anew in each pass, so that an interval the engine sets in one turn is parked
            // for the next.
            const ParkedTimer parked (engine);
            dispatchPending();
        },
        [&] { return taken + client.reports.size() + client.progressValues.size(); });
    }

    ::testing::AssertionResult FirmwareRig::fire (int intervalMs)
    {
        auto fired = fireEngineTimer (engine, intervalMs);

        // After a failed check nothing is flushed, and the engine stays as the check found it.
        if (fired)
            flush();

        return fired;
    }

    bool FirmwareRig::waitForReceiver (int timeoutMs)
    {
        // Nothing parks the engine's timer here, unlike in flush(), so a short interval can fall
        // due during the wait.
        return runUntil ([this] { return peer.isPlugged(); }, timeoutMs);
    }

    void FirmwareRig::hear()
    {
        peer.sendActiveSense();
        link.pump();
    }

    juce::StringArray FirmwareRig::logLines() const
    {
        return logLinesOf (link.context.playModel);
    }

    //==============================================================================
    StompelFirmwareRig::StompelFirmwareRig (Options options)
        : receiverLink (options.withReceiver ? new ReceiverLinkRig() : nullptr,
                        [this] (ReceiverLinkRig* link)
                        {
                            // The order matters: the foot controller's devices are installed again
                            // once the link is gone. They still exist then, as stompelRig is
                            // declared before receiverLink.
                            delete link;
                            KvMidiDeviceSystem::install (&stompelRig.devices);
                        }),
          receiver (options.withReceiver ? kvsim::readyPeer (stompelRig.devices) : nullptr),
          engine (receiverLink != nullptr ? &receiverLink->channel : nullptr, &stompelRig.status, &stompelRig.channel(),
                  &stompelRig.context, &stompelRig.playModel())
    {
        stompelRig.playModel().comLogEnabled_ = true;
        engine.screenSaver_ = [] (bool) {};

        // One set of devices for both: the receiver's link made its own the program's.
        if (receiverLink != nullptr)
        {
            // Done before open(), so that the link opens on the devices where the receiver is
            // plugged in.
            KvMidiDeviceSystem::install (&stompelRig.devices);
            EXPECT_TRUE (receiverLink->open());
        }

        if (options.presentAtStart)
        {
            EXPECT_TRUE (stompelRig.connect());
        }
        else
        {
            // The processor's own opening fails; the channel opens once the foot controller is there.
            stompelRig.stompel.unplug();
            stompelRig.start();
            stompelRig.stompel.plugIn();
            channel().open();
            EXPECT_TRUE (stompelRig.pumpUntil ([this] { return stompelRig.processor->isDetected(); }));
        }

        // Set only after the foot controller is detected, so the connection itself is made before
        // the update flag is up.
        stompelRig.playModel().firmwareUpdating_ = true;
    }

    StompelFirmwareRig::~StompelFirmwareRig()
    {
        channel().setBootloaderClient (nullptr);

        if (receiverLink != nullptr)
            receiverLink->channel.setBootloaderClient (nullptr);

        if (receiver == nullptr)
            return;

        for (auto& m : receiver->unexpected())
            ADD_FAILURE() << "the simulated receiver does not understand "
                          << juce::String::toHexString (m.getRawData(), m.getRawDataSize());
    }

    void StompelFirmwareRig::startRun (const kvsim::firmwareWire::Bytes& image)
    {
        openRun (engine, client, { { eSysExStompel, image } });
        flush();
    }

    void StompelFirmwareRig::flush()
    {
        // Progress is measured by what the foot controller has received and the client has
        // recorded; the receiver link's pumping counts only through its effects on these.
        repeatUntilQuiet ([this]
                          {
                              if (receiverLink != nullptr)
                                  receiverLink->pump();

                              const ParkedTimer parked (engine);
                              stompelRig.pump();
                          },
                          [this] { return stompel().received().size() + client.reports.size() + client.progressValues.size(); });
    }

    ::testing::AssertionResult StompelFirmwareRig::fire (int intervalMs)
    {
        auto fired = fireEngineTimer (engine, intervalMs);

        if (fired)
            flush();

        return fired;
    }

    void StompelFirmwareRig::showPrompt()
    {
        engine.setUpdateState (eStompelPrompted, eClientStompelEnding, 0.95);
        channel().open();

        if (receiverLink != nullptr)
        {
            receiverLink->channel.open();
            receiverLink->channel.getInputChannel().open();
        }

        // Started last, once the channels are open. The test ends the wait with fire() and this
        // same interval.
        engine.startTimer (FirmwareComm::kStompelPromptWaitMs);
    }

    void StompelFirmwareRig::replugAndAskIdentity()
    {
        stompel().unplug();
        // The channel must look while the cable is out; if the device were back first, the check
        // would find the port present and miss the unplugging.
        channel().checkForPortChanges();
        stompel().replug();
        channel().open();
        // Asks all devices, so the answer does not depend on which one is expected; flush() then
        // brings the reply in.
        channel().requestId (eSysExAllDevices, nullptr);
        flush();
    }
}
