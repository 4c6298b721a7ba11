// Fuzz targets of the readers of what the devices send: identity replies, acknowledgements and
// the controller's patch records.

#include "FuzzTargets.h"
#include "PortMessages.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "link/DeviceSysEx.h"
#include "link/KvMessage.h"
#include "link/StompelSysEx.h"
#include "patch/Patch.h"

namespace
{
    using Bytes = std::span<const std::uint8_t>;

    // Built anew for each input, so that nothing a message may keep from one input's replies
    // reaches the next.
    std::vector<std::unique_ptr<KvMessage>> everyKindOfQueuedMessage()
    {
        const std::uint8_t number[] = { 0x01, 0x02 };

        std::vector<std::unique_ptr<KvMessage>> queued;
        queued.push_back (std::make_unique<KvStandardMessage> (juce::MidiMessage::noteOn (1, 60, static_cast<juce::uint8> (100)), nullptr));
        queued.push_back (SysControlMessage::create (0, 0));       // any value acknowledges
        queued.push_back (SysControlMessage::create (20, 5));
        queued.push_back (DevHiLoMessage::create (44, 1));
        queued.push_back (DevHiLoMessage::create (10, 3));
        queued.push_back (std::make_unique<KvSysexMessage> (*DeviceSysEx::message (eSysExLaterGeneration, 0x21, number), nullptr, 0x21));
        queued.push_back (std::make_unique<KvSysexMessage> (*DeviceSysEx::message (eSysExStompel, 0x10), nullptr, 0x11));
        queued.push_back (std::make_unique<KvSysexMessage> (*IdentityRequest::message (eSysExAllDevices), nullptr,
                                                            KvSysexMessage::kIdentityReplyAck));
        queued.push_back (std::make_unique<KvSysexMessage> (*IdentityRequest::message (eSysExReceiver), nullptr,
                                                            KvSysexMessage::kNoAck));
        return queued;
    }

    // A view, not a copy: the bytes belong to the message, so the span may be used only while that
    // message lives.
    Bytes rawBytes (const juce::MidiMessage& message)
    {
        return { message.getRawData(), static_cast<size_t> (message.getRawDataSize()) };
    }

    /** The foot controller's readers on one message: whatever they hand out lies inside the
        message and holds only data bytes. */
    void checkStompelReaders (const juce::MidiMessage& message)
    {
        const auto raw = rawBytes (message);
        const auto insideBody = [raw] (std::span<const std::uint8_t> part)
        {
            // The size test comes first because the end bound subtracts one from it. In a message
            // of 6 bytes a part may cover bytes 1 to 4. An empty part must point in there too; one
            // with a null pointer fails.
            return raw.size() >= 2 && part.data() >= raw.data() + 1
                && part.data() + part.size() <= raw.data() + raw.size() - 1
                && std::all_of (part.begin(), part.end(), [] (std::uint8_t b) { return b < 0x80; });
        };

        const auto body = StompelSysEx::body (message);
        // Finding no body is a fair answer; a body that is found must be all of it, 6 bytes for a
        // message of 8.
        KV_FUZZ_CHECK (! body || (insideBody (*body) && body->size() == raw.size() - 2), "the body lies between F0 and F7");

        if (const auto response = StompelSysEx::parseParameterResponse (message))
        {
            KV_FUZZ_CHECK (StompelSysEx::isFromStompel (message), "a parameter response comes from the foot controller");
            KV_FUZZ_CHECK (insideBody (response->data), "a response's data lies inside its message");

            for (const auto field : { response->group, response->index, response->sub })
                KV_FUZZ_CHECK (juce::isPositiveAndBelow (field, 128), "a response's address is data bytes");
        }

        // With F0 and F7 around them, 5 or 6 body bytes make a whole message of 7 or 8.
        if (StompelSysEx::isBootloaderReply (message))
            KV_FUZZ_CHECK (StompelSysEx::isFromStompel (message) && (body->size() == 5 || body->size() == 6),
                           "a boot-loader reply is a short frame of the foot controller");

        // The answer is dropped because either one is allowed; the call is here to run the reader
        // over the bytes.
        StompelSysEx::isDisplayText (message);
    }

