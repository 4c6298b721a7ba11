#pragma once

#include <map>

#include <juce_audio_basics/juce_audio_basics.h>

/** MIDI messages waiting for their due time, a value of the framework's millisecond counter
    (`juce::Time::getMillisecondCounterHiRes`). Kept in due-time order; a message due at the same
    time as messages already waiting goes after them.

    Both timed MIDI senders use it: the external-synth output's sending thread and the "midi out"
    player. Not thread-safe: the owner guards it or keeps it to one thread. Adding allocates.
*/
class TimedMidiQueue
{
public:
    /** The rate assumed for a block whose rate is not known yet (zero, negative or not a number). */
    static constexpr double kFallbackSampleRate = 44100.0;

    /** A message more than this many milliseconds past its due time is dropped, not sent late. */
    static constexpr double kLateLimitMs = 200.0;

    /** The due time of an event at `samplePosition` of a block that starts at `startMs`. */
    static double dueTimeMs (double startMs, int samplePosition, double sampleRate) noexcept;

    /** Whether a message due at `dueMs` may still go out at `nowMs`. */
    static bool isInTime (double dueMs, double nowMs) noexcept   { return dueMs > nowMs - kLateLimitMs; }

    void add (const juce::MidiMessage& message, double dueMs);

    /** Adds every event of a block, each at its due time. */
    void addBlock (const juce::MidiBuffer& block, double startMs, double sampleRate);

    bool isEmpty() const noexcept                   { return pending_.empty(); }
    size_t size() const noexcept                    { return pending_.size(); }

    /** The earliest due time; only while not empty. */
    double nextDueMs() const noexcept               { return pending_.begin()->first; }

    /** Takes the earliest message off the queue; only while not empty. */
    juce::MidiMessage takeNext();

    void clear() noexcept                           { pending_.clear(); }

private:
    // A multimap inserts an equal key after the ones it already holds.
    std::multimap<double, juce::MidiMessage> pending_;
};
