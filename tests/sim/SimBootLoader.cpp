/*
 * Plays the device side of a firmware update, answering SysEx messages as a boot loader would and
 * collecting the image. In paged mode an init announces the size, data pages of alternating parity
 * follow, and an end closes the transfer. In whole image mode an enter command arms the loader and
 * a single message carries everything. Callers ask isFor first, then pass the message to take,
 * which returns the replies, a fault text if the sender broke the protocol, and whether the
 * transfer ended. Both modes fill stored_ and announced_, which complete() compares.
 */
#include "sim/SimBootLoader.h"

#include "link/KvHardwareIds.h"

namespace kvsim
{
    namespace
    {
        // The boot loaders' command bytes, as the devices know them.
        constexpr int kEnterBootloader = 0x50, kImage = 0x51, kInit = 0x54, kInitAck = 0x55;
        // The lowest bit of the data and data acknowledge commands is the page parity, so 0x5c and
        // 0x5d give 0 and 1, and 0x5a becomes 0x5b for an odd page. Renumbering them would break
        // take and pageAck.
        constexpr int kEnd = 0x56, kEndAck = 0x57, kDataAck0 = 0x5a, kData0 = 0x5c, kData1 = 0x5d;

        constexpr int kPageSizes[] { 16, 32, 64, 128, 128, 512, 1024, 2048, 4096 };
        constexpr size_t kHeaderSize = 6;       // F0, maker, device, command
        constexpr size_t kLongMessageSize = 25;

        // The span points into the message's own bytes, so it must not outlive the message.
        firmwareWire::ByteSpan rawOf (const juce::MidiMessage& message)
        {
            return { message.getRawData(), static_cast<size_t> (message.getRawDataSize()) };
        }
    }

    SimBootLoader::SimBootLoader (const Config& config)
        : config_ (config)
    {
    }

    int SimBootLoader::pageSize() const
    {
        // The 9 must match the number of entries in kPageSizes. Any other code gives 0, which
        // takePage turns into a fault before it would divide by it.
        return juce::isPositiveAndBelow (config_.pageSizeCode, 9) ? kPageSizes[config_.pageSizeCode] : 0;
    }

    bool SimBootLoader::complete() const noexcept
    {
        // An end alone is not enough: a transfer cut short has ended_ set but fewer bytes than
        // announced.
        return ended_ && announced_.has_value() && stored_.size() == *announced_;
    }

    // Clears the transfer only. The counters and the remaining numbers of messages to ignore,
    // refuse or take before hanging carry on.
    void SimBootLoader::reset()
    {
        stored_.clear();
        announced_.reset();
        armed_ = false;
        ended_ = false;
    }

