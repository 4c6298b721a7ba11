#pragma once

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "link/CommandChannel.h"

class GlobalSettings;
class GuitarStatus;
class KvContext;

/** The header items every page carries in its first rows (the "MIDI" caption, the MIDI activity
    light and the battery: outline, level bar and low-charge bar), and what every page does with
    the notifications behind them and behind its fetching overlay: the guitar status's connection,
    battery and MIDI traffic, and the global settings' read-back. The page keeps only what is its
    own: it hands each notification to take() and adds its own reaction to what take() reports.
    Message thread only. */
class PageHeader
{
public:
    /** What the page's fetching overlay makes of the global settings' read-back. */
    enum class ReadBack
    {
        ignored,        // the page does not follow it
        followed,       // take() reports it; the overlay stays (the page hides it by its own rule)
        endsFetching    // take() reports it and hides the overlay
    };

    /** Which notification take() was given. */
    enum class Notification { none, connection, battery, midiTraffic, readBack };

    PageHeader();

    /** Leaves every broadcaster follow() joined, so that none reaches the page again. */
    ~PageHeader();

    /** Adds the five items to the page in their order, the battery items hidden. */
    void addTo (juce::Component& page);

    /** Joins `listener` (the page, which hands every notification to take()) to the guitar
        status's connection, battery and MIDI-traffic broadcasters, when the context has a guitar
        status, and to the global settings' read-back unless it is ignored. `fetchingOverlay` is
        the page's own; it is shown whenever the controller goes away. Call once. */
    void follow (KvContext* context, juce::Component& page, juce::ChangeListener& listener,
                 juce::Component& fetchingOverlay, ReadBack readBack);

    /** Does what every page does with a notification it follows:
        - connection: the code is copied and the charge forgotten; the fetching overlay is shown
          unless the controller is connected (codes 5 and 6); the header waits for refresh();
        - battery: a valid charge is copied and waits for refresh() (an invalid one is none);
        - MIDI traffic: a changed value lights the MIDI light at once;
        - read-back: the fetching overlay is hidden when the read-back ends the fetching.
        A change that waits for refresh() repaints the page. Returns which it was; anything else
        is none. */
    Notification take (juce::ChangeBroadcaster* source);

    /** From the page's paint: applies a waiting connection or battery change to the battery
        items, by the receiver's generation. */
    void refresh();

    int getConnectionStatus() const noexcept            { return connectionStatus_; }
    int getBatteryPercent() const noexcept              { return batteryPercent_; }
    bool isControllerConnected() const noexcept         { return isControllerConnected (connectionStatus_); }

    /** The MIDI activity light; the page listens to it (a click does nothing). */
    juce::DrawableButton& getMidiLight() noexcept       { return *midiLight_; }

    /** Lights the MIDI activity light, without notification. */
    void showMidiTraffic (bool active);

    /** Shows the battery only for a first-generation receiver with the controller connected
        (code 5 or 6) and a charge received (not -1): the level bar from 6 units up, the
        low-charge bar below. */
    void showBattery (ReceiverGeneration generation, int connectionStatus, int batteryPercent);

    /** Codes 5 and 6: the controller is linked and answering. */
    static bool isControllerConnected (int connectionStatus) noexcept   { return connectionStatus == 5 || connectionStatus == 6; }

    /** The level's width in design units, 0 to 26 for 0 to 100 percent, rounded. */
    static int batteryWidth (int batteryPercent) noexcept;

    juce::DrawableButton& getBatteryOutline() noexcept  { return *batteryOutline_; }
    juce::DrawableButton& getBatteryLevel() noexcept    { return *batteryLevel_; }
    juce::DrawableButton& getBatteryLow() noexcept      { return *batteryLow_; }

private:
    std::vector<juce::ChangeBroadcaster*> followed() const;
    void waitForRefresh();

    std::unique_ptr<juce::Label> midiCaption_;
    std::unique_ptr<juce::DrawableButton> midiLight_, batteryOutline_, batteryLevel_, batteryLow_;

    KvContext* context_ = nullptr;
    GuitarStatus* status_ = nullptr;
    GlobalSettings* globals_ = nullptr;
    juce::Component* page_ = nullptr;
    juce::ChangeListener* listener_ = nullptr;
    juce::Component::SafePointer<juce::Component> fetchingOverlay_;
    ReadBack readBack_ = ReadBack::ignored;

    bool changed_ = false;
    int connectionStatus_ = 0;
    int batteryPercent_ = -1;
    int midiTraffic_ = 0;

    JUCE_DECLARE_NON_COPYABLE (PageHeader)
};
