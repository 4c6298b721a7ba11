#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <memory>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "LibrarySettings.h"
#include "patch/PatchListXmlFormat.h"
#include "support/FileWriteCounter.h"
#include "support/MessageLoop.h"

// A save of the patch library, 2048 to 32768 fully populated user patches as the program itself
// stored them, from the request (the master list stored anew, as a patch change does) to the new
// settings file on the disk, while the message loop runs: the time to the disk, and the longest
// the message thread was kept from its other work. That is seen two ways. As a message posted
// every millisecond from another thread sees it: the longest one waited, as a repaint or a key
// press would, and the most processor time the thread spent between two of them. And as a 1 ms
// timer on the thread sees it: the longest gap between its ticks, less the interval, and the most
// processor time the thread spent in one gap (the save's own steps are timers too, and the
// framework may call two of them between two ticks). The processor times leave out what other
// processes on a loaded machine took, but not what a virtual machine's host took: a thread's
// processor time goes on while the host holds its processor. Beside them two floors: the longest
// the machine kept a thread that does nothing but read the clock from running in the same run,
// and the framework's own properties file saving the same settings.

namespace
{
    /** The message thread's processor time so far, in milliseconds. */
    double threadCpuMs()
    {
        timespec now {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double> (now.tv_sec) * 1000.0 + static_cast<double> (now.tv_nsec) / 1.0e6;
    }

    /** A message-thread timer that finds the longest gap between its ticks, and the most processor
        time the message thread spent within one gap: the first includes the time other processes
        took the processor, the second only the thread's own work. */
    struct StallProbe : juce::Timer
    {
        StallProbe()                { startTimer (1); }
        ~StallProbe() override      { stopTimer(); }

        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const auto cpu = threadCpuMs();
            longestMs = juce::jmax (longestMs, now - last - 1.0);
            busiestMs = juce::jmax (busiestMs, cpu - lastCpu);
            last = now;
            lastCpu = cpu;
        }

        double last = juce::Time::getMillisecondCounterHiRes(), lastCpu = threadCpuMs();
        double longestMs = 0.0, busiestMs = 0.0;
    };

    /** Posts a message to the message thread every millisecond from a thread of its own, and
        keeps the longest time one waited there, and the most processor time the message thread
        spent between two of them: what a message waits behind, less the time the machine gave
        other processes (on a loaded machine the wait includes that). */
    class PostedProbe : private juce::Thread
    {
    public:
        PostedProbe() : juce::Thread ("posted probe")  { startThread(); }
        ~PostedProbe() override                         { stopThread (1000); }

        /** Message thread. */
        double longestWaitMs() const                    { return figures_->longestWaitMs; }
        double busiestMs() const                        { return figures_->busiestMs; }

    private:
        struct Figures
        {
            double longestWaitMs = 0.0, busiestMs = 0.0, lastCpuMs = threadCpuMs();
        };

        void run() override
        {
            while (! threadShouldExit())
            {
                juce::MessageManager::callAsync ([figures = figures_, posted = juce::Time::getMillisecondCounterHiRes()]
                {
                    const auto cpu = threadCpuMs();
                    figures->longestWaitMs = juce::jmax (figures->longestWaitMs, juce::Time::getMillisecondCounterHiRes() - posted);
                    figures->busiestMs = juce::jmax (figures->busiestMs, cpu - figures->lastCpuMs);
                    figures->lastCpuMs = cpu;
                });

                wait (1);
            }
        }

        // Shared with the messages still on their way when the probe goes; made on the message
        // thread and written there alone.
        const std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
    };

    /** The machine's own share of a wait: a thread of its own that only reads the clock, over and
        over, and keeps the longest it was kept from doing so. Nothing of the program's holds it,
        but the machine does (its kernel writing the file, or, on a virtual machine, a host that
        holds a processor for a while), so it is the floor of the message thread's longest wait
        in the same run. It takes a processor of its own while it runs. */
    class HeldThreadProbe : private juce::Thread
    {
    public:
        HeldThreadProbe() : juce::Thread ("held thread probe")  { startThread(); }
        ~HeldThreadProbe() override                             { stopThread (1000); }

        /** Any thread. */
        double longestHeldMs() const noexcept                   { return longestHeldMs_.load(); }

