#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/MyImageComponent.h"

class GlobalSettings;
class GuitarStatus;
class KvContext;
class PanelInfo;
class PanelInput;
class PanelOutput;
class PanelSettings;
class PanelTuner;
class PlayModel;
class RemoteInt;

/** What the controller's up/down switch does ("buttonAssignmentUpDown"). */
enum UpDownButtonAction
{
    eUpDownProgramStep = 0,
    eUpDownTransposeSemitone = 1,
    eUpDownTransposeOctave = 2,
    eUpDownBendRangeOrBendMode = 3,
    eUpDownChannelModeOrBendMode = 4
};

/** What the controller's other assignable buttons do ("buttonAssignmentEnter", "...Exit",
    "...UpPlusDown"). */
enum ButtonAction
{
    eToggleChannelMode = 0,
    eToggleBendModeAutoTrigger = 1,
    eCycleBendMode = 2,
    eToggleBendRange = 3,
    eToggleHandPositionMonitor = 4,
    eSetBendModeAuto = 5,
    eSetBendModeTrigger = 6,
    eSetBendModeSmooth = 7,
    eSetBendModeStepped = 8
};

/** The main window's content: the top bar (logo and four page tabs), the output, input, tuner
    and settings pages, the about page and the no-controller and busy overlays over everything.
    It scales the 440 x 800 design canvas to whatever size its parent has, by one factor in both
    directions, centred on the ground colour, and carries out the
    actions the user gave the controller's buttons through the output and input pages.

    Notifications arrive on the message thread; the overlay follows the last connection code at
    the next paint. Message thread only. */
class MainComponent : public juce::Component,
                      public juce::Button::Listener,
                      public juce::ChangeListener
{
public:
    static constexpr int kCanvasWidth = 440;
    static constexpr int kCanvasHeight = 800;
    static constexpr int kContentHeight = 822;
    static constexpr int kTabGroup = 1234;
    static constexpr juce::uint32 kGroundColour = 0xFF0E1013;

    /** The context is not owned and must outlive the component. */
    explicit MainComponent (KvContext* context);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentSizeChanged() override;
    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    PanelOutput& getOutputPage() noexcept           { return *outputPage_; }
    PanelInput& getInputPage() noexcept             { return *inputPage_; }
    PanelTuner& getTunerPage() noexcept             { return *tunerPage_; }
    PanelSettings& getSettingsPage() noexcept       { return *settingsPage_; }
    PanelInfo& getAboutPage() noexcept              { return *aboutPage_; }
    PanelInfo& getNoControllerOverlay() noexcept    { return *noControllerOverlay_; }
    PanelInfo& getBusyOverlay() noexcept            { return *busyOverlay_; }
    juce::DrawableButton& getLogo() noexcept        { return *logoButton_; }
    juce::DrawableButton& getTab (int page) noexcept;
    MyImageComponent& getBackground() noexcept      { return background_; }

    /** The design canvas, the parent of everything above: scaled and centred in the component. */
    juce::Component& getCanvas() noexcept           { return canvas_; }

    /** The page last seen visible: 0 output, 1 input, 2 tuner, 3 settings; -1 before the first paint. */
    int getCurrentPage() const noexcept             { return currentPage_; }
    int getConnectionStatus() const noexcept        { return connectionStatus_; }

    /** The cached button actions: the setting's value plus one, 0 for none. */
    int getUpDownAction() const noexcept            { return upDownAction_; }
    int getEnterAction() const noexcept             { return enterAction_; }
    int getExitAction() const noexcept              { return exitAction_; }
    int getUpPlusDownAction() const noexcept        { return upPlusDownAction_; }

private:
    juce::Component* pageAt (int index) const noexcept;
    void refreshAction (int& action, const RemoteInt& setting);
    void refreshAllActions();
    void controllerReady();
    void upDownPressed (bool up);
    void buttonActionPressed (int action);
    void programStep (int step);
    void transposeTo (int transpose, int semitoneMode);
    void toggleBendRange();
    void cycleBendMode();
    void restartStoreTimer();

    KvContext* context_;
    GuitarStatus* guitarStatus_ = nullptr;
    GlobalSettings* globals_ = nullptr;
    PlayModel* playModel_ = nullptr;

    int connectionStatus_ = 0;
    int upDownAction_ = 0, enterAction_ = 0, exitAction_ = 0, upPlusDownAction_ = 0;
    int currentPage_ = -1;

    juce::Component canvas_;
    MyImageComponent background_;
    std::unique_ptr<juce::DrawableButton> logoButton_, outputTab_, inputTab_, tunerTab_, settingsTab_;
    std::unique_ptr<PanelOutput> outputPage_;
    std::unique_ptr<PanelInput> inputPage_;
    std::unique_ptr<PanelTuner> tunerPage_;
    std::unique_ptr<PanelSettings> settingsPage_;
    std::unique_ptr<PanelInfo> aboutPage_, noControllerOverlay_, busyOverlay_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
