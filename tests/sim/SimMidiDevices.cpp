/*
 * Simulates a machine's MIDI inputs and outputs in memory, so that tests can watch what is sent
 * and play messages in. Each simulated device is an Endpoint, shared between the device list and
 * the device objects opened on it, so it outlives its removal from the list. A sent message is
 * recorded in the endpoint, checked as wire MIDI and passed to the listener; an injected one goes
 * from the endpoint to its opened and started inputs. The set's mutex guards the lists, the
 * endpoints' names and the fault knobs, while each endpoint's own mutex guards its traffic.
 */
#include "sim/SimMidiDevices.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/KvException.h"

namespace kvsim
{
    Bytes bytesOf (const juce::MidiMessage& message)
    {
        return Bytes (message.getRawData(), message.getRawData() + message.getRawDataSize());
    }

    juce::MidiMessage messageOf (const Bytes& bytes)
    {
        // The MidiMessage constructor copies the bytes, so the vector may go away afterwards.
        return juce::MidiMessage (bytes.data(), static_cast<int> (bytes.size()));
    }

    std::string hexOf (const juce::MidiMessage& message)
    {
        return juce::String::toHexString (message.getRawData(), message.getRawDataSize()).toUpperCase().toStdString();
    }

    juce::String midiWireFault (const juce::MidiMessage& message)
    {
        const auto* data = message.getRawData();
        const auto size = message.getRawDataSize();

        // The size is tested first because an empty message has no first byte to read. Running
        // status, where a message starts with a data byte, counts as a fault too.
        if (size == 0 || data[0] < 0x80)
            return "no status byte";

        const auto status = data[0];

        if (status == 0xF4 || status == 0xF5 || status == 0xF7 || status == 0xF9 || status == 0xFD)
            return "an undefined status";

        if (status == 0xF0)
        {
            // The size test rejects a lone F0; F0 F7, with nothing between, passes.
            if (size < 2 || data[size - 1] != 0xF7)
                return "a system-exclusive message without its end";

            for (int i = 1; i < size - 1; ++i)
                if (data[i] >= 0x80)
                    return "a byte with bit 7 set inside a system-exclusive message";

            return {};
        }

        // A status fixes the length: 90 3C is refused because a note-on takes three bytes, while
        // C0 05 is complete with two.
        if (size != juce::MidiMessage::getMessageLengthFromFirstByte (status))
            return "a length that does not fit its status";

        for (int i = 1; i < size; ++i)
            if (data[i] >= 0x80)
                return "a data byte with bit 7 set";

        return {};
    }

    // Declared ahead because Endpoint lists its open inputs by pointer, while the class itself
    // needs the complete Endpoint.
    class SimInputDevice;

    // The state of one device, independent of how often it is opened. Recorded messages and the
    // listener live here, so they survive closing and reopening the port.
    struct SimMidiDevices::Endpoint
    {
        explicit Endpoint (const juce::String& n) : name (n) {}

        std::mutex mutex;
        juce::String name;                  // guarded by the device set's mutex
        bool present = true;                // guarded by mutex
        std::vector<juce::MidiMessage> received;
        std::function<void (const juce::MidiMessage&)> listener;
        // Not owned: an input enters itself when constructed and leaves when destroyed, both under
        // mutex, so a pointer found here under that lock is valid.
        std::vector<SimInputDevice*> openInputs;
        bool malformedAllowed = false;      // guarded by mutex
    };

    namespace
    {
        // An opened output. Several may share one endpoint, and their messages then land in the
        // same record.
        class SimOutputDevice final : public KvMidiOutputDevice
        {
        public:
            SimOutputDevice (std::shared_ptr<SimMidiDevices::Endpoint> endpoint, const juce::String& name)
                : endpoint_ (std::move (endpoint)), name_ (name)
            {
            }

            void sendMessageNow (const juce::MidiMessage& message) override
            {
                std::function<void (const juce::MidiMessage&)> listener;
                bool malformedAllowed = false;

                {
                    const std::lock_guard<std::mutex> lock (endpoint_->mutex);

                    // After removal a send is dropped without an error: it is neither recorded,
                    // checked nor passed on.
                    if (! endpoint_->present)
                        return;

                    endpoint_->received.push_back (message);
                    // Copied so that the listener runs without the lock and may itself call sentTo
                    // or clearSent, which take the same mutex. The message is recorded by then, so
                    // the listener finds it in sentTo.
                    listener = endpoint_->listener;
                    malformedAllowed = endpoint_->malformedAllowed;
                }

                // The failure is not fatal to the test: the listener still gets the malformed
                // message.
                if (! malformedAllowed)
                    if (const auto fault = midiWireFault (message); fault.isNotEmpty())
                        ADD_FAILURE() << "the device on output \"" << name_ << "\" got " << fault << ": " << hexOf (message);

                if (listener)
                    listener (message);
            }

