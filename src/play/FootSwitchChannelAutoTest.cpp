/*
 * Simulates a player for endurance runs by feeding random controller steps and string notes
 * straight into handleIncomingMidiMessage. Each call has a 1 in 256 chance of a switch step and,
 * for each of six strings, a 1 in 64 chance of a note event. The strings alternate between note on
 * and note off through state that outlives the router, and that state has no lock, so calls must
 * stay on one thread.
 */
#include "play/FootSwitchChannel.h"

#include <cinttypes>

#include "base/KvClock.h"

namespace
{
    /** The generator's state lives for the whole process, like the run it measures. */
    struct AutoTestState
    {
        juce::Random randomManager;
        int count = 0;
        juce::int64 startTime = 0;
        // Indexed by string: the key last started there, so that the next note off ends that same
        // key.
        int lastNoteOnKey[6] { 60, 60, 60, 60, 60, 60 };
        bool nextIsNoteOn[6] { true, true, true, true, true, true };
    };

    AutoTestState& autoTestState()
    {
        static AutoTestState state;
        return state;
    }

    constexpr int kScaleAdjust[12] { 0, -1, -2, 0, -1, 0, 1, 0, -1, -2, 0, 1 };

    void writeProgress (juce::int64 elapsedMs)
    {
        // Hours are not wrapped at a day: 3,725,000 ms is 3725 s and is written as 1:02:05.
        const auto seconds = elapsedMs / 1000;
        char line[64];
        std::snprintf (line, sizeof (line), "Auto-test %lld:%02d:%02d\n", static_cast<long long> (seconds / 3600),
                       static_cast<int> (seconds / 60 % 60), static_cast<int> (seconds % 60));

        // A file that cannot be opened costs this line only.
        juce::FileOutputStream out (juce::File::getCurrentWorkingDirectory().getChildFile ("KelvarinAutoTestProgress"));

        if (out.openedOk())
            out.writeText (line, false, false, nullptr);
    }
}

void FootSwitchChannel::synthesizeMessages()
{
    auto& state = autoTestState();
    auto& random = state.randomManager;

    // Must come before the progress check, which also passes at count 0 and would otherwise
    // measure from a start time of 0.
    if (state.count == 0)
    {
        random.setSeedRandomly();
        state.startTime = KvClock::nowMs();
    }

    if (state.count % 4096 == 0)
        writeProgress (KvClock::nowMs() - state.startTime);

    ++state.count;

    auto* source = port_.getDevice();

    // 67 and 68 are the initial numbers of nextChain_ and prevChain_.
    if ((random.nextInt() & 0xff) == 0)
        handleIncomingMidiMessage (source, juce::MidiMessage::controllerEvent (1, 67 + (random.nextInt() & 1), 1));

    for (int string = 0; string < 6; ++string)
    {
        if ((random.nextInt() & 0x3f) != 0)
            continue;

        // Unsigned, so that the shifts and remainders stay inside the MIDI ranges.
        const auto v = static_cast<juce::uint32> (random.nextInt());

        if (state.nextIsNoteOn[string])
        {
            // The two random parts add up to 0 to 46, and the table then shifts the result by its
            // place in the octave. For k = 14 the entry at 2 is -2, giving key 52; over the whole
            // range the keys run from 40 to 86.
            const auto k = static_cast<int> ((v & 0x1f) + ((v >> 5) & 0x0f));
            const auto key = k + kScaleAdjust[k % 12] + 40;
            handleIncomingMidiMessage (source, juce::MidiMessage::noteOn (1, key, static_cast<juce::uint8> (((v >> 10) + 10) % 128)));
            state.lastNoteOnKey[string] = key;
        }
        else
        {
            handleIncomingMidiMessage (source, juce::MidiMessage::noteOff (1, state.lastNoteOnKey[string],
                                                                          static_cast<juce::uint8> ((v + 10) % 128)));
        }

        state.nextIsNoteOn[string] = ! state.nextIsNoteOn[string];
    }
}
