#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <sys/timerfd.h>
#include <unistd.h>

#include "PatchLibraryRig.h"
#include "base/KvAllocator.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"
#include "support/AllocationCounter.h"
#include "support/FileWriteCounter.h"
#include "support/LargeLibrary.h"
#include "support/MessageLoop.h"
#include "support/PopulatedPatch.h"
#include "support/TemporarySettings.h"

namespace
{
    namespace fmt = PatchListXmlFormat;

    /** Waits, without running the loop, until a step of the save waits for the loop's turn: the
        list's copy, made on the library's thread, asks for the next at its end. */
    ::testing::AssertionResult waitForStep (PatchPersistence& library)
    {
        if (kvtest::waitOffTheLoop ([&] { return library.isMasterListSaveStepPending(); },
                                    [&] { return library.isCopyingMasterList(); }))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << (library.isCopyingMasterList() ? "the list's copy never ended"
                                                                                : "no step waits for the loop's turn");
    }

    /** A step of the save under way, as the loop's next turn takes it. */
    ::testing::AssertionResult takeStep (PatchPersistence& library)
    {
        if (auto waited = waitForStep (library); ! waited)
            return waited;

        library.takeMasterListSaveStep();
        return ::testing::AssertionSuccess();
    }

    /** The patch library over temporary settings, with a library large enough to be saved in steps. */
    struct MasterListSaveTest : ::testing::Test
    {
        MasterListSaveTest()    { settings.start(); }

        KvSettingsFile& user()  { return *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings(); }

        PatchPersistence& startLibrary()
        {
            rig.reset();
            rig.emplace();
            return *rig->library;
        }

        /** The library over `count` stored patches, copies of `model`, as a start leaves them:
            read from the file, each only its stored element. */
        PatchPersistence& startStoredLibrary (int count, Patch& model)
        {
            kvtest::storeLargeLibrary (user(), count, model);
            settings.stop();
            settings.start();

            auto& library = startLibrary();
            library.getMasterPatches().restoreFromXml (library.readStoredList ("masterPatchList", fmt::kPatchListTag));
            return library;
        }

        /** `count` patches "User 0".. with a hold mode of their number, added to the library. */
        void addPatches (PatchPersistence& library, int count, int first = 0)
        {
            for (int i = first; i < first + count; ++i)
            {
                auto patch = std::make_unique<Patch>();
                patch->setName ("User " + juce::String (i));
                patch->holdMode.set (i % 9);
                ASSERT_GE (library.getMasterPatches().addPatch (patch), 0);
            }
        }

        /** The names and hold modes of the stored master list, as the next start reads them. */
        juce::StringArray storedPatches()
        {
            juce::StringArray patches;

            if (const auto stored = rig->library->readStoredList ("masterPatchList", fmt::kPatchListTag))
                for (const auto* patch : fmt::childrenTagged (*stored, fmt::kPatchTag))
                    patches.add (patch->getStringAttribute ("name") + ":" + patch->getStringAttribute ("holdMode"));

            return patches;
        }

        static juce::StringArray expectedPatches (int count)
        {
            juce::StringArray patches;

            for (int i = 0; i < count; ++i)
                patches.add ("User " + juce::String (i) + ":" + juce::String (i % 9));

            return patches;
        }

        kvtest::TemporarySettings settings;
        std::optional<kvtest::PatchLibraryRig> rig;
    };

    /** A populated patch with one sound on a plug-in, its hold sound. */
    std::unique_ptr<Patch> lightPatch()
    {
        auto model = kvtest::populatedPatch (0);

        for (int slot = eSound1; slot <= eVgrSound; ++slot)
            model->setPlugin (static_cast<SoundSlot> (slot), nullptr);

        return model;
    }

    /** The calling thread's time spent ready to run without a processor so far, as the system
        counts it for the thread (nothing where it does not). */
    double readyWaitMs()
    {
        std::ifstream stat ("/proc/thread-self/schedstat");
        unsigned long long runningNs = 0, waitingNs = 0;

        if (! (stat >> runningNs >> waitingNs))
            return 0.0;

        return static_cast<double> (waitingNs) / 1.0e6;
    }

