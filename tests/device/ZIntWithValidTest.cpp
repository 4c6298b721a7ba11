/*
 * Checks integer values that carry a validity flag, listeners, a range, an offset and optional
 * proxies, along with their remote variants. Local writes store and notify, while hardware reports
 * are masked or clamped according to the type and have the offset taken off. A forced report also
 * opens a hold-off of one second, during which unforced reports are parked instead of applied.
 * Tests of that window move a manual clock by hand. Others cover copies, two threads using a new
 * value at once, and arithmetic at the limits of int.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "device/ZIntWithValid.h"
#include "support/MessageLoop.h"

namespace
{
    struct CountingListener : IZDataUpdates
    {
        void zdataUpdate (ZIntWithValid* changed) override { ++calls; last = changed; }
        int calls = 0;
        ZIntWithValid* last = nullptr;
    };

    // Answers from one stored number whichever value asks, so a test can tell from stored whether
    // a write went through the proxy. It starts at 2, which no test writes.
    struct RangeProxy : IZDataProxy
    {
        int getMinValue (const ZIntWithValid*) override              { return -3; }
        int getMaxValue (const ZIntWithValid*) override              { return 3; }
        int getCurrentValue (const ZIntWithValid*) override          { return stored; }
        void setCurrentValue (const ZIntWithValid*, int v) override  { stored = v; }
        bool isValid (const ZIntWithValid*) override                 { return true; }
        int stored = 2;
    };
}

TEST (ZIntWithValid, LocalWritesNotifyAndValidate)
{
    ZIntWithValid value;
    CountingListener listener;
    value.addListener (&listener);
    // Adding the same listener again has no effect; otherwise the first write below would count 2.
    value.addListener (&listener);

    EXPECT_FALSE (value.isValid());
    EXPECT_TRUE (value.setLocal (0)) << "an invalid 0 becomes valid";
    EXPECT_EQ (listener.calls, 1);
    // The value is already 0 and valid, so setLocal reports no change and tells nobody, unlike set
    // below.
    EXPECT_FALSE (value.setLocal (0));
    EXPECT_EQ (listener.calls, 1);

    value.set (0);
    EXPECT_EQ (listener.calls, 2) << "set notifies even without a change, and each listener once";

    EXPECT_TRUE (value.invalidate());
    EXPECT_EQ (listener.calls, 3);
    // Only the step from valid to invalid counts as a change, so a second invalidate is silent.
    EXPECT_FALSE (value.invalidate());
    EXPECT_EQ (listener.calls, 3);

    value.removeListener (&listener);
    value.set (5);
    EXPECT_EQ (listener.calls, 3);
}

TEST (ZIntWithValid, WhatTwoThreadsGiveAValueFirstAtOnceIsAllKept)
{
    // Never listened to, a value is told and asked to forget a listener without effect.
    {
        ZIntWithValid value;
        CountingListener stranger;
        value.removeListener (&stranger);
        value.set (1);
        EXPECT_EQ (stranger.calls, 0);
        // With no hold-off ever started, -1 stands for no parked report and 0 for no end time.
        EXPECT_EQ (value.getPendingHardwareValue(), -1);
        EXPECT_EQ (value.getHoldOffUntil(), 0);
    }

    // A value keeps its listeners, proxies and hold-off apart, made by the first of them; two
    // threads racing to make them must both find what they set.
    struct Formatter : IZDataFormatProxy
    {
        juce::String getFormatedValue (const ZIntWithValid*) const override { return "formatted"; }
    } formatter;

    // A single round could miss the race. The remainder of the round number picks the second
    // thread's action, so each of the three gets 100 rounds.
    for (int round = 0; round < 300; ++round)
    {
        ZIntWithValid value;
        CountingListener first, second;
        std::atomic<int> ready { 0 };

        // Each thread counts itself in and then spins until both have arrived, so the two actions
        // start as close together as possible. The action is copied into its thread, while ready
        // is shared by reference and must outlive the joins.
        const auto atOnce = [&ready] (auto&& action)
        {
            return std::thread ([&ready, action]
            {
                ++ready;
                while (ready.load() < 2) {}
                action();
            });
        };

        // A listener on the message thread and, by turns, another listener, a forced report (the
        // block thread's hold-off) or a format proxy on another.
        auto a = atOnce ([&] { value.addListener (&first); });
        auto b = atOnce ([&]
        {
            switch (round % 3)
            {
                case 0:  value.addListener (&second); break;
                case 1:  value.setFromHardwareValue (9, true); break;
                default: value.setFormatProxy (&formatter); break;
            }
        });
        a.join();
        b.join();

        // The forced report may have been told to the first listener already.
        first.calls = 0;
        // A local write is not parked, so the first listener hears it even in rounds where a
        // forced report has just opened the hold-off.
        value.set (round);
        ASSERT_EQ (first.calls, 1) << "round " << round;
        ASSERT_EQ (second.calls, round % 3 == 0 ? 1 : 0) << "round " << round;
        // A hold-off must exist in the forced-report rounds alone. A missing one would mean that
        // the racing addListener had replaced what this thread made.
        ASSERT_EQ (value.getHoldOffUntil() > 0, round % 3 == 1) << "round " << round;
        ASSERT_EQ (value.getFormatedValue(), round % 3 == 2 ? "formatted" : juce::String (round)) << "round " << round;
    }
}

TEST (ZIntWithValid, HardwareValuesClampMaskAndFormat)
{
    ZIntWithValid plain (0, "plain");
    // The hardware value is the model value plus the offset, cut to seven bits: 120 + 10 = 130,
    // and 130 & 0x7F = 2.
    plain.setOffset (10);
    plain.setLocal (120);
    EXPECT_EQ (plain.getHardwareValue(), 2) << "130 masked to seven bits";

    RemoteIntReadOnly readOnly;
    readOnly.setRange (0, 100);
    readOnly.setOffset (4);
    // The order matters: 120 is clamped to 100, and 100 - 4 = 96. Taking the offset off first
    // would give 116, which clamps to 100.
    readOnly.setFromHardwareValue (120);
    EXPECT_EQ (readOnly.getValue(), 96) << "clamped to the maximum, then the offset removed";

    ZIntWithValid negative (-5, {});
    EXPECT_EQ (negative.getFormatedValue(), "-5");

    RemoteIntEightBit eightBit (61, 62);
    // Eight-bit values keep the whole of 200, where a seven-bit mask would leave 72.
    eightBit.setFromHardwareValue (200, false);
    EXPECT_EQ (eightBit.getHardwareValue(), 200);

    RemoteInt16ReadOnly version;
    version.setRange (0, 32767);
    // 0x1C0 is 448, and clearing bit 7, worth 128, leaves 320, or 0x140.
    version.setFromHardwareValue (0x1C0);
    EXPECT_EQ (version.getHardwareValue(), 0x140) << "bit 7 masked off";

    // Device reports are clamped on plain values only; remote values take them as they come.
    ZIntWithValid plainReport;
    plainReport.setRange (0, 10);
    plainReport.setFromHardwareValue (50, false);
    EXPECT_EQ (plainReport.getValue(), 10);

    RemoteInt remoteReport (65);
    remoteReport.setRange (0, 10);
    remoteReport.setFromHardwareValue (50, false);
    EXPECT_EQ (remoteReport.getValue(), 50);
}

TEST (ZIntWithValid, DataProxyHoldsTheValueExceptForRemoteValues)
{
    RangeProxy proxy;
    ZIntWithValid plain;
    plain.setDataProxy (&proxy);
    plain.set (-1);
    EXPECT_EQ (proxy.stored, -1);
    EXPECT_EQ (plain.getValue(), -1);
    EXPECT_EQ (plain.getMinValue(), -3);
    EXPECT_TRUE (plain.isValid());

    // It shares the proxy that still holds -1 from the write above, so an unchanged -1 shows that
    // the remote value kept the 7 to itself.
    RemoteInt remote (60);
    remote.setDataProxy (&proxy);
    remote.set (7);
    EXPECT_EQ (remote.getValue(), 7);
    EXPECT_EQ (proxy.stored, -1);
}

TEST (ZIntWithValid, HoldOffParksReportsForOneSecondAfterAForcedUpdate)
{
    // Time passes only through advance, so the window's edges can be met to the millisecond.
    kvtest::ManualClock clock;
    RemoteInt value (60);
    CountingListener listener;
    value.addListener (&listener);

    EXPECT_TRUE (value.setFromHardwareValue (10, true));
    EXPECT_EQ (value.getLastSentValue(), 10);

    clock.advance (999);
    // At 999 ms the window is still open: the report is refused and kept only as the pending
    // value.
    EXPECT_FALSE (value.setFromHardwareValue (20, false));
    EXPECT_EQ (value.getValue(), 10);
    EXPECT_EQ (value.getLastSentValue(), 10);
    EXPECT_EQ (value.getPendingHardwareValue(), 20);

    // Now exactly 1000 ms have passed and the window is over, so its last millisecond is 999.
    clock.advance (1);
    EXPECT_EQ (value.getValue(), 10) << "the parked report is never replayed";
    EXPECT_TRUE (value.setFromHardwareValue (30, false));
    EXPECT_EQ (value.getValue(), 30);
    // The two calls are for 10 and 30; the parked 20 was told to nobody.
    EXPECT_EQ (listener.calls, 2);
}

TEST (ZIntWithValid, ForcedUpdateInsideTheWindowMovesItsEnd)
{
    kvtest::ManualClock clock;
    ZIntWithValid value;

    value.setFromHardwareValue (1, true);
    clock.advance (500);
    // A forced report is taken even inside the window and restarts it: the end moves from 1000 to
    // 1500 ms. The unforced report at 1499 is therefore refused and the one at 1500 applied.
    EXPECT_TRUE (value.setFromHardwareValue (2, true));
    clock.advance (999);
    EXPECT_FALSE (value.setFromHardwareValue (3, false));
    clock.advance (1);
    EXPECT_TRUE (value.setFromHardwareValue (3, false));
}

TEST (ZIntWithValid, UnboundRemoteWriteIsLocalAndCopiesStartUnbound)
{
    RemoteInt source (64, "bendRange", 12);
    source.setRange (0, 24);
    source.setOffset (3);
    source.set (5);

    EXPECT_TRUE (source.isValid());
    EXPECT_EQ (source.getValue(), 5);

    CountingListener listener;
    // Added before the copy is made, so a copied listener list would show up as a call when the
    // copy is written.
    source.addListener (&listener);

    RemoteInt copy ("bendRangeCopy", nullptr, "sound1", source);
    EXPECT_EQ (copy.getValue(), 5);
    EXPECT_EQ (copy.getLastSentValue(), 5);
    EXPECT_TRUE (copy.isValid());
    EXPECT_EQ (copy.getOffset(), 3);
    EXPECT_EQ (copy.getMaxValue(), 24);
    EXPECT_EQ (copy.getMSB(), 64);
    EXPECT_EQ (copy.getSoundId(), "sound1");
    EXPECT_FALSE (copy.isBound());

    copy.set (6);
    EXPECT_EQ (listener.calls, 0) << "the copy has no listeners of its own source";
}

TEST (ZIntWithValid, HardwareConversionsSaturateInsteadOfWrapping)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();

    struct Case
    {
        int offset;
        int hardwareValue;
        int value;  // the model value the report leaves
    };

    // The model value is the report minus the offset, held within int. With 24, kMin - 24 would
    // overflow and stays kMin, while kMax - 24 fits. With -10 it is the other way round: kMax + 10
    // stays kMax, and kMin + 10 fits.
    const Case cases[] {
        { 24, kMin, kMin },
        { 24, kMax, kMax - 24 },
        { -10, kMax, kMax },
        { -10, kMin, kMin + 10 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.offset) + " " + juce::String (c.hardwareValue));
        RemoteInt remote (44);
        remote.setOffset (c.offset);
        remote.setFromHardwareValue (c.hardwareValue, false);
        EXPECT_EQ (remote.getValue(), c.value);
        EXPECT_EQ (remote.getLastSentValue(), c.value);

        RemoteIntReadOnly readOnly;
        // Read-only values clamp their reports, so the range is opened to the whole of int to
        // leave saturation as the only limit.
        readOnly.setRange (kMin, kMax);
        readOnly.setOffset (c.offset);
        readOnly.setFromHardwareValue (c.hardwareValue);
        EXPECT_EQ (readOnly.getValue(), c.value);
    }

    // Model value plus offset beyond int: the hardware value is the saturated sum, masked.
    RemoteInt high (44);
    // kMax + 24 saturates to kMax, whose low seven bits are 127. A wrapped sum would leave 23.
    high.setOffset (24);
    high.setLocal (kMax);
    EXPECT_EQ (high.getHardwareValue(), kMax & 0x7F);

    RemoteIntEightBit low (76, 77);
    // kMin - 10 saturates to kMin, whose low byte is 0. A wrapped sum would leave 246.
    low.setOffset (-10);
    low.setLocal (kMin);
    EXPECT_EQ (low.getHardwareValue(), kMin & 0xFF);
}
