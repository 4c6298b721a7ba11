#include "base/KvProgressTask.h"

#include <juce_events/juce_events.h>

namespace
{
    class WorkerThread final : public juce::Thread,
                               private IKvProgress
    {
    public:
        explicit WorkerThread (const KvProgressTask::Work& work)
            : juce::Thread ("Progress task"), work_ (work) {}

        ~WorkerThread() override
        {
            stopThread (-1);
        }

        void run() override
        {
            work_ (*this);
        }

    private:
        void setProgress (double) override {}
        void setStatusMessage (const juce::String&) override {}

        const KvProgressTask::Work& work_;
    };
}

void KvProgressTask::run (const KvProgressWindowStyle& style, const Work& work)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (auto runner = runner_.load())
        runner (style, work);
    else
        runWithoutWindow (work);
}

void KvProgressTask::setRunner (Runner runner) noexcept
{
    runner_ = runner;
}

void KvProgressTask::runWithoutWindow (const Work& work)
{
    JUCE_ASSERT_MESSAGE_THREAD

    WorkerThread worker (work);
    worker.startThread (juce::Thread::Priority::normal);

    // The message thread keeps serving timers and notifications while the work runs, as it does
    // behind a progress window.
    serveMessagesUntilEnded (worker);
}

void KvProgressTask::serveMessagesUntilEnded (juce::Thread& worker, int patienceMs,
                                              const std::function<void()>& whenItOutlivesTheQuit)
{
    JUCE_ASSERT_MESSAGE_THREAD

    while (worker.isThreadRunning())
    {
        // False once the quit has been received: from then on it returns at once, every time.
        if (juce::MessageManager::getInstance()->runDispatchLoopUntil (5))
            continue;

        if (whenItOutlivesTheQuit != nullptr && ! worker.waitForThreadToExit (patienceMs))
            whenItOutlivesTheQuit();

        worker.waitForThreadToExit (-1);
    }
}
