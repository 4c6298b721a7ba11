#include "app/FirmwareUpdateAlerts.h"
#include "app/HardwareSynthPluginEditor.h"
#include "app/MainAppWindow.h"
#include "app/ProgressWindow.h"
#include "audio/InternalPluginFormat.h"

/** The program's entry into the framework's application model. */
class standaloneApplication : public juce::JUCEApplication
{
public:
    standaloneApplication() = default;

    const juce::String getApplicationName() override    { return KV_APPLICATION_NAME; }
    const juce::String getApplicationVersion() override { return KV_APPLICATION_VERSION; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String&) override
    {
        InternalPluginFormat::install();
        HardwareSynthPluginEditor::install();
        ProgressWindow::install();
        IFirmwareUpdateUi::install (&firmwareUpdateAlerts_);
        mainWindow_ = std::make_unique<MainAppWindow> (getApplicationName());
    }

    void shutdown() override
    {
        mainWindow_.reset();
        IFirmwareUpdateUi::install (nullptr);
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override
    {
        quit();
    }

private:
    std::unique_ptr<MainAppWindow> mainWindow_;
    FirmwareUpdateAlerts firmwareUpdateAlerts_;
};

START_JUCE_APPLICATION (standaloneApplication)
