#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

namespace kvbench
{
    /** What the message thread was doing in its longest step: a thread of its own reads the
        message thread's processor clock every `intervalMs`, and once the step under way (since
        the loop's last turn) has had `thresholdMs` of it, has the message thread record its own
        stack by a signal, at most one signal on its way at a time. Each sample keeps when it was
        asked for and when it was taken: a thread whose clock runs while it is not running (a
        virtual machine's host holding its processor) takes the signal late, and shows no stack
        meanwhile. The steps are those a 1 ms timer of the system's sees between two turns of the
        loop, as LoopProbe does. The sampling thread takes a real-time priority where the process
        may give it one: on a loaded machine an ordinary thread is run too seldom to sample a step
        of a few milliseconds.

        Its memory is all made with it, so that a figure of memory taken after it is made leaves
        it out. One at a time in a process. Threads: made, used and destroyed on the message
        thread. */
    class StepSampler
    {
    public:
        static constexpr int kFrames = 48;
        static constexpr int kSamples = 400;

        struct Sample
        {
            double askedMs = 0.0, takenMs = 0.0;    // the steady clock
            double stepCpuMs = 0.0;                 // the step's processor time when taken
            int depth = 0;
            void* frames[kFrames] {};
        };

        struct Step
        {
            double cpuMs = 0.0, wallMs = 0.0, endedMs = 0.0;
            // The longest the sampling thread itself went without a look, beyond its interval, up
            // to the step's end: a thread of a real-time priority on a processor of its own, kept
            // that long, was held by the machine, and the message thread with it when both went
            // unseen.
            double samplerHeldMs = 0.0;
            int samples = 0, missed = 0;            // missed: asked for once every slot was full
            Sample sample[kSamples];

            /** The most a sample was taken after it was asked for: a step whose thread the machine
                held shows it as long as the hold. */
            double latestSampleMs() const noexcept
            {
                double latest = 0.0;

                for (int i = 0; i < samples; ++i)
                    latest = std::max (latest, sample[i].takenMs - sample[i].askedMs);

                return latest;
            }
        };

        explicit StepSampler (double thresholdMs = 2.0, double intervalMs = 0.2);
        ~StepSampler();

        StepSampler (const StepSampler&) = delete;
        StepSampler& operator= (const StepSampler&) = delete;

        /** The parts of a run kept apart: the worst step of each is kept. */
        static constexpr int kParts = 2;

        /** Samples from now on, forgetting the steps before. */
        void start();

        /** The longest step since start() or the last keep() becomes the worst of `part` when it is
            longer; sampling goes on. */
        void keep (int part);

        void stop();

        /** The longest step kept for `part`. */
        const Step& worst (int part) const noexcept     { return *worst_[static_cast<size_t> (part)]; }

        /** The step's samples, one line each: when taken in the step, how late, and the stack,
            innermost first, each frame named (functions inlined into it too) by addr2line. */
        static std::string describe (const Step& step, int framesShown = 18);

    private:
        static void onSignal (int);
        void endStep();
        void sample();

        const double thresholdMs_, intervalMs_;
        const pthread_t messageThread_;
        std::unique_ptr<Step> current_, longest_;
        std::array<std::unique_ptr<Step>, kParts> worst_;
        int timer_ = -1;

        // Read by the sampling thread, written on the message thread (or in its signal handler).
        std::atomic<double> stepStartCpuMs_ { 0.0 }, stepStartMs_ { 0.0 }, askedMs_ { 0.0 }, samplerHeldMs_ { 0.0 };
        std::atomic<bool> asked_ { false }, ending_ { true }, sampling_ { false }, stop_ { false };
        std::thread sampler_;
    };
}
