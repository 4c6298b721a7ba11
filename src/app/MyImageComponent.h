#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/OnScreenPictures.h"

/** Draws one picture at its own size times a factor from the component's top-left corner,
    whatever the component's size (a background, the tuner needle). Message thread only.

    A page's background costs far more to draw from its shapes than to copy, and a page is drawn
    anew each time it is shown. So once the component has been off the screen and back (its page
    was left and shown again), it keeps the picture as drawn at its size on the screen, an image,
    and copies that: the memory goes to the pages the user returns to. The image stays while the
    component is off the screen with its page, and goes when the component itself is hidden or
    given another picture or factor; a new size on the screen draws it anew. A turned component
    (the needle) is always drawn from its shapes. */
class MyImageComponent : public juce::Component
{
public:
    MyImageComponent();
    ~MyImageComponent() override;

    /** Takes ownership; null leaves the component empty. */
    void setDrawable (std::unique_ptr<juce::Drawable> drawable);

    /** Factor from the picture's own size to its drawn size; 1 until set. */
    void setScaleFactor (float factor);

    void paint (juce::Graphics&) override;
    void resized() override;
    void visibilityChanged() override;

    /** Whether the picture is kept as an image of its size on the screen. */
    bool holdsImage() const noexcept        { return image_.isValid(); }

private:
    void drawPicture (juce::Graphics&) const;
    void forgetImage();

    float scaleFactor_ = 1.0f;
    std::unique_ptr<juce::Drawable> drawable_;
    juce::Image image_;
    juce::Point<float> imageScale_;
    bool keepsImage_ = false;
    OnScreenPictures screen_; // last: its calls use the members above

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyImageComponent)
};
