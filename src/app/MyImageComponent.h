#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

/** Draws one picture at its own size times a factor from the component's top-left corner,
    whatever the component's size (a background, the tuner needle). Message thread only. */
class MyImageComponent : public juce::Component
{
public:
    MyImageComponent();
    ~MyImageComponent() override;

    /** Takes ownership; null leaves the component empty. */
    void setDrawable (std::unique_ptr<juce::Drawable> drawable);

    /** Factor from the picture's own size to its drawn size; 1 until set. */
    void setScaleFactor (float factor);

    /** Keeps the picture as drawn at its size on the screen, an image, and copies it from there.
        For a page's background: it costs far more to draw from its shapes than to copy, and is
        drawn again whenever its page is shown or a full-page picture over it comes or goes. The
        image stays while the component is off the screen with its page; it is drawn anew at a
        new size on the screen, and let go when the component itself is hidden or given another
        picture or factor. A turned component is drawn from its shapes all the same.
        With `opaque` the picture covers the component without a see-through pixel (a page's
        background, under which nothing shows): the image is then kept without an alpha channel,
        so that copying it blends nothing and takes a quarter less memory. */
    void keepAsImage (bool opaque = false);

    void paint (juce::Graphics&) override;
    void resized() override;
    void visibilityChanged() override;

    /** Whether the picture is kept as an image of its size on the screen. */
    bool holdsImage() const noexcept        { return image_.isValid(); }

private:
    void drawPicture (juce::Graphics&) const;
    void leaveOutWhatOpaqueSiblingsCover (juce::Graphics&) const;
    void forgetImage();

    float scaleFactor_ = 1.0f;
    std::unique_ptr<juce::Drawable> drawable_;
    juce::Image image_;
    juce::Point<float> imageScale_;
    bool keepsImage_ = false;
    bool opaqueImage_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyImageComponent)
};
