#include "firmware/FirmwareTargets.h"

#include <juce_cryptography/juce_cryptography.h>

namespace KvFirmwareImageData
{
    struct Entry { int resource; const unsigned char* data; std::size_t size; const char* md5; };

    extern const Entry entries[];
    extern const int numEntries;
}

juce::String gUpdateString;
juce::String gUpdatingString;

int targetEncoderVersion = 0;
juce::String targetEncoderMD5;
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
    const auto expected = md5.trim().toLowerCase();

    // No image is empty; the framework's digest of no bytes is not safe to take either.
    if (data.isEmpty() || expected.length() != 32 || ! expected.containsOnly ("0123456789abcdef"))
        return false;

    return juce::MD5 (data).toHexString() == expected;
}

const EmbeddedFirmwareImages& EmbeddedFirmwareImages::instance()
{
    static const EmbeddedFirmwareImages images;
    return images;
}

EmbeddedFirmwareImages::EmbeddedFirmwareImages()
{
    for (int i = 0; i < KvFirmwareImageData::numEntries; ++i)
    {
        const auto& entry = KvFirmwareImageData::entries[i];

        if (entry.resource >= 0 && entry.data != nullptr)
            images_.add (new FirmwareImage { entry.resource, { entry.data, entry.size }, entry.md5 });
    }
}

const FirmwareImage* EmbeddedFirmwareImages::findImage (int resource) const
{
    for (auto* image : images_)
        if (image->resource == resource)
            return image;

    return nullptr;
}

//==============================================================================
namespace FirmwareTargets
{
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
        return "V" + juce::String (version / 100) + "." + juce::String (version % 100);
    }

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
        return juce::String::toHexString (errorCode);
    }
}
