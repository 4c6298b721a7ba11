/*
 * Lays the program's pages, tabs and overlays on one scaled canvas, and turns the controller's
 * reports into changes on them. Change messages come in at changeListenerCallback(): a connection
 * report sets the status that paint() turns into the no-controller screen, a settings report
 * refreshes the action assigned to a button, and a button press runs its action. Program,
 * transpose and bend-mode steps also write to the patch in the working slot and restart the output
 * page's save timer. The models come from the context, may be null, and must outlive this
 * component, whose destructor unregisters from them.
 */
#include "app/MainComponent.h"

#include <cmath>

#include "BinaryData.h"
#include "app/PagePictures.h"
#include "app/PanelInfo.h"
#include "app/PanelInput.h"
#include "app/PanelOutput.h"
#include "app/PanelSettings.h"
#include "app/PanelTuner.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/SysControlParameterMap.h"
#include "patch/Patch.h"
#include "patch/PatchListType.h"
#include "play/PlayModel.h"

namespace
{
    using Picture = PagePictures::Picture;
// Pastes a resource's name into its data and its size: KV_PICTURE (Logo) gives
// BinaryData::Logo_svg and BinaryData::Logo_svgSize. A name that BinaryData lacks stops the build.
#define KV_PICTURE(name) Picture { BinaryData::name##_svg, BinaryData::name##_svgSize }

    // In canvas units, before scaling. The tabs end at 12 + 54 = 66, so the pages begin just below
    // them.
    constexpr int kPageTop = 73;
    constexpr int kPageHeight = 727;
    // In semitones, two octaves either way.
    constexpr int kTransposeLimit = 24;
    constexpr int kStoreDelayMs = 1000;

    // Controller firmware (major x 100 + minor) from which it honours the patch's bend range.
    constexpr int kPatchBendRangeFirmwareOriginal = 255;
    // Holds for every generation other than eGenerationOriginal.
    constexpr int kPatchBendRangeFirmwareLater = 141;

    // The shared radio group puts out the other tabs when one is clicked. It knows nothing of the
    // pages, which buttonClicked() switches.
    std::unique_ptr<juce::DrawableButton> makeTab (const juce::String& name, Picture off, Picture on)
    {
        auto tab = PagePictures::makeButton (name, juce::DrawableButton::ImageFitted, off, on);
        tab->setRadioGroupId (MainComponent::kTabGroup, juce::dontSendNotification);
        tab->setClickingTogglesState (true);
        return tab;
    }

    std::unique_ptr<PanelInfo> makePicturePanel (KvContext* context, Picture picture)
    {
        return std::make_unique<PanelInfo> (context, picture.data, picture.size, 0.4f, true);
    }

    // The cast cuts towards zero, so this rounds correctly only for values that are not negative,
    // as the sizes and offsets given to it are: 36.5 becomes 37.
    int roundHalfUp (double v) { return static_cast<int> (v + 0.5); }

    // Both values count as ready: paint() then takes the no-controller screen away, and
    // changeListenerCallback() calls controllerReady().
    bool ready (int connectionStatus) { return connectionStatus == 5 || connectionStatus == eConnectionReady; }
}

