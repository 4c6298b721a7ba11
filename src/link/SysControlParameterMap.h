#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <optional>
#include <string_view>

/** One row of the controller's own command table: the names and descriptions the controller's
    firmware gives its parameters.
*/
struct KelvarinControllerCommand
{
    std::string_view name;
    int number;
    std::string_view description;
};

/** The numbered parameters exchanged with the receiver and the controller: control change 31
    carries the number, control change 63 the 7-bit value, both on MIDI channel 8.

    Besides the numbers and their table this holds the arithmetic both ends agree on (eight-bit
    pairs, per-string packing, split versions, battery, read-back order, device status, serial-number
    digits). Everything here is a pure function of its arguments: no state, no I/O, callable from any
    thread, the block-processing thread included.
*/
struct SysControlParameterMap
{
    enum Number : int
    {
        INIT_MODE            = 4,
        GTR_STATE            = 5,
        GUITAR_NAVIGATION    = 6,
        BATTERY_VOLTAGE      = 7,
        VOLUME               = 8,
        EDP_PROG             = 40,
        EDP_LSB              = 41,
        EDP_MSB              = 42,
        EDP_MODE             = 43,
        EDP_TRP              = 44,
        EDP_VOL1             = 45,
        EDP_VOL2             = 46,
        EDP_DYNSNS           = 47,
        EDP_DYNOFFS          = 48,
        EDP_REV1             = 49,
        EDP_REV2             = 50,
        EDG_SENS             = 60,
        EDG_TNBS1            = 61,
        EDG_TNBS2            = 62,
        EDG_MN_P             = 63,
        EDG_BRNG             = 64,
        EDG_EXPCTL           = 65,
        EDG_PEEK             = 66,
        EDG_STORE            = 67,
        EDM_HDM              = 70,
        EDM_SPL1             = 71,
        EDM_SPL2             = 72,
        EDM_SPU1             = 73,
        EDM_SPU2             = 74,
        EDM_ARP              = 75,
        EDM_ARS1             = 76,
        EDM_ARS2             = 77,
        EDM_ARL              = 78,
        EDM_PCKSNS           = 79,
        DEL_PTCSND           = 82,
        VRSNUML              = 84,
        COMM_DEVSTATUS       = 85,
        VRSNUMH              = 86,
        PDRVH                = 87,
        PDRVL                = 88,
        TRIGGER_REBOOT       = 90,
        COMM_SERIALNO_MODE   = 91,
        COMM_SERIALNO1       = 92,
        COMM_SERIALNO2       = 93,
        COMM_SERIALNO3       = 94,
        COMM_SERIALNO4       = 95,
        COMM_SERIALNO5       = 96,
        COMM_SERIALNO6       = 97,
        COMM_SERIALNO7       = 98,
        COMM_SERIALNO8       = 99,
        COMM_TESTSTATUS_WR   = 100,
        COMM_TESTSTATUS_RD   = 101,
        COMM_ENC_BOOTLDR_RD  = 102,
        COMM_DNG_BOOTLDR_RD  = 103,
        COMM_LOCKSTATUS_RD   = 104,
        COMM_MUTE            = 105,
        PTCCHKS_MSB          = 106,
        PTCCHKS_LSB          = 107,
        EDG_ENABLE_FRETLIM   = 110,
        EDG_STRINGTUNE       = 111,
        EDM_BRNG             = 112,
        EDG_ENABLE_PTCBRNG   = 113,
        EDG_BTN_UPDOWN       = 114,
        EDG_BTN_ENTER        = 115,
        EDG_BTN_EXIT         = 116,
        EDG_BTN_UPPLUSDOWN   = 117,
        EDP_STORE            = 118
    };

    /** When a received value is used. */
    enum Receipt
    {
        eTakenAlways,       // whether or not the pair acknowledged a queued message
        eTakenWhenAcked,    // only when the pair acknowledged the front of the command queue
        eNotTaken           // the pair can still acknowledge, its value is not used
    };

    /** What a received value feeds. */
    enum Target
    {
        eNoTarget,
        eGuitarStatus,
        eGlobalSettings,
        eWorkingPatch,
        eSelectedSound,     // the sound chosen by the last acknowledged DEL_PTCSND
        ePlayModel
    };

    /** How the 7-bit value on the wire relates to the setting. */
    enum Encoding
    {
        ePlainValue,
        eEightBitLow,       // hardware values 0-127; 128 and up travel on the next number
        eEightBitHigh,      // hardware value - 128
        eStringIndexed,     // string index * 16 + field
        eVersionHigh,       // high 7 bits of a 14-bit version, sent before its low part
        eVersionLow
    };

    struct Parameter
    {
        int number;
        std::string_view name;
        std::string_view description;   // empty where the controller's table has none or no row
        bool inControllerTable;
        bool sentBySystem;
        bool query;                     // an acknowledging pair may carry another value than the one sent
        Receipt taken;
        Target target;
        Encoding encoding;
    };

    static constexpr int kNumParameters = 67;
    static constexpr int kNumControllerCommands = 59;

    /** Every number the system sends or handles, in the controller table's order followed by the
        numbers that table lacks.
    */
    static const std::array<Parameter, kNumParameters>& parameters() noexcept;

    /** nullptr for a number outside the map. */
    static const Parameter* find (int number) noexcept;

    /** The parameter's name, or an empty string for a number outside the map. */
    static juce::String nameOf (int number);

    //==============================================================================
    /** A number and the 7-bit value to send on it. */
    struct Pair
    {
        int number;
        int value;

