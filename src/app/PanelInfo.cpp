#include "app/PanelInfo.h"

namespace
{
    std::unique_ptr<juce::Drawable> decode (const char* svgData, size_t size)
    {
        return size > 0 ? juce::Drawable::createFromImageData (svgData, size) : nullptr;
    }
}

PanelInfo::PanelInfo (KvContext*, const char* svgData, int size, float scale, bool dismissOnClick)
    : svgData_ (svgData),
      svgSize_ (svgData != nullptr ? static_cast<size_t> (juce::jmax (0, size)) : 0),
      button_ (std::make_unique<juce::DrawableButton> ("btnBendRangeInfo", juce::DrawableButton::ImageFitted)),
      dismissOnClick_ (dismissOnClick)
{
    // The decoder sizes a picture by what it draws, not by its declared box, so the size is read
    // from a decoded copy that is let go at once.
    if (const auto picture = decode (svgData_, svgSize_))
        button_->setBounds (0, 0,
                            static_cast<int> (static_cast<float> (picture->getWidth()) * scale),
                            static_cast<int> (static_cast<float> (picture->getHeight()) * scale));
    else
        svgSize_ = 0;

    releasePicture();

    button_->setClickingTogglesState (false);
    button_->addListener (this);
    button_->setToggleState (false, juce::dontSendNotification);
    addAndMakeVisible (*button_);
}

PanelInfo::~PanelInfo()
{
    stopWatchingAncestors();
    button_->removeListener (this);
}

void PanelInfo::mouseDown (const juce::MouseEvent&)
{
    if (dismissOnClick_)
        setVisible (false);
}

void PanelInfo::paint (juce::Graphics&)
{
    // Only a panel drawn off the screen gets here without its picture; it is painted before its
    // button, so the picture is there for this drawing.
    if (! holdsPicture_)
        takePicture();
}

void PanelInfo::buttonClicked (juce::Button*)
{
    if (dismissOnClick_)
        setVisible (false);
}

void PanelInfo::visibilityChanged()
{
    updatePicture();
}

void PanelInfo::parentHierarchyChanged()
{
    watchAncestors();
    updatePicture();
}

void PanelInfo::componentVisibilityChanged (juce::Component&)
{
    updatePicture();
}

void PanelInfo::componentBeingDeleted (juce::Component& component)
{
    for (auto& ancestor : ancestors_)
        if (ancestor.getComponent() == &component)
            ancestor = nullptr;
}

void PanelInfo::watchAncestors()
{
    stopWatchingAncestors();

    for (auto* parent = getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
    {
        parent->addComponentListener (this);
        ancestors_.emplace_back (parent);
    }
}

void PanelInfo::stopWatchingAncestors()
{
    for (auto& ancestor : ancestors_)
        if (auto* component = ancestor.getComponent())
            component->removeComponentListener (this);

    ancestors_.clear();
}

void PanelInfo::updatePicture()
{
    // Decoded here, when it comes on the screen, not when painted: the change that shows it asks
    // for the paint, which then finds the picture in place.
    if (isShowing())
        takePicture();
    else
        releasePicture();
}

void PanelInfo::takePicture()
{
    if (holdsPicture_ || svgSize_ == 0)
        return;

    // The button keeps a deep copy of every picture it is given. It shows the same one in every
    // state: the pressed and hovered states fall back to the normal picture, and the never-set
    // "on" pictures to the plain ones, so only the normal and the disabled one (without which it
    // would fade the normal one) are given.
    if (const auto picture = decode (svgData_, svgSize_))
    {
        button_->setImages (picture.get(), nullptr, nullptr, picture.get());
        holdsPicture_ = true;
    }
    else
    {
        svgSize_ = 0;
    }
}

void PanelInfo::releasePicture()
{
    if (holdsPicture_ || button_->getNormalImage() == nullptr)
    {
        // The button needs a normal picture of some kind: an empty one stands in.
        const juce::DrawableComposite nothing;
        button_->setImages (&nothing);
        holdsPicture_ = false;
    }
}
