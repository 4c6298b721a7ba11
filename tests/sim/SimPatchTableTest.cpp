/*
 * Feeds SimPatchTable hand-made messages and tells two kinds of refusal apart: a message it does
 * not understand yields no value, while a write with a damaged checksum is understood and answered
 * with a failure. Neither kind may show up in the log of writes.
 */
#include <gtest/gtest.h>

#include "sim/SimPatchTable.h"

namespace
{
    using Table = kvsim::SimPatchTable;

    juce::MidiMessage framed (const juce::Array<std::uint8_t>& block)
    {
        return juce::MidiMessage::createSysExMessage (block.getRawDataPointer(), block.size());
    }

    juce::MidiMessage request (int number, std::uint8_t device = 1)   { return framed (PatchSysExMessage::requestBlock (device, number)); }
}

TEST (SimPatchTable, WhatTheControllerDoesNotTakeIsNotUnderstood)
{
    Table table;
    auto written = PatchSysExMessage::recordBlock (1, SX_PATCH_SEND, 5, table.data (5));
    auto tooLong = written;
    // One extra byte is enough, because the table accepts a write only at exactly kRecordSize
    // bytes.
    tooLong.insert (10, 0);

    const juce::MidiMessage cases[] {
        request (5, 4),                 // the other generation's device byte
        request (240),                  // no such record
        request (496),
        framed (tooLong),               // a written record of the wrong length
        framed (PatchSysExMessage::recordBlock (1, SX_PATCH_DATA, 5, table.data (5))),   // its own command
    };

    for (const auto& m : cases)
        EXPECT_FALSE (table.answer (m).has_value()) << m.getDescription();

    EXPECT_TRUE (table.requests().empty());
    EXPECT_TRUE (table.writes().empty());
}

TEST (SimPatchTable, AWrittenRecordWithAWrongChecksumIsAnsweredFailedAndNotStored)
{
    Table table;
    auto body = table.data (6);
    // Patch 6 starts with 6 * 7 = 42, so 99 makes the body differ and the comparison below can
    // detect a store.
    body[0] = 99;
    auto block = PatchSysExMessage::recordBlock (1, SX_PATCH_SEND, 6, body);
    // Changed before framing, since F7 would be the last byte afterwards.
    block.set (block.size() - 1, static_cast<std::uint8_t> (block.getLast() ^ 1));

    const auto replies = table.answer (framed (block));
    ASSERT_TRUE (replies.has_value());
    ASSERT_EQ (replies->size(), 1u);
    EXPECT_EQ (PatchSysExMessage::command (PatchSysExMessage::bytesOf (replies->front())), SX_CHECKSUM_FAILED);
    EXPECT_NE (table.data (6), body);
    EXPECT_TRUE (table.writes().empty());
}