    /** How long `work` held the calling thread, less the time the machine kept it waiting for a
        processor meanwhile. */
    double ownMs (const std::function<void()>& work)
    {
        const auto waitedBefore = readyWaitMs();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        work();
        return juce::Time::getMillisecondCounterHiRes() - start - (readyWaitMs() - waitedBefore);
    }

    /** A 5 ms timer of the system's own, served by the message loop as one of the sources it
        waits on, that measures how late the loop comes to it, and how much of each lateness was
        the machine's rather than the thread's: the time the thread was ready to run but waited
        for a processor. A loaded machine adds that to any step; what is left is the thread's own
        work and waits. The system's timer is ready when due, where the framework's needs its own
        thread to run first, which a loaded machine delays as well. Made on the message thread. */
    class LatenessProbe
    {
    public:
        static constexpr int kIntervalMs = 5;

        LatenessProbe() : fd_ (timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
        {
            const itimerspec every { { 0, kIntervalMs * 1'000'000 }, { 0, kIntervalMs * 1'000'000 } };
            timerfd_settime (fd_, 0, &every, nullptr);
            juce::LinuxEventLoop::registerFdCallback (fd_, [this] (int) { tick(); });
        }

        ~LatenessProbe()
        {
            juce::LinuxEventLoop::unregisterFdCallback (fd_);
            ::close (fd_);
        }

        LatenessProbe (const LatenessProbe&) = delete;
        LatenessProbe& operator= (const LatenessProbe&) = delete;

        double worstMs = 0.0, machineInWorstMs = 0.0, worstOwnMs = 0.0;
        int ticks = 0;

    private:
        void tick()
        {
            std::uint64_t expiries = 0;
            [[maybe_unused]] const auto got = ::read (fd_, &expiries, sizeof (expiries));

            const auto now = juce::Time::getMillisecondCounterHiRes();
            const auto waited = readyWaitMs();
            const auto late = now - last - kIntervalMs;
            const auto machine = waited - lastWaited;

            if (late > worstMs)
            {
                worstMs = late;
                machineInWorstMs = machine;
            }

            worstOwnMs = juce::jmax (worstOwnMs, late - machine);
            last = now;
            lastWaited = waited;
            ++ticks;
        }

        const int fd_;
        double last = juce::Time::getMillisecondCounterHiRes();
        double lastWaited = readyWaitMs();
    };
}

TEST_F (MasterListSaveTest, ALargeListIsStoredInStepsOfTheMessageLoopWithWhatChangedMeanwhile)
{
    constexpr int kNumPatches = 3 * PatchPersistence::kPatchesSavedAtOnce;
    auto& library = startLibrary();
    addPatches (library, kNumPatches);
    kvtest::RecordingLibraryClient client;
    library.addClient (&client);

    auto* first = library.getMasterPatches().getPatch (0);
    auto* edited = library.getMasterPatches().getPatch (kNumPatches - 1);
    first->setUnsavedChanges (true);
    edited->setUnsavedChanges (true);
    library.saveMasterList (false);
    ASSERT_TRUE (library.isSavingMasterList());
    EXPECT_TRUE (user().isHeld()) << "the settings wait for the list";

    // One step at a time, as the message loop takes them, from the back; a patch edited after its
    // step is a change the next save writes, one added meanwhile makes the list again.
    while (edited->hasAnyUnsavedChanges())
        ASSERT_TRUE (takeStep (library));

    EXPECT_TRUE (first->hasAnyUnsavedChanges()) << "not reached yet";
    edited->setUnsavedChanges (true);

    // Once the list's copy is made, before its patches take it as saved.
    while (! library.isCopyingMasterList())
        ASSERT_TRUE (takeStep (library));

    ASSERT_TRUE (waitForStep (library));
    addPatches (library, 1, kNumPatches);

    // The list given up is let go of a little at a time, not freed whole in the step that gives
    // it up or in the one that takes its last patch from it.
    ASSERT_FALSE (user().isReleasing());
    ASSERT_TRUE (takeStep (library));
    EXPECT_TRUE (user().isReleasing());

    while (library.isSavingMasterList())
        ASSERT_TRUE (takeStep (library));

    EXPECT_EQ (client.calls, juce::StringArray ({ "updateCurrentList", "updateMasterList", "updateFavoriteList" }));
    EXPECT_FALSE (user().isHeld());
    EXPECT_EQ (storedPatches(), expectedPatches (kNumPatches + 1));
    EXPECT_FALSE (library.getMasterPatches().getPatch (kNumPatches)->hasAnyUnsavedChanges());
    EXPECT_FALSE (edited->hasAnyUnsavedChanges()) << "the list was made again";

    // Each patch's saved copy is its element of the stored list, not a copy of its own.
    const auto stored = library.readStoredList ("masterPatchList", fmt::kPatchListTag);
    EXPECT_EQ (library.getMasterPatches().getPatch (7)->getSavedState(), stored->getChildElement (7));

    library.removeClient (&client);
}

TEST_F (MasterListSaveTest, TheLoopsOtherSourcesHaveTheirTurnBetweenTwoSteps)
{
    // Stored patches, as a start leaves them, enough for several steps; light ones, as the number
    // is what counts.
    constexpr int kNumPatches = 16384;
    auto& library = startStoredLibrary (kNumPatches, *lightPatch());
    library.saveMasterList (false);
    ASSERT_TRUE (library.isSavingMasterList());

    // The window system's connection, say, while messages keep arriving. A turn with no step while
    // the list's copy is being made on the library's thread leaves nothing of the save undone.
    int lastSteps = 0, waits = 0;
    const kvtest::OtherSourceProbe probe ([&]
    {
        if (const auto steps = std::exchange (lastSteps, library.getMasterListSaveSteps()); steps == lastSteps && library.isCopyingMasterList())
            ++waits;

        return lastSteps + waits;
    });
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! library.isSavingMasterList(); }, 120000));
    ASSERT_GE (library.getMasterListSaveSteps(), 3) << "too few steps to tell";
    EXPECT_EQ (probe.mostStepsBetweenTurns(), 1) << "steps in a row with nothing else served between them";
    EXPECT_EQ (probe.mostTurnsWithoutAStep(), 0) << "turns with none while the save was under way";
    EXPECT_EQ (storedPatches().size(), kNumPatches);
}

