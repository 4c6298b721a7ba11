/*
 * Lists and opens MIDI devices through two layers of the same interface. current() hands out a
 * caching layer that keeps the last fetched name lists and asks installed() for new ones;
 * installed() is either the object set with install() or a machine system built on JUCE. An open
 * by index is turned into a name from the kept list, then into that name's position in a fresh
 * list, and only that position goes down to the layer below. listsChanged() raises a shared
 * generation counter, which makes the kept lists stale before their time is up.
 */
#include "link/KvMidiDeviceSystem.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <juce_audio_devices/juce_audio_devices.h>

#include "base/KvClock.h"
#include "base/KvLogger.h"

namespace
{
    class JuceOutputDevice final : public KvMidiOutputDevice
    {
    public:
        explicit JuceOutputDevice (std::unique_ptr<juce::MidiOutput> output) : output_ (std::move (output)) {}

        void sendMessageNow (const juce::MidiMessage& message) override { output_->sendMessageNow (message); }

    private:
        std::unique_ptr<juce::MidiOutput> output_;
    };

    // Forwards JUCE's callback with this wrapper as the source, so that a port can tell its own
    // device's messages from others'.
    class JuceInputDevice final : public KvMidiInputDevice,
                                  private juce::MidiInputCallback
    {
    public:
        explicit JuceInputDevice (KvMidiInputCallback& callback) : callback_ (callback) {}

        // Passes this wrapper to JUCE as the callback, so the wrapper has to exist before the
        // device is opened. openInput hands out only wrappers whose open succeeded, which is why
        // start() and stop() use input_ unchecked.
        bool open (const juce::String& identifier)
        {
            input_ = juce::MidiInput::openDevice (identifier, this);
            return input_ != nullptr;
        }

        void start() override   { input_->start(); }
        void stop() override    { input_->stop(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            callback_.handleIncomingMidiMessage (this, message);
        }

        // Held by reference: the callback must outlive this wrapper.
        KvMidiInputCallback& callback_;
        std::unique_ptr<juce::MidiInput> input_;
    };

    class JuceDeviceSystem final : public KvMidiDeviceSystem
    {
    public:
        explicit JuceDeviceSystem (const juce::String& sequencerPath) : sequencerPath_ (sequencerPath) {}

        juce::StringArray getOutputNames() override
        {
            return hasSequencer ("outputs") ? namesOf (juce::MidiOutput::getAvailableDevices()) : juce::StringArray();
        }

        juce::StringArray getInputNames() override
        {
            return hasSequencer ("inputs") ? namesOf (juce::MidiInput::getAvailableDevices()) : juce::StringArray();
        }

        std::unique_ptr<KvMidiOutputDevice> openOutput (int index) override
        {
            if (! hasSequencer ("open output"))
                return {};

            // `index` is applied to the list fetched here, which may be shorter than the one the
            // caller saw, so its range is checked before the device is opened by identifier.
            const auto devices = juce::MidiOutput::getAvailableDevices();

            if (! juce::isPositiveAndBelow (index, devices.size()))
                return {};

            if (auto output = juce::MidiOutput::openDevice (devices.getReference (index).identifier))
                return std::make_unique<JuceOutputDevice> (std::move (output));

            return {};
        }

        std::unique_ptr<KvMidiInputDevice> openInput (int index, KvMidiInputCallback& callback) override
        {
            if (! hasSequencer ("open input"))
                return {};

            const auto devices = juce::MidiInput::getAvailableDevices();

            if (! juce::isPositiveAndBelow (index, devices.size()))
                return {};

            auto input = std::make_unique<JuceInputDevice> (callback);

            if (! input->open (devices.getReference (index).identifier))
                return {};

            return input;
        }

    private:
        /** Whether the framework may be asked `question`; each question opens the sequencer. */
        bool hasSequencer (const char* question)
        {
            // Asked on every look, as the sequencer may come later; said once.
            const auto why = whyNoSequencer (sequencerPath_);

            // The reason is tested first, so told_ is set only when there is something to say; the
            // exchange lets just one caller see false, even if several threads ask at once.
            if (why.isNotEmpty() && ! told_.exchange (true))
                KvLogger::writeToLog ("No MIDI system is available: " + why + "; no MIDI device can be found.");

            // The idle check (scripts/check-idle.sh) counts the looks, and the sequencer opens among them.
            if (questionLog_ != juce::File())
                questionLog_.appendText (juce::String (question) + (why.isEmpty() ? "\n" : " (no MIDI system)\n"), false, false, "\n");

            return why.isEmpty();
        }

        static juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
        {
            juce::StringArray names;

            for (const auto& device : devices)
                names.add (device.name);

            return names;
        }

        const juce::String sequencerPath_;
        // Without the environment variable this equals juce::File(), and hasSequencer() records no
        // questions.
        const juce::File questionLog_ { juce::SystemStats::getEnvironmentVariable ("KV_MIDI_QUESTION_LOG", {}) };
        std::atomic<bool> told_ { false };
    };

    // Not owned; null stands for the machine's own devices.
    std::atomic<KvMidiDeviceSystem*> installedSystem { nullptr };
    std::atomic<unsigned> listGeneration { 0 };

    /** The lists handed out, fetched at most once per lifetime and generation. */
    class ListedDeviceSystem final : public KvMidiDeviceSystem
    {
    public:
        juce::StringArray getOutputNames() override     { return names (outputs_, [] (KvMidiDeviceSystem& s) { return s.getOutputNames(); }); }
        juce::StringArray getInputNames() override      { return names (inputs_, [] (KvMidiDeviceSystem& s) { return s.getInputNames(); }); }

        std::unique_ptr<KvMidiOutputDevice> openOutput (int index) override
        {
            const auto at = findAgain (outputs_, index, [] (KvMidiDeviceSystem& s) { return s.getOutputNames(); });
            return at >= 0 ? installed().openOutput (at) : nullptr;
        }

        std::unique_ptr<KvMidiInputDevice> openInput (int index, KvMidiInputCallback& callback) override
        {
            const auto at = findAgain (inputs_, index, [] (KvMidiDeviceSystem& s) { return s.getInputNames(); });
            return at >= 0 ? installed().openInput (at, callback) : nullptr;
        }

    private:
        struct List
        {
            juce::StringArray names;
            juce::int64 fetchedAtMs = 0;
            unsigned generation = 0;
            bool fetched = false;
        };

        using Fetch = juce::StringArray (*) (KvMidiDeviceSystem&);

        // A kept list is reused only while its generation is current and its age is under
        // kListLifetimeMs: fetched at 1000 ms, it serves until 1399 and is fetched again at 1400.
        // A clock that reads earlier than the fetch also forces a new fetch, as the age would be
        // negative.
        juce::StringArray names (List& list, Fetch fetch)
        {
            const auto now = KvClock::nowMs();

            {
                const juce::ScopedLock sl (lock_);

                if (list.fetched && list.generation == listGeneration.load()
                    && now >= list.fetchedAtMs && now - list.fetchedAtMs < kListLifetimeMs)
                    return list.names;
            }

            return fetchNow (list, fetch);
        }

        // The generation is read before fetching. If listsChanged() runs during the fetch, the
        // list is stored under the older number and the next names() call fetches again, instead
        // of keeping a list that may miss the change.
        juce::StringArray fetchNow (List& list, Fetch fetch)
        {
            // Listing can be slow: outside the lock.
            const auto generation = listGeneration.load();
            auto fresh = fetch (installed());
            const juce::ScopedLock sl (lock_);
            list = { fresh, KvClock::nowMs(), generation, true };
            return fresh;
        }

        /** The index of the device named at `index` of the list handed out, in a list fetched now;
            -1 when it is gone. */
        int findAgain (List& list, int index, Fetch fetch)
        {
            juce::String name;

            {
                const juce::ScopedLock sl (lock_);

                // A list must have been handed out before a device can be opened by index; until
                // then each index gives -1 and the open returns null.
                if (! list.fetched || ! juce::isPositiveAndBelow (index, list.names.size()))
                    return -1;

                name = list.names[index];
            }

            const auto fresh = fetchNow (list, fetch);
            // The old position is tried first, so that of two devices with equal names the chosen
            // one is kept: in A, B, B index 2 stays 2, where indexOf would give 1. If A has gone,
            // fresh[2] is out of range and yields an empty string, and indexOf finds B at 0.
            return fresh[index] == name ? index : fresh.indexOf (name);
        }

        juce::CriticalSection lock_;   // KvLockOrder.h: the MIDI device lists' lock, a leaf
        List outputs_, inputs_;
    };
}

KvMidiDeviceSystem& KvMidiDeviceSystem::current()
{
    static ListedDeviceSystem listed;
    return listed;
}

KvMidiDeviceSystem& KvMidiDeviceSystem::installed()
{
    if (auto* system = installedSystem.load (std::memory_order_acquire))
        return *system;

    // Built on the first call that finds nothing installed, then kept until the program ends, so
    // going back to null after an install reuses the same object.
    static const auto machineDevices = makeMachineSystem();
    return *machineDevices;
}

void KvMidiDeviceSystem::install (KvMidiDeviceSystem* system)
{
    // The pointer is stored before the generation is raised. The other way round, a fetch in
    // between could store the old system's names under the new generation, and they would pass as
    // current for up to kListLifetimeMs.
    installedSystem.store (system, std::memory_order_release);
    listsChanged();
}

void KvMidiDeviceSystem::listsChanged() noexcept
{
    ++listGeneration;
}

std::unique_ptr<KvMidiDeviceSystem> KvMidiDeviceSystem::makeMachineSystem (const juce::String& sequencerPath)
{
    return std::make_unique<JuceDeviceSystem> (sequencerPath);
}

juce::String KvMidiDeviceSystem::whyNoSequencer (const juce::String& sequencerPath)
{
    if (::access (sequencerPath.toRawUTF8(), R_OK | W_OK) == 0)
        return {};

    // Saved at once, because the string building below may make calls that overwrite errno.
    const auto error = errno;

    if (error == ENOENT)
        return sequencerPath + " does not exist (no sound device, or the ALSA sequencer is not loaded)";

    return sequencerPath + " cannot be opened (" + juce::String (std::strerror (error)) + ")";
}
