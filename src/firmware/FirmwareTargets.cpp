/*
 * Supplies the firmware images an update may send, and the version numbers, error bits and texts
 * that go with them. embedded() turns the built-in table into File records, load() keeps those
 * whose bytes match the digest that digestIn() reads from their text, and findImage() serves the
 * kept ones. Refused resources are remembered apart, so a caller can tell a bad image from an
 * absent one. The file-level targets are plain shared variables without a lock.
 */
#include "firmware/FirmwareTargets.h"

#include <limits>

#include <juce_cryptography/juce_cryptography.h>

#include "base/KvLogger.h"

namespace KvFirmwareImageData
{
    struct Entry { int resource; const unsigned char* data; std::size_t size; const unsigned char* digestFile; };

    extern const Entry entries[];
    extern const int numEntries;
}

juce::String gUpdateString;
juce::String gUpdatingString;

int targetEncoderVersion = 0;
juce::String targetEncoderMD5;
// A view of bytes owned elsewhere, like the two other image pointers below: nothing here frees
// them, and the owner must outlive their use.
const juce::MemoryBlock* targetEncoderBin = nullptr;
int targetDongleVersion = 0;
juce::String targetDongleMD5;
const juce::MemoryBlock* targetDongleBin = nullptr;
int targetStompelVersion = 0;
juce::String targetStompelMD5;
const juce::MemoryBlock* targetStompelBin = nullptr;
int targetStompelBinSize = 0;

bool forcedDongleVersion_ = false, forcedEncoderVersion_ = false, forcedStompelVersion_ = false;
juce::String forcedDongleMD5_, forcedEncoderMD5_, forcedStompelMD5_;

//==============================================================================
bool FirmwareImage::matchesDigest() const
{
    // toHexString() yields lower-case digits, so a digest in capitals or with blanks around it
    // must be brought to that form before the comparison.
    const auto expected = md5.trim().toLowerCase();

    // No image is empty; the framework's digest of no bytes is not safe to take either.
    if (data.isEmpty() || expected.length() != 32 || ! expected.containsOnly ("0123456789abcdef"))
        return false;

    return juce::MD5 (data).toHexString() == expected;
}

void FirmwareImageSet::load (const std::vector<File>& files)
{
    // Deletes the images of an earlier load, and with them the targets of pointers findImage()
    // gave out.
    images_.clear();
    refused_.clear();

    for (const auto& file : files)
    {
        auto image = std::make_unique<FirmwareImage> (FirmwareImage { file.resource, file.data, digestIn (file.digestFile) });

        // Checked here, once: an image whose digest cannot be trusted is never offered, so the
        // user is never asked for an update that would be refused before it starts.
        if (image->matchesDigest())
        {
            images_.add (image.release());
            continue;
        }

        refused_.insert (file.resource);
        KvLogger::writeToLog ("FirmwareImageSet: the image for the " + FirmwareTargets::describeResource (file.resource)
                              + (image->md5.isEmpty() ? " has a digest file that names no MD5 digest"
                                                      : " does not match its digest")
                              + "; it is not offered an update.");
    }
}

// The first in load order wins when two images share a resource. The set keeps ownership of what
// it returns.
const FirmwareImage* FirmwareImageSet::findImage (int resource) const
{
    for (auto* image : images_)
        if (image->resource == resource)
            return image;

    return nullptr;
}

bool FirmwareImageSet::isRefused (int resource) const
{
    return refused_.count (resource) != 0;
}

// In the "MD5 (name) = digest" form the last ") = " counts, since the name may contain one too.
// Otherwise the text up to the first blank or line end is taken, which drops a name after it.
juce::String FirmwareImageSet::digestIn (const juce::String& digestFile)
{
    // A byte-order mark some editors write first is no part of the text.
    auto text = digestFile.trim();

    // The first trim does not remove the mark, and blanks may follow it, hence the second one.
    if (text[0] == 0xFEFF)
        text = text.substring (1).trim();

    // "MD5 (name) = digest"; otherwise the digest comes first, before any blank and name.
    auto digest = text.startsWith ("MD5 (") && text.contains (") = ")
                ? text.fromLastOccurrenceOf (") = ", false, false).trim()
                : text.initialSectionNotContaining (" \t\r\n");

    digest = digest.toLowerCase();
    return digest.length() == 32 && digest.containsOnly ("0123456789abcdef") ? digest : juce::String();
}

