/*
 * Checks how SVG pictures are sized, decoded, drawn and released by PanelInfo, by the buttons
 * PagePictures makes and by MyImageComponent. The tests mostly build a component around a picture
 * of known colours, render it with kvtest::snapshot and compare single pixels or whole images, so
 * a snapshot is also what makes a component paint. Panel wraps a panel that has no window, for
 * tests of layout and clicks. OnScreenPage adds a real window, for tests of what is held while a
 * component is showing. Clicks sent with triggerClick arrive through the message queue, so
 * kvtest::dispatchPending has to run before their effect is checked.
 */
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "BinaryData.h"
#include "app/MyImageComponent.h"
#include "app/PagePictures.h"
#include "app/PanelInfo.h"
#include "support/MessageLoop.h"
#include "support/Pixels.h"

namespace
{
    // Fully opaque, so a picture that is faded, tinted or blended with what lies under it no
    // longer matches this colour.
    const juce::Colour kPictureColour { 0xFF3366CC };

    // Keeps the SVG text together with the panel made from it. The panel has no parent and no
    // window, so tests ask isVisible() here; isShowing() would be false throughout.
    struct Panel
    {
        explicit Panel (bool dismissOnClick)
            : svg (kvtest::solidPictureSvg (1100, 2000, kPictureColour)), // a full page's design size
              panel (nullptr, svg.toRawUTF8(), static_cast<int> (svg.getNumBytesAsUTF8()), 0.4f, dismissOnClick)
        {
            // The picture comes out 440 x 800 at scale 0.4, so its last 73 rows run past the
            // bottom of this panel.
            panel.setBounds (0, 0, 440, 727);
            panel.setVisible (true);
        }

        // Gives null unless the panel has exactly one child and that child is a DrawableButton, so
        // callers assert on the result before using it.
        juce::DrawableButton* button() const
        {
            return panel.getNumChildComponents() == 1 ? dynamic_cast<juce::DrawableButton*> (panel.getChildComponent (0))
                                                      : nullptr;
        }

        // Calls mouseDown on the panel itself, with no hit test in between. The position therefore
        // doesn't decide who gets the event: (10, 10) lies within the button's bounds, yet the
        // button hears nothing.
        void clickPanel()
        {
            const juce::Point<float> where (10.0f, 10.0f);
            const auto now = juce::Time::getCurrentTime();
            panel.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), where, {},
                                               1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &panel, &panel, now, where, now, 1, false));
        }

        // Declared before the panel because the panel's constructor is given a raw pointer into
        // this string's UTF-8 bytes. Members are built in this order and destroyed in reverse, so
        // the text exists before the panel and outlives it.
        juce::String svg;
        PanelInfo panel;
    };

    /** A page of a window on the display. */
    struct OnScreenPage
    {
        // addToDesktop gives the window a native peer. JUCE's isShowing() is true only when a
        // component and its parents are visible and the topmost one has such a peer, so without
        // this step nothing on the page would count as being on the screen.
        OnScreenPage()
        {
            window.setBounds (0, 0, 440, 727);
            window.addToDesktop (0);
            window.setVisible (true);
            page.setBounds (window.getLocalBounds());
            window.addAndMakeVisible (page);
        }

        juce::Component window, page;
    };
}

TEST (PanelInfo, PictureButtonIsTheDesignSizeTimesTheScale)
{
    Panel page (true);
    auto* button = page.button();
    ASSERT_NE (button, nullptr);

    EXPECT_EQ (button->getName(), "btnBendRangeInfo");
    // The design size of 1100 x 2000 times 0.4 gives 440 x 800. The height isn't cut to the
    // panel's 727.
    EXPECT_EQ (button->getBounds(), juce::Rectangle<int> (0, 0, 440, 800));
    EXPECT_TRUE (button->isVisible());
    EXPECT_FALSE (button->getClickingTogglesState());
    EXPECT_FALSE (button->getToggleState());
    EXPECT_EQ (button->getStyle(), juce::DrawableButton::ImageFitted);
    ASSERT_NE (button->getNormalImage(), nullptr);
    EXPECT_NE (button->getDownImage(), nullptr);

    const auto image = kvtest::snapshot (page.panel);
    // The middle of the 440 x 800 picture, with room for a rounding error of 1.
    EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (220, 400), kPictureColour, 1));
}

