/*
 * Turns sample positions into millisecond due times and files messages under them in a sorted map,
 * from which takeNext removes the earliest.
 */
#include "link/TimedMidiQueue.h"

#include <cmath>

double TimedMidiQueue::dueTimeMs (double startMs, int samplePosition, double sampleRate) noexcept
{
    const auto rate = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : kFallbackSampleRate;
    // Sample 441 at 44100 Hz is due 10 ms after startMs.
    return startMs + 1000.0 * samplePosition / rate;
}

void TimedMidiQueue::add (const juce::MidiMessage& message, double dueMs)
{
    pending_.emplace (dueMs, message);
}

void TimedMidiQueue::addBlock (const juce::MidiBuffer& block, double startMs, double sampleRate)
{
    for (const auto event : block)
        add (event.getMessage(), dueTimeMs (startMs, event.samplePosition, sampleRate));
}

juce::MidiMessage TimedMidiQueue::takeNext()
{
    auto front = pending_.begin();
    // Moved out first, as the erase destroys the stored message.
    auto message = std::move (front->second);
    pending_.erase (front);
    return message;
}
