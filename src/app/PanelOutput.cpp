/*
 * Shows and edits the working patch's channel mode, transpose, bend range, bend mode and dynamics.
 * An edit goes from buttonClicked or sliderValueChanged into a cached field, then into the patch,
 * and restarts the save timer; when that runs out, timerCallback sends the store command and saves
 * the patch. Data comes back the other way when a hardware sync starts a second timer, whose end
 * hides the overlay, raises patchChanged_ and asks for a repaint, so that paint can call
 * refreshPatch. The cached fields link both paths: each new value is compared with them, which
 * keeps a refreshed control from writing its own value back.
 */
#include "app/PanelOutput.h"

#include <cmath>

#include "BinaryData.h"
#include "app/PagePictures.h"
#include "app/PanelInfo.h"
#include "device/GlobalSettings.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/SysControlParameterMap.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"
#include "patch/Patch.h"
#include "patch/PatchListType.h"
#include "play/PlayModel.h"

namespace
{
    // JUCE applies a radio group among the children of one parent, so these four ids have to
    // differ from each other and from any other group placed directly on this page.
    constexpr int kChannelGroup = 1235;
    constexpr int kTransposeStepGroup = 1236;
    constexpr int kBendRangeGroup = 1237;
    constexpr int kBendModeGroup = 1238;
    // In semitones, two octaves either way. The limit is a multiple of 12, so octave steps can
    // land on it exactly.
    constexpr int kTransposeLimit = 24;
    constexpr int kMaxCustomRange = 24;
    constexpr float kArtworkScale = 0.4f;
    const juce::Colour kDescriptionColour { 0xFFB8B8B8 };

    using Picture = PagePictures::Picture;

// Pastes the resource name into its data and size symbols: KV_PICTURE (RingOff) becomes Picture {
// BinaryData::RingOff_svg, BinaryData::RingOff_svgSize }. A misspelt name therefore fails at
// compile time.
#define KV_PICTURE(name) Picture { BinaryData::name##_svg, BinaryData::name##_svgSize }

    /** The embedded typeface has no italic face and asking the font for one would fall back to
        a system face, so the text is slanted when drawn. */
    class SlantedLabel final : public juce::Label
    {
    public:
        // Replaces the label's whole painting, so a background, outline or border size set on this
        // label has no effect; just the text colour, font and justification are used.
        void paint (juce::Graphics& g) override
        {
            const auto area = getLocalBounds().toFloat();
            g.setColour (findColour (textColourId));
            g.setFont (getFont());
            // Shears about the horizontal centre line, so the text leans without drifting
            // sideways. In a label 44 high the centre is 22: the top edge moves 4.4 to the right,
            // the bottom edge 4.4 to the left, and the middle stays put.
            g.addTransform (juce::AffineTransform::translation (0.0f, -area.getCentreY())
                                .sheared (-0.2f, 0.0f)
                                .translated (0.0f, area.getCentreY()));
            // Two lines at most, and a minimum horizontal scale of 1 so that the glyphs are never
            // squeezed to fit.
            g.drawFittedText (getText(), getLocalBounds(), getJustificationType(), 2, 1.0f);
        }
    };

    // Maps a range in semitones to the index of its button: 2 gives 0, 12 gives 1, and anything
    // else, 0 included, gives 2, the custom range. setBendRangeButtons and buttonClicked rely on
    // the same numbering.
    int bendRangeChoiceFor (int range) noexcept
    {
        return range == 12 ? 1 : range == 2 ? 0 : 2;
    }

    // Scales a dynamics value of 0 to 10 to the slider's 0 to 100, so 7 becomes 70.
    // sliderValueChanged does the reverse, and the two have to stay in step.
    int sliderValueFor (int dynamics) noexcept
    {
        return static_cast<int> (static_cast<float> (dynamics) / 10.0f * 100.0f);
    }

    // A missing parameter reads as 0, so callers can pass a lookup result straight in, but cannot
    // tell it from a stored 0.
    int readValue (ZIntWithValid* value) noexcept
    {
        return value != nullptr ? value->getValue() : 0;
    }

    std::unique_ptr<juce::DrawableButton> makeRing (const juce::String& name)
    {
        return PagePictures::makeButton (name, juce::DrawableButton::ImageFitted, KV_PICTURE (RingOff), KV_PICTURE (RingOn));
    }

