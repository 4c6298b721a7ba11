/*
 * Tests the firmware update's dialogs through real alert windows: their look and keys, what they
 * report when closed, and how long they keep the progress value. Each test shows the same question
 * and collects what the callback gets. Reports and the deletion of windows arrive through the
 * message loop, so the tests run it before they check either.
 */
#include <gtest/gtest.h>

#include "app/FirmwareUpdateAlerts.h"
#include "support/MessageLoop.h"

namespace
{
    // Looks at direct children only; null when none is a progress bar, which the tests check
    // before they use it.
    juce::ProgressBar* progressBarOf (juce::AlertWindow& window)
    {
        juce::ProgressBar* bar = nullptr;

        for (auto* child : window.getChildren())
            if (auto* found = dynamic_cast<juce::ProgressBar*> (child))
                bar = found;

        return bar;
    }

    /** What the bar reads now, as its accessibility value hands it on. */
    double valueReadBy (juce::ProgressBar& bar)
    {
        return bar.getAccessibilityHandler()->getValueInterface()->getCurrentValue();
    }

    // Return carries 2 and Escape 1, so the number reported tells which button a key pressed; 0 is
    // left for a dialog closed without one.
    FirmwareUpdateDialog question()
    {
        return { "Firmware update", "Kelvarin's Receiver from V1.88 to V2.2 firmware needs to be updated.",
                 { { " Quit ", 1, FirmwareUpdateDialog::kEscapeKey }, { "Update", 2, FirmwareUpdateDialog::kReturnKey } },
                 true };
    }
}

TEST (FirmwareUpdateAlerts, ShowsAModalWarningInTheUpdatesColoursWhoseKeysPressItsButtons)
{
    FirmwareUpdateAlerts alerts;
    const auto progress = std::make_shared<double> (0.25);
    std::vector<int> results;

    // The callback appends instead of overwriting, so a second report that came before the check
    // would show as an extra element.
    const auto id = alerts.showDialog (question(), progress, [&] (int r) { results.push_back (r); });
    auto* window = alerts.getWindow (id);
    ASSERT_NE (window, nullptr);

    EXPECT_TRUE (window->isCurrentlyModal());
    EXPECT_EQ (window->getName(), "Firmware update");
    EXPECT_EQ (window->getNumButtons(), 2);
    EXPECT_EQ (window->findColour (juce::AlertWindow::outlineColourId), juce::Colour (0xFFF5911E));
    EXPECT_EQ (window->findColour (juce::AlertWindow::backgroundColourId), juce::Colours::black);
    EXPECT_EQ (window->findColour (juce::AlertWindow::textColourId), juce::Colour (0xFFD3D3D3));

    EXPECT_NE (progressBarOf (*window), nullptr);

    // Return presses the button that carries it; the window goes and reports once.
    auto& component = static_cast<juce::Component&> (*window);
    EXPECT_TRUE (component.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    // The wait ends at the first report or at its limit; the expectation after it is what fails if
    // nothing came.
    kvtest::runUntil ([&] { return ! results.empty(); }, 2000);
    EXPECT_EQ (results, std::vector<int> { 2 });
    // The report may come before the window is gone from alerts, so its going is waited for
    // separately.
    kvtest::runUntil ([&] { return alerts.getWindow (id) == nullptr; }, 2000);
    EXPECT_EQ (alerts.getWindow (id), nullptr);

    // Escape presses the other.
    results.clear();
    const auto second = alerts.showDialog (question(), progress, [&] (int r) { results.push_back (r); });
    // The cast is needed because AlertWindow does not make its keyPressed public, while Component
    // does.
    EXPECT_TRUE (static_cast<juce::Component&> (*alerts.getWindow (second)).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    kvtest::runUntil ([&] { return ! results.empty(); }, 2000);
    EXPECT_EQ (results, std::vector<int> { 1 });
}

TEST (FirmwareUpdateAlerts, AClosedDialogReportsNoButtonAndAGoneDialogObjectIsNotCalled)
{
    const auto progress = std::make_shared<double> (0.0);
    // Declared outside the inner block because the callbacks hold it by reference and must still
    // find it once alerts is destroyed.
    std::vector<int> results;

    {
        FirmwareUpdateAlerts alerts;
        const auto id = alerts.showDialog (question(), progress, [&] (int r) { results.push_back (r); });
        alerts.closeDialog (id);
        kvtest::runUntil ([&] { return ! results.empty(); }, 2000);
        EXPECT_EQ (results, std::vector<int> { 0 });

        results.clear();
        // Left open on purpose: the end of the block destroys alerts while this dialog is still
        // showing.
        alerts.showDialog (question(), progress, [&] (int r) { results.push_back (r); });
    }

    // Its window was closed with it; the report that follows finds nobody to tell.
    kvtest::runFor (50);
    // An absent report gives no condition to wait for, so the loop simply runs a while first. A
    // callback made after all would have added an element.
    EXPECT_TRUE (results.empty());
}

TEST (FirmwareUpdateAlerts, AProgressBarReadsItsValueForAsLongAsItsWindowLivesWhoeverReportedIt)
{
    FirmwareUpdateAlerts alerts;
    auto progress = std::make_shared<double> (0.4);
    // Watches the value without owning it, so expired() tells when the last owner has let go.
    const std::weak_ptr<double> reported = progress;

    const auto id = alerts.showDialog (question(), progress, [] (int) {});
    // Becomes null when the window is deleted, where a plain pointer would dangle in the wait
    // below.
    juce::Component::SafePointer<juce::AlertWindow> window (alerts.getWindow (id));
    ASSERT_NE (window, nullptr);
    auto* bar = progressBarOf (*window);
    ASSERT_NE (bar, nullptr);

    // The updater that reported it goes while its dialog is still there.
    *progress = 0.6;
    // Drops the test's own share; from here the value lives only through what the dialog holds,
    // and the bar must still read 0.6.
    progress.reset();
    EXPECT_DOUBLE_EQ (valueReadBy (*bar), 0.6);

    // A closed window goes a little later; the value goes with it.
    alerts.closeDialog (id);
    // Checked before the loop runs again: closing alone must not free the value while the window,
    // and the bar that reads it, still exist.
    EXPECT_FALSE (reported.expired());
    kvtest::runUntil ([&] { return window == nullptr; }, 2000);
    EXPECT_EQ (window, nullptr);
    EXPECT_TRUE (reported.expired());
}