    // No reply is the usual outcome for arbitrary bytes and passes; only a reply that was accepted
    // has its fields held to 0..127.
    void checkReply (const std::optional<IdentityReply>& reply)
    {
        if (! reply)
            return;

        for (const auto field : { reply->modelId, reply->softwareMajor, reply->softwareMinor,
                                  reply->hardwareMajor, reply->hardwareMinor })
            KV_FUZZ_CHECK (juce::isPositiveAndBelow (field, 128), "an identity reply's fields are data bytes");
    }
}

namespace kvfuzz
{
    // One pass with two pieces of state, the running status and the open system-exclusive message.
    // Each turn of the loop moves `i` forward by at least one byte, so it ends on any input.
    void forEachPortMessage (std::span<const std::uint8_t> bytes, const std::function<void (const juce::MidiMessage&)>& handle)
    {
        std::uint8_t runningStatus = 0;
        std::vector<std::uint8_t> sysex;
        bool inSysex = false;

        for (size_t i = 0; i < bytes.size();)
        {
            const auto byte = bytes[i];

            // Tested before all else, so that a real-time byte leaves both the open message and
            // the running status alone: F0 01 F8 02 F7 hands on F8, then F0 01 02 F7.
            // firmwareReply() relies on undefined ones such as F9 and FD passing too.
            if (byte >= 0xF8)
            {
                handle (juce::MidiMessage (byte));
                ++i;
                continue;
            }

            if (inSysex)
            {
                if (byte < 0x80 || byte == 0xF7)
                {
                    sysex.push_back (byte);
                    ++i;

                    if (byte == 0xF7)
                    {
                        // The only place a system-exclusive message is handed on; one still open
                        // when the input ends is dropped.
                        handle (juce::MidiMessage (sysex.data(), static_cast<int> (sysex.size())));
                        inSysex = false;
                    }

                    continue;
                }

                // `i` stays where it is, so the byte that cut the message is read below as a
                // status of its own: F0 01 90 3C 64 loses its first two bytes and still gives the
                // note-on.
                inSysex = false;    // cut short by another status byte
            }

            if (byte == 0xF7)   // an end without a start
            {
                runningStatus = 0;
                ++i;
                continue;
            }

            if (byte == 0xF0)
            {
                sysex.assign (1, byte);
                inSysex = true;
                // Data bytes after the closing F7 therefore have no status to run on and are
                // skipped until a new one comes.
                runningStatus = 0;
                ++i;
                continue;
            }

            auto status = byte;
            size_t first = i + 1;

            if (byte < 0x80)
            {
                // Zero can stand for "none" because a status that is kept is at least 0x80.
                if (runningStatus == 0)
                {
                    ++i;
                    continue;
                }

                // The byte in hand is already the first data byte: in 90 3C 64 3E 64 the second 3E
                // takes status 90 and gives a second note-on.
                status = runningStatus;
                first = i;
            }
            else
            {
                // Only channel messages, 80 to EF, may be repeated without their status; F1 to F6
                // cancel it.
                runningStatus = byte < 0xF0 ? byte : 0;
            }

            // F0 and F7, which have no fixed length, were dealt with above, so this is 0 to 2 and
            // fits `message` below.
            const auto dataBytes = static_cast<size_t> (juce::MidiMessage::getMessageLengthFromFirstByte (status) - 1);

            // The length is tested first, which keeps the iterators of all_of inside the input.
            if (first + dataBytes > bytes.size()
                || ! std::all_of (bytes.begin() + static_cast<std::ptrdiff_t> (first),
                                  bytes.begin() + static_cast<std::ptrdiff_t> (first + dataBytes),
                                  [] (std::uint8_t b) { return b < 0x80; }))
            {
                // Cut short: the message is dropped up to the next status byte.
                for (++i; i < bytes.size() && bytes[i] < 0x80; ++i) {}
                // `i` is now at a status byte or at the end; the running status is kept.
                continue;
            }

            std::uint8_t message[3] = { status, 0, 0 };
            std::copy_n (bytes.begin() + static_cast<std::ptrdiff_t> (first), dataBytes, message + 1);
            handle (juce::MidiMessage (message, static_cast<int> (dataBytes + 1)));
            // This moves on under running status as well, where `first` is `i`, since a channel
            // message has at least one data byte.
            i = first + dataBytes;
        }
    }