// Children are added from back to front, and that order alone puts the about page over the pages
// and the two overlays over everything, tabs included. A null context or model is skipped here and
// checked again wherever it is used.
MainComponent::MainComponent (KvContext* context)
    : context_ (context)
{
    if (context_ != nullptr)
    {
        guitarStatus_ = context_->getGuitarStatus();
        globals_ = context_->getGlobalModel();
        playModel_ = context_->getPlayModel();
    }

    if (guitarStatus_ != nullptr)
    {
        for (auto* b : { &guitarStatus_->connectionBroadcaster, &guitarStatus_->navValue18Broadcaster,
                         &guitarStatus_->navValue19Broadcaster, &guitarStatus_->navBothBroadcaster,
                         &guitarStatus_->navValue17Broadcaster, &guitarStatus_->navValue16Broadcaster })
            b->addChangeListener (this);
    }

    if (globals_ != nullptr)
    {
        for (auto* b : { &globals_->readbackCompleteBroadcaster, &globals_->buttonUpDownBroadcaster,
                         &globals_->buttonEnterBroadcaster, &globals_->buttonExitBroadcaster,
                         &globals_->buttonUpPlusDownBroadcaster })
            b->addChangeListener (this);
    }

    if (playModel_ != nullptr)
    {
        playModel_->uploadStartedBroadcaster.addChangeListener (this);
        playModel_->uploadFinishedBroadcaster.addChangeListener (this);
    }

    // A readback that ended before the listeners were added is not reported to them, so settings
    // already valid are taken now.
    refreshAllActions();

    setSize (kCanvasWidth, kContentHeight);

    // Everything lies on the canvas, which keeps the design's proportions at any window size.
    canvas_.setInterceptsMouseClicks (false, true);
    canvas_.setBounds (0, 0, kCanvasWidth, kCanvasHeight);
    addAndMakeVisible (canvas_);

    background_.setDrawable (PagePictures::load (KV_PICTURE (CanvasBackground)));
    background_.setScaleFactor (0.5f);
    background_.setBounds (0, 0, kCanvasWidth, kCanvasHeight);
    canvas_.addAndMakeVisible (background_);

    logoButton_ = std::make_unique<juce::DrawableButton> ("btnLogo", juce::DrawableButton::ImageFitted);
    {
        // The button keeps copies of its own, so both drawables may go at the end of this block.
        const auto logo = PagePictures::load (KV_PICTURE (Logo));
        const auto logoLit = PagePictures::load (KV_PICTURE (LogoHighlight));
        logoButton_->setImages (logo.get(), logoLit.get());
    }
    logoButton_->setBounds (12, 0, 118, 80);
    logoButton_->addListener (this);
    canvas_.addAndMakeVisible (*logoButton_);

    outputTab_ = makeTab ("btnOutput", KV_PICTURE (TabOutputOff), KV_PICTURE (TabOutputOn));
    inputTab_ = makeTab ("btnInput", KV_PICTURE (TabInputOff), KV_PICTURE (TabInputOn));
    tunerTab_ = makeTab ("btnTuner", KV_PICTURE (TabTunerOff), KV_PICTURE (TabTunerOn));
    settingsTab_ = makeTab ("btnSettings", KV_PICTURE (TabSettingsOff), KV_PICTURE (TabSettingsOn));

    // The tabs stand 56 apart, which leaves a gap of 2 between them: 208, 264, 320 and 376. Only
    // the output tab starts lit, to match the one page left visible below.
    int tabX = 208;
    for (auto* tab : { outputTab_.get(), inputTab_.get(), tunerTab_.get(), settingsTab_.get() })
    {
        tab->setBounds (tabX, 12, 54, 54);
        tab->addListener (this);
        tab->setToggleState (tab == outputTab_.get(), juce::dontSendNotification);
        canvas_.addAndMakeVisible (*tab);
        tabX += 56;
    }

    outputPage_ = std::make_unique<PanelOutput> (context_);
    inputPage_ = std::make_unique<PanelInput> (context_);
    tunerPage_ = std::make_unique<PanelTuner> (context_);
    settingsPage_ = std::make_unique<PanelSettings> (context_);

    // All four pages share one place, and visibility decides which is seen. Their order in
    // pageAt() must be that of the tabs in getTab(), since buttonClicked() uses one index for
    // both.
    for (int i = 0; i < 4; ++i)
    {
        auto* page = pageAt (i);
        page->setBounds (0, kPageTop, kCanvasWidth, kPageHeight);
        canvas_.addAndMakeVisible (*page);
    }

    inputPage_->setVisible (false);
    tunerPage_->setVisible (false);
    settingsPage_->setVisible (false);

    aboutPage_ = makePicturePanel (context_, KV_PICTURE (AboutPage));
    aboutPage_->setBounds (0, kPageTop, kCanvasWidth, kPageHeight);
    canvas_.addAndMakeVisible (*aboutPage_);

    noControllerOverlay_ = makePicturePanel (context_, KV_PICTURE (NoControllerScreen));
    busyOverlay_ = makePicturePanel (context_, KV_PICTURE (BusyScreen));

    for (auto* overlay : { noControllerOverlay_.get(), busyOverlay_.get() })
    {
        overlay->setBounds (-4, -7, kCanvasWidth, kCanvasHeight);
        canvas_.addAndMakeVisible (*overlay);
    }

    // The no-controller screen is not hidden with these two: it stays up until paint() finds a
    // ready status.
    aboutPage_->setVisible (false);
    busyOverlay_->setVisible (false);
}

