#include "app/MyImageComponent.h"

MyImageComponent::MyImageComponent() = default;
MyImageComponent::~MyImageComponent() = default;

void MyImageComponent::setDrawable (std::unique_ptr<juce::Drawable> drawable)
{
    drawable_ = std::move (drawable);
    repaint();
}

void MyImageComponent::setScaleFactor (float factor)
{
    scaleFactor_ = factor;
    repaint();
}

void MyImageComponent::paint (juce::Graphics& g)
{
    if (drawable_ == nullptr)
        return;

    const juce::Rectangle<float> area (0.0f, 0.0f,
                                       static_cast<float> (drawable_->getWidth()) * scaleFactor_,
                                       static_cast<float> (drawable_->getHeight()) * scaleFactor_);
    drawable_->drawWithin (g, area, juce::RectanglePlacement (juce::RectanglePlacement::xLeft), 1.0f);
}

void MyImageComponent::resized()
{
}
