/*
 * Checks the table of controller parameter numbers and the pure functions that convert values
 * between the system and the controller. The first tests pin the table's order, its lookups and
 * its columns. The later ones cover the conversions: eight-bit values split over two numbers,
 * string and value packed into one byte, joined version numbers, battery and status reports, the
 * settings readback and the serial number. The functions are called without an object and keep no
 * state between calls, so most tests are lists of inputs and results, chosen on both sides of a
 * limit.
 */
#include <gtest/gtest.h>

#include "link/SysControlParameterMap.h"

#include <set>
#include <vector>

using Map = SysControlParameterMap;

TEST (SysControlParameterMap, ControllerTableKeepsTheControllersOrderAndTexts)
{
    // The order is the controller's own, not numeric: 110 and 111 stand between 64 and 65. Code
    // that relies on a row's position depends on this, so sorting the table would fail here.
    const std::vector<int> expectedOrder { 4, 5, 6, 7, 8, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 60, 61, 62, 63, 64,
                                           110, 111, 65, 66, 67, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 82, 84, 86,
                                           87, 88, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104,
                                           105, 106, 107 };
    std::vector<int> numbers;

    for (const auto& row : KelvarinControllerCommands)
        numbers.push_back (row.number);

    EXPECT_EQ (numbers, expectedOrder);

    EXPECT_EQ (KelvarinControllerCommands.front().name, "INIT_MODE");
    EXPECT_EQ (KelvarinControllerCommands.front().description, "Controller mode. 0:simple, 1:hardware, 2:software");
    EXPECT_EQ (KelvarinControllerCommands[2].description, "");   // GUITAR_NAVIGATION has none
    // Row 22 is number 111: 4 to 8 fill rows 0 to 4, 40 to 50 rows 5 to 15, 60 to 64 rows 16 to
    // 20, and 110 takes row 21.
    EXPECT_EQ (KelvarinControllerCommands[22].name, "EDG_STRINGTUNE");
    EXPECT_EQ (KelvarinControllerCommands.back().name, "PTCCHKS_LSB");
}

TEST (SysControlParameterMap, LooksUpEveryNumberOnceAndNothingElse)
{
    std::set<int> seen;

    for (const auto& p : Map::parameters())
    {
        // `insert` reports false for a number already seen, which catches a duplicate row.
        // Comparing addresses then shows that `find` returns the table's own entry and not some
        // other row.
        EXPECT_TRUE (seen.insert (p.number).second) << p.number;
        EXPECT_EQ (Map::find (p.number), &p);
    }

    // Numbers from the gaps in the table and from outside its range. A failed lookup gives a null
    // pointer from `find` and an empty string from `nameOf`.
    for (const int number : { 0, 1, 2, 3, 9, 39, 51, 83, 89, 108, 109, 119, 127 })
    {
        EXPECT_EQ (Map::find (number), nullptr) << number;
        EXPECT_TRUE (Map::nameOf (number).isEmpty());
    }

    EXPECT_EQ (Map::nameOf (Map::COMM_DEVSTATUS), "COMM_DEVSTATUS");
    // The map holds more than the controller's table does: this entry can be looked up although
    // the controller's table does not list it.
    EXPECT_FALSE (Map::find (Map::COMM_DEVSTATUS)->inControllerTable);
    EXPECT_EQ (Map::nameOf (118), "EDP_STORE");
    EXPECT_EQ (Map::COMM_SERIALNO8, 99);
}

TEST (SysControlParameterMap, ColumnsMatchTheValueConventions)
{
    std::set<int> queries, soundLevel, eightBitLows;

    for (const auto& p : Map::parameters())
    {
        if (p.query)
            queries.insert (p.number);

        if (p.target == Map::eSelectedSound)
            soundLevel.insert (p.number);

        if (p.encoding == Map::eEightBitLow)
        {
            eightBitLows.insert (p.number);
            // An eight-bit value takes two neighbouring numbers, the low half on n and the high
            // half on n + 1, so a low entry without its partner would break the conversion. The
            // assertion stops the test before the null pointer could be used in the next line.
            ASSERT_NE (Map::find (p.number + 1), nullptr);
            EXPECT_EQ (Map::find (p.number + 1)->encoding, Map::eEightBitHigh);
        }
    }

    // The whole sets are compared, so a row that wrongly gains a flag fails just as one that loses
    // it.
    EXPECT_EQ (queries, (std::set<int> { 5, 7, 8, 66, 84, 86, 87, 88, 92, 93, 94, 95, 96, 97, 98, 99, 101, 102, 106, 107 }));
    EXPECT_EQ (soundLevel, (std::set<int> { 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50 }));
    EXPECT_EQ (eightBitLows, (std::set<int> { 45, 49, 61, 71, 73, 76 }));

    EXPECT_EQ (Map::find (Map::EDP_MODE)->taken, Map::eTakenWhenAcked);
    EXPECT_EQ (Map::find (Map::EDP_VOL2)->taken, Map::eTakenAlways);
    EXPECT_EQ (Map::find (Map::EDG_EXPCTL)->taken, Map::eTakenAlways);
    EXPECT_EQ (Map::find (Map::PTCCHKS_MSB)->taken, Map::eNotTaken);
    EXPECT_FALSE (Map::find (Map::VRSNUML)->sentBySystem);
    EXPECT_TRUE (Map::find (Map::VRSNUMH)->sentBySystem);
}

