#include "app/PanelInfo.h"

#include "app/PagePictures.h"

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
      button_ (std::make_unique<PagePictures::SteadyButton> ("btnBendRangeInfo", juce::DrawableButton::ImageFitted)),
      dismissOnClick_ (dismissOnClick),
      picture_ (*this, [this] { takePicture(); }, [this] { releasePicture(); })
{
    // The declared size spares decoding a large picture only to size it; one that declares none
    // is sized from a decoded copy let go at once.
    auto designSize = PagePictures::declaredSize ({ svgData_, static_cast<int> (svgSize_) });

    if (designSize.isOrigin())
        if (const auto picture = decode (svgData_, svgSize_))
            designSize = { static_cast<float> (picture->getWidth()), static_cast<float> (picture->getHeight()) };

    if (designSize.isOrigin())
        svgSize_ = 0;
    else
        button_->setBounds (0, 0, static_cast<int> (designSize.x * scale), static_cast<int> (designSize.y * scale));

    releasePicture();

    button_->setClickingTogglesState (false);
    button_->addListener (this);
    button_->setToggleState (false, juce::dontSendNotification);
    addAndMakeVisible (*button_);
}

PanelInfo::~PanelInfo()
{
    button_->removeListener (this);

    if (auto* opener = opener_.getComponent())
        opener->removeListener (this);
}

void PanelInfo::openedBy (juce::Button& opener)
{
    if (auto* previous = opener_.getComponent())
        previous->removeListener (this);

    opener_ = &opener;
    opener.addListener (this);
}

void PanelInfo::mouseDown (const juce::MouseEvent&)
{
    if (dismissOnClick_)
        setVisible (false);
}

void PanelInfo::paint (juce::Graphics&)
{
    picture_.takeForPainting();
}

void PanelInfo::buttonClicked (juce::Button* button)
{
    // Its opener's click is the one that shows it.
    if (button == button_.get() && dismissOnClick_)
        setVisible (false);
}

void PanelInfo::buttonStateChanged (juce::Button* button)
{
    if (button == opener_.getComponent() && button->isDown() && ! isVisible())
        picture_.takeForPainting();
}

void PanelInfo::takePicture()
{
    // The button keeps a deep copy of every picture it is given. It shows the same one in every
    // state: the pressed, hovered and disabled states fall back to the normal picture, and the
    // never-set "on" pictures to the plain ones, so only the normal one is given.
    if (const auto picture = decode (svgData_, svgSize_))
    {
        button_->hideShownPicture();
        button_->setImages (picture.get());
    }
    else
        svgSize_ = 0;
}

void PanelInfo::releasePicture()
{
    // The button needs a normal picture of some kind: an empty one stands in.
    const juce::DrawableComposite nothing;
    button_->hideShownPicture();
    button_->setImages (&nothing);
}
