#pragma once

#include <cstdint>
#include <optional>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A seeded random sequence of what happens to the settings store, driven through the real
        thing: the user settings file of an AppSettings, its writer and releaser included, and the
        patch library's master list saved in steps. Values small and of more than 20,000 nodes are
        set, replaced and removed; saves are handed over, made at once and left to the delayed
        save's timer; the master list is saved in steps while user and factory patches are edited,
        renamed, added and removed; writes are made to fail (a folder that cannot be written, the
        file replaced by a folder, a file-size limit, a write stopped before its replace step); and
        the sequence ends in one of the program's ways.

        A plain model (the values stored, the factory patches as they must stand) says what must
        hold wherever it can be known: a save told as written left the file holding the model, as
        does an end told so, and an end told as failed wrote nothing after it; the stored master
        list holds every patch that shows no unsaved change as it stands; after a stop the file is
        the last whole write and the next start leaves no temporary file.

        Message thread, with the framework initialised and no AppSettings alive (it puts the
        settings' folders under a root of its own). */
    class StoreSequence
    {
    public:
        enum class Ending
        {
            close,                  // the quit: the library and the settings go, then the close's report
            displayLost,            // what the display-lost handler calls, then the process would end
            displayLostAfterClose,  // the close, then the display lost
            stop                    // neither: the process ends as if killed (a child process only)
        };

        /** How the last steps before the end fail. */
        enum class FailingAtEnd { asBefore, none, once, twice, always };

        struct Options
        {
            std::uint64_t seed = 1;
            int steps = 60;
            int userPatches = 140;
            Ending ending = Ending::close;
            FailingAtEnd failing = FailingAtEnd::asBefore;
            bool writeInFlightAtEnd = false;    // a write handed over just before the end
        };

        struct Result
        {
            juce::StringArray violations;       // what did not hold, each with its step
            double longestStepMs = 0.0;         // the most processor time of the message thread's own work in one step
            juce::String longestStep;
            juce::int64 residentBytes = 0;      // the process's resident set at the end
            int writesToldFailed = 0;
            int writesToldWritten = 0;
        };

        /** Runs one sequence in settings folders under `root`. The ending `stop` never returns:
            it prints what the parent needs on the standard output stream and ends the process. */
        static Result run (const juce::File& root, const Options& options);

        /** Runs a sequence that ends with `stop` in a child process of this program, then starts
            again over what it left as the program does, and checks what must hold after a stop. */
        static Result runStopped (const juce::File& root, Options options);

        /** In such a child process: runs the sequence its arguments ask for. Nothing when they ask
            for none. */
        static std::optional<int> runChildIfAsked (int argc, char** argv);

        /** The process's resident set now, in bytes. */
        static juce::int64 residentBytes();

        /** The threads of this process that write settings files (KvSettingsWriter). */
        static int writerThreads();

        static const char* endingName (Ending ending);
        static const char* failingName (FailingAtEnd failing);
    };
}