TEST (SysControlParameterMap, EightBitValuesGoOutOnTheRightNumber)
{
    // Values below 128 go out on the low number as they are; the others go out on the next number,
    // less 128. So 198 on 61 becomes 70 on 62. The value is first masked to eight bits: 0x1a0
    // becomes 0xa0, or 160, and leaves as 32 on 74.
    struct Case { int lowNumber, hardwareValue; Map::Pair expected; };

    for (const auto& c : { Case { 45, 0, { 45, 0 } },     Case { 45, 127, { 45, 127 } },
                           Case { 45, 128, { 46, 0 } },   Case { 45, 255, { 46, 127 } },
                           Case { 61, 198, { 62, 70 } },  Case { 76, 256, { 76, 0 } },   // masked to eight bits
                           Case { 73, 0x1a0, { 74, 32 } } })
        EXPECT_EQ (Map::eightBitPair (c.lowNumber, c.hardwareValue), c.expected) << c.lowNumber << " " << c.hardwareValue;

    // The way back: a value on the high number of a pair gets 128 added, so 3 becomes 131 and 70
    // becomes 198. On other numbers it is returned unchanged.
    EXPECT_EQ (Map::receivedEightBitValue (Map::EDP_VOL2, 3), 131);
    EXPECT_EQ (Map::receivedEightBitValue (Map::EDP_VOL1, 3), 3);
    EXPECT_EQ (Map::receivedEightBitValue (Map::EDG_TNBS2, 70), 198);
    EXPECT_EQ (Map::receivedEightBitValue (Map::EDG_MN_P, 5), 5);     // follows a pair but is not one
}

TEST (SysControlParameterMap, PacksAndUnpacksPerStringValues)
{
    // The string index fills the upper four bits. A sensitivity is stored less 1, so 8 on string 5
    // gives 0x57 and 16 still fits as 15. A tuning is stored plus 8, so -8 becomes 0 and 5 becomes
    // 13, or 0x5d.
    EXPECT_EQ (Map::sensitivityValue (5, 8), 0x57);
    EXPECT_EQ (Map::sensitivityValue (0, 8), 0x07);
    EXPECT_EQ (Map::sensitivityValue (2, 16), 0x2f);
    EXPECT_EQ (Map::openTuningValue (5, 0), 0x58);
    EXPECT_EQ (Map::openTuningValue (5, 5), 0x5d);
    EXPECT_EQ (Map::openTuningValue (0, -8), 0x00);

    // Standard tuning, low E down to high E, as the controller stores it.
    for (int s = 0; s < Map::kNumStrings; ++s)
        EXPECT_EQ (Map::openTuningValue (s, 0), 8 + 16 * s);

    // Unpacking does not check the string: 100 is 0x64 and gives 6, 127 is 0x7f and gives 7.
    // Callers have to compare the index with the number of strings before they use it.
    EXPECT_EQ (Map::stringIndexOf (0x5d), 5);
    EXPECT_EQ (Map::fieldOf (0x5d), 13);
    EXPECT_EQ (Map::stringIndexOf (100), 6);    // EDG_STRINGTUNE 100 names no string
    EXPECT_EQ (Map::stringIndexOf (127), 7);
}

TEST (SysControlParameterMap, JoinsFourteenBitVersions)
{
    // The first part counts 128 each: 2 * 128 + 5 = 261, and 127 * 128 + 127 = 16383 is the
    // largest result.
    EXPECT_EQ (Map::fourteenBitValue (2, 5), 261);
    EXPECT_EQ (Map::fourteenBitValue (1, 60), 188);
    EXPECT_EQ (Map::fourteenBitValue (127, 127), 16383);
    EXPECT_EQ (Map::fourteenBitValue (0x82, 0x85), 261);   // each part is seven bits
}

