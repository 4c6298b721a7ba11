#pragma once

#include <array>
#include <optional>

#include <juce_core/juce_core.h>

/** The block of lines that opens the communication log when logging is switched on: the computer,
    the program and the connected devices. Pure formatting of the facts handed in; the play model
    gathers them (PlayModel::getAppInfo).
*/
struct AppInfoReport
{
    using SerialDigits = std::array<int, 8>;   // 4-bit digits, first digit first; -1 not read

    struct Facts
    {
        juce::Time now;
        juce::String computerName;
        int cpuSpeedMHz = 0;
        juce::String cpuVendor;
        int numCpus = 0;
        juce::String operatingSystem;
        int memoryMB = 0;

        int patchCaches = 0;
        juce::String controllerVersion;
        juce::String receiverVersion;

        /** The controller's serial numbers of modes 1 and 2; nothing until each was read whole. */
        std::optional<SerialDigits> serialMode1, serialMode2;

        /** The foot controller's application version text, and its boot loader's major and minor;
            nothing without a foot controller or before it reported them. */
        std::optional<juce::String> stompelVersion;
        std::optional<std::pair<int, int>> stompelBootloader;

        int controllerRadioChannel = -1;    // -1 while not known
        int receiverRadioChannel = -1;
    };

    /** The facts about this computer (date and time, name, processor, system, memory). */
    static Facts systemFacts();

    /** The report's lines, in order. */
    static juce::StringArray lines (const Facts& facts);

    /** The lines joined with CR LF, none after the last. */
    static juce::String text (const Facts& facts);

    /** "13 Dec 2026 1:05pm": day, month (translated), year, the hour on a 12-hour clock. */
    static juce::String dateTimeText (juce::Time time);

    /** "A-074-B-565-07" from the two serial numbers, or nothing when either has no digit other
        than 0 or was not read whole. */
    static std::optional<juce::String> serialNumberText (const SerialDigits& mode1, const SerialDigits& mode2);
};
