#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kvtest
{
    /** What a component paints, children included, on a transparent ARGB image of its size. */
    inline juce::Image snapshot (juce::Component& component)
    {
        return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    }

    /** A transparent ARGB image and the drawing code's result on it. */
    template <typename Draw>
    juce::Image draw (int width, int height, Draw&& drawFunction)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        drawFunction (g);
        return image;
    }

    /** Every channel, alpha included, within `tolerance` of the expected colour. */
    inline ::testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
    {
        const auto near = [tolerance] (juce::uint8 a, juce::uint8 b) { return std::abs (static_cast<int> (a) - static_cast<int> (b)) <= tolerance; };

        if (near (actual.getAlpha(), expected.getAlpha()) && near (actual.getRed(), expected.getRed())
             && near (actual.getGreen(), expected.getGreen()) && near (actual.getBlue(), expected.getBlue()))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "colour 0x" << actual.toDisplayString (true)
                                             << ", expected 0x" << expected.toDisplayString (true)
                                             << " (tolerance " << tolerance << ")";
    }

    /** Same size and every pixel equal; otherwise names the first pixel that differs. */
    inline ::testing::AssertionResult sameImage (const juce::Image& actual, const juce::Image& expected)
    {
        if (actual.getBounds() != expected.getBounds())
            return ::testing::AssertionFailure() << "sizes differ";

        for (int y = 0; y < actual.getHeight(); ++y)
            for (int x = 0; x < actual.getWidth(); ++x)
                if (actual.getPixelAt (x, y) != expected.getPixelAt (x, y))
                    return ::testing::AssertionFailure() << "pixel " << x << ", " << y << " differs";

        return ::testing::AssertionSuccess();
    }

    /** Nothing drawn: every pixel fully transparent; otherwise names the first drawn pixel. */
    inline ::testing::AssertionResult isTransparent (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return ::testing::AssertionFailure() << "pixel " << x << ", " << y << " drawn";

        return ::testing::AssertionSuccess();
    }

    /** SVG text of a picture of the given design size, filled edge to edge with one opaque colour. */
    inline juce::String solidPictureSvg (int width, int height, juce::Colour colour)
    {
        return juce::String ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"") + juce::String (width)
             + "\" height=\"" + juce::String (height) + "\" viewBox=\"0 0 " + juce::String (width) + " "
             + juce::String (height) + "\"><rect x=\"0\" y=\"0\" width=\"" + juce::String (width)
             + "\" height=\"" + juce::String (height) + "\" fill=\"#"
             + colour.toDisplayString (false) + "\"/></svg>";
    }

    /** The drawable of solidPictureSvg. */
    inline std::unique_ptr<juce::Drawable> solidPicture (int width, int height, juce::Colour colour)
    {
        const auto svg = solidPictureSvg (width, height, colour);
        return juce::Drawable::createFromImageData (svg.toRawUTF8(), svg.getNumBytesAsUTF8());
    }
}
