#include "audio/HardwareSynthPlugin.h"

#include <cmath>

#include "audio/HardwareSynthChannel.h"
#include "audio/InternalParameter.h"
#include "audio/InternalPluginFormat.h"
#include "patch/Sound.h"
#include "settings/Plugin.h"

namespace
{
    // Enough for several hundred short messages per block; a fuller block goes out in parts.
    constexpr int kForwardCapacityBytes = 4096;

    // Bytes a MidiBuffer stores besides the message itself: its sample position and length.
    constexpr int kMidiBufferEventOverhead = static_cast<int> (sizeof (juce::int32) + sizeof (juce::uint16));

    /** A controller value or program as a data byte: beyond the range it stays at the end of it, so
        a full-scale 128 is sent as 127, never wrapped to 0. */
    juce::uint8 dataByte (int value) noexcept
    {
        return static_cast<juce::uint8> (juce::jlimit (0, 127, value));
    }

    /** The millisecond counter's whole milliseconds, on the output's clock, that times count from. */
    double wholeMillisecondsNow (const HardwareSynthChannel& channel) noexcept
    {
        return std::floor (channel.nowMs());
    }
}

HardwareSynthPlugin::HardwareSynthPlugin (HardwareSynthChannel* channel)
    : InternalPluginInstance (BusesProperties()), channel_ (channel)
{
    forwarded_.ensureSize (kForwardCapacityBytes);

    for (int index = 0; index < eNumHardwareSynthParameters; ++index)
        addHostedParameter (std::make_unique<InternalParameter<HardwareSynthPlugin>> (*this, index, 0.0f));
}

HardwareSynthPlugin::~HardwareSynthPlugin() = default;

const juce::String HardwareSynthPlugin::getName() const
{
    return Plugin::kHardwareSynthName;
}

void HardwareSynthPlugin::setParameter (int index, float value)
{
    if (index == eFirstChannel)
        firstChannel_ = static_cast<int> (value);
    else if (index == eLastChannel)
        lastChannel_ = static_cast<int> (value);
}

float HardwareSynthPlugin::getParameter (int index)
{
    if (index == eFirstChannel)
        return static_cast<float> (firstChannel_.load());

    if (index == eLastChannel)
        return static_cast<float> (lastChannel_.load());

    return 0.0f;
}

bool HardwareSynthPlugin::isDroppedController (int controllerNumber) noexcept
{
    switch (controllerNumber)
    {
        case 31: case 45: case 46: case 49: case 50: case 63:
            return true;
        default:
            return false;
    }
}

void HardwareSynthPlugin::prepareToPlay (double sampleRate, int)
{
    sampleRate_ = sampleRate;
}

void HardwareSynthPlugin::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midiMessages)
{
    if (channel_ == nullptr || midiMessages.isEmpty())
        return;

    const auto first = firstChannel_.load();
    forwarded_.clear();

    for (const auto event : midiMessages)
    {
        if (event.numBytes <= 0)
            continue;

        const juce::uint8 status = event.data[0];
        juce::uint8 moved[3] {};
        const juce::uint8* bytes = event.data;

        if (status < 0xF0)
        {
            if (event.numBytes > 3)
                continue;   // no channel message is that long

            if ((status & 0xF0) == 0xB0 && event.numBytes > 1 && isDroppedController (event.data[1]))
                continue;

            // A channel beyond 16 has no meaning to the synthesizer: dropped, never wrapped round.
            const auto channel = (status & 0x0F) + first;

            if (! juce::isPositiveAndBelow (channel, 16))
                continue;

            std::copy (event.data, event.data + event.numBytes, moved);
            moved[0] = static_cast<juce::uint8> ((status & 0xF0) | channel);
            bytes = moved;
        }

        if (forwarded_.data.size() + event.numBytes + kMidiBufferEventOverhead > kForwardCapacityBytes)
            sendForwarded();

        // A message larger than the whole reserve would make the buffer grow: it is not passed on.
        if (forwarded_.data.size() + event.numBytes + kMidiBufferEventOverhead <= kForwardCapacityBytes)
            forwarded_.addEvent (bytes, event.numBytes, event.samplePosition);
    }

    sendForwarded();
}

void HardwareSynthPlugin::sendForwarded()
{
    if (forwarded_.isEmpty())
        return;

    channel_->sendBlockOfMessages (forwarded_, wholeMillisecondsNow (*channel_) + kLiveDelayMs, sampleRate_.load());
    forwarded_.clear();
}

void HardwareSynthPlugin::sendParameters (const Sound& sound)
{
    const auto first = firstChannel_.load();
    const auto last = lastChannel_.load();

    if (channel_ == nullptr || first < 0)
        return;

    const auto bankMsb = dataByte (sound.midiMSB.getValue());
    const auto bankLsb = dataByte (sound.midiLSB.getValue());
    const auto program = dataByte (sound.programNumber.getValue());
    const auto volume = dataByte (sound.volume.getValue());
    const auto reverb = dataByte (sound.reverb.getValue());

    juce::MidiBuffer burst;
    int position = 0;

    // Channels beyond 16 are left out rather than all folded onto channel 16.
    for (int channel = first; channel <= juce::jmin (last, 15); ++channel)
    {
        const auto midiChannel = channel + 1;

        for (const auto& message : { juce::MidiMessage::controllerEvent (midiChannel, 0, bankMsb),
                                     juce::MidiMessage::controllerEvent (midiChannel, 32, bankLsb),
                                     juce::MidiMessage::programChange (midiChannel, program),
                                     juce::MidiMessage::controllerEvent (midiChannel, 11, 0),
                                     juce::MidiMessage::controllerEvent (midiChannel, 43, volume),
                                     juce::MidiMessage::controllerEvent (midiChannel, 91, reverb) })
            burst.addEvent (message, position++);
    }

    if (! burst.isEmpty())
        channel_->sendBlockOfMessages (burst, wholeMillisecondsNow (*channel_) + kParameterDelayMs, sampleRate_.load());
}

juce::AudioProcessorEditor* HardwareSynthPlugin::createEditor()
{
    if (auto factory = editorFactory_.load())
        return factory (*this);

    return nullptr;
}

void HardwareSynthPlugin::setEditorFactory (EditorFactory factory) noexcept
{
    editorFactory_ = factory;
}

const juce::String HardwareSynthPlugin::getProgramName (int)
{
    return channel_ != nullptr ? channel_->getOutputName() : juce::String();
}

void HardwareSynthPlugin::fillInPluginDescription (juce::PluginDescription& description) const
{
    InternalPluginFormat::describeProcessor (description, *this, kManufacturer);
}