// Unregisters before anything is taken apart, since a change message that came later would call a
// listener that is gone. A broadcaster added to the constructor's lists has to be added to these
// too.
MainComponent::~MainComponent()
{
    if (playModel_ != nullptr)
    {
        playModel_->uploadStartedBroadcaster.removeChangeListener (this);
        playModel_->uploadFinishedBroadcaster.removeChangeListener (this);
    }

    if (globals_ != nullptr)
    {
        for (auto* b : { &globals_->readbackCompleteBroadcaster, &globals_->buttonUpDownBroadcaster,
                         &globals_->buttonEnterBroadcaster, &globals_->buttonExitBroadcaster,
                         &globals_->buttonUpPlusDownBroadcaster })
            b->removeChangeListener (this);
    }

    if (guitarStatus_ != nullptr)
    {
        for (auto* b : { &guitarStatus_->connectionBroadcaster, &guitarStatus_->navValue18Broadcaster,
                         &guitarStatus_->navValue19Broadcaster, &guitarStatus_->navBothBroadcaster,
                         &guitarStatus_->navValue17Broadcaster, &guitarStatus_->navValue16Broadcaster })
            b->removeChangeListener (this);
    }

    outputPage_.reset();
    inputPage_.reset();
    tunerPage_.reset();
    settingsPage_.reset();
    background_.setDrawable (nullptr);
    settingsTab_.reset();
    tunerTab_.reset();
    inputTab_.reset();
    outputTab_.reset();
    logoButton_.reset();
}

// Numbered like the pages in pageAt(), but a number outside 1 to 3 gives the output tab, as a
// reference cannot be null.
juce::DrawableButton& MainComponent::getTab (int page) noexcept
{
    switch (page)
    {
        case 1:  return *inputTab_;
        case 2:  return *tunerTab_;
        case 3:  return *settingsTab_;
        default: return *outputTab_;
    }
}

// Null outside 0 to 3. The loops in this class stay within that range and use the result
// unchecked.
juce::Component* MainComponent::pageAt (int index) const noexcept
{
    switch (index)
    {
        case 0:  return outputPage_.get();
        case 1:  return inputPage_.get();
        case 2:  return tunerPage_.get();
        case 3:  return settingsPage_.get();
        default: return nullptr;
    }
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    // What the canvas leaves of the window.
    g.fillAll (juce::Colour (kGroundColour));

    // In canvas units at any window size: the scaling is in the transform that parentSizeChanged()
    // sets.
    background_.setBounds (0, 0, kCanvasWidth, kCanvasHeight);

    // Takes the first visible page as the current one, whoever made it visible, and closes the
    // about page when that differs from the page seen at the last paint.
    for (int i = 0; i < 4; ++i)
    {
        if (pageAt (i)->isVisible())
        {
            if (i != currentPage_)
            {
                currentPage_ = i;
                aboutPage_->setVisible (false);
            }
            break;
        }
    }

    // A status that passes neither test leaves the screen as it was.
    if ((connectionStatus_ >= 0 && connectionStatus_ <= 4) || connectionStatus_ == eConnectionNotActive)
        noControllerOverlay_->setVisible (true);
    else if (ready (connectionStatus_))
        noControllerOverlay_->setVisible (false);
}

// Empty because the layout follows the parent's size: parentSizeChanged() places the children and
// then sets this component's own size, which leads back here.
void MainComponent::resized()
{
}

