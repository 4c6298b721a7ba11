/*
 * Builds and runs a page with six string rows (level meter, sensitivity value and arrows), a
 * play-style slider and a hand-position switch. Incoming changes don't touch the widgets at once:
 * changeListenerCallback and timerCallback raise a flag and ask for a repaint, and paint then
 * copies the models into the widgets. User changes go the other way, from the button and slider
 * handlers straight into the global settings or the working patch, with a patch edit followed by a
 * delayed save. The cached sensitivity_, handPositionOn_ and playStyle_ sit between the two
 * directions and must be updated with the widgets, as they decide whether a value is new. The
 * context and its models may be null; the page then still shows and reacts, but sends nothing.
 */
#include "app/PanelInput.h"

#include "BinaryData.h"
#include "app/PagePictures.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "patch/PatchListType.h"
#include "play/PlayModel.h"

namespace
{
    using PagePictures::Picture;

    // One string row: the text of its label, the component names of its buttons and the heights of
    // its parts. The horizontal positions are the same for every row and so are not kept here.
    struct RowLayout
    {
        const char* name;
        const char* plus;
        const char* minus;
        const char* meter;
        const char* cover;
        int meterY, labelY, plusY, minusY;
    };

    // The heights keep one pattern, in design units: the label is 4 below the meter's top, the
    // plus arrow 2 above it and the minus arrow 13 below it, so 126 gives 130, 124 and 139. A row
    // that moves must move all four.
    constexpr RowLayout kRows[PanelInput::kNumStrings] {
        { "E", "btnHiEStrValuePlus", "btnHiEStrValueMinus", "btnHiEStrBackground", "btnHiEStrLevelIndicator", 126, 130, 124, 139 },
        { "B", "btnBStrValuePlus", "btnBStrValueMinus", "btnBStrBackground", "btnBStrLevelIndicator", 184, 188, 182, 197 },
        { "G", "btnGStrValuePlus", "btnGStrValueMinus", "btnGStrBackground", "btnGStrLevelIndicator", 243, 247, 241, 256 },
        { "D", "btnDStrValuePlus", "btnDStrValueMinus", "btnDStrBackground", "btnDStrLevelIndicator", 301, 305, 299, 314 },
        { "A", "btnAStrValuePlus", "btnAStrValueMinus", "btnAStrBackground", "btnAStrLevelIndicator", 360, 364, 358, 373 },
        { "E", "btnLoEStrValuePlus", "btnLoEStrValueMinus", "btnLoEStrBackground", "btnLoEStrLevelIndicator", 418, 422, 416, 431 },
    };

    // A cover at rest spans 41 to 341, exactly a meter of the normal width. refreshLevels keeps
    // that right edge and moves only the left one.
    constexpr int kMeterX = 41;
    constexpr int kMeterWidth = 300;
    constexpr int kMeterHeight = 26;
    constexpr int kLowestSensitivity = 1;
    constexpr int kHighestSensitivity = 16;

    const Picture kInfoIcon { BinaryData::InfoIcon_svg, BinaryData::InfoIcon_svgSize };

    // The row number is used unchecked, so it must be 0 to 5. The same number indexes kRows and
    // guitarStatus_->levels and is passed to setSensitivity, so the high E to low E order here has
    // to match theirs.
    RemoteInt& sensitivityOf (GlobalSettings& globals, int row)
    {
        RemoteInt* values[] { &globals.sensitivityHighE, &globals.sensitivityB, &globals.sensitivityG,
                              &globals.sensitivityD, &globals.sensitivityA, &globals.sensitivityLowE };
        return *values[row];
    }
}

//==============================================================================
int PanelInput::playStyleForPickSensitivity (int pickSensitivity) noexcept
{
    // A plain search of the table that the slider handler reads by position, so the two directions
    // cannot disagree. If two positions held the same sensitivity, the lower one would be
    // returned.
    for (size_t position = 0; position < kPlayStyleToPickSensitivity.size(); ++position)
        if (kPlayStyleToPickSensitivity[position] == pickSensitivity)
            return static_cast<int> (position);

    return -1;
}

