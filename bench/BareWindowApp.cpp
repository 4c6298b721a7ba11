// The floor of the start-up benchmark: the least GUI program the framework makes, one empty window
// of the program's size with the native title bar, built against the same framework library.
// It shows the window at once and then idles until it is told to quit.

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    class BareWindow : public juce::DocumentWindow
    {
    public:
        BareWindow()
            : DocumentWindow ("Bare Window", juce::Colours::darkgrey, DocumentWindow::minimiseButton | DocumentWindow::closeButton)
        {
            setUsingNativeTitleBar (true);
            centreWithSize (440, 822);
            setVisible (true);
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }
    };

    class BareWindowApplication : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override        { return "Bare Window"; }
        const juce::String getApplicationVersion() override     { return "1.0"; }
        bool moreThanOneInstanceAllowed() override              { return true; }

        void initialise (const juce::String&) override          { window_ = std::make_unique<BareWindow>(); }
        void shutdown() override                                { window_.reset(); }

    private:
        std::unique_ptr<BareWindow> window_;
    };
}

START_JUCE_APPLICATION (BareWindowApplication)
