/*
 * Finds the message loop's step that takes the most processor time and shows where the thread was.
 * A one-millisecond timer in the event loop marks where one step ends and the next begins, while a
 * second thread watches the message thread's processor clock and signals it once a step passes the
 * threshold. The handler writes the stack into the running step. Longer steps are kept by swapping
 * buffers, first within a run, then per part, and a kept step can be turned into text with names
 * from addr2line. A flag keeps handler and loop apart on those buffers.
 */
#include "StepSampler.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <sys/timerfd.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <juce_events/juce_events.h>

#include "ProbeShared.h"

namespace kvbench
{
    namespace
    {
        // A signal handler gets no object passed to it, so it finds the sampler here.
        std::atomic<StepSampler*> sampling { nullptr };

        // A function, as SIGRTMIN is worked out at run time and is no constant.
        int sampleSignal()      { return SIGRTMIN + 6; }

        // The handler's own frame and the system's return from it come first.
        constexpr int kHandlerFrames = 2;
    }

    // Must run on the thread to be measured, since pthread_self() here decides whose clock is
    // watched and who gets the signal.
    StepSampler::StepSampler (double thresholdMs, double intervalMs)
        : thresholdMs_ (thresholdMs), intervalMs_ (intervalMs), messageThread_ (pthread_self()),
          current_ (std::make_unique<Step>()), longest_ (std::make_unique<Step>())
    {
        // The steps are allocated once and swapped from then on, so measuring itself allocates
        // none.
        for (auto& worst : worst_)
            worst = std::make_unique<Step>();

        // The unwinder's library is loaded at its first use, which a signal handler must not be.
        void* warm[4];
        backtrace (warm, 4);

        // In place before the sampling thread starts: a real-time signal without a handler would
        // end the process. SA_RESTART lets many interrupted system calls carry on by themselves.
        struct sigaction action {};
        action.sa_handler = &StepSampler::onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset (&action.sa_mask);
        sigaction (sampleSignal(), &action, nullptr);
        sampling = this;

        timer_ = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const itimerspec everyMillisecond { { 0, 1'000'000 }, { 0, 1'000'000 } };
        timerfd_settime (timer_, 0, &everyMillisecond, nullptr);

        // A step runs from one of these callbacks to the next, with whatever the loop dispatched
        // between them. Expiries that pile up during a long step are taken by a single read, so it
        // still ends once. Unread, the timer would stay readable and call back without pause.
        juce::LinuxEventLoop::registerFdCallback (timer_, [this] (int)
        {
            uint64_t expiries = 0;
            [[maybe_unused]] const auto got = ::read (timer_, &expiries, sizeof (expiries));
            endStep();
        });

        sampler_ = std::thread ([this] { sample(); });
    }

    StepSampler::~StepSampler()
    {
        // The thread is joined first, so that no new signal is sent while the rest is taken down.
        // The handler stays installed for one that was sent before.
        stop_ = true;
        sampler_.join();
        juce::LinuxEventLoop::unregisterFdCallback (timer_);
        ::close (timer_);

        // A signal still on its way finds no sampler.
        sampling = nullptr;
    }

    // Call it on the message thread, as the processor clock read here is the calling thread's own.
    void StepSampler::start()
    {
        ending_ = true;
        // Keeps the compiler from moving the writes below above the flag. A compiler barrier is
        // enough against a handler that interrupts this same thread.
        std::atomic_signal_fence (std::memory_order_seq_cst);
        longest_->cpuMs = longest_->wallMs = longest_->samplerHeldMs = 0.0;
        longest_->samples = longest_->missed = 0;
        current_->samples = current_->missed = 0;
        samplerHeldMs_ = 0.0;
        stepStartCpuMs_ = clockMs (CLOCK_THREAD_CPUTIME_ID);
        stepStartMs_ = clockMs (CLOCK_MONOTONIC);
        std::atomic_signal_fence (std::memory_order_seq_cst);
        ending_ = false;
        // Set last, so the sampling thread finds the start times in place once it sees this.
        sampling_ = true;
    }

    // Files the longest step since the last start or keep under a part, if it beats what that part
    // has: 12 ms, then 9 ms, leaves the 12. The part must be a valid index of worst_. A step still
    // running is not cut and counts towards what comes next.
    void StepSampler::keep (int part)
    {
        ending_ = true;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        auto& worst = worst_[static_cast<size_t> (part)];

        if (longest_->cpuMs > worst->cpuMs)
            std::swap (longest_, worst);

        // After a swap this is the part's former step, emptied here for reuse.
        longest_->cpuMs = longest_->wallMs = longest_->samplerHeldMs = 0.0;
        longest_->samples = longest_->missed = 0;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        // After stop() the handler stays locked out; otherwise it may write again.
        ending_ = ! sampling_.load();
    }

