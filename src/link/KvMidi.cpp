#include "link/KvMidi.h"

#include <utility>

#include "base/KvException.h"
#include "base/KvLogger.h"

//==============================================================================
KvMidiPort::KvMidiPort (const juce::String& name, NotificationHost* host)
    : name_ (name)
{
    host_ = host;
}

int KvMidiPort::findPortIndex (const juce::StringArray& names, const juce::String& name)
{
    for (int i = 0; i < names.size(); ++i)
        if (names[i].equalsIgnoreCase (name))
            return i;

    return -1;
}

void KvMidiPort::notifyHost (NotificationHost::NotificationIds id)
{
    if (host_ != nullptr)
        host_->handleMidiPortNotification (this, id);
}

//==============================================================================
KvMidiOut::KvMidiOut (const juce::String& name, NotificationHost* host)
    : KvMidiPort (name, host)
{
}

bool KvMidiOut::open()
{
    if (output_ != nullptr)
        return true;

    try
    {
        auto& system = KvMidiDeviceSystem::current();
        const auto position = findPortIndex (system.getOutputNames(), name_);

        if (position < 0)
            return false;

        auto device = system.openOutput (position);

        if (device == nullptr)
            return false;

        output_ = std::move (device);
        index_ = position;
        notifyHost (NotificationHost::eMidiOutputOpened);
        return true;
    }
    catch (const KvException& e)
    {
        KvLogger::writeToLog (juce::String::formatted ("KvMidiOut::open() Exception err: %d:", e.getCode())
                              + e.getMessage());
    }

    return false;
}

void KvMidiOut::close()
{
    if (output_ == nullptr)
        return;

    output_.reset();
    index_ = -1;
    notifyHost (NotificationHost::eMidiOutputClosed);
}

bool KvMidiOut::closeRemovedDevice()
{
    if (output_ == nullptr)
        return false;

    return closeRemovedDevice (KvMidiDeviceSystem::current().getOutputNames());
}

bool KvMidiOut::isGoneOrMoved (const juce::StringArray& outputNames) const
{
    return output_ != nullptr && findPortIndex (outputNames, name_) != index_;
}

bool KvMidiOut::closeRemovedDevice (const juce::StringArray& outputNames)
{
    if (output_ == nullptr)
        return false;

    const auto position = findPortIndex (outputNames, name_);

    if (position < 0)
    {
        close();
        return true;
    }

    if (position == index_)
        return false;

    // The system's list changed order: the device is still there, under another index.
    close();
    return ! open();
}

//==============================================================================
KvMidiIn::KvMidiIn (const juce::String& name, NotificationHost* host)
    : KvMidiPort (name, host)
{
}

KvMidiIn::~KvMidiIn()
{
    // Destroying a port deletes its device without telling the host.
    std::unique_ptr<KvMidiInputDevice> device;

    {
        const juce::ScopedLock sl (pendingLock_);
        device = std::move (input_);
    }

    if (device != nullptr)
        device->stop();
}

bool KvMidiIn::open (const juce::String& name)
{
    if (isOpen())
        return true;

    if (name.isNotEmpty())
        name_ = name;

    auto& system = KvMidiDeviceSystem::current();
    const auto position = findPortIndex (system.getInputNames(), name_);

    if (position < 0)
        return false;

    auto device = system.openInput (position, *this);

    if (device == nullptr)
        return false;

    auto* opened = device.get();

    {
        const juce::ScopedLock sl (pendingLock_);
        input_ = std::move (device);
    }

    index_ = position;
    opened->start();
    notifyHost (NotificationHost::eMidiInputOpened);
    return true;
}

void KvMidiIn::close()
{
    if (name_.isEmpty() || ! isOpen())
        return;

    // Stopped and deleted outside the lock: a device waits for a callback in progress, which may
    // itself be waiting for pendingLock_. Only this thread replaces input_, so reading it is safe.
    input_->stop();

    std::unique_ptr<KvMidiInputDevice> device;
    int dropped = 0;

    {
        const juce::ScopedLock sl (pendingLock_);
        pending_.clear();
        pendingBytes_ = 0;
        dropped = std::exchange (droppedMessages_, 0);
        device = std::move (input_);
    }

    device.reset();
    logDrops (dropped);
    notifyHost (NotificationHost::eMidiInputClosed);
}

void KvMidiIn::closeRemovedDevice()
{
    if (! isOpen())
        return;

    const auto position = findPortIndex (KvMidiDeviceSystem::current().getInputNames(), name_);

    if (position < 0 || position != index_)
        close();
}

bool KvMidiIn::isOpen() const
{
    const juce::ScopedLock sl (pendingLock_);
    return input_ != nullptr;
}

bool KvMidiIn::isOwnDevice (const KvMidiInputDevice* source) const
{
    const juce::ScopedLock sl (pendingLock_);
    return source != nullptr && source == input_.get();
}

KvMidiInputDevice* KvMidiIn::getDevice() const
{
    const juce::ScopedLock sl (pendingLock_);
    return input_.get();
}

void KvMidiIn::takePending (juce::MidiBuffer& destination)
{
    int dropped = 0;

    {
        const juce::ScopedLock sl (pendingLock_);

        // Adding events one by one searches the destination from its start each time, which is
        // quadratic in a full buffer; an empty destination takes the whole buffer instead.
        if (destination.isEmpty())
            destination.swapWith (pending_);
        else
            destination.addEvents (pending_, 0, -1, 0);

        pending_.clear();
        pendingBytes_ = 0;
        dropped = std::exchange (droppedMessages_, 0);
    }

    logDrops (dropped);
}

void KvMidiIn::handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message)
{
    const juce::ScopedLock sl (pendingLock_);

    if (source == nullptr || source != input_.get())
        return;

    const auto size = message.getRawDataSize();

    if (pendingBytes_ + size > kMaxPendingBytes)
        dropOldestPending (size);

    pending_.addEvent (message, 0);
    pendingBytes_ += size;
}

void KvMidiIn::dropOldestPending (int incomingBytes)
{
    // Down to half the limit at once, so that a flood rebuilds the buffer once per half-buffer
    // rather than once per message.
    const auto keepAtMost = juce::jmax (0, kMaxPendingBytes / 2 - incomingBytes);
    auto remaining = pendingBytes_;
    juce::MidiBuffer kept;

    for (const auto metadata : pending_)
    {
        if (remaining > keepAtMost)
        {
            remaining -= metadata.numBytes;
            ++droppedMessages_;
            continue;
        }

        kept.addEvent (metadata.data, metadata.numBytes, 0);
    }

    pending_.swapWith (kept);
    pendingBytes_ = remaining;
}

void KvMidiIn::logDrops (int dropped)
{
    if (dropped > 0 && host_ != nullptr)
        host_->addToComLog (name_ + ": " + juce::String (dropped) + " incoming messages dropped, the pending buffer was full");
}