        private:
            std::shared_ptr<SimMidiDevices::Endpoint> endpoint_;
            const juce::String name_;   // as opened; a later rename does not reach the failure text
        };
    }

    // An opened input, silent until start(). Locks are taken in the order endpoint mutex, then
    // callbackMutex_; start() and stop() take only the second.
    class SimInputDevice final : public KvMidiInputDevice
    {
    public:
        SimInputDevice (std::shared_ptr<SimMidiDevices::Endpoint> endpoint, KvMidiInputCallback& callback)
            : endpoint_ (std::move (endpoint)), callback_ (callback)
        {
            const std::lock_guard<std::mutex> lock (endpoint_->mutex);
            endpoint_->openInputs.push_back (this);
        }

        ~SimInputDevice() override
        {
            // Waits for a delivery in progress on this endpoint, so the object does not vanish
            // under inject. For the same reason the program's callback must not destroy the input
            // it is being called for.
            const std::lock_guard<std::mutex> lock (endpoint_->mutex);
            auto& list = endpoint_->openInputs;
            list.erase (std::remove (list.begin(), list.end(), this), list.end());
        }

        void start() override
        {
            const std::lock_guard<std::mutex> lock (callbackMutex_);
            started_ = true;
        }

        void stop() override
        {
            // Since deliver holds this mutex during the callback, no callback is running once
            // stop() returns. Calling stop() from inside the callback would lock the same mutex
            // twice.
            const std::lock_guard<std::mutex> lock (callbackMutex_);
            started_ = false;
        }

        /** Called with the endpoint's mutex held, so the device cannot be destroyed meanwhile. */
        bool deliver (const juce::MidiMessage& message)
        {
            const std::lock_guard<std::mutex> lock (callbackMutex_);

            // Messages that arrive before start() or after stop() are lost, not queued.
            if (! started_)
                return false;

            callback_.handleIncomingMidiMessage (this, message);
            return true;
        }

    private:
        std::shared_ptr<SimMidiDevices::Endpoint> endpoint_;
        KvMidiInputCallback& callback_;
        std::mutex callbackMutex_;
        bool started_ = false;
    };

    //==============================================================================
    SimMidiDevices::SimMidiDevices()    { KvMidiDeviceSystem::install (this); }
    SimMidiDevices::~SimMidiDevices()   { KvMidiDeviceSystem::install (nullptr); }

    // Every change of a list is announced, as the machine's device events are (a USB device
    // coming or going), so that the program's next look fetches the lists again.
    void SimMidiDevices::addOutput (const juce::String& name, int position)   { add (outputs_, name, position); KvMidiDeviceSystem::listsChanged(); }
    void SimMidiDevices::addInput (const juce::String& name, int position)    { add (inputs_, name, position); KvMidiDeviceSystem::listsChanged(); }
    bool SimMidiDevices::removeOutput (const juce::String& name)              { return announced (remove (outputs_, name)); }
    bool SimMidiDevices::removeInput (const juce::String& name)               { return announced (remove (inputs_, name)); }

    bool SimMidiDevices::renameOutput (const juce::String& name, const juce::String& newName)  { return announced (rename (outputs_, name, newName)); }
    bool SimMidiDevices::renameInput (const juce::String& name, const juce::String& newName)   { return announced (rename (inputs_, name, newName)); }
    bool SimMidiDevices::moveOutput (const juce::String& name, int newPosition)                { return announced (move (outputs_, name, newPosition)); }
    bool SimMidiDevices::moveInput (const juce::String& name, int newPosition)                 { return announced (move (inputs_, name, newPosition)); }

    // The change has been made and mutex_ released before this runs, so whoever reacts to the
    // notice can fetch the lists. A change that found no device announces nothing.
    bool SimMidiDevices::announced (bool changed)
    {
        if (changed)
            KvMidiDeviceSystem::listsChanged();

        return changed;
    }