    std::unique_ptr<juce::DrawableButton> makeInfo (const juce::String& name)
    {
        return PagePictures::makeButton (name, juce::DrawableButton::ImageFitted, KV_PICTURE (InfoIcon));
    }

    std::unique_ptr<juce::DrawableButton> makeUp (const juce::String& name)
    {
        return PagePictures::makeTabButton (name, juce::DrawableButton::ImageStretched,
                                            KV_PICTURE (ArrowUp), KV_PICTURE (ArrowUpOver), KV_PICTURE (ArrowUpPressed));
    }

    std::unique_ptr<juce::DrawableButton> makeDown (const juce::String& name)
    {
        return PagePictures::makeTabButton (name, juce::DrawableButton::ImageStretched,
                                            KV_PICTURE (ArrowDown), KV_PICTURE (ArrowDownOver), KV_PICTURE (ArrowDownPressed));
    }

    // Covers the whole 440 by 727 page. The help pages pass true for dismissOnClick; the fetching
    // overlay passes false because timerCallback takes it away.
    std::unique_ptr<PanelInfo> makeFullPage (KvContext* context, Picture picture, bool dismissOnClick)
    {
        auto page = std::make_unique<PanelInfo> (context, picture.data, picture.size, kArtworkScale, dismissOnClick);
        page->setBounds (0, 0, 440, 727);
        return page;
    }
}

