#pragma once

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "MyImageComponent.h"
#include "PageHeader.h"
#include "PanelInfo.h"
#include "SoftwareCheckThread.h"
#include "lookandfeel/UtilityAppComboBoxLookAndFeel.h"
#include "settings/KvSettingsFile.h"

class KvContext;
class RemoteInt;

/** The settings page: what the controller's assignable buttons do (three combo boxes for a
    first-generation receiver, two for the later ones), the software, firmware and serial
    numbers, the software-update check and the links to the maker's web site and support page.

    Notifications only flag what changed and repaint; paint applies it. From the first time the
    controller is ready a one-second timer flags the versions, which change without a
    notification the page hears. Message thread only.
*/
class PanelSettings : public juce::Component,
                      public juce::Button::Listener,
                      public juce::ChangeListener,
                      public juce::ComboBox::Listener,
                      public juce::MultiTimer,
                      public SoftwareCheckThreadDelegate
{
public:
    enum TimerId
    {
        eVersionRefreshTimer = 4
    };

    static constexpr int kVersionRefreshMs = 1000;

    /** Builds the page and, when the last check is more than 48 hours old, starts the automatic
        software-update check on its own thread. */
    explicit PanelSettings (KvContext* context);
    ~PanelSettings() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentSizeChanged() override;

    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void comboBoxChanged (juce::ComboBox*) override;
    void timerCallback (int timerId) override;
    void softwareCheckThreadCompleted (const juce::String& downloadUrl) override;

    void updateComboForUpDownButton (juce::ComboBox* box);
    void updateComboForOtherButton (juce::ComboBox* box);

    /** Shows a modal message and returns when it is dismissed. */
    void showInfo (const juce::String& title, const juce::String& message, const juce::String& buttonText);

    /** Offers to open `downloadUrl_` in the web browser (an alert that does not block). */
    void openSoftwareUpdateWindow();

    static void startUpdateCallback (int result, juce::Component::SafePointer<PanelSettings> page,
                                     juce::Component::SafePointer<juce::AlertWindow> alert);

    /** The web site's and the support page's addresses, with the platform and version. */
    static juce::URL websiteUrl();
    static juce::URL supportUrl();

    /** "%c-%03d-%c-%03d-%02d" from the digits of serial modes 1 and 2 (0-15 each, -1 when not
        fetched); "..." when either mode is incomplete or all zero. */
    static juce::String serialNumberText (const int (&mode1)[8], const int (&mode2)[8]);

    /** How the page hands an address to the web browser; tests record it instead. */
    using BrowserOpener = std::function<void (const juce::URL&)>;
    void setBrowserOpener (BrowserOpener opener)            { browserOpener_ = std::move (opener); }

    const juce::String& getDownloadUrl() const noexcept     { return downloadUrl_; }
    bool isAutomaticCheckRunning() const noexcept           { return checkThread_ != nullptr; }

private:
    struct ComboEntry
    {
        juce::ComboBox* box;
        RemoteInt* setting;
        int* id;
    };

    ReceiverGeneration generation() const;
    void refreshVersions();
    void refreshGlobals();
    void addLink (std::unique_ptr<juce::DrawableButton>& button, std::unique_ptr<juce::Label>& caption,
                  const juce::String& name, const juce::String& text, int y);
    std::unique_ptr<juce::ComboBox> makeCombo (const juce::String& name, juce::Rectangle<int> bounds);
    void selectId (juce::ComboBox& box, int id);
    void startAutomaticCheckIfDue();
    void runManualCheck();
    void manualCheckFinished (const juce::String& link, bool documentRead);
    void openInBrowser (const juce::URL& url);

    KvContext* context_;
    std::unique_ptr<PanelInfo> assignmentsHelp_, fetchingOverlay_;
    bool versionsChanged_ = false, globalsChanged_ = false;
    UtilityAppComboBoxLookAndFeel comboLookAndFeel_;
    MyImageComponent zevirBackground_, usbBackground_, originalBackground_;
    juce::StringArray upDownItemTexts_, otherItemTexts_;
    int wirelessUpDownId_ = 0, wirelessEnterId_ = 0, wirelessExitId_ = 0, wiredUpDownId_ = 0, wiredDoublePressId_ = 0;
    juce::String downloadUrl_;
    std::unique_ptr<SoftwareCheckThreadWindow> checkWindow_;
    std::unique_ptr<SoftwareCheckThread> checkThread_;
    KvSettingsFile::SaveHold checkSaveHold_;   // while the automatic check runs

    PageHeader header_;
    std::unique_ptr<juce::DrawableButton> infoButton_, checkUpdatesButton_, websiteButton_, supportButton_;
    std::unique_ptr<juce::Label> checkUpdatesCaption_, websiteCaption_, supportCaption_;
    std::unique_ptr<juce::Label> heading_, softwareVersion_, controllerVersion_, receiverVersion_, serialNumber_,
                                 stompelVersion_;
    std::unique_ptr<juce::ComboBox> wirelessUpDown_, wirelessEnter_, wirelessExit_, wiredUpDown_, wiredDoublePress_;

    BrowserOpener browserOpener_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelSettings)
};
