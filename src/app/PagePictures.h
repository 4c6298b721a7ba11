#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

/** The pages' pictures and their common child kinds. Every page is laid out in design units on a
    440 x 800 canvas and shows the embedded SVG artwork through drawable buttons, so these few
    builders keep the pages' construction to their layout tables. Message thread only. */
namespace PagePictures
{
    /** One embedded picture: the data and size that the binary resources give for a file. */
    struct Picture
    {
        const char* data = nullptr;
        int size = 0;
    };

    /** A drawable button that shows its picture unfaded while disabled, as if given the same picture
        for the disabled states: it keeps a deep copy of each picture it is given, and one copy fewer
        of every picture the pages show is most of what they hold. */
    class SteadyButton : public juce::DrawableButton
    {
    public:
        using juce::DrawableButton::DrawableButton;

        /** For just before setImages: hides the picture shown. On this platform a shown child
            taken off a window makes the framework ask the display server whether the window
            is minimised, a round trip each time, and a page shown swaps the pictures of all
            its buttons; a hidden one goes without asking. */
        void hideShownPicture();

    protected:
        void buttonStateChanged() override;
    };

    /** The picture as a drawable, or null when there is none or it cannot be read. */
    std::unique_ptr<juce::Drawable> load (Picture picture);

    /** The size the picture declares on its root element (its width and height, else its
        viewBox), read without decoding it; (0, 0) when it declares none that can be read. */
    juce::Point<float> declaredSize (Picture picture);

    /** A named drawable button showing `off` in all four off states and `on` (or `off` when
        there is none) in all four on states; its on-state background is transparent, its
        toggle state off, and clicking does not toggle it. Like every picture button made here,
        it holds its decoded pictures only while it is on the screen (OnScreenPictures) and an
        empty stand-in otherwise. */
    std::unique_ptr<juce::DrawableButton> makeButton (const juce::String& name,
                                                      juce::DrawableButton::ButtonStyle style,
                                                      Picture off, Picture on = {});

    /** A named tab button with a normal, a mouse-over and a pressed picture; the on states
        repeat the three and disabled shows the normal one. Otherwise as makeButton. */
    std::unique_ptr<juce::DrawableButton> makeTabButton (const juce::String& name,
                                                         juce::DrawableButton::ButtonStyle style,
                                                         Picture normal, Picture over, Picture pressed);

    /** A white label in the embedded regular typeface (or, bold, the embedded heavy one) that
        lets clicks through to what lies under it. */
    std::unique_ptr<juce::Label> makeLabel (const juce::String& text, float height,
                                            juce::Justification justification, bool bold = false);

    /** The scale from design units to the parent's size: width / 440 across, height / 800
        down; without a parent, the main display's user area stands in for it. */
    juce::AffineTransform pageTransform (const juce::Component& page);

    /** Gives every child of the page the page transform; their bounds stay in design units. */
    void applyPageTransform (juce::Component& page);
}
