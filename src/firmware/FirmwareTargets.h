#pragma once

#include <set>
#include <vector>

#include <juce_core/juce_core.h>

#include "firmware/IFirmwareCommClient.h"
#include "link/CommandChannel.h"

/** One firmware image the program carries, with the MD5 digest it is expected to have. */
struct FirmwareImage
{
    int resource = -1;
    juce::MemoryBlock data;
    juce::String md5;           ///< 32 lower-case hexadecimal characters

    /** Whether the bytes have the expected digest. */
    bool matchesDigest() const;
};

/** Where the firmware images come from: the ones embedded in the program, or a test's own. */
class IFirmwareImageSource
{
public:
    virtual ~IFirmwareImageSource() = default;

    /** The image of `resource` (FirmwareTargets::Resource); null when the program has none. */
    virtual const FirmwareImage* findImage (int resource) const = 0;

    /** Whether an image of `resource` was there but refused (and said so) when it was loaded. */
    virtual bool isRefused (int resource) const     { juce::ignoreUnused (resource); return false; }
};

/** Firmware images as the build embeds them, each beside the text of its digest file. Loading
    checks each image once against the digest its file names: an image that does not match, or
    whose digest file names none, is left out, as if it were missing (its device is not offered
    an update), and said once on the standard error stream.

    Loaded on the message thread; read from any thread once loaded.
*/
class FirmwareImageSet : public IFirmwareImageSource
{
public:
    struct File
    {
        int resource = -1;
        juce::MemoryBlock data;
        juce::String digestFile;    ///< the digest file's text
    };

    FirmwareImageSet() = default;
    explicit FirmwareImageSet (const std::vector<File>& files)  { load (files); }

    /** Replaces the images by `files`, checked as the class says. */
    void load (const std::vector<File>& files);

    const FirmwareImage* findImage (int resource) const override;
    bool isRefused (int resource) const override;

    /** The MD5 digest a digest file names, as 32 lower-case hexadecimal characters; empty when
        it names none. Taken are the digest alone, the digest followed by blanks and the file's
        name (with or without a star before it), and "MD5 (name) = digest"; blanks, line ends and
        a byte-order mark around them do not count. */
    static juce::String digestIn (const juce::String& digestFile);

    /** The images the build found in src/resources/firmware/ (see README), loaded at the first call. */
    static const FirmwareImageSet& embedded();

private:
    juce::OwnedArray<FirmwareImage> images_;
    std::set<int> refused_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareImageSet)
};

/** What a firmware update aims at: the images per device and receiver generation, their target
    versions, and the error code a failed update shows. Pure functions. */
namespace FirmwareTargets
{
    enum Resource
    {
        eReceiverOriginalImage = 0,
        eControllerOriginalImage = 1,
        eStompelImage = 2,
        eReceiverZevirImage = 3,
        eControllerLaterImage = 4,      ///< Zevir and USB generations
        eReceiverUsbImage = 5,
        eNumImages = 6
    };

    constexpr int kStompelTarget = 113;

    int receiverTarget (ReceiverGeneration generation) noexcept;
    int controllerTarget (ReceiverGeneration generation) noexcept;
    int receiverResource (ReceiverGeneration generation) noexcept;
    int controllerResource (ReceiverGeneration generation) noexcept;

    /** "Receiver (USB generation)" and the like, for log lines. */
    juce::String describeResource (int resource);

    /** "V1.62": major and minor without leading zeros. */
    juce::String versionText (int version);

    // The bits of the error code.
    constexpr int kErrorNoEngine                = 0x4;
    constexpr int kErrorImageDigest             = 0x8;      ///< an image did not match its digest
    constexpr int kErrorStompelVersion          = 0x1000;
    constexpr int kErrorReceiverVersion         = 0x40000;
    constexpr int kErrorControllerVersion       = 0x80000;
    constexpr int kErrorTwoTasks                = 0x100000;
    constexpr int kErrorNoneSucceeded           = 0x200000;
    constexpr int kErrorOneSucceeded            = 0x400000;
    constexpr int kErrorTwoSucceeded            = 0x800000;
    constexpr int kErrorNoVersionAnswer         = 0x1000000;
    constexpr int kErrorControllerTimedOut      = 0x2000000;
    constexpr int kErrorReceiverTimedOut        = 0x4000000;
    constexpr int kErrorStompelFailed           = 0x8000000;

    /** The bit a client state reported by the engine sets (0 for the others). */
    int errorBitFor (ClientState clientState) noexcept;

    /** The bit for a run in which `succeeded` of more tasks succeeded. */
    int shortfallBit (int succeeded) noexcept;

    /** The code as the failure dialog shows it: lower-case hexadecimal without prefix. */
    juce::String errorText (int errorCode);
}

//==============================================================================
// The current targets of the firmware update, file-level as the update keeps them. They belong
// to the message thread: each check overwrites them, the result states clear them.

extern juce::String gUpdateString;          ///< "Update"; empty until the first start
extern juce::String gUpdatingString;        ///< "Updating"; empty until the first start

extern int targetEncoderVersion;
extern juce::String targetEncoderMD5;
extern const juce::MemoryBlock* targetEncoderBin;
extern int targetDongleVersion;
extern juce::String targetDongleMD5;
extern const juce::MemoryBlock* targetDongleBin;
extern int targetStompelVersion;
extern juce::String targetStompelMD5;
extern const juce::MemoryBlock* targetStompelBin;
extern int targetStompelBinSize;

extern bool forcedDongleVersion_, forcedEncoderVersion_, forcedStompelVersion_;
extern juce::String forcedDongleMD5_, forcedEncoderMD5_, forcedStompelMD5_;