        bool operator== (const Pair&) const = default;
    };

    /** The pair that carries an eight-bit hardware value whose low part goes on lowNumber
        (45, 49, 61, 71, 73 or 76). The value is masked to eight bits first.
    */
    static Pair eightBitPair (int lowNumber, int hardwareValue) noexcept;

    /** The hardware value a received pair stands for: value + 128 on the high number of an
        eight-bit pair, the value itself on any other number.
    */
    static int receivedEightBitValue (int number, int value) noexcept;

    //==============================================================================
    static constexpr int kNumStrings = 6;   // index 0 is the high E string, 5 the low E string
    static constexpr int kStringFieldMask = 0x0f;

    /** string index * 16 + field, masked to seven bits. */
    static int packStringValue (int stringIndex, int field) noexcept;
    static int stringIndexOf (int packedValue) noexcept    { return (packedValue & 0x7f) >> 4; }
    static int fieldOf (int packedValue) noexcept          { return packedValue & kStringFieldMask; }

    /** EDG_SENS value for a sensitivity of 1 to 16. */
    static int sensitivityValue (int stringIndex, int sensitivity) noexcept;

    /** EDG_STRINGTUNE value for an open tuning of -8 to 7 semitones. */
    static int openTuningValue (int stringIndex, int semitones) noexcept;

    //==============================================================================
    /** high * 128 + low, each part taken as seven bits (VRSNUMH/VRSNUML, PDRVH/PDRVL). */
    static int fourteenBitValue (int high, int low) noexcept;

    /** Charge percentage for a BATTERY_VOLTAGE report. */
    static int batteryPercent (int reportedValue) noexcept;

    /** Whether the controller takes EDG_STORE. controllerVersion is 0 when not known. */
    static bool controllerStoresGlobals (int controllerVersion, bool laterGenerationReceiver) noexcept;

    /** The play model's device status for a COMM_DEVSTATUS report. */
    static int deviceStatus (int reportedValue) noexcept;

    /** The device status under which the guitar status's string notes are no longer valid. */
    static constexpr int kDeviceStatusNotesInvalid = 7;

    //==============================================================================
    // Read-back of the global settings through EDG_PEEK.

    static constexpr int kReadbackLastIndex = 20;

    /** A read-back reply as it is to be applied. */
    struct ReadbackValue
    {
        int value;
        bool resetFirst;    // the setting is out of range in the controller: set it to value first

        bool operator== (const ReadbackValue&) const = default;
    };

    /** Replaces a reply that lies outside its setting's range by the setting's reset value:
        indexes 0-5 (string sensitivities) reset to 8 above 15, 9 (hand position) to 0 above 1,
        17 (up/down) to 0 above 4, 18, 19 and 20 (enter, exit, up plus down) to 5, 6 and 1 above 8.
        Other indexes pass the reply on unchanged.
    */
    static ReadbackValue readbackValue (int index, int reply) noexcept;

    /** The index to ask for after the reply at index, or nothing when the read-back ends there.
        controllerVersion is 0 when not known.
    */
    static std::optional<int> nextReadbackIndex (int index, int controllerVersion, bool laterGenerationReceiver) noexcept;

    /** The reply at this index completes the read-back. */
    static bool readbackCompletesAt (int index) noexcept     { return index == kReadbackLastIndex; }

    static constexpr std::array<int, kNumStrings> kStandardOpenNotes { 64, 59, 55, 50, 45, 40 };

    struct OpenTunings
    {
        std::array<int, kNumStrings> semitones;   // high E first
        bool notesWereOutOfRange;                 // the standard notes were used instead
    };

    /** The open tunings for the six read-back notes, high E first. When any note lies more than
        8 below or 7 above its standard note, all six strings fall back to standard tuning.
    */
    static OpenTunings openTuningsFromNotes (const std::array<int, kNumStrings>& notes) noexcept;

    //==============================================================================
    // Serial-number read-out: COMM_SERIALNO_MODE, then one digit per COMM_SERIALNO1..8.

    static constexpr int kSerialNumberDigits = 8;
    static constexpr int kSerialModesWithDigits = 3;    // 0 "CM", 1 "LM", 2 "PT"
    static constexpr int kHighestSerialMode = 5;

    /** The command and its argument that travel with the request for the first digit. */
    static constexpr const char* kSerialNumberCommand = "serialNumber";
    static constexpr const char* kFirstSerialDigitArgument = "First serial number";

    /** "CM:", "LM:" or "PT:"; empty for modes without digits. */
    static juce::String serialModePrefix (int mode);

    /** Digit position 0-7 carried by a COMM_SERIALNO number, or nothing for another number. */
    static std::optional<int> serialDigitIndex (int number) noexcept;

    static int serialDigit (int value) noexcept    { return value & 0x0f; }

    /** The number that asks for the digit after the one received on number, or nothing when
        that was the last digit.
    */
    static std::optional<int> nextSerialDigitNumber (int number) noexcept;

    /** The argument that travels with the request for the next digit, after the digit at
        digitIndex arrived: "CM:3" for mode 0, "LM:3 9" or "PT:3 9" for modes 1 and 2.
    */
    static juce::String nextSerialDigitArgument (int mode, int digitIndex, int digit);
};

/** The controller's command table, row for row in the controller's order. Nothing reads it at run
    time; it keeps the controller's names and descriptions next to the numbers.
*/
extern const std::array<KelvarinControllerCommand, SysControlParameterMap::kNumControllerCommands> KelvarinControllerCommands;
