#include "link/KvMidi.h"

#include <cstring>
#include <limits>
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
namespace
{
    constexpr int kEventHeaderBytes = static_cast<int> (sizeof (juce::int32) + sizeof (juce::uint16));

    // The most bytes one buffered event can hold.
    constexpr int kMaxEventBytes = std::numeric_limits<juce::uint16>::max();

    /** The bytes of a message that a MidiBuffer keeps: a system-exclusive message up to its end
        mark, another message its status's length, nothing without a status byte. */
    int eventLength (const juce::uint8* data, int numBytes) noexcept
    {
        if (numBytes <= 0 || data[0] < 0x80)
            return 0;

        if (data[0] == 0xf0 || data[0] == 0xf7)
        {
            for (int i = 1; i < numBytes; ++i)
                if (data[i] == 0xf7)
                    return i + 1;

            return numBytes;
        }

        if (data[0] == 0xff)
            return numBytes;

        return juce::jmin (numBytes, juce::MidiMessage::getMessageLengthFromFirstByte (data[0]));
    }

    /** Appends an event of MidiBuffer layout behind the destination's events when that is where
        addEvent would put it, without addEvent's search from the buffer's start: a full ring
        holds tens of thousands of events. */
    void appendEvent (juce::MidiBuffer& destination, bool appendsAtEnd, const juce::uint8* entry, int entryBytes)
    {
        if (appendsAtEnd)
            destination.data.addArray (entry, entryBytes);
        else
            destination.addEvent (entry + kEventHeaderBytes, entryBytes - kEventHeaderBytes, 0);
    }
}

KvMidiIn::KvMidiIn (const juce::String& name, NotificationHost* host)
    : KvMidiPort (name, host)
{
}

KvMidiIn::~KvMidiIn()
{
    // Destroying a port deletes its device without telling the host.
    if (input_ != nullptr)
        input_->stop();

    device_ = nullptr;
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

    // Not touched before a message is written: the pages stay unused until the device sends.
    if (ring_ == nullptr)
        ring_.malloc (static_cast<size_t> (fifo_.getTotalSize()));

    input_ = std::move (device);
    device_ = input_.get();
    index_ = position;
    input_->start();
    notifyHost (NotificationHost::eMidiInputOpened);
    return true;
}

