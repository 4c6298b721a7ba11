/*
 * Filters and renumbers a block's MIDI for the plug-in behind it. Each incoming event is dropped
 * or written to output_, which is swapped with the caller's buffer at the end. Two tables carry
 * state from block to block: where each sounding note was sent, and which output channel each
 * input channel last played on. Note-offs and controllers are routed by these tables rather than
 * by the current range, so a range change in mid-note leaves nothing hanging.
 */
#include "audio/ViMidiProcessor.h"

#include "audio/InternalParameter.h"
#include "audio/InternalPluginFormat.h"
#include "audio/PluginAudioProcessorGraph.h"

namespace
{
    int clampChannel (int channel) noexcept
    {
        return juce::jlimit (0, ViMidiProcessor::kNumChannels, channel);
    }

    bool isNoteOff (juce::uint8 status, const juce::uint8* data, int numBytes) noexcept
    {
        const auto kind = status & 0xF0;
        // By MIDI convention a note-on with velocity 0 is a release, so isNoteOn excludes it and
        // the two tests never both hold.
        return numBytes >= 3 && (kind == 0x80 || (kind == 0x90 && data[2] == 0));
    }

    bool isNoteOn (juce::uint8 status, const juce::uint8* data, int numBytes) noexcept
    {
        return numBytes >= 3 && (status & 0xF0) == 0x90 && data[2] != 0;
    }

    bool isController (juce::uint8 status, const juce::uint8* data, int numBytes, int number) noexcept
    {
        return numBytes >= 3 && (status & 0xF0) == 0xB0 && data[1] == number;
    }
}

ViMidiProcessor::ViMidiProcessor()
    : InternalPluginInstance (BusesProperties())
{
    output_.ensureSize (PluginAudioProcessorGraph::kBlockMidiReserveBytes);

    for (int index = 0; index < eNumViMidiParameters; ++index)
        addHostedParameter (std::make_unique<InternalParameter<ViMidiProcessor>> (*this, index, getParameter (index)));
}

ViMidiProcessor::~ViMidiProcessor() = default;

void ViMidiProcessor::setParameter (int index, float value)
{
    // Channels are truncated, then clamped: 3.9 gives 3 and 20 gives 16. The SysEx filter is
    // truncated too, so 0.5 leaves it off. An unknown index changes nothing.
    switch (index)
    {
        case eFirstChannel:             firstChannel_ = clampChannel (static_cast<int> (value)); break;
        case eLastChannel:              lastChannel_ = clampChannel (static_cast<int> (value)); break;
        case eSysExFilter:              sysExFilter_ = static_cast<int> (value); break;
        case ePassBankAndProgram:       passBankAndProgram_ = value > 0.5f; break;
        case ePassVolumeAndExpression:  passVolumeAndExpression_ = value > 0.5f; break;
        default:                        break;
    }
}

float ViMidiProcessor::getParameter (int index)
{
    switch (index)
    {
        case eFirstChannel:             return static_cast<float> (firstChannel_.load());
        case eLastChannel:              return static_cast<float> (lastChannel_.load());
        case eSysExFilter:              return static_cast<float> (sysExFilter_.load());
        case ePassBankAndProgram:       return passBankAndProgram_ ? 1.0f : 0.0f;
        case ePassVolumeAndExpression:  return passVolumeAndExpression_ ? 1.0f : 0.0f;
        default:                        return 0.0f;
    }
}

void ViMidiProcessor::setChannelRange (int first, int last) noexcept
{
    firstChannel_ = clampChannel (first);
    lastChannel_ = clampChannel (last);
}

void ViMidiProcessor::reset()
{
    // Sends no note-offs: a note-off arriving later for a forgotten note is dropped.
    for (auto& notes : noteTable_)
        notes.fill (0);

    channelTable_.fill (0);
}

void ViMidiProcessor::fillInPluginDescription (juce::PluginDescription& description) const
{
    InternalPluginFormat::describeProcessor (description, *this, InternalPluginFormat::kProcessorManufacturer);
}

void ViMidiProcessor::sendOn (const juce::uint8* data, int numBytes, int channel, int samplePosition)
{
    // Works on a copy, as the event's bytes are read-only. Only the low four bits of the status
    // change: 0x92 sent on channel 1 becomes 0x90. A two-byte message stays two bytes long.
    juce::uint8 moved[3] { data[0], numBytes > 1 ? data[1] : juce::uint8 {}, numBytes > 2 ? data[2] : juce::uint8 {} };
    moved[0] = static_cast<juce::uint8> ((data[0] & 0xF0) | ((channel - 1) & 0x0F));
    output_.addEvent (moved, juce::jmin (numBytes, 3), samplePosition);
}

