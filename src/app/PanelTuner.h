#pragma once

#include <array>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/MyImageComponent.h"
#include "app/PageHeader.h"
#include "app/PanelInfo.h"
#include "lookandfeel/MyPanelLookAndFeel.h"

class GlobalSettings;
class GuitarStatus;
class KvContext;
class RemoteInt;

/** The tuner page: the controller's tuner (note, cents, flat and sharp arrows, a swinging
    needle), the reference pitch and the open-string tuning of each string.

    It never polls: a notification records what changed and asks for a repaint, and paint brings
    the children up to date. Edits go out through the global settings at once.
    Message thread only; the context must outlive the page. */
class PanelTuner : public juce::Component,
                   public juce::Button::Listener,
                   public juce::ChangeListener,
                   public juce::MultiTimer
{
public:
    static constexpr int kNumStrings = 6;                  // index 0 is the low E string
    static constexpr int kHighestTuneBase = 99;
    static constexpr int kLowestTuning = -4;
    static constexpr int kHighestTuning = 5;
    static constexpr float kRadiansPerCent = 0.00825f;
    static constexpr float kLargestNeedleAngle = 0.35f;

    /** The open-string note names, twice over from E. */
    static const std::array<const char*, 24> noteNames;

    /** Where each string's tuning 0 falls in noteNames, low E to high E. */
    static constexpr std::array<int, kNumStrings> kOpenStringBases { 12, 17, 10, 15, 7, 12 };

    /** The reference frequency shown for a tune base in cents around 440 Hz ("440.0" at 0). */
    static juce::String referenceText (int tuneBase);

    /** The note name a string (0 low E .. 5 high E) sounds at a tuning of -4 to 5 semitones. */
    static juce::String openStringName (int string, int tuning);

    /** Cents, -50 to 49, for the controller's deviation of -64 to 63. */
    static int centsForDeviation (int deviation) noexcept;

    /** The needle's angle in radians for a deviation in cents; positive turns clockwise. */
    static float needleAngle (int cents) noexcept;

    explicit PanelTuner (KvContext* context);
    ~PanelTuner() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentSizeChanged() override;

    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback (int timerId) override;

    //==============================================================================
    // The children, for the window's tests and screenshots.
    PageHeader& getHeader() noexcept                        { return header_; }
    juce::Label& getCentsLabel() noexcept                   { return *centsLabel_; }
    juce::Label& getNoteLabel() noexcept                    { return *noteLabel_; }
    juce::DrawableButton& getFlatArrow() noexcept           { return *flatArrow_; }
    juce::DrawableButton& getSharpArrow() noexcept          { return *sharpArrow_; }
    MyImageComponent& getNeedle() noexcept                  { return needle_; }
    juce::Label& getReferenceLabel() noexcept               { return *referenceLabel_; }
    juce::Label& getHzLabel() noexcept                      { return *hzLabel_; }
    juce::DrawableButton& getTuneBaseUp() noexcept          { return *tuneBaseUp_; }
    juce::DrawableButton& getTuneBaseDown() noexcept        { return *tuneBaseDown_; }
    juce::Label& getOpenStringLabel (int string)            { return *strings_[static_cast<size_t> (string)].name; }
    juce::DrawableButton& getTuningPlus (int string)        { return *strings_[static_cast<size_t> (string)].plus; }
    juce::DrawableButton& getTuningMinus (int string)       { return *strings_[static_cast<size_t> (string)].minus; }
    juce::DrawableButton& getTunerInfo() noexcept           { return *tunerInfo_; }
    juce::DrawableButton& getOpenStringInfo() noexcept      { return *openStringInfo_; }
    PanelInfo& getTunerHelp() noexcept                      { return *tunerHelp_; }
    PanelInfo& getOpenStringHelp() noexcept                 { return *openStringHelp_; }
    PanelInfo& getFetchingOverlay() noexcept                { return *fetchingOverlay_; }
    int getTuneBase() const noexcept                        { return tuneBase_; }

private:
    struct StringRow
    {
        std::unique_ptr<juce::Label> name;
        std::unique_ptr<juce::DrawableButton> plus, minus;
    };

    RemoteInt* openTuningValue (int string) const;
    void refreshGlobals();
    void refreshTuner();

    KvContext* context_ = nullptr;
    GuitarStatus* guitarStatus_ = nullptr;
    GlobalSettings* globals_ = nullptr;

    bool tunerChanged_ = false, globalsChanged_ = false;
    int tuneBase_ = 0;
    std::array<int, kNumStrings> openTuning_ {};
    float scaleX_ = 1.0f, scaleY_ = 1.0f;

    MyPanelLookAndFeel panelLookAndFeel_;
    MyImageComponent background_, needle_;
    PageHeader header_;
    std::unique_ptr<juce::Label> centsLabel_, noteLabel_;
    std::unique_ptr<juce::DrawableButton> flatArrow_, sharpArrow_;
    std::unique_ptr<juce::Label> referenceLabel_, hzLabel_;
    std::unique_ptr<juce::DrawableButton> tuneBaseUp_, tuneBaseDown_;
    std::array<StringRow, kNumStrings> strings_;
    std::unique_ptr<juce::DrawableButton> tunerInfo_, openStringInfo_;
    std::unique_ptr<PanelInfo> tunerHelp_, openStringHelp_, fetchingOverlay_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelTuner)
};
