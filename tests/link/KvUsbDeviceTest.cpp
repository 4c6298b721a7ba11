/*
 * Checks how the USB records report devices that come and go on a simulated bus. Opening a record
 * starts its watch and reports what is already attached before the call returns, whereas later
 * arrivals and removals reach the host through the message loop. The recording host keeps each
 * report with its record and the state at that moment, and the tests compare these lists in order.
 * Most tests therefore open the records, change the bus, run the loop and only then look.
 */
#include <thread>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "link/KvHardwareIds.h"
#include "link/KvUsbDevice.h"
#include "sim/SimUsbDevices.h"
#include "support/MessageLoop.h"
#include "support/RecordingHost.h"

namespace
{
    constexpr auto added = NotificationHost::eUsbDeviceAdded;
    constexpr auto removed = NotificationHost::eUsbDeviceRemoved;
    constexpr int vendor = kKvUsbVendorId;

    struct UsbEvent
    {
        KvUsbDevice* device;
        NotificationHost::NotificationIds id;
        bool operator== (const UsbEvent&) const = default;
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to share the namespace of
    // UsbEvent. Failures then show a product number instead of a pointer, with -1 for a null
    // record.
    void PrintTo (const UsbEvent& e, std::ostream* os)
    {
        *os << "{product " << (e.device != nullptr ? e.device->getProductId() : -1)
            << (e.id == added ? ", added}" : e.id == removed ? ", removed}" : ", other}");
    }

    class UsbRecordingHost : public kvtest::RecordingHost
    {
    public:
        void handleUsbDeviceNotification (KvUsbDevice* device, NotificationIds id) override
        {
            usbEvents.push_back ({ device, id });
            // Sampled during the call, since the state can differ once open() has returned.
            // Entries match usbEvents index by index.
            openedWhenReported.push_back (device->isOpened());
            // A single report from another thread leaves this false for good.
            allOnMessageThread = allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
        }

        std::vector<UsbEvent> usbEvents;
        std::vector<bool> openedWhenReported;
        bool allOnMessageThread = true;
    };

    struct KvUsbWatch : public ::testing::Test
    {
        // Reports still on their way are delivered before the next check.
        std::vector<UsbEvent> eventsAfterTheLoop()
        {
            // Running for a fixed time, not until a count is reached, lets an unwanted extra
            // report show up as well.
            kvtest::runFor (10);
            return host.usbEvents;
        }

        // Declared before the records so that it exists when they are built and outlives them.
        kvsim::SimUsbDevices bus;
        UsbRecordingHost host;
        KvUsbDevices devices { &host };
        KvUsbDevice* const product1 = devices[0];
        KvUsbDevice* const product2 = devices[1];
    };
}

TEST_F (KvUsbWatch, TwoRecordsWatchTheMakersProductsOneAndTwoAndEachOpensOnce)
{
    ASSERT_EQ (devices.size(), 2);

    for (auto [record, product] : { std::pair (product1, 1), std::pair (product2, 2) })
    {
        EXPECT_EQ (record->getHost(), &host);
        EXPECT_EQ (record->getVendorId(), vendor);
        EXPECT_EQ (record->getProductId(), product);
        EXPECT_FALSE (record->isOpened());
    }

    testing::internal::CaptureStderr();
    devices.openAll();
    // Records that are already open must ignore this and the next call: two log lines and two
    // running watches are expected in the end.
    devices.openAll();
    product1->open();
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "") << "the search is the communication log's, not the console's";

    const auto line = [] (int product)
    {
        return "KvUsbDevice::open() Looking for Kelvarin devices matching vendor ID=" + juce::String (vendor)
               + " and product ID=" + juce::String (product) + ".";
    };

    EXPECT_EQ (host.logLines, juce::StringArray (line (1), line (2)));
    EXPECT_TRUE (product1->isOpened());
    EXPECT_TRUE (product2->isOpened());
    EXPECT_EQ (bus.numRunningWatches(), 2);
}

TEST_F (KvUsbWatch, AnAttachedDeviceIsReportedOnceAtOpenBeforeTheRecordCountsAsOpened)
{
    const auto key = bus.plugIn (vendor, 1);

    devices.openAll();

    // Read before the loop has run, which shows that the report is made inside openAll().
    EXPECT_EQ (host.usbEvents, (std::vector<UsbEvent> { { product1, added } }));
    EXPECT_EQ (host.openedWhenReported, std::vector<bool> { false });
    EXPECT_EQ (eventsAfterTheLoop().size(), 1u);

    ASSERT_EQ (product1->getAttached().size(), 1);
    const auto& record = *product1->getAttached()[0];
    EXPECT_EQ (record.deviceKey_, key);
    // The bus number fills the top byte and the port the next four bits, so bus 1, port 1 gives
    // 0x01100000.
    EXPECT_EQ (record.locationId_, 0x01100000u);
    EXPECT_EQ (record.owner_, product1);

    // Its removal is watched like that of a device that arrives later.
    bus.unplug (key);
    EXPECT_EQ (eventsAfterTheLoop(), (std::vector<UsbEvent> { { product1, added }, { product1, removed } }));
    EXPECT_TRUE (product1->getAttached().isEmpty());
}

