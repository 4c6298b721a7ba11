#include "audio/HardwareSynthChannel.h"

#include <chrono>
#include <cmath>
#include <semaphore>

#include "base/KvException.h"
#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "link/KvContext.h"
#include "link/KvMidi.h"
#include "link/TimedMidiQueue.h"
#include "settings/AppSettings.h"

//==============================================================================
/** Delivers the handed-over events to the open device at their due times. Runs only while an
    output is open; its queue is touched by other threads only while it is stopped. */
class HardwareSynthChannel::SendingThread final : public juce::Thread
{
public:
    explicit SendingThread (HardwareSynthChannel& owner) : juce::Thread ("hardware synth out"), owner_ (owner) {}

    ~SendingThread() override   { stop(); }

    /** While the thread is stopped. */
    void discardPending()       { pending_.clear(); }

    /** Ends a wait of the thread. Any thread, the block thread among them: a semaphore's release
        takes no lock, where the framework's thread notification takes its event's mutex. */
    void wake() noexcept
    {
        // At most one release waits, as the semaphore allows.
        if (! wakeRequested_.exchange (true))
            woken_.release();
    }

    void stop()
    {
        signalThreadShouldExit();
        wake();
        stopThread (kStopTimeoutMs);
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            collectHandedOver();

            if (pending_.isEmpty())
            {
                sleep (kIdleWaitMs);
                continue;
            }

            const auto now = owner_.nowMs();
            const auto due = pending_.nextDueMs();

            // A new block wakes the wait, so an earlier event handed over meanwhile is not kept waiting.
            if (due > now)
            {
                sleep (juce::jmax (1, static_cast<int> (std::ceil (due - now))));
                continue;
            }

            const auto message = pending_.takeNext();

            if (TimedMidiQueue::isInTime (due, now))
                owner_.output_->sendMessageNow (message);
        }
    }

private:
    static constexpr int kIdleWaitMs = 500;

    /** Waits `ms`, or until woken. */
    void sleep (int ms)
    {
        // Cleared only once the release was taken, so that the next wake releases again; the
        // events handed over before a wake it let pass are collected after this.
        if (woken_.try_acquire_for (std::chrono::milliseconds (ms)))
            wakeRequested_ = false;
    }

    void collectHandedOver()
    {
        const auto current = owner_.generation_.load();

        const auto take = [this, current] (const juce::uint8* data, int numBytes, double dueMs, std::uint32_t generation)
        {
            if (generation == current)
                pending_.add (juce::MidiMessage (data, numBytes), dueMs);
        };

        owner_.messageThreadEvents_.popAll (take);
        owner_.blockThreadEvents_.popAll (take);
    }

    HardwareSynthChannel& owner_;
    TimedMidiQueue pending_;
    std::binary_semaphore woken_ { 0 };
    std::atomic<bool> wakeRequested_ { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SendingThread)
};

//==============================================================================
HardwareSynthChannel::HardwareSynthChannel (KvContext* context, Clock clock)
    : context_ (context),
      clock_ (clock != nullptr ? clock : [] () noexcept { return juce::Time::getMillisecondCounterHiRes(); }),
      sender_ (std::make_unique<SendingThread> (*this))
{
}

HardwareSynthChannel::~HardwareSynthChannel()
{
    close();
}

void HardwareSynthChannel::openMidiDevice()
{
    if (output_ != nullptr)
        return;

    auto* settings = AppSettings::userSettingsOf (context_);
    const auto configured = settings != nullptr ? settings->getValue (kSettingKey) : juce::String();

    if (configured.isEmpty())
        return;

    // A control port named here would take the synth's notes as commands to the receiver.
    if (reservedNames_.contains (configured, true))
    {
        if (refusedName_ != configured)
            KvLogger::writeToLog ("HardwareSynthChannel::openMidiDevice() \"" + configured
                                  + "\" is a port of the rig's own devices; not opened");

        refusedName_ = configured;
        name_ = configured;
        stopTimer (kRetryTimer);
        return;
    }

    name_ = configured;
    close();

    auto& system = KvMidiDeviceSystem::current();
    outputNames_ = system.getOutputNames();
    const auto position = KvMidiPort::findPortIndex (outputNames_, name_);
    std::unique_ptr<KvMidiOutputDevice> device;

    if (position >= 0)
    {
        try
        {
            device = system.openOutput (position);
        }
        catch (const KvException&)
        {
            // Counts as a failed opening: retried like a missing output.
        }
    }

    if (device != nullptr)
    {
        output_ = std::move (device);
        sender_->discardPending();
        generation_.fetch_add (1);
        sender_->startThread (juce::Thread::Priority::high);
        stopTimer (kRetryTimer);
    }
    else
    {
        startTimer (kRetryTimer, kRetryIntervalMs);
    }

    writeBackSetting();
}

void HardwareSynthChannel::setDisabled (bool disabled)
{
    if (disabled)
        close();
    else
        openMidiDevice();
}

void HardwareSynthChannel::close()
{
    if (output_ != nullptr)
    {
        // From here the block thread hands over nothing, and whatever it is handing over this
        // moment belongs to a finished generation that the sending thread will never deliver.
        generation_.fetch_add (1);
        sender_->stop();
        sender_->discardPending();
    }

    stopTimer (kRetryTimer);
    output_.reset();
}

void HardwareSynthChannel::writeBackSetting()
{
    if (auto* settings = AppSettings::userSettingsOf (context_))
    {
        settings->setValue (kSettingKey, name_);
        context_->getAppSettings()->appProperties->saveIfNeeded();
    }
}

void HardwareSynthChannel::sendBlockOfMessages (const juce::MidiBuffer& buffer, double millisecondCounterToStartAt,
                                                double samplesPerSecondForBuffer)
{
    const auto generation = generation_.load();

    if ((generation & 1u) == 0 || buffer.isEmpty())
        return;

    auto& events = KvThreadCheck::isMessageThread() ? messageThreadEvents_ : blockThreadEvents_;

    for (const auto event : buffer)
        events.push (event.data, event.numBytes,
                     TimedMidiQueue::dueTimeMs (millisecondCounterToStartAt, event.samplePosition, samplesPerSecondForBuffer),
                     generation);

    sender_->wake();
}

void HardwareSynthChannel::timerCallback (int timerId)
{
    if (timerId != kRetryTimer)
        return;

    stopTimer (kRetryTimer);
    openMidiDevice();
}