void KvMidiIn::close()
{
    if (name_.isEmpty() || ! isOpen())
        return;

    // Once stopped no callback writes, so the ring can be emptied from its read end.
    input_->stop();
    device_ = nullptr;

    {
        const juce::SpinLock::ScopedLockType sl (readEnd_);
        fifo_.finishedRead (fifo_.getNumReady());
    }

    input_.reset();
    reportDrops();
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

bool KvMidiIn::isOpen() const noexcept
{
    return device_.load() != nullptr;
}

bool KvMidiIn::isOwnDevice (const KvMidiInputDevice* source) const noexcept
{
    return source != nullptr && source == device_.load();
}

KvMidiInputDevice* KvMidiIn::getDevice() const noexcept
{
    return device_.load();
}

template <typename Visit>
void KvMidiIn::forEachPendingEntry (Visit&& visit) const noexcept
{
    // visit (entry, entryBytes, readUpToHere) returns false to stop; readUpToHere counts the
    // padding passed over before the entry too.
    int start1, size1, start2, size2;
    fifo_.prepareToRead (fifo_.getNumReady(), start1, size1, start2, size2);

    const std::pair<int, int> blocks[] { { start1, size1 }, { start2, size2 } };
    int readBefore = 0;

    for (const auto& [start, size] : blocks)
    {
        for (int offset = 0; size - offset >= kEventHeaderBytes;)
        {
            const auto* entry = ring_.get() + start + offset;
            const auto numBytes = static_cast<int> (juce::readUnaligned<juce::uint16> (entry + sizeof (juce::int32)));

            if (numBytes == 0)
                break;   // padding up to the ring's end

            offset += kEventHeaderBytes + numBytes;

            if (! visit (entry, kEventHeaderBytes + numBytes, readBefore + offset))
                return;
        }

        readBefore += size;
    }
}

void KvMidiIn::takePending (juce::MidiBuffer& destination, int roomBytes)
{
    if (fifo_.getNumReady() == 0 || ! readEnd_.tryEnter())
        return;

    const auto appendsAtEnd = destination.isEmpty() || destination.getLastEventTime() <= 0;
    int read = 0;

    forEachPendingEntry ([&] (const juce::uint8* entry, int entryBytes, int readUpToHere)
    {
        if (read > 0 && destination.data.size() > roomBytes - entryBytes)
            return false;

        appendEvent (destination, appendsAtEnd, entry, entryBytes);
        read = readUpToHere;
        return true;
    });

    // Padding after the last entry read is left for the next reader, which passes over it.
    fifo_.finishedRead (read);
    readEnd_.exit();
}

bool KvMidiIn::writeEntry (const juce::uint8* data, int numBytes) noexcept
{
    const auto entryBytes = kEventHeaderBytes + numBytes;
    int start1, size1, start2, size2;
    fifo_.prepareToWrite (entryBytes, start1, size1, start2, size2);

    if (size1 + size2 < entryBytes)
        return false;

    auto padding = 0;

    if (size1 < entryBytes)
    {
        // An entry is never split: the room up to the ring's end becomes padding, marked by an
        // empty event where a header fits.
        padding = size1;
        fifo_.prepareToWrite (padding + entryBytes, start1, size1, start2, size2);

        if (size1 + size2 < padding + entryBytes)
            return false;

        if (padding >= kEventHeaderBytes)
            juce::writeUnaligned<juce::uint16> (ring_.get() + start1 + sizeof (juce::int32), 0);

        start1 = 0;
    }

    auto* entry = ring_.get() + start1;
    juce::writeUnaligned<juce::int32> (entry, 0);
    juce::writeUnaligned<juce::uint16> (entry + sizeof (juce::int32), static_cast<juce::uint16> (numBytes));
    std::memcpy (entry + kEventHeaderBytes, data, static_cast<size_t> (numBytes));
    fifo_.finishedWrite (padding + entryBytes);
    return true;
}

void KvMidiIn::handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message)
{
    if (source == nullptr || source != device_.load())
        return;

    const auto* data = message.getRawData();
    const auto numBytes = eventLength (data, message.getRawDataSize());

    if (numBytes == 0)
        return;

    if (numBytes > kMaxEventBytes || kEventHeaderBytes + numBytes > fifo_.getTotalSize() - 1)
    {
        logDrops (1);   // could never be buffered
        return;
    }

    // Taken, it would grow the owner's buffer on the block thread.
    if (kEventHeaderBytes + numBytes > takeRoom_.load())
    {
        logLongDrop();
        return;
    }

    if (writeEntry (data, numBytes))
        return;

    // Down to half the limit at once, so that a flood drops once per half-ring rather than once
    // per message; everything when the padding before a large entry still leaves no room.
    int dropped = 0;

    {
        const juce::SpinLock::ScopedLockType sl (readEnd_);
        dropped = dropOldestPending (juce::jmax (0, kMaxPendingBytes / 2 - (kEventHeaderBytes + numBytes)));

        if (! writeEntry (data, numBytes))
        {
            dropped += dropOldestPending (0);
            writeEntry (data, numBytes);
        }
    }

    logDrops (dropped);
}

int KvMidiIn::dropOldestPending (int keepAtMost) noexcept
{
    const auto ready = fifo_.getNumReady();
    int read = 0;
    int dropped = 0;

    forEachPendingEntry ([&] (const juce::uint8*, int, int readUpToHere)
    {
        if (ready - read <= keepAtMost)
            return false;

        read = readUpToHere;
        ++dropped;
        return true;
    });

    fifo_.finishedRead (read);

    // Emptied: from the ring's start, so that even an entry of nearly the whole ring fits.
    if (fifo_.getNumReady() == 0)
        fifo_.reset();

    return dropped;
}

void KvMidiIn::logDrops (int dropped)
{
    if (dropped <= 0)
        return;

    dropsToReport_ += dropped;
    triggerAsyncUpdate();
}

void KvMidiIn::logLongDrop()
{
    ++longDropsToReport_;
    triggerAsyncUpdate();
}

void KvMidiIn::handleAsyncUpdate()
{
    reportDrops();
}

void KvMidiIn::reportDrops()
{
    const auto dropped = dropsToReport_.exchange (0);
    const auto tooLong = longDropsToReport_.exchange (0);

    if (host_ == nullptr)
        return;

    if (dropped > 0)
        host_->addToComLog (name_ + ": " + juce::String (dropped) + " incoming messages dropped, the pending buffer was full");

    if (tooLong > 0)
        host_->addToComLog (name_ + ": " + juce::String (tooLong) + " incoming messages dropped, longer than the "
                            + juce::String (takeRoom_.load()) + " bytes taken at once");
}
