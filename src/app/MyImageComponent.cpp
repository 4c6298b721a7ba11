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

void MyImageComponent::keepAsImage (bool opaque)
{
    keepsImage_ = true;
    opaqueImage_ = opaque;
    forgetImage();
}

void MyImageComponent::paint (juce::Graphics& g)
{
    if (drawable_ == nullptr)
        return;

    // The device's scale across and down: the component's own transform (the page's scale) times
    // whatever uniform scale the context adds (the display's).
    const auto transform = getTransform();
    const auto own = std::sqrt (std::abs (transform.getDeterminant()));

    const auto turned = transform.mat01 != 0.0f || transform.mat10 != 0.0f;

    if (! turned)
        leaveOutWhatOpaqueSiblingsCover (g);

    if (! keepsImage_ || turned || own <= 0.0f)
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
        image_ = juce::Image (opaqueImage_ ? juce::Image::RGB : juce::Image::ARGB, width, height, true);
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

void MyImageComponent::leaveOutWhatOpaqueSiblingsCover (juce::Graphics& g) const
{
    // The framework leaves out what an opaque sibling above covers only for components without a
    // transform; the canvas background has one, and a page covers nearly all of it.
    auto* parent = getParentComponent();

    if (parent == nullptr)
        return;

    for (auto i = parent->getIndexOfChildComponent (this) + 1; i < parent->getNumChildComponents(); ++i)
    {
        auto* sibling = parent->getChildComponent (i);

        if (! sibling->isVisible() || ! sibling->isOpaque() || sibling->isTransformed() || sibling->getAlpha() < 1.0f)
            continue;

        // Only whole units inside the sibling: what it does not cover entirely is drawn.
        const auto covered = getLocalArea (parent, sibling->getBounds().toFloat());
        const auto inside = juce::Rectangle<int>::leftTopRightBottom (static_cast<int> (std::ceil (covered.getX())),
                                                                      static_cast<int> (std::ceil (covered.getY())),
                                                                      static_cast<int> (std::floor (covered.getRight())),
                                                                      static_cast<int> (std::floor (covered.getBottom())));

        if (! inside.isEmpty())
            g.excludeClipRegion (inside);
    }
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
