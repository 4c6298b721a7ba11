/*
 * Lays out the tuner page in fixed units and keeps it in step with the controller. A change
 * notification sets a flag and asks for a repaint; the next paint clears the flag and copies the
 * new values into labels, arrows and needle. A click on a tuning arrow goes the other way: it
 * steps the page's own copy, hands the new value to the global settings and rewrites the label at
 * once. Those copies, tuneBase_ and openTuning_, must match what the labels show, because a
 * refresh skips a value equal to its copy. Without a context the page still builds and its arrows
 * still work on the copies.
 */
#include "app/PanelTuner.h"

#include <cmath>
#include <cstdio>

#include "BinaryData.h"
#include "app/PagePictures.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"

namespace
{
    using PagePictures::Picture;

    // This table and the three after it are indexed by string, low E first, in the same order as
    // strings_ and kOpenStringBases.
    const char* const kPlusNames[PanelTuner::kNumStrings] {
        "btnLoEStrTuneValuePlus", "btnAStrTuneValuePlus", "btnDStrTuneValuePlus",
        "btnGStrTuneValuePlus", "btnBStrTuneValuePlus", "btnHiEStrTuneValuePlus"
    };

    const char* const kMinusNames[PanelTuner::kNumStrings] {
        "btnLoEStrTuneValueMinus", "btnAStrTuneValueMinus", "btnDStrTuneValueMinus",
        "btnGStrTuneValueMinus", "btnBStrTuneValueMinus", "btnHiEStrTuneValueMinus"
    };

    constexpr int kLabelX[PanelTuner::kNumStrings] { 42, 103, 164, 223, 284, 343 };
    constexpr int kButtonX[PanelTuner::kNumStrings] { 43, 104, 164, 224, 284, 344 };

    // The needle turns about the middle of its component.
    constexpr float kNeedleCentreX = 220.0f;
    constexpr float kNeedleCentreY = 595.0f;

    const Picture kInfoIcon { BinaryData::InfoIcon_svg, BinaryData::InfoIcon_svgSize };
}

// Two octaves let a base plus a tuning index the table without wrapping: the extremes are 7 - 4 =
// 3 and 17 + 5 = 22, both inside 0 to 23.
const std::array<const char*, 24> PanelTuner::noteNames {
    "E", "F", "F#", "G", "G#", "A", "A#", "B", "C", "C#", "D", "D#",
    "E", "F", "F#", "G", "G#", "A", "A#", "B", "C", "C#", "D", "D#"
};

//==============================================================================
juce::String PanelTuner::referenceText (int tuneBase)
{
    // 1.00057778951 is one cent as a frequency ratio.
    const auto ratio = static_cast<float> (std::pow (1.00057778951, static_cast<double> (tuneBase)));
    // Adding just under half a tenth makes the rounding below go up to the next tenth, while an
    // exact 440 stays "440.0". For a tune base of -1 the frequency is about 439.746, which becomes
    // 439.796 and shows as "439.8"; plain rounding would give "439.7".
    const auto frequency = static_cast<double> (ratio) * 440.0 + 0.04999;

    char text[32] {};
    std::snprintf (text, sizeof (text), "%0.1f", frequency);
    return text;
}

juce::String PanelTuner::openStringName (int string, int tuning)
{
    // Both arguments are clamped, so a value out of range from the controller cannot index outside
    // the tables. Low E at -4 gives 12 - 4 = 8, "C"; at 5 it gives 17, "A".
    const auto index = kOpenStringBases[static_cast<size_t> (juce::jlimit (0, kNumStrings - 1, string))]
                     + juce::jlimit (kLowestTuning, kHighestTuning, tuning);
    return noteNames[static_cast<size_t> (index)];
}

int PanelTuner::centsForDeviation (int deviation) noexcept
{
    // The factor 0.015625 is 1/64, so a full deviation of -64 gives -50 and 63 gives 49.2, rounded
    // to 49. One step is 0.78 cents and rounds to 1, so within the range no deviation but 0 reads
    // as in tune.
    return static_cast<int> (std::roundf (static_cast<float> (deviation) * 0.015625f * 50.0f));
}

