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

    for (const auto& c : { Case { "abc", "900150983cd24fb0d6963f7d28e17f72", true },
                           Case { "abc", "900150983CD24FB0D6963F7D28E17F72\n", true },
                           Case { "abd", "900150983cd24fb0d6963f7d28e17f72", false },
                           Case { "abc", "900150983cd24fb0d6963f7d28e17f7", false },
                           Case { "abc", "", false },
                           Case { "", "d41d8cd98f00b204e9800998ecf8427e", false } })
    {
        SCOPED_TRACE (juce::String (c.bytes) + " / " + c.md5);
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

    EXPECT_EQ (versionText (202), "V2.2");
    EXPECT_EQ (versionText (162), "V1.62");
    EXPECT_EQ (errorText (kErrorReceiverTimedOut | kErrorNoneSucceeded), "4200000");
    EXPECT_EQ (errorText (kErrorTwoTasks | kErrorOneSucceeded), "500000");
}