TEST (SysControlParameterMap, ConvertsBatteryReportsToPercent)
{
    // Reports up to 41 give 0 and those from 99 give 100. Between them the curve is not a straight
    // line: ten steps from 42 to 51 add about 1 percent, while 79 is already 50.
    struct Case { int report, percent; };

    for (const auto& c : { Case { 0, 0 }, Case { 41, 0 }, Case { 42, 1 }, Case { 51, 2 }, Case { 79, 50 },
                           Case { 98, 99 }, Case { 99, 100 }, Case { 127, 100 }, Case { -5, 0 } })
        EXPECT_EQ (Map::batteryPercent (c.report), c.percent) << c.report;

    // The single points above leave gaps, so this walks the whole seven-bit range to show that a
    // higher report never lowers the percentage.
    for (int n = 1; n < 128; ++n)
        EXPECT_GE (Map::batteryPercent (n), Map::batteryPercent (n - 1)) << n;
}

TEST (SysControlParameterMap, MapsDeviceStatusReports)
{
    // Reports 0 to 4 map to themselves, while 8, 9, 10 and 12 map to 5, 6, 7 and 8. The unassigned
    // ones tried here, such as 5, 11 and 127, share the status 9.
    const std::vector<std::pair<int, int>> cases { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 }, { 5, 9 },
                                                   { 7, 9 }, { 8, 5 }, { 9, 6 }, { 10, 7 }, { 11, 9 },
                                                   { 12, 8 }, { 13, 9 }, { 127, 9 } };

    for (const auto& [report, status] : cases)
        EXPECT_EQ (Map::deviceStatus (report), status) << report;

    EXPECT_EQ (Map::deviceStatus (10), Map::kDeviceStatusNotesInvalid);
}

TEST (SysControlParameterMap, StoreGlobalsNeedsNewEnoughFirmwareOnFirstGeneration)
{
    // 192 is the first version that stores globals on the first generation; on a later generation
    // even version 0 does.
    EXPECT_FALSE (Map::controllerStoresGlobals (0, false));
    EXPECT_FALSE (Map::controllerStoresGlobals (191, false));
    EXPECT_TRUE (Map::controllerStoresGlobals (192, false));
    EXPECT_TRUE (Map::controllerStoresGlobals (0, true));
}

namespace
{
    struct ReadbackRun
    {
        std::vector<int> indexes;
        bool completed = false;
    };

    // Follows `nextReadbackIndex` from 0 until it returns nothing and notes each index visited.
    // `completed` stays set once any visited index reports completion.
    ReadbackRun walkReadback (int controllerVersion, bool laterGeneration)
    {
        ReadbackRun run;

        // The limit of 64 ends the walk if the indexes ever formed a loop, so that a mistake gives
        // a failed comparison and not a test that hangs.
        for (std::optional<int> index = 0; index.has_value() && run.indexes.size() < 64;
             index = Map::nextReadbackIndex (*index, controllerVersion, laterGeneration))
        {
            run.indexes.push_back (*index);
            run.completed = run.completed || Map::readbackCompletesAt (*index);
        }

        return run;
    }

    const std::vector<int> kFirstPart { 0, 1, 2, 3, 4, 5, 6 };
    const std::vector<int> kUpToNotes { 0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15 };
    const std::vector<int> kAll { 0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20 };
}

TEST (SysControlParameterMap, ReadbackStopsWhereTheFirmwareStopsAnswering)
{
    // `indexes` is a reference, which holds because the lists it names live at namespace scope and
    // outlast the loop's temporary cases. The versions sit on both sides of each limit: 247 and
    // 268 for the first generation, 154 for the later one.
    struct Case { int version; bool laterGeneration; const std::vector<int>& indexes; };

    for (const auto& c : { Case { 200, false, kFirstPart }, Case { 246, false, kFirstPart },
                           Case { 247, false, kUpToNotes }, Case { 267, false, kUpToNotes },
                           Case { 268, false, kAll },       Case { 300, false, kAll },
                           Case { 0, true, kUpToNotes },    Case { 153, true, kUpToNotes },
                           Case { 154, true, kAll } })
    {
        const auto run = walkReadback (c.version, c.laterGeneration);
        EXPECT_EQ (run.indexes, c.indexes) << c.version << (c.laterGeneration ? " later" : " first");
        // Completion belongs to index 20 alone. A walk that older firmware ends at 6 or 15 must
        // not report it, though no further index follows.
        EXPECT_EQ (run.completed, run.indexes.back() == 20);
    }

    // 20 is the last index and the others are not part of the sequence, so none has a successor,
    // even with a version that answers everything.
    for (const int unread : { -1, 7, 8, 16, 20, 21, 127 })
        EXPECT_FALSE (Map::nextReadbackIndex (unread, 300, true).has_value()) << unread;
}

