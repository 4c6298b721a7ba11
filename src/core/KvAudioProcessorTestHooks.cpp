/*
 * Runs the measuring steps of the factory test: it plays six notes in turn and checks the
 * velocities that come back, follows the volume control and counts button codes.
 * runStringVelocityTest is a polled state machine that sets the current step, and
 * factoryTestVelocityCheck matches incoming notes against that step. Results collect in shared
 * members and in factoryTestRelay_, which applyFactoryTestRelay empties to update the alert and
 * click its button. The volume, velocity and button hooks act only while their own step flag is
 * set.
 */
#include "core/KvAudioProcessor.h"

#include "base/KvClock.h"

// The hub's share of the factory test. It runs on the block-processing thread, so it only counts,
// measures and plays notes; the alert's text and its "Next" button are left to the message thread
// (factoryTestRelay_), which is never waited for here.

namespace
{
    // The four tables run in parallel, one column per string. Channels count from 0 here, so 10
    // matches a message on channel 11. Limits are inclusive, so the first string passes with a
    // loudest velocity from 40 to 78.
    constexpr int kStringTestNotes[] { 89, 84, 78, 75, 70, 65 };
    constexpr int kStringTestChannels[] { 10, 11, 12, 13, 14, 15 };
    constexpr int kStringMinLimits[] { 40, 57, 60, 51, 39, 11 };
    constexpr int kStringMaxLimits[] { 78, 95, 98, 89, 77, 49 };
    // With the gap below, successive notes start at least 220 ms apart.
    constexpr int kStringTestNoteMs = 200;
    constexpr int kStringTestGapMs = 20;
    constexpr int kStringTestRetries = 3;
    constexpr int kNavigationUp = 18, kNavigationDown = 19;
}

void KvAudioProcessor::factoryTestVolumeHook (const juce::MidiMessage& message)
{
    if (! isFactoryTestRunning() || ! message.isController() || message.getChannel() != 1
        || message.getControllerNumber() != 7)
        return;

    const auto down = volumeDownStepRunning_.load();

    if (! down && ! volumeUpStepRunning_.load())
        return;

    const auto value = message.getControllerValue();

    if (juce::isPositiveAndBelow (value, static_cast<int> (volumeValueCounts_.size())))
        ++volumeValueCounts_[static_cast<size_t> (value)];

    // Holds just the latest value: a reading that has not been fetched yet is overwritten.
    factoryTestRelay_.volume = value;

    // Turning down ends at 0; turning up already ends at 126, so 127 is not required.
    if (down ? value == 0 : value >= 126)
        factoryTestRelay_.pressNext = true;

    factoryTestRelay_.triggerAsyncUpdate();
}

void KvAudioProcessor::factoryTestVelocityCheck (const juce::MidiMessage& message)
{
    if (! isFactoryTestRunning() || ! pickupTestRunning_.load() || ! message.isNoteOn()
        || ! juce::isPositiveAndBelow (stringTestStep_, 6))
        return;

    const auto step = static_cast<size_t> (stringTestStep_);

    // A semitone either way is accepted: for an expected 84, notes 83 to 85 pass. A note on
    // another string's channel is ignored.
    if (std::abs (message.getNoteNumber() - stringTestNotes_[step]) > 1
        || message.getChannel() - 1 != stringTestChannels_[step])
        return;

    auto& maximum = stringMaxVelocity_[static_cast<size_t> (stringTestStrings_[step])];

    if (message.getVelocity() <= maximum.load())
        return;

    maximum = message.getVelocity();
    factoryTestRelay_.testedChanged = true;

    if (allStringsInWindow())
        factoryTestRelay_.pressNext = true;

    factoryTestRelay_.triggerAsyncUpdate();
}

void KvAudioProcessor::factoryTestButtonCode (int code)
{
    // The controller sends one code per press; both counts of the button follow it.
    if (code == kNavigationUp && upButtonStepRunning_.load())
    {
        ++upButtonCount_;
        ++upButtonCheckCount_;
    }
    else if (code == kNavigationDown && downButtonStepRunning_.load())
    {
        ++downButtonCount_;
        ++downButtonCheckCount_;
    }
}

bool KvAudioProcessor::allStringsInWindow() const noexcept
{
    for (size_t s = 0; s < stringMaxVelocity_.size(); ++s)
    {
        const auto v = stringMaxVelocity_[s].load();

        if (v < stringMinLimit_[s].load() || v > stringMaxLimit_[s].load())
            return false;
    }

    return true;
}