    int identityReply (const std::uint8_t* data, std::size_t size)
    {
        const Bytes bytes (data, size);
        // The raw input goes to the parser whole, with no framing by the port, so it also meets
        // lengths and bytes that no port would deliver.
        checkReply (IdentityReply::parse (bytes));

        forEachPortMessage (bytes, [] (const juce::MidiMessage& message)
        {
            const auto reply = IdentityReply::parse (message);
            checkReply (reply);
            KV_FUZZ_CHECK (reply == IdentityReply::parse (rawBytes (message)), "both readers of a reply agree");
        });

        return 0;
    }

    int stompelReply (const std::uint8_t* data, std::size_t size)
    {
        // As the port hands the messages on, and the whole input as one system-exclusive message,
        // which a reader must survive too.
        forEachPortMessage (Bytes (data, size), checkStompelReaders);

        // The cap of 1048576 bytes keeps the size within an int. Unlike the port's messages, this
        // one may lack its F7 or hold status bytes in the middle.
        if (size > 0 && data[0] == 0xF0)
            checkStompelReaders (juce::MidiMessage (data, static_cast<int> (std::min<std::size_t> (size, 1 << 20))));

        return 0;
    }

    int deviceReply (const std::uint8_t* data, std::size_t size)
    {
        // An empty input has no first byte to read, and `size - 1` below would wrap round.
        if (size == 0)
            return 0;

        // The value byte of the last parameter number the device sent, or none yet.
        const int lastHigh = data[0] < 0x80 ? data[0] : -1;
        const auto queued = everyKindOfQueuedMessage();

        forEachPortMessage (Bytes (data + 1, size - 1), [&] (const juce::MidiMessage& reply)
        {
            // Each reply meets the same nine objects, so a message is also tried after replies it
            // has already seen. The answers are not checked.
            for (const auto& message : queued)
            {
                message->fullAckMidiMessage (reply, lastHigh);
                message->isValidResponse (reply);
            }
        });

        return 0;
    }

    int patchRecord (const std::uint8_t* data, std::size_t size)
    {
        // The first two bytes choose the version, 150 to 405, and the receiver; the rest is the
        // port's stream.
        if (size < 2)
            return 0;

        // Firmware versions on both sides of the change of record layout.
        const int version = 150 + data[0];
        const bool viaLaterReceiver = (data[1] & 1) != 0;
        // One patch takes all the messages of an input, so later records are stored over earlier
        // ones.
        Patch patch;

        forEachPortMessage (Bytes (data + 2, size - 2), [&] (const juce::MidiMessage& message)
        {
            // Skips the leading F0; the min keeps subspan in range for an empty message. The F7
            // stays at the end, which does no harm as the comparisons below run for the record's
            // length only.
            const auto body = rawBytes (message).subspan (std::min<size_t> (1, rawBytes (message).size()));
            // The size alone decides: whatever the bytes say, a message of this size must be
            // stored, and any other refused.
            const auto fitsRecord = message.getRawDataSize() == Patch::kRecordMessageSize;

            KV_FUZZ_CHECK (patch.storeReceivedPatchRecord (message, version, viaLaterReceiver) == fitsRecord,
                           "only a whole record message is stored");

            if (fitsRecord)
            {
                const auto record = patch.getReceivedPatchRecord();
                KV_FUZZ_CHECK (std::equal (record.begin(), record.end(), body.begin()), "the stored record is the message's");
                KV_FUZZ_CHECK (patch.receivedRecordHasNewerLayout() == (version > Patch::kLastOlderLayoutVersion || viaLaterReceiver),
                               "the record's layout follows the firmware and the receiver");
            }

            // The same message is stored as a name record too, so one input tries both stores.
            KV_FUZZ_CHECK (patch.storeReceivedNameRecord (message) == fitsRecord, "only a whole record message is stored");

            if (fitsRecord)
            {
                const auto names = patch.getReceivedNameRecord();
                KV_FUZZ_CHECK (std::equal (names.begin(), names.end(), body.begin()), "the stored name record is the message's");
            }
        });

        return 0;
    }
}
