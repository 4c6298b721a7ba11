#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "FloorProcesses.h"
#include "LoopProbes.h"
#include "StepSampler.h"
#include "base/KvAllocator.h"
#include "settings/KvTreeReleaser.h"
#include "LibrarySettings.h"
#include "core/KvAudioProcessor.h"
#include "support/LockFiles.h"
#include "patch/PatchListXmlFormat.h"
#include "support/FileWriteCounter.h"
#include "support/MessageLoop.h"

// Saves of a large patch library in the program's own conditions, after its whole start: how long
// the message thread is kept from its other work, by the save and by the freeing after it, and what
// stays in memory; how long a plug-in's blacklist entry takes; how often starts write the settings
// file when a library list names every patch. The probes: as a message posted every millisecond
// from another thread sees the message thread (the longest one waited, as a repaint or a key press
// would, the most processor time the thread spent between two of them, and the most it spent while
// one waited, from its posting until it ran), as a 1 ms timer of the framework on the thread sees
// it (the longest gap between its ticks, less the interval, and the most processor time in one
// gap), and as a 1 ms timer of the system's own that the loop serves sees it (the most processor
// time between two of its turns). The processor times leave out what other processes on a loaded
// machine took, but not what a virtual machine's host took: a thread's processor time goes on
// while the host holds its processor. Beside them three floors: the longest the machine kept a
// process that does nothing but read the clock from running in the same run, the most processor
// time the framework's own message loop, in a process doing nothing but serve the same probes,
// spent between two of its turns and behind one message in the same run, the most processor time
// a thread walking through as much memory as the program's data was charged for a millisecond's
// step of its own, and the framework's own properties file saving the same settings.

namespace
{
    using kvbench::threadCpuMs;

    /** The machine's floor for giving freed memory back to the system: in this process, with its
        threads, as many small blocks as the tree releaser frees between two returns of pages are
        made, freed and given back as the releaser has them go (KvAllocator::returnFreedPages),
        `rounds` times. Freed whole, they leave one free run for the system to take back in one
        piece: the most processor time one return took is the least the machine asks for as many
        pages, its flushes on the other processors included. */
    double pageReturnFloorMs (int rounds = 30)
    {
        std::vector<void*> blocks (KvTreeReleaser::kBlocksBetweenReturns);
        double worst = 0.0;

        for (int round = 0; round < rounds; ++round)
        {
            for (size_t i = 0; i < blocks.size(); ++i)
                blocks[i] = std::malloc (32 + (i * 7919) % 96);

            for (auto*& block : blocks)
                std::free (std::exchange (block, nullptr));

            KvAllocator::sortFreedBlocks (blocks.size());
            const auto before = threadCpuMs();
            KvAllocator::returnFreedPages();
            worst = juce::jmax (worst, threadCpuMs() - before);
        }

        return worst;
    }

    /** The floor of a save's time to the disk: the framework's own properties file holding the same
        settings (read from `settingsFile` first) saves them on the message thread, and the file is
        flushed to the disk, as the program's save flushes its file before it takes its place. */
    double frameworkSaveToDiskMs (const juce::File& settingsFile, const juce::File& folder)
    {
        const auto target = folder.getChildFile ("floor.settings");
        double took = -1.0;

        if (settingsFile.copyFileTo (target))
        {
            juce::PropertiesFile properties (target, AppSettings::getUserSettingsOptions());
            properties.setNeedsToBeSaved (true);
            const auto start = juce::Time::getMillisecondCounterHiRes();

            if (properties.save())
            {
                if (const auto fd = ::open (target.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC); fd >= 0)
                {
                    if (::fdatasync (fd) == 0)
                        took = juce::Time::getMillisecondCounterHiRes() - start;

                    ::close (fd);
                }
            }
        }

        target.deleteFile();
        return took;
    }