// A button may fade or tint its image when hovered, pressed or disabled. Comparing with the plain
// picture colour in each state, to within 1, shows that none of this happens here.
TEST (PanelInfo, ThePictureShowsInFullInEveryStateOfItsButton)
{
    const struct { const char* name; juce::Button::ButtonState state; bool enabled; } cases[] = {
        { "normal", juce::Button::buttonNormal, true },
        { "hovered", juce::Button::buttonOver, true },
        { "pressed", juce::Button::buttonDown, true },
        { "disabled", juce::Button::buttonNormal, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        Panel page (true);
        auto* button = page.button();
        ASSERT_NE (button, nullptr);
        button->setState (c.state);
        // The panel is disabled rather than the button: a JUCE component counts as disabled when
        // its parent is, so the button takes its disabled look from here.
        page.panel.setEnabled (c.enabled);

        const auto image = kvtest::snapshot (page.panel);
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (220, 400), kPictureColour, 1));
    }
}

TEST (PanelInfo, AClickHidesThePanelOnlyWhenItDismissesOnClick)
{
    for (bool dismiss : { true, false })
    {
        SCOPED_TRACE (dismiss ? "dismisses" : "stays");

        // Each way of clicking gets a panel of its own, since the first click may already have
        // hidden this one.
        Panel onPanel (dismiss);
        onPanel.clickPanel();
        EXPECT_EQ (onPanel.panel.isVisible(), ! dismiss) << "click beside the picture";

        Panel onPicture (dismiss);
        ASSERT_NE (onPicture.button(), nullptr);
        // triggerClick only posts the click, so the panel's visibility can't be judged until the
        // pending messages have been dispatched.
        onPicture.button()->triggerClick();
        kvtest::dispatchPending();
        EXPECT_EQ (onPicture.panel.isVisible(), ! dismiss) << "click on the picture";
        EXPECT_FALSE (onPicture.button()->getToggleState());
    }
}

TEST (PanelInfo, UnreadablePictureGivesAnEmptyPanel)
{
    const char notAPicture[] = "not a picture";
    // sizeof counts the terminating zero, so 1 is taken off: 14 - 1 = 13 bytes of text.
    PanelInfo panel (nullptr, notAPicture, static_cast<int> (sizeof (notAPicture) - 1), 0.4f, true);

    // The button is still there as a child when the data can't be read; only its bounds are empty.
    // Asserting the count first keeps the next line from going through a null child.
    ASSERT_EQ (panel.getNumChildComponents(), 1);
    EXPECT_TRUE (panel.getChildComponent (0)->getBounds().isEmpty());
}

TEST (PanelInfo, EveryFullPageDeclaresTheSizeItIsDecodedAt)
{
    // A panel sizes itself by the declared size without decoding: a picture whose drawing reaches
    // beyond its declared box, or falls short of it, would be laid out otherwise than drawn.
#define KV_PAGE(name) { #name, { BinaryData::name##_svg, BinaryData::name##_svgSize } }
    // One identifier yields both the label and the data, so the two can't drift apart: KV_PAGE
    // (AboutPage) becomes "AboutPage" with BinaryData::AboutPage_svg and
    // BinaryData::AboutPage_svgSize. A new full page has to be added to this list by hand to be
    // checked.
    const struct { const char* name; PagePictures::Picture picture; } pages[] = {
        KV_PAGE (AboutPage), KV_PAGE (NoControllerScreen), KV_PAGE (BusyScreen), KV_PAGE (FetchingSettings),
        KV_PAGE (HelpInputSensitivity), KV_PAGE (HelpInputPlayStyle), KV_PAGE (HelpInputHandPosition),
        KV_PAGE (HelpTuner), KV_PAGE (HelpOpenStringTuning),
        KV_PAGE (HelpOutputChannelMode), KV_PAGE (HelpOutputTranspose), KV_PAGE (HelpOutputBendRange),
        KV_PAGE (HelpOutputBendMode), KV_PAGE (HelpOutputDynamics), KV_PAGE (HelpSettingsButtons),
    };
#undef KV_PAGE

    for (const auto& page : pages)
    {
        SCOPED_TRACE (page.name);

        const auto decoded = PagePictures::load (page.picture);
        ASSERT_NE (decoded, nullptr);
        // The comparison is exact, and a decoded drawable's width and height are whole numbers, so
        // a page that declares a fractional size fails here.
        EXPECT_EQ (PagePictures::declaredSize (page.picture),
                   juce::Point<float> (static_cast<float> (decoded->getWidth()), static_cast<float> (decoded->getHeight())));
    }
}