// Tells how far the cover's left edge moves right from the meter's start, which is how much of the
// meter is laid bare. Each level is worth 20 units plus a small correction from the table, so
// level 3 gives 60 plus the fourth entry.
int PanelInput::levelCoverOffset (int level) noexcept
{
    // An unknown level arrives as -1 and ends here, as does one past the table. At -20 the cover
    // runs from 21 to 341, hiding the whole meter and a little to its left.
    if (! juce::isPositiveAndBelow (level, static_cast<int> (kLevelCoverCorrection.size())))
        return -20;

    return 20 * level + kLevelCoverCorrection[static_cast<size_t> (level)];
}

//==============================================================================
PanelInput::PanelInput (KvContext* context)
    : context_ (context),
      guitarStatus_ (context != nullptr ? context->getGuitarStatus() : nullptr),
      globals_ (context != nullptr ? context->getGlobalModel() : nullptr),
      playModel_ (context != nullptr ? context->getPlayModel() : nullptr)
{
    // Each registration made here has its removal in the destructor; a new broadcaster needs both.
    if (guitarStatus_ != nullptr)
        guitarStatus_->levelBroadcaster.addChangeListener (this);

    if (playModel_ != nullptr)
        playModel_->hardwarePatchesSyncedBroadcaster.addChangeListener (this);

    // The page is drawn from a cached image, so paint runs again only after something has
    // invalidated it. That is why raising a flag is always followed by repaint.
    setBufferedToImage (true);
    // Its background covers it whole: neither the canvas nor its buffer is cleared or drawn
    // under it, and the buffer is copied rather than blended.
    setOpaque (true);

    background_.setDrawable (PagePictures::load ({ BinaryData::InputBackground_svg, BinaryData::InputBackground_svgSize }));
    background_.setScaleFactor (0.4f);
    background_.keepAsImage (true);
    background_.setBounds (0, 0, 440, 727);
    addAndMakeVisible (background_);

    header_.addTo (*this);
    header_.getMidiLight().addListener (this);

    // Read before the rows are built, because the value labels take their first text from this
    // cache.
    for (int row = 0; row < kNumStrings; ++row)
        sensitivity_[static_cast<size_t> (row)] = readSensitivity (row);

    sensitivityInfo_ = PagePictures::makeButton ("btnSensitivityInfo", juce::DrawableButton::ImageFitted, kInfoIcon);
    playStyleInfo_ = PagePictures::makeButton ("btnPlayStyleInfo", juce::DrawableButton::ImageFitted, kInfoIcon);
    handPositionInfo_ = PagePictures::makeButton ("btnMonitorHandPositionInfo", juce::DrawableButton::ImageFitted, kInfoIcon);
    sensitivityInfo_->setBounds (395, 52, 28, 28);
    playStyleInfo_->setBounds (395, 491, 28, 28);
    handPositionInfo_->setBounds (395, 608, 28, 28);

    for (auto* info : { sensitivityInfo_.get(), playStyleInfo_.get(), handPositionInfo_.get() })
    {
        info->addListener (this);
        addAndMakeVisible (*info);
    }

    // The row parts are added in separate passes because a later child is drawn over an earlier
    // one. Covers must come after the meters they hide, and names after the covers: a cover for an
    // unknown level starts at 21, while the name spans 14 to 36 and would be partly hidden.
    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = rows_[static_cast<size_t> (i)];
        const auto& layout = kRows[i];
        row.meterY = layout.meterY;
        // The top row's button is 6 units wider; its picture is too, so that its segments and
        // the level covers line up with the other rows'.
        const auto top = i == 0;
        row.meter = PagePictures::makeButton (layout.meter, juce::DrawableButton::ImageFitted,
                                              top ? Picture { BinaryData::StringMeterBackgroundTop_svg, BinaryData::StringMeterBackgroundTop_svgSize }
                                                  : Picture { BinaryData::StringMeterBackground_svg, BinaryData::StringMeterBackground_svgSize });
        row.meter->setBounds (kMeterX, layout.meterY, top ? 306 : kMeterWidth, kMeterHeight);
        addAndMakeVisible (*row.meter);
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = rows_[static_cast<size_t> (i)];
        // Stretched rather than fitted, so that the picture fills the cover at every width
        // refreshLevels gives it. It starts at full width, with the meter hidden until a level has
        // been read.
        row.cover = PagePictures::makeButton (kRows[i].cover, juce::DrawableButton::ImageStretched,
                                              { BinaryData::LevelCover_svg, BinaryData::LevelCover_svgSize });
        row.cover->setBounds (kMeterX, row.meterY, kMeterWidth, kMeterHeight);
        addAndMakeVisible (*row.cover);
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = rows_[static_cast<size_t> (i)];
        row.name = PagePictures::makeLabel (kRows[i].name, 22.0f, juce::Justification::centredLeft);
        row.name->setBounds (14, kRows[i].labelY, 22, 20);
        addAndMakeVisible (*row.name);
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = rows_[static_cast<size_t> (i)];
        row.value = PagePictures::makeLabel (juce::String (sensitivity_[static_cast<size_t> (i)]), 21.0f,
                                             juce::Justification::centred, true);
        // With a left border of 9 and a right one of 1, the digits get 385 to 415, whose centre of
        // 400 is also the centre of the box.
        row.value->setBounds (376, kRows[i].labelY, 40, 20);
        // The box behind the digits (381 to 419) is centred 4 units right of the label.
        row.value->setBorderSize ({ 1, 9, 1, 1 });
        addAndMakeVisible (*row.value);
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = rows_[static_cast<size_t> (i)];
        row.plus = PagePictures::makeTabButton (kRows[i].plus, juce::DrawableButton::ImageStretched,
                                                { BinaryData::ArrowUp_svg, BinaryData::ArrowUp_svgSize },
                                                { BinaryData::ArrowUpOver_svg, BinaryData::ArrowUpOver_svgSize },
                                                { BinaryData::ArrowUpPressed_svg, BinaryData::ArrowUpPressed_svgSize });
        row.minus = PagePictures::makeTabButton (kRows[i].minus, juce::DrawableButton::ImageStretched,
                                                 { BinaryData::ArrowDown_svg, BinaryData::ArrowDown_svgSize },
                                                 { BinaryData::ArrowDownOver_svg, BinaryData::ArrowDownOver_svgSize },
                                                 { BinaryData::ArrowDownPressed_svg, BinaryData::ArrowDownPressed_svgSize });
        row.plus->setBounds (347, kRows[i].plusY, 32, 16);
        row.minus->setBounds (347, kRows[i].minusY, 32, 16);

        for (auto* button : { row.plus.get(), row.minus.get() })
        {
            button->addListener (this);
            addAndMakeVisible (*button);
        }
    }

    playStyleSlider_ = std::make_unique<juce::Slider>();
    playStyleSlider_->setRange (0.0, 9.0, 1.0);
    playStyleSlider_->setSliderStyle (juce::Slider::LinearBar);
    playStyleSlider_->setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    playStyleSlider_->setBounds (50, 519, 340, 43);
    // A notification posted by this call arrives after the constructor, when the page is already
    // listening. sliderValueChanged drops it because the position equals playStyle_.
    playStyleSlider_->setValue (playStyle_, juce::sendNotificationAsync);
    // A drag reports once, when it is let go, so the patch is not written for each position passed
    // on the way.
    playStyleSlider_->setChangeNotificationOnlyOnRelease (true);
    playStyleSlider_->setSliderSnapsToMousePosition (true);
    panelLookAndFeel_.setThumb (PagePictures::load ({ BinaryData::SliderHandle_svg, BinaryData::SliderHandle_svgSize }));
    panelLookAndFeel_.setThumbScale (0.4f);
    playStyleSlider_->setLookAndFeel (&panelLookAndFeel_);
    playStyleSlider_->addListener (this);
    addAndMakeVisible (*playStyleSlider_);

    monitorCaption_ = PagePictures::makeLabel ("ON", 18.0f, juce::Justification::centredLeft);
    monitorCaption_->setBounds (254, 616, 40, 24);
    addAndMakeVisible (*monitorCaption_);

    monitorToggle_ = PagePictures::makeButton ("btnMonitorHandPositionOnOff", juce::DrawableButton::ImageFitted,
                                               { BinaryData::RingOff_svg, BinaryData::RingOff_svgSize },
                                               { BinaryData::RingOn_svg, BinaryData::RingOn_svgSize });
    // makeButton turns toggling off, so it is turned on again here. A click then flips the button
    // by itself, and buttonClicked only has to flip handPositionOn_ to match.
    monitorToggle_->setClickingTogglesState (true);
    monitorToggle_->setToggleState (handPositionOn_, juce::dontSendNotification);
    monitorToggle_->setBounds (287, 614, 28, 28);
    monitorToggle_->addListener (this);
    addAndMakeVisible (*monitorToggle_);

    // The flag decides whether a click hides the panel. The help pages are dismissed that way; the
    // fetching overlay is not, and stays up until the program hides it.
    auto makeInfo = [this] (Picture picture, bool dismiss)
    {
        auto panel = std::make_unique<PanelInfo> (context_, picture.data, picture.size, 0.4f, dismiss);
        panel->setBounds (0, 0, 440, 727);
        return panel;
    };

    sensitivityHelp_ = makeInfo ({ BinaryData::HelpInputSensitivity_svg, BinaryData::HelpInputSensitivity_svgSize }, true);
    playStyleHelp_ = makeInfo ({ BinaryData::HelpInputPlayStyle_svg, BinaryData::HelpInputPlayStyle_svgSize }, true);
    handPositionHelp_ = makeInfo ({ BinaryData::HelpInputHandPosition_svg, BinaryData::HelpInputHandPosition_svgSize }, true);
    fetchingOverlay_ = makeInfo ({ BinaryData::FetchingSettings_svg, BinaryData::FetchingSettings_svgSize }, false);

    // Added hidden and after all the controls, so that a help page covers them when it is shown.
    for (auto* help : { sensitivityHelp_.get(), playStyleHelp_.get(), handPositionHelp_.get() })
        addChildComponent (*help);

    // This only lets the panel decode its picture while the button is held down. Showing it is
    // still the work of buttonClicked, so both connections are needed.
    sensitivityHelp_->openedBy (*sensitivityInfo_);
    playStyleHelp_->openedBy (*playStyleInfo_);
    handPositionHelp_->openedBy (*handPositionInfo_);

    // Added last and visible, so it lies over the controls and the help pages from the start.
    addAndMakeVisible (*fetchingOverlay_);

    // The overlay stays after a read-back: the working patch comes a second after the synchronisation.
    header_.follow (context_, *this, *this, *fetchingOverlay_, PageHeader::ReadBack::followed);
}