    // The step under way is dropped, but the longest finished one remains for keep(). A signal
    // already sent finds ending_ set and takes no sample.
    void StepSampler::stop()
    {
        sampling_ = false;
        ending_ = true;
    }

    void StepSampler::endStep()
    {
        if (! sampling_.load())
            return;

        // The handler, on this thread too, leaves the steps alone meanwhile.
        ending_ = true;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        const auto cpu = clockMs (CLOCK_THREAD_CPUTIME_ID), now = clockMs (CLOCK_MONOTONIC);
        current_->cpuMs = cpu - stepStartCpuMs_.load();
        current_->wallMs = now - stepStartMs_.load();
        current_->endedMs = now;
        current_->samplerHeldMs = samplerHeldMs_.exchange (0.0);

        // Steps are compared by processor time, so one that merely waited long does not win. The
        // loser's buffer is reused for the next step.
        if (current_->cpuMs > longest_->cpuMs)
            std::swap (current_, longest_);

        current_->samples = current_->missed = 0;
        // The next step starts from the same readings, so no time falls between two steps; the
        // work done here counts towards the next one.
        stepStartCpuMs_ = cpu;
        stepStartMs_ = now;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        ending_ = false;
    }

    void StepSampler::onSignal (int)
    {
        // The interrupted code may be about to read errno from a call of its own.
        const auto savedErrno = errno;

        if (auto* self = sampling.load (std::memory_order_relaxed); self != nullptr)
        {
            if (! self->ending_.load (std::memory_order_relaxed))
            {
                auto& step = *self->current_;

                if (step.samples < kSamples)
                {
                    auto& taken = step.sample[step.samples];
                    taken.takenMs = clockMs (CLOCK_MONOTONIC);
                    taken.askedMs = self->askedMs_.load();
                    // A signal asked for in one step may arrive in the next. It is then filed
                    // under the new step, with a small time here.
                    taken.stepCpuMs = clockMs (CLOCK_THREAD_CPUTIME_ID) - self->stepStartCpuMs_.load();
                    // The depth includes the handler's own frames, which describe() skips.
                    taken.depth = backtrace (taken.frames, kFrames);
                    ++step.samples;
                }
                else
                {
                    // A full step keeps its earliest samples and counts the later ones.
                    ++step.missed;
                }
            }

            // Cleared even when no sample was taken, or the sampling thread would never ask again.
            self->asked_ = false;
        }

        errno = savedErrno;
    }

    void StepSampler::sample()
    {
        // On a loaded machine an ordinary thread waking every fraction of a millisecond is let run
        // only every few: real-time where the process may, as its work between two looks is tiny.
        const sched_param priority { sched_get_priority_min (SCHED_FIFO) };
        // The result is not checked: if refused, the thread goes on at its ordinary priority.
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);
        clockid_t messageClock {};
        pthread_getcpuclockid (messageThread_, &messageClock);
        // In nanoseconds, so 0.25 ms gives 250000. The interval must stay below a second, as the
        // nanosecond field takes no more.
        const auto interval = static_cast<long> (intervalMs_ * 1.0e6);
        auto lastLookMs = clockMs (CLOCK_MONOTONIC);

