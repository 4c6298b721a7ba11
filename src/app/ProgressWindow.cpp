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
    void setStatusMessage (const juce::String& text) override   { window_.setStatusMessage (text); }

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
    : juce::ThreadWithProgressWindow (style.title, true, false, kStopTimeOutMs, {}, nullptr),
      work_ (work),
      relay_ (std::make_unique<ProgressRelay> (*this))
{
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