TEST_F (MasterListSaveTest, AStepAllocatesNothingForAPatchOnlyStored)
{
    // Stored patches, as a start leaves them, enough for several steps; light ones, as the number
    // is what counts. A patch in use writes itself in its step, which allocates.
    constexpr int kNumPatches = 16384;
    auto& library = startStoredLibrary (kNumPatches, *lightPatch());
    auto& master = library.getMasterPatches();
    ASSERT_EQ (master.getNumPatches(), kNumPatches);
    ASSERT_EQ (master.getLivePatch (kNumPatches - 1), nullptr);

    // Each step as the loop's turn takes it, its allocations on the message thread counted.
    library.saveMasterList (false);
    std::vector<int> allocations;

    while (library.isSavingMasterList())
    {
        ASSERT_TRUE (waitForStep (library));
        int counted = 0;

        {
            const kvtest::ScopedAllocationCounter counter;
            library.takeMasterListSaveStep();
            counted = counter.count();
        }

        allocations.push_back (counted);
    }

    // The last step stores the list: that allocates, once per save. The steps that take the
    // patches' elements are never that one.
    ASSERT_GE (allocations.size(), 2u);
    const auto storing = allocations.back();
    allocations.pop_back();
    EXPECT_EQ (allocations, std::vector<int> (allocations.size(), 0));
    EXPECT_LT (storing, 100) << "the step that stores the list";
    EXPECT_EQ (storedPatches().size(), kNumPatches);
}

