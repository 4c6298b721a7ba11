/*
 * Checks the header that pages share, first alone and then following a simulated rig, and the
 * loading, measuring and drawing of page pictures. HeaderPage holds just a component and a header,
 * so the tests call the show methods directly. BarePage passes each change message to the header's
 * take and calls refresh when painted, which separates what appears at once from what waits for a
 * paint. The picture tests work on short SVG texts and compare a pixel of the rendered button.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "app/PageHeader.h"
#include "app/PagePictures.h"
#include "link/SysControlParameterMap.h"
#include "support/MessageLoop.h"
#include "support/Pixels.h"
#include "support/ui/PageRig.h"

namespace
{
    struct HeaderPage
    {
        HeaderPage()
        {
            page.setSize (440, 727);
            header.addTo (page);
        }

        juce::Component page;
        PageHeader header;
    };

    /** A page with nothing of its own: whatever it shows of the connection, the battery, the
        MIDI traffic and the read-back comes from its header. */
    struct BarePage : juce::Component, juce::ChangeListener
    {
        BarePage (KvContext& context, PageHeader::ReadBack readBack)
        {
            // The overlay is added after the header's items, so it lies above them, and follow
            // comes last, when the things it is given are in place.
            header->addTo (*this);
            addAndMakeVisible (overlay);
            header->follow (&context, *this, *this, overlay, readBack);
        }

        void changeListenerCallback (juce::ChangeBroadcaster* source) override
        {
            // Counted before the header is looked at, so a message that still arrives after the
            // header is gone shows up too; the last check of the following test rests on that.
            ++heard;
            last = header != nullptr ? header->take (source) : PageHeader::Notification::none;
        }

        void paint (juce::Graphics&) override
        {
            // The battery is applied here and not when its message arrives, so a test needs a
            // paint between a battery change and the check.
            if (header != nullptr)
                header->refresh();
        }

        // Held by pointer so that a test can destroy it while the page lives on; the two null
        // checks above are for that time.
        std::unique_ptr<PageHeader> header = std::make_unique<PageHeader>();
        juce::Component overlay;
        int heard = 0;
        PageHeader::Notification last = PageHeader::Notification::none;
    };

    struct BatteryCase
    {
        int percent;
        bool low;
        int width;
    };
}

TEST (PageHeader, AddsItsItemsInOrderWithTheBatteryHidden)
{
    HeaderPage p;

    ASSERT_EQ (p.page.getNumChildComponents(), 5);
    EXPECT_EQ (p.page.getChildComponent (1)->getName(), "btnMIDIActivity");
    EXPECT_EQ (p.page.getChildComponent (4)->getName(), "btnBatteryLowIndicator");
    EXPECT_TRUE (p.header.getMidiLight().isVisible());

    for (auto* item : { &p.header.getBatteryOutline(), &p.header.getBatteryLevel(), &p.header.getBatteryLow() })
        EXPECT_FALSE (item->isVisible()) << item->getName();
}

TEST (PageHeader, BatteryBarWidthAndLowChargeBar)
{
    // The width is 26 units at full charge, rounded: 19 percent is 4.94 and gives 5, 22 percent is
    // 5.72 and gives 6. Up to 21 percent the low bar takes the place of the normal one; at 0 it
    // counts as visible but has no width.
    const BatteryCase cases[] = { { 0, true, 0 }, { 19, true, 5 }, { 20, true, 5 }, { 21, true, 5 }, { 22, false, 6 },
                                  { 23, false, 6 }, { 50, false, 13 }, { 100, false, 26 } };

    for (const auto& c : cases)
    {
        HeaderPage p;
        p.header.showBattery (eGenerationOriginal, 6, c.percent);

        auto& shown = c.low ? p.header.getBatteryLow() : p.header.getBatteryLevel();
        auto& hidden = c.low ? p.header.getBatteryLevel() : p.header.getBatteryLow();
        EXPECT_TRUE (p.header.getBatteryOutline().isVisible()) << c.percent;
        EXPECT_TRUE (shown.isVisible()) << c.percent;
        EXPECT_FALSE (hidden.isVisible()) << c.percent;
        EXPECT_EQ (shown.getBounds(), juce::Rectangle<int> (329, 17, c.width, 10)) << c.percent;
    }
}

