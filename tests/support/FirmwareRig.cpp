#include "support/FirmwareRig.h"

#include "support/MessageLoop.h"

namespace kvtest
{
    std::vector<int> RecordingFirmwareClient::stepsReported() const
    {
        std::vector<int> steps;

        for (auto& r : reports)
            if (steps.empty() || steps.back() != r.step)
                steps.push_back (r.step);

        return steps;
    }

    bool RecordingFirmwareClient::progressNeverFalls() const
    {
        return std::is_sorted (progressValues.begin(), progressValues.end());
    }

    juce::MemoryBlock memoryBlockOf (const kvsim::firmwareWire::Bytes& bytes)
    {
        return { bytes.data(), bytes.size() };
    }

    //==============================================================================
    FirmwareRig::FirmwareRig (const kvsim::RigProfile& profile)
        : peer (link.devices, profile),
          engine (&link.channel, &link.status, nullptr, &link.context, &link.context.playModel)
    {
        link.context.playModel.comLogEnabled_ = true;
        engine.screenSaver_ = [this] (bool enabled) { screenSaverSwitches.push_back (enabled); };

        peer.plugIn();
        EXPECT_TRUE (link.open());
        hear();
    }

    FirmwareRig::~FirmwareRig()
    {
        link.channel.setBootloaderClient (nullptr);
    }

    void FirmwareRig::startRun (const std::vector<std::pair<int, kvsim::firmwareWire::Bytes>>& tasks, bool flushAfter)
    {
        engine.setUpdateState (eUpdateRunOpened, eClientIdle, 0.0);
        engine.setClient (&client);
        engine.setBootloaderClientOfChannels (true);
        engine.clearTasks();

        for (auto& [device, image] : tasks)
            engine.addTask (device, memoryBlockOf (image));

        engine.update();

        if (flushAfter)
            flush();
    }

    void FirmwareRig::flush()
    {
        // Replies come back while the program sends, so each pass may start the next exchange.
        for (int quietPasses = 0; quietPasses < 3;)
        {
            const auto before = client.reports.size() + client.progressValues.size();
            const auto taken = link.pump();

            // The processor core's reaction to the control ports opening and closing.
            link.status.setDongleOutputConnected (link.channel.okToSend());
            link.status.setDongleInputConnected (link.channel.okToReceive());

            dispatchPending();
            const auto moved = taken > 0 || client.reports.size() + client.progressValues.size() != before;
            quietPasses = moved ? 0 : quietPasses + 1;
        }
    }

    ::testing::AssertionResult FirmwareRig::fire (int intervalMs)
    {
        if (! engine.isTimerRunning())
            return ::testing::AssertionFailure() << "the engine's timer is not running (step " << engine.getUpdateState() << ")";

        if (engine.getTimerInterval() != intervalMs)
            return ::testing::AssertionFailure() << "the engine's timer runs every " << engine.getTimerInterval()
                                                 << " ms, not every " << intervalMs << " ms (step " << engine.getUpdateState() << ")";

        engine.timerCallback();
        flush();
        return ::testing::AssertionSuccess();
    }

    bool FirmwareRig::waitForReceiver (int timeoutMs)
    {
        return runUntil ([this] { return peer.isPlugged(); }, timeoutMs);
    }

    void FirmwareRig::hear()
    {
        peer.sendActiveSense();
        link.pump();
    }

    juce::StringArray FirmwareRig::logLines() const
    {
        juce::StringArray lines;

        for (auto& line : link.context.playModel.getComLog())
            lines.add (line.fromFirstOccurrenceOf (": ", false, false));

        return lines;
    }
}
