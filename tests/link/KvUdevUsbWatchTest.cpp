#include <gtest/gtest.h>

#include "link/KvUdevUsbWatch.h"
#include "link/KvUsbDevice.h"
#include "support/MessageLoop.h"
#include "support/RecordingHost.h"

TEST (KvUdevUsbWatch, ReadsTheIdsOfAUsbDevicesProductProperty)
{
    struct Case { const char* text; int vendor; int product; };

    for (const auto& c : { Case { "f055/1/100", 0xf055, 1 }, Case { "f055/2/0", 0xf055, 2 },
                           Case { "F055/12/1a0", 0xf055, 0x12 }, Case { "1d6b/3/606", 0x1d6b, 3 } })
    {
        SCOPED_TRACE (c.text);
        const auto ids = KvUdevUsbWatch::idsOfProductProperty (c.text);
        ASSERT_TRUE (ids.has_value());
        EXPECT_EQ (ids->vendorId, c.vendor);
        EXPECT_EQ (ids->productId, c.product);
    }

    for (auto* text : { "", "f055", "f055/1", "f055//100", "f055/1/100/7", "f0g5/1/100", "1f055/1/100", "f055/-1/100" })
        EXPECT_FALSE (KvUdevUsbWatch::idsOfProductProperty (text).has_value()) << text;
}

TEST (KvUdevUsbWatch, TellsALocationIdFromTheKernelNameOfAUsbDevice)
{
    struct Case { const char* name; juce::uint32 location; };

    for (const auto& c : { Case { "1-1", 0x01100000u }, Case { "3-1.2", 0x03120000u },
                           Case { "2-15.4.1.2.3.9", 0x02f41239u }, Case { "255-7", 0xff700000u } })
    {
        const auto location = KvUdevUsbWatch::locationIdOfSysName (c.name);
        ASSERT_TRUE (location.has_value()) << c.name;
        EXPECT_EQ (*location, c.location) << c.name;
    }

    // Root hubs, interfaces, ports a nibble cannot hold, too deep a tree, a bus beyond a byte.
    for (auto* name : { "usb1", "1-1:1.0", "1-16", "1-0", "1-1.2.3.4.5.6.7", "256-1", "-1", "1-", "1-1..2", "a-1" })
        EXPECT_FALSE (KvUdevUsbWatch::locationIdOfSysName (name).has_value()) << name;
}

// This machine has no USB bus and no udev daemon: the monitor starts, lists nothing, hears
// nothing and stops, without a complaint from libudev or the message loop.
TEST (KvUdevUsbWatch, TheMachinesMonitorStartsFindsNothingAndStopsCleanly)
{
    kvtest::RecordingHost host;

    testing::internal::CaptureStderr();

    // Twice, so that a monitor left registered with the loop would clash with its successor.
    for (int round = 0; round < 2; ++round)
    {
        KvUsbDevices devices (&host);
        devices.openAll();

        for (auto* record : devices)
        {
            EXPECT_TRUE (record->isOpened());
            EXPECT_TRUE (record->getAttached().isEmpty());
        }

        kvtest::runFor (50);
    }

    kvtest::runFor (10);
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ (host.logLines.size(), 4) << host.logLines.joinIntoString ("\n");

    for (const auto& line : host.logLines)
        EXPECT_TRUE (line.startsWith ("KvUsbDevice::open() Looking for Kelvarin devices matching")) << line;
}
