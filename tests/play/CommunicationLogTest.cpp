/*
 * Checks the text that a communication log and a system report produce. The log tests append
 * entries, directly or through the deferred calls meant for another thread, then read the log back
 * and compare its wording, order, limits and count of dropped entries. The report tests fill a set
 * of facts by hand, so the expected lines don't depend on the machine or the current time. Where
 * threads are involved, the writer is joined before the final counts are compared, since only then
 * are the totals fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "play/AppInfoReport.h"
#include "play/CommunicationLog.h"
#include "support/MessageLoop.h"

namespace
{
    AppInfoReport::Facts fixedFacts()
    {
        AppInfoReport::Facts facts;
        // juce::Time counts months from 0, so 11 is December.
        facts.now = juce::Time (2026, 11, 13, 13, 5);     // 13 Dec 2026, 1:05 pm local time
        facts.computerName = "studio";
        facts.cpuSpeedMHz = 2400;
        facts.cpuVendor = "GenuineCpu";
        facts.numCpus = 8;
        facts.operatingSystem = "Linux";
        facts.memoryMB = 16000;
        facts.patchCaches = 10;
        facts.controllerVersion = "2.82";
        facts.receiverVersion = "1.88";
        return facts;
    }

    // Each element is one hex digit, most significant first. The decimal value is padded to six
    // digits and split in two: 74565 becomes 074565, which gives the 074 and 565 of
    // "A-074-B-565-07".
    const AppInfoReport::SerialDigits kMode1 { 0, 0, 0, 1, 2, 3, 4, 5 };   // 0x00012345 = 74565
    // The first two pairs are character codes, 0x41 and 0x42. The last four digits are a number
    // written with at least two decimals, so 7 reads "07".
    const AppInfoReport::SerialDigits kMode2 { 4, 1, 4, 2, 0, 0, 0, 7 };   // 'A', 'B', 7
}

TEST (CommunicationLog, EntriesAreTimeStampedAndCopiedJoinedWithCrLf)
{
    // The manual clock makes the stamps exact: the first entry carries the starting value and the
    // second, 5 ms later, ends in 128 instead of 123.
    kvtest::ManualClock clock { 1'700'000'000'123 };
    CommunicationLog log;

    EXPECT_EQ (log.getText(), "") << "an empty log copies as empty text";

    log.add ("first");
    clock.advance (5);
    log.add ("two\nlines", true);
    log.add ("bare", false);

    EXPECT_EQ (log.getEntries(), juce::StringArray ({ "1700000000123: first", "1700000000128: two\nlines", "bare" }));
    EXPECT_EQ (log.getText(), "1700000000123: first\r\n1700000000128: two\nlines\r\nbare");
}

TEST (CommunicationLog, MidiIsWrittenAsLowercaseHexPairs)
{
    EXPECT_EQ (CommunicationLog::midiText (juce::MidiMessage (0xB7, 0x1F, 0x0A), "incoming <"), "incoming < b7 1f 0a");

    const juce::uint8 sysex[] { 0x00, 0x7f, 0x7f, 0x01, 0x11 };
    EXPECT_EQ (CommunicationLog::midiText (juce::MidiMessage::createSysExMessage (sysex, 5), "incoming <"),
               "incoming < f0 00 7f 7f 01 11 f7");
}

TEST (CommunicationLog, AChattyDeviceCannotGrowItBeyondItsLimit)
{
    // With room for three, five entries push out "0" and "1", hence the drop count of 2.
    CommunicationLog log (3);

    for (int i = 0; i < 5; ++i)
        log.add (juce::String (i), false);

    EXPECT_EQ (log.getEntries(), juce::StringArray ({ "2", "3", "4" })) << "the oldest go first";
    EXPECT_EQ (log.getNumDropped(), 2);
}

TEST (CommunicationLog, AnEntryIsCutToItsLimitAndTheLogKeepsWithinItsByteBudget)
{
    CommunicationLog log;
    const auto huge = juce::String::repeatedString ("0123456789", 30'000);      // 300 KB
    const juce::String small ("small");

    for (int i = 0; i < 2000; ++i)
        log.add (huge, false);

    log.add (small, false);

    const auto entries = log.getEntries();
    size_t bytes = 0;

    for (const auto& entry : entries)
        bytes += entry.getNumBytesAsUTF8();

    EXPECT_LE (bytes, CommunicationLog::kMaxBytes);
    EXPECT_GT (log.getNumDropped(), 0);
    // The lookup of the second newest entry below needs at least two, so the test stops here
    // otherwise.
    ASSERT_GE (entries.size(), 2);
    EXPECT_EQ (entries[entries.size() - 1], small) << "the newest are kept";

    const auto& cut = entries[entries.size() - 2];
    // The extra 64 characters leave room for the note at the end that tells how much was cut.
    EXPECT_LE (cut.length(), CommunicationLog::kMaxEntryLength + 64);
    EXPECT_TRUE (cut.startsWith (huge.substring (0, CommunicationLog::kMaxEntryLength)));
    EXPECT_TRUE (cut.endsWith ("[" + juce::String (huge.length() - CommunicationLog::kMaxEntryLength) + " characters cut]")) << cut.getLastCharacters (80);
}

TEST (CommunicationLog, TwoThreadsAppendWhileTheLogIsCopied)
{
    CommunicationLog log (1000);
    constexpr int perThread = 2000;

    std::thread blockThread ([&log] { for (int i = 0; i < perThread; ++i) log.add ("b" + juce::String (i), false); });

    for (int i = 0; i < perThread; ++i)
    {
        log.add ("m" + juce::String (i), false);

        if (i % 100 == 0)
        {
            EXPECT_LE (log.getEntries().size(), 1000);
        }
    }

    blockThread.join();
    EXPECT_EQ (log.size(), 1000);
    // Both threads together add 4000 entries and 1000 stay, so 3000 must be counted as dropped,
    // whichever way the threads interleave.
    EXPECT_EQ (log.getNumDropped(), 2 * perThread - 1000);
}

TEST (CommunicationLog, DeferredLinesArriveWholeAndInOrderAndWhatDidNotFitIsCounted)
{
    CommunicationLog log;
    constexpr int total = 20000;     // a few megabytes: the ring wraps many times, and may fill
    // The fixed width of 200 digits makes a torn or mixed line show up in the comparison, while
    // getIntValue() still reads the index back through the leading zeros.
    const auto lineOf = [] (int i) { return juce::String (i).paddedLeft ('0', 200); };

    std::atomic<bool> done { false };
    std::thread blockThread ([&]
    {
        const juce::MidiMessage note (0x90, 0x40, 0x7f);
        const juce::String prefix ("incoming <");

        for (int i = 0; i < total; ++i)
        {
            if (i % 2 == 0)
                log.addDeferred (lineOf (i), false);
            else
                log.addMidiDeferred (note, prefix, false);
        }

        done = true;
    });

    // Reading goes on while the writer runs. Lines that arrive after the last takePending() are
    // not fetched by another call here, so the total at the end holds only if getEntries() brings
    // them in too.
    while (! done)
        log.takePending();

    blockThread.join();

    int received = 0, dropped = 0, last = -1;

    for (const auto& entry : log.getEntries())
    {
        if (entry.endsWith (" log entries of other threads dropped: too many came between two reads"))
        {
            // The entry starts with its time stamp, which is a number as well. The count is
            // therefore read after the first ": ", where the stamp ends.
            dropped += entry.fromFirstOccurrenceOf (": ", false, false).getIntValue();
            continue;
        }

        ++received;

        // The MIDI lines are all alike and carry no index, so they are counted but can't take part
        // in the order check.
        if (entry == "incoming < 90 40 7f")
            continue;

        const auto i = entry.getIntValue();
        ASSERT_EQ (entry, lineOf (i));
        ASSERT_GT (i, last);
        last = i;
    }

    // Lines may be dropped when the ring is full, but not silently: each one is either received or
    // part of a reported count.
    EXPECT_EQ (received + dropped, total);
}

//==============================================================================
TEST (AppInfoReport, LinesInTheirOrderWithEveryDeviceKnown)
{
    auto facts = fixedFacts();
    facts.serialMode1 = kMode1;
    facts.serialMode2 = kMode2;
    facts.stompelVersion = "1.13";
    facts.stompelBootloader = std::make_pair (1, 4);
    facts.controllerRadioChannel = 4;
    facts.receiverRadioChannel = 5;

    EXPECT_EQ (AppInfoReport::lines (facts), juce::StringArray ({
        "Date/Time: 13 Dec 2026 1:05pm",
        "Computer name: studio",
        "Computer speed: 2400MHz",
        "Computer cpu vendor: GenuineCpu",
        "Computer num cpus: 8",
        "Computer os: Linux",
        "Computer memory: 16000MB",
        "Kelvarin Utility app version: 1.1.29",
        "App number of bits: 64",
        "Patch caches: 10",
        "Controller version: 2.82",
        "Receiver version: 1.88",
        "Serial Number: A-074-B-565-07",
        "Stompel version: 1.13",
        "Stompel Bootloader version: 1.4",
        "Controller Radio Channel: 4",
        "Receiver Radio Channel: 5" }));

    EXPECT_EQ (AppInfoReport::text (facts), AppInfoReport::lines (facts).joinIntoString ("\r\n"));
}

TEST (AppInfoReport, WhatIsNotKnownYetLeavesItsLineOutOrReadsMinusOne)
{
    auto facts = fixedFacts();
    auto lines = AppInfoReport::lines (facts);

    EXPECT_EQ (lines.size(), 14);
    EXPECT_EQ (lines.joinIntoString ("\n").indexOf ("Stompel"), -1);
    EXPECT_EQ (lines.joinIntoString ("\n").indexOf ("Serial"), -1);
    EXPECT_EQ (lines[12], "Controller Radio Channel: -1");
    EXPECT_EQ (lines[13], "Receiver Radio Channel: -1");

    facts.serialMode1 = kMode1;
    EXPECT_EQ (AppInfoReport::lines (facts).size(), 14) << "one serial number alone is not written";
}

TEST (AppInfoReport, SerialNumbers)
{
    const AppInfoReport::SerialDigits zeros {};
    AppInfoReport::SerialDigits unread = kMode1;
    // A single digit of -1 marks the number as not fully read, and that is enough to give no text
    // at all.
    unread[7] = -1;

    EXPECT_EQ (AppInfoReport::serialNumberText (kMode1, kMode2), "A-074-B-565-07");
    EXPECT_EQ (AppInfoReport::serialNumberText (zeros, kMode2), std::nullopt);
    EXPECT_EQ (AppInfoReport::serialNumberText (kMode1, zeros), std::nullopt);
    EXPECT_EQ (AppInfoReport::serialNumberText (unread, kMode2), std::nullopt);
    // 1 is padded to 000001 and split into 000 and 001; 0x5A is 'Z', 0x43 is 'C', and 0x00FF gives
    // 255, which needs no padding.
    EXPECT_EQ (AppInfoReport::serialNumberText ({ 0, 0, 0, 0, 0, 0, 0, 1 }, { 5, 10, 4, 3, 0, 0, 15, 15 }),
               "Z-000-C-001-255");
}

TEST (AppInfoReport, TheClockHasTwelveHoursAndTwoDigitMinutes)
{
    struct Case { int hours, minutes; const char* text; };
    const Case cases[] {
        { 0, 0, "1 Feb 2027 12:00am" },
        { 11, 9, "1 Feb 2027 11:09am" },
        { 12, 30, "1 Feb 2027 12:30pm" },
        { 23, 59, "1 Feb 2027 11:59pm" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (AppInfoReport::dateTimeText (juce::Time (2027, 1, 1, c.hours, c.minutes)), c.text);
}