// The cached fields are filled before the controls that show them are set up. The order of adding
// children is also their stacking order: the background goes in first, the help pages and the
// fetching overlay last, so that they cover the controls.
PanelOutput::PanelOutput (KvContext* context)
    : btnSemitoneTranspose (makeRing ("btnSemitoneTranspose")),
      btnOctaveTranspose (makeRing ("btnOctaveTranspose")),
      btnTwoSemiBendRange (makeRing ("btnTwoSemiBendRange")),
      btnOctaveBendRange (makeRing ("btnOctaveBendRange")),
      btnOtherBendRange (makeRing ("btnOtherBendRange")),
      btnChannelModeInfo (makeInfo ("btnChannelModeInfo")),
      btnTransposeInfo (makeInfo ("btnTransposeInfo")),
      btnBendRangeInfo (makeInfo ("btnBendRangeInfo")),
      btnBendModeInfo (makeInfo ("btnBendRangeInfo")),
      btnDynamicsInfo (makeInfo ("btnBendRangeInfo")),
      btnSingleChannel (PagePictures::makeButton ("btnSingleChannel", juce::DrawableButton::ImageFitted,
                                                  KV_PICTURE (SingleChannelOff), KV_PICTURE (SingleChannelOn))),
      btnMultiChannel (PagePictures::makeButton ("btnMultiChannel", juce::DrawableButton::ImageFitted,
                                                 KV_PICTURE (MultiChannelOff), KV_PICTURE (MultiChannelOn))),
      btnTransposeUp (makeUp ("btnTransposeUp")),
      btnTransposeDown (makeDown ("btnTransposeDown")),
      btnBendRangeUp (makeUp ("btnBendRangeUp")),
      btnBendRangeDown (makeDown ("btnBendRangeDown")),
      btnBendModeSmooth (PagePictures::makeButton ("btnBendModeSmooth", juce::DrawableButton::ImageFitted,
                                                   KV_PICTURE (BendModeSmoothOff), KV_PICTURE (BendModeSmoothOn))),
      btnBendModeAuto (PagePictures::makeButton ("btnBendModeAuto", juce::DrawableButton::ImageFitted,
                                                 KV_PICTURE (BendModeAutoOff), KV_PICTURE (BendModeAutoOn))),
      btnBendModeTrigger (PagePictures::makeButton ("btnBendModeTrigger", juce::DrawableButton::ImageFitted,
                                                    KV_PICTURE (BendModeTriggerOff), KV_PICTURE (BendModeTriggerOn))),
      btnBendModeStep (PagePictures::makeButton ("btnBendModeTrigger", juce::DrawableButton::ImageFitted,
                                                 KV_PICTURE (BendModeStepOff), KV_PICTURE (BendModeStepOn))),
      context_ (context)
{
    if (context_ != nullptr)
        playModel_ = context_->getPlayModel();

    if (playModel_ != nullptr)
        playModel_->hardwarePatchesSyncedBroadcaster.addChangeListener (this);

    // The page is drawn from a cached image, so paint does not run until something is invalidated.
    // Code that raises patchChanged_ has to call repaint as well, or the flag would wait for an
    // unrelated redraw.
    setBufferedToImage (true);
    // Its background covers it whole: neither the canvas nor its buffer is cleared or drawn
    // under it, and the buffer is copied rather than blended.
    setOpaque (true);

    background_.setDrawable (PagePictures::load (KV_PICTURE (OutputBackground)));
    background_.setScaleFactor (kArtworkScale);
    background_.keepAsImage (true);
    background_.setBounds (0, 0, 440, 727);
    addAndMakeVisible (background_);

    // Dynamics are not read here; refreshPatch brings them in after the first synchronisation.
    if (auto* patch = workingPatch())
    {
        const auto range = readValue (patch->getParameter ("bendRangeForPatch"));
        bendRangeChoice_ = bendRangeChoiceFor (range);
        // A range of 2 or 12 has its own button and leaves customBendRange_ alone, so the third
        // button still has an amount to send when it is clicked.
        if (bendRangeChoice_ == 2)
            customBendRange_ = range;

        polyForPatch_ = readValue (patch->getParameter ("polyForPatch"));
        transpose_ = readValue (patch->getArrayParameter ("transpose", 1));
        bendMode_ = readValue (patch->getArrayParameter ("quantMode", 1));
    }
    else
    {
        // Without a patch the page starts with two semitones of bend, multi channel, no transpose
        // and automatic bends.
        bendRangeChoice_ = 0;
        polyForPatch_ = 0;
        transpose_ = 0;
        bendMode_ = eBendModeAuto;
    }

    // Whole octaves are shown as octaves, everything else as semitones: 0 and -12 give 0, while 7
    // and -5 give 1. The remainder of a negative number is negative in C++, so the test is against
    // zero rather than for a positive value.
    semitoneMode_ = transpose_ % 12 != 0 ? 1 : 0;

    header_.addTo (*this);

    addButton (*btnChannelModeInfo, 395, 52, 28, 28);
    addButton (*btnTransposeInfo, 395, 222, 28, 28);
    addButton (*btnBendRangeInfo, 395, 332, 28, 28);
    addButton (*btnBendModeInfo, 395, 452, 28, 28);
    addButton (*btnDynamicsInfo, 395, 624, 28, 28);

    addButton (*btnSingleChannel, 12, 96, 211, 78, kChannelGroup);
    addButton (*btnMultiChannel, 217, 96, 211, 78, kChannelGroup);
    setChannelButtons();

    addButton (*btnTransposeUp, 59, 260, 34, 17);
    addButton (*btnTransposeDown, 59, 276, 34, 17);
    addButton (*btnSemitoneTranspose, 234, 245, 28, 28, kTransposeStepGroup);
    addButton (*btnOctaveTranspose, 234, 275, 28, 28, kTransposeStepGroup);
    btnSemitoneTranspose->setToggleState (semitoneMode_ == 1, juce::dontSendNotification);
    btnOctaveTranspose->setToggleState (semitoneMode_ != 1, juce::dontSendNotification);

    // The amounts start at their left edge: a three-character amount ("-24") or a two-digit
    // range would otherwise run into its unit.
    transposeAmount_ = PagePictures::makeLabel ({}, 22.0f, juce::Justification::centredLeft);
    transposeAmount_->setBorderSize ({ 1, 0, 1, 0 });
    transposeAmount_->setBounds (108, 261, 40, 30);
    addAndMakeVisible (*transposeAmount_);
    transposeUnit_ = PagePictures::makeLabel ({}, 15.0f, juce::Justification::centredLeft);
    transposeUnit_->setBounds (142, 263, 160, 30);
    addAndMakeVisible (*transposeUnit_);
    setTransposeAmountLabels();

    addButton (*btnTwoSemiBendRange, 19, 382, 28, 28, kBendRangeGroup);
    addButton (*btnOctaveBendRange, 127, 382, 28, 28, kBendRangeGroup);
    addButton (*btnOtherBendRange, 250, 382, 28, 28, kBendRangeGroup);
    setBendRangeButtons();
    addButton (*btnBendRangeUp, 279, 380, 34, 17);
    addButton (*btnBendRangeDown, 279, 396, 34, 17);

    // Shows the custom amount even while one of the two fixed ranges is selected.
    customRangeValue_ = PagePictures::makeLabel (juce::String (customBendRange_), 22.0f, juce::Justification::centredLeft);
    customRangeValue_->setBorderSize ({ 1, 0, 1, 0 });
    customRangeValue_->setBounds (336, 382, 32, 30);
    addAndMakeVisible (*customRangeValue_);
    customRangeUnit_ = PagePictures::makeLabel ("semitones", 11.0f, juce::Justification::centredLeft);
    customRangeUnit_->setBorderSize ({ 1, 8, 1, 0 });
    customRangeUnit_->setBounds (360, 385, 120, 30);
    addAndMakeVisible (*customRangeUnit_);

    addButton (*btnBendModeSmooth, 229, 493, 80, 38, kBendModeGroup);
    addButton (*btnBendModeAuto, 131, 493, 80, 38, kBendModeGroup);
    addButton (*btnBendModeTrigger, 32, 493, 80, 38, kBendModeGroup);
    addButton (*btnBendModeStep, 328, 493, 80, 38, kBendModeGroup);

    bendModeDescription_ = std::make_unique<SlantedLabel>();
    bendModeDescription_->setFont (KvGlowyLookAndFeel::getRegularFont (12.0f, 0));
    bendModeDescription_->setJustificationType (juce::Justification::centred);
    // Lets clicks through to whatever lies beneath the text.
    bendModeDescription_->setInterceptsMouseClicks (false, false);
    bendModeDescription_->setBounds (30, 545, 380, 44);
    addAndMakeVisible (*bendModeDescription_);
    updateBendModeUI();
    bendModeDescription_->setColour (juce::Label::textColourId, kDescriptionColour);

    dynamicsSlider_.setRange (0.0, 100.0, 10.0);
    dynamicsSlider_.setSliderStyle (juce::Slider::LinearBar);
    dynamicsSlider_.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    dynamicsSlider_.setBounds (50, 658, 340, 43);
    // The notification is asynchronous, so it arrives after the listener below has been added. It
    // does no harm: sliderValueChanged computes the value already in dynamics_ and returns.
    dynamicsSlider_.setValue (sliderValueFor (dynamics_), juce::sendNotificationAsync);
    // One notification at the end of a drag, instead of a parameter write for each position passed
    // on the way.
    dynamicsSlider_.setChangeNotificationOnlyOnRelease (true);
    dynamicsSlider_.setSliderSnapsToMousePosition (true);
    panelLookAndFeel_.setThumb (PagePictures::load ({ BinaryData::SliderHandle_svg, BinaryData::SliderHandle_svgSize }));
    panelLookAndFeel_.setThumbScale (kArtworkScale);
    dynamicsSlider_.setLookAndFeel (&panelLookAndFeel_);
    dynamicsSlider_.addListener (this);
    addAndMakeVisible (dynamicsSlider_);

    // The index ties each help page to its info button: buttonClicked lists the buttons in this
    // same order, so a new page must go in at the same place in both.
    helpPages_[0] = makeFullPage (context_, KV_PICTURE (HelpOutputChannelMode), true);
    helpPages_[1] = makeFullPage (context_, KV_PICTURE (HelpOutputTranspose), true);
    helpPages_[2] = makeFullPage (context_, KV_PICTURE (HelpOutputBendRange), true);
    helpPages_[3] = makeFullPage (context_, KV_PICTURE (HelpOutputBendMode), true);
    helpPages_[4] = makeFullPage (context_, KV_PICTURE (HelpOutputDynamics), true);
    // Added without being made visible; a page stays hidden until its info button is clicked.
    for (auto& page : helpPages_)
        addChildComponent (*page);

    helpPages_[0]->openedBy (*btnChannelModeInfo);
    helpPages_[1]->openedBy (*btnTransposeInfo);
    helpPages_[2]->openedBy (*btnBendRangeInfo);
    helpPages_[3]->openedBy (*btnBendModeInfo);
    helpPages_[4]->openedBy (*btnDynamicsInfo);

    fetchingOverlay_ = makeFullPage (context_, KV_PICTURE (FetchingSettings), false);
    // Visible from the start and above everything added before it, so the controls stay covered
    // until the fetching timer runs out.
    addAndMakeVisible (*fetchingOverlay_);

    // The page hides the overlay itself, a second after the synchronisation.
    header_.follow (context_, *this, *this, *fetchingOverlay_, PageHeader::ReadBack::ignored);
}

