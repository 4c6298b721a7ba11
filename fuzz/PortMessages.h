#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <juce_audio_basics/juce_audio_basics.h>

namespace kvfuzz
{
    /** Splits a byte stream into the messages an input port hands on: real-time bytes on their
        own (also from inside a system-exclusive message), a system-exclusive message only when its
        F7 arrives, other messages when all their data bytes arrived, running status included.
        Anything else is dropped, as the port drops it. */
    void forEachPortMessage (std::span<const std::uint8_t> bytes, const std::function<void (const juce::MidiMessage&)>& handle);
}