float PanelTuner::needleAngle (int cents) noexcept
{
    // The limit is reached before the end of the scale: 42 cents give 0.3465 radians, but 43 would
    // give 0.35475 and are held at 0.35.
    return juce::jlimit (-kLargestNeedleAngle, kLargestNeedleAngle, static_cast<float> (cents) * kRadiansPerCent);
}

//==============================================================================
PanelTuner::PanelTuner (KvContext* context)
    : context_ (context),
      guitarStatus_ (context != nullptr ? context->getGuitarStatus() : nullptr),
      globals_ (context != nullptr ? context->getGlobalModel() : nullptr)
{
    // Both model pointers may be null, and the code that uses them tests for it.
    if (guitarStatus_ != nullptr)
        guitarStatus_->tunerBroadcaster.addChangeListener (this);

    // The page is drawn from a cached image, so paint does not run until something invalidates it;
    // that is why the callbacks which set a flag also call repaint.
    setBufferedToImage (true);
    // Its background covers it whole: neither the canvas nor its buffer is cleared or drawn
    // under it, and the buffer is copied rather than blended.
    setOpaque (true);

    background_.setDrawable (PagePictures::load ({ BinaryData::TunerBackground_svg, BinaryData::TunerBackground_svgSize }));
    background_.setScaleFactor (0.4f);
    background_.keepAsImage (true);
    background_.setBounds (0, 0, 440, 727);
    addAndMakeVisible (background_);

    header_.addTo (*this);
    header_.getMidiLight().addListener (this);

    // The texts given to this label and the next are placeholders until refreshTuner first runs.
    centsLabel_ = PagePictures::makeLabel ("+50", 38.0f, juce::Justification::centred);
    centsLabel_->setBounds (191, 72, 57, 48);
    addAndMakeVisible (*centsLabel_);

    noteLabel_ = PagePictures::makeLabel ("F#", 48.0f, juce::Justification::centred);
    noteLabel_->setColour (juce::Label::textColourId, juce::Colours::sandybrown);
    noteLabel_->setBounds (301, 71, 75, 54);
    addAndMakeVisible (*noteLabel_);

    // Both arrows get this picture as their last one; refreshTuner switches their toggle state on
    // at 0 cents.
    const Picture inTune { BinaryData::TunerInTune_svg, BinaryData::TunerInTune_svgSize };
    flatArrow_ = PagePictures::makeButton ("btnTunerFlat", juce::DrawableButton::ImageFitted,
                                           { BinaryData::TunerFlat_svg, BinaryData::TunerFlat_svgSize }, inTune);
    sharpArrow_ = PagePictures::makeButton ("btnTunerSharp", juce::DrawableButton::ImageFitted,
                                            { BinaryData::TunerSharp_svg, BinaryData::TunerSharp_svgSize }, inTune);
    flatArrow_->setBounds (166, 72, 32, 48);
    sharpArrow_->setBounds (242, 72, 32, 48);
    // The arrows start hidden, and refreshTuner decides which of them show.
    addChildComponent (*flatArrow_);
    addChildComponent (*sharpArrow_);

    needle_.setDrawable (PagePictures::load ({ BinaryData::TunerNeedle_svg, BinaryData::TunerNeedle_svgSize }));
    needle_.setScaleFactor (0.4f);
    // The middle of these bounds, 200 + 40 / 2 and 95 + 1000 / 2, is the pivot (220, 595) that
    // refreshTuner turns about, so change the bounds and the constants together. The lower part
    // reaches past the page's 727 units and is clipped.
    needle_.setBounds (200, 95, 40, 1000);
    addAndMakeVisible (needle_);

    // The text must come from the initial tuneBase_: refreshGlobals leaves the label alone when
    // the fetched value equals the copy.
    referenceLabel_ = PagePictures::makeLabel (referenceText (tuneBase_), 22.0f, juce::Justification::centredLeft);
    referenceLabel_->setBounds (290, 342, 60, 37);
    // The "Hz" caption starts 50 units in: the frequency keeps clear of it, narrowed if it must.
    referenceLabel_->setBorderSize ({ 1, 0, 1, 10 });
    addAndMakeVisible (*referenceLabel_);

    hzLabel_ = PagePictures::makeLabel ("Hz", 13.5f, juce::Justification::centredLeft);
    hzLabel_->setBounds (340, 349, 28, 28);
    addAndMakeVisible (*hzLabel_);

    tuneBaseUp_ = PagePictures::makeTabButton ("btnTuneBaseUp", juce::DrawableButton::ImageStretched,
                                               { BinaryData::ArrowUp_svg, BinaryData::ArrowUp_svgSize },
                                               { BinaryData::ArrowUpOver_svg, BinaryData::ArrowUpOver_svgSize },
                                               { BinaryData::ArrowUpPressed_svg, BinaryData::ArrowUpPressed_svgSize });
    tuneBaseDown_ = PagePictures::makeTabButton ("btnTuneBaseDown", juce::DrawableButton::ImageStretched,
                                                 { BinaryData::ArrowDown_svg, BinaryData::ArrowDown_svgSize },
                                                 { BinaryData::ArrowDownOver_svg, BinaryData::ArrowDownOver_svgSize },
                                                 { BinaryData::ArrowDownPressed_svg, BinaryData::ArrowDownPressed_svgSize });
    tuneBaseUp_->setBounds (247, 343, 34, 17);
    tuneBaseDown_->setBounds (247, 359, 34, 17);

    for (auto* button : { tuneBaseUp_.get(), tuneBaseDown_.get() })
    {
        button->addListener (this);
        addAndMakeVisible (*button);
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = strings_[static_cast<size_t> (i)];
        // Tuning 0 matches the initial openTuning_, so a string fetched as 0 already shows the
        // right name.
        row.name = PagePictures::makeLabel (openStringName (i, 0), 30.0f, juce::Justification::centred);
        row.name->setBounds (kLabelX[i], 529, 53, 37);
        addAndMakeVisible (*row.name);
    }

    // The arrows are added after all the names and so lie in front. A name ends at 529 + 37 = 566
    // and its lower arrow starts at 565, so the arrow gets the clicks in the shared row.
    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = strings_[static_cast<size_t> (i)];
        row.plus = PagePictures::makeTabButton (kPlusNames[i], juce::DrawableButton::ImageStretched,
                                                { BinaryData::WideArrowUp_svg, BinaryData::WideArrowUp_svgSize },
                                                { BinaryData::WideArrowUpOver_svg, BinaryData::WideArrowUpOver_svgSize },
                                                { BinaryData::WideArrowUpPressed_svg, BinaryData::WideArrowUpPressed_svgSize });
        row.minus = PagePictures::makeTabButton (kMinusNames[i], juce::DrawableButton::ImageStretched,
                                                 { BinaryData::WideArrowDown_svg, BinaryData::WideArrowDown_svgSize },
                                                 { BinaryData::WideArrowDownOver_svg, BinaryData::WideArrowDownOver_svgSize },
                                                 { BinaryData::WideArrowDownPressed_svg, BinaryData::WideArrowDownPressed_svgSize });
        row.plus->setBounds (kButtonX[i], 508, 52, 19);
        row.minus->setBounds (kButtonX[i], 565, 52, 19);

        for (auto* button : { row.plus.get(), row.minus.get() })
        {
            button->addListener (this);
            addAndMakeVisible (*button);
        }
    }

    tunerInfo_ = PagePictures::makeButton ("btnTunerInfo", juce::DrawableButton::ImageFitted, kInfoIcon);
    openStringInfo_ = PagePictures::makeButton ("btnOpenStringTuningInfo", juce::DrawableButton::ImageFitted, kInfoIcon);
    tunerInfo_->setBounds (378, 70, 28, 28);
    openStringInfo_->setBounds (395, 345, 28, 28);

    for (auto* info : { tunerInfo_.get(), openStringInfo_.get() })
    {
        info->addListener (this);
        addAndMakeVisible (*info);
    }

    auto makeInfo = [this] (Picture picture, bool dismiss)
    {
        auto panel = std::make_unique<PanelInfo> (context_, picture.data, picture.size, 0.4f, dismiss);
        panel->setBounds (0, 0, 440, 727);
        return panel;
    };

    tunerHelp_ = makeInfo ({ BinaryData::HelpTuner_svg, BinaryData::HelpTuner_svgSize }, true);
    openStringHelp_ = makeInfo ({ BinaryData::HelpOpenStringTuning_svg, BinaryData::HelpOpenStringTuning_svgSize }, true);
    fetchingOverlay_ = makeInfo ({ BinaryData::FetchingSettings_svg, BinaryData::FetchingSettings_svgSize }, false);

    // The help pictures cover the whole page, so they are added after the controls, and they stay
    // hidden until buttonClicked shows one.
    addChildComponent (*tunerHelp_);
    addChildComponent (*openStringHelp_);
    tunerHelp_->openedBy (*tunerInfo_);
    openStringHelp_->openedBy (*openStringInfo_);
    // Added last and visible from the start, so it lies over the controls and the help pictures.
    addAndMakeVisible (*fetchingOverlay_);
    // This takes the overlay by reference, so it has to come after the overlay is made.
    header_.follow (context_, *this, *this, *fetchingOverlay_, PageHeader::ReadBack::endsFetching);
}

