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

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    float scaleFactor_ = 1.0f;
    std::unique_ptr<juce::Drawable> drawable_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyImageComponent)
};