TEST_F (MasterListSaveTest, APatchEditedOnceCostsLaterSavesWhatAStoredPatchDoes)
{
    // Stored patches, as a start leaves them, some of them edited as the user edits them; a client
    // holds one (its current patch, say).
    constexpr int kNumPatches = 4096, kEdited = 256;
    auto& library = startStoredLibrary (kNumPatches, *lightPatch());
    auto& master = library.getMasterPatches();
    kvtest::RecordingLibraryClient client;
    library.addClient (&client);

    for (int i = 0; i < kEdited; ++i)
        ASSERT_TRUE (master.getPatch (i * 16)->setUndoablePropertyFromString ("holdMode", juce::String (i % 5), {}));

    auto* held = master.getPatch (16);
    client.held.add (held);

    // The allocations of each step on the message thread, the list stored by the last.
    const auto save = [&]
    {
        library.saveMasterList (false);
        std::vector<int> allocations;

        while (library.isSavingMasterList())
        {
            if (! waitForStep (library))
                return std::vector<int>();

            const kvtest::ScopedAllocationCounter counter;
            library.takeMasterListSaveStep();
            allocations.push_back (counter.count());
        }

        user().waitForWrites();
        return allocations;
    };

    const auto sum = [] (const std::vector<int>& counts) { return std::accumulate (counts.begin(), counts.end(), 0); };
    const auto first = save();
    ASSERT_GE (first.size(), 2u);
    EXPECT_GT (sum (first), 50 * kEdited) << "the save that stores the edits writes those patches";

    // Nothing edited since: their steps allocate nothing for them, as for a stored patch. The
    // patch the client holds writes itself still, and a change of it that no flag tells of with it.
    held->setDisplayedName ("Held, renamed");
    auto later = save();
    ASSERT_GE (later.size(), 2u);
    const auto storing = later.back();
    later.pop_back();
    EXPECT_LT (sum (later), 1000) << "allocations of the steps that take the elements";
    EXPECT_LT (storing, 100) << "the step that stores the list";

    // The list holds the edits, and the patches made again are what was edited.
    const auto stored = storedPatches();
    ASSERT_EQ (stored.size(), kNumPatches);

    for (int i = 0; i < kEdited; ++i)
    {
        EXPECT_EQ (stored[i * 16], "User " + juce::String (i * 16) + ":" + juce::String (i % 5));
        EXPECT_EQ (master.getPatch (i * 16)->holdMode.getValue(), i % 5);
    }

    EXPECT_EQ (master.getLivePatch (16), held) << "a patch a client holds stays the one it holds";
    EXPECT_EQ (library.readStoredList ("masterPatchList", fmt::kPatchListTag)->getChildElement (16)->getStringAttribute ("displayedName"),
               "Held, renamed");
    library.removeClient (&client);
}

TEST_F (MasterListSaveTest, AFactoryPatchEditedAfterTheSaveWasAskedForKeepsTheEditUnsaved)
{
    // A list saved at once, and one saved in steps, which reach the first patch last.
    for (const auto numPatches : { 16, 3 * PatchPersistence::kPatchesSavedAtOnce })
    {
        for (const auto revert : { true, false })
        {
            SCOPED_TRACE (juce::String (numPatches) + " patches, " + (revert ? "reverting" : "keeping") + " the factory patches");
            auto& library = startLibrary();
            auto factory = std::make_unique<Patch>();
            factory->setName ("Factory");
            factory->setFactoryPatch (true);
            factory->holdMode.set (1);
            factory->createXml (true, false);
            auto* edited = factory.get();
            ASSERT_EQ (library.getMasterPatches().addPatch (factory), 0);
            addPatches (library, numPatches - 1);

            // Unsaved when the save is asked for: dropped, or taken as saved, then.
            edited->holdMode.set (5);
            edited->setUnsavedChanges (true);
            library.saveMasterList (revert);
            EXPECT_EQ (edited->holdMode.getValue(), revert ? 1 : 5);
            EXPECT_FALSE (edited->hasAnyUnsavedChanges());

            // Edited while the save goes on: the user's, and still to be saved.
            edited->holdMode.set (7);
            edited->setUnsavedChanges (true);

            while (library.isSavingMasterList())
                ASSERT_TRUE (takeStep (library));

            EXPECT_EQ (edited->holdMode.getValue(), 7);
            EXPECT_TRUE (edited->hasAnyUnsavedChanges());
            EXPECT_EQ (storedPatches().size(), numPatches - 1) << "factory patches are stored with their own list";
        }
    }
}