TEST_F (KvUsbWatch, ArrivalAndRemovalAreReportedOnceEachOnTheMessageThreadAndAReplugAgain)
{
    devices.openAll();

    juce::String key;
    // Plugging in from a second thread makes the report cross over to the message thread. join()
    // ensures that key is written before it is read below.
    std::thread ([&] { key = bus.plugIn (vendor, 2); }).join();
    ASSERT_TRUE (kvtest::runUntil ([&] { return host.usbEvents.size() == 1; }));

    ASSERT_TRUE (bus.unplug (key));
    // The key is already gone, so this returns false and must add no second removal.
    EXPECT_FALSE (bus.unplug (key));
    bus.plugIn (vendor, 2);

    // The removal and the new arrival were both pending when the loop ran. They must come out in
    // order and not cancel each other.
    EXPECT_EQ (eventsAfterTheLoop(), (std::vector<UsbEvent> { { product2, added }, { product2, removed }, { product2, added } }));
    EXPECT_TRUE (host.allOnMessageThread);
    EXPECT_EQ (host.openedWhenReported, (std::vector<bool> { true, true, true }));
}

TEST_F (KvUsbWatch, EachProductIsReportedWithItsOwnRecordAndOtherDevicesNotAtAll)
{
    devices.openAll();

    bus.plugIn (vendor, 2);
    bus.plugIn (vendor, 3);
    // The product number matches a record but the vendor does not, so both have to agree. Product
    // 3 above is the opposite case.
    bus.plugIn (vendor + 1, 1);
    bus.plugIn (vendor, 1);

    EXPECT_EQ (eventsAfterTheLoop(), (std::vector<UsbEvent> { { product2, added }, { product1, added } }));
}

TEST_F (KvUsbWatch, APlugOrUnplugThatRacesTheListingOfAttachedDevicesIsReportedAsItHappened)
{
    struct Case
    {
        const char* what;
        bool attachedBefore;
        // Runs inside the start of the watch and shares key with the test, so a replug can replace
        // it.
        std::function<void (kvsim::SimUsbDevices&, juce::String&)> duringStart;
        std::vector<NotificationHost::NotificationIds> expected;
        int attachedAfter;
    };

    // A removal is expected only where the host was told of the arrival. In the third case the
    // device pulled out had not been reported, so its departure stays silent, and its successor,
    // though both listed and heard, counts once.
    const std::vector<Case> cases {
        { "plugged in while the watch starts: listed and heard, reported once",
          false, [] (auto& b, auto& key) { key = b.plugIn (vendor, 1); }, { added }, 1 },
        { "pulled out while the watch starts: neither listed nor reported removed",
          true, [] (auto& b, auto& key) { b.unplug (key); }, {}, 0 },
        { "pulled out and plugged in again while the watch starts: listed once, then heard leaving and coming",
          true, [] (auto& b, auto& key) { b.unplug (key); key = b.plugIn (vendor, 1); }, { added }, 1 },
        { "plugged in and pulled out while the watch starts: heard coming and leaving",
          false, [] (auto& b, auto& key) { key = b.plugIn (vendor, 1); b.unplug (key); }, { added, removed }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new host for each case keeps earlier reports out of the comparison.
        UsbRecordingHost caseHost;
        juce::String key;

        if (c.attachedBefore)
            key = bus.plugIn (vendor, 1);

        {
            KvUsbDevice record (&caseHost, vendor, 1);
            // Has to be set before open(), which starts the watch and thereby runs it.
            bus.duringNextWatchStart ([&] { c.duringStart (bus, key); });
            record.open();
            kvtest::runFor (10);

            std::vector<NotificationHost::NotificationIds> ids;

            for (const auto& e : caseHost.usbEvents)
                ids.push_back (e.id);

            EXPECT_EQ (ids, c.expected);
            EXPECT_EQ (record.getAttached().size(), c.attachedAfter);
        }

        // Empties the bus for the next case, after the record and its watch are gone. Where the
        // case has already unplugged the device, this merely returns false.
        bus.unplug (key);
    }
}

TEST_F (KvUsbWatch, ARecordWhoseWatchCannotStartStaysUnopenedAndSaysSo)
{
    // With a device present, a failed start that still listed the bus would show up as a report.
    bus.plugIn (vendor, 1);
    bus.setWatchStartFails (true);

    testing::internal::CaptureStderr();
    product1->open();
    const auto written = juce::String (testing::internal::GetCapturedStderr());

    EXPECT_FALSE (product1->isOpened());
    EXPECT_TRUE (written.endsWith ("KvUsbDevice::open() The USB device watch could not be started.\n"));
    EXPECT_TRUE (eventsAfterTheLoop().empty());

    bus.setWatchStartFails (false);
    // The failed attempt must not block a later one, and the waiting device is then reported once.
    devices.openAll();
    EXPECT_TRUE (product1->isOpened());
    EXPECT_EQ (host.usbEvents, (std::vector<UsbEvent> { { product1, added } }));
}

TEST_F (KvUsbWatch, DestroyedRecordsHearNothingMoreAndStopTheirWatches)
{
    {
        KvUsbDevices local (&host);
        local.openAll();
        EXPECT_EQ (bus.numRunningWatches(), 2);

        bus.plugIn (vendor, 1); // on its way when the records go
    }

    EXPECT_EQ (bus.numRunningWatches(), 0);
    bus.plugIn (vendor, 2);
    // Neither the pending arrival nor the later one may reach the host, which outlives the
    // records. The fixture's own records share this host but were not opened, so they add nothing.
    EXPECT_TRUE (eventsAfterTheLoop().empty());
}
