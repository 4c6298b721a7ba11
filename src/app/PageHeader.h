#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "link/CommandChannel.h"

class GuitarStatus;

/** The header items every page carries in its first rows: the "MIDI" caption, the MIDI activity
    light and the battery (outline, level bar and low-charge bar). The page keeps the values
    they show; this only owns the children and applies the rules that are the same on every
    page. Message thread only. */
class PageHeader
{
public:
    PageHeader();
    ~PageHeader();

    /** Adds the five items to the page in their order, the battery items hidden. */
    void addTo (juce::Component& page);

    /** The MIDI activity light; the page listens to it (a click does nothing). */
    juce::DrawableButton& getMidiLight() noexcept       { return *midiLight_; }

    /** Lights the MIDI activity light, without notification. */
    void showMidiTraffic (bool active);

    /** Shows the battery only for a first-generation receiver with the controller connected
        (code 5 or 6) and a charge received (not -1): the level bar from 6 units up, the
        low-charge bar below. */
    void showBattery (ReceiverGeneration generation, int connectionStatus, int batteryPercent);

    /** Which of the guitar status's header notifications a page received. */
    enum class Notification { none, connection, battery, midiTraffic };

    /** Applies a notification of the guitar status's connection, battery or MIDI-traffic
        broadcaster to the values the page keeps: a connection code is copied and the charge
        forgotten; a valid charge is copied (an invalid one is no notification); a changed
        traffic value lights the MIDI light at once. After a connection or a battery
        notification the page marks its header changed and repaints. */
    Notification take (juce::ChangeBroadcaster* source, GuitarStatus& status,
                       int& connectionStatus, int& batteryPercent, int& midiTraffic);

    /** Codes 5 and 6: the controller is linked and answering. */
    static bool isControllerConnected (int connectionStatus) noexcept   { return connectionStatus == 5 || connectionStatus == 6; }

    /** The level's width in design units, 0 to 26 for 0 to 100 percent, rounded. */
    static int batteryWidth (int batteryPercent) noexcept;

    juce::DrawableButton& getBatteryOutline() noexcept  { return *batteryOutline_; }
    juce::DrawableButton& getBatteryLevel() noexcept    { return *batteryLevel_; }
    juce::DrawableButton& getBatteryLow() noexcept      { return *batteryLow_; }

private:
    std::unique_ptr<juce::Label> midiCaption_;
    std::unique_ptr<juce::DrawableButton> midiLight_, batteryOutline_, batteryLevel_, batteryLow_;

    JUCE_DECLARE_NON_COPYABLE (PageHeader)
};
