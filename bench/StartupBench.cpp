#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "LibrarySettings.h"
#include "base/MultipleInstanceHandler.h"
#include "core/KvAudioProcessor.h"
#include "support/FileWriteCounter.h"

// Last: Xlib's macros (None, Status, Bool, ...) would reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

// The program's start-up beside the floor of a bare framework window, each started as a process of
// its own on the current X display, with its own empty home and settings folders. The time is from
// the launch to the first top-level window of the process being mapped (the program shows its
// splash first); the counters give the time to the main window (the first window of the main
// window's size) and the resident and proportional set sizes once the process has idled for a
// while after it. The first launch of each case is not timed: it makes the settings a first start
// makes, so that the timed launches are later starts, and warms the file cache for both alike.
// The program case, run after the floor, also gives its figures against the floor's.
//
// The program starts over a library of as many user patches as its argument (0: none), stored in
// its settings file by this process before the untimed launch; that first start makes the hardware
// patches and saves, and its resident set is taken once its save is on the disk. The timed
// launches are later starts over what it left. Each launch also counts how often the settings
// file was written, from the launch to the end of the process.

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr int kMainWindowWidth = 440, kMainWindowHeight = 822;
    constexpr auto kWindowTimeout = std::chrono::seconds (60);

    // Sampled every quarter second, the program's resident set settles within about a second of
    // its main window and stays flat from then on; three seconds leave room for a loaded machine.
    constexpr auto kIdleBeforeMemory = std::chrono::seconds (3);
    constexpr auto kTermGrace = std::chrono::seconds (5);
    constexpr auto kWriteTimeout = std::chrono::seconds (120);

    struct Figures
    {
        double firstWindowMs = 0.0, mainWindowMs = 0.0, rssMb = 0.0, pssMb = 0.0, settingsWrites = 0.0;
    };

    constexpr const char* kSettingsFolder = ".config/KelvarinUtility_64";
    constexpr const char* kSettingsFileName = "Kelvarin Utility.settings";

    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    }

    double msSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    /** A "Name:  1234 kB" field of a /proc file, in megabytes; nullopt when absent. */
    std::optional<double> procFieldMb (pid_t pid, const char* file, const std::string& field)
    {
        std::ifstream in ("/proc/" + std::to_string (pid) + "/" + file);
        std::string line;

        while (std::getline (in, line))
            if (line.rfind (field, 0) == 0)
                return std::stod (line.substr (field.size())) / 1024.0;

        return std::nullopt;
    }

    /** Windows of other clients can go at any moment; a request about one that has gone is not
        an error here. */
    int ignoreXErrors (Display*, XErrorEvent*)     { return 0; }

    /** The display connection, watching the root window for its children being mapped. */
    class MapWatcher
    {
    public:
        MapWatcher() : display_ (XOpenDisplay (nullptr))
        {
            if (display_ == nullptr)
                return;

            XSetErrorHandler (ignoreXErrors);
            pidAtom_ = XInternAtom (display_, "_NET_WM_PID", False);
            XSelectInput (display_, DefaultRootWindow (display_), SubstructureNotifyMask);
            XSync (display_, True);
        }

        ~MapWatcher()
        {
            if (display_ != nullptr)
                XCloseDisplay (display_);
        }

        bool isOpen() const noexcept     { return display_ != nullptr; }

        /** Forgets what was mapped before now. */
        void forget()
        {
            XSync (display_, True);
            mapped_.clear();
        }

        /** What happened to one of the process's top-level windows. */
        struct Change
        {
            bool mapped = false;    // just mapped, or else resized while mapped
            int width = 0, height = 0;
        };

        /** Waits up to the deadline for the next top-level window of the process to be mapped, or
            for one of its mapped windows to change its size; nullopt at the deadline. The size a
            window is mapped at need not be its final one: the framework may size it just after.
            A window manager's frame counts as the window it holds. */
        std::optional<Change> nextChange (pid_t pid, Clock::time_point deadline)
        {
            while (Clock::now() < deadline)
            {
                while (XPending (display_) > 0)
                {
                    XEvent event;
                    XNextEvent (display_, &event);

                    if (event.type == MapNotify)
                    {
                        if (const auto client = clientOf (event.xmap.window, pid))
                        {
                            mapped_[event.xmap.window] = *client;

                            if (const auto change = sizeOf (*client, true))
                                return change;
                        }
                    }
                    else if (event.type == UnmapNotify || event.type == DestroyNotify)
                    {
                        mapped_.erase (event.type == UnmapNotify ? event.xunmap.window : event.xdestroywindow.window);
                    }
                    else if (event.type == ConfigureNotify)
                    {
                        if (const auto it = mapped_.find (event.xconfigure.window); it != mapped_.end())
                            if (const auto change = sizeOf (it->second, false))
                                return change;
                    }
                }

                pollfd fd { ConnectionNumber (display_), POLLIN, 0 };
                poll (&fd, 1, 20);
            }

            return std::nullopt;
        }

    private:
        std::optional<Change> sizeOf (Window client, bool mapped)
        {
            XWindowAttributes attributes;

            if (XGetWindowAttributes (display_, client, &attributes) == 0)
                return std::nullopt;

            return Change { mapped, attributes.width, attributes.height };
        }

        std::optional<Window> clientOf (Window window, pid_t pid)
        {
            if (pidOf (window) == pid)
                return window;

            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            std::optional<Window> found;

            if (XQueryTree (display_, window, &root, &parent, &children, &count) != 0)
            {
                for (unsigned int i = 0; i < count && ! found; ++i)
                    if (pidOf (children[i]) == pid)
                        found = children[i];

                if (children != nullptr)
                    XFree (children);
            }

            return found;
        }

        long pidOf (Window window)
        {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            long pid = -1;

            if (XGetWindowProperty (display_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format,
                                    &count, &remaining, &data) == Success
                && data != nullptr)
            {
                if (type == XA_CARDINAL && format == 32 && count == 1)
                    pid = *reinterpret_cast<const long*> (data);

                XFree (data);
            }

            return pid;
        }

        Display* display_;
        Atom pidAtom_ = None;
        std::map<Window, Window> mapped_;     // the process's mapped top-level windows, and their clients
    };

    /** One launched program: its own home and settings folders, output to a file there. Ended
        with SIGTERM, and killed when it does not end within the grace time. */
    class Launched
    {
    public:
        Launched (const std::string& executable, const juce::File& home)
        {
            std::vector<std::string> variables;
            for (auto** v = environ; *v != nullptr; ++v)
                if (std::strncmp (*v, "HOME=", 5) != 0 && std::strncmp (*v, "XDG_CONFIG_HOME=", 16) != 0)
                    variables.emplace_back (*v);

            variables.push_back ("HOME=" + home.getFullPathName().toStdString());
            variables.push_back ("XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName().toStdString());

            std::vector<char*> envp;
            for (auto& v : variables)
                envp.push_back (v.data());
            envp.push_back (nullptr);

            auto path = executable;
            char* argv[] = { path.data(), nullptr };
            const auto log = home.getChildFile ("output.log").getFullPathName().toStdString();

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);

            startTime = Clock::now();
            if (posix_spawn (&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~Launched()     { end(); }

        bool isRunning()
        {
            return pid > 0 && waitpid (pid, nullptr, WNOHANG) == 0;
        }

        void end()
        {
            if (pid <= 0)
                return;

            kill (pid, SIGTERM);
            const auto deadline = Clock::now() + kTermGrace;

            while (waitpid (pid, nullptr, WNOHANG) == 0)
            {
                if (Clock::now() > deadline)
                {
                    kill (pid, SIGKILL);
                    waitpid (pid, nullptr, 0);
                    break;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }

            pid = -1;
        }

        pid_t pid = -1;
        Clock::time_point startTime;
    };

    /** One launch of the executable: its figures, or why there are none. */
    std::optional<Figures> launchOnce (MapWatcher& watcher, const std::string& executable, const juce::File& home,
                                       std::string& error, kvtest::FileWriteCounter* writes = nullptr,
                                       bool idleAfterAWrite = false)
    {
        watcher.forget();

        if (writes != nullptr)
            writes->take();

        Launched child (executable, home);

        if (child.pid <= 0)
        {
            error = "could not start " + executable;
            return std::nullopt;
        }

        Figures figures;
        bool first = true;
        const auto deadline = child.startTime + kWindowTimeout;

        for (;;)
        {
            const auto change = watcher.nextChange (child.pid, deadline);

            if (! change)
            {
                error = child.isRunning() ? "no window of " + std::to_string (kMainWindowWidth) + " x "
                                                + std::to_string (kMainWindowHeight) + " was mapped in time"
                                          : "the program ended before its window was mapped";
                return std::nullopt;
            }

            const auto elapsed = msSince (child.startTime);

            if (first && change->mapped)
            {
                figures.firstWindowMs = elapsed;
                first = false;
            }

            if (change->width == kMainWindowWidth && change->height == kMainWindowHeight)
            {
                figures.mainWindowMs = elapsed;
                break;
            }
        }

        // A start that saves is measured once its save is on the disk, and then idle as long.
        int written = 0;

        if (idleAfterAWrite && writes != nullptr)
            for (const auto until = Clock::now() + kWriteTimeout; written == 0 && Clock::now() < until;)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
                written += writes->take();
            }

        std::this_thread::sleep_for (kIdleBeforeMemory);

        const auto rss = procFieldMb (child.pid, "status", "VmRSS:");

        if (! child.isRunning() || ! rss)
        {
            error = "the program ended while it idled";
            return std::nullopt;
        }

        figures.rssMb = *rss;
        figures.pssMb = procFieldMb (child.pid, "smaps_rollup", "Pss:").value_or (0.0);

        // Written from the launch to the end of the process, quitting included.
        child.end();

        if (writes != nullptr)
            figures.settingsWrites = written + writes->take();

        return figures;
    }

    /** An empty folder for one case's launches, gone with all it holds afterwards. */
    struct HomeFolder
    {
        HomeFolder()    { folder.createDirectory(); }
        ~HomeFolder()   { folder.deleteRecursively(); }

        const juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .getNonexistentChildFile ("kv-startup-bench", {}, false) };
    };

    /** The floor's medians, for the program's case that runs after it. */
    std::optional<Figures> floorFigures;

    void runStartups (benchmark::State& state, const std::string& executable, bool isFloor, int libraryPatches = 0)
    {
        if (std::getenv ("DISPLAY") == nullptr)
        {
            state.SkipWithError ("no X display (DISPLAY is not set)");
            return;
        }

        MapWatcher watcher;

        if (! watcher.isOpen())
        {
            state.SkipWithError ("the X display could not be opened");
            return;
        }

        if (! juce::File (executable).existsAsFile())
        {
            state.SkipWithError (("no executable at " + executable).c_str());
            return;
        }

        // The program shows only a notice while another process of it runs.
        if (! isFloor && ! MultipleInstanceHandler (KvAudioProcessor::kApplicationWord).tryEnter())
        {
            state.SkipWithError ("another process of the program is running");
            return;
        }

        const HomeFolder home;
        std::string error;
        const auto settingsFolder = home.folder.getChildFile (kSettingsFolder);

        // The library as stored before the program ever started over it: the first start makes the
        // hardware patches and saves it, as a first start over an empty folder saves too.
        if (libraryPatches > 0)
        {
            const juce::ScopedJuceInitialiser_GUI juce;
            kvtest::TemporarySettings made;
            const auto library = kvbench::libraryAsStored (made, libraryPatches);
            settingsFolder.createDirectory();
            settingsFolder.getChildFile (kSettingsFileName).replaceWithData (library.getData(), library.getSize());
        }

        // Its writes are counted as well, and its memory once its save is on the disk.
        settingsFolder.createDirectory();
        std::optional<kvtest::FileWriteCounter> settingsWrites;

        if (! isFloor)
            settingsWrites.emplace (settingsFolder, kSettingsFileName);

        const auto firstStart = launchOnce (watcher, executable, home.folder, error, settingsWrites ? &*settingsWrites : nullptr, true);

        if (! firstStart)
        {
            state.SkipWithError (("the first, untimed start: " + error).c_str());
            return;
        }

        std::vector<double> first, main, rss, pss, writes;

        for (auto _ : state)
        {
            const auto figures = launchOnce (watcher, executable, home.folder, error, settingsWrites ? &*settingsWrites : nullptr);

            if (! figures)
            {
                state.SkipWithError (error.c_str());
                break;
            }

            state.SetIterationTime (figures->firstWindowMs / 1000.0);
            first.push_back (figures->firstWindowMs);
            main.push_back (figures->mainWindowMs);
            rss.push_back (figures->rssMb);
            pss.push_back (figures->pssMb);
            writes.push_back (figures->settingsWrites);
        }

        if (first.empty())
            return;

        const Figures medians { median (first), median (main), median (rss), median (pss), median (writes) };
        state.counters["first_window_ms"] = medians.firstWindowMs;
        state.counters["main_window_ms"] = medians.mainWindowMs;
        state.counters["rss_MB"] = medians.rssMb;
        state.counters["pss_MB"] = medians.pssMb;

        if (! isFloor)
        {
            state.counters["settings_MB"] = static_cast<double> (settingsFolder.getChildFile (kSettingsFileName).getSize()) / (1024.0 * 1024.0);
            state.counters["first_start_writes"] = firstStart->settingsWrites;
            state.counters["first_start_rss_MB"] = firstStart->rssMb;
            state.counters["most_writes_per_start"] = *std::max_element (writes.begin(), writes.end());
        }

        if (isFloor)
        {
            floorFigures = medians;
        }
        else if (floorFigures)
        {
            state.counters["first_x_floor"] = medians.firstWindowMs / floorFigures->firstWindowMs;
            state.counters["main_x_floor"] = medians.mainWindowMs / floorFigures->mainWindowMs;
            state.counters["rss_above_MB"] = medians.rssMb - floorFigures->rssMb;
            state.counters["pss_above_MB"] = medians.pssMb - floorFigures->pssMb;
        }
    }
}

// The floor first: the program's case compares itself with the floor's figures of the same run.
static void BM_Startup_BareWindow (benchmark::State& state)
{
    runStartups (state, KV_BENCH_BARE_WINDOW_PATH, true);
}
BENCHMARK (BM_Startup_BareWindow)->UseManualTime()->Iterations (5)->Unit (benchmark::kMillisecond);

static void BM_Startup_Program (benchmark::State& state)
{
    runStartups (state, KV_BENCH_PROGRAM_PATH, false, static_cast<int> (state.range (0)));
}
BENCHMARK (BM_Startup_Program)->Arg (0)->Arg (2048)->Arg (8192)->Arg (32768)
    ->UseManualTime()->Iterations (5)->Unit (benchmark::kMillisecond);
