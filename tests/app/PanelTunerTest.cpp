/*
 * Runs the guitar tuner page against a simulated controller and checks what its labels, arrows,
 * needle and overlay show. Tuner reports come in through the rig and reach the page's children at
 * the next paint, while button clicks go out as parameters and come back as an echo that sets the
 * global value. Change messages and clicks are queued, so the tests dispatch them before looking
 * at a result. The conversions behind the display (cents, needle angle, reference text, string
 * names) are static functions and are also tested alone, without a rig.
 */
#include <gtest/gtest.h>

#include "app/PanelTuner.h"
#include "device/GlobalSettings.h"
#include "link/SysControlParameterMap.h"
#include "support/MessageLoop.h"
#include "support/ui/PageRig.h"
#include "support/ui/Screenshots.h"

namespace
{
    constexpr int kTunerNote = 29;          // channel-8 controllers of the tuner reports
    constexpr int kTunerDeviation = 61;
    constexpr int kNoNote = 66;

    /** The tuner page in the page rig, built before the link comes up as in the program. */
    struct TunerPageTest : ::testing::Test
    {
        TunerPageTest()
        {
            page = std::make_unique<PanelTuner> (&rig.context());
            rig.hostPage (*page);
            connected = rig.connect();
            rig.paint();
        }

        ~TunerPageTest() override
        {
            // The page was built on the rig's context and is hosted in the rig, so it must be
            // destroyed while the rig is still whole.
            page.reset();
        }

        /** The controller's tuner reports a note (67 = C, 66 = none) and a deviation of -64 to 63. */
        void tuner (int noteReport, int deviation)
        {
            rig.report (kTunerNote, noteReport);
            // The signed deviation travels with an offset of 64, so -64 to 63 becomes 0 to 127,
            // the range of a MIDI controller value. In tune is sent as 64.
            rig.report (kTunerDeviation, deviation + 64);
            rig.pump();
        }

        // triggerClick only posts the click; the button's handler has run once the pending
        // messages are dispatched, so callers can check the result straight away.
        void click (juce::Button& button)
        {
            button.triggerClick();
            kvtest::dispatchPending();
        }

        // The transform the needle should have. The pivot (220, 595) is the centre of its bounds
        // (200, 95, 40, 1000) in unscaled page coordinates, so the rotation has to come first and
        // the scaling after it. The default sy is that of scale 1, where the hosted page ends at
        // 75 + 747 = 822 pixels, against a layout height of 800.
        juce::AffineTransform needleAt (float angle, float sx = 1.0f, float sy = 822.0f / 800.0f) const
        {
            return juce::AffineTransform::rotation (angle, 220.0f, 595.0f).scaled (sx, sy);
        }

        // Declared before the page, so it is constructed first and outlives it.
        kvtest::PageRig rig;
        // The result of connecting is kept because a gtest ASSERT cannot be used in a constructor;
        // tests that need the link assert it first.
        bool connected = false;
        std::unique_ptr<PanelTuner> page;
    };

    // Compares all six matrix terms with a tolerance for float rounding. The translation terms
    // keep this strict for the needle: its pivot lies 595 down, so near upright an angle wrong by
    // 0.001 rad already moves mat02 by about 0.6.
    void expectSameTransform (const juce::AffineTransform& a, const juce::AffineTransform& b)
    {
        for (auto [x, y] : { std::pair { a.mat00, b.mat00 }, { a.mat01, b.mat01 }, { a.mat02, b.mat02 },
                             { a.mat10, b.mat10 }, { a.mat11, b.mat11 }, { a.mat12, b.mat12 } })
            EXPECT_NEAR (x, y, 1.0e-3f);
    }
}

