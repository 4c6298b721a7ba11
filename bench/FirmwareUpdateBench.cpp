#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "support/BlockThread.h"
#include "support/FirmwareRig.h"
#include "support/HandOverPump.h"
#include "support/MessageLoop.h"

// A later-generation controller's update through the simulated receiver's boot loader, from the
// boot loader's identity request to the request that ends the download: the part of an update
// that goes at the pace of the device's replies (the waits for the devices to settle and reboot
// around it are fixed, and fired at once here). BlocksRunning: an audio device's block thread
// takes the replies off the port every millisecond, as the processor core's blocks do, and the
// message thread runs its loop with the 20 ms queue pump. Its floor: the message thread takes
// each reply itself as soon as it arrives, so only the engine and the simulated devices count.

namespace
{
    namespace wire = kvsim::firmwareWire;

    constexpr int kImageBytes = 33'136;

    /** The controller's task brought through the receiver's reset and reboot; its next step asks
        the receiver's boot loader who it is, once the connection has settled. */
    std::unique_ptr<kvtest::FirmwareRig> controllerTaskAtTheBootLoader()
    {
        auto rig = std::make_unique<kvtest::FirmwareRig> (kvsim::RigProfile::zevirGeneration());
        rig->peer.setRebootMs (-1);
        rig->peer.controller().setIdentity ({ eModelLaterGenerationController, 1, 50, 1, 0 });
        rig->startRun ({ { eSysExController, wire::syntheticImage (kImageBytes) } });

        if (! rig->fire (FirmwareComm::kSettleMs))
            return {};

        rig->peer.comeBack();

        if (! rig->fire (FirmwareComm::kLaterGenerationRebootMs) || rig->engine.getUpdateState() != eUpdateConnectionChanged)
            return {};

        return rig;
    }

    bool downloaded (const kvtest::FirmwareRig& rig)
    {
        return rig.engine.getUpdateState() == eUpdateEndSent;
    }

    using Clock = std::chrono::steady_clock;

    /** Times each download from the boot loader's identity request, which the settled connection
        starts, to the end's; `runToTheEnd` takes the replies and says whether the end came. */
    template <typename RunToTheEnd>
    void timeDownloads (benchmark::State& state, RunToTheEnd runToTheEnd)
    {
        const juce::ScopedJuceInitialiser_GUI juce;

        for (auto _ : state)
        {
            auto rig = controllerTaskAtTheBootLoader();

            if (rig == nullptr)
            {
                state.SkipWithError ("the task did not reach the boot loader");
                return;
            }

            const auto start = Clock::now();
            rig->engine.timerCallback();
            const auto ended = runToTheEnd (*rig);
            state.SetIterationTime (std::chrono::duration<double> (Clock::now() - start).count());

            if (! ended)
            {
                state.SkipWithError ("the download did not end");
                return;
            }

            state.counters["pages"] = rig->engine.getPageCount();
        }
    }
}

static void BM_Firmware_ControllerDownload_BlocksRunning (benchmark::State& state)
{
    timeDownloads (state, [] (kvtest::FirmwareRig& rig)
    {
        kvtest::BlockThread blocks ([&] { rig.link.pump(); });
        kvtest::HandOverPump queuePump;
        return kvtest::runUntil ([&] { return downloaded (rig); }, 120'000);
    });
}
BENCHMARK (BM_Firmware_ControllerDownload_BlocksRunning)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_Firmware_ControllerDownload_Floor_RepliesTakenAtOnce (benchmark::State& state)
{
    timeDownloads (state, [] (kvtest::FirmwareRig& rig)
    {
        const auto deadline = Clock::now() + std::chrono::minutes (2);

        while (! downloaded (rig) && Clock::now() < deadline)
        {
            rig.link.pump();
            kvtest::dispatchPending();
        }

        return downloaded (rig);
    });
}
BENCHMARK (BM_Firmware_ControllerDownload_Floor_RepliesTakenAtOnce)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