    /** A figure of the process's resident set now, in megabytes, after giving freed memory back
        when asked: "VmRSS" the whole of it, "RssAnon" its data alone (no pages of the program's
        code or of the libraries it loaded). Given back are the C library's free pages and the
        save's chunks left empty: a case taken down leaves its list copy's chunks to the next
        return of pages, which would otherwise count in the next case's baseline. */
    double residentMb (bool trimFirst = false, const std::string& figure = "VmRSS")
    {
        if (trimFirst)
        {
            KvAllocator::returnFreedPages();
            malloc_trim (0);
        }

        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind (figure + ":", 0) == 0)
                return std::stod (line.substr (figure.size() + 1)) / 1024.0;

        return 0.0;
    }

    /** The program's whole start, as it makes it: the processor core, with its settings store, patch
        library, play model and audio graph, over the settings folders holding the library an
        earlier start of the program left, then the message loop until the start has settled (its
        selection made and played, the settings written, what they replaced let go of, the
        devices' ports opened). */
    class WholeStartRig
    {
    public:
        explicit WholeStartRig (int count)
        {
            baselineMb = residentMb (true);
            baselineDataMb = residentMb (false, "RssAnon");
            // Its bytes are not kept: a copy of the file held here would count as the program's.
            kvbench::programWrittenLibrary (settings_, count);
            PatchPersistence::deleteInstance();
            const auto word = kvtest::benchmarkApplicationWord();
            core_ = std::make_unique<KvAudioProcessor> (nullptr, word, word + "Stompel");
            settle();

            // The devices' ports are opened by a timer of the start's: left running, it would
            // open them in the first save's steps, and its work would count as the save's.
            kvtest::runUntil ([this] { return ! core_->isTimerRunning (KvAudioProcessor::eStartIoTimer); }, 600000);
        }

        ~WholeStartRig()
        {
            core_.reset();
            PatchPersistence::deleteInstance();
        }

        KvSettingsFile& user()      { return *AppSettings::getInstance()->appProperties->getUserSettings(); }
        PatchPersistence& library() { return *PatchPersistence::getInstance(); }

        /** Runs the message loop until nothing of a save is under way or left to let go of. */
        bool settle (int timeoutMs = 600000)
        {
            const auto settled = kvtest::runUntil ([this]
            {
                return ! library().isSavingMasterList() && ! user().isHeld() && ! user().isReleasing();
            }, timeoutMs);

            user().waitForWrites();
            return settled && ! user().isReleasing();
        }

        juce::ScopedJuceInitialiser_GUI juce;
        // Before the figure of the process without the program: its memory is no patch's.
        kvbench::StepSampler sampler;
        kvtest::ScopedLockFileRemoval lockFiles;
        kvtest::TemporarySettings settings_;
        double baselineMb = 0.0, baselineDataMb = 0.0;

    private:
        std::unique_ptr<KvAudioProcessor> core_;
    };
}

namespace
{
    // Three odd and three even ones.
    constexpr int kSavesInARow = 6;

    // The machine's floors beside a save, each a process of its own.
    struct FloorProcesses
    {
        std::optional<kvbench::HeldProcessProbe> held;
        std::optional<kvbench::BareLoopProbe> bareLoop, dataLoop;
        std::optional<kvbench::WalkingProcessProbe> walk;

        void start (int dataMb)
        {
            held.emplace();
            bareLoop.emplace();
            dataLoop.emplace (dataMb);
            walk.emplace (dataMb);
        }
    };
}

