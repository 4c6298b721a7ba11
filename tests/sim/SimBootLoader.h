#pragma once

#include <optional>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "sim/SimFirmwareWire.h"

namespace kvsim
{
    /** One device's boot loader as the program meets it, reduced to its protocol: it takes the
        download addressed to its device byte and answers as the hardware does.

        Page by page it takes SX_INIT (image length), SX_DATA_0 / SX_DATA_1 (CRC and packed
        page) and SX_END, and checks each page's parity, packing, CRC and length against the
        announced image. A page it takes is acknowledged with the parity of the page it wants
        next; a page it refuses (by the test's knob) or finds damaged is acknowledged with its
        own parity, which asks for it again; the page before the expected one (its acceptance
        was lost) is acknowledged again and not stored twice.

        A boot loader of the first-generation controller (`wholeImage`) takes SX_ENTER_BOOTLOADER
        and then the image in one SX_IMAGE, checks the group count and the sum, and answers
        nothing.

        Not thread-safe: its host guards it.
    */
    class SimBootLoader
    {
    public:
        enum class EndReply
        {
            endAck,             ///< SX_END_ACK, 7 bytes
            endAckWithByte,     ///< SX_END_ACK with one extra byte, 8 bytes
            longMessage,        ///< the 25-byte message of the Zevir- and USB-generation receivers
            none
        };

        struct Config
        {
            int deviceByte = 0;             ///< of the messages it takes, and of its replies
            int pageSizeCode = 3;           ///< answered to SX_INIT: 128-byte pages
            EndReply endReply = EndReply::endAck;
            bool wholeImage = false;        ///< the first-generation controller's single message
        };

        /** What the boot loader made of one message. */
        struct Outcome
        {
            std::vector<juce::MidiMessage> replies;
            juce::String fault;         ///< set when the program sent something wrong
            bool ended = false;         ///< the download is over: the device reboots
        };

        explicit SimBootLoader (const Config& config);

        /** Whether the message is addressed to this boot loader (its device byte and one of the
            commands it takes). */
        bool isFor (const juce::MidiMessage& message) const;

        /** Takes one message for which isFor() holds. */
        Outcome take (const juce::MidiMessage& message);

        //==============================================================================
        /** The next `count` pages that arrive intact are refused and asked for again. */
        void refuseNextPages (int count)                    { pagesToRefuse_ = count; }

        /** Takes and answers only the next `count` messages for it, then hangs: nothing more is
            taken or answered. -1 (the default): no end. */
        void hangAfter (int count)                          { messagesBeforeHanging_ = count; }

        /** The next `count` SX_INIT are lost while the boot loader erases its memory: neither
            taken nor answered. The one after them is acknowledged. */
        void ignoreNextInits (int count)                    { initsToIgnore_ = count; }

        void setPageSizeCode (int code)                     { config_.pageSizeCode = code; }
        void setEndReply (EndReply reply)                   { config_.endReply = reply; }
        int pageSize() const;

        //==============================================================================
        /** The image as stored so far. */
        const firmwareWire::Bytes& stored() const noexcept  { return stored_; }

        /** The length SX_INIT announced (the whole image's for SX_IMAGE). */
        std::optional<std::size_t> announcedLength() const noexcept { return announced_; }

        /** The whole announced image is stored and the download was ended. */
        bool complete() const noexcept;

        int pagesTaken() const noexcept                     { return pagesTaken_; }
        int pagesRefused() const noexcept                   { return pagesRefused_; }
        int pagesRepeated() const noexcept                  { return pagesRepeated_; }
        int initsTaken() const noexcept                     { return inits_; }
        int initsIgnored() const noexcept                   { return initsIgnored_; }

        /** Forgets the download (a reboot into the boot loader). */
        void reset();

        /** The acknowledgement that asks for a page of `parity` next, as this boot loader sends it;
            a test sends one itself for an answer that comes late or twice. */
        juce::MidiMessage pageAck (int parity) const;

    private:
        Outcome takePage (int parity, firmwareWire::ByteSpan payload);
        Outcome takeImage (firmwareWire::ByteSpan payload);
        juce::MidiMessage frame (int command, std::vector<std::uint8_t> data = {}) const;

        Config config_;
        firmwareWire::Bytes stored_;
        std::optional<std::size_t> announced_;
        bool armed_ = false;            // SX_ENTER_BOOTLOADER seen (whole-image loader)
        bool ended_ = false;
        int pagesToRefuse_ = 0;
        int messagesBeforeHanging_ = -1;
        int pagesTaken_ = 0;
        int pagesRefused_ = 0;
        int pagesRepeated_ = 0;
        int inits_ = 0;
        int initsToIgnore_ = 0;
        int initsIgnored_ = 0;
    };
}