    void SimMidiDevices::add (EndpointList& list, const juce::String& name, int position)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        auto endpoint = std::make_shared<Endpoint> (name);

        // The upper bound is one past the last index: with two devices, 0 to 2 insert and anything
        // else, such as -1, appends.
        if (juce::isPositiveAndBelow (position, static_cast<int> (list.size()) + 1))
            list.insert (list.begin() + position, std::move (endpoint));
        else
            list.push_back (std::move (endpoint));
    }

    // Takes out the first device of that name; a later one with the same name stays. The two
    // mutexes are taken one after the other, never nested.
    bool SimMidiDevices::remove (EndpointList& list, const juce::String& name)
    {
        std::shared_ptr<Endpoint> endpoint;

        {
            const std::lock_guard<std::mutex> lock (mutex_);
            auto it = std::find_if (list.begin(), list.end(), [&] (auto& e) { return e->name == name; });

            if (it == list.end())
                return false;

            // Keeps the endpoint alive after the list lets go of it, as no open device may be
            // holding it.
            endpoint = *it;
            list.erase (it);
        }

        const std::lock_guard<std::mutex> lock (endpoint->mutex);
        endpoint->present = false;
        return true;
    }

    bool SimMidiDevices::rename (EndpointList& list, const juce::String& name, const juce::String& newName)
    {
        const std::lock_guard<std::mutex> lock (mutex_);

        for (auto& e : list)
        {
            if (e->name == name)
            {
                // Only the name changes: open devices, the record and the listener stay with the
                // endpoint. Open counts and fault knobs are kept by name and do not follow.
                e->name = newName;
                return true;
            }
        }

        return false;
    }

    bool SimMidiDevices::move (EndpointList& list, const juce::String& name, int newPosition)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        auto it = std::find_if (list.begin(), list.end(), [&] (auto& e) { return e->name == name; });

        // No extra place at the end here, unlike add: the list keeps its size, so the last valid
        // position is size - 1.
        if (it == list.end() || ! juce::isPositiveAndBelow (newPosition, static_cast<int> (list.size())))
            return false;

        auto endpoint = *it;
        // The new position counts in the list without the device: moving A to 2 in A, B, C gives
        // B, C, A.
        list.erase (it);
        list.insert (list.begin() + newPosition, std::move (endpoint));
        return true;
    }

    // The result shares ownership, so it stays usable after the lock is released even if the
    // device is removed meanwhile.
    std::shared_ptr<SimMidiDevices::Endpoint> SimMidiDevices::find (const EndpointList& list, const juce::String& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);

        for (auto& e : list)
            if (e->name == name)
                return e;

        return {};
    }

    juce::StringArray SimMidiDevices::namesOf (const EndpointList& list) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        juce::StringArray names;

        for (auto& e : list)
            names.add (e->name);

        return names;
    }

    // Looks the device up by its present name, so after a rename the old name gives an empty
    // result, as does a removed device.
    std::vector<juce::MidiMessage> SimMidiDevices::sentTo (const juce::String& outputName) const
    {
        if (auto endpoint = find (outputs_, outputName))
        {
            const std::lock_guard<std::mutex> lock (endpoint->mutex);
            return endpoint->received;
        }

        return {};
    }

    void SimMidiDevices::clearSent (const juce::String& outputName)
    {
        if (auto endpoint = find (outputs_, outputName))
        {
            const std::lock_guard<std::mutex> lock (endpoint->mutex);
            endpoint->received.clear();
        }
    }

    // An unknown name is ignored, so the output has to be added first. A send that has already
    // copied the old listener may still call it after this returns.
    void SimMidiDevices::setOutputListener (const juce::String& outputName, std::function<void (const juce::MidiMessage&)> listener)
    {
        if (auto endpoint = find (outputs_, outputName))
        {
            const std::lock_guard<std::mutex> lock (endpoint->mutex);
            endpoint->listener = std::move (listener);
        }
    }

    // The endpoint stays locked during the callbacks, so a callback must not inject into the same
    // input again.
    bool SimMidiDevices::inject (const juce::String& inputName, const juce::MidiMessage& message)
    {
        auto endpoint = find (inputs_, inputName);

        if (endpoint == nullptr)
            return false;

        const std::lock_guard<std::mutex> lock (endpoint->mutex);
        bool delivered = false;

        // The device may have been removed between find and the lock.
        if (endpoint->present)
            for (auto* device : endpoint->openInputs)
                delivered = device->deliver (message) || delivered;

        return delivered;
    }

    int SimMidiDevices::injectFromThread (const juce::String& inputName, const std::vector<juce::MidiMessage>& messages)
    {
        int delivered = 0;

        // The messages go out in order on a single thread. The caller is blocked meanwhile, so a
        // callback that waits for the calling thread would never finish.
        std::thread midiThread ([&]
        {
            for (auto& message : messages)
                if (inject (inputName, message))
                    ++delivered;
        });

        // After the join only this thread touches the counter, so a plain int is enough. It counts
        // messages, not receiving inputs.
        midiThread.join();
        return delivered;
    }

    void SimMidiDevices::allowMalformedOn (const juce::String& outputName)
    {
        if (auto endpoint = find (outputs_, outputName))
        {
            const std::lock_guard<std::mutex> lock (endpoint->mutex);
            endpoint->malformedAllowed = true;
        }
    }

    // There is one slot for outputs and inputs together: a second call replaces the first, and an
    // empty name disarms it.
    void SimMidiDevices::throwOnNextOpen (const juce::String& name, int code, const juce::String& text)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        throwingOpen_ = name;
        throwCode_ = code;
        throwText_ = text;
    }

    void SimMidiDevices::setOpenFails (const juce::String& name, bool fails)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // Removed first in either case, so repeated calls leave no duplicates.
        failingOpens_.removeString (name);

        if (fails)
            failingOpens_.add (name);
    }

    int SimMidiDevices::openCount (const juce::String& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // A name that was never opened gives 0, the map's default value.
        return openCounts_[name];
    }

    void SimMidiDevices::setAccessHook (std::function<void()> hook)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        accessHook_ = std::move (hook);
    }

    void SimMidiDevices::callAccessHook() const
    {
        std::function<void()> hook;

        {
            const std::lock_guard<std::mutex> lock (mutex_);
            // Copied so that the hook runs without mutex_ and may add, remove or rename devices,
            // which lock it.
            hook = accessHook_;
        }

        if (hook)
            hook();
    }

    // The names are read after the hook, so a change it makes to the lists already shows in this
    // fetch.
    juce::StringArray SimMidiDevices::getOutputNames()   { ++listFetches_; callAccessHook(); return namesOf (outputs_); }
    juce::StringArray SimMidiDevices::getInputNames()    { ++listFetches_; callAccessHook(); return namesOf (inputs_); }

    std::shared_ptr<SimMidiDevices::Endpoint> SimMidiDevices::open (const EndpointList& list, int index)
    {
        // Must come before the lock, which the hook may need. The index is then applied to the
        // list as the hook left it.
        callAccessHook();
        const std::lock_guard<std::mutex> lock (mutex_);

        if (! juce::isPositiveAndBelow (index, static_cast<int> (list.size())))
            return {};

        auto endpoint = list[static_cast<size_t> (index)];

        if (throwingOpen_.isNotEmpty() && throwingOpen_ == endpoint->name)
        {
            // Disarmed before throwing, so the next open of this name goes through. A throw takes
            // precedence over setOpenFails.
            throwingOpen_.clear();
            throw KvException (throwCode_, throwText_);
        }

        if (failingOpens_.contains (endpoint->name))
            return {};

        // Reached only by successful opens: a bad index, a throw or a refused open is not counted.
        openCounts_.set (endpoint->name, openCounts_[endpoint->name] + 1);
        return endpoint;
    }

    std::unique_ptr<KvMidiOutputDevice> SimMidiDevices::openOutput (int index)
    {
        if (auto endpoint = open (outputs_, index))
        {
            juce::String name;

            {
                // open() has released mutex_ by now, and the name may change under a rename, so
                // reading it needs the lock again.
                const std::lock_guard<std::mutex> lock (mutex_);
                name = endpoint->name;
            }

            return std::make_unique<SimOutputDevice> (endpoint, name);
        }

        return {};
    }

    std::unique_ptr<KvMidiInputDevice> SimMidiDevices::openInput (int index, KvMidiInputCallback& callback)
    {
        if (auto endpoint = open (inputs_, index))
            return std::make_unique<SimInputDevice> (endpoint, callback);

        return {};
    }
}