TEST (PageHeader, BatteryOnlyForAConnectedFirstGenerationReceiverWithACharge)
{
    struct Case { ReceiverGeneration generation; int status; int percent; bool shown; };
    // Being shown takes three things together: the original generation, a status of 5 or 6, and a
    // known charge. Status 4 is not enough, and -1 stands for no charge.
    const Case cases[] = { { eGenerationOriginal, 5, 80, true }, { eGenerationOriginal, 6, 80, true },
                           { eGenerationOriginal, 4, 80, false }, { eGenerationOriginal, 6, -1, false },
                           { eGenerationZevir, 6, 80, false }, { eGenerationUsb, 6, 80, false } };

    for (const auto& c : cases)
    {
        HeaderPage p;
        p.header.showBattery (eGenerationOriginal, 6, 50); // shown before, so hiding is tested too
        p.header.showBattery (c.generation, c.status, c.percent);

        EXPECT_EQ (p.header.getBatteryOutline().isVisible(), c.shown) << c.generation << " " << c.status << " " << c.percent;
        EXPECT_EQ (p.header.getBatteryLevel().isVisible(), c.shown);
        EXPECT_FALSE (p.header.getBatteryLow().isVisible());
    }
}

TEST (PageHeader, MidiLightShowsTrafficWithoutNotifying)
{
    HeaderPage p;
    int clicks = 0;
    // JUCE calls onClick for a toggle change that notifies, so a count of 0 shows that the light
    // was set silently and traffic is not taken for a user's click.
    p.header.getMidiLight().onClick = [&] { ++clicks; };

    p.header.showMidiTraffic (true);
    EXPECT_TRUE (p.header.getMidiLight().getToggleState());
    p.header.showMidiTraffic (false);
    EXPECT_FALSE (p.header.getMidiLight().getToggleState());
    EXPECT_EQ (clicks, 0);
}

TEST (PageHeader, APageWithNothingOfItsOwnFollowsConnectionBatteryAndTrafficThroughItsHeader)
{
    using N = PageHeader::Notification;
    kvtest::PageRig rig;
    BarePage page (rig.context(), PageHeader::ReadBack::endsFetching);
    rig.hostPage (page);
    ASSERT_TRUE (rig.connect());
    EXPECT_EQ (page.header->getConnectionStatus(), eConnectionReady);
    EXPECT_TRUE (page.overlay.isVisible()) << "fetching until the read-back";

    ASSERT_TRUE (rig.answerBatteryPoll (90));
    EXPECT_EQ (page.last, N::battery);
    EXPECT_FALSE (page.header->getBatteryOutline().isVisible()) << "applied by the next paint";
    rig.paint();
    EXPECT_TRUE (page.header->getBatteryOutline().isVisible());
    // 90 is what the receiver answers, not the percentage, so the expected width goes through
    // batteryPercent first.
    EXPECT_EQ (page.header->getBatteryLevel().getBounds().getWidth(),
               PageHeader::batteryWidth (SysControlParameterMap::batteryPercent (90)));

    rig.status().getParameter ("midiTraffic")->setLocal (1);
    rig.status().midiTrafficBroadcaster.sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_EQ (page.last, N::midiTraffic);
    EXPECT_TRUE (page.header->getMidiLight().getToggleState()) << "at once, without a paint";

    ASSERT_TRUE (rig.readBack());
    EXPECT_EQ (page.last, N::readBack);
    EXPECT_FALSE (page.overlay.isVisible());

    // The controller goes away: the overlay comes back at once, the battery with the next paint.
    rig.status().setEncoderConnected (false);
    kvtest::dispatchPending();
    EXPECT_EQ (page.last, N::connection);
    EXPECT_TRUE (page.overlay.isVisible());
    EXPECT_EQ (page.header->getBatteryPercent(), -1);
    rig.paint();
    EXPECT_FALSE (page.header->getBatteryOutline().isVisible());

    // Once the header is gone, nothing it followed reaches the page.
    page.header.reset();
    // Taken after the reset, so it covers just the four messages below. The page itself is still
    // alive to hear them, so the header must have taken it off each broadcaster.
    const auto heard = page.heard;
    for (auto* b : { &rig.status().connectionBroadcaster, &rig.status().batteryBroadcaster,
                     &rig.status().midiTrafficBroadcaster, &rig.globals().readbackCompleteBroadcaster })
        b->sendChangeMessage();
    kvtest::dispatchPending();
    EXPECT_EQ (page.heard, heard);
}