PanelInput::~PanelInput()
{
    // The engine outlives the page: nothing it broadcasts may reach the page once it is gone
    // (the header leaves its own broadcasters when it goes).
    if (guitarStatus_ != nullptr)
        guitarStatus_->levelBroadcaster.removeChangeListener (this);

    if (playModel_ != nullptr)
        playModel_->hardwarePatchesSyncedBroadcaster.removeChangeListener (this);

    stopTimer (eSavePatchTimer);
    stopTimer (eFetchingOverlayTimer);
    // The slider holds a plain pointer to panelLookAndFeel_, a member of this page. Clearing it
    // here keeps the slider from using, or still being registered with, a look-and-feel that is
    // being destroyed.
    playStyleSlider_->setLookAndFeel (nullptr);
}

//==============================================================================
Patch* PanelInput::workingPatch() const
{
    if (playModel_ == nullptr)
        return nullptr;

    // Asks for the library without creating it, so a refresh or a late slider event cannot bring
    // it into being. Callers must expect null, both for this reason and when there is no play
    // model.
    auto* library = PatchPersistence::getInstanceWithoutCreating();
    return library != nullptr ? library->getPatchAtIndex (kWorkingPatchSlot, eStompelList, playModel_) : nullptr;
}

// Returns -1 for a missing model as well as for an invalid value, so callers have one "unknown" to
// test for.
int PanelInput::readSensitivity (int row) const
{
    if (globals_ == nullptr)
        return -1;

    const auto& value = sensitivityOf (*globals_, row);
    return value.isValid() ? value.getValue() : -1;
}