TEST (PictureHolders, HoldTheirPictureOnlyWhileOnTheScreenAndDrawItAlikeEachTime)
{
    // Two colours, so that a picture placed or scaled otherwise the second time shows.
    const juce::String svg ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1100\" height=\"2000\" viewBox=\"0 0 1100 2000\">"
                            "<rect width=\"1100\" height=\"2000\" fill=\"#3366CC\"/>"
                            "<rect x=\"100\" y=\"150\" width=\"300\" height=\"500\" fill=\"#CC3333\"/></svg>");
    // Only points into svg, which therefore has to stay alive and unchanged for as long as the
    // factories below are used.
    const PagePictures::Picture picture { svg.toRawUTF8(), static_cast<int> (svg.getNumBytesAsUTF8()) };

    // component owns the whole tree, while button is a borrowed pointer into it: either the
    // panel's child or the component itself. It is valid only as long as component lives.
    struct Holder
    {
        std::unique_ptr<juce::Component> component;
        juce::DrawableButton* button;
        bool dismissesOnClick;
    };

    // Factories rather than finished components, so each kind is built inside the loop, against a
    // screen of its own. Both take the raw button pointer before moving the owner into the Holder;
    // the move hands over ownership and leaves the object where it is, so the pointer stays good.
    const struct { const char* name; std::function<Holder()> make; } holders[] = {
        { "full page", [&]
          {
              auto panel = std::make_unique<PanelInfo> (nullptr, picture.data, picture.size, 0.4f, true);
              auto* button = panel->getNumChildComponents() == 1 ? dynamic_cast<juce::DrawableButton*> (panel->getChildComponent (0))
                                                                 : nullptr;
              return Holder { std::move (panel), button, true };
          } },
        { "picture button", [&]
          {
              auto button = PagePictures::makeButton ("btn", juce::DrawableButton::ImageStretched, picture);
              auto* raw = button.get();
              return Holder { std::move (button), raw, false };
          } },
    };

    for (const auto& kind : holders)
    {
        SCOPED_TRACE (kind.name);

        OnScreenPage screen;
        auto& window = screen.window;
        auto& page = screen.page;

        auto holder = kind.make();
        auto& component = *holder.component;
        auto* button = holder.button;
        ASSERT_NE (button, nullptr);
        component.setBounds (page.getLocalBounds());
        // Added without being made visible, which gives the state before the first showing that
        // the next check needs.
        page.addChildComponent (component);

        // Checked straight after each change, before any paint could run.
        const auto holdsPicture = [button]
        {
            // The button may keep a drawable with nothing in it, so a non-null image alone doesn't
            // prove that a picture is held. Null and empty bounds both count as not held.
            const auto* image = button->getNormalImage();
            return image != nullptr && ! image->getDrawableBounds().isEmpty();
        };

        EXPECT_FALSE (holdsPicture()) << "never shown";

        component.setVisible (true);
        ASSERT_TRUE (holdsPicture()) << "shown";
        const auto first = kvtest::snapshot (component);
        // Lies in the blue part: the panel's scale of 0.4 puts the red rectangle at x 40 to 160
        // and y 60 to 260, well away from (300, 600).
        EXPECT_TRUE (kvtest::colourNear (first.getPixelAt (300, 600), kPictureColour, 1));

        // Each entry pairs a step that takes the component off the screen with one that brings it
        // back. The second must undo the first fully, since the next entry starts from the state
        // it leaves.
        std::vector<std::pair<const char*, std::pair<std::function<void()>, std::function<void()>>>> changes {
            { "itself", { [&] { component.setVisible (false); }, [&] { component.setVisible (true); } } },
            { "its page", { [&] { page.setVisible (false); }, [&] { page.setVisible (true); } } },
            { "its window", { [&] { window.setVisible (false); }, [&] { window.setVisible (true); } } },
            { "taken off its page", { [&] { page.removeChildComponent (&component); }, [&] { page.addAndMakeVisible (component); } } },
            { "its page taken off the window", { [&] { window.removeChildComponent (&page); }, [&] { window.addAndMakeVisible (page); } } },
        };

        // Only the panel hides itself on a click; the bare button would stay on the screen and
        // fail the isShowing() check below.
        if (holder.dismissesOnClick)
            changes.push_back ({ "dismissed by a click", { [&] { button->triggerClick(); kvtest::dispatchPending(); },
                                                           [&] { component.setVisible (true); } } });

        for (const auto& [name, change] : changes)
        {
            SCOPED_TRACE (name);

            change.first();
            // Makes sure the step really took the component off the screen, as otherwise the check
            // on the picture would say nothing about hiding.
            ASSERT_FALSE (component.isShowing());
            EXPECT_FALSE (holdsPicture()) << "hidden";

            change.second();
            ASSERT_TRUE (component.isShowing());
            EXPECT_TRUE (holdsPicture()) << "shown again";
            // Compared with the snapshot from the first showing, so a picture decoded again must
            // land on the same pixels.
            EXPECT_TRUE (kvtest::sameImage (kvtest::snapshot (component), first));
        }

        page.removeChildComponent (&component);
    }
}

