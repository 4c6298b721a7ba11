/*
 * Keeps one constant table of the numbered parameters and converts between settings and the 7-bit
 * values that carry them. The controller's command table is derived from the same rows at compile
 * time, so the two can't drift apart. The conversions come in matching directions: a value split
 * over two numbers or packed with a string index on sending is put together again by its
 * counterpart on receipt. Two step-by-step exchanges, the settings read-back and the serial
 * number, are driven by functions that map the reply just received to the next request, while the
 * caller keeps the position.
 */
#include "link/SysControlParameterMap.h"

#include <algorithm>

namespace
{
    using Map = SysControlParameterMap;
    using Parameter = SysControlParameterMap::Parameter;

    // Names for the three flags of a row, in the order table, sent, query. The fields are filled
    // by position and all three are plain bools, so the compiler won't notice a name used in the
    // wrong column.
    constexpr bool kTable = true, kNoTable = false;
    constexpr bool kSent = true, kNotSent = false;
    constexpr bool kQuery = true, kNoQuery = false;

    // The controller's own table first, in its order (110 and 111 stand between 64 and 65), then
    // the numbers that table lacks.
    constexpr std::array<Parameter, Map::kNumParameters> kParameters {{
        { 4,   "INIT_MODE",           "Controller mode. 0:simple, 1:hardware, 2:software",       kTable, kSent,    kNoQuery, Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 5,   "GTR_STATE",           "Guitar State. 1:gtr, 2:synth, 3: both",                   kTable, kSent,    kQuery,   Map::eTakenAlways,    Map::eGuitarStatus,   Map::ePlainValue },
        { 6,   "GUITAR_NAVIGATION",   "",                                                        kTable, kNotSent, kNoQuery, Map::eTakenAlways,    Map::eGuitarStatus,   Map::ePlainValue },
        { 7,   "BATTERY_VOLTAGE",     "Battery. voltage = (N+128) / 54.42",                      kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGuitarStatus,   Map::ePlainValue },
        { 8,   "VOLUME",              "",                                                        kTable, kSent,    kQuery,   Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 40,  "EDP_PROG",            "Program change",                                          kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::ePlainValue },
        { 41,  "EDP_LSB",             "Bank LSB",                                                kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::ePlainValue },
        { 42,  "EDP_MSB",             "Bank MSB",                                                kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::ePlainValue },
        { 43,  "EDP_MODE",            "Pitch bend mode.",                                        kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eSelectedSound,  Map::ePlainValue },
        { 44,  "EDP_TRP",             "Transpose",                                               kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eSelectedSound,  Map::ePlainValue },
        { 45,  "EDP_VOL1",            "Volume",                                                  kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::eEightBitLow },
        { 46,  "EDP_VOL2",            "",                                                        kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::eEightBitHigh },
        { 47,  "EDP_DYNSNS",          "Dynamic sensitivity",                                     kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eSelectedSound,  Map::ePlainValue },
        { 48,  "EDP_DYNOFFS",         "Dynamic offset",                                          kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eSelectedSound,  Map::ePlainValue },
        { 49,  "EDP_REV1",            "Reverb volume",                                           kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::eEightBitLow },
        { 50,  "EDP_REV2",            "",                                                        kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eSelectedSound,  Map::eEightBitHigh },
        { 60,  "EDG_SENS",            "String sensitivity",                                      kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::eStringIndexed },
        { 61,  "EDG_TNBS1",           "Tune base",                                               kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::eEightBitLow },
        { 62,  "EDG_TNBS2",           "",                                                        kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::eEightBitHigh },
        { 63,  "EDG_MN_P",            "Mono/poly",                                               kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::ePlainValue },
        { 64,  "EDG_BRNG",            "Pitchbend range",                                         kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 110, "EDG_ENABLE_FRETLIM",  "Hand position logic on/off",                              kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 111, "EDG_STRINGTUNE",      "Open string tuning",                                      kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::eStringIndexed },
        { 65,  "EDG_EXPCTL",          "Expression pedal CC",                                     kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eGlobalSettings, Map::ePlainValue },
        { 66,  "EDG_PEEK",            "Global param. 0-5:string sens.",                          kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 67,  "EDG_STORE",           "Store all globals with a value of 0",                     kTable, kSent,    kNoQuery, Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 70,  "EDM_HDM",             "Hold mode. 0-6",                                          kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::ePlainValue },
        { 71,  "EDM_SPL1",            "Split lower",                                             kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::eEightBitLow },
        { 72,  "EDM_SPL2",            "Split lower val. fret(0-31)+(string(0-5)<<5)",            kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::eEightBitHigh },
        { 73,  "EDM_SPU1",            "Split upper",                                             kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::eEightBitLow },
        { 74,  "EDM_SPU2",            "Split upper val. fret(0-31)+(string(0-5)<<5)",            kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::eEightBitHigh },
        { 75,  "EDM_ARP",             "Arpeggio mode, 0-4",                                      kTable, kSent,    kNoQuery, Map::eTakenAlways,    Map::eWorkingPatch,   Map::ePlainValue },
        { 76,  "EDM_ARS1",            "Arpeggio speed",                                          kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::eEightBitLow },
        { 77,  "EDM_ARS2",            "",                                                        kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::eEightBitHigh },
        { 78,  "EDM_ARL",             "Arpeggio note length. 0-94",                              kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::ePlainValue },
        { 79,  "EDM_PCKSNS",          "Pick Sensitivity. 0-9",                                   kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::ePlainValue },
        { 82,  "DEL_PTCSND",          "Delayed Edit Patch Sound 0-4",                            kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::ePlainValue },
        { 84,  "VRSNUML",             "Controller version no. low 7 bits",                       kTable, kNotSent, kQuery,   Map::eTakenWhenAcked, Map::eGuitarStatus,   Map::eVersionLow },
        { 86,  "VRSNUMH",             "Controller v. high 7 bits; send first",                   kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGuitarStatus,   Map::eVersionHigh },
        { 87,  "PDRVH",               "Receiver (pendrive) version no. high 7 bits",             kTable, kNotSent, kQuery,   Map::eTakenWhenAcked, Map::eGuitarStatus,   Map::eVersionHigh },
        { 88,  "PDRVL",               "Receiver (pendrive) version no. low 7 bits",              kTable, kNotSent, kQuery,   Map::eTakenWhenAcked, Map::eGuitarStatus,   Map::eVersionLow },
        { 90,  "TRIGGER_REBOOT",      "To start software update",                                kTable, kSent,    kNoQuery, Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 91,  "COMM_SERIALNO_MODE",  "Serial number mode: CM,LM,PT read-write",                 kTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 92,  "COMM_SERIALNO1",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 93,  "COMM_SERIALNO2",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 94,  "COMM_SERIALNO3",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 95,  "COMM_SERIALNO4",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 96,  "COMM_SERIALNO5",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 97,  "COMM_SERIALNO6",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 98,  "COMM_SERIALNO7",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 99,  "COMM_SERIALNO8",      "",                                                        kTable, kSent,    kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 100, "COMM_TESTSTATUS_WR",  "write 7 bit manual test status",                          kTable, kNotSent, kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 101, "COMM_TESTSTATUS_RD",  "read 7 bit manual test status",                           kTable, kNotSent, kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 102, "COMM_ENC_BOOTLDR_RD", "Controller (encoder) bootloader version; 0=invalid",      kTable, kNotSent, kQuery,   Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 103, "COMM_DNG_BOOTLDR_RD", "Receiver (dongle) bootloader version",                    kTable, kNotSent, kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 104, "COMM_LOCKSTATUS_RD",  "Lock status. 0:locked; 1:unlocked",                       kTable, kNotSent, kNoQuery, Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 105, "COMM_MUTE",           "Mute. 0:unmute, 1:mute",                                  kTable, kNotSent, kNoQuery, Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 106, "PTCCHKS_MSB",         "Patches checksum MSB",                                    kTable, kNotSent, kQuery,   Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
        { 107, "PTCCHKS_LSB",         "Patches checksum LSB",                                    kTable, kSent,    kQuery,   Map::eTakenAlways,    Map::ePlayModel,      Map::ePlainValue },

        { 85,  "COMM_DEVSTATUS",      "", kNoTable, kNotSent, kNoQuery, Map::eTakenAlways,    Map::ePlayModel,      Map::ePlainValue },
        { 112, "EDM_BRNG",            "", kNoTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eWorkingPatch,   Map::ePlainValue },
        { 113, "EDG_ENABLE_PTCBRNG",  "", kNoTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 114, "EDG_BTN_UPDOWN",      "", kNoTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 115, "EDG_BTN_ENTER",       "", kNoTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 116, "EDG_BTN_EXIT",        "", kNoTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 117, "EDG_BTN_UPPLUSDOWN",  "", kNoTable, kSent,    kNoQuery, Map::eTakenWhenAcked, Map::eGlobalSettings, Map::ePlainValue },
        { 118, "EDP_STORE",           "", kNoTable, kSent,    kNoQuery, Map::eNotTaken,       Map::eNoTarget,       Map::ePlainValue },
    }};

    // Counts the rows flagged for the controller's table, so that the size declared in the header
    // can be checked during compilation.
    constexpr size_t countControllerRows()
    {
        size_t count = 0;

        for (const auto& p : kParameters)
            count += p.inControllerTable ? 1 : 0;

        return count;
    }

    // Adding or removing a flagged row means changing kNumControllerCommands too. Without this
    // check, too few flagged rows would leave blank entries at the end of the derived table.
    static_assert (countControllerRows() == Map::kNumControllerCommands);

    // Copies the flagged rows in the order they stand in kParameters, so that order is also the
    // order of the controller's table. The text views refer to string literals and stay valid for
    // the whole run.
    constexpr auto buildControllerTable()
    {
        std::array<KelvarinControllerCommand, Map::kNumControllerCommands> rows {};
        size_t next = 0;

        for (const auto& p : kParameters)
            if (p.inControllerTable)
                rows[next++] = { p.name, p.number, p.description };

        return rows;
    }

    // Charge in per cent for BATTERY_VOLTAGE reports 41 to 99.
    constexpr std::array<int, 59> batteryRemaining {
        0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 6, 7, 9, 10, 11, 12, 14, 14,
        15, 16, 17, 19, 20, 21, 23, 34, 50, 54, 57, 58, 62, 65, 68, 71, 74, 76, 82, 84, 86, 88, 89, 91, 93,
        95, 98, 99, 100
    };
    // The report that stands for the first entry above. With 59 entries the last one belongs to 41
    // + 58 = 99. By the formula in the BATTERY_VOLTAGE row, those ends are about 3.1 V and 4.17 V.
    constexpr int kBatteryLowestReport = 41;
}

// Built at compile time, so it is ready before any run-time initialisation. The extern declaration
// in the header gives it external linkage, which a namespace-scope constexpr would otherwise not
// have.
constexpr std::array<KelvarinControllerCommand, Map::kNumControllerCommands> KelvarinControllerCommands = buildControllerTable();

//==============================================================================
const std::array<Parameter, Map::kNumParameters>& SysControlParameterMap::parameters() noexcept
{
    return kParameters;
}

// Searches from the front, because the rows are not sorted by number: 110 and 111 stand before 65,
// and 85 comes after 107. The pointer refers to the constant table, so it stays valid and the
// caller must not free it.
const Parameter* SysControlParameterMap::find (int number) noexcept
{
    const auto found = std::find_if (kParameters.begin(), kParameters.end(),
                                     [number] (const auto& p) { return p.number == number; });
    return found != kParameters.end() ? &*found : nullptr;
}

juce::String SysControlParameterMap::nameOf (int number)
{
    // The length is passed along because a string_view does not promise a closing zero. This
    // String constructor expects plain ASCII, so names in the table must stay within it.
    if (const auto* p = find (number))
        return juce::String (p->name.data(), p->name.size());

    return {};
}

//==============================================================================
SysControlParameterMap::Pair SysControlParameterMap::eightBitPair (int lowNumber, int hardwareValue) noexcept
{
    // Checked in debug builds only. In a release build a wrong number would be used as it is, and
    // its neighbour would be taken for the high part.
    jassert (find (lowNumber) != nullptr && find (lowNumber)->encoding == eEightBitLow);

    // Masking also gives negative input a defined result: -56 becomes 200, and 300 becomes 44.
    const auto value = hardwareValue & 0xff;
    // The choice of number carries the eighth bit, so a single pair is enough. For number 45, a
    // value of 100 goes out as (45, 100) and 200 as (46, 72). This relies on each high number
    // directly following its low one, as 46 follows 45 and 77 follows 76.
    return value < 128 ? Pair { lowNumber, value } : Pair { lowNumber + 1, value - 128 };
}

// Undoes eightBitPair: (46, 72) gives 200 again, and (45, 100) stays 100. The value is not masked
// here, so the caller must pass the 7-bit value as received.
int SysControlParameterMap::receivedEightBitValue (int number, int value) noexcept
{
    switch (number)
    {
        // These six cases must match the rows marked eEightBitHigh in kParameters. A new pair
        // needs a change in both places, or its upper half would be read 128 too low.
        case EDP_VOL2: case EDP_REV2: case EDG_TNBS2: case EDM_SPL2: case EDM_SPU2: case EDM_ARS2:
            return value + 128;
        default:
            return value;
    }
}

int SysControlParameterMap::packStringValue (int stringIndex, int field) noexcept
{
    jassert (stringIndex >= 0 && stringIndex < kNumStrings);
    jassert (field >= 0 && field <= kStringFieldMask);

    // String 2 with field 9 gives 41, which stringIndexOf and fieldOf split back into 2 and 9. The
    // largest valid result is 5 * 16 + 15 = 95, so the mask only alters arguments that break the
    // assertions above.
    return (stringIndex * 16 + field) & 0x7f;
}

int SysControlParameterMap::sensitivityValue (int stringIndex, int sensitivity) noexcept
{
    // Sensitivities count from 1 but the field counts from 0, so 1 to 16 become 0 to 15.
    // Sensitivity 9 on string 3 gives 48 + 8 = 56. A sensitivity of 0 would make the field -1 and
    // trip the assertion in packStringValue.
    return packStringValue (stringIndex, sensitivity - 1);
}

int SysControlParameterMap::openTuningValue (int stringIndex, int semitones) noexcept
{
    // Adding 8 moves -8 to 7 into the field's range of 0 to 15, so standard tuning is field 8, not
    // 0. Two semitones down on string 5 gives 80 + 6 = 86.
    return packStringValue (stringIndex, semitones + 8);
}

//==============================================================================
int SysControlParameterMap::fourteenBitValue (int high, int low) noexcept
{
    // High 2 and low 11 make 267, and high 1 with low 64 make 192. These combined numbers are the
    // scale on which the version limits further down are written.
    return (high & 0x7f) * 128 + (low & 0x7f);
}

int SysControlParameterMap::batteryPercent (int reportedValue) noexcept
{
    // Reports below 41 count as 0 per cent and those above 99 as 100, so the index always stays
    // inside the table. The curve is far from straight: report 77 gives 23 per cent, 78 gives 34
    // and 79 gives 50.
    const auto index = std::clamp (reportedValue - kBatteryLowestReport, 0, static_cast<int> (batteryRemaining.size()) - 1);
    return batteryRemaining[static_cast<size_t> (index)];
}

// An unknown version arrives as 0 and fails the comparison, so without a later-generation receiver
// the answer is no until the version has been reported.
bool SysControlParameterMap::controllerStoresGlobals (int controllerVersion, bool laterGenerationReceiver) noexcept
{
    // Later-generation controllers always take it; first-generation ones from firmware 192 on.
    return controllerVersion >= 192 || laterGenerationReceiver;
}

int SysControlParameterMap::deviceStatus (int reportedValue) noexcept
{
    // Reported codes and results are different scales beyond 4: a report of 8 becomes 5, while a
    // report of 5 becomes 9. The results run from 0 to 9, with 9 covering each report that has no
    // case of its own.
    switch (reportedValue)
    {
        case 0: case 1: case 2: case 3: case 4:  return reportedValue;
        case 8:   return 5;
        case 9:   return 6;
        case 10:  return kDeviceStatusNotesInvalid;
        case 12:  return 8;
        default:  return 9;
    }
}

//==============================================================================
SysControlParameterMap::ReadbackValue SysControlParameterMap::readbackValue (int index, int reply) noexcept
{
    // Out-of-range settings in the controller are put back to their defaults.
    const auto limited = [reply] (int highest, int resetTo)
    {
        // Only the upper end is tested, and the limit itself is still valid. For a string
        // sensitivity, a reply of 15 passes unchanged, while 16 gives 8 with resetFirst set, which
        // tells the caller to correct the controller as well.
        return reply > highest ? ReadbackValue { resetTo, true } : ReadbackValue { reply, false };
    };

    if (index >= 0 && index < kNumStrings)
        return limited (15, 8);

    // Indexes without a case have no limit here, so their replies pass through whatever their
    // value.
    switch (index)
    {
        case 9:   return limited (1, 0);
        case 17:  return limited (4, 0);
        case 18:  return limited (8, 5);
        case 19:  return limited (8, 6);
        case 20:  return limited (8, 1);     // the double-press gesture takes all nine button actions
        default:  return { reply, false };
    }
}

// Called with the index just answered, this walks 0 to 6, then 9 to 15, then 17 to 20. The steps
// over 7 and 8 and over 16 are the points where the version decides whether to go on.
std::optional<int> SysControlParameterMap::nextReadbackIndex (int index, int controllerVersion,
                                                              bool laterGenerationReceiver) noexcept
{
    // Older controller firmware knows only the first settings; asking it for more would leave
    // the request unanswered until the command channel gives up.
    if ((index >= 0 && index <= 5) || (index >= 9 && index <= 14) || (index >= 17 && index <= 19))
        return index + 1;

    // The receiver's generation alone is enough here, so an unknown version of 0 still passes
    // behind a later-generation receiver.
    if (index == 6 && (controllerVersion > 246 || laterGenerationReceiver))
        return 9;

    // Here the version is needed in both generations, each with its own limit. First-generation
    // version 250 gets past index 6 but stops at 15, and so does an unknown version behind a
    // later-generation receiver.
    if (index == 15 && controllerVersion > (laterGenerationReceiver ? 153 : 267))
        return 17;

    // Reached after index 20, after 6 or 15 on older firmware, and for an index outside the walk,
    // such as 7 or 16. An empty answer therefore does not mean that everything was read;
    // readbackCompletesAt tells that case apart.
    return std::nullopt;
}

// Notes 62, 59, 55, 50, 45, 38 give -2, 0, 0, 0, 0, -2. Notes and standard notes are compared
// position by position, so the input must have the high E string first.
SysControlParameterMap::OpenTunings SysControlParameterMap::openTuningsFromNotes (const std::array<int, kNumStrings>& notes) noexcept
{
    OpenTunings result {};

    for (size_t i = 0; i < notes.size(); ++i)
    {
        const auto offset = notes[i] - kStandardOpenNotes[i];

        // These limits are the ones openTuningValue can pack into its four-bit field. A first note
        // of 72 is 8 above 64 and already too far.
        if (offset < -8 || offset > 7)
        {
            // Strings before the bad one have already been written, so all six are cleared;
            // otherwise the result would mix read and standard tunings.
            result.semitones.fill (0);
            result.notesWereOutOfRange = true;
            return result;
        }

        result.semitones[i] = offset;
    }

    return result;
}

//==============================================================================
juce::String SysControlParameterMap::serialModePrefix (int mode)
{
    switch (mode)
    {
        case 0:   return "CM:";
        case 1:   return "LM:";
        case 2:   return "PT:";
        default:  return {};
    }
}

std::optional<int> SysControlParameterMap::serialDigitIndex (int number) noexcept
{
    // Relies on the eight numbers being consecutive, 92 to 99, so that the difference is the
    // digit's position.
    if (number >= COMM_SERIALNO1 && number <= COMM_SERIALNO8)
        return number - COMM_SERIALNO1;

    return std::nullopt;
}

std::optional<int> SysControlParameterMap::nextSerialDigitNumber (int number) noexcept
{
    // After 92 the next request is 93; after 99 the index is 7, 7 + 1 is not below 8, and the
    // chain ends. A number that carries no serial digit also ends it, so the caller can pass in
    // whatever number it received.
    if (const auto index = serialDigitIndex (number); index.has_value() && *index + 1 < kSerialNumberDigits)
        return number + 1;

    return std::nullopt;
}

juce::String SysControlParameterMap::nextSerialDigitArgument (int mode, int digitIndex, int digit)
{
    // Mode 0 sends only the position, and the digit passed in is ignored. The position is that of
    // the digit just received, not of the one being asked for.
    if (mode == 0)
        return serialModePrefix (mode) + juce::String (digitIndex);

    if (mode == 1 || mode == 2)
        return serialModePrefix (mode) + juce::String (digitIndex) + " " + juce::String (digit);

    // Other modes have no digits and get an empty argument, in keeping with their empty prefix.
    return {};
}
