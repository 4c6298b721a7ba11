#include "app/PanelInfo.h"

PanelInfo::PanelInfo (KvContext*, const char* svgData, int size, float scale, bool dismissOnClick)
    : button_ (std::make_unique<juce::DrawableButton> ("btnBendRangeInfo", juce::DrawableButton::ImageFitted)),
      dismissOnClick_ (dismissOnClick)
{
    // The button keeps a deep copy of every picture it is given, and a full page is a large
    // picture. It shows the same one in every state: the pressed and hovered states fall back to
    // the normal picture, and the never-set "on" pictures to the plain ones, so only the normal
    // and the disabled one (without which it would fade the normal one) are given.
    const auto picture = juce::Drawable::createFromImageData (svgData, static_cast<size_t> (juce::jmax (0, size)));
    if (const auto* image = picture.get())
    {
        button_->setImages (image, nullptr, nullptr, image);
        button_->setBounds (0, 0,
                            static_cast<int> (static_cast<float> (picture->getWidth()) * scale),
                            static_cast<int> (static_cast<float> (picture->getHeight()) * scale));
    }

    button_->setClickingTogglesState (false);
    button_->addListener (this);
    button_->setToggleState (false, juce::dontSendNotification);
    addAndMakeVisible (*button_);
}

PanelInfo::~PanelInfo()
{
    button_->removeListener (this);
}

void PanelInfo::mouseDown (const juce::MouseEvent&)
{
    if (dismissOnClick_)
        setVisible (false);
}

void PanelInfo::paint (juce::Graphics&)
{
}

void PanelInfo::buttonClicked (juce::Button*)
{
    if (dismissOnClick_)
        setVisible (false);
}
