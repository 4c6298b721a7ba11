#pragma once

#include <array>

#include "device/ZIntWithValid.h"

/** The latest value of every controller of one MIDI channel, as a foot switch or pedal board sent
    them: 128 values indexed by controller number, each invalid until its controller first arrives,
    with range 0 to 127 and no name. The play model listens to controller 80.

    Threads: the values are set on the block-processing thread and read, invalidated and listened
    to from any thread (see ZIntWithValid). Owned by the foot-switch input.
*/
class MidiCcModel
{
public:
    MidiCcModel() = default;
    virtual ~MidiCcModel() = default;

    static constexpr int kNumControllers = 128;

    std::array<ZIntWithValid, kNumControllers> values_;

    /** The MIDI channel (1 to 16) whose controllers are recorded. */
    int midiChannel_ = 1;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiCcModel)
};