//==============================================================================
TEST_F (TunerPageTest, ChildrenInTheirOrderNamesAndBounds)
{
    // A fatal check, because the lookups below dereference children by index, and an index past
    // the end gives a null pointer.
    ASSERT_EQ (page->getNumChildComponents(), 38);

    const struct { int index; const char* name; juce::Rectangle<int> bounds; } cases[] {
        { 2, "btnMIDIActivity", { 398, 10, 24, 24 } },
        { 8, "btnTunerFlat", { 166, 72, 32, 48 } },
        { 9, "btnTunerSharp", { 242, 72, 32, 48 } },
        { 13, "btnTuneBaseUp", { 247, 343, 34, 17 } },
        { 14, "btnTuneBaseDown", { 247, 359, 34, 17 } },
        { 21, "btnLoEStrTuneValuePlus", { 43, 508, 52, 19 } },
        { 22, "btnLoEStrTuneValueMinus", { 43, 565, 52, 19 } },
        { 32, "btnHiEStrTuneValueMinus", { 344, 565, 52, 19 } },
        { 33, "btnTunerInfo", { 378, 70, 28, 28 } },
        { 34, "btnOpenStringTuningInfo", { 395, 345, 28, 28 } },
    };

    for (const auto& c : cases)
    {
        auto* child = page->getChildComponent (c.index);
        EXPECT_EQ (child->getName(), c.name) << c.index;
        EXPECT_EQ (child->getBounds(), c.bounds) << c.name;
    }

    EXPECT_EQ (page->getChildComponent (10), &page->getNeedle());
    EXPECT_EQ (page->getNeedle().getBounds(), juce::Rectangle<int> (200, 95, 40, 1000));
    EXPECT_EQ (page->getReferenceLabel().getBounds(), juce::Rectangle<int> (290, 342, 60, 37));
    EXPECT_EQ (page->getOpenStringLabel (5).getBounds(), juce::Rectangle<int> (343, 529, 53, 37));
    // The last child is drawn in front of its siblings, so the overlay has to stay at the end of
    // the order to cover the page.
    EXPECT_EQ (page->getChildComponent (37), &page->getFetchingOverlay());
    EXPECT_EQ (page->getNoteLabel().findColour (juce::Label::textColourId), juce::Colours::sandybrown);

    EXPECT_EQ (page->getReferenceLabel().getText(), "440.0");

    for (int id = 0; id < 8; ++id)
        EXPECT_FALSE (page->isTimerRunning (id)) << "the page never polls";

    // The frequency's text ends before the "Hz" caption's text begins.
    auto& reference = page->getReferenceLabel();
    // The two labels are compared by bounds less border, the area left for text, so the labels
    // themselves may overlap.
    auto& hz = page->getHzLabel();
    EXPECT_LT (reference.getBorderSize().subtractedFrom (reference.getBounds()).getRight(),
               hz.getBorderSize().subtractedFrom (hz.getBounds()).getX());

    juce::StringArray names;
    // String 0 is the low E and string 5 the high E; every index based getter of the page counts
    // this way.
    for (int s = 0; s < PanelTuner::kNumStrings; ++s)
        names.add (page->getOpenStringLabel (s).getText());
    EXPECT_EQ (names.joinIntoString (" "), "E A D G B E");
}

//==============================================================================
TEST_F (TunerPageTest, TunerReportsFromTheControllerReachTheChildrenAtTheNextPaint)
{
    ASSERT_TRUE (connected);

    struct Case
    {
        const char* name;
        int noteReport, deviation;
        const char* note;
        const char* cents;
        // flat and sharp tell whether each arrow is visible. inTune is the toggle state expected
        // of both arrows, which are shown together when the note is exact.
        bool flat, sharp, inTune;
        float angle;
    };

    // Note reports count semitones up from 67 = C, so 71 is E, 76 is A and 78 is B. The cents fit
    // deviation * 50 / 64, rounded: -20 gives -15.6, shown as -16, and the needle stands at -16 *
    // 0.00825 = -0.132 rad. Without a note the deviation is ignored: 10 would otherwise read 8
    // cents, but the text is empty and the needle rests at its left end.
    const Case cases[] {
        { "in tune", 67, 0, "C", "0", true, true, true, 0.0f },
        { "42 cents sharp", 76, 54, "A", "42", false, true, false, 0.3465f },
        { "49 cents sharp", 67, 63, "C", "49", false, true, false, 0.35f },
        { "flat", 71, -20, "E", "-16", true, false, false, -0.132f },
        { "raw -64", 78, -64, "B", "-50", false, false, false, -0.35f },      // the note stays, the flat arrow goes
        { "no note", kNoNote, 10, "", "", false, false, false, -0.35f },
    };

    // The cases share one page and run in order, so each also checks that nothing is left over
    // from the one before.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tuner (c.noteReport, c.deviation);
        rig.paint();

        EXPECT_EQ (page->getNoteLabel().getText(), c.note);
        EXPECT_EQ (page->getCentsLabel().getText(), c.cents);
        EXPECT_EQ (page->getFlatArrow().isVisible(), c.flat);
        EXPECT_EQ (page->getSharpArrow().isVisible(), c.sharp);
        EXPECT_EQ (page->getFlatArrow().getToggleState(), c.inTune);
        EXPECT_EQ (page->getSharpArrow().getToggleState(), c.inTune);
        expectSameTransform (page->getNeedle().getTransform(), needleAt (c.angle));
    }
}

