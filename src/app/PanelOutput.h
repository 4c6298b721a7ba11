#pragma once

#include <array>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/MyImageComponent.h"
#include "app/PageHeader.h"
#include "lookandfeel/MyPanelLookAndFeel.h"

class KvContext;
class PanelInfo;
class Patch;
class PlayModel;

/** The values of the working patch's "quantMode". */
enum eBendModeChoice
{
    eBendModeAuto = 0,
    eBendModeSmooth = 1,
    eBendModeStep = 2,
    eBendModeTrigger = 3
};

/** The output page: how the controller turns the guitar into MIDI for the working patch (channel
    mode, transpose, pitch-bend range, bend mode, dynamics), with the header items, five help
    pages and the overlay shown while the controller's settings are fetched.

    It never polls: a notification records what changed and asks for a repaint, and paint brings
    the children up to date. Edits go out at once through the working patch's values; a
    one-second timer then stores the patch, so a burst of edits costs one store. The main
    component carries out the controller's assignable-button actions through the public fields
    and operations. Everything runs on the message thread. */
class PanelOutput : public juce::Component,
                    public juce::Button::Listener,
                    public juce::Slider::Listener,
                    public juce::ChangeListener,
                    public juce::MultiTimer
{
public:
    enum TimerId
    {
        eSavePatchTimer = 0,
        eFetchingOverlayTimer = 3
    };

    static constexpr int kTimerIntervalMs = 1000;

    /** The context is not owned and must outlive the page. */
    explicit PanelOutput (KvContext* context);
    ~PanelOutput() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentSizeChanged() override;

    void buttonClicked (juce::Button*) override;
    void sliderValueChanged (juce::Slider*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback (int timerId) override;

    /** The amount and unit labels from transpose_ and semitoneMode_. */
    void setTransposeAmountLabels();

    /** Applies a pitch-bend range to the working patch and the global settings; the option
        shown stays as it is. */
    void setBendRange (int semitones);

    /** The four bend-mode buttons and the description from bendMode_. */
    void updateBendModeUI();

    void toggleDisplayedMonoVsPoly();
    void toggleDisplayedBendModeAutoVsTrigger();
    void setDisplayedBendModeTo (eBendModeChoice mode);

    /** The description shown for a bend mode. */
    static juce::String bendModeText (int mode);

    // Shown values the main component reads and writes directly.
    int polyForPatch_ = 1;
    int transpose_ = 0;
    int semitoneMode_ = 0;
    int bendRangeChoice_ = 0;
    int bendMode_ = eBendModeAuto;

    // The step and option buttons whose toggle states the main component sets.
    std::unique_ptr<juce::DrawableButton> btnSemitoneTranspose, btnOctaveTranspose;
    std::unique_ptr<juce::DrawableButton> btnTwoSemiBendRange, btnOctaveBendRange, btnOtherBendRange;

    // The rest of the children, open to the tests and the main component to read.
    std::unique_ptr<juce::DrawableButton> btnChannelModeInfo, btnTransposeInfo, btnBendRangeInfo,
                                          btnBendModeInfo, btnDynamicsInfo;
    std::unique_ptr<juce::DrawableButton> btnSingleChannel, btnMultiChannel;
    std::unique_ptr<juce::DrawableButton> btnTransposeUp, btnTransposeDown;
    std::unique_ptr<juce::DrawableButton> btnBendRangeUp, btnBendRangeDown;
    std::unique_ptr<juce::DrawableButton> btnBendModeSmooth, btnBendModeAuto, btnBendModeTrigger, btnBendModeStep;

    PageHeader& getHeader() noexcept                    { return header_; }
    juce::Label& getTransposeAmountLabel() noexcept     { return *transposeAmount_; }
    juce::Label& getTransposeUnitLabel() noexcept       { return *transposeUnit_; }
    juce::Label& getCustomRangeLabel() noexcept         { return *customRangeValue_; }
    juce::Label& getBendModeLabel() noexcept            { return *bendModeDescription_; }
    juce::Slider& getDynamicsSlider() noexcept          { return dynamicsSlider_; }
    PanelInfo& getFetchingOverlay() noexcept            { return *fetchingOverlay_; }
    PanelInfo& getHelpPage (int index) noexcept         { return *helpPages_[static_cast<size_t> (index)]; }

    int getCustomBendRange() const noexcept             { return customBendRange_; }
    int getDynamics() const noexcept                    { return dynamics_; }
    int getConnectionStatus() const noexcept            { return header_.getConnectionStatus(); }
    int getBatteryPercent() const noexcept              { return header_.getBatteryPercent(); }

    static constexpr int kNumHelpPages = 5;

private:
    Patch* workingPatch() const;
    void setOnPatch (const char* name, int value);
    void setOnSound (const char* name, int value);
    void restartSaveTimer();
    void setChannelButtons();
    void setBendRangeButtons();
    void refreshPatch();
    void bendModeClicked (eBendModeChoice mode);
    void customRangeStep (int step);
    void transposeStep (int direction);
    void addButton (juce::DrawableButton& button, int x, int y, int w, int h, int radioGroup = 0);

    KvContext* context_;
    PlayModel* playModel_ = nullptr;

    bool patchChanged_ = false;
    int customBendRange_ = 24;
    int dynamics_ = 10;

    MyPanelLookAndFeel panelLookAndFeel_;
    MyImageComponent background_;
    PageHeader header_;
    std::unique_ptr<juce::Label> transposeAmount_, transposeUnit_, customRangeValue_, customRangeUnit_;
    std::unique_ptr<juce::Label> bendModeDescription_;
    juce::Slider dynamicsSlider_;

    std::array<std::unique_ptr<PanelInfo>, kNumHelpPages> helpPages_;
    std::unique_ptr<PanelInfo> fetchingOverlay_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelOutput)
};
