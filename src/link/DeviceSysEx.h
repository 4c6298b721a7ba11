#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/** The device byte of a device frame or an Identity Request. */
enum SysExDeviceId : int
{
    eSysExReceiver          = 0,    // identity request, reset to boot loader
    eSysExFirstGeneration   = 1,    // patch exchange with a first-generation receiver, controller boot loader
    eSysExStompel           = 3,    // the foot controller
    eSysExLaterGeneration   = 4,    // patch exchange through a Zevir- or USB-generation receiver
    eSysExController        = 16,
    eSysExAllDevices        = 127   // Identity Request only
};

/** The model byte of an Identity Reply. A boot loader answers with its device's model + 0x40. */
enum DeviceModelId : int
{
    eModelFirstGenerationController         = 1,
    eModelFirstGenerationReceiver           = 2,
    eModelStompel                           = 3,
    eModelLaterGenerationController         = 4,
    eModelZevirReceiver                     = 5,
    eModelUsbReceiver                       = 6,
    eModelFirstGenerationControllerBootLoader = 0x41,
    eModelFirstGenerationReceiverBootLoader = 0x42,
    eModelStompelBootLoader                 = 0x43,
    eModelZevirReceiverBootLoader           = 0x45,
    eModelUsbReceiverBootLoader             = 0x46
};

inline constexpr int kBootLoaderModelOffset = 0x40;

/** The frame of all system-exclusive traffic with the devices:
    F0, the maker's three-byte ID, device byte, command byte, data, F7.

    Pure functions; callable from any thread.
*/
struct DeviceSysEx
{
    using Bytes = std::vector<std::uint8_t>;

    static constexpr int kDeviceBytePosition = 4;
    static constexpr int kCommandBytePosition = 5;
    static constexpr int kFirstDataPosition = 6;

    /** The frame without F0 and F7, as the channels' block sender takes it. Nothing when the
        device byte, the command byte or a data byte does not fit in seven bits.
    */
    static std::optional<Bytes> blockBytes (int deviceId, int command, std::span<const std::uint8_t> data = {});

    /** The whole frame, F0 to F7; nothing under the same conditions as blockBytes(). */
    static std::optional<juce::MidiMessage> message (int deviceId, int command, std::span<const std::uint8_t> data = {});
};

/** The MIDI Identity Request (universal non-real-time, general information): F0 7E device 06 01 F7. */
struct IdentityRequest
{
    /** 7E device 06 01, for the channels' block sender; nothing for a device byte above 127. */
    static std::optional<DeviceSysEx::Bytes> blockBytes (int deviceId);

    /** The whole six-byte message; nothing for a device byte above 127. */
    static std::optional<juce::MidiMessage> message (int deviceId);

    /** Whether `message` is the Identity Request to `deviceId`. */
    static bool isRequestTo (const juce::MidiMessage& message, int deviceId);
};

/** What an Identity Reply from one of the maker's devices tells. Versions are read as
    major * 100 + minor (188 is 1.88).
*/
struct IdentityReply
{
    int modelId = 0;
    int softwareMajor = 0;
    int softwareMinor = 0;
    int hardwareMajor = 0;
    int hardwareMinor = 0;

    static constexpr int kMinimumSize = 17;     // F0 to F7, both included

    /** Reads a reply; nothing when it is not an Identity Reply of the maker's device family. */
    static std::optional<IdentityReply> parse (const juce::MidiMessage& reply);
    static std::optional<IdentityReply> parse (std::span<const std::uint8_t> bytes);

    int softwareVersion() const noexcept            { return versionNumber (softwareMajor, softwareMinor); }
    int hardwareVersion() const noexcept            { return versionNumber (hardwareMajor, hardwareMinor); }
    juce::String softwareVersionText() const        { return versionText (softwareMajor, softwareMinor); }

    static int versionNumber (int major, int minor) noexcept   { return major * 100 + minor; }

    /** "major.minor" with both parts as plain decimals, e.g. "1.13". */
    static juce::String versionText (int major, int minor);

    bool operator== (const IdentityReply&) const = default;
};