// The note enters through the handler for incoming MIDI, with the port's own device as its source,
// as if it had been received there.
void KvAudioProcessor::sendStringTestNote (int key, bool on)
{
    const auto message = on ? juce::MidiMessage::noteOn (1, key, static_cast<juce::uint8> (127))
                            : juce::MidiMessage::noteOff (1, key, static_cast<juce::uint8> (1));
    footSwitchChannel_.handleIncomingMidiMessage (footSwitchChannel_.getPort().getDevice(), message);
}

void KvAudioProcessor::runStringVelocityTest()
{
    if (! isFactoryTestRunning())
        return;

    const auto running = pickupTestRunning_.load();

    if (! running)
    {
        // The operator left the step: nothing may keep sounding.
        if (std::exchange (stringTestCurrentlyRunning_, false))
            for (auto key : stringTestNotes_)
                sendStringTestNote (key, false);

        return;
    }

    const auto now = KvClock::nowMs();

    // The first call of a run loads the tables and makes the first note due now, so it starts in
    // this same call.
    if (! stringTestCurrentlyRunning_)
    {
        for (size_t i = 0; i < 6; ++i)
        {
            stringTestNotes_[i] = kStringTestNotes[i];
            stringTestChannels_[i] = kStringTestChannels[i];
            stringTestStrings_[i] = static_cast<int> (i);
            stringMinLimit_[i] = kStringMinLimits[i];
            stringMaxLimit_[i] = kStringMaxLimits[i];
        }

        stringTestStep_ = 0;
        stringTestNoteOnDue_ = true;
        stringTestRetryCount_ = 0;
        stringTestNextStepMs_ = now;
        stringTestCurrentlyRunning_ = true;
    }

    if (now < stringTestNextStepMs_)
        return;

    const auto key = stringTestNotes_[static_cast<size_t> (juce::jlimit (0, 5, stringTestStep_))];

    // Each call does at most one half of a note. The note-off waits for a later call, so nothing
    // here blocks for the 200 ms.
    if (stringTestNoteOnDue_)
    {
        sendStringTestNote (key, true);
        stringTestNoteOnDue_ = false;
        stringTestNextStepMs_ = now + kStringTestNoteMs;
        return;
    }

    sendStringTestNote (key, false);
    stringTestNoteOnDue_ = true;
    stringTestNextStepMs_ = now + kStringTestGapMs;

    if (++stringTestStep_ < 6)
        return;

    if (allStringsInWindow())
    {
        // The velocity check has already asked for "Next".
        pickupTestRunning_ = false;
        stringTestCurrentlyRunning_ = false;
    }
    else if (stringTestRetryCount_ <= kStringTestRetries)
    {
        ++stringTestRetryCount_;
        stringTestStep_ = 0;
    }
    else
    {
        pickupTestRunning_ = false;
        stringTestCurrentlyRunning_ = false;
        factoryTestRelay_.pressNext = true;
        factoryTestRelay_.triggerAsyncUpdate();
    }
}

//==============================================================================
void KvAudioProcessor::applyFactoryTestRelay()
{
    // Each exchange takes a value and resets it in one step, so an update that arrives meanwhile
    // waits for the next call. They come before the alert check, so results without an alert are
    // dropped instead of shown later.
    const auto volume = factoryTestRelay_.volume.exchange (-1);
    const auto tested = factoryTestRelay_.testedChanged.exchange (false);
    const auto pressNext = factoryTestRelay_.pressNext.exchange (false);
    auto* alert = factoryTestAlert_.get();

    if (alert == nullptr)
        return;

    if (volume >= 0)
        setFactoryTestMessage ("Volume = " + juce::String (volume));

    if (tested)
    {
        static constexpr const char* letters[] { "E", "B", "G", "D", "A", "E" };
        juce::String marks;

        // Counts down so the text runs from the last table entry to the first: all passed reads
        // EADGBE, and a failure in entry 1 alone gives EADGXE.
        for (int s = 5; s >= 0; --s)
        {
            const auto i = static_cast<size_t> (s);
            const auto v = stringMaxVelocity_[i].load();
            marks << (v >= stringMinLimit_[i].load() && v <= stringMaxLimit_[i].load() ? letters[i] : "X");
        }

        setFactoryTestMessage ("Tested = " + marks);
    }

    if (pressNext)
        alert->triggerButtonClick ("Next");
}

void KvAudioProcessor::setFactoryTestMessage (const juce::String& message)
{
    factoryTestMessage_ = message;

    if (factoryTestAlert_ != nullptr)
        factoryTestAlert_->setMessage (message);
}
