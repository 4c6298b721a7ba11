#include <benchmark/benchmark.h>

#include "link/SysControlParameterMap.h"
#include "support/PatchTransferRig.h"

// The play model's two whole transfers against the simulated controller answering at once, each
// beside its floor: a bare JUCE timer of the wait the protocol mandates, waited for in the same
// loop. Whatever the transfer costs beyond that wait is the program's own.
namespace
{
    /** The block processing and the message loop in turn, as the processor core runs them. */
    template <typename Done>
    void runUntil (kvtest::PatchTransferRig& rig, Done done)
    {
        auto* mm = juce::MessageManager::getInstance();

        while (! done())
        {
            rig.rig.pump();
            mm->runDispatchLoopUntil (0);
        }
    }

    struct Rig : kvtest::PatchTransferRig
    {
        Rig()
        {
            connect();
            model().comLogEnabled_ = false;
            context.setProgressAlert (nullptr);
            context.ready = true;
        }

        void floor (int ms)
        {
            struct Once : juce::Timer
            {
                bool fired = false;
                void timerCallback() override   { fired = true; stopTimer(); }
            } timer;

            timer.startTimer (ms);
            runUntil (*this, [&] { return timer.fired; });
        }
    };

}

// From the checksum reply at readiness to the end of the download of patches 0 and 239.
static void BM_PatchTransfer_DownloadAtReadiness (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Rig rig;

    for (auto _ : state)
    {
        rig.rig.channel.sendHiLoMessage (SysControlParameterMap::PTCCHKS_LSB, 106, nullptr, "checkPatchesChecksum", {});
        runUntil (rig, [&] { return rig.model().isTimerRunning (PlayModel::RequestAllPatchesTimer); });
        runUntil (rig, [&] { return rig.model().fetchingPatches_; });
        runUntil (rig, [&] { return ! rig.model().fetchingPatches_ && rig.rig.channel.getQueueSize() == 0; });
    }

    state.counters["mandatedMs"] = PlayModel::kRequestAllPatchesMs;
}
BENCHMARK (BM_PatchTransfer_DownloadAtReadiness)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);

// From placeholder names found to the last of the 240 patches acknowledged by the controller:
// the table applied to every hardware patch, the upload timer, 480 records.
static void BM_PatchTransfer_FactoryResetUpload (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Rig rig;

    double resetMs = 0, uploadMs = 0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        rig.model().needsFactoryInit_ = true;
        rig.model().triggerAsyncUpdate();
        runUntil (rig, [&] { return rig.model().getTransferState() == eFactoryResetPending; });
        const auto reset = juce::Time::getMillisecondCounterHiRes();
        runUntil (rig, [&] { return rig.model().getTransferState() == eUploading; });
        const auto upload = juce::Time::getMillisecondCounterHiRes();
        runUntil (rig, [&] { return rig.model().getTransferState() == eTransferDone && rig.rig.channel.getQueueSize() == 0; });
        resetMs += reset - start;
        uploadMs += juce::Time::getMillisecondCounterHiRes() - upload;
    }

    const auto n = static_cast<double> (state.iterations());
    state.counters["mandatedMs"] = PlayModel::kFactoryUploadDelayMs;
    state.counters["resetMs"] = resetMs / n;
    state.counters["recordsMs"] = uploadMs / n;
}
BENCHMARK (BM_PatchTransfer_FactoryResetUpload)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (5);

// The floor of both: the wait alone, in milliseconds (3000 before the download, 300 before the upload).
static void BM_PatchTransfer_MandatedWaitFloor (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    Rig rig;

    for (auto _ : state)
        rig.floor (static_cast<int> (state.range (0)));
}
BENCHMARK (BM_PatchTransfer_MandatedWaitFloor)->Arg (PlayModel::kRequestAllPatchesMs)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (3);
BENCHMARK (BM_PatchTransfer_MandatedWaitFloor)->Arg (PlayModel::kFactoryUploadDelayMs)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (5);
