#include "app/StandaloneApplication.h"

#include <cstdio>

#include <unistd.h>

#include "BinaryData.h"
#include "app/HardwareSynthPluginEditor.h"
#include "app/MainAppWindow.h"
#include "app/MainComponent.h"
#include "app/ProgressAlertWindow.h"
#include "app/ProgressWindow.h"
#include "app/QuitSignals.h"
#include "app/X11Display.h"
#include "audio/InternalPluginFormat.h"
#include "base/KvAllocator.h"
#include "base/KvQuitRequests.h"
#include "base/KvProcessTempFolder.h"
#include "base/MultipleInstanceHandler.h"
#include "core/KvAudioProcessor.h"
#include "library/PatchImporter.h"
#include "library/SettingsAtExit.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsFile.h"

namespace
{
    constexpr float kSplashArtworkScale = 2.5f;
    constexpr juce::Point<int> kMaximumSize { 1760, 3288 };

    /** The display is gone and the program ends: what is still to be saved is written first,
        and the exit status says whether it was. */
    int sayTheDisplayWasLost()
    {
        // The program ends here: a quit request taken while a write waits would reach for the
        // display that is gone.
        KvQuitRequests::install (nullptr);
        const auto saved = SettingsAtExit::writeWhatIsPending();
        const auto what = ! saved.written       ? X11Display::Saved::notWritten
                        : saved.nothingToSave   ? X11Display::Saved::nothingLeft
                                                : X11Display::Saved::written;
        std::fprintf (stderr, "%s\n", X11Display::describeLostDisplay (what, saved.reason, saved.givenUp).toRawUTF8());
        std::fflush (stderr);
        return saved.allWritten() ? standaloneApplication::kNoDisplayStatus : standaloneApplication::kSettingsNotSavedStatus;
    }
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

void Splash::userTriedToCloseWindow()
{
    // The framework's alert would only leave its modal state, and the start would go on to the
    // main window as if nothing had been asked.
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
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
    tearDown();
}

void standaloneApplication::tearDown()
{
    stopTimer();

    // A piece of work left running may use any of it (the window that started an import, the
    // engine): all of it stays, hidden; the shutdown writes what the engine's teardown would.
    if (workLeftBehind_)
        return;

    findingsAlert_.reset();
    mainWindow_.reset();
    splash_.reset();

    if (audioModel_ != nullptr)
    {
        if (auto* core = audioModel_->getProcessor())
        {
            core->setProgressAlert (nullptr);

            // Until the final save is written, no other copy takes the settings folder: it would
            // read them without what is still to be saved, and remove the final save's temporary
            // file as one a crash left.
            instanceLock_ = core->shareInstanceHandler();
        }
    }

    audioModel_.reset();
    progressAlert_.reset();
    IFirmwareUpdateUi::install (nullptr);
    quitSignals_.reset();
}

const juce::String standaloneApplication::getApplicationName()     { return KV_APPLICATION_NAME; }
const juce::String standaloneApplication::getApplicationVersion()  { return KV_APPLICATION_VERSION; }
bool standaloneApplication::moreThanOneInstanceAllowed()           { return true; }
void standaloneApplication::anotherInstanceStarted (const juce::String&) {}

void standaloneApplication::initialise (const juce::String&)
{
    KvAllocator::configure();

    // From before the first connection to the display on: without it the framework would end
    // the program where it stands, saving nothing and saying nothing.
    X11Display::whenConnectionLost (sayTheDisplayWasLost);

    // The framework's first window would crash the process without a display. Its own connection
    // is the test: another one opened first could find a display that is gone a moment later.
    if (! (options_.hasDisplay != nullptr ? options_.hasDisplay() : X11Display::openFrameworkConnection()))
    {
        std::fprintf (stderr, "%s\n", X11Display::describeMissingDisplay().toRawUTF8());
        setApplicationReturnValue (kNoDisplayStatus);
        quitNow();
        return;
    }

    // Logout, `kill` and Ctrl+C close the program as its window's close does, saving what is pending.
    quitSignals_ = std::make_unique<QuitSignals> ([this] { systemRequestedQuit(); });

    InternalPluginFormat::install();
    HardwareSynthPluginEditor::install();
    ProgressWindow::install ([this] { quitLeavingTheWorkBehind(); });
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

    {
        // Behind the splash, a write on a slow disk would leave the user looking at it alone.
        const KvSettingsFile::WaitsShown writesShown (PatchImporter::windowStyle());
        audioModel_ = std::make_unique<AudioModel> (options_.audio);
    }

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

    // Asked to quit while the engine was built (a progress window's loop ran meanwhile): no window.
    if (quitRequested_)
        return;

    mainWindow_.reset();
    mainWindow_ = std::make_unique<MainAppWindow> (getApplicationName(), audioModel_.get());

    // The core took the lock when it was built, unless another process holds it.
    if (core != nullptr && core->getInstanceHandler().isHeld())
        showMainComponent();
    else
        mainWindow_->showNotice();

    // What the engine found while it was built.
    showFindings();
}

void standaloneApplication::showMainComponent()
{
    auto& window = *mainWindow_;
    window.setUsingNativeTitleBar (true);
    window.setContentOwned (new MainComponent (audioModel_->getProcessor()), true);
    window.setResizable (true, true);
    // The limits first: on a small screen they make the window smaller, which is then centred.
    window.setSizeLimits (MainAppWindow::kMinimumSize, kMaximumSize, { MainComponent::kCanvasWidth, MainComponent::kContentHeight });
    window.centreWithSize (window.getWidth(), window.getHeight());
    window.show();
}

void standaloneApplication::showFindings()
{
    // Those of the start wait for the window, so that one alert over it tells them all.
    if (mainWindow_ == nullptr)
        return;

    const auto added = findings_.takeNew();

    if (added.isEmpty())
        return;

    // An alert still open tells the new ones too.
    if (findingsAlert_ != nullptr && findingsAlert_->isVisible())
    {
        findingsShown_.addArray (added);
        findingsAlert_->setMessage (findingsMessage (findingsShown_));
        return;
    }

    findingsShown_ = added;
    findingsAlert_ = std::make_unique<FindingsAlert> (getApplicationName(), findingsMessage (findingsShown_), mainWindow_.get());
    findingsAlert_->show();
}

juce::String standaloneApplication::findingsMessage (const juce::StringArray& findings)
{
    // All of them: a user started from the desktop has no standard error stream to read the
    // rest on, and the alert scrolls.
    return findings.joinIntoString ("\n\n");
}

void standaloneApplication::shutdown()
{
    // The quit is under way: a quit request while a write of the settings folder waits is none.
    KvQuitRequests::install (nullptr);

    if (audioModel_ != nullptr)
        if (auto* core = audioModel_->getProcessor())
            if (auto* model = core->getPlayModel())
                model->cleanupBeforeQuit();

    // Here rather than with this object: the last save's outcome is the exit status, which the
    // framework reads before it deletes the application.
    tearDown();

    // The final save, tried twice, told in this one line. It closes what the teardown left open
    // too, so that no writer's thread of ours outlives it; but work left behind may still use the
    // settings, which then stay open, written, as the process ends without its static objects.
    const auto saved = workLeftBehind_ ? SettingsAtExit::writeWhatIsPending() : SettingsAtExit::close();

    if (! saved.allWritten())
    {
        // One line, naming what could not be written: the settings file, and whatever else was
        // given up on as the program ran.
        juce::String line (getApplicationName() + ": ");

        if (! saved.written)
            line << saved.file.getFullPathName() << " could not be written as the program ended (" << saved.reason
                 << "); what changed since it was last saved is lost." << (saved.givenUp.isEmpty() ? "" : " Nor could what follows be written as it ran: ");
        else
            line << "what follows could not be written into the settings folder as the program ran: ";

        if (! saved.givenUp.isEmpty())
            line << saved.givenUp.joinIntoString ("; ") << ".";

        std::fprintf (stderr, "%s\n", line.toRawUTF8());
        std::fflush (stderr);
        setApplicationReturnValue (kSettingsNotSavedStatus);
    }

    // A write given up on may never return, and the static objects' teardown would wait for its
    // thread, or free what it still uses.
    if (saved.writeLeftRunning)
        endWithoutTeardown();

    instanceLock_.reset();
}

void standaloneApplication::systemRequestedQuit()
{
    quitNow();
}

void standaloneApplication::quitNow()
{
    quitRequested_ = true;

    // A quit during the splash builds no engine: the start-up tick could still come before the
    // loop ends.
    stopTimer();

    // The windows go at once, whatever still runs behind them (an update check, a progress
    // window's work); the final save and the teardown follow once the loop has ended. (Without a
    // display there are none, and the desktop is not to be asked.)
    if (splash_ != nullptr || mainWindow_ != nullptr)
    {
        auto& desktop = juce::Desktop::getInstance();

        // From the display only: hidden as components, modal ones would leave their modal state,
        // and a progress window that does stops its work by force (which ends the process).
        for (int i = desktop.getNumComponents(); --i >= 0;)
            if (auto* window = desktop.getComponent (i))
                if (auto* peer = window->getPeer())
                    peer->setVisible (false);

        // The splash, which does no work, leaves the display for good: while modal under a
        // progress window, the framework would map its window again the next time it brings the
        // modal windows to the front (as a late event from the display has it do), putting each
        // below the one above it.
        if (splash_ != nullptr)
            splash_->removeFromDesktop();

        // The message thread may wait next, for a piece of work that never ends: what hides them
        // must not wait with it in the connection's buffer.
        X11Display::flushFrameworkConnection();
    }

    if (options_.quit != nullptr)
        options_.quit();
    else
        quit();
}

void standaloneApplication::quitLeavingTheWorkBehind()
{
    // The work, which has no Cancel, cannot be stopped, and the engine it runs in cannot be taken
    // down under it: the shutdown's other steps, then the process ends without the static
    // objects' teardown, which would wait for the work.
    workLeftBehind_ = true;
    shutdown();
    endWithoutTeardown();
}

void standaloneApplication::endWithoutTeardown()
{
    std::fflush (nullptr);

    // The files are not needed again; the objects that hold them stay for what still runs.
    KvProcessTempFolder::removeNow();
    ::MultipleInstanceHandler::giveUpBeforeTheProcessEnds();

    if (options_.endProcess != nullptr)
        options_.endProcess (getApplicationReturnValue());
    else
        ::_exit (getApplicationReturnValue());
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