PanelOutput::~PanelOutput()
{
    // The play model outlives the page; after this nothing reaches it (the header leaves the
    // guitar status's broadcasters when it goes).
    if (playModel_ != nullptr)
        playModel_->hardwarePatchesSyncedBroadcaster.removeChangeListener (this);

    stopTimer (eSavePatchTimer);
    stopTimer (eFetchingOverlayTimer);
    dynamicsSlider_.removeListener (this);
    // The slider refers to a look-and-feel that belongs to the page, so it lets go of it before
    // the members are destroyed.
    dynamicsSlider_.setLookAndFeel (nullptr);
}

// Places a button the page already owns and listens to it. A non-zero radioGroup makes it a toggle
// that excludes the others in its group; 0 leaves it a plain push button, as for the arrows and
// info icons.
void PanelOutput::addButton (juce::DrawableButton& button, int x, int y, int w, int h, int radioGroup)
{
    if (radioGroup != 0)
    {
        button.setClickingTogglesState (true);
        button.setRadioGroupId (radioGroup, juce::dontSendNotification);
    }

    button.setBounds (x, y, w, h);
    button.addListener (this);
    addAndMakeVisible (button);
}

//==============================================================================
Patch* PanelOutput::workingPatch() const
{
    // Asks for the library without creating it, so a lookup while none exists yields no patch
    // instead of bringing one into being as a side effect.
    auto* library = PatchPersistence::getInstanceWithoutCreating();
    if (library == nullptr || playModel_ == nullptr)
        return nullptr;

    // Looked up on each call and not kept, so the page holds no patch pointer that could go stale.
    // Callers must expect null.
    return library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, playModel_);
}

