#pragma once

#include <cstdint>
#include <span>

#include <juce_audio_basics/juce_audio_basics.h>

/** A MIDI message's bytes where they lie, read as the replies' readers read a message.

    The framework's message holds at most eight bytes of its own and allocates for a longer one (a
    device's system-exclusive reply), so the block-processing thread reads a long message in the
    buffer it arrived in, through this view. A juce::MidiMessage converts to it. It owns nothing:
    the bytes must outlive it, and whoever keeps a message copies them. Pure; any thread.
*/
class MidiBytes
{
public:
    /** Implicit: a message is read through its bytes. */
    MidiBytes (const juce::MidiMessage& message) noexcept
        : data_ (message.getRawData()), size_ (message.getRawDataSize()) {}

    MidiBytes (const juce::uint8* data, int size) noexcept : data_ (data), size_ (size) {}

    const juce::uint8* getRawData() const noexcept          { return data_; }
    int getRawDataSize() const noexcept                     { return size_; }

    std::span<const std::uint8_t> bytes() const noexcept
    {
        return { data_, static_cast<size_t> (size_ > 0 ? size_ : 0) };
    }

    bool isSysEx() const noexcept                           { return size_ > 0 && data_[0] == 0xf0; }
    const juce::uint8* getSysExData() const noexcept        { return isSysEx() ? data_ + 1 : nullptr; }
    int getSysExDataSize() const noexcept                   { return isSysEx() ? juce::jmax (0, size_ - 2) : 0; }

    bool isController() const noexcept                      { return size_ >= 3 && (data_[0] & 0xf0) == 0xb0; }
    int getControllerNumber() const noexcept                { return data_[1]; }
    int getControllerValue() const noexcept                 { return data_[2]; }

    /** A framework message of the same bytes; it allocates for one longer than eight bytes. */
    juce::MidiMessage toMessage() const                     { return juce::MidiMessage (data_, size_); }

private:
    const juce::uint8* data_;
    int size_;
};