TEST (TunerPage, CentsAndNeedleAngles)
{
    // One unit is 50 / 64 = 0.78 cents. That 1 and -1 give 1 and -1 shows rounding, where
    // truncation would give 0. The range is lopsided: 63 units reach 49.2, shown as 49, while -64
    // reaches exactly -50.
    for (auto [deviation, cents] : { std::pair { 0, 0 }, { 63, 49 }, { -64, -50 }, { 1, 1 }, { -1, -1 }, { 54, 42 } })
        EXPECT_EQ (PanelTuner::centsForDeviation (deviation), cents) << deviation;

    // The angle grows by 0.00825 rad per cent up to a stop at 0.35 either way. 42 cents still fit
    // with 0.3465; 43 would give 0.35475 and are held at the stop.
    for (auto [cents, angle] : { std::pair { 42, 0.3465f }, { 43, 0.35f }, { 49, 0.35f }, { -50, -0.35f }, { 10, 0.0825f } })
        EXPECT_FLOAT_EQ (PanelTuner::needleAngle (cents), angle) << cents;
}

TEST_F (TunerPageTest, TheNeedleKeepsItsAngleAtEveryScale)
{
    tuner (67, 13);                         // 10 cents
    rig.paint();
    // No new report follows the change of scale, so the page must combine the angle it already has
    // with the new scale.
    rig.setScale (2.0f);
    rig.paint();
    expectSameTransform (page->getNeedle().getTransform(), needleAt (0.0825f, 2.0f, 1644.0f / 800.0f));
    expectSameTransform (page->getReferenceLabel().getTransform(), juce::AffineTransform::scale (2.0f, 1644.0f / 800.0f));
}

//==============================================================================
TEST (TunerPage, ReferenceTextAndOpenStringNames)
{
    // The base is in cents around 440 Hz, and the texts fit 440 * 2^(base / 1200) taken up to the
    // next tenth, not to the nearest: -1 gives 439.746, shown as 439.8, and -99 gives 415.545,
    // shown as 415.6.
    for (auto [base, text] : { std::pair { 0, "440.0" }, { 1, "440.3" }, { -1, "439.8" }, { 99, "465.9" }, { -99, "415.6" } })
        EXPECT_EQ (PanelTuner::referenceText (base), text) << base;

    // The tuning is in semitones from the string's standard note, and names wrap round the octave.
    // D lowered by 4 is A#, spelled with a sharp and not as B flat.
    const struct { int string, tuning; const char* name; } names[] {
        { 0, -4, "C" }, { 0, 5, "A" }, { 0, 0, "E" }, { 4, -4, "G" }, { 1, 0, "A" }, { 5, 5, "A" }, { 2, -4, "A#" }
    };

    for (const auto& n : names)
        EXPECT_EQ (PanelTuner::openStringName (n.string, n.tuning), n.name) << n.string << " " << n.tuning;
}

