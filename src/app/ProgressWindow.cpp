#include "app/ProgressWindow.h"

namespace
{
    constexpr int kStopTimeOutMs = 10000;
}

class ProgressWindow::Reporter final : public IKvProgress
{
public:
    explicit Reporter (ProgressWindow& window) : window_ (window) {}

    void setProgress (double progress) override                 { window_.setProgress (progress); }
    void setStatusMessage (const juce::String& text) override   { window_.setStatusMessage (text); }

private:
    ProgressWindow& window_;
};

ProgressWindow::ProgressWindow (const KvProgressWindowStyle& style, const KvProgressTask::Work& work)
    : juce::ThreadWithProgressWindow (style.title, true, false, kStopTimeOutMs, {}, nullptr),
      work_ (work)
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

void ProgressWindow::install()
{
    KvProgressTask::setRunner (&ProgressWindow::runTask);
}

void ProgressWindow::runTask (const KvProgressWindowStyle& style, const KvProgressTask::Work& work)
{
    ProgressWindow window (style, work);
    window.runThread (juce::Thread::Priority::normal);
}
