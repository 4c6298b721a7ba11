/*
 * Passes timed MIDI from a queue to the audio blocks in two stages. sendBlockOfMessages fills the
 * pending queue, the thread in run moves each message to the output buffer when it is due, and
 * takeOutput empties that buffer into a block. Each stage has its own lock, held only for the
 * handover, so the thread never sleeps with a lock held. MidiPlayer::stopMidi skips the queue and
 * writes to the output buffer directly.
 */
#include "audio/MidiPlayer.h"

#include <cmath>
#include <optional>

MidiPlayerOutput::MidiPlayerOutput() : juce::Thread ("midi out")
{
}

MidiPlayerOutput::~MidiPlayerOutput()
{
    stopThread (100);
}

void MidiPlayerOutput::sendBlockOfMessages (const juce::MidiBuffer& buffer, double millisecondCounterToStartAt,
                                            double samplesPerSecondForBuffer)
{
    {
        const juce::ScopedLock sl (pendingLock_);
        pending_.addBlock (buffer, millisecondCounterToStartAt, samplesPerSecondForBuffer);
    }

    // Ends the thread's idle wait, since a new message may be due before the one it was waiting
    // for.
    notify();
}

void MidiPlayerOutput::clearAllPendingMessages()
{
    {
        const juce::ScopedLock sl (pendingLock_);
        pending_.clear();
    }

    playing_ = false;
    playingStoppedBroadcaster.sendChangeMessage();
}

void MidiPlayerOutput::startBackgroundThread()
{
    startThread (juce::Thread::Priority::high);
}

void MidiPlayerOutput::stopBackgroundThread()
{
    stopThread (5000);
}

void MidiPlayerOutput::addToOutputBuffer (const juce::MidiBuffer& messages)
{
    const juce::ScopedLock sl (outputLock_);

    // The events' own sample positions are dropped, but messages at the same position keep the
    // order in which they were added.
    for (const auto event : messages)
        outputBuffer_.addEvent (event.data, event.numBytes, 0);
}

void MidiPlayerOutput::takeOutput (juce::MidiBuffer& block, int sampleOffset)
{
    // Trying the lock keeps the audio thread from waiting; after a failed try the buffer is
    // untouched and its messages go out with a later block.
    const juce::ScopedTryLock sl (outputLock_);

    if (! sl.isLocked() || outputBuffer_.isEmpty())
        return;

    // A length of -1 takes every event from position 0 on. As all of them sit at 0, they all land
    // exactly at `sampleOffset`.
    block.addEvents (outputBuffer_, 0, -1, sampleOffset);
    outputBuffer_.clear();
}

bool MidiPlayerOutput::waitUntil (double dueMs)
{
    // The clock is read again after each wait, because notify() from a newly scheduled block can
    // end the wait early.
    for (;;)
    {
        if (threadShouldExit())
            return false;

        const auto now = juce::Time::getMillisecondCounterHiRes();

        if (now >= dueMs)
            return true;

        // Rounding up avoids a wait of 0 ms that would spin: 2.6 ms left gives a wait of 3. The
        // lower bound of 1 also rules out a negative timeout, which would mean waiting without
        // end.
        wait (juce::jmax (1, static_cast<int> (std::ceil (dueMs - now))));
    }
}

void MidiPlayerOutput::run()
{
    playing_ = true;

    while (! threadShouldExit())
    {
        const auto now = static_cast<double> (juce::Time::getMillisecondCounter());
        std::optional<juce::MidiMessage> message;
        double due = 0.0;
        int idleMs = kIdleWaitMs;

        {
            const juce::ScopedLock sl (pendingLock_);

            if (! pending_.isEmpty())
            {
                // The due time is rounded to match `now`, which counts whole milliseconds. With
                // now 1000 and due 1050 the message stays queued and the thread idles for 30 ms;
                // at 1030 it is taken, and waitUntil covers the last 20.
                due = std::round (pending_.nextDueMs());

                // Wake a little early, then wait for the exact millisecond.
                if (due > now + kWakeEarlyMs)
                    idleMs = static_cast<int> (due - (now + kWakeEarlyMs));
                else
                    message = pending_.takeNext();
            }
        }

        if (! message.has_value())
        {
            // Nothing has been taken from the queue yet, so a block scheduled during this wait can
            // still put an earlier message in front.
            wait (idleMs);
            continue;
        }

        // A stop request during the wait drops the message already taken from the queue.
        if (due > now && ! waitUntil (due))
            break;

        // `now` is the time from the start of this pass, not the time after waiting. A message
        // refused here is lost, as it has already left the queue.
        if (TimedMidiQueue::isInTime (due, now))
        {
            const juce::ScopedLock sl (outputLock_);
            outputBuffer_.addEvent (*message, 0);
        }
    }

    // Runs on every way out of the loop, so isPlaying turns false and listeners are told even when
    // the thread was stopped from outside.
    clearAllPendingMessages();
}

//==============================================================================
void MidiPlayer::stopMidi()
{
    if (output_ == nullptr)
        return;

    juce::MidiBuffer burst;

    for (int channel = 1; channel <= 16; ++channel)
    {
        // 0x2000 is 8192, the middle of the 14-bit range 0 to 16383, so the pitch is not bent.
        burst.addEvent (juce::MidiMessage::pitchWheel (channel, 0x2000), 0);
        burst.addEvent (juce::MidiMessage::allNotesOff (channel), 0);
        burst.addEvent (juce::MidiMessage::controllerEvent (channel, 121, 0), 0);
    }

    // The burst goes to the output buffer, which clearAllPendingMessages leaves alone, so clearing
    // the queue afterwards does not remove it.
    output_->addToOutputBuffer (burst);
    output_->stopBackgroundThread();
    output_->clearAllPendingMessages();
}
