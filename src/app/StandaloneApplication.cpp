#include "app/StandaloneApplication.h"

#include "BinaryData.h"
#include "app/HardwareSynthPluginEditor.h"
#include "app/MainAppWindow.h"
#include "app/MainComponent.h"
#include "app/ProgressAlertWindow.h"
#include "app/ProgressWindow.h"
#include "audio/InternalPluginFormat.h"
#include "base/KvAllocator.h"
#include "core/KvAudioProcessor.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"

namespace
{
    constexpr float kSplashArtworkScale = 2.5f;
    constexpr int kMinimumWidth = 220, kMinimumHeight = 400;
    constexpr int kMaximumWidth = 1760, kMaximumHeight = 3288;
}

//==============================================================================
Splash::Splash()
    : juce::AlertWindow ({}, {}, juce::MessageBoxIconType::NoIcon, nullptr),
      imageButton_ (std::make_unique<juce::DrawableButton> ("btnDrawableBackground", juce::DrawableButton::ImageFitted))
{
    setSize (kWidth, kHeight);
    centreAroundComponent (nullptr, kWidth, kHeight);

    const auto artwork = juce::Drawable::createFromImageData (BinaryData::Splash_svg, static_cast<size_t> (BinaryData::Splash_svgSize));
    if (const auto* image = artwork.get())
    {
        imageButton_->setImages (image, image, image, image, image, image, image, image);
        imageButton_->setBounds (0, 0, static_cast<int> (static_cast<float> (image->getWidth()) / kSplashArtworkScale),
                                 static_cast<int> (static_cast<float> (image->getHeight()) / kSplashArtworkScale));
    }

    imageButton_->setToggleState (false, juce::dontSendNotification);
    addAndMakeVisible (*imageButton_);
}

Splash::~Splash()
{
    removeChildComponent (imageButton_.get());
}

void Splash::paint (juce::Graphics& g)
{
    g.setColour (juce::Colours::lightgrey);
    g.setFont (KvGlowyLookAndFeel::getRegularFont (16.0f, 0));
    g.drawText ("Version " + juce::String (KV_APPLICATION_VERSION), -10, getHeight() / 2 - 15, getWidth(), getHeight(),
                juce::Justification::topRight, false);
}

//==============================================================================
standaloneApplication::standaloneApplication() : standaloneApplication (Options {})
{
}

standaloneApplication::standaloneApplication (Options options)
    : options_ (std::move (options))
{
}

standaloneApplication::~standaloneApplication()
{
    stopTimer();
    mainWindow_.reset();
    splash_.reset();

    if (audioModel_ != nullptr)
        if (auto* core = audioModel_->getProcessor())
            core->setProgressAlert (nullptr);

    audioModel_.reset();
    progressAlert_.reset();
    IFirmwareUpdateUi::install (nullptr);
}

const juce::String standaloneApplication::getApplicationName()     { return KV_APPLICATION_NAME; }
const juce::String standaloneApplication::getApplicationVersion()  { return KV_APPLICATION_VERSION; }
bool standaloneApplication::moreThanOneInstanceAllowed()           { return true; }
void standaloneApplication::anotherInstanceStarted (const juce::String&) {}

void standaloneApplication::initialise (const juce::String&)
{
    KvAllocator::configure();
    InternalPluginFormat::install();
    HardwareSynthPluginEditor::install();
    ProgressWindow::install();
    IFirmwareUpdateUi::install (&firmwareUpdateAlerts_);

    splash_ = std::make_unique<Splash>();

    // The application alone deletes the splash. Escape only ends its modal state, and the splash
    // then hides; were it also deleted when dismissed, the start-up tick would delete it again.
    splash_->enterModalState (true, juce::ModalCallbackFunction::create ([safe = juce::Component::SafePointer<Splash> (splash_.get())] (int)
                              {
                                  if (safe != nullptr)
                                      safe->setVisible (false);
                              }),
                              false);

    startTimer (kStartUpDelayMs);
}

void standaloneApplication::timerCallback()
{
    stopTimer();

    // The engine's start changes the settings in many steps; they are written once, when the
    // last step that holds them (the window's, the first selection's, an update check's) ends.
    const AppSettings::StartUpHold startUp;

    audioModel_ = std::make_unique<AudioModel> (options_.audio);
    auto* core = audioModel_->getProcessor();

    // The alert's button hands its command to the play model, which runs it on this thread.
    progressAlert_ = std::make_unique<ProgressAlertWindow> ([core] (const juce::String& command)
    {
        if (auto* model = core != nullptr ? core->getPlayModel() : nullptr)
            model->enqueueKvCommand (command, {});
    });

    if (core != nullptr)
        core->setProgressAlert (progressAlert_.get());

    splash_.reset();

    mainWindow_.reset();
    mainWindow_ = std::make_unique<MainAppWindow> (getApplicationName(), audioModel_.get());

    // The core took the lock when it was built, unless another process holds it.
    if (core != nullptr && core->getInstanceHandler().isHeld())
        showMainComponent();
    else
        mainWindow_->showNotice();
}

void standaloneApplication::showMainComponent()
{
    auto& window = *mainWindow_;
    window.setUsingNativeTitleBar (true);
    window.setContentOwned (new MainComponent (audioModel_->getProcessor()), true);
    window.setResizable (true, true);
    window.centreWithSize (window.getWidth(), window.getHeight());
    window.setResizeLimits (kMinimumWidth, kMinimumHeight, kMaximumWidth, kMaximumHeight);
    window.getConstrainer()->setFixedAspectRatio (static_cast<double> (MainComponent::kCanvasWidth)
                                                  / static_cast<double> (MainComponent::kContentHeight));
    window.setVisible (true);
}

void standaloneApplication::shutdown()
{
    if (audioModel_ != nullptr)
        if (auto* core = audioModel_->getProcessor())
            if (auto* model = core->getPlayModel())
                model->cleanupBeforeQuit();
}

void standaloneApplication::systemRequestedQuit()
{
    if (options_.quit != nullptr)
        options_.quit();
    else
        quit();
}

juce::String standaloneApplication::unhandledExceptionMessage (const std::exception* e)
{
    juce::String message ("The app encountered an unhandled exception: ");

    if (e != nullptr)
        message << e->what();

    return message;
}

void standaloneApplication::unhandledException (const std::exception* e, const juce::String&, int)
{
    auto* alert = new juce::AlertWindow ("Unhandled exception", unhandledExceptionMessage (e),
                                         juce::MessageBoxIconType::WarningIcon, nullptr);
    alert->setColour (juce::AlertWindow::outlineColourId, juce::Colours::red);
    alert->setColour (juce::AlertWindow::backgroundColourId, juce::Colours::black);
    alert->setColour (juce::AlertWindow::textColourId, juce::Colours::white);
    alert->addButton ("Okay", 1, juce::KeyPress (juce::KeyPress::returnKey));

    alert->enterModalState (true, juce::ModalCallbackFunction::create ([this] (int result)
                            {
                                if (result == 1)
                                    systemRequestedQuit();
                            }),
                            true);
}