TEST (PanelInfo, ItsOpenerHeldDownDecodesThePictureAheadForTheClick)
{
    OnScreenPage screen;
    auto& page = screen.page;

    // 1818 x 0.4 is 727.2, so this picture fills the page's 727 rows.
    const auto svg = kvtest::solidPictureSvg (1100, 1818, kPictureColour);
    PanelInfo help (nullptr, svg.toRawUTF8(), static_cast<int> (svg.getNumBytesAsUTF8()), 0.4f, true);
    help.setBounds (page.getLocalBounds());
    page.addChildComponent (help);

    // The page that shows the panel on the opener's click; the framework tells the opener's
    // listeners last first, so this one, added after the panel, shows it before the panel hears
    // the same click.
    struct Opens : juce::Button::Listener
    {
        explicit Opens (PanelInfo& h) : panel (h) {}
        void buttonClicked (juce::Button*) override     { panel.setVisible (true); }
        PanelInfo& panel;
    } opens (help);

    juce::TextButton opener ("info");
    opener.setBounds (10, 10, 28, 28);
    page.addAndMakeVisible (opener);
    help.openedBy (opener);
    opener.addListener (&opens);

    auto& button = *dynamic_cast<juce::DrawableButton*> (help.getChildComponent (0));
    // Returns the drawable itself rather than a yes or no, so that later checks can tell by its
    // address whether the same decoded picture is still in place.
    const auto picture = [&button] { const auto* image = button.getNormalImage(); return image != nullptr && ! image->getDrawableBounds().isEmpty() ? image : nullptr; };

    ASSERT_EQ (picture(), nullptr);
    // Puts the button into its pressed state without clicking it. No messages are dispatched
    // before the next line, so the decoding has to happen within this call.
    opener.setState (juce::Button::buttonDown);
    const auto* decoded = picture();
    ASSERT_NE (decoded, nullptr) << "held down";
    EXPECT_FALSE (help.isVisible());

    // The click the press ends in shows the picture decoded for it; the opener's click is not
    // one on the panel, which stays.
    opener.setState (juce::Button::buttonNormal);
    opener.triggerClick();
    kvtest::dispatchPending();
    ASSERT_TRUE (help.isShowing());
    // The same address as during the press: showing the panel used the picture already there
    // instead of putting a new one in its place.
    EXPECT_EQ (picture(), decoded);
    EXPECT_TRUE (kvtest::colourNear (kvtest::snapshot (help).getPixelAt (300, 600), kPictureColour, 1));

    // Pressed again while shown: nothing to do.
    opener.setState (juce::Button::buttonDown);
    opener.setState (juce::Button::buttonNormal);
    EXPECT_EQ (picture(), decoded);

    help.setVisible (false);
    EXPECT_EQ (picture(), nullptr) << "dismissed";

    // A press that opens nothing keeps the picture until the page leaves the screen.
    opener.setState (juce::Button::buttonDown);
    opener.setState (juce::Button::buttonNormal);
    EXPECT_NE (picture(), nullptr);
    // The panel itself is already hidden at this point, so its own visibility doesn't change;
    // hiding its parent has to be enough to release the picture.
    page.setVisible (false);
    EXPECT_EQ (picture(), nullptr) << "its page hidden";

    opener.removeListener (&opens);
    page.removeChildComponent (&help);
}

