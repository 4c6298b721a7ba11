/*
 * Checks how firmware images are chosen and verified: the target version and image for a device
 * generation, the MD5 digest read out of a digest file's text, and the comparison of that digest
 * with the image's bytes. FirmwareImageSet joins these steps when it is constructed, keeping the
 * images that match and reporting the others on stderr. "abc" and its well-known MD5 serve as the
 * matching pair throughout.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "firmware/FirmwareTargets.h"

TEST (FirmwareTargets, AnImageMatchesOnlyTheDigestOfItsOwnBytes)
{
    struct Case
    {
        const char* bytes;
        const char* md5;
        bool matches;
    };

    // Upper case and a newline at the end do not matter, but a digest one digit short or empty
    // never matches. The last case gives the correct MD5 of no data: an empty image is refused
    // even so.
    for (const auto& c : { Case { "abc", "900150983cd24fb0d6963f7d28e17f72", true },
                           Case { "abc", "900150983CD24FB0D6963F7D28E17F72\n", true },
                           Case { "abd", "900150983cd24fb0d6963f7d28e17f72", false },
                           Case { "abc", "900150983cd24fb0d6963f7d28e17f7", false },
                           Case { "abc", "", false },
                           Case { "", "d41d8cd98f00b204e9800998ecf8427e", false } })
    {
        SCOPED_TRACE (juce::String (c.bytes) + " / " + c.md5);
        // strlen leaves out the terminating zero, which would change the digest.
        const FirmwareImage image { 0, juce::MemoryBlock (c.bytes, std::strlen (c.bytes)), c.md5 };
        EXPECT_EQ (image.matchesDigest(), c.matches);
    }
}

TEST (FirmwareTargets, TargetsImagesAndTextsPerGeneration)
{
    using namespace FirmwareTargets;

    EXPECT_EQ (receiverTarget (eGenerationOriginal), 188);
    EXPECT_EQ (receiverTarget (eGenerationZevir), 113);
    EXPECT_EQ (receiverTarget (eGenerationUsb), 202);
    EXPECT_EQ (controllerTarget (eGenerationOriginal), 282);
    EXPECT_EQ (controllerTarget (eGenerationUsb), 162);
    EXPECT_EQ (receiverResource (eGenerationUsb), eReceiverUsbImage);
    EXPECT_EQ (controllerResource (eGenerationZevir), eControllerLaterImage);

    // Versions are major * 100 + minor, and the minor part is printed without a leading zero: 202
    // gives 2 and 2, so V2.2, not V2.02.
    EXPECT_EQ (versionText (202), "V2.2");
    EXPECT_EQ (versionText (162), "V1.62");
    // Error codes are flags joined by OR and shown in hexadecimal without a prefix, so one text
    // can name several conditions.
    EXPECT_EQ (errorText (kErrorReceiverTimedOut | kErrorNoneSucceeded), "4200000");
    EXPECT_EQ (errorText (kErrorTwoTasks | kErrorOneSucceeded), "500000");
}

TEST (FirmwareTargets, ReadsTheDigestFromEachCommonFormOfDigestFile)
{
    const juce::String digest = "900150983cd24fb0d6963f7d28e17f72";

    struct Case
    {
        juce::String file;
        juce::String read;
    };

    // The digest must open the text, after a byte order mark if there is one, or follow the last
    // ") = " of the MD5 (name) form; a file name may itself contain ") = ". It must have exactly
    // 32 hexadecimal digits, so 31 or 34 give an empty string, as does a digest placed after the
    // file name.
    for (const auto& c : { Case { digest, digest },
                           Case { digest.toUpperCase() + "\r\n", digest },
                           Case { digest + "  receiver-usb.bin\n", digest },
                           Case { digest + " *receiver-usb.bin\n", digest },
                           Case { digest + "\treceiver-usb.bin", digest },
                           Case { juce::String::charToString (0xFEFF) + digest + "  receiver-usb.bin\r\n", digest },
                           Case { "MD5 (receiver-usb.bin) = " + digest + "\n", digest },
                           Case { "MD5 (a name) = with) = " + digest, digest },
                           // Damaged: cut short, a wrong character, a digest of another length, none at all.
                           Case { digest.dropLastCharacters (1) + "  receiver-usb.bin", {} },
                           Case { digest.replaceSection (5, 1, "g"), {} },
                           Case { "MD5 (receiver-usb.bin) = " + digest + "00", {} },
                           Case { "MD5 (receiver-usb.bin) " + digest, {} },
                           Case { "", {} },
                           Case { "receiver-usb.bin  " + digest, {} } })
    {
        SCOPED_TRACE (c.file);
        EXPECT_EQ (FirmwareImageSet::digestIn (c.file), c.read);
    }
}

TEST (FirmwareTargets, LoadingLeavesOutEachImageThatDoesNotMatchItsDigestFileAndSaysSoOnce)
{
    const juce::MemoryBlock abc ("abc", 3);
    const juce::String digest = "900150983cd24fb0d6963f7d28e17f72";

    // Capturing starts before the set is constructed, because the constructor does the checking
    // and reporting.
    testing::internal::CaptureStderr();
    // The third image has other bytes than its digest names; the fourth has the right bytes but no
    // digest to compare them with.
    const FirmwareImageSet images ({ { FirmwareTargets::eReceiverOriginalImage, abc, "MD5 (receiver-original.bin) = " + digest },
                                     { FirmwareTargets::eControllerOriginalImage, abc, digest + "  controller-original.bin\n" },
                                     { FirmwareTargets::eStompelImage, juce::MemoryBlock ("abd", 3), digest + "\n" },
                                     { FirmwareTargets::eReceiverUsbImage, abc, "not a digest" } });
    const auto trace = juce::String (testing::internal::GetCapturedStderr());

    ASSERT_NE (images.findImage (FirmwareTargets::eReceiverOriginalImage), nullptr);
    // The image keeps the bare digest, not the line it was read from.
    EXPECT_EQ (images.findImage (FirmwareTargets::eReceiverOriginalImage)->md5, digest);
    EXPECT_NE (images.findImage (FirmwareTargets::eControllerOriginalImage), nullptr);

    // Refused images are not there, as missing ones are not, but they are told apart.
    for (const auto resource : { FirmwareTargets::eStompelImage, FirmwareTargets::eReceiverUsbImage })
    {
        EXPECT_EQ (images.findImage (resource), nullptr);
        EXPECT_TRUE (images.isRefused (resource));
    }

    // An image that was never given is missing, not refused.
    EXPECT_FALSE (images.isRefused (FirmwareTargets::eReceiverZevirImage));

    const auto lines = juce::StringArray::fromLines (trace.trim());
    // One line for each refused image, in the order they were given; the two that match add none.
    ASSERT_EQ (lines.size(), 2) << trace;
    EXPECT_TRUE (lines[0].contains ("Stompel does not match its digest")) << trace;
    EXPECT_TRUE (lines[1].contains ("receiver (USB generation) has a digest file that names no MD5 digest")) << trace;
}
