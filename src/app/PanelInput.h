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
class Patch;
class PlayModel;

/** The input page: the six string sensitivities with a level meter per string, the play style
    (the working patch's pick sensitivity) and the hand-position monitor.

    It never polls: a notification records what changed and asks for a repaint, and paint brings
    the children up to date. Sensitivities and the monitor go out through the global settings, the
    play style through the working patch, which the save timer then stores on the controller.
    Message thread only; the context must outlive the page. */
class PanelInput : public juce::Component,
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

    static constexpr int kSavePatchMs = 1000;
    static constexpr int kFetchingOverlayMs = 1000;
    static constexpr int kNumStrings = 6;              // row 0 is the high E string
    static constexpr int kStoreParameter = 118;

    /** The pick sensitivity that each slider position sends. */
    static constexpr std::array<int, 10> kPlayStyleToPickSensitivity { 6, 7, 8, 9, 10, 1, 2, 3, 4, 5 };

    /** How far a level cover stops from 20 units a level, by level 0 to 15: the meter's
        segments are not evenly spaced. */
    static constexpr std::array<int, 16> kLevelCoverCorrection { 0, 4, 4, 4, 3, 3, 2, 1, 0, -1, -1, -2, -3, -4, -4, -5 };

    /** The slider position that shows a pick sensitivity, or -1 outside 1 to 10. */
    static int playStyleForPickSensitivity (int pickSensitivity) noexcept;

    /** The x offset of a level cover from the meter's left edge; -20 without a level (-1). */
    static int levelCoverOffset (int level) noexcept;

    explicit PanelInput (KvContext* context);
    ~PanelInput() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentSizeChanged() override;

    void buttonClicked (juce::Button*) override;
    void sliderValueChanged (juce::Slider*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback (int timerId) override;

    /** The controller's assigned button: inverts the hand-position monitor, sends it as
        "handPosition" and shows it on the toggle. */
    void toggleHandPositionMonitor();

    bool isHandPositionOn() const noexcept                  { return handPositionOn_; }

    //==============================================================================
    // The children, for the window's tests and screenshots.
    PageHeader& getHeader() noexcept                        { return header_; }
    juce::Slider& getPlayStyleSlider() noexcept             { return *playStyleSlider_; }
    juce::Label& getValueLabel (int row)                    { return *rows_[static_cast<size_t> (row)].value; }
    juce::DrawableButton& getLevelCover (int row)           { return *rows_[static_cast<size_t> (row)].cover; }
    juce::DrawableButton& getPlusButton (int row)           { return *rows_[static_cast<size_t> (row)].plus; }
    juce::DrawableButton& getMinusButton (int row)          { return *rows_[static_cast<size_t> (row)].minus; }
    juce::DrawableButton& getMonitorToggle() noexcept       { return *monitorToggle_; }
    juce::DrawableButton& getSensitivityInfo() noexcept     { return *sensitivityInfo_; }
    juce::DrawableButton& getPlayStyleInfo() noexcept       { return *playStyleInfo_; }
    juce::DrawableButton& getHandPositionInfo() noexcept    { return *handPositionInfo_; }
    PanelInfo& getSensitivityHelp() noexcept                { return *sensitivityHelp_; }
    PanelInfo& getPlayStyleHelp() noexcept                  { return *playStyleHelp_; }
    PanelInfo& getHandPositionHelp() noexcept               { return *handPositionHelp_; }
    PanelInfo& getFetchingOverlay() noexcept                { return *fetchingOverlay_; }
    int getPlayStyle() const noexcept                       { return playStyle_; }
    int getShownSensitivity (int row) const                 { return sensitivity_[static_cast<size_t> (row)]; }

private:
    struct Row
    {
        std::unique_ptr<juce::DrawableButton> meter, cover, plus, minus;
        std::unique_ptr<juce::Label> name, value;
        int meterY = 0;
    };

    Patch* workingPatch() const;
    int readSensitivity (int row) const;
    void showSensitivity (int row, int value);
    void stepSensitivity (int row, int step);

    void refreshLevels();
    void refreshGlobals();
    void refreshPatch();

    KvContext* context_ = nullptr;
    GuitarStatus* guitarStatus_ = nullptr;
    GlobalSettings* globals_ = nullptr;
    PlayModel* playModel_ = nullptr;

    bool levelsChanged_ = false, globalsChanged_ = false, patchChanged_ = false;
    std::array<int, kNumStrings> sensitivity_ {};
    int playStyle_ = 9;
    bool handPositionOn_ = true;

    MyPanelLookAndFeel panelLookAndFeel_;
    MyImageComponent background_;
    PageHeader header_;
    std::unique_ptr<juce::DrawableButton> sensitivityInfo_, playStyleInfo_, handPositionInfo_;
    std::array<Row, kNumStrings> rows_;
    std::unique_ptr<juce::Slider> playStyleSlider_;
    std::unique_ptr<juce::Label> monitorCaption_;
    std::unique_ptr<juce::DrawableButton> monitorToggle_;
    std::unique_ptr<PanelInfo> sensitivityHelp_, playStyleHelp_, handPositionHelp_, fetchingOverlay_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelInput)
};
