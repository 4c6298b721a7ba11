/*
 * Drives a ProgressAlertWindow directly and through the RigContext calls that reach it after
 * setProgressAlert. The alert's callback adds the command it is handed to a list, so a test can
 * tell an answer by the button from a close by the program. Button clicks are triggered through
 * the message queue, so the tests run the dispatch loop for 50 ms before they look at the outcome.
 */
#include <gtest/gtest.h>

#include "app/ProgressAlertWindow.h"
#include "support/ReceiverLinkRig.h"

namespace
{
    // Null when the window has no text button, which the test without button text relies on; the
    // others check or expect one before they use it.
    juce::TextButton* buttonOf (juce::AlertWindow& window)
    {
        for (auto* child : window.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                return button;

        return nullptr;
    }

    juce::ProgressBar* progressBarOf (juce::AlertWindow& window)
    {
        for (auto* child : window.getChildren())
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
                return bar;

        return nullptr;
    }

    struct ProgressAlertWindowTest : ::testing::Test
    {
        // Declared before the alert whose callback writes to it, so it is destroyed after it; the
        // context, given a pointer to the alert, is declared last and goes first.
        juce::StringArray commands;
        ProgressAlertWindow alert { [this] (const juce::String& command) { commands.add (command); } };
        kvtest::RigContext context;
    };
}

TEST_F (ProgressAlertWindowTest, TheContextsProgressAlertShowsAWindowThatFollowsTheTransfer)
{
    context.setProgressAlert (&alert);
    // The framework checks in a Debug build that a top-level window goes on the desktop with its own flags.
    testing::internal::CaptureStderr();
    context.showAlertWithProgress ("Please wait..", "Getting patches from the Kelvarin Controller", "Cancel",
                                   "cancelPatchDownload", juce::Colours::green, 240);
    EXPECT_EQ (testing::internal::GetCapturedStderr().find ("Assertion failure"), std::string::npos);

    auto* window = alert.getWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isOnDesktop());
    ASSERT_NE (window->getPeer(), nullptr);
    EXPECT_EQ (window->getPeer()->getStyleFlags(), window->getLookAndFeel().getAlertBoxWindowFlags());
    EXPECT_EQ (window->getName(), "Please wait..");
    EXPECT_EQ (window->findColour (juce::AlertWindow::outlineColourId), juce::Colours::green);
    ASSERT_NE (buttonOf (*window), nullptr);
    EXPECT_EQ (buttonOf (*window)->getButtonText(), "Cancel");
    EXPECT_NE (progressBarOf (*window), nullptr);

    // Progress is a fraction of the range given above: 120 of 240 is 0.5, and 999 lies past the
    // end and is held at 1.0.
    context.setAlertProgress (120);
    EXPECT_DOUBLE_EQ (alert.getProgress(), 0.5);
    context.setAlertProgress (999);
    EXPECT_DOUBLE_EQ (alert.getProgress(), 1.0);

    context.setAlertWindowMessage ("Checking Patch: 239");
    // JUCE joins title, ". " and message here, so the two dots of "Please wait.." become three.
    EXPECT_EQ (window->getDescription(), "Please wait... Checking Patch: 239");

    context.closeAlert();
    EXPECT_EQ (alert.getWindow(), nullptr);
    context.closeAlert();   // nothing shows: nothing happens
    EXPECT_TRUE (commands.isEmpty());
}

TEST_F (ProgressAlertWindowTest, TheButtonHandsBackItsCommandAndHidesTheAlert)
{
    alert.showAlert ("Stand by..", "Sending Hardware Patches to Controller...", "Cancel", "cancelPatchUpload",
                     juce::Colours::green, 240);
    ASSERT_NE (alert.getWindow(), nullptr);

    buttonOf (*alert.getWindow())->triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    // Comparing the whole list also catches a command handed back twice.
    EXPECT_EQ (commands, juce::StringArray ("cancelPatchUpload"));
    EXPECT_FALSE (alert.isShowing());
}

TEST_F (ProgressAlertWindowTest, ACommandThatShowsTheNextAlertFromTheButtonIsSafe)
{
    // The callback holds a reference to the object being constructed, which is fine because it
    // runs from a click, after construction.
    ProgressAlertWindow chained { [&chained] (const juce::String&)
    {
        chained.showAlert ("Error! No data in CSV import", "Resetting Patches to factory defaults", "Ok", "closeAlert",
                           juce::Colours::green, 0);
    } };

    chained.showAlert ("Please stand by..", "Resetting Patches to factory defaults", "Ok", "next", juce::Colours::green, 0);
    EXPECT_EQ (progressBarOf (*chained.getWindow()), nullptr) << "no progress range, no bar";

    buttonOf (*chained.getWindow())->triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    // Hiding the answered alert must not take down the one its own callback has just shown.
    ASSERT_TRUE (chained.isShowing());
    EXPECT_EQ (chained.getWindow()->getName(), "Error! No data in CSV import");
}

TEST_F (ProgressAlertWindowTest, AnAlertWithoutButtonTextHasNoButton)
{
    alert.showAlert ("Please stand by..", "Resetting Patches to factory defaults", "", "", juce::Colours::green, 0);
    ASSERT_NE (alert.getWindow(), nullptr);
    EXPECT_EQ (buttonOf (*alert.getWindow()), nullptr);
}