// Starting a JUCE timer that is already running resets its countdown. Five quick transpose steps
// therefore lead to one store, kTimerIntervalMs after the last of them.
void PanelOutput::restartSaveTimer()
{
    startTimer (eSavePatchTimer, kTimerIntervalMs);
}

// For parameters that belong to the patch as a whole. Without a working patch nothing is written
// and no save is scheduled, though the caller's cached field has already changed.
void PanelOutput::setOnPatch (const char* name, int value)
{
    if (auto* patch = workingPatch())
    {
        if (auto* parameter = patch->getParameter (name))
            parameter->set (value);
        restartSaveTimer();
    }
}

// The counterpart of setOnPatch for array parameters. It writes index 1, the same element that the
// constructor and refreshPatch read.
void PanelOutput::setOnSound (const char* name, int value)
{
    if (auto* patch = workingPatch())
    {
        if (auto* parameter = patch->getArrayParameter (name, 1))
            parameter->set (value);
        restartSaveTimer();
    }
}

// A value of 1 lights the single channel button and any other value the multi channel one. No
// notification is sent, so showing a value does not come back through buttonClicked as an edit.
void PanelOutput::setChannelButtons()
{
    btnSingleChannel->setToggleState (polyForPatch_ == 1, juce::dontSendNotification);
    btnMultiChannel->setToggleState (polyForPatch_ != 1, juce::dontSendNotification);
}

void PanelOutput::setBendRangeButtons()
{
    btnTwoSemiBendRange->setToggleState (bendRangeChoice_ == 0, juce::dontSendNotification);
    btnOctaveBendRange->setToggleState (bendRangeChoice_ == 1, juce::dontSendNotification);
    btnOtherBendRange->setToggleState (bendRangeChoice_ == 2, juce::dontSendNotification);
}

//==============================================================================
juce::String PanelOutput::bendModeText (int mode)
{
    switch (mode)
    {
        case eBendModeAuto:
            return "Pitch bends occur automatically when a bend is detected\nor will move the note to the nearest semitone";
        case eBendModeSmooth:
            return "Pitch bends are always ON. This mode is for advanced\nplayers with good intonation";
        case eBendModeStep:
            return "Pitch bends are turned OFF and detected bends will\nglide the note to the nearest semitone";
        case eBendModeTrigger:
            return "Pitch bends are turned OFF and detected bends will\nretrigger a note at the nearest semitone";
        // The mode comes from the patch as a plain int and may match none of the four;
        // updateBendModeUI then leaves all the mode buttons off.
        default:
            return "Unknown bend mode";
    }
}

void PanelOutput::setTransposeAmountLabels()
{
    if (semitoneMode_ == 1)
    {
        transposeAmount_->setText (juce::String (transpose_), juce::dontSendNotification);
        transposeUnit_->setText ("semitones", juce::dontSendNotification);
    }
    else
    {
        // Exact, because octave mode goes with multiples of 12: the mode is derived from the
        // remainder, or the amount is rounded when the user switches over. A transpose of -24
        // shows as -2.
        transposeAmount_->setText (juce::String (transpose_ / 12), juce::dontSendNotification);
        transposeUnit_->setText ("octaves", juce::dontSendNotification);
    }
}