PanelTuner::~PanelTuner()
{
    // The engine outlives the page: nothing it broadcasts may reach the page once it is gone
    // (the header leaves its own broadcasters when it goes).
    if (guitarStatus_ != nullptr)
        guitarStatus_->tunerBroadcaster.removeChangeListener (this);
}

//==============================================================================
RemoteInt* PanelTuner::openTuningValue (int string) const
{
    if (globals_ == nullptr)
        return nullptr;

    // The order must stay low E to high E. The index is not checked: both callers loop from 0 to
    // kNumStrings - 1.
    RemoteInt* values[] { &globals_->openTuningLowE, &globals_->openTuningA, &globals_->openTuningD,
                          &globals_->openTuningG, &globals_->openTuningB, &globals_->openTuningHighE };
    return values[string];
}

void PanelTuner::paint (juce::Graphics&)
{
    // A parent is painted before its children, so what is changed here is drawn in the same pass.
    // Several notifications between two paints end in a single refresh.
    if (globalsChanged_)
    {
        globalsChanged_ = false;
        refreshGlobals();
    }

    if (tunerChanged_)
    {
        tunerChanged_ = false;
        refreshTuner();
    }

    header_.refresh();
}

void PanelTuner::refreshGlobals()
{
    if (globals_ == nullptr)
        return;

    // A value not yet valid leaves the shown one in place, as does one equal to the page's copy,
    // for instance after the user's own edit.
    if (globals_->tuneBase.isValid() && globals_->tuneBase.getValue() != tuneBase_)
    {
        tuneBase_ = globals_->tuneBase.getValue();
        referenceLabel_->setText (referenceText (tuneBase_), juce::dontSendNotification);
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        const auto* value = openTuningValue (i);
        auto& shown = openTuning_[static_cast<size_t> (i)];

        // The pointer needs no test here, since openTuningValue returns null just when globals_ is
        // null and that case has already returned.
        if (value->isValid() && value->getValue() != shown)
        {
            shown = value->getValue();
            strings_[static_cast<size_t> (i)].name->setText (openStringName (i, shown), juce::dontSendNotification);
        }
    }
}