// The drawn size in each case is 1100 x 2000 times the factor, whatever the component's size. In
// the second case a picture shrunk in proportion to 200 rows would be only 110 wide and leave
// (299, 199) transparent; a clipped one covers it.
TEST (MyImageComponent, DrawsThePictureAtItsSizeTimesTheFactorFromTheTopLeft)
{
    const struct { int width, height; float factor; int drawnW, drawnH; } cases[] = {
        { 600, 1100, 0.5f, 550, 1000 }, // larger than the picture
        { 300, 200, 0.5f, 550, 1000 },  // smaller: clipped, not shrunk
        { 500, 900, 0.4f, 440, 800 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + " x " + juce::String (c.height) + " at " + juce::String (c.factor));

        MyImageComponent component;
        component.setDrawable (kvtest::solidPicture (1100, 2000, kPictureColour));
        component.setScaleFactor (c.factor);
        component.setSize (c.width, c.height);

        const auto image = kvtest::snapshot (component);
        // The last pixel that is both drawn and inside the component: 549 for 550 drawn in a width
        // of 600, but 299 when the width is 300.
        const auto lastX = juce::jmin (c.drawnW, c.width) - 1;
        const auto lastY = juce::jmin (c.drawnH, c.height) - 1;

        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (0, 0), kPictureColour));
        EXPECT_TRUE (kvtest::colourNear (image.getPixelAt (lastX, lastY), kPictureColour));

        // Only a component wider than the drawing has a column beside it to look at. In the first
        // case that is x = 550, the first one past the picture.
        if (c.width > c.drawnW)
        {
            EXPECT_EQ (image.getPixelAt (c.drawnW, 0).getAlpha(), 0);
        }

        if (c.height > c.drawnH)
        {
            EXPECT_EQ (image.getPixelAt (0, c.drawnH).getAlpha(), 0);
        }
    }
}

TEST (MyImageComponent, StartsAtFactorOneAndDrawsNothingWithoutAPicture)
{
    MyImageComponent component;
    component.setSize (40, 40);

    EXPECT_TRUE (kvtest::isTransparent (kvtest::snapshot (component)));

    component.setDrawable (kvtest::solidPicture (20, 30, kPictureColour));
    const auto image = kvtest::snapshot (component);
    // At factor 1 a 20 x 30 picture maps pixel for pixel, so its last pixel is (19, 29) and the
    // match can be exact. The two checks after it look just past the right and bottom edges.
    EXPECT_EQ (image.getPixelAt (19, 29), kPictureColour);
    EXPECT_EQ (image.getPixelAt (20, 10).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (10, 30).getAlpha(), 0);
}