const FirmwareImageSet& FirmwareImageSet::embedded()
{
    // A function-local static is built once even if threads race to the first call, and it lives
    // until the program ends, so pointers to its images stay valid that long.
    static const FirmwareImageSet images ([]
    {
        std::vector<File> files;

        for (int i = 0; i < KvFirmwareImageData::numEntries; ++i)
        {
            const auto& entry = KvFirmwareImageData::entries[i];

            // Passed over before load() sees it, so such an entry counts as absent and not as
            // refused.
            if (entry.resource < 0 || entry.data == nullptr)
                continue;

            // A digest file that is not text names no digest: its image is refused.
            const auto* text = reinterpret_cast<const char*> (entry.digestFile);
            // The table gives no length for the text, so the check has an open limit and relies on
            // the terminating zero.
            const auto readable = text != nullptr && juce::CharPointer_UTF8::isValidString (text, std::numeric_limits<int>::max());
            files.push_back ({ entry.resource, { entry.data, entry.size }, readable ? juce::String::fromUTF8 (text) : juce::String() });
        }

        return files;
    }());

    return images;
}

//==============================================================================
namespace FirmwareTargets
{
    // Versions are major times 100 plus minor: 188 stands for V1.88. The default takes in the
    // original generation and values without a case.
    int receiverTarget (ReceiverGeneration generation) noexcept
    {
        switch (generation)
        {
            case eGenerationZevir:  return 113;
            case eGenerationUsb:    return 202;
            default:                return 188;
        }
    }

    int controllerTarget (ReceiverGeneration generation) noexcept
    {
        return generation == eGenerationOriginal ? 282 : 162;
    }

    int receiverResource (ReceiverGeneration generation) noexcept
    {
        switch (generation)
        {
            case eGenerationZevir:  return eReceiverZevirImage;
            case eGenerationUsb:    return eReceiverUsbImage;
            default:                return eReceiverOriginalImage;
        }
    }

    int controllerResource (ReceiverGeneration generation) noexcept
    {
        return generation == eGenerationOriginal ? eControllerOriginalImage : eControllerLaterImage;
    }

    juce::String describeResource (int resource)
    {
        switch (resource)
        {
            case eReceiverOriginalImage:    return "receiver (first generation)";
            case eControllerOriginalImage:  return "controller (first generation)";
            case eStompelImage:             return "Stompel";
            case eReceiverZevirImage:       return "receiver (Zevir generation)";
            case eControllerLaterImage:     return "controller (Zevir and USB generations)";
            case eReceiverUsbImage:         return "receiver (USB generation)";
            default:                        return "resource " + juce::String (resource);
        }
    }

    juce::String versionText (int version)
    {
        // 162 gives V1.62 and 105 gives V1.5, as the remainder is written without padding.
        return "V" + juce::String (version / 100) + "." + juce::String (version % 100);
    }

    // Each of the four states has a bit of its own, so results of several reports can be ORed into
    // one code.
    int errorBitFor (ClientState clientState) noexcept
    {
        switch (clientState)
        {
            case eClientNoVersionAnswer:    return kErrorNoVersionAnswer;
            case eClientControllerTimedOut: return kErrorControllerTimedOut;
            case eClientReceiverTimedOut:   return kErrorReceiverTimedOut;
            case eClientStompelFailed:      return kErrorStompelFailed;
            default:                        return 0;
        }
    }

    // Three or more successes give 0, as does a negative count.
    int shortfallBit (int succeeded) noexcept
    {
        switch (succeeded)
        {
            case 0:     return kErrorNoneSucceeded;
            case 1:     return kErrorOneSucceeded;
            case 2:     return kErrorTwoSucceeded;
            default:    return 0;
        }
    }

    juce::String errorText (int errorCode)
    {
        // An image digest error (0x8) together with one success (0x400000) reads "400008".
        return juce::String::toHexString (errorCode);
    }
}