void ViMidiProcessor::addNoteOff (int channel, int note, int samplePosition)
{
    const juce::uint8 noteOff[3] { static_cast<juce::uint8> (0x80 | ((channel - 1) & 0x0F)), static_cast<juce::uint8> (note), 0 };
    output_.addEvent (noteOff, 3, samplePosition);
}

void ViMidiProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midiMessages)
{
    const auto first = firstChannel_.load();
    const auto last = lastChannel_.load();
    const auto sysExFilter = sysExFilter_.load() != 0;
    const auto passBankAndProgram = passBankAndProgram_.load();
    const auto passVolumeAndExpression = passVolumeAndExpression_.load();

    // Since the last swap this holds the previous block's incoming events.
    output_.clear();

    for (const auto event : midiMessages)
    {
        const auto* data = event.data;
        const auto numBytes = event.numBytes;
        const auto position = event.samplePosition;

        if (numBytes <= 0)
            continue;

        const auto status = data[0];

        // System messages carry no channel in their low bits, so they must be dealt with before c
        // is derived.
        if (status >= 0xF0)
        {
            if (first != 0 && ! (sysExFilter && (status == 0xF0 || status == 0xFF)))
                output_.addEvent (data, numBytes, position);

            continue;
        }

        // A channel message: c is its 1-based channel.
        const auto c = (status & 0x0F) + 1;
        auto& notesOfC = noteTable_[static_cast<size_t> (c - 1)];
        auto& lastChannelOfC = channelTable_[static_cast<size_t> (c - 1)];

        if (isNoteOff (status, data, numBytes))
        {
            // Released where it started, whatever the range is now.
            auto& sounding = notesOfC[data[1] & 0x7F];

            // A zero entry means the note never passed or was already released, so its note-off is
            // dropped.
            if (sounding != 0)
            {
                sendOn (data, numBytes, sounding, position);
                sounding = 0;
            }

            continue;
        }

        // Comes after the note-offs, so that notes still sounding can end once the range is set to
        // 0.
        if (first == 0)
            continue;

        const auto inRange = c >= first && c <= last;

        if (isNoteOn (status, data, numBytes))
        {
            auto& sounding = notesOfC[data[1] & 0x7F];

            // The table has room for one output channel per note, so a repeated note is released
            // on its old channel before the entry is overwritten.
            if (sounding != 0)
                addNoteOff (sounding, data[1] & 0x7F, position);

            if (! inRange)
            {
                sounding = 0;
                lastChannelOfC = 0;
                continue;
            }

            // With first 4, channel 5 becomes 2. In range, k is 1 to 16, so it never collides with
            // 0, which means silent.
            const auto k = c - first + 1;
            sounding = static_cast<juce::uint8> (k);
            lastChannelOfC = static_cast<juce::uint8> (k);
            sendOn (data, numBytes, k, position);
            continue;
        }

        const auto kind = status & 0xF0;

        if (! passVolumeAndExpression && (isController (status, data, numBytes, 7) || isController (status, data, numBytes, 11)))
            continue;

        // A program change has only two bytes, so it is matched by kind; isController needs three.
        if (! passBankAndProgram && (kind == 0xC0 || isController (status, data, numBytes, 0) || isController (status, data, numBytes, 32)))
            continue;

        // With no last note to follow, the current range decides.
        if (lastChannelOfC == 0)
        {
            if (inRange)
                sendOn (data, numBytes, c - first + 1, position);

            continue;
        }

        // All notes off: the entries are cleared as well, so that the notes' own note-offs,
        // arriving later, are not sent a second time.
        if (isController (status, data, numBytes, 123))
        {
            for (int note = 0; note < 128; ++note)
            {
                auto& sounding = notesOfC[static_cast<size_t> (note)];

                if (sounding != 0)
                {
                    addNoteOff (sounding, note, position);
                    sounding = 0;
                }
            }
        }

        // Sent even if c has since left the range: after a note on channel 5 with range 4 to 6,
        // pitch bend still goes to 2 when the range becomes 1 to 3.
        sendOn (data, numBytes, lastChannelOfC, position);
    }

    // Both buffers keep the reserve, so the swap leaves neither short for the next block.
    midiMessages.ensureSize (PluginAudioProcessorGraph::kBlockMidiReserveBytes);
    midiMessages.swapWith (output_);
}