TEST (MyImageComponent, AKeptPictureIsCopiedAlikeAtEveryScaleAndOutlastsItsPageBeingHidden)
{
    // Edges at fractions of a pixel at every scale, a thin slanted line, a circle, and a band
    // left transparent, so that a copy drawn at another resolution, resampled or set off shows.
    const juce::String svg ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1100\" height=\"1818\" viewBox=\"0 0 1100 1818\">"
                            "<rect x=\"0\" y=\"40\" width=\"1100\" height=\"1778\" fill=\"#1E232A\"/>"
                            "<rect x=\"101.3\" y=\"203.7\" width=\"457.9\" height=\"311.1\" fill=\"#F5911E\"/>"
                            "<circle cx=\"700.5\" cy=\"1200.25\" r=\"233.3\" fill=\"#00AEFF\"/>"
                            "<path d=\"M 30 1790 L 1070 77\" stroke=\"#E9E9E9\" stroke-width=\"3.3\"/></svg>");
    // Decodes a fresh drawable on each call, because each background takes ownership of the one it
    // is given.
    const auto picture = [&svg] { return juce::Drawable::createFromImageData (svg.toRawUTF8(), svg.getNumBytesAsUTF8()); };

    /** A page holding a background, as the pages do. */
    struct Page
    {
        Page (std::unique_ptr<juce::Drawable> drawable, bool kept)
        {
            background.setDrawable (std::move (drawable));
            background.setScaleFactor (0.4f);
            background.setBounds (0, 0, 440, 727);

            // The one difference between the two pages, so any pixel that differs between them
            // comes from copying the kept image.
            if (kept)
                background.keepAsImage();

            page.addAndMakeVisible (background);
        }

        // Stretches the background by its transform and leaves its bounds at 440 x 727, while the
        // page takes the rounded result: a height factor of 1.0275 gives 746.99, so 747 rows.
        void scale (float width, float height)
        {
            page.setSize (juce::roundToInt (440.0f * width), juce::roundToInt (727.0f * height));
            background.setTransform (juce::AffineTransform::scale (width, height));
        }

        juce::Component page;
        MyImageComponent background;
    };

    Page kept (picture(), true), drawn (picture(), false);
    // The snapshots also make both pages paint, and painting is when the kept image gets made.
    // That is why holdsImage() is asked after this in the checks below.
    const auto same = [&] { return kvtest::sameImage (kvtest::snapshot (kept.page), kvtest::snapshot (drawn.page)); };

    // The last scale repeats the first, so the test also covers coming back to an earlier size
    // after an image was made for another one.
    const struct { float width, height; } scales[] = { { 1.0f, 1.0275f }, { 2.0f, 2.055f }, { 1.37f, 1.21f }, { 1.0f, 1.0275f } };

    for (const auto& s : scales)
    {
        SCOPED_TRACE (juce::String (s.width) + " x " + juce::String (s.height));
        kept.scale (s.width, s.height);
        drawn.scale (s.width, s.height);

        EXPECT_TRUE (same());
        EXPECT_TRUE (kept.background.holdsImage());
        EXPECT_FALSE (drawn.background.holdsImage());
    }

    kept.page.setVisible (false);
    EXPECT_TRUE (kept.background.holdsImage()) << "its page hidden";
    kept.page.setVisible (true);
    EXPECT_TRUE (same());

    // A new factor or picture is drawn anew, not copied from the old image.
    for (const auto& change : std::vector<std::function<void (MyImageComponent&)>> {
             [] (MyImageComponent& c) { c.setScaleFactor (0.3f); },
             [&] (MyImageComponent& c) { c.setDrawable (kvtest::solidPicture (1100, 1818, kPictureColour)); } })
    {
        // Both backgrounds get the same change, so the drawn one remains the measure for the kept
        // one. The kept image must be gone at once, before any paint, and be back after the next
        // snapshot.
        change (kept.background);
        change (drawn.background);
        EXPECT_FALSE (kept.background.holdsImage());
        EXPECT_TRUE (same());
        EXPECT_TRUE (kept.background.holdsImage());
    }

    // Turned, as the needle is: drawn from its shapes.
    const auto turn = juce::AffineTransform::rotation (0.3f, 220.0f, 360.0f);
    kept.background.setTransform (turn);
    drawn.background.setTransform (turn);
    EXPECT_TRUE (same());
    EXPECT_FALSE (kept.background.holdsImage());

    // Hidden itself (another receiver's background shown instead), it lets the image go.
    kept.background.setTransform ({});
    // The turned background held no image, so a paint with the plain transform is needed to make
    // one. Without it the last check would pass with nothing to let go.
    kvtest::snapshot (kept.page);
    ASSERT_TRUE (kept.background.holdsImage());
    kept.background.setVisible (false);
    EXPECT_FALSE (kept.background.holdsImage());
}