// Works from the parent's size, or from the primary display's usable area while there is no
// parent, and at the end takes the whole of that area for itself.
void MainComponent::parentSizeChanged()
{
    auto area = juce::Rectangle<int>();

    if (const auto* parent = getParentComponent())
        area = parent->getLocalBounds();
    else if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        area = display->userArea;

    const auto w = area.getWidth();
    const auto h = area.getHeight();

    // One factor for both directions, the smaller, so that nothing is stretched; the canvas sits
    // in the middle of what is left, on the ground colour.
    const auto scale = juce::jmin (static_cast<double> (w) / kCanvasWidth, static_cast<double> (h) / kCanvasHeight);
    const auto s = static_cast<float> (scale);
    const auto canvasWidth = roundHalfUp (kCanvasWidth * scale);
    const auto canvasHeight = roundHalfUp (kCanvasHeight * scale);
    // What is left over is split evenly: a parent 100 pixels wider than the scaled canvas leaves
    // 50 on each side.
    canvas_.setBounds ((w - canvasWidth) / 2, (h - canvasHeight) / 2, canvasWidth, canvasHeight);

    // These keep the bounds they were given in canvas units, and the transform alone brings them
    // to size.
    const auto canvas = juce::AffineTransform::scale (s);
    for (juce::Component* c : { static_cast<juce::Component*> (&background_),
                                static_cast<juce::Component*> (logoButton_.get()),
                                static_cast<juce::Component*> (outputTab_.get()),
                                static_cast<juce::Component*> (inputTab_.get()),
                                static_cast<juce::Component*> (tunerTab_.get()),
                                static_cast<juce::Component*> (settingsTab_.get()),
                                static_cast<juce::Component*> (aboutPage_.get()) })
        c->setTransform (canvas);

    // The overlays are a little larger than the canvas, so that no edge of it shows round them.
    const auto overhang = juce::AffineTransform::scale (1.02f * s);
    // The transform acts on the bounds from the constructor, which start at (-4, -7): at a scale
    // of 1 the top left corner comes to (-4.08, -7.14).
    noControllerOverlay_->setTransform (overhang);
    busyOverlay_->setTransform (overhang);

    // The pages get real bounds and no transform, so each is laid out at its true size. At a scale
    // of 0.5 the top is 36.5, rounded to 37, and the height 363.5, rounded to 364.
    for (int i = 0; i < 4; ++i)
        pageAt (i)->setBounds (0, roundHalfUp (kPageTop * scale), roundHalfUp (kCanvasWidth * scale),
                               roundHalfUp (kPageHeight * scale));

    setSize (w, h);
}

//==============================================================================
void MainComponent::buttonClicked (juce::Button* button)
{
    if (button == logoButton_.get())
    {
        // The page and its lit tab stay as they are underneath, so a second click on the logo
        // returns to them.
        aboutPage_->setVisible (! aboutPage_->isVisible());
        return;
    }

    for (int i = 0; i < 4; ++i)
    {
        if (button != &getTab (i))
            continue;

        for (int p = 0; p < 4; ++p)
            pageAt (p)->setVisible (p == i);

        // paint() closes the about page only when the current page changes; a click on the tab of
        // the page already current needs this line.
        aboutPage_->setVisible (false);
        return;
    }
}

// A change message carries only its sender, so the sender's address says what happened and the
// value is read from the model afterwards.
void MainComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (guitarStatus_ != nullptr)
    {
        if (source == &guitarStatus_->connectionBroadcaster)
        {
            connectionStatus_ = guitarStatus_->getConnectionStatus();
            // Runs at every report with a ready status, not just the first, so the controller may
            // be sent the same message again.
            if (ready (connectionStatus_))
                controllerReady();
            // The overlay is shown or hidden in paint(), so a new status has no visible effect
            // without this.
            repaint();
            return;
        }

        // Up and down share one assigned action and differ only in direction: navValue18 is up,
        // navValue19 is down. The three presses below have an action each.
        if (source == &guitarStatus_->navValue18Broadcaster || source == &guitarStatus_->navValue19Broadcaster)
        {
            upDownPressed (source == &guitarStatus_->navValue18Broadcaster);
            return;
        }

        if (source == &guitarStatus_->navBothBroadcaster)   { buttonActionPressed (upPlusDownAction_); return; }
        if (source == &guitarStatus_->navValue17Broadcaster) { buttonActionPressed (enterAction_); return; }
        if (source == &guitarStatus_->navValue16Broadcaster) { buttonActionPressed (exitAction_); return; }
    }

    if (globals_ != nullptr)
    {
        // A full readback can change all four assignments; each message after this one concerns a
        // single setting.
        if (source == &globals_->readbackCompleteBroadcaster)   { refreshAllActions(); return; }
        if (source == &globals_->buttonUpDownBroadcaster)       { refreshAction (upDownAction_, globals_->buttonAssignmentUpDown); return; }
        if (source == &globals_->buttonEnterBroadcaster)        { refreshAction (enterAction_, globals_->buttonAssignmentEnter); return; }
        if (source == &globals_->buttonExitBroadcaster)         { refreshAction (exitAction_, globals_->buttonAssignmentExit); return; }
        if (source == &globals_->buttonUpPlusDownBroadcaster)   { refreshAction (upPlusDownAction_, globals_->buttonAssignmentUpPlusDown); return; }
    }

    if (playModel_ != nullptr)
    {
        // These two messages alone decide the busy screen; the connection status plays no part in
        // it.
        if (source == &playModel_->uploadStartedBroadcaster)
            busyOverlay_->setVisible (true);
        else if (source == &playModel_->uploadFinishedBroadcaster)
            busyOverlay_->setVisible (false);
    }
}