// The range is kept in two places, the working patch and the global model, and both are set here
// so that they agree. The global model is updated even when there is no working patch.
void PanelOutput::setBendRange (int semitones)
{
    setOnPatch ("bendRangeForPatch", semitones);

    if (auto* global = context_ != nullptr ? context_->getGlobalModel() : nullptr)
        global->bendRange.set (semitones);
}

void PanelOutput::updateBendModeUI()
{
    btnBendModeSmooth->setToggleState (bendMode_ == eBendModeSmooth, juce::dontSendNotification);
    btnBendModeAuto->setToggleState (bendMode_ == eBendModeAuto, juce::dontSendNotification);
    btnBendModeTrigger->setToggleState (bendMode_ == eBendModeTrigger, juce::dontSendNotification);
    btnBendModeStep->setToggleState (bendMode_ == eBendModeStep, juce::dontSendNotification);
    bendModeDescription_->setText (bendModeText (bendMode_), juce::dontSendNotification);
}

// No click has moved the radio buttons on this path, so they are set here after the value is
// written. Any value other than 1 switches to 1.
void PanelOutput::toggleDisplayedMonoVsPoly()
{
    polyForPatch_ = polyForPatch_ == 1 ? 0 : 1;
    setOnPatch ("polyForPatch", polyForPatch_);
    setChannelButtons();
}

// Trigger goes to auto, and every other mode goes to trigger. Coming from smooth or step, a second
// call thus ends in auto and not in the mode it started from.
void PanelOutput::toggleDisplayedBendModeAutoVsTrigger()
{
    bendMode_ = bendMode_ == eBendModeTrigger ? eBendModeAuto : eBendModeTrigger;
    setOnSound ("quantMode", bendMode_);
    updateBendModeUI();
}

void PanelOutput::setDisplayedBendModeTo (eBendModeChoice mode)
{
    // Asking for the mode already shown changes nothing and does not push back a pending save.
    if (bendMode_ == mode)
        return;

    bendMode_ = mode;
    setOnSound ("quantMode", bendMode_);
    updateBendModeUI();
}

//==============================================================================
void PanelOutput::paint (juce::Graphics&)
{
    // The flag is cleared before the refresh, so a change flagged while it runs is kept for the
    // next paint.
    if (patchChanged_)
    {
        patchChanged_ = false;
        refreshPatch();
    }

    header_.refresh();
}

// Reads the patch again and touches just the controls whose value differs from the cached one. As
// this runs inside paint, setting unchanged controls would be needless work. Without a patch the
// page keeps what it shows.
void PanelOutput::refreshPatch()
{
    auto* patch = workingPatch();
    if (patch == nullptr)
        return;

    const auto poly = readValue (patch->getParameter ("polyForPatch"));
    if (poly != polyForPatch_)
    {
        polyForPatch_ = poly;
        setChannelButtons();
    }

    const auto transpose = readValue (patch->getArrayParameter ("transpose", 1));
    if (transpose != transpose_)
    {
        transpose_ = transpose;
        // The unit is chosen again only when the amount has changed, so a user who views an octave
        // as 12 semitones keeps that view through a refresh that brings the same 12.
        semitoneMode_ = transpose_ % 12 != 0 ? 1 : 0;
        btnSemitoneTranspose->setToggleState (semitoneMode_ == 1, juce::dontSendNotification);
        btnOctaveTranspose->setToggleState (semitoneMode_ != 1, juce::dontSendNotification);
        setTransposeAmountLabels();
    }

    const auto range = readValue (patch->getParameter ("bendRangeForPatch"));
    const auto choice = bendRangeChoiceFor (range);
    // The custom amount follows the patch for custom ranges alone. If 5 is shown and the patch now
    // holds 12, the octave button lights and the 5 stays for later.
    if (choice == 2 && range != customBendRange_)
    {
        customBendRange_ = range;
        customRangeValue_->setText (juce::String (customBendRange_), juce::dontSendNotification);
    }
    if (choice != bendRangeChoice_)
    {
        bendRangeChoice_ = choice;
        setBendRangeButtons();
    }

    const auto bendMode = readValue (patch->getArrayParameter ("quantMode", 1));
    if (bendMode != bendMode_)
    {
        bendMode_ = bendMode;
        updateBendModeUI();
    }

    auto* sensitivity = patch->getArrayParameter ("dynamicSensitivity", 1);
    auto* offset = patch->getArrayParameter ("dynamicOffset", 1);
    const auto s = readValue (sensitivity);
    const auto o = readValue (offset);
    const auto previous = dynamics_;
    // Updated before the slider is moved, so that the slider's later notification finds its value
    // already in dynamics_ and writes nothing.
    dynamics_ = s;

    // True when the sensitivity has changed or the offset does not fit the old one. With 7 cached,
    // a patch holding 7 and 3 is left alone; 4 and 6 moves the slider to 40; 7 and 5 leaves the
    // slider at 70 but sets the offset to 3 below and schedules a save.
    if (s != previous || o != 10 - previous)
    {
        dynamicsSlider_.setValue (sliderValueFor (s), juce::sendNotificationAsync);

        // Sensitivity and offset always add up to 10 on the controller.
        if (o != 10 - s)
        {
            if (offset != nullptr)
                offset->set (10 - s);
            restartSaveTimer();
        }
    }
}