    private:
        void run() override
        {
            auto last = juce::Time::getMillisecondCounterHiRes();
            auto longest = 0.0;

            while (! threadShouldExit())
            {
                const auto now = juce::Time::getMillisecondCounterHiRes();

                if (now - last > longest)
                    longestHeldMs_ = longest = now - last;

                last = now;
            }
        }

        std::atomic<double> longestHeldMs_ { 0.0 };
    };

    /** The settings store over temporary folders holding the program-written library, and the
        patch library loaded from it. */
    class LibraryRig
    {
    public:
        explicit LibraryRig (int count) : bytes (kvbench::programWrittenLibrary (settings_, count))
        {
            settings_.start();
            PatchPersistence::deleteInstance();
            library = PatchPersistence::getInstance();
            library->getMasterPatches().restoreFromXml (library->readStoredList ("masterPatchList",
                                                                                  PatchListXmlFormat::kPatchListTag));
        }

        ~LibraryRig()
        {
            PatchPersistence::deleteInstance();
            settings_.stop();
        }

        KvSettingsFile& user()      { return *AppSettings::getInstance()->appProperties->getUserSettings(); }

        juce::ScopedJuceInitialiser_GUI juce;
        kvtest::TemporarySettings settings_;
        const juce::MemoryBlock bytes;
        PatchPersistence* library = nullptr;
    };
}

static void BM_LibrarySave_ToTheDiskWithTheMessageLoopRunning (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    LibraryRig rig (count);
    const auto file = rig.user().getFile();
    double longest = 0.0, busiest = 0.0, waited = 0.0, busiestBetweenMessages = 0.0, toDisk = 0.0, machineHeld = 0.0;

    for (auto _ : state)
    {
        rig.user().waitForWrites();
        kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());

        const StallProbe probe;
        const PostedProbe posted;
        const HeldThreadProbe held;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        rig.library->saveMasterList (false);

        if (! kvtest::runUntil ([&] { return writes.take() > 0; }, 600000))
            state.SkipWithError ("the save did not reach the disk");

        rig.user().waitForWrites();
        toDisk = juce::Time::getMillisecondCounterHiRes() - start;
        longest = juce::jmax (longest, probe.longestMs);
        busiest = juce::jmax (busiest, probe.busiestMs);
        waited = juce::jmax (waited, posted.longestWaitMs());
        busiestBetweenMessages = juce::jmax (busiestBetweenMessages, posted.busiestMs());
        machineHeld = juce::jmax (machineHeld, held.longestHeldMs());
        state.SetIterationTime (toDisk / 1000.0);
    }

    state.counters["longest_message_wait_ms"] = waited;
    state.counters["floor_longest_held_ms"] = machineHeld;
    state.counters["longest_busy_before_message_ms"] = busiestBetweenMessages;
    state.counters["longest_stall_ms"] = longest;
    state.counters["longest_busy_ms"] = busiest;
    state.counters["to_disk_ms"] = toDisk;
    state.counters["file_MB"] = static_cast<double> (file.getSize()) / (1024.0 * 1024.0);
}
BENCHMARK (BM_LibrarySave_ToTheDiskWithTheMessageLoopRunning)->Arg (2048)->Arg (8192)->Arg (32768)
    ->UseManualTime()->Iterations (6)->Unit (benchmark::kMillisecond);

// The floor: the framework's properties file, holding the same settings, writes them on the
// message thread; the whole write holds the thread.
static void BM_LibrarySave_BareJuceFloor (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    LibraryRig rig (count);
    const auto target = rig.settings_.root().getChildFile ("floor.settings");
    target.replaceWithData (rig.bytes.getData(), rig.bytes.getSize());

    auto options = AppSettings::getUserSettingsOptions();
    juce::PropertiesFile properties (target, options);

    for (auto _ : state)
    {
        properties.setNeedsToBeSaved (true);

        if (! properties.save())
            state.SkipWithError ("the framework did not save");
    }

    state.counters["file_MB"] = static_cast<double> (target.getSize()) / (1024.0 * 1024.0);
}
BENCHMARK (BM_LibrarySave_BareJuceFloor)->Arg (2048)->Arg (8192)->Arg (32768)
    ->Iterations (3)->Unit (benchmark::kMillisecond);