//==============================================================================
void MainComponent::refreshAction (int& action, const RemoteInt& setting)
{
    // Actions are kept one higher than the controller's value, and the switches take the one off
    // again: a setting of 2 is stored as 3 and handled as 2. A setting that is not valid leaves
    // the action as it was.
    if (setting.isValid())
        action = setting.getValue() + 1;
}

void MainComponent::refreshAllActions()
{
    if (globals_ == nullptr)
        return;

    refreshAction (upDownAction_, globals_->buttonAssignmentUpDown);
    refreshAction (enterAction_, globals_->buttonAssignmentEnter);
    refreshAction (exitAction_, globals_->buttonAssignmentExit);
    refreshAction (upPlusDownAction_, globals_->buttonAssignmentUpPlusDown);
}

// Tells firmware that is new enough to use the patch's bend range. Call it only with guitarStatus_
// set, as changeListenerCallback() does, for it is used unchecked.
void MainComponent::controllerReady()
{
    auto* channel = context_ != nullptr ? context_->getCommandChannel() : nullptr;
    if (channel == nullptr)
        return;

    const auto& firmware = guitarStatus_->txVersionNumber;
    // An unknown version counts as 0, which is below both limits, so nothing is sent.
    const auto version = firmware.isValid() ? firmware.getValue() : 0;
    const auto generation = channel->getReceiverGeneration();

    // The same number can pass for one generation and fail for the other: 200 is enough for a
    // later one (limit 141) but not for the original (limit 255).
    const auto honoursPatchBendRange = generation == eGenerationOriginal ? version >= kPatchBendRangeFirmwareOriginal
                                                                         : version >= kPatchBendRangeFirmwareLater;
    if (honoursPatchBendRange)
        channel->sendHiLoMessage (SysControlParameterMap::EDG_ENABLE_PTCBRNG, 1);
}

// Starting a running timer begins its count anew, so during a run of quick presses it does not
// fire until 1000 ms after the last one.
void MainComponent::restartStoreTimer()
{
    outputPage_->startTimer (PanelOutput::eSavePatchTimer, kStoreDelayMs);
}

// The program and transpose actions use the direction as a sign, while the last two give each
// button a toggle of its own. A value outside the cases does nothing.
void MainComponent::upDownPressed (bool up)
{
    const auto t = outputPage_->transpose_;

    switch (upDownAction_ - 1)
    {
        case eUpDownProgramStep:
            programStep (up ? 1 : -1);
            break;

        case eUpDownTransposeSemitone:
            // At 24 going up, or -24 going down, the result equals the present transpose and
            // transposeTo() returns at once.
            transposeTo (up ? juce::jmin (t + 1, kTransposeLimit) : juce::jmax (t - 1, -kTransposeLimit), 1);
            break;

        case eUpDownTransposeOctave:
        {
            // Limited first, then rounded to the nearest whole octave, so an odd transpose lands
            // on one: 5 going up gives 17, 17 / 12 is about 1.42, rounded to 1, hence 12. From 20
            // the step is held at 24. The division must be in floating point, or the fraction
            // would be lost before the rounding.
            const auto stepped = static_cast<float> (up ? juce::jmin (t + 12, kTransposeLimit) : juce::jmax (t - 12, -kTransposeLimit));
            transposeTo (12 * static_cast<int> (std::round (stepped / 12.0f)), 0);
            break;
        }

        case eUpDownBendRangeOrBendMode:
            if (up)
                toggleBendRange();
            else
                outputPage_->toggleDisplayedBendModeAutoVsTrigger();
            break;

        case eUpDownChannelModeOrBendMode:
            if (up)
                outputPage_->toggleDisplayedMonoVsPoly();
            else
                outputPage_->toggleDisplayedBendModeAutoVsTrigger();
            break;

        default:
            break;
    }
}