TEST (PageHeader, TheReadBackEndsTheFetchingOnlyWhereThePageSaysSo)
{
    using R = PageHeader::ReadBack;
    // With ignored the page does not hear of the read-back; with followed it hears but the overlay
    // stays; with endsFetching it hears and the overlay goes.
    const struct { R readBack; bool heard; bool overlayAfter; } cases[] = {
        { R::ignored, false, true }, { R::followed, true, true }, { R::endsFetching, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (static_cast<int> (c.readBack));
        kvtest::PageRig rig;
        BarePage page (rig.context(), c.readBack);
        rig.hostPage (page);
        ASSERT_TRUE (rig.connect());
        // Messages left from connecting are delivered first; arriving later, they would overwrite
        // last after it was cleared.
        kvtest::dispatchPending();
        page.last = PageHeader::Notification::none;

        ASSERT_TRUE (rig.readBack());
        EXPECT_EQ (page.last == PageHeader::Notification::readBack, c.heard);
        EXPECT_EQ (page.overlay.isVisible(), c.overlayAfter);
    }
}

TEST (PagePictures, PageTransformScalesDesignUnitsToTheParent)
{
    juce::Component parent, page, child;
    // Width and height get a factor each: 880 / 440 = 2 and 1644 / 800 = 2.055. The parent's size
    // is what counts; the page is given none here.
    parent.setSize (880, 1644);
    parent.addChildComponent (page);
    page.addChildComponent (child);
    child.setBounds (10, 20, 30, 40);

    PagePictures::applyPageTransform (page);

    EXPECT_EQ (child.getBounds(), juce::Rectangle<int> (10, 20, 30, 40)); // bounds stay in design units
    EXPECT_FLOAT_EQ (child.getTransform().mat00, 2.0f);
    EXPECT_FLOAT_EQ (child.getTransform().mat11, 1644.0f / 800.0f);
}

TEST (PagePictures, UnreadablePictureGivesNothing)
{
    const char garbage[] = "not a picture";
    EXPECT_EQ (PagePictures::load ({ garbage, static_cast<int> (sizeof (garbage)) }), nullptr);
    EXPECT_EQ (PagePictures::load ({}), nullptr);
}

TEST (PagePictures, DeclaredSizeIsTheRootsWidthAndHeightElseItsViewBox)
{
    // Usable numbers on the root win over its view box, so the first case gives 1100 by 1818 and
    // not 10 by 20, while 100% falls back to 40 by 30. A width of 0 beside a height of 30 gives 0
    // by 0, not half a size. The rect's own size does not count, and an svg tag inside a comment
    // is passed over.
    const struct { const char* name; const char* text; float width, height; } cases[] = {
        { "width and height", "<svg width=\"1100\" height=\"1818\" viewBox=\"0 0 10 20\"><rect/></svg>", 1100.0f, 1818.0f },
        { "in pixels, fractional", "<svg width=\"174.5px\" height=\" 80.5 \"/>", 174.5f, 80.5f },
        { "after a declaration and a comment", "<?xml version=\"1.0\"?><!-- <svg width=\"1\" height=\"1\"> --><svg width=\"3\" height=\"4\">", 3.0f, 4.0f },
        { "view box only", "<svg viewBox=\"5 6 490 215\"></svg>", 490.0f, 215.0f },
        { "view box with commas", "<svg viewBox=\"0,0,490,215\"></svg>", 490.0f, 215.0f },
        { "percentages fall back to the view box", "<svg width=\"100%\" height=\"100%\" viewBox=\"0 0 40 30\"></svg>", 40.0f, 30.0f },
        { "nothing declared", "<svg><rect width=\"40\" height=\"30\"/></svg>", 0.0f, 0.0f },
        { "a zero width", "<svg width=\"0\" height=\"30\"/>", 0.0f, 0.0f },
        { "not a picture", "not a picture", 0.0f, 0.0f },
        { "another root", "<svgx width=\"3\" height=\"4\"/>", 0.0f, 0.0f },
        { "a document type", "<!DOCTYPE svg><svg width=\"3\" height=\"4\"/>", 0.0f, 0.0f },
        { "an unfinished tag", "<svg width=\"3\" height=\"4\"", 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // strlen leaves out the closing zero, so the length covers the text alone and the
        // unfinished tag really ends at its last quote.
        const PagePictures::Picture picture { c.text, static_cast<int> (std::strlen (c.text)) };
        EXPECT_EQ (PagePictures::declaredSize (picture), juce::Point<float> (c.width, c.height));
    }

    EXPECT_EQ (PagePictures::declaredSize ({}), juce::Point<float>());
}

TEST (PagePictures, AButtonShowsItsOffOrOnPictureInFullInEveryState)
{
    const juce::Colour offColour { 0xFF3366CC }, onColour { 0xFFCC6633 };
    // Kept in named strings because toRawUTF8 points into them: the pictures below must not
    // outlive them.
    const auto offSvg = kvtest::solidPictureSvg (40, 40, offColour);
    const auto onSvg = kvtest::solidPictureSvg (40, 40, onColour);
    const PagePictures::Picture off { offSvg.toRawUTF8(), static_cast<int> (offSvg.getNumBytesAsUTF8()) };
    const PagePictures::Picture on { onSvg.toRawUTF8(), static_cast<int> (onSvg.getNumBytesAsUTF8()) };

    // The tolerance of 1 below leaves no room for a picture that is dimmed when disabled or tinted
    // when hovered.
    const struct { const char* name; juce::Button::ButtonState state; bool enabled; } states[] = {
        { "normal", juce::Button::buttonNormal, true },
        { "hovered", juce::Button::buttonOver, true },
        { "pressed", juce::Button::buttonDown, true },
        { "disabled", juce::Button::buttonNormal, false },
    };

    // Without an on picture, the on states show the off one.
    for (const bool withOn : { true, false })
    {
        for (const bool toggled : { false, true })
        {
            for (const auto& s : states)
            {
                SCOPED_TRACE (juce::String (withOn ? "" : "no on picture, ") + (toggled ? "on, " : "off, ") + s.name);

                auto button = PagePictures::makeButton ("btn", juce::DrawableButton::ImageFitted, off,
                                                        withOn ? on : PagePictures::Picture {});
                button->setSize (40, 40);
                button->setToggleState (toggled, juce::dontSendNotification);
                button->setState (s.state);
                button->setEnabled (s.enabled);

                const auto image = kvtest::snapshot (*button);
                // The on colour is due just when the button is on and has an on picture; with
                // toggled true and withOn false, the off colour is expected. The point is the
                // middle of the 40 by 40 button.
                EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (20, 20), toggled && withOn ? onColour : offColour, 1));
            }
        }
    }
}