// Nothing to lay out: the children get fixed bounds in the constructor, and parentSizeChanged
// applies a transform to the page as a whole.
void PanelOutput::resized()
{
}

void PanelOutput::parentSizeChanged()
{
    PagePictures::applyPageTransform (*this);
}

//==============================================================================
void PanelOutput::buttonClicked (juce::Button* button)
{
    // Buttons are recognised by address and not by component name. The order must match
    // helpPages_, since the index found here picks the page.
    const std::array<juce::Button*, kNumHelpPages> infoButtons { btnChannelModeInfo.get(), btnTransposeInfo.get(),
                                                                 btnBendRangeInfo.get(), btnBendModeInfo.get(),
                                                                 btnDynamicsInfo.get() };
    for (size_t i = 0; i < infoButtons.size(); ++i)
    {
        if (button == infoButtons[i])
        {
            helpPages_[i]->setVisible (true);
            return;
        }
    }

    if (button == btnSingleChannel.get() || button == btnMultiChannel.get())
    {
        const auto poly = button == btnSingleChannel.get() ? 1 : 0;
        // A JUCE radio button reports a click even when it is already on, and a click that
        // switches another one off is reported for that one too. The comparison with the cached
        // value, here and in the branches below, drops both without a write.
        if (polyForPatch_ != poly)
        {
            polyForPatch_ = poly;
            setOnPatch ("polyForPatch", poly);
        }
    }
    else if (button == btnSemitoneTranspose.get())
    {
        // Changes the unit alone: an amount of 12 stays 12 in the patch and reads as 12 semitones
        // instead of 1 octave.
        if (semitoneMode_ != 1)
        {
            semitoneMode_ = 1;
            setTransposeAmountLabels();
        }
    }
    else if (button == btnOctaveTranspose.get())
    {
        if (semitoneMode_ == 0)
            return;

        // Octave mode cannot show part of an octave, so the amount goes to the nearest one, halves
        // away from zero: 5 becomes 0, 7 becomes 12 and -18 becomes -24. A whole octave divides
        // exactly, so r equals q and nothing is written.
        const auto q = static_cast<float> (static_cast<double> (transpose_) / 12.0);
        const auto r = std::round (q);
        if (r != q)
        {
            transpose_ = static_cast<int> (r) * 12;
            setOnSound ("transpose", transpose_);
        }

        semitoneMode_ = 0;
        setTransposeAmountLabels();
    }
    else if (button == btnTransposeUp.get())
    {
        transposeStep (1);
    }
    else if (button == btnTransposeDown.get())
    {
        transposeStep (-1);
    }
    else if (button == btnTwoSemiBendRange.get() || button == btnOctaveBendRange.get() || button == btnOtherBendRange.get())
    {
        const auto choice = button == btnTwoSemiBendRange.get() ? 0 : button == btnOctaveBendRange.get() ? 1 : 2;
        if (bendRangeChoice_ != choice)
        {
            bendRangeChoice_ = choice;
            // The third button sends the amount last held in customBendRange_.
            setBendRange (choice == 0 ? 2 : choice == 1 ? 12 : customBendRange_);
        }
    }
    else if (button == btnBendRangeUp.get())
    {
        customRangeStep (1);
    }
    else if (button == btnBendRangeDown.get())
    {
        customRangeStep (-1);
    }
    else if (button == btnBendModeSmooth.get())
    {
        bendModeClicked (eBendModeSmooth);
    }
    else if (button == btnBendModeAuto.get())
    {
        bendModeClicked (eBendModeAuto);
    }
    else if (button == btnBendModeTrigger.get())
    {
        bendModeClicked (eBendModeTrigger);
    }
    else if (button == btnBendModeStep.get())
    {
        bendModeClicked (eBendModeStep);
    }
}

