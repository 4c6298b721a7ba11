#include "app/ProgressWindow.h"

namespace
{
    constexpr int kStopTimeOutMs = 10000;
    constexpr int kRelayIntervalMs = 50;

    std::function<void()> whenWorkOutlivesQuit;     // message thread
}

class ProgressWindow::Reporter final : public IKvProgress
{
public:
    explicit Reporter (ProgressWindow& window) : window_ (window) {}

    void setProgress (double progress) override                 { window_.reportedProgress_ = progress; }
    void setStatusMessage (const juce::String& text) override
    {
        const juce::ScopedLock sl (window_.statusLock_);
        window_.status_ = text;
    }

    bool shouldGiveUp() const override                          { return window_.threadShouldExit(); }

private:
    ProgressWindow& window_;
};

class ProgressWindow::ProgressRelay final : private juce::Timer
{
public:
    explicit ProgressRelay (ProgressWindow& window) : window_ (window)    { startTimer (kRelayIntervalMs); }
    ~ProgressRelay() override                                           { stopTimer(); }

private:
    void timerCallback() override       { window_.setProgress (window_.reportedProgress_.load()); }

    ProgressWindow& window_;
};

ProgressWindow::ProgressWindow (const KvProgressWindowStyle& style, const KvProgressTask::Work& work)
    : juce::ThreadWithProgressWindow (style.title, true, style.canBeGivenUp, kStopTimeOutMs, {}, nullptr),
      work_ (work),
      relay_ (std::make_unique<ProgressRelay> (*this))
{
    if (auto* window = getAlertWindow())
        window->setEscapeKeyCancels (style.canBeGivenUp);

    if (style.hasColours)
    {
        if (auto* window = getAlertWindow())
        {
            window->setColour (juce::AlertWindow::outlineColourId, style.outline);
            window->setColour (juce::AlertWindow::backgroundColourId, style.background);
            window->setColour (juce::AlertWindow::textColourId, style.text);
        }
    }
}

ProgressWindow::~ProgressWindow() = default;

void ProgressWindow::run()
{
    Reporter reporter (*this);
    work_ (reporter);
}

void ProgressWindow::timerCallback()
{
    // In place of the framework's, whose answer to a closed window waits for the work on the
    // message thread, and kills it after its time-out: a read that never ends would hold the
    // program, and then leave its locks taken. The work is asked to end instead, and the window
    // goes at once.
    auto* window = getAlertWindow();

    if (isThreadRunning())
    {
        if (window->isCurrentlyModal (false))
        {
            const juce::ScopedLock sl (statusLock_);
            window->setMessage (status_);
        }
        else
        {
            signalThreadShouldExit();
            window->setVisible (false);
        }

        return;
    }

    // The timer goes with the window, which runTask ends as the work has ended.
    if (window->isCurrentlyModal (false))
        window->exitModalState (1);

    window->setVisible (false);
}

void ProgressWindow::install (std::function<void()> onWorkOutlivingQuit)
{
    whenWorkOutlivesQuit = std::move (onWorkOutlivingQuit);
    KvProgressTask::setRunner (&ProgressWindow::runTask);
}

void ProgressWindow::runTask (const KvProgressWindowStyle& style, const KvProgressTask::Work& work)
{
    ProgressWindow window (style, work);

    // Not the framework's runThread, whose loop waits for the window's timer: after a quit no
    // timer runs again, and that loop never ends. Once the quit has come (the start goes on to
    // its next task), the work runs without the window: the quit took the windows off the display.
    if (juce::MessageManager::getInstance()->hasStopMessageBeenSent())
        window.startThread (juce::Thread::Priority::normal);
    else
        window.launchThread (juce::Thread::Priority::normal);
    KvProgressTask::serveMessagesUntilEnded (window, kWorkAfterQuitMs, whenWorkOutlivesQuit);
}