TEST (PagePictures, ATabButtonShowsItsNormalHoveredOrPressedPictureInFullInBothToggleStates)
{
    const juce::Colour normalColour { 0xFF3366CC }, overColour { 0xFFCC6633 }, pressedColour { 0xFF33CC66 };
    const auto normalSvg = kvtest::solidPictureSvg (40, 40, normalColour);
    const auto overSvg = kvtest::solidPictureSvg (40, 40, overColour);
    const auto pressedSvg = kvtest::solidPictureSvg (40, 40, pressedColour);
    // The result points into the string it was given, so it is called with the named strings
    // above; a temporary would last no longer than the statement that made it.
    const auto picture = [] (const juce::String& svg)
    {
        return PagePictures::Picture { svg.toRawUTF8(), static_cast<int> (svg.getNumBytesAsUTF8()) };
    };

    // makeTabButton is given no picture for the disabled state, so a disabled tab has to show the
    // normal one, undimmed.
    const struct { const char* name; juce::Button::ButtonState state; bool enabled; juce::Colour shown; } states[] = {
        { "normal", juce::Button::buttonNormal, true, normalColour },
        { "hovered", juce::Button::buttonOver, true, overColour },
        { "pressed", juce::Button::buttonDown, true, pressedColour },
        { "disabled", juce::Button::buttonNormal, false, normalColour },
    };

    // The expected colour does not depend on the toggle, unlike that of the plain button with its
    // on picture: for a tab, being on changes nothing in what is drawn.
    for (const bool toggled : { false, true })
    {
        for (const auto& s : states)
        {
            SCOPED_TRACE (juce::String (toggled ? "on, " : "off, ") + s.name);

            auto button = PagePictures::makeTabButton ("tab", juce::DrawableButton::ImageFitted,
                                                       picture (normalSvg), picture (overSvg), picture (pressedSvg));
            button->setSize (40, 40);
            button->setToggleState (toggled, juce::dontSendNotification);
            button->setState (s.state);
            button->setEnabled (s.enabled);

            const auto image = kvtest::snapshot (*button);
            EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (20, 20), s.shown, 1));
        }
    }
}
