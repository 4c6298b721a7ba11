/*
 * Plays a download into the simulated boot loader message by message and checks its
 * acknowledgements, faults and stored bytes. The first test damages page 1 in several ways and
 * then finishes the download, the second sends messages out of order, and the last sends a damaged
 * page through a MIDI output to a whole simulated peer. Blocks are built by FirmwareSysEx without
 * F0 and F7, and messageOf() turns them into messages.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "firmware/FirmwareSysEx.h"
#include "link/KvMidi.h"
#include "sim/SimBootLoader.h"
#include "sim/SimFirmwarePeer.h"
#include "support/RecordingHost.h"

namespace
{
    using Bytes = FirmwareSysEx::Bytes;
    namespace wire = kvsim::firmwareWire;

    // The block must hold a value, because it is dereferenced unchecked. createSysExMessage() adds
    // the F0 and F7.
    juce::MidiMessage messageOf (const std::optional<Bytes>& block)
    {
        return juce::MidiMessage::createSysExMessage (block->data(), static_cast<int> (block->size()));
    }

    /** The boot loader's answer to one message: its data-acknowledgement parity, or -1. */
    int ackParity (const kvsim::SimBootLoader::Outcome& outcome)
    {
        // No reply and several replies both give -1, so comparing with 0 or 1 also proves that
        // there was a single answer.
        if (outcome.replies.size() != 1)
            return -1;

        const auto parity = FirmwareSysEx::dataAckParity (FirmwareSysEx::bytesOf (outcome.replies[0]), 0);
        return parity.value_or (-1);
    }
}

TEST (SimBootLoader, TakesIntactPagesAndAsksAgainForDamagedOnes)
{
    const auto image = wire::syntheticImage (300);  // pages of 128, 128 and 44 bytes

    struct Case
    {
        const char* name;
        std::function<Bytes (Bytes)> damage;    // of page 1's block, between F0 and F7
        const char* fault;
    };

    // The packed page starts at offset 8. Its 128 bytes make 18 groups of 7 and a last one of 2,
    // which packs into a header and two bytes. Cutting 3 bytes therefore loses that group and
    // leaves 126, cutting 2 leaves its header alone, and 8 + 18 * 8 is the offset of that header.
    const Case cases[] {
        { "a CRC bit flipped", [] (Bytes b) { b[7] ^= 0x01; return b; }, "CRC does not match" },
        { "a data bit flipped", [] (Bytes b) { b[20] ^= 0x04; return b; }, "CRC does not match" },
        { "its last group lost", [] (Bytes b) { b.resize (b.size() - 3); return b; }, "126 bytes, not 128" },
        { "a group's header only", [] (Bytes b) { b.resize (b.size() - 2); return b; }, "not packed 7 into 8" },
        { "a header bit without its byte", [] (Bytes b) { b[8 + 18 * 8] |= 0x01; return b; }, "not packed 7 into 8" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new loader for each case keeps the stored pages and counters of one from reaching the
        // next.
        kvsim::SimBootLoader loader ({ 0 });

        const auto init = loader.take (messageOf (FirmwareSysEx::init (0, image.size())));
        ASSERT_EQ (init.replies.size(), 1u);
        EXPECT_EQ (FirmwareSysEx::initAckCode (FirmwareSysEx::bytesOf (init.replies[0]), 0), 3);

        EXPECT_EQ (ackParity (loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 0, 128)))), 1);

        const auto damaged = loader.take (messageOf (c.damage (*FirmwareSysEx::dataPage (0, image, 1, 128))));
        EXPECT_TRUE (damaged.fault.contains (c.fault)) << damaged.fault;
        EXPECT_EQ (ackParity (damaged), 1) << "asks for page 1 again";
        EXPECT_EQ (loader.stored().size(), 128u);

        // Sent again intact, it is taken; a page whose acceptance was lost is acknowledged again.
        EXPECT_EQ (ackParity (loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 1, 128)))), 0);
        // Page 1 is already stored and page 2 is expected, so the answer is parity 0 again,
        // without a fault.
        const auto repeated = loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 1, 128)));
        EXPECT_EQ (ackParity (repeated), 0);
        EXPECT_TRUE (repeated.fault.isEmpty());
        EXPECT_EQ (loader.pagesRepeated(), 1);

        EXPECT_EQ (ackParity (loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 2, 128)))), 1);
        const auto end = loader.take (messageOf (FirmwareSysEx::command (0, SX_END)));
        EXPECT_TRUE (end.ended && end.fault.isEmpty());
        EXPECT_TRUE (FirmwareSysEx::isEndAck (FirmwareSysEx::bytesOf (end.replies.at (0)), 0));
        EXPECT_EQ (loader.stored(), image);
        EXPECT_TRUE (loader.complete());
    }
}

TEST (SimBootLoader, NamesADownloadOutOfOrder)
{
    const auto image = wire::syntheticImage (300);
    kvsim::SimBootLoader loader ({ 0 });

    EXPECT_EQ (loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 0, 128))).fault, "a page before SX_INIT");

    loader.take (messageOf (FirmwareSysEx::init (0, image.size())));
    // Page 0 is still expected and there is no earlier page that this could repeat, so odd parity
    // is a fault.
    EXPECT_EQ (loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 1, 128))).fault, "an odd page first");

    loader.take (messageOf (FirmwareSysEx::dataPage (0, image, 0, 128)));
    EXPECT_EQ (loader.take (messageOf (FirmwareSysEx::command (0, SX_END))).fault, "SX_END after 128 of 300 bytes");
    EXPECT_FALSE (loader.complete());

    // Another device's download is not for it.
    EXPECT_FALSE (loader.isFor (messageOf (FirmwareSysEx::init (1, image.size()))));
    EXPECT_FALSE (loader.isFor (messageOf (FirmwareSysEx::command (0, SX_RESET_TO_BOOTLOADER))));
}

TEST (SimFirmwarePeer, ADamagedPageFailsTheTestWithWhatIsWrongUnlessAllowed)
{
    kvsim::SimMidiDevices devices;
    kvtest::RecordingHost host;
    kvsim::SimFirmwarePeer peer (devices);
    peer.plugIn();
    peer.startInBootLoader();

    KvMidiOut out (peer.controlPortName(), &host);
    ASSERT_TRUE (out.open());

    const auto image = wire::syntheticImage (300);
    auto damaged = *FirmwareSysEx::dataPage (0, image, 0, 128);
    damaged[7] ^= 0x01;

    out.getOutput()->sendMessageNow (messageOf (FirmwareSysEx::init (0, image.size())));
    // The macro sees failures raised on the calling thread, so this relies on the message being
    // handled inside sendMessageNow().
    EXPECT_NONFATAL_FAILURE (out.getOutput()->sendMessageNow (messageOf (damaged)), "page 0: CRC does not match");

    peer.allowUnexpected (true);
    out.getOutput()->sendMessageNow (messageOf (damaged));
    // The count includes the page sent before the allowance: allowing stops the failure, not the
    // recording.
    EXPECT_EQ (peer.unexpected().size(), 2u);
    EXPECT_TRUE (peer.bootLoader (0).stored().empty());
}