// Sets the cache and the label together. refreshGlobals compares against the cache alone, so a
// label changed elsewhere would not be put right until the value itself changed.
void PanelInput::showSensitivity (int row, int value)
{
    sensitivity_[static_cast<size_t> (row)] = value;
    rows_[static_cast<size_t> (row)].value->setText (juce::String (value), juce::dontSendNotification);
}

void PanelInput::stepSensitivity (int row, int step)
{
    const auto shown = sensitivity_[static_cast<size_t> (row)];

    // -1 stands for a value the controller invalidated: a step from it would send 0.
    if (shown < 0 && step > 0)
        return;

    const auto next = shown + step;

    // The limits are tested on the result, and a step past one only redraws the limit: from 16 a
    // step up gives 17, so 16 is shown again and nothing is sent. From 15 it gives 16, which is
    // sent.
    if (next > kHighestSensitivity || next < kLowestSensitivity)
    {
        showSensitivity (row, step > 0 ? kHighestSensitivity : kLowestSensitivity);
        return;
    }

    if (globals_ != nullptr)
        globals_->setSensitivity (row, next);

    // The new value is shown at once, without waiting for a read-back, so quick clicks each step
    // from the last one.
    showSensitivity (row, next);
}

//==============================================================================
void PanelInput::paint (juce::Graphics&)
{
    // Each flag is cleared before its refresh, and several notifications between two paints cost
    // one refresh. This component paints before its children, so they are drawn with the values
    // set here.
    if (levelsChanged_)
    {
        levelsChanged_ = false;
        refreshLevels();
    }

    if (globalsChanged_)
    {
        globalsChanged_ = false;
        refreshGlobals();
    }

    if (patchChanged_)
    {
        patchChanged_ = false;
        refreshPatch();
    }

    header_.refresh();
}