TEST (MyImageComponent, AnOpaquePictureKeptWithoutAlphaIsCopiedAlike)
{
    // The first rectangle fills the whole view box, so the picture is opaque throughout; the
    // circle's 0.6 opacity only mixes it with what is already drawn below.
    const juce::String svg ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1100\" height=\"1818\" viewBox=\"0 0 1100 1818\">"
                            "<rect x=\"0\" y=\"0\" width=\"1100\" height=\"1818\" fill=\"#1E232A\"/>"
                            "<rect x=\"101.3\" y=\"203.7\" width=\"457.9\" height=\"311.1\" fill=\"#F5911E\"/>"
                            "<circle cx=\"700.5\" cy=\"1200.25\" r=\"233.3\" fill=\"#00AEFF\" fill-opacity=\"0.6\"/></svg>");
    const auto picture = [&svg] { return juce::Drawable::createFromImageData (svg.toRawUTF8(), svg.getNumBytesAsUTF8()); };

    juce::Component keptPage, drawnPage;
    MyImageComponent kept, drawn;

    for (auto* c : { &kept, &drawn })
    {
        c->setDrawable (picture());
        c->setScaleFactor (0.4f);
        c->setBounds (0, 0, 440, 727);
    }

    // Passing true asks for the image to be kept without an alpha channel, which suits a picture
    // that covers its whole area.
    kept.keepAsImage (true);
    keptPage.addAndMakeVisible (kept);
    drawnPage.addAndMakeVisible (drawn);

    // The window's first size and twice it, where the picture covers the page's last row whole.
    for (const auto scale : { juce::Point<float> (1.0f, 1.0275f), juce::Point<float> (2.0f, 2.055f) })
    {
        SCOPED_TRACE (scale.toString());

        for (auto* page : { &keptPage, &drawnPage })
            page->setSize (juce::roundToInt (440.0f * scale.x), juce::roundToInt (727.0f * scale.y));

        for (auto* c : { &kept, &drawn })
            c->setTransform (juce::AffineTransform::scale (scale.x, scale.y));

        // Alike wherever the picture covers a pixel whole; where it nearly does (its last column
        // comes out a hair short of the page's edge) the copy is that pixel made opaque.
        const auto keptImage = kvtest::snapshot (keptPage), drawnImage = kvtest::snapshot (drawnPage);
        // The loops below read both images at the same x and y, so their sizes have to agree
        // first.
        ASSERT_EQ (keptImage.getBounds(), drawnImage.getBounds());
        // Counted and checked once at the end: at the first scale there are 440 x 747 = 328,680
        // pixels, and a failure reported for each would bury the result.
        int unlike = 0;

        for (int y = 0; y < keptImage.getHeight(); ++y)
        {
            for (int x = 0; x < keptImage.getWidth(); ++x)
            {
                const auto a = keptImage.getPixelAt (x, y), b = drawnImage.getPixelAt (x, y);
                // The bytes are promoted to int before the subtraction, so 3 - 5 is -2 and not a
                // wrapped 254.
                const auto near = [] (juce::uint8 p, juce::uint8 q) { return std::abs (p - q) <= 2; };

                // Where the drawn pixel is opaque the copy must equal it exactly, so red 31
                // against 30 counts as unlike. Where it isn't, the copy must be opaque and each
                // colour channel within 2, so the same 31 against 30 passes.
                if (b.getAlpha() == 255 ? a != b
                                        : a.getAlpha() != 255 || ! near (a.getRed(), b.getRed())
                                              || ! near (a.getGreen(), b.getGreen()) || ! near (a.getBlue(), b.getBlue()))
                    ++unlike;
            }
        }

        EXPECT_EQ (unlike, 0);
        EXPECT_TRUE (kept.holdsImage());
    }
}