// Saves as the program makes them after its whole start over 2048 to 32768 fully populated user
// patches: a user patch edited, the master list saved, from the request until the file is on the
// disk and until all the save replaced has been let go of, kSavesInARow times (every other save
// lays the new list out where the one before the last had been). Wall times (the last save's, and
// the worst of all), and the longest piece of the message thread's own work meanwhile, seen by its
// thread clock between two turns the loop gave a 1 ms timer of the system's, and while a message
// posted every millisecond waited: worst over all saves, over the part of each until the file is on
// the disk (the save's steps, its end and the write; the rest is the freeing), and over the odd and
// the even ones apart. Beside them the machine's own floors: the longest it held a process that
// only reads the clock, the most processor time the framework's message loop, doing nothing but
// serve the same probes in a process of its own, spent in one such piece meanwhile (BareLoopProbe),
// and the same in a process holding as much memory as the program's data (the machine's charge for
// a thread of a large process sleeping and waking between turns), the most processor time a
// millisecond's step of a thread walking through as much memory as the program's data took
// meanwhile (WalkingProcessProbe: the machine's charge for reaching memory spread widely, which the
// freeing's steps meet), and the longest one return of as many freed pages in one piece took it
// here (pageReturnFloorMs), of which the freeing makes a few per save; the same save is measured
// with no floor process beside it (floors:0), since a process beside it takes processors the
// program's threads would have. The time to the disk has its own floor, taken once after the saves
// in the same conditions (the floor processes beside it when the saves had them): the framework's
// properties file saving the same settings on the message thread, the file flushed to the disk. The
// longest steps' stacks (until the file is on the disk, and in the freeing), sampled while they ran
// (StepSampler), go to the standard error stream, with how late each sample was taken: a step the
// machine held shows samples as late as the hold, or none. Then the resident set after the start
// and after each save, each once what it replaced has been let go of: whole, and per user patch
// above the process before the start (with no user patches: what the start itself holds). With
// --benchmark_repetitions, the "_max" row holds the worst of each over the repetitions. Shown
// beside, not in the worst: the processor time between two ticks of the framework's 1 ms timer, and
// between two of the posted messages. The save's steps and the freeing each take a turn of the
// loop, and do not wait for the framework's timer thread; when that thread is late to post a tick,
// or the posting thread to post, the gap spans several turns of the loop, each of which served all
// that was ready.
static void BM_LibrarySave_AfterAWholeStart (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    const auto withFloors = state.range (1) != 0;
    WholeStartRig rig (count);
    const auto file = rig.user().getFile();
    double busiest = 0.0, busiestBetweenTurns = 0.0, busiestBetweenMessages = 0.0, busiestBehindMessages = 0.0, longest = 0.0, waited = 0.0, machineHeld = 0.0, bareLoopBusiest = 0.0, dataLoopBusiest = 0.0, walkBusiest = 0.0;
    double toDisk = 0.0, worstToDisk = 0.0, toFreed = 0.0, worstToFreed = 0.0, messageCpu = 0.0, busiestUntilOnDisk = 0.0;
    std::array<double, 2> busiestByParity {};
    std::vector<double> afterSaveMb, afterSaveDataMb;

    // What making the settings left in this process is given back: the start's own is what stays.
    const auto afterStartMb = residentMb (true);
    int edit = 0;
    // The saves whose steps the sampler kept: until the file is on the disk, and in the freeing.
    std::array<int, kvbench::StepSampler::kParts> sampledSave {};
    const auto keepSampled = [&] (int part)
    {
        const auto before = rig.sampler.worst (part).cpuMs;
        rig.sampler.keep (part);

        if (rig.sampler.worst (part).cpuMs > before)
            sampledSave[static_cast<size_t> (part)] = edit;
    };

    for (auto _ : state)
    {
        rig.settle();
        kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());
        // The last patch the list stores: factory patches are stored with their own list.
        auto& master = rig.library().getMasterPatches();
        auto index = master.getNumPatches() - 1;

        while (index > 0 && master.isFactoryPatch (index))
            --index;

        auto* patch = master.getPatch (index);

        // The floors first: the wait for them to measure is no part of the save.
        FloorProcesses floors;

        if (withFloors)
            floors.start (static_cast<int> (residentMb (false, "RssAnon") - rig.baselineDataMb));

        const kvbench::StallProbe probe;
        const kvbench::LoopProbe turns;
        const kvbench::PostedProbe posted;
        rig.sampler.start();
        const auto cpuBefore = threadCpuMs();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        patch->setDisplayedName ("Edited " + juce::String (++edit));
        patch->setUnsavedChanges (true);
        rig.library().saveMasterList (false);

        if (! kvtest::runUntil ([&] { return writes.take() > 0; }, 600000))
        {
            state.SkipWithError ("the save did not reach the disk");
            break;
        }

        keepSampled (0);
        toDisk = juce::Time::getMillisecondCounterHiRes() - start;
        worstToDisk = juce::jmax (worstToDisk, toDisk);
        busiestUntilOnDisk = juce::jmax (busiestUntilOnDisk, turns.busiestMs, posted.busiestBehindAMessageMs());

        if (! rig.settle())
        {
            state.SkipWithError ("what the save replaced was not let go of");
            break;
        }

        toFreed = juce::Time::getMillisecondCounterHiRes() - start;

        keepSampled (1);
        rig.sampler.stop();

        worstToFreed = juce::jmax (worstToFreed, toFreed);
        messageCpu = threadCpuMs() - cpuBefore;
        const auto busiestOfSave = juce::jmax (turns.busiestMs, posted.busiestBehindAMessageMs());
        busiestByParity[static_cast<size_t> (edit % 2)] = juce::jmax (busiestByParity[static_cast<size_t> (edit % 2)], busiestOfSave);
        busiest = juce::jmax (busiest, probe.busiestMs);
        busiestBetweenTurns = juce::jmax (busiestBetweenTurns, turns.busiestMs);
        longest = juce::jmax (longest, probe.longestMs);
        busiestBetweenMessages = juce::jmax (busiestBetweenMessages, posted.busiestMs());
        busiestBehindMessages = juce::jmax (busiestBehindMessages, posted.busiestBehindAMessageMs());
        waited = juce::jmax (waited, posted.longestWaitMs());

        if (withFloors)
        {
            if (! floors.held->stopAfterMeasuring() || ! floors.bareLoop->stopAfterMeasuring() || ! floors.dataLoop->stopAfterMeasuring()
                || ! floors.walk->stopAfterMeasuring())
            {
                state.SkipWithError ("a floor process did not measure the whole save");
                break;
            }

            machineHeld = juce::jmax (machineHeld, floors.held->longestHeldMs());
            bareLoopBusiest = juce::jmax (bareLoopBusiest, floors.bareLoop->busiestMs());
            dataLoopBusiest = juce::jmax (dataLoopBusiest, floors.dataLoop->busiestMs());
            walkBusiest = juce::jmax (walkBusiest, floors.walk->busiestStepMs());
        }
        state.SetIterationTime (toFreed / 1000.0);
        afterSaveMb.push_back (residentMb());
        afterSaveDataMb.push_back (residentMb (false, "RssAnon"));
    }

    // The floor of the time to the disk, in the same conditions: the floor processes beside it
    // when the saves had them. Last, as it makes as much memory again as the settings take.
    double frameworkToDisk = -1.0;

    if (count > 0 && ! state.error_occurred())
    {
        FloorProcesses floors;

        if (withFloors)
            floors.start (static_cast<int> (residentMb (false, "RssAnon") - rig.baselineDataMb));

        frameworkToDisk = frameworkSaveToDiskMs (file, rig.settings_.root());
    }

    const auto perPatch = [&] (double mb) { return count > 0 ? (mb - rig.baselineMb) * 1024.0 / count : 0.0; };
    state.counters["worst_step_cpu_ms"] = juce::jmax (busiestBetweenTurns, busiestBehindMessages);
    state.counters["worst_step_cpu_odd_saves_ms"] = busiestByParity[1];
    state.counters["worst_step_cpu_even_saves_ms"] = busiestByParity[0];
    state.counters["worst_step_cpu_until_on_disk_ms"] = busiestUntilOnDisk;
    state.counters["longest_busy_between_ticks_ms"] = busiest;
    state.counters["longest_busy_between_turns_ms"] = busiestBetweenTurns;
    state.counters["longest_busy_between_messages_ms"] = busiestBetweenMessages;
    state.counters["longest_busy_behind_a_message_ms"] = busiestBehindMessages;
    state.counters["longest_message_wait_ms"] = waited;
    state.counters["longest_stall_ms"] = longest;
    state.counters["floor_longest_held_ms"] = machineHeld;
    state.counters["floor_bare_loop_step_cpu_ms"] = bareLoopBusiest;
    state.counters["floor_loop_holding_the_data_step_cpu_ms"] = dataLoopBusiest;
    state.counters["floor_memory_walk_step_cpu_ms"] = walkBusiest;
    state.counters["floor_page_return_ms"] = pageReturnFloorMs();
    for (const auto& [part, name] : { std::pair (0, "until_on_disk"), std::pair (1, "in_the_freeing") })
    {
        const auto& step = rig.sampler.worst (part);
        state.counters[std::string ("sampled_longest_step_") + name + "_cpu_ms"] = step.cpuMs;
        state.counters[std::string ("sampled_longest_step_") + name + "_ms"] = step.wallMs;
        state.counters[std::string ("sampled_longest_step_") + name + "_samples"] = step.samples;
        state.counters[std::string ("sampled_longest_step_") + name + "_latest_sample_ms"] = step.latestSampleMs();
        state.counters[std::string ("sampled_longest_step_") + name + "_sampler_held_ms"] = step.samplerHeldMs;
    }
    state.counters["message_thread_cpu_last_save_ms"] = messageCpu;
    state.counters["to_disk_ms"] = toDisk;
    state.counters["to_freed_ms"] = toFreed;
    state.counters["worst_to_disk_ms"] = worstToDisk;
    state.counters["worst_to_freed_ms"] = worstToFreed;
    state.counters["floor_framework_save_to_disk_ms"] = frameworkToDisk;
    state.counters["MB_before_start"] = rig.baselineMb;
    state.counters["MB_after_start"] = afterStartMb;
    state.counters["KB_per_patch_after_start"] = perPatch (afterStartMb);
    state.counters["saves"] = static_cast<double> (afterSaveMb.size());

    for (size_t save = 0; save < afterSaveMb.size(); ++save)
        state.counters["KB_per_patch_after_save_" + std::to_string (save + 1)] = perPatch (afterSaveMb[save]);

    // The same of the data alone: the pages of code a whole start brings in are no patch's.
    const auto worstDataMb = afterSaveDataMb.empty() ? 0.0 : *std::max_element (afterSaveDataMb.begin(), afterSaveDataMb.end());
    state.counters["worst_data_KB_per_patch_after_a_save"] = count > 0 ? (worstDataMb - rig.baselineDataMb) * 1024.0 / count : 0.0;
    state.counters["data_MB_above_the_process_before_the_start_after_the_last_save"] = afterSaveDataMb.empty() ? 0.0 : afterSaveDataMb.back() - rig.baselineDataMb;

    const auto worstMb = afterSaveMb.empty() ? 0.0 : *std::max_element (afterSaveMb.begin(), afterSaveMb.end());
    state.counters["worst_MB_after_a_save"] = worstMb;
    state.counters["worst_MB_above_the_start_after_a_save"] = worstMb - afterStartMb;
    state.counters["worst_KB_per_patch_after_a_save"] = perPatch (worstMb);
    state.counters["file_MB"] = static_cast<double> (file.getSize()) / (1024.0 * 1024.0);
    state.SetLabel ("goals: worst step 16 ms, 10 KB per patch after any save");

    // The stacks of the longest steps, when they were long enough to be sampled.
    for (const auto& [part, name] : { std::pair (0, "until the file was on the disk"), std::pair (1, "in the freeing after it") })
        if (rig.sampler.worst (part).samples > 0)
            std::cerr << "BM_LibrarySave_AfterAWholeStart/patches:" << count << "/floors:" << (withFloors ? 1 : 0)
                      << ", save " << sampledSave[static_cast<size_t> (part)] << ", " << name << ": "
                      << kvbench::StepSampler::describe (rig.sampler.worst (part)) << std::flush;
}
BENCHMARK (BM_LibrarySave_AfterAWholeStart)->ArgsProduct ({ { 0, 2048, 8192, 32768 }, { 1, 0 } })->ArgNames ({ "patches", "floors" })
    ->UseManualTime()->Iterations (kSavesInARow)->Unit (benchmark::kMillisecond)
    ->ComputeStatistics ("max", [] (const std::vector<double>& values) { return *std::max_element (values.begin(), values.end()); });

