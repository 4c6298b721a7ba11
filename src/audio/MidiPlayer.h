#pragma once

#include <atomic>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include "link/TimedMidiQueue.h"

/** A MIDI output of the processor core that delivers into the processed blocks instead of to a
    device: scheduled messages wait on its thread "midi out" and, when due, move into the output
    buffer, which the block processing empties into every block it processes.

    Built with the processor core and never started in this program, so only messages put straight
    into the output buffer (the MIDI player's stop burst) reach the blocks.

    Threads: scheduling and the output buffer from any thread, each behind its own lock (neither
    lock is held while the other is taken); takeOutput on the block-processing thread, which never
    waits for the lock. The thread is stopped (100 ms) when the output is destroyed.
*/
class MidiPlayerOutput : public juce::Thread
{
public:
    MidiPlayerOutput();
    ~MidiPlayerOutput() override;

    /** Schedules every event of the block: due at millisecondCounterToStartAt + 1000 / rate × the
        event's sample position (a rate not known yet counts as 44100), after the messages due at the
        same time; then wakes the thread. */
    virtual void sendBlockOfMessages (const juce::MidiBuffer& buffer, double millisecondCounterToStartAt,
                                      double samplesPerSecondForBuffer);

    /** Forgets every scheduled message, marks the output not playing and tells
        playingStoppedBroadcaster. */
    virtual void clearAllPendingMessages();

    virtual void startBackgroundThread();

    /** Asks the thread to stop and waits up to 5000 ms. */
    virtual void stopBackgroundThread();

    /** Puts messages straight into the output buffer, at sample position 0. */
    void addToOutputBuffer (const juce::MidiBuffer& messages);

    /** Adds the output buffer's messages to a processed block at `sampleOffset` and empties the
        output buffer. Block-processing thread: while another thread is filling the output buffer
        this moment, its messages wait for the next block. */
    void takeOutput (juce::MidiBuffer& block, int sampleOffset);

    /** Whether the delivery thread is playing (from its start until the pending list is cleared). */
    bool isPlaying() const noexcept                 { return playing_.load(); }

    /** Told when playing stops. */
    juce::ChangeBroadcaster playingStoppedBroadcaster;

    void run() override;

    static constexpr int kIdleWaitMs = 500;
    static constexpr int kWakeEarlyMs = 20;

private:
    /** Waits until the millisecond counter reaches `dueMs`; false when asked to stop meanwhile. */
    bool waitUntil (double dueMs);

    TimedMidiQueue pending_;
    juce::CriticalSection pendingLock_;   // KvLockOrder.h: a leaf

    juce::MidiBuffer outputBuffer_;
    juce::CriticalSection outputLock_;    // KvLockOrder.h: a leaf

    std::atomic<bool> playing_ { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiPlayerOutput)
};

//==============================================================================
/** Plays to the processor core's MIDI output; in this program it only stops: on every patch change
    it resets pitch bend, notes and controllers on all sixteen channels.

    Message thread. The output is not owned; null means none.
*/
class MidiPlayer
{
public:
    MidiPlayer() = default;

    void setOutput (MidiPlayerOutput* output) noexcept  { output_ = output; }
    MidiPlayerOutput* getOutput() const noexcept        { return output_; }

    /** For each channel 1 to 16: pitch bend to the centre, All Notes Off, Reset All Controllers,
        straight into the output's buffer (the next processed block carries them); then stops the
        output's thread and forgets what it had scheduled. Nothing without an output. */
    void stopMidi();

private:
    MidiPlayerOutput* output_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiPlayer)
};
