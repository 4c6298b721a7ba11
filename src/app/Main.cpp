#include "app/FirmwareUpdateAlerts.h"
#include "app/HardwareSynthPluginEditor.h"
#include "app/MainAppWindow.h"
#include "app/ProgressAlertWindow.h"
#include "app/ProgressWindow.h"
#include "audio/InternalPluginFormat.h"
#include "core/KvAudioProcessor.h"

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

        core_ = std::make_unique<KvAudioProcessor> (nullptr);

        // The alert's button hands its command to the play model, which runs it on this thread.
        progressAlert_ = std::make_unique<ProgressAlertWindow> ([this] (const juce::String& command)
        {
            if (auto* model = core_ != nullptr ? core_->getPlayModel() : nullptr)
                model->enqueueKvCommand (command, {});
        });
        core_->setProgressAlert (progressAlert_.get());

        mainWindow_ = std::make_unique<MainAppWindow> (getApplicationName(), [this] { closeRequested(); });
    }

    void shutdown() override
    {
        mainWindow_.reset();

        if (core_ != nullptr)
        {
            if (auto* model = core_->getPlayModel())
                model->cleanupBeforeQuit();

            core_->setProgressAlert (nullptr);
            core_.reset();
        }

        progressAlert_.reset();
        IFirmwareUpdateUi::install (nullptr);
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override
    {
        quit();
    }

private:
    /** The window's close button: the channels stop sending their queues, and the controller is
        put back in its simple mode before the program quits. */
    void closeRequested()
    {
        if (core_ != nullptr)
        {
            core_->quitting_ = true;

            if (auto* model = core_->getPlayModel())
                model->cleanupBeforeQuit();
        }

        systemRequestedQuit();
    }

    std::unique_ptr<KvAudioProcessor> core_;
    std::unique_ptr<ProgressAlertWindow> progressAlert_;
    std::unique_ptr<MainAppWindow> mainWindow_;
    FirmwareUpdateAlerts firmwareUpdateAlerts_;
};

START_JUCE_APPLICATION (standaloneApplication)