void PanelInput::refreshLevels()
{
    if (guitarStatus_ == nullptr)
        return;

    for (int i = 0; i < kNumStrings; ++i)
    {
        // A missing or invalid level is turned into -1, which closes the cover instead of leaving
        // the last reading on show.
        const auto* level = guitarStatus_->levels[i];
        const auto offset = levelCoverOffset (level != nullptr && level->isValid() ? level->getValue() : -1);
        auto& row = rows_[static_cast<size_t> (i)];
        // What is added to the left is taken from the width, so the right edge stays at 341: an
        // offset of 60 gives 101 and a width of 240. These are design units; the page transform
        // scales them.
        row.cover->setBounds (kMeterX + offset, row.meterY, kMeterWidth - offset, kMeterHeight);
    }
}

void PanelInput::refreshGlobals()
{
    for (int row = 0; row < kNumStrings; ++row)
    {
        const auto value = readSensitivity (row);

        if (value != sensitivity_[static_cast<size_t> (row)])
            showSensitivity (row, value);
    }

    // Starts from the present state, so an invalid setting leaves the switch as it is instead of
    // turning it off.
    auto on = handPositionOn_;

    if (globals_ != nullptr && globals_->handPosition.isValid())
        on = globals_->handPosition.getValue() != 0;

    handPositionOn_ = on;

    // Sent without notification, as a click notification would reach buttonClicked, which would
    // flip the state and write it back to the settings.
    if (monitorToggle_->getToggleState() != on)
        monitorToggle_->setToggleState (on, juce::dontSendNotification);
}

void PanelInput::refreshPatch()
{
    auto* patch = workingPatch();
    auto* pick = patch != nullptr ? patch->getParameter ("pickSensitivity") : nullptr;

    if (pick == nullptr)
        return;

    const auto position = playStyleForPickSensitivity (pick->getValue());

    // A sensitivity that matches no slider position leaves the slider where it was; the patch's
    // own value is not changed to fit.
    if (position < 0 || position == playStyle_)
        return;

    // Must come before setValue: the notification that follows is recognised as the page's own by
    // this value. Otherwise merely loading a patch would write to it and start a save.
    playStyle_ = position;
    playStyleSlider_->setValue (position, juce::sendNotificationAsync);
}

void PanelInput::resized()
{
}

void PanelInput::parentSizeChanged()
{
    // The children keep their design bounds and only their transform changes. In a parent of 880
    // by 1600 the scale is 2 both ways, so a meter at 41 appears at 82.
    PagePictures::applyPageTransform (*this);
}