// A plug-in's blacklist entry put on and taken off, as the audio graph does around each load, after
// the program's whole start over the library; its floor, the framework writing the same small file.
static void BM_LibrarySave_BlacklistChangeAfterAWholeStart (benchmark::State& state)
{
    WholeStartRig rig (static_cast<int> (state.range (0)));
    auto& settings = *AppSettings::getInstance();
    double longest = 0.0;
    int writes = 0;
    const auto file = rig.user().getFile();
    kvtest::FileWriteCounter settingsWrites (file.getParentDirectory(), file.getFileName());

    for (auto _ : state)
    {
        for (const auto add : { true, false })
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();

            if (! settings.addToOrRemoveFromBlacklist (add, "/usr/lib/ladspa/amp.so"))
                state.SkipWithError ("the blacklist could not be saved");

            longest = juce::jmax (longest, juce::Time::getMillisecondCounterHiRes() - start);
        }
    }

    rig.settle();
    writes = settingsWrites.take();
    state.counters["longest_change_ms"] = longest;
    state.counters["settings_writes"] = writes;
}
BENCHMARK (BM_LibrarySave_BlacklistChangeAfterAWholeStart)->Arg (32768)->Iterations (20)->Unit (benchmark::kMillisecond);

static void BM_LibrarySave_BlacklistChangeFloor (benchmark::State& state)
{
    const auto file = juce::File::createTempFile ("floor");

    for (auto _ : state)
        for (const auto& text : { juce::String ("/usr/lib/ladspa/amp.so\n"), juce::String() })
            if (! file.replaceWithText (text))
                state.SkipWithError ("the framework did not write");

    file.deleteFile();
}
BENCHMARK (BM_LibrarySave_BlacklistChangeFloor)->Iterations (20)->Unit (benchmark::kMillisecond);