void PanelTuner::refreshTuner()
{
    if (guitarStatus_ == nullptr)
        return;

    auto cents = centsForDeviation (guitarStatus_->tunerValue.getValue());
    const auto note = guitarStatus_->tunerNote.getValue();
    juce::String noteText, centsText;

    // The range test guards the table lookup. The table is named in full because a bare noteNames
    // here would mean the page's own, which starts at E.
    if (guitarStatus_->tunerNote.isValid() && juce::isPositiveAndBelow (note, GuitarStatus::noteNames.size()))
    {
        noteText = GuitarStatus::noteNames[note];
        centsText = juce::String (cents);
    }
    else
    {
        // With no note the texts stay empty, and -50 falls outside both arrows' ranges, so both
        // hide while the needle rests at its left limit.
        cents = -50;
    }

    centsLabel_->setText (centsText, juce::dontSendNotification);
    noteLabel_->setText (noteText, juce::dontSendNotification);

    const auto inTune = cents == 0;
    flatArrow_->setToggleState (inTune, juce::dontSendNotification);
    sharpArrow_->setToggleState (inTune, juce::dontSendNotification);
    // The two ranges overlap at 0, where both arrows show with the in-tune state. From -49 to -1
    // the flat arrow shows alone, from 1 to 49 the sharp one.
    flatArrow_->setVisible (cents >= -49 && cents <= 0);
    sharpArrow_->setVisible (cents >= 0 && cents <= 49);

    // The rotation comes first, about a pivot in unscaled page units; the scale kept by
    // parentSizeChanged is applied after it.
    needle_.setTransform (juce::AffineTransform::rotation (needleAngle (cents), kNeedleCentreX, kNeedleCentreY)
                              .scaled (scaleX_, scaleY_));
}

