/*
 * Turns a Facts record into the labelled lines of a report. systemFacts fills in the time and the
 * computer's part and leaves the device fields at their defaults for the caller to set; lines then
 * formats the facts in a fixed order, and text joins them. Optional device facts are left out when
 * empty, while the plain fields are printed even when unset, so an unknown radio channel shows as
 * -1.
 */
#include "play/AppInfoReport.h"

namespace
{
    constexpr auto kAppName = "Kelvarin Utility";
    constexpr auto kAppVersion = "1.1.29";

    // Packs the eight digits into 32 bits, the first digit in the highest four: 0,0,0,1,2,3,4,5
    // becomes 0x00012345. A negative digit or all zeros gives nothing.
    std::optional<juce::uint32> packDigits (const AppInfoReport::SerialDigits& digits)
    {
        juce::uint32 packed = 0;
        bool anyNonZero = false;

        for (size_t i = 0; i < digits.size(); ++i)
        {
            if (digits[i] < 0)
                return std::nullopt;

            anyNonZero = anyNonZero || digits[i] != 0;
            packed |= static_cast<juce::uint32> (digits[i] & 0x0f) << (28 - 4 * i);
        }

        return anyNonZero ? std::optional<juce::uint32> (packed) : std::nullopt;
    }

    juce::String padded (juce::uint32 value, int digits)
    {
        // Pads but never shortens: 74 with three digits gives "074", while 1234 stays "1234".
        return juce::String (value).paddedLeft ('0', digits);
    }
}

AppInfoReport::Facts AppInfoReport::systemFacts()
{
    Facts facts;
    facts.now = juce::Time::getCurrentTime();
    facts.computerName = juce::SystemStats::getComputerName();

    // The suffix is six characters long, so "studio.local" becomes "studio".
    if (facts.computerName.endsWith (".local"))
        facts.computerName = facts.computerName.dropLastCharacters (6);

    facts.cpuSpeedMHz = juce::SystemStats::getCpuSpeedInMegahertz();
    facts.cpuVendor = juce::SystemStats::getCpuVendor();
    facts.numCpus = juce::SystemStats::getNumCpus();
    facts.operatingSystem = juce::SystemStats::getOperatingSystemName();
    facts.memoryMB = juce::SystemStats::getMemorySizeInMegabytes();
    return facts;
}

juce::String AppInfoReport::dateTimeText (juce::Time time)
{
    // Midnight and noon both give 12 here, so 0:05 reads "12:05am" and 12:05 reads "12:05pm".
    const auto hours = time.getHoursInAmPmFormat();
    juce::String text;
    text << time.getDayOfMonth() << ' ' << TRANS (juce::Time::getMonthName (time.getMonth(), true)) << ' '
         << time.getYear() << ' ' << hours << ':' << padded (static_cast<juce::uint32> (time.getMinutes()), 2)
         << (time.isAfternoon() ? "pm" : "am");
    return text.trimEnd();
}

std::optional<juce::String> AppInfoReport::serialNumberText (const SerialDigits& mode1, const SerialDigits& mode2)
{
    const auto a = packDigits (mode1);
    const auto b = packDigits (mode2);

    if (! a || ! b)
        return std::nullopt;

    const auto byteOfB = [&b] (int shift) { return (*b >> shift) & 0xffu; };

    juce::String text;
    // The first number is split in decimal and the second by bytes. With 0x00012345 (74565) and
    // 0x41420007, the parts are 0x41 'A', 74565 / 1000 = 74, 0x42 'B', 74565 % 1000 = 565 and 7,
    // giving "A-074-B-565-07".
    text << juce::String::charToString (static_cast<juce::juce_wchar> (byteOfB (24))) << '-'
         << padded (*a / 1000, 3) << '-'
         << juce::String::charToString (static_cast<juce::juce_wchar> (byteOfB (16))) << '-'
         << padded (*a % 1000, 3) << '-'
         << padded (byteOfB (0), 2);
    return text;
}

juce::StringArray AppInfoReport::lines (const Facts& facts)
{
    juce::StringArray out;
    out.add ("Date/Time: " + dateTimeText (facts.now));
    out.add ("Computer name: " + facts.computerName);
    out.add ("Computer speed: " + juce::String (facts.cpuSpeedMHz) + "MHz");
    out.add ("Computer cpu vendor: " + facts.cpuVendor);
    out.add ("Computer num cpus: " + juce::String (facts.numCpus));
    out.add ("Computer os: " + facts.operatingSystem);
    out.add ("Computer memory: " + juce::String (facts.memoryMB) + "MB");
    out.add (juce::String (kAppName) + " app version: " + kAppVersion);
    out.add ("App number of bits: 64");
    out.add ("Patch caches: " + juce::String (facts.patchCaches));
    out.add ("Controller version: " + facts.controllerVersion);
    out.add ("Receiver version: " + facts.receiverVersion);

    // The text mixes both numbers, so one alone gives no line, and serialNumberText may still
    // refuse the pair.
    if (facts.serialMode1 && facts.serialMode2)
        if (const auto serial = serialNumberText (*facts.serialMode1, *facts.serialMode2))
            out.add ("Serial Number: " + *serial);

    if (facts.stompelVersion)
        out.add ("Stompel version: " + *facts.stompelVersion);

    if (facts.stompelBootloader)
        out.add ("Stompel Bootloader version: " + juce::String (facts.stompelBootloader->first) + "."
                 + juce::String (facts.stompelBootloader->second));

    out.add ("Controller Radio Channel: " + juce::String (facts.controllerRadioChannel));
    out.add ("Receiver Radio Channel: " + juce::String (facts.receiverRadioChannel));
    return out;
}

juce::String AppInfoReport::text (const Facts& facts)
{
    return lines (facts).joinIntoString ("\r\n");
}