// How often starts write the settings file when the library holds a library list naming every user
// patch, as an imported library does: three whole starts in a row over what an earlier start left.
static void BM_LibrarySave_WritesPerStartWithALibraryList (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    const juce::ScopedJuceInitialiser_GUI juce;
    const kvtest::ScopedLockFileRemoval lockFiles;
    kvtest::TemporarySettings settings;
    std::vector<int> writes;

    for (auto _ : state)
    {
        state.PauseTiming();
        kvbench::storeLibraryWithAList (settings, count);
        state.ResumeTiming();

        for (int start = 0; start < 3; ++start)
        {
            const auto file = AppSettings::getUserSettingsOptions().getDefaultFile();
            kvtest::FileWriteCounter counter (file.getParentDirectory(), file.getFileName());

            {
                PatchPersistence::deleteInstance();
                const auto word = kvtest::benchmarkApplicationWord();
                KvAudioProcessor core (nullptr, word, word + "Stompel");
                kvtest::runFor (1000);
            }

            PatchPersistence::deleteInstance();
            writes.push_back (counter.take());
        }
    }

    for (size_t i = 0; i < writes.size() && i < 3; ++i)
        state.counters["start_" + std::to_string (i + 1) + "_writes"] = writes[i];
}
BENCHMARK (BM_LibrarySave_WritesPerStartWithALibraryList)->Arg (2048)->Arg (12000)->Iterations (1)->Unit (benchmark::kMillisecond);

// The floor: the framework's properties file, holding the same settings, writes them on the
// message thread; the whole write holds the thread.
static void BM_LibrarySave_BareJuceFloor (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    const juce::ScopedJuceInitialiser_GUI juce;
    kvtest::TemporarySettings settings;
    const auto bytes = kvbench::programWrittenLibrary (settings, count);
    const auto target = settings.root().getChildFile ("floor.settings");
    target.replaceWithData (bytes.getData(), bytes.getSize());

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