// Moves by one semitone or by twelve, depending on the unit shown. A step that would pass the
// limit is refused, not shortened: in semitones 23 can still go to 24, and in octaves 24 stays
// where it is.
void PanelOutput::transposeStep (int direction)
{
    const auto t = transpose_ + direction * (semitoneMode_ == 1 ? 1 : 12);
    if (t > kTransposeLimit || t < -kTransposeLimit)
        return;

    transpose_ = t;
    setOnSound ("transpose", t);
    setTransposeAmountLabels();
}

// Steps the custom range between 0 and kMaxCustomRange. A step beyond either end returns early, so
// it writes nothing and does not restart the save timer.
void PanelOutput::customRangeStep (int step)
{
    const auto c = customBendRange_;

    if (step > 0 && c >= kMaxCustomRange)
    {
        customBendRange_ = kMaxCustomRange;
        return;
    }

    if (step < 0 && c <= 0)
    {
        customBendRange_ = 0;
        return;
    }

    customBendRange_ = c + step;
    setBendRange (customBendRange_);
    customRangeValue_->setText (juce::String (customBendRange_), juce::dontSendNotification);
}

// Like setDisplayedBendModeTo, but it leaves the toggles alone, because the click has already
// moved them through the radio group.
void PanelOutput::bendModeClicked (eBendModeChoice mode)
{
    if (bendMode_ == mode)
        return;

    bendMode_ = mode;
    bendModeDescription_->setText (bendModeText (bendMode_), juce::dontSendNotification);
    setOnSound ("quantMode", bendMode_);
}

void PanelOutput::sliderValueChanged (juce::Slider* slider)
{
    if (slider != &dynamicsSlider_)
        return;

    // Back from the slider's 0 to 100 to the stored 0 to 10, so 70 gives 7. The cast cuts off any
    // fraction, which fits a slider that moves in steps of 10.
    const auto d = static_cast<int> (static_cast<double> (static_cast<float> (slider->getValue())) / 100.0 * 10.0);
    if (d == dynamics_)
        return;

    dynamics_ = d;

    if (auto* patch = workingPatch())
    {
        // Sensitivity and offset are written as a pair that adds up to 10, so 3 goes with 7.
        // refreshPatch corrects the offset of a patch that breaks this rule.
        if (auto* sensitivity = patch->getArrayParameter ("dynamicSensitivity", 1))
            sensitivity->set (d);
        if (auto* offset = patch->getArrayParameter ("dynamicOffset", 1))
            offset->set (10 - d);
        restartSaveTimer();
    }
}

//==============================================================================
void PanelOutput::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // The header sees each notification first, and whatever it recognises ends here.
    if (header_.take (source) != PageHeader::Notification::none)
        return;

    // The patch is not read yet; the overlay stays up for one more interval and timerCallback then
    // starts the refresh. A further synchronisation in that time restarts the wait.
    if (playModel_ != nullptr && source == &playModel_->hardwarePatchesSyncedBroadcaster)
        startTimer (eFetchingOverlayTimer, kTimerIntervalMs);
}

void PanelOutput::timerCallback (int timerId)
{
    if (timerId == eSavePatchTimer)
    {
        // JUCE timers repeat until they are stopped, so each of the two is stopped on its first
        // tick to make it fire once.
        stopTimer (eSavePatchTimer);

        // The store command goes to the controller before the play model saves its patch. Each
        // step is skipped on its own if its object is missing.
        if (auto* channel = context_ != nullptr ? context_->getCommandChannel() : nullptr)
            channel->sendHiLoMessage (SysControlParameterMap::EDP_STORE, 0);

        if (playModel_ != nullptr)
            playModel_->saveCurrentPatch();
    }
    else if (timerId == eFetchingOverlayTimer)
    {
        stopTimer (eFetchingOverlayTimer);
        fetchingOverlay_->setVisible (false);
        // Marks the work and leaves it to paint, which calls refreshPatch; the repaint below is
        // what gets paint to run.
        patchChanged_ = true;
        repaint();
    }
}
