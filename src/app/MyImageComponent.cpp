#include "app/MyImageComponent.h"

#include <cmath>

MyImageComponent::MyImageComponent() = default;

MyImageComponent::~MyImageComponent() = default;

void MyImageComponent::setDrawable (std::unique_ptr<juce::Drawable> drawable)
{
    drawable_ = std::move (drawable);
    forgetImage();
    repaint();
}

void MyImageComponent::setScaleFactor (float factor)
{
    scaleFactor_ = factor;
    forgetImage();
    repaint();
}

void MyImageComponent::keepAsImage()
{
    keepsImage_ = true;
}

void MyImageComponent::paint (juce::Graphics& g)
{
    if (drawable_ == nullptr)
        return;

    // The device's scale across and down: the component's own transform (the page's scale) times
    // whatever uniform scale the context adds (the display's).
    const auto transform = getTransform();
    const auto own = std::sqrt (std::abs (transform.getDeterminant()));

    if (! keepsImage_ || transform.mat01 != 0.0f || transform.mat10 != 0.0f || own <= 0.0f)
    {
        forgetImage();
        drawPicture (g);
        return;
    }

    const auto rest = g.getInternalContext().getPhysicalPixelScaleFactor() / own;
    const juce::Point<float> scale (std::abs (transform.mat00) * rest, std::abs (transform.mat11) * rest);

    const auto width = static_cast<int> (std::ceil (static_cast<float> (getWidth()) * scale.x));
    const auto height = static_cast<int> (std::ceil (static_cast<float> (getHeight()) * scale.y));

    if (width <= 0 || height <= 0)
        return;

    if (image_.getWidth() != width || image_.getHeight() != height || scale != imageScale_)
    {
        // Drawn with the very scale it is shown at, so that the copy matches the picture drawn
        // from its shapes pixel for pixel.
        image_ = juce::Image (juce::Image::ARGB, width, height, true);
        juce::Graphics imageGraphics (image_);
        imageGraphics.addTransform (juce::AffineTransform::scale (scale.x, scale.y));
        drawPicture (imageGraphics);
        imageScale_ = scale;
    }

    g.drawImageTransformed (image_, juce::AffineTransform::scale (1.0f / scale.x, 1.0f / scale.y));
}

void MyImageComponent::drawPicture (juce::Graphics& g) const
{
    const juce::Rectangle<float> area (0.0f, 0.0f,
                                       static_cast<float> (drawable_->getWidth()) * scaleFactor_,
                                       static_cast<float> (drawable_->getHeight()) * scaleFactor_);
    drawable_->drawWithin (g, area, juce::RectanglePlacement (juce::RectanglePlacement::xLeft), 1.0f);
}

void MyImageComponent::resized()
{
}

void MyImageComponent::visibilityChanged()
{
    // Hidden itself, not with its page: the picture is not about to come back.
    if (! isVisible())
        forgetImage();
}

void MyImageComponent::forgetImage()
{
    image_ = {};
}
