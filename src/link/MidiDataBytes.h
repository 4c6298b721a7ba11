#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** Whether a number fits in a MIDI data byte: bit 7 set would make it a status byte on the wire. */
constexpr bool isMidiDataByte (int value) noexcept
{
    return value >= 0 && value < 0x80;
}

/** Whether every byte after the status byte is a data byte; for a system-exclusive message, every
    byte between F0 and F7. Pure; any thread. */
inline bool carriesOnlyDataBytes (const juce::MidiMessage& message) noexcept
{
    const auto* bytes = message.getRawData();
    const auto size = message.getRawDataSize();
    const auto end = message.isSysEx() ? size - 1 : size;

    for (int i = 1; i < end; ++i)
        if (! isMidiDataByte (bytes[i]))
            return false;

    return size > 0;
}

/** Whether the bytes begin with a whole message: a status byte followed by as many data bytes as
    it announces. A system-exclusive frame (F0 or a lone F7) is left to its readers. Pure; any thread. */
inline bool holdsWholeMessage (const juce::uint8* bytes, int size) noexcept
{
    if (size <= 0 || bytes[0] < 0x80)
        return false;

    if (bytes[0] == 0xf0 || bytes[0] == 0xf7)
        return true;

    const auto length = juce::MidiMessage::getMessageLengthFromFirstByte (bytes[0]);

    if (size < length)
        return false;

    for (int i = 1; i < length; ++i)
        if (! isMidiDataByte (bytes[i]))
            return false;

    return true;
}