TEST_F (TunerPageTest, TuneBaseStepsGoToTheControllerAndStopAtTheLimits)
{
    ASSERT_TRUE (connected);

    // Each case starts from a given global value and clicks once. At 99 and -99 a further step
    // changes no text and sends nothing; the step from 98 to 99 shows that the limit itself can be
    // reached.
    for (const auto& [up, global, shown, sent] : { std::tuple { true, 0, "440.3", true }, { false, 0, "439.8", true },
                                                   { true, 99, "465.9", false }, { false, -99, "415.6", false },
                                                   { true, 98, "465.9", true } })
    {
        // The page takes the global value at a completed read-back.
        rig.globals().tuneBase.setLocal (global);
        rig.globals().tuneBase.setLastSentValue (global);
        rig.globals().readbackCompleteBroadcaster.sendChangeMessage();
        kvtest::dispatchPending();
        rig.paint();
        // The click steps from the page's own value, so the case means nothing unless the page has
        // taken the global one.
        ASSERT_EQ (page->getTuneBase(), global);

        // Cleared after the setup, so that whatever is received below comes from the click alone.
        rig.clearReceived();
        click (up ? page->getTuneBaseUp() : page->getTuneBaseDown());
        EXPECT_EQ (page->getReferenceLabel().getText(), shown) << "at once";
        ASSERT_TRUE (rig.sendToDevices());
        EXPECT_EQ (! rig.parametersReceived().empty(), sent) << global << (up ? " up" : " down");

        if (sent)
        {
            rig.pump();
            // The click moved the page's value; after the pump the global value must have caught
            // up with it.
            EXPECT_EQ (rig.globals().tuneBase.getValue(), page->getTuneBase()) << "the controller's echo";
        }
    }

    EXPECT_TRUE (rig.peer()->unexpected().empty());
}

TEST_F (TunerPageTest, OpenStringStepsGoToTheControllerAndStopAtTheLimits)
{
    ASSERT_TRUE (connected);

    for (int step = 1; step <= 5; ++step)
    {
        rig.clearReceived();
        click (page->getTuningMinus (0));
        ASSERT_TRUE (rig.sendToDevices());
        // Steps 1 to 4 take the string from 0 down to -4 and each sends a parameter. The fifth
        // would pass the lower limit and must send nothing.
        EXPECT_EQ (rig.parametersReceived().empty(), step == 5) << step;
    }

    EXPECT_EQ (page->getOpenStringLabel (0).getText(), "C");
    rig.pump();
    EXPECT_EQ (rig.globals().openTuningLowE.getValue(), -4);
    EXPECT_EQ (rig.globals().openTuningA.getValue(), 0) << "only the low E string";

    // From -4, nine clicks reach the upper limit of 5 and the tenth must leave it there. E raised
    // by 5 semitones is A.
    for (int step = 1; step <= 10; ++step)
        click (page->getTuningPlus (0));

    ASSERT_TRUE (rig.sendToDevices());
    EXPECT_EQ (page->getOpenStringLabel (0).getText(), "A");
    rig.pump();
    EXPECT_EQ (rig.globals().openTuningLowE.getValue(), 5);
    EXPECT_TRUE (rig.peer()->unexpected().empty());
}

//==============================================================================
TEST_F (TunerPageTest, TheOverlayHidesOnReadbackCompleteAndComesBackWithALostLink)
{
    ASSERT_TRUE (connected);
    // Being connected is not enough to hide the overlay; it stays until the settings have been
    // read back.
    EXPECT_TRUE (page->getFetchingOverlay().isVisible());

    // The controller holds a tune base of 10 cents (hardware 109); the global settings read it
    // back once the controller is linked, as the connection timer has them do (600 ms later).
    rig.peer()->controller().setReadback (6, 109);
    ASSERT_TRUE (rig.readBack());
    EXPECT_FALSE (page->getFetchingOverlay().isVisible());
    // The hardware value carries an offset of 99: 109 - 99 = 10.
    EXPECT_EQ (rig.globals().tuneBase.getValue(), 10);
    EXPECT_EQ (page->getReferenceLabel().getText(), "440.0") << "not before the paint";

    rig.paint();
    EXPECT_EQ (page->getReferenceLabel().getText(), PanelTuner::referenceText (10));

    rig.globals().openTuningB.setLocal (-4);
    rig.globals().readbackCompleteBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    rig.paint();
    EXPECT_EQ (page->getOpenStringLabel (4).getText(), "G");

    // The overlay returns on the dispatched status change alone, with no paint in between.
    rig.status().messageFault();
    kvtest::dispatchPending();
    EXPECT_TRUE (page->getFetchingOverlay().isVisible());
}