// Moves the working patch's program by one and stops at the ends without wrapping: 127 going up
// stays 127, 0 going down stays 0. With no library, play model, patch or parameter the press is
// dropped.
void MainComponent::programStep (int step)
{
    // A button press does not create the library; without one this is null.
    auto* library = PatchPersistence::getInstanceWithoutCreating();
    auto* patch = library != nullptr && playModel_ != nullptr
                      ? library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, playModel_) : nullptr;
    auto* program = patch != nullptr ? patch->getArrayParameter ("programNumber", 1) : nullptr;

    if (program == nullptr)
        return;

    const auto v = program->getValue();
    program->set (step > 0 ? juce::jmin (v + 1, 127) : juce::jmax (v - 1, 0));
    restartStoreTimer();
}

// semitoneMode is 1 for semitone steps and 0 for octaves. The page's own fields are the record of
// the present transpose, so they and the controls change even when there is no patch to write to.
void MainComponent::transposeTo (int transpose, int semitoneMode)
{
    auto& page = *outputPage_;
    // An unchanged transpose also leaves semitoneMode_ and the two mode buttons as they were, and
    // does not restart the timer.
    if (transpose == page.transpose_)
        return;

    page.transpose_ = transpose;
    page.semitoneMode_ = semitoneMode;

    auto* library = PatchPersistence::getInstanceWithoutCreating();
    if (auto* patch = library != nullptr && playModel_ != nullptr
                          ? library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, playModel_) : nullptr)
    {
        if (auto* value = patch->getArrayParameter ("transpose", 1))
            value->set (transpose);
        restartStoreTimer();
    }

    // Without notification, so that setting the buttons to match is not taken for a click on them.
    page.btnSemitoneTranspose->setToggleState (semitoneMode == 1, juce::dontSendNotification);
    page.btnOctaveTranspose->setToggleState (semitoneMode == 0, juce::dontSendNotification);
    page.setTransposeAmountLabels();
}

// Swaps between choice 0, two semitones, and choice 1, an octave. The third choice also goes to
// two semitones, and this toggle never leads back to it.
void MainComponent::toggleBendRange()
{
    auto& page = *outputPage_;

    if (page.bendRangeChoice_ == 0)
    {
        page.bendRangeChoice_ = 1;
        page.setBendRange (12);
    }
    else
    {
        page.bendRangeChoice_ = 0;
        page.setBendRange (2);
    }

    page.btnTwoSemiBendRange->setToggleState (page.bendRangeChoice_ == 0, juce::dontSendNotification);
    page.btnOctaveBendRange->setToggleState (page.bendRangeChoice_ == 1, juce::dontSendNotification);
    page.btnOtherBendRange->setToggleState (page.bendRangeChoice_ == 2, juce::dontSendNotification);
}

void MainComponent::cycleBendMode()
{
    auto& page = *outputPage_;
    // Runs 0, 1, 2, 3 and then 0 again; a value above 3 returns to 0 as well.
    page.bendMode_ = page.bendMode_ > 2 ? 0 : page.bendMode_ + 1;

    auto* library = PatchPersistence::getInstanceWithoutCreating();
    if (auto* patch = library != nullptr && playModel_ != nullptr
                          ? library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, playModel_) : nullptr)
    {
        if (auto* value = patch->getArrayParameter ("quantMode", 1))
            value->set (page.bendMode_);
        restartStoreTimer();
    }

    // Outside the patch block, so the page shows the new mode even when there is no patch.
    page.updateBendModeUI();
}

// Serves the enter, exit and up-plus-down presses. Its cases are a separate set from those in
// upDownPressed(), so upDownAction_ must not be passed here.
void MainComponent::buttonActionPressed (int action)
{
    switch (action - 1)
    {
        case eToggleChannelMode:            outputPage_->toggleDisplayedMonoVsPoly(); break;
        case eToggleBendModeAutoTrigger:    outputPage_->toggleDisplayedBendModeAutoVsTrigger(); break;
        case eCycleBendMode:                cycleBendMode(); break;
        case eToggleBendRange:              toggleBendRange(); break;
        case eToggleHandPositionMonitor:    inputPage_->toggleHandPositionMonitor(); break;
        case eSetBendModeAuto:              outputPage_->setDisplayedBendModeTo (eBendModeAuto); break;
        case eSetBendModeTrigger:           outputPage_->setDisplayedBendModeTo (eBendModeTrigger); break;
        case eSetBendModeSmooth:            outputPage_->setDisplayedBendModeTo (eBendModeSmooth); break;
        case eSetBendModeStepped:           outputPage_->setDisplayedBendModeTo (eBendModeStep); break;
        default:                            break;
    }
}

#undef KV_PICTURE