TEST (MyImageComponent, WhatAnOpaqueSiblingAboveCoversIsNotDrawnUnderIt)
{
    // The canvas background at twice the window's size under a page, as the main window has them.
    struct Canvas
    {
        Canvas()
        {
            // The background's 440 x 800 doubled by its transform covers this area exactly, and
            // the page below fills it from row 146 down: 146 + 1454 = 1600.
            canvas.setBounds (0, 0, 880, 1600);
            background.setDrawable (kvtest::solidPicture (1100, 2000, kPictureColour));
            background.setScaleFactor (0.5f);
            background.setBounds (0, 0, 440, 800);
            background.setTransform (juce::AffineTransform::scale (2.0f));
            canvas.addAndMakeVisible (background);
            page.setBounds (0, 146, 880, 1454);   // paints nothing, so what lies under it shows
            canvas.addAndMakeVisible (page);
        }

        // Tells whether the background reached the area under the page. Row 145 is the last above
        // the page and must show the picture in any case. Rows 146 and 800 must agree, so leaving
        // out the background has to start exactly at the page's top edge.
        bool drawnUnderThePage()
        {
            const auto image = kvtest::snapshot (canvas);
            EXPECT_EQ (image.getPixelAt (440, 145), kPictureColour) << "above the page";
            EXPECT_EQ (image.getPixelAt (440, 146), image.getPixelAt (440, 800)) << "the page's first row";
            return image.getPixelAt (440, 800) == kPictureColour;
        }

        struct Page : juce::Component
        {
            // Overridden although it does nothing, because JUCE's default paint asserts in debug
            // builds when the component is opaque.
            void paint (juce::Graphics&) override {}
        };

        juce::Component canvas;
        Page page;
        MyImageComponent background;
    };

    // Only an opaque page that is visible, unfaded, untransformed and above the background may
    // keep it from being drawn; each other case breaks one of these conditions. Scaling by 1.01,
    // for instance, moves the page's top edge from 146 to 147.46, so row 146 is no longer covered
    // and needs the background.
    const struct
    {
        const char* page;
        std::function<void (Canvas&)> make;
        bool drawnUnder;
    } cases[] = {
        { "opaque", [] (Canvas& c) { c.page.setOpaque (true); }, false },
        { "see-through", [] (Canvas&) {}, true },
        { "opaque and hidden", [] (Canvas& c) { c.page.setOpaque (true); c.page.setVisible (false); }, true },
        { "opaque and half faded", [] (Canvas& c) { c.page.setOpaque (true); c.page.setAlpha (0.5f); }, true },
        { "opaque and scaled", [] (Canvas& c) { c.page.setOpaque (true); c.page.setTransform (juce::AffineTransform::scale (1.0f, 1.01f)); }, true },
        { "opaque but below it", [] (Canvas& c) { c.page.setOpaque (true); c.page.toBack(); }, true },
    };

    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.page);
        // A new canvas for each case, since make changes the page's opacity, visibility or order
        // and nothing sets them back.
        Canvas canvas;
        test.make (canvas);
        EXPECT_EQ (canvas.drawnUnderThePage(), test.drawnUnder);
    }
}