TEST_F (MasterListSaveTest, ALargeListThatDidNotReachTheDiskLeavesItsChangedPatchesUnsaved)
{
    constexpr int kNumPatches = 2 * PatchPersistence::kPatchesSavedAtOnce;
    auto& library = startLibrary();
    addPatches (library, kNumPatches);
    library.saveMasterList (false);
    library.finishMasterListSave();
    user().waitForWrites();

    auto* changed = library.getMasterPatches().getPatch (3);
    changed->holdMode.set (8);
    changed->setUnsavedChanges (true);
    const auto before = user().getFile().loadFileAsString();

    {
        // The program stops before the new file replaces the old one, as in a crash.
        const KvSafeFileWriter::ScopedStopBeforeReplace crash;
        testing::internal::CaptureStderr();
        library.saveMasterList (false);
        library.finishMasterListSave();
        user().waitForWrites();
        const auto log = juce::String (testing::internal::GetCapturedStderr());
        EXPECT_TRUE (log.contains ("KvSettingsFile::save() could not save " + user().getFile().getFullPathName())) << log;
    }

    EXPECT_EQ (user().getFile().loadFileAsString(), before);
    EXPECT_TRUE (changed->hasAnyUnsavedChanges());
    EXPECT_FALSE (library.getMasterPatches().getPatch (4)->hasAnyUnsavedChanges()) << "it had no change to lose";
    EXPECT_TRUE (user().needsToBeSaved()) << "written at the next change or the close";
}

TEST_F (MasterListSaveTest, AQuitWhileTheLibraryIsBeingSavedLosesNothing)
{
    constexpr int kNumPatches = 3 * PatchPersistence::kPatchesSavedAtOnce;
    auto& library = startLibrary();
    addPatches (library, kNumPatches);

    // The settings file is being written when another patch is changed, its list half stored in
    // steps, and a setting changes: then the program quits.
    KvSafeFileWriter::ScopedPauseBeforeReplace pause;
    library.saveMasterList (false);
    library.finishMasterListSave();
    ASSERT_TRUE (pause.waitForWrite (10000));

    auto* changed = library.getMasterPatches().getPatch (5);
    changed->holdMode.set (7);
    library.saveMasterList (false);
    ASSERT_TRUE (takeStep (library));
    ASSERT_TRUE (library.isSavingMasterList());
    user().setValue ("footSwitch", "Pedal");

    std::atomic<bool> quitting { false };
    std::thread writeGoesOn ([&] { while (! quitting) std::this_thread::yield(); pause.release(); });
    quitting = true;
    rig.reset();
    settings.stop();
    writeGoesOn.join();

    settings.start();
    startLibrary();
    auto expected = expectedPatches (kNumPatches);
    expected.set (5, "User 5:7");
    EXPECT_EQ (storedPatches(), expected);
    EXPECT_EQ (user().getValue ("footSwitch"), "Pedal");
}

TEST_F (MasterListSaveTest, ASaveLetsGoOfTheListItReplacedWithNoTextOfItHeldElsewhere)
{
    // Read from the file, as a start reads it, with a set naming every patch beside the list: the
    // texts of a list let go of must go with it, or they keep its pages in use, a few in each.
    auto& library = startStoredLibrary (64, *kvtest::populatedPatch (0));
    auto& master = library.getMasterPatches();
    ASSERT_EQ (master.getNumPatches(), 64);

    // A patch only stored (no patch made of it holds its texts), the one the save copies.
    juce::StringArray texts;

    {
        const auto stored = user().getXmlElement ("masterPatchList");
        const auto* patch = stored->getChildElement (5);

        for (int i = 0; i < patch->getNumAttributes(); ++i)
            if (patch->getAttributeValue (i).getReferenceCount() < KvXml::kWidelyShared)
                texts.add (patch->getAttributeValue (i));
    }

    ASSERT_TRUE (texts.contains ("User 5"));
    ASSERT_TRUE (texts.contains ("Shown 5"));
    ASSERT_EQ (master.getLivePatch (5), nullptr);

    master.getPatch (63)->setDisplayedName ("Changed");
    library.saveMasterList (false);
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! library.isSavingMasterList() && ! user().isReleasing(); }, 20000));

    for (const auto& text : texts)
        EXPECT_EQ (text.getReferenceCount(), 1) << text;
}