TEST (SysControlParameterMap, ReadbackRepliesOutOfRangeFallBackToDefaults)
{
    // The second member of the result tells whether the default was used. Each index has its own
    // limit and default: at index 0 a reply of 15 is kept and 16 becomes 8, while at index 18 a
    // reply of 8 is kept and 9 becomes 5.
    struct Case { int index, reply; Map::ReadbackValue expected; };

    for (const auto& c : { Case { 0, 15, { 15, false } }, Case { 0, 16, { 8, true } },  Case { 5, 127, { 8, true } },
                           Case { 6, 120, { 120, false } }, Case { 9, 1, { 1, false } },  Case { 9, 2, { 0, true } },
                           Case { 12, 80, { 80, false } }, Case { 17, 4, { 4, false } }, Case { 17, 5, { 0, true } },
                           Case { 18, 8, { 8, false } },  Case { 18, 9, { 5, true } },   Case { 19, 9, { 6, true } },
                           Case { 20, 7, { 7, false } },  Case { 20, 9, { 1, true } } })
        EXPECT_EQ (Map::readbackValue (c.index, c.reply), c.expected) << c.index << " " << c.reply;
}

TEST (SysControlParameterMap, OpenStringNotesOutsideTheirWindowsResetAllStrings)
{
    using Notes = std::array<int, Map::kNumStrings>;
    const Notes zero {};

    // Each result is the note less the standard tuning's note for that string, in the same order,
    // so 38 in place of 40 gives -2.
    auto result = Map::openTuningsFromNotes ({ 64, 59, 55, 50, 45, 40 });
    EXPECT_EQ (result.semitones, zero);
    EXPECT_FALSE (result.notesWereOutOfRange);

    result = Map::openTuningsFromNotes ({ 64, 59, 55, 50, 45, 38 });    // drop D
    EXPECT_EQ (result.semitones, (Notes { 0, 0, 0, 0, 0, -2 }));
    EXPECT_FALSE (result.notesWereOutOfRange);

    // The limits are -8 and +7 semitones: 56 - 64 = -8 and 47 - 40 = 7.
    result = Map::openTuningsFromNotes ({ 56, 51, 55, 50, 45, 47 });    // the windows' edges
    EXPECT_EQ (result.semitones, (Notes { -8, -8, 0, 0, 0, 7 }));
    EXPECT_FALSE (result.notesWereOutOfRange);

    // One note outside its window is enough to reset all six strings: 55 is 9 below 64, and 48 is
    // 8 above 40. The flag lets a caller tell this from a true standard tuning, which also gives
    // zeros.
    for (const auto& bad : { Notes { 80, 59, 55, 50, 45, 40 }, Notes { 55, 59, 55, 50, 45, 40 },
                             Notes { 64, 59, 55, 50, 45, 48 }, Notes { 0, 0, 0, 0, 0, 0 } })
    {
        result = Map::openTuningsFromNotes (bad);
        EXPECT_EQ (result.semitones, zero);
        EXPECT_TRUE (result.notesWereOutOfRange);
    }
}

TEST (SysControlParameterMap, SerialNumberDigitsAndTheirRequestTexts)
{
    // The eight digits have the numbers 92 to 99, so the index is the number less 92. Numbers next
    // to that range give nothing.
    EXPECT_EQ (Map::serialDigitIndex (92), 0);
    EXPECT_EQ (Map::serialDigitIndex (99), 7);
    EXPECT_FALSE (Map::serialDigitIndex (91).has_value());
    EXPECT_FALSE (Map::serialDigitIndex (100).has_value());

    EXPECT_EQ (Map::nextSerialDigitNumber (92), 93);
    EXPECT_EQ (Map::nextSerialDigitNumber (98), 99);
    // Nothing comes after the last digit, and that ends a chain of requests.
    EXPECT_FALSE (Map::nextSerialDigitNumber (99).has_value());
    EXPECT_FALSE (Map::nextSerialDigitNumber (91).has_value());

    EXPECT_EQ (Map::serialDigit (0x3a), 10);

    // The mode selects the prefix and how many values follow it: mode 0 uses only the first value
    // and drops the 9, modes 1 and 2 write both. Mode 3 gives an empty text.
    EXPECT_EQ (Map::nextSerialDigitArgument (0, 3, 9), "CM:3");
    EXPECT_EQ (Map::nextSerialDigitArgument (1, 3, 9), "LM:3 9");
    EXPECT_EQ (Map::nextSerialDigitArgument (2, 0, 0), "PT:0 0");
    EXPECT_EQ (Map::nextSerialDigitArgument (3, 0, 0), "");
    EXPECT_EQ (Map::serialModePrefix (1), "LM:");
    EXPECT_EQ (juce::String (Map::kFirstSerialDigitArgument), "First serial number");
    EXPECT_EQ (juce::String (Map::kSerialNumberCommand), "serialNumber");
}