// Nothing to lay out: the children keep the bounds set in the constructor, and parentSizeChanged
// handles scaling.
void PanelTuner::resized()
{
}

void PanelTuner::parentSizeChanged()
{
    const auto transform = PagePictures::pageTransform (*this);
    // The diagonal of the matrix holds the horizontal and vertical scale, kept for the needle's
    // transform.
    scaleX_ = transform.mat00;
    scaleY_ = transform.mat11;
    PagePictures::applyPageTransform (*this);

    // The needle's rotation goes with the new scale.
    tunerChanged_ = true;
    repaint();
}

//==============================================================================
void PanelTuner::buttonClicked (juce::Button* button)
{
    if (button == tunerInfo_.get())
    {
        tunerHelp_->setVisible (true);
        return;
    }

    if (button == openStringInfo_.get())
    {
        openStringHelp_->setVisible (true);
        return;
    }

    if (button == tuneBaseUp_.get() || button == tuneBaseDown_.get())
    {
        const auto up = button == tuneBaseUp_.get();

        // At 99 or -99 the click is dropped before anything is changed or sent.
        if (up ? tuneBase_ >= kHighestTuneBase : tuneBase_ <= -kHighestTuneBase)
            return;

        // The step starts from the page's copy, so quick clicks add up without waiting for the
        // controller to answer.
        tuneBase_ += up ? 1 : -1;

        if (globals_ != nullptr)
            globals_->tuneBase.set (tuneBase_);

        // The label has to be written here: the copy already holds the new value, so
        // refreshGlobals would find no difference and leave the old text.
        referenceLabel_->setText (referenceText (tuneBase_), juce::dontSendNotification);
        return;
    }

    for (int i = 0; i < kNumStrings; ++i)
    {
        auto& row = strings_[static_cast<size_t> (i)];
        const auto up = button == row.plus.get();

        // Neither arrow of this row was clicked, so try the next string; past this test, up being
        // false means the minus arrow.
        if (! up && button != row.minus.get())
            continue;

        auto& tuning = openTuning_[static_cast<size_t> (i)];

        // These limits keep the tuning within the span that openStringName can show unclamped.
        if (up ? tuning >= kHighestTuning : tuning <= kLowestTuning)
            return;

        tuning += up ? 1 : -1;

        if (auto* value = openTuningValue (i))
            value->set (tuning);

        // Written here for the same reason as the reference label. Low E stepped up from 0 gives
        // index 13 and shows "F".
        row.name->setText (openStringName (i, tuning), juce::dontSendNotification);
        return;
    }
}

void PanelTuner::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // The null test must come first, since the comparison takes the address of a member. Sources
    // other than the tuner go to the header, and a read-back is the one answer that makes the page
    // fetch its settings again.
    if (guitarStatus_ != nullptr && source == &guitarStatus_->tunerBroadcaster)
    {
        tunerChanged_ = true;
        repaint();
        return;
    }

    if (header_.take (source) == PageHeader::Notification::readBack)
    {
        globalsChanged_ = true;
        repaint();
    }
}

// MultiTimer requires this override, but the page starts no timer of its own.
void PanelTuner::timerCallback (int)
{
}