TEST_F (MasterListSaveTest, ALibraryOf32768UserPatchesIsSavedWhileTheMessageThreadKeepsAnswering)
{
    constexpr int kUserPatches = 32768;

    // Light patches, one sound on a plug-in each, as the start-up test of this size has: the
    // volume is in their number.
    auto& library = startStoredLibrary (kUserPatches, *lightPatch());
    ASSERT_EQ (library.getMasterPatches().getNumPatches(), kUserPatches);

    // What the thread's longest step is measured against: the same save in one step, in the same
    // run, as quitting makes it. The steps are a few milliseconds each, where a save that kept the
    // thread for a part of its work as large as the rest shows a step of half of this however
    // quick or loaded the machine. The first save is the lighter: a later one has about twice its
    // work.
    library.getMasterPatches().getPatch (kUserPatches - 2)->setDisplayedName ("Changed first");
    const auto wholeSaveMs = ownMs ([&]
    {
        library.saveMasterList (false);
        library.finishMasterListSave();
    });
    user().waitForWrites();
    ASSERT_TRUE (kvtest::runUntil ([&] { return ! user().isReleasing(); }, 60000));

    library.getMasterPatches().getPatch (kUserPatches - 1)->setDisplayedName ("Changed");
    const auto file = user().getFile();
    kvtest::FileWriteCounter writes (file.getParentDirectory(), file.getFileName());

    // The whole save, from the request to the new file on the disk, runs while a timer on the
    // message thread measures how late it fires: a save that held the thread would show as one
    // late tick as long as the save. What the machine kept the thread waiting for a processor is
    // not the save's: a loaded machine made a tick 300 ms late that way.
    const LatenessProbe probe;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    library.saveMasterList (false);

    ASSERT_TRUE (kvtest::runUntil ([&] { return writes.take() > 0; }, 300000));

    // A gap is measured by the tick that ends it: one more, so that a step that held the thread
    // until the file was on the disk counts too.
    const auto ticksThen = probe.ticks;
    ASSERT_TRUE (kvtest::runUntil ([&] { return probe.ticks > ticksThen; }, 20000));
    user().waitForWrites();
    const auto tookMs = juce::Time::getMillisecondCounterHiRes() - start;

    EXPECT_LT (probe.worstOwnMs, wholeSaveMs / 2) << "the save in one step took the thread " << wholeSaveMs << " ms; this one "
                                                  << tookMs << " ms, its latest tick came " << probe.worstMs << " ms late, "
                                                  << probe.machineInWorstMs << " ms of it waiting for a processor";
    EXPECT_GT (probe.ticks, 10);

    // The file reads back whole, and is what the framework's writer writes for what it holds.
    juce::MemoryBlock written;
    ASSERT_TRUE (file.loadFileAsData (written));
    const auto document = KvXml::parse (written.getData(), written.getSize(), KvSettingsFile::kLimits);
    ASSERT_NE (document.element, nullptr) << document.result.getErrorMessage();
    juce::MemoryOutputStream framework;
    document.element->writeTo (framework);
    EXPECT_TRUE (framework.getMemoryBlock() == written);

    const auto* list = document.element->getChildByAttribute ("name", "masterPatchList");
    ASSERT_NE (list, nullptr);
    ASSERT_EQ (list->getFirstChildElement()->getNumChildElements(), kUserPatches);
    EXPECT_EQ (list->getFirstChildElement()->getChildElement (kUserPatches - 1)->getStringAttribute ("displayedName"), "Changed");
}

// A list of a few patches is copied on the message thread, as the save is asked for: its blocks
// come from the message thread's own arena. Made in a region there, each chunk of them would take
// the lock the save's writer and judge take for theirs, and the region's end would give empty
// chunks back to the system on the message thread.
TEST_F (MasterListSaveTest, ASmallListIsCopiedOnTheMessageThreadOutsideTheRegionsOfTheSavesThreads)
{
   #if defined (__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's builds make every block with the C library";
   #endif

    auto& library = startStoredLibrary (64, *lightPatch());
    ASSERT_LE (library.getMasterPatches().getNumPatches(), PatchPersistence::kPatchesSavedAtOnce);

    // Regions' chunks still held once every write is done and the pages are back: the save's
    // writer and judge free all they make, so what stays is the copy's.
    const auto heldOnceSettled = [&]
    {
        user().waitForWrites();
        EXPECT_TRUE (kvtest::runUntil ([&] { return ! user().isReleasing(); }, 20000));
        KvAllocator::returnFreedPages();
        return KvAllocator::regionBytesHeld();
    };

    const auto before = heldOnceSettled();
    library.getMasterPatches().getPatch (5)->setDisplayedName ("Changed");
    library.saveMasterList (false);
    ASSERT_FALSE (library.isSavingMasterList()) << "a list this small is stored before the save returns";
    EXPECT_EQ (heldOnceSettled(), before) << "the list's copy was made in a region on the message thread";
    EXPECT_EQ (storedPatches().size(), 64);
}