//==============================================================================
void PanelInput::buttonClicked (juce::Button* button)
{
    if (button == sensitivityInfo_.get())
    {
        sensitivityHelp_->setVisible (true);
        return;
    }

    if (button == playStyleInfo_.get())
    {
        playStyleHelp_->setVisible (true);
        return;
    }

    if (button == handPositionInfo_.get())
    {
        handPositionHelp_->setVisible (true);
        return;
    }

    if (button == monitorToggle_.get())
    {
        handPositionOn_ = ! handPositionOn_;

        if (globals_ != nullptr)
            globals_->handPosition.set (handPositionOn_ ? 1 : 0);

        return;
    }

    // The remaining buttons are matched by address against each row's arrows; a button that is
    // neither changes nothing.
    for (int row = 0; row < kNumStrings; ++row)
    {
        const auto& r = rows_[static_cast<size_t> (row)];

        if (button == r.plus.get())
            stepSensitivity (row, 1);
        else if (button == r.minus.get())
            stepSensitivity (row, -1);
    }
}

void PanelInput::sliderValueChanged (juce::Slider* slider)
{
    if (slider != playStyleSlider_.get())
        return;

    // Going through float first rounds a value a hair below a whole number: 6.9999999999 becomes
    // 7, where cutting the double directly would give 6.
    const auto position = static_cast<int> (static_cast<float> (slider->getValue()));

    // The page's own setValue comes back here asynchronously.
    if (position == playStyle_)
        return;

    // Recorded even if no patch is there to take it, so the cache agrees with what the slider
    // shows.
    playStyle_ = position;

    if (! juce::isPositiveAndBelow (position, static_cast<int> (kPlayStyleToPickSensitivity.size())))
        return;

    auto* patch = workingPatch();
    auto* pick = patch != nullptr ? patch->getParameter ("pickSensitivity") : nullptr;

    if (pick == nullptr)
        return;

    pick->set (kPlayStyleToPickSensitivity[static_cast<size_t> (position)]);
    // Starting a running timer again restarts its wait, so several moves in quick succession end
    // in one save, kSavePatchMs after the last.
    startTimer (eSavePatchTimer, kSavePatchMs);
}

void PanelInput::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (guitarStatus_ != nullptr && source == &guitarStatus_->levelBroadcaster)
    {
        levelsChanged_ = true;
        repaint();
        return;
    }

    // The header is offered every source other than the levels. One it does not report as a
    // read-back goes on to the test below, so this call must not end the method for other results.
    if (header_.take (source) == PageHeader::Notification::readBack)
    {
        globalsChanged_ = true;
        repaint();
        return;
    }

    if (playModel_ != nullptr && source == &playModel_->hardwarePatchesSyncedBroadcaster)
        startTimer (eFetchingOverlayTimer, kFetchingOverlayMs);
}

void PanelInput::timerCallback (int timerId)
{
    // These timers repeat until stopped; stopping first makes each start count for one run.
    stopTimer (timerId);

    if (timerId == eSavePatchTimer)
    {
        if (auto* channel = context_ != nullptr ? context_->getCommandChannel() : nullptr)
            channel->sendHiLoMessage (kStoreParameter, 0, nullptr, {}, {}, 0);

        if (playModel_ != nullptr)
            playModel_->saveCurrentPatch();
    }
    else if (timerId == eFetchingOverlayTimer)
    {
        fetchingOverlay_->setVisible (false);
        // Raised here and not when the synchronisation is announced, so that refreshPatch reads
        // pickSensitivity after the wait.
        patchChanged_ = true;
        repaint();
    }
}

// Does for a caller in code what a click does for the user. No click has flipped the button here,
// so its toggle state is set as well, without notification so that buttonClicked does not flip
// everything back.
void PanelInput::toggleHandPositionMonitor()
{
    handPositionOn_ = ! handPositionOn_;

    if (globals_ != nullptr)
        globals_->handPosition.set (handPositionOn_ ? 1 : 0);

    monitorToggle_->setToggleState (handPositionOn_, juce::dontSendNotification);
}
