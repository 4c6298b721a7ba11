#pragma once

#include <array>
#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginInstance.h"

/** The MIDI filter in front of a hosted plug-in: it lets through the notes of one range of MIDI
    channels (the strings a sound plays) and renumbers them from channel 1 upward, so that the plug-in
    sees its strings as channels 1, 2, ... A note is always released on the channel it started on,
    even after the range changed, and a string's controllers and pitch bend follow the channel of its
    last note.

    Parameters (floats): 0 first channel, 1 last channel (1-based, 0 = no range; values outside 0 to
    16 are clamped), 2 SysEx filter (when not 0, SysEx and FF messages are dropped), 3 pass bank select
    and program change, 4 pass volume and expression (on above 0.5).

    Threads: parameters from any thread (atomics, read once per block); processBlock on the
    block-processing thread, which owns the note and channel tables; it allocates nothing while the
    block's events fit its reserve. Owned by its host's inner graph as a node.
*/
class ViMidiProcessor final : public InternalPluginInstance
{
public:
    enum ViMidiParameter
    {
        eFirstChannel = 0,
        eLastChannel = 1,
        eSysExFilter = 2,
        ePassBankAndProgram = 3,
        ePassVolumeAndExpression = 4,
        eNumViMidiParameters
    };

    static constexpr int kNumChannels = 16;

    ViMidiProcessor();
    ~ViMidiProcessor() override;

    void setParameter (int index, float value) override;
    float getParameter (int index) override;

    /** The range at once: first and last channel, each clamped to 0 to 16. */
    void setChannelRange (int first, int last) noexcept;

    /** Forgets every sounding note and every string's last channel. Only while no block is processed. */
    void reset() override;

    //==============================================================================
    const juce::String getName() const override                 { return "ViMidiProcessor"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
    void fillInPluginDescription (juce::PluginDescription& description) const override;

private:
    /** Adds the message with its channel set to `channel` (1-based). */
    void sendOn (const juce::uint8* data, int numBytes, int channel, int samplePosition);
    void addNoteOff (int channel, int note, int samplePosition);

    std::atomic<int> firstChannel_ { 1 };
    std::atomic<int> lastChannel_ { 6 };
    std::atomic<int> sysExFilter_ { 0 };
    std::atomic<bool> passBankAndProgram_ { false };
    std::atomic<bool> passVolumeAndExpression_ { false };

    // Block-processing thread from here on.
    /** For each input channel and note, the 1-based output channel the note sounds on; 0: silent. */
    std::array<std::array<juce::uint8, 128>, kNumChannels> noteTable_ {};
    /** For each input channel, the output channel of its last note-on; 0 before any. */
    std::array<juce::uint8, kNumChannels> channelTable_ {};
    /** The block's new events, collected here and copied back; reserved once. */
    juce::MidiBuffer output_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ViMidiProcessor)
};