        while (! stop_.load())
        {
            const timespec pause { 0, interval };
            clock_nanosleep (CLOCK_MONOTONIC, 0, &pause, nullptr);

            const auto nowMs = clockMs (CLOCK_MONOTONIC);
            // How much longer than asked the thread was away: looks at 10.0 and 13.5 ms with an
            // interval of 0.5 give 3.0.
            const auto heldMs = nowMs - lastLookMs - intervalMs_;
            lastLookMs = nowMs;

            // Raises the shared maximum without a lock. If endStep() resets it meanwhile, the
            // exchange fails, reloads seen and compares again.
            for (auto seen = samplerHeldMs_.load(); heldMs > seen && ! samplerHeldMs_.compare_exchange_weak (seen, heldMs);)
                ;

            // One signal at a time: real-time signals queue up, and a backlog would land on the
            // thread in a burst.
            if (asked_.load() || ! sampling_.load())
                continue;

            // Short steps are never interrupted, and samples cover just the part past the
            // threshold. With 8 ms and looks every 0.5 ms, a busy step of 10 ms gets about four at
            // most.
            if (clockMs (messageClock) - stepStartCpuMs_.load() >= thresholdMs_)
            {
                // Both are set before the signal goes out. Were asked_ set after it, the handler
                // could clear it first and it would then stay set for good.
                askedMs_ = clockMs (CLOCK_MONOTONIC);
                asked_ = true;
                pthread_kill (messageThread_, sampleSignal());
            }
        }
    }

    //==============================================================================
    namespace
    {
        /** A function's name without its parameters, nor the anonymous namespace's mark. */
        std::string shortName (std::string name)
        {
            // Removed first, as its opening bracket would be taken for the start of the
            // parameters.
            for (const std::string anonymous = "(anonymous namespace)::";;)
            {
                const auto at = name.find (anonymous);

                if (at == std::string::npos)
                    break;

                name.erase (at, anonymous.size());
            }

            // Brackets within template arguments are no parameter list: "f<void (int)>(int)"
            // becomes "f<void (int)>". An empty pair is passed over, so "operator()(int)" becomes
            // "operator()", and "g()" stays whole.
            int angles = 0;

            for (size_t i = 0; i < name.size(); ++i)
            {
                if (name[i] == '<')
                    ++angles;
                else if (name[i] == '>')
                    --angles;
                else if (name[i] == '(' && angles == 0 && name.compare (i, 2, "()") != 0
                         && ! (i >= 8 && name.compare (i - 8, 8, "operator") == 0))
                    return name.substr (0, i);
            }

            return name;
        }

        /** The standard library's and the framework's calling of callbacks, which says nothing of
            what was called. */
        bool isPlumbing (const std::string& name)
        {
            // Matches at the start of the text alone. The last entry reaches into the file name,
            // so this needs the "function file:line" form.
            for (const auto* prefix : { "std::__invoke", "std::_Function_handler", "std::function<", "__invoke", "_M_invoke",
                                        "std::enable_if", "operator() juce_linux_Messaging" })
                if (name.rfind (prefix, 0) == 0)
                    return true;

            return false;
        }

        bool isSharedObject (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            Elf64_Ehdr header {};
            file.read (reinterpret_cast<char*> (&header), sizeof (header));
            // Position-independent executables count as shared too. A file too short or unreadable
            // gives false.
            return file && header.e_type == ET_DYN;
        }

        /** Each address's frames, innermost (inlined) first, as "function file:line". */
        std::map<void*, std::vector<std::string>> named (const std::set<void*>& addresses)
        {
            struct Module { std::vector<std::pair<void*, uintptr_t>> lookups; };
            std::map<std::string, Module> modules;
            std::map<void*, std::vector<std::string>> names;

            for (auto* address : addresses)
            {
                Dl_info info {};

                if (dladdr (address, &info) == 0 || info.dli_fname == nullptr)
                {
                    names[address] = { "??" };
                    continue;
                }

                const std::string path = info.dli_fname;
                // Code loaded at 0x7f0000000000 and running at 0x7f0000001234 is at 0x1234 in its
                // file.
                const auto offset = reinterpret_cast<uintptr_t> (address) - reinterpret_cast<uintptr_t> (info.dli_fbase);
                modules[path].lookups.emplace_back (address, offset);
                // The fallback name from the dynamic symbols, which stands if addr2line gives
                // nothing better.
                names[address] = { (info.dli_sname != nullptr ? std::string (info.dli_sname) : std::string ("??"))
                                   + " [" + path.substr (path.rfind ('/') + 1) + "]" };
            }

            for (auto& [path, module] : modules)
            {
                // The system's own code mapped into the process has no file.
                if (access (path.c_str(), R_OK) != 0)
                    continue;

                const auto shared = isSharedObject (path);
                std::ostringstream command;
                // One process per module rather than per address. -a prints the address ahead of
                // its frames, which is what tells the answers apart, as -i makes their number
                // vary.
                command << "addr2line -a -f -C -i -e '" << path << "'";

                // An executable linked to a fixed place is looked up by its full address, others
                // by offset. The order given here is the order the answers are matched in.
                for (const auto& [address, offset] : module.lookups)
                    command << " 0x" << std::hex << (shared ? offset : reinterpret_cast<uintptr_t> (address));

                auto* pipe = popen (command.str().c_str(), "r");

                if (pipe == nullptr)
                    continue;

                std::vector<std::string> lines;
                char line[4096];

                while (fgets (line, sizeof (line), pipe) != nullptr)
                {
                    std::string text = line;

                    if (! text.empty() && text.back() == '\n')
                        text.pop_back();

                    lines.push_back (text);
                }

                pclose (pipe);

                // Each address's line, then a function's name and its place, per frame inlined.
                size_t at = 0;

                for (const auto& [address, offset] : module.lookups)
                {
                    // If the output ends early or falls out of step, the remaining addresses keep
                    // their fallback names.
                    if (at >= lines.size() || lines[at].rfind ("0x", 0) != 0)
                        break;

                    std::vector<std::string> frames;

                    // Takes pairs up to the next address: "f(int)" and "/a/b.cpp:10" become "f
                    // b.cpp:10".
                    for (++at; at + 1 < lines.size() && lines[at].rfind ("0x", 0) != 0; at += 2)
                    {
                        auto place = lines[at + 1];
                        place = place.substr (place.rfind ('/') == std::string::npos ? 0 : place.rfind ('/') + 1);
                        frames.push_back (shortName (lines[at]) + " " + place);
                    }

                    if (! frames.empty() && frames.front().rfind ("??", 0) != 0)
                        names[address] = frames;
                }
            }

            return names;
        }
    }

    std::string StepSampler::describe (const Step& step, int framesShown)
    {
        // A return address lies after its call: the call's own line is the one before it. The
        // frame the signal came in is where the thread was.
        const auto lookedUp = [] (const Sample& sample, int frame)
        {
            auto* address = sample.frames[frame];
            return frame == kHandlerFrames ? address : static_cast<void*> (static_cast<char*> (address) - 1);
        };

        // A set, so an address that recurs across samples is looked up once.
        std::set<void*> addresses;

        for (int i = 0; i < step.samples; ++i)
            for (int frame = kHandlerFrames; frame < step.sample[i].depth; ++frame)
                addresses.insert (lookedUp (step.sample[i], frame));

        const auto names = named (addresses);
        // The limit counts names shown, after inlined frames are spread out and plumbing is
        // dropped, not raw frames. The lookup cannot miss, as the set was filled through the same
        // lookedUp.
        const auto frameNames = [&] (const Sample& sample, int most, bool placed)
        {
            std::vector<std::string> frames;

            for (int frame = kHandlerFrames; frame < sample.depth && static_cast<int> (frames.size()) < most; ++frame)
                for (const auto& name : names.at (lookedUp (sample, frame)))
                    if (static_cast<int> (frames.size()) < most && ! isPlumbing (name))
                        frames.push_back (placed ? name : name.substr (0, name.find (' ')));

            return frames;
        };

        std::ostringstream text;
        text.setf (std::ios::fixed);
        text.precision (2);
        text << "longest step: " << step.cpuMs << " ms of processor time, " << step.wallMs << " ms on the clock (ended at "
             << step.endedMs << " ms of the steady clock), "
             << step.samples << " samples" << (step.missed > 0 ? " (" + std::to_string (step.missed) + " more not kept)" : "")
             << ", the sampling thread held for up to " << step.samplerHeldMs << " ms between two looks"
             << "\n  when (the step's processor time), how late, where:\n";

        // Stacks are equal when their shown names and lines are, so a smaller framesShown merges
        // more samples into one entry.
        std::map<std::vector<std::string>, int> stacks;

        for (int i = 0; i < step.samples; ++i)
        {
            const auto& sample = step.sample[i];
            // Lateness runs from the request to the handler's start.
            text << "    " << sample.stepCpuMs << " ms, " << sample.takenMs - sample.askedMs << " ms late:";

            for (const auto& name : frameNames (sample, 4, false))
                text << " " << name;

            text << "\n";
            ++stacks[frameNames (sample, framesShown, true)];
        }

        std::vector<std::pair<int, std::vector<std::string>>> byCount;

        for (const auto& [frames, count] : stacks)
            byCount.emplace_back (count, frames);

        // Most frequent first; stacks with equal counts keep the map's order, so the same step
        // always reads the same.
        std::stable_sort (byCount.begin(), byCount.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });

        for (const auto& [count, frames] : byCount)
        {
            text << "  " << count << " sample(s) of this stack, innermost first:\n";

            for (const auto& name : frames)
                text << "      " << name << "\n";
        }

        return text.str();
    }
}
