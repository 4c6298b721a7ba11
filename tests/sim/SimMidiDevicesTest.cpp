/*
 * Checks what counts as well-formed MIDI at two levels: first midiWireFault() alone on raw byte
 * sequences, then a real send through a simulated output. The second part shows that a malformed
 * message fails the running test at the send, unless that output was told to allow it.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "link/KvMidi.h"
#include "sim/SimMidiDevices.h"
#include "support/RecordingHost.h"

using kvsim::Bytes;

TEST (SimMidiDevices, OnlyWellFormedMidiPassesTheWire)
{
    const struct { Bytes bytes; const char* fault; } cases[] = {
        { { 0xB7, 31, 60 },                 "" },
        { { 0xC0, 5 },                      "" },
        { { 0xFE },                         "" },
        { { 0xF0, 0x7E, 0, 6, 1, 0xF7 },    "" },
        { { 0xB7, 31, 0xC8 },               "a data byte with bit 7 set" },    // a value of 200 on the wire
        { { 0xB7, 31 },                     "a length that does not fit its status" },
        { { 0xC0, 5, 6 },                   "a length that does not fit its status" },
        { { 0xF0, 0x7E, 0, 6, 1 },          "a system-exclusive message without its end" },
        { { 0xF0, 0x7E, 0x90, 0xF7 },       "a byte with bit 7 set inside a system-exclusive message" },
        { { 0xF4 },                         "an undefined status" },
        { { 0xF7 },                         "an undefined status" },
        { { 0x3C },                         "no status byte" },
    };

    for (const auto& c : cases)
    {
        const auto message = kvsim::messageOf (c.bytes);
        // The hex dump identifies the failing case, since the whole table reports from this one
        // line.
        EXPECT_EQ (kvsim::midiWireFault (message), c.fault) << kvsim::hexOf (message);
    }
}

TEST (SimMidiDevices, AMalformedMessageFailsTheTestWhereItIsSentUnlessExpected)
{
    kvsim::SimMidiDevices devices;
    kvtest::RecordingHost host;
    devices.addOutput ("Synth");
    KvMidiOut out ("Synth", &host);
    ASSERT_TRUE (out.open());

    const auto valueOf200 = juce::MidiMessage (0xB7, 31, 200);
    // Passes only if the send itself raises exactly one nonfatal failure containing this text. B7
    // 1F C8 is controller 31 on channel 8 with value 200.
    EXPECT_NONFATAL_FAILURE (out.getOutput()->sendMessageNow (valueOf200), "output \"Synth\" got a data byte with bit 7 set: B7 1F C8");

    devices.allowMalformedOn ("Synth");
    out.getOutput()->sendMessageNow (valueOf200);
    // Counts the send that failed as well as the allowed one.
    EXPECT_EQ (devices.sentTo ("Synth").size(), 2u) << "recorded either way";
}