TEST_F (TunerPageTest, BatteryAndMidiLight)
{
    ASSERT_TRUE (connected);

    // Answers to the battery poll: 20 % (report 75) and 50 % (79).
    for (auto [report, low, width] : { std::tuple { 75, true, 5 }, { 79, false, 13 } })
    {
        ASSERT_TRUE (rig.answerBatteryPoll (report));
        rig.paint();

        auto& bar = low ? page->getHeader().getBatteryLow() : page->getHeader().getBatteryLevel();
        EXPECT_TRUE (bar.isVisible()) << report;
        EXPECT_EQ (bar.getBounds(), juce::Rectangle<int> (329, 17, width, 10)) << report;
    }

    auto* traffic = rig.status().getParameter ("midiTraffic");
    // The value is set before the broadcast, since the message only tells listeners that something
    // changed and carries no value.
    traffic->setLocal (1);
    rig.status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_TRUE (page->getHeader().getMidiLight().getToggleState());
}

TEST_F (TunerPageTest, InfoButtonsOpenTheirHelpAndAClickClosesIt)
{
    for (auto [button, help] : { std::pair<juce::Button*, PanelInfo*> { &page->getTunerInfo(), &page->getTunerHelp() },
                                 { &page->getOpenStringInfo(), &page->getOpenStringHelp() } })
    {
        click (*button);
        EXPECT_TRUE (help->isVisible()) << button->getName();
        // A help panel's first child has to be the button that closes it; for another kind of
        // component the cast would yield null.
        click (*dynamic_cast<juce::Button*> (help->getChildComponent (0)));
        EXPECT_FALSE (help->isVisible()) << button->getName();
    }
}

TEST (TunerPage, NotificationsAfterThePageIsGoneReachNothing)
{
    kvtest::PageRig rig;
    auto page = std::make_unique<PanelTuner> (&rig.context());
    rig.hostPage (*page);
    ASSERT_TRUE (rig.connect());

    auto& status = rig.status();
    // These calls only queue their messages. Nothing may dispatch them before the page is
    // destroyed, or they would reach a live page and the test would prove nothing.
    for (auto* b : { &status.tunerBroadcaster, &status.connectionBroadcaster, &status.midiTrafficBroadcaster,
                     &status.batteryBroadcaster, &rig.globals().readbackCompleteBroadcaster })
        b->sendChangeMessage();

    page.reset();
    kvtest::dispatchPending();     // under ASan, a listener left behind is a use after free
    SUCCEED();
}

//==============================================================================
TEST_F (TunerPageTest, Screenshots)
{
    ASSERT_TRUE (connected);
    rig.globals().tuneBase.setLocal (3);
    rig.globals().openTuningLowE.setLocal (-2);
    rig.globals().readbackCompleteBroadcaster.sendChangeMessage();
    // 18 * 50 / 64 = 14.06, hence 14 cents.
    tuner (76, 18);                         // A, 14 cents sharp
    kvtest::dispatchPending();

    // The light stays on: its blink would end while a slow machine draws the pictures.
    rig.status().stopTimer (GuitarStatus::eMidiBlinkTimer);
    rig.status().getParameter ("midiTraffic")->setLocal (1);
    rig.status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();

    for (auto scale : { 1, 2 })
    {
        rig.setScale (static_cast<float> (scale));
        rig.paint();
        // The page starts below a strip of 75 pixels, and both the strip and the page grow with
        // the scale.
        EXPECT_EQ (page->getBounds(), juce::Rectangle<int> (0, 75 * scale, 440 * scale, 747 * scale));
        EXPECT_EQ (page->getNoteLabel().getText(), "A");
        EXPECT_TRUE (page->getSharpArrow().isVisible());
        // Only the file's existence is checked; the picture itself is not compared with anything.
        EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "tuner-page-" + juce::String (scale) + "x").existsAsFile());
    }

    // The needle's two resting places: no note (-0.35 rad) and in tune (upright).
    tuner (kNoNote, 0);
    rig.paint();
    EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "tuner-page-no-note-2x").existsAsFile());
    tuner (76, 0);
    rig.paint();
    EXPECT_TRUE (page->getFlatArrow().getToggleState());
    EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "tuner-page-in-tune-2x").existsAsFile());

    rig.setScale (1.0f);
    click (page->getOpenStringInfo());
    EXPECT_TRUE (kvtest::writeScreenshot (rig.host(), "tuner-page-help").existsAsFile());
}
