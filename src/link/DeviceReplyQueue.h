#pragma once

#include <array>
#include <atomic>
#include <optional>

#include <juce_audio_basics/juce_audio_basics.h>

#include "link/MidiBytes.h"

/** Carries the devices' replies from the thread that processes incoming MIDI to the message
    thread, where their readers run (the firmware engine's steps, the foot controller's replies).

    push() copies the message's bytes into a buffer allocated once, so it neither allocates nor
    waits on the message thread; it may be called from any thread but that one (writers are
    serialised by a spin lock that only writers take: the message thread keeps what it receives
    apart, so that the block thread never waits for it). pop() runs on the message thread alone.

    A message longer than kMaxMessageBytes travels as its first kMaxMessageBytes - 1 bytes and an
    F7: no reply the readers wait for is that long, and the stand-in is told apart from every one
    of them just as the original would be.
*/
class DeviceReplyQueue
{
public:
    static constexpr int kCapacityBytes = 16 * 1024;
    static constexpr int kMaxMessageBytes = 256;

    DeviceReplyQueue() = default;

    /** Which port a reply came in on. */
    enum class Port : std::uint8_t
    {
        receiver,           ///< the command channel's
        stompel             ///< the foot controller's
    };

    struct Reply
    {
        juce::MidiMessage message;
        Port port = Port::receiver;
    };

    /** False when the queue is full; the message is then lost. */
    bool push (MidiBytes message, Port port = Port::receiver) noexcept;

    /** The oldest message, or none. Message thread.

        Each reply is a message of its own: the framework's move assignment into a message that
        holds a long one loses that one's bytes, so nothing is ever assigned into a reused message. */
    std::optional<Reply> pop();

    /** Forgets everything queued. Message thread. */
    void clear() noexcept;

    /** Messages lost because the queue was full, since the last call. Any thread; its owner says
        them where it keeps its log. */
    int takeNumLost() noexcept                      { return lost_.exchange (0); }

private:
    static constexpr int kHeaderBytes = 3;     // size (two bytes) and port

    void write (const std::uint8_t* bytes, int count) noexcept;
    void read (std::uint8_t* bytes, int count) noexcept;

    juce::AbstractFifo fifo_ { kCapacityBytes };
    std::array<std::uint8_t, kCapacityBytes> buffer_ {};
    juce::SpinLock writerLock_;     // KvLockOrder.h: the firmware engine's reply queue
    std::atomic<int> lost_ { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceReplyQueue)
};