    bool SimBootLoader::isFor (const juce::MidiMessage& message) const
    {
        const auto raw = rawOf (message);

        // The smallest message is the six header bytes and the closing F7. The length is tested
        // before the maker and device bytes are read, and take relies on it too.
        if (! message.isSysEx() || raw.size() < kHeaderSize + 1
            || ! std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), raw.begin() + 1)
            || raw[4] != config_.deviceByte)
            return false;

        const int command = raw[5];

        if (config_.wholeImage)
            return command == kEnterBootloader || command == kImage;

        return command == kInit || command == kData0 || command == kData1 || command == kEnd;
    }

    SimBootLoader::Outcome SimBootLoader::take (const juce::MidiMessage& message)
    {
        // At 0 every further message goes unanswered. A start value of 2 handles two messages and
        // is silent from the third, while a negative value never hangs.
        if (messagesBeforeHanging_ == 0)
            return {};

        if (messagesBeforeHanging_ > 0)
            --messagesBeforeHanging_;

        const auto raw = rawOf (message);
        const int command = raw[5];
        // Drops the header and the closing F7, so a message of 10 bytes leaves a payload of 3.
        const auto payload = raw.subspan (kHeaderSize, raw.size() - kHeaderSize - 1);

        switch (command)
        {
            case kInit:
                // An ignored init gets no reply and leaves any earlier transfer as it was.
                if (initsToIgnore_ > 0)
                {
                    --initsToIgnore_;
                    ++initsIgnored_;
                    return {};
                }

                if (payload.size() != 3)
                    return { {}, "SX_INIT of " + juce::String (raw.size()) + " bytes", false };

                // An init is accepted at any time and starts over, discarding pages already
                // stored.
                announced_ = firmwareWire::threeByteNumber (payload);
                stored_.clear();
                ended_ = false;
                ++inits_;
                // Tells the sender the page size by its code, masked to 7 bits because SysEx data
                // bytes must have the top bit clear.
                return { { frame (kInitAck, { static_cast<std::uint8_t> (config_.pageSizeCode & 0x7f) }) }, {}, false };

            case kData0:
            case kData1:
                return takePage (command & 1, payload);

            case kEnd:
            {
                Outcome outcome;
                outcome.ended = true;
                // Set even when a fault is found, and the configured reply is still sent. The
                // fault text is for the caller, not for the sender.
                ended_ = true;

                if (! payload.empty())
                    outcome.fault = "SX_END with a payload";
                else if (announced_.has_value() && stored_.size() != *announced_)
                    outcome.fault = "SX_END after " + juce::String (stored_.size()) + " of " + juce::String (*announced_) + " bytes";

                switch (config_.endReply)
                {
                    case EndReply::endAck:          outcome.replies.push_back (frame (kEndAck)); break;
                    case EndReply::endAckWithByte:  outcome.replies.push_back (frame (kEndAck, { 0x00 })); break;
                    // A frame has 7 bytes besides its data, so 18 zeros make a message of 25.
                    case EndReply::longMessage:     outcome.replies.push_back (frame (0x20, std::vector<std::uint8_t> (kLongMessageSize - 7, 0))); break;
                    case EndReply::none:            break;
                }

                return outcome;
            }

            case kEnterBootloader:
                armed_ = true;
                return { {}, payload.empty() ? juce::String() : "SX_ENTER_BOOTLOADER with a payload", false };

            case kImage:
                return takeImage (payload);

            default:
                return { {}, "command " + juce::String::toHexString (command), false };
        }
    }

    // Each acknowledgement carries the parity of the page wanted next. A stored page therefore
    // flips it, while a bad or refused one repeats the current parity, which asks for that page
    // again.
    SimBootLoader::Outcome SimBootLoader::takePage (int parity, firmwareWire::ByteSpan payload)
    {
        const auto size = static_cast<size_t> (pageSize());

        if (! announced_.has_value() || size == 0)
            return { {}, "a page before SX_INIT", false };

        // Works because every page but the last is full. With pages of 128 bytes and 256 stored,
        // page 2 is next and its parity is 0.
        const auto page = static_cast<int> (stored_.size() / size);
        const auto wanted = page & 1;
        const auto pageName = "page " + juce::String (page) + ": ";

        // The page before: its acceptance did not arrive, so it is accepted again, and kept once.
        if (parity != wanted)
        {
            // Before page 0 there is nothing that could be repeated, so an odd parity here is an
            // error by the sender.
            if (page == 0)
                return { { pageAck (wanted) }, "an odd page first", false };

            ++pagesRepeated_;
            return { { pageAck (wanted) }, {}, false };
        }

        if (payload.size() < 3)
            return { { pageAck (wanted) }, pageName + "no CRC", false };

        const auto bytes = firmwareWire::unpack (payload.subspan (3));
        // The last page may be short: of 300 bytes in pages of 128, the third must hold 44. Since
        // no page may exceed what is left, the subtraction cannot go below zero.
        const auto expected = std::min (size, *announced_ - stored_.size());

        if (! bytes.has_value())
            return { { pageAck (wanted) }, pageName + "not packed 7 into 8", false };

        if (bytes->size() != expected)
            return { { pageAck (wanted) }, pageName + juce::String (bytes->size()) + " bytes, not " + juce::String (expected), false };

        // The CRC covers the unpacked bytes, not the 7-bit form in which they travel.
        if (firmwareWire::crc16 (*bytes) != firmwareWire::threeByteNumber (payload.first (3)))
            return { { pageAck (wanted) }, pageName + "CRC does not match", false };

        // Comes after all checks, so only a good page uses up a refusal. It is not stored and no
        // fault is reported, and the sender has to send it again.
        if (pagesToRefuse_ > 0)
        {
            --pagesToRefuse_;
            ++pagesRefused_;
            return { { pageAck (wanted) }, {}, false };
        }

        stored_.insert (stored_.end(), bytes->begin(), bytes->end());
        ++pagesTaken_;
        return { { pageAck ((page + 1) & 1) }, {}, false };
    }

    // The payload is a three byte count, the groups and a two byte sum. Nothing is stored until
    // all checks pass, and neither success nor failure sends a reply.
    SimBootLoader::Outcome SimBootLoader::takeImage (firmwareWire::ByteSpan payload)
    {
        if (! armed_)
            return { {}, "SX_IMAGE before SX_ENTER_BOOTLOADER", false };

        if (payload.size() < 5)
            return { {}, "SX_IMAGE without groups", false };

        const auto count = firmwareWire::threeByteNumber (payload.first (3));
        const auto groups = payload.subspan (3, payload.size() - 5);

        if (groups.size() != count)
            return { {}, "SX_IMAGE announces " + juce::String (count) + " groups and carries " + juce::String (groups.size()), false };

        std::uint32_t sum = 0;

        for (const auto g : groups)
            sum += g;

        // The sum travels as two 7-bit halves, high one first, so only its low 14 bits are
        // compared. A sum of 20000 is reduced to 3616 and sent as 28 and 32.
        const auto carried = (static_cast<std::uint32_t> (payload[payload.size() - 2]) << 7) | payload.back();

        if ((sum & 0x3fff) != carried)
            return { {}, "SX_IMAGE sum does not match", false };

        // Each group carries 7 bits, so 16 groups give 14 bytes. Multiplying before dividing keeps
        // counts that are not multiples of 8 from losing whole bytes.
        const auto image = firmwareWire::imageFromGroups (groups, count * 7 / 8);

        if (! image.has_value())
            return { {}, "SX_IMAGE groups do not decode", false };

        stored_ = *image;
        // No init announces a size in this mode, so the decoded size is used and complete() holds
        // at once.
        announced_ = image->size();
        ended_ = true;
        ++pagesTaken_;
        return { {}, {}, true };
    }

    juce::MidiMessage SimBootLoader::frame (int command, std::vector<std::uint8_t> data) const
    {
        std::vector<std::uint8_t> body (kKvManufacturerId.begin(), kKvManufacturerId.end());
        body.push_back (static_cast<std::uint8_t> (config_.deviceByte));
        body.push_back (static_cast<std::uint8_t> (command));
        body.insert (body.end(), data.begin(), data.end());
        // JUCE adds the F0 and F7 itself, so the body starts with the maker's id.
        return juce::MidiMessage::createSysExMessage (body.data(), static_cast<int> (body.size()));
    }

    juce::MidiMessage SimBootLoader::pageAck (int parity) const
    {
        return frame (kDataAck0 | parity);
    }
}
