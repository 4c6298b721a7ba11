#include "PagePictures.h"

#include "lookandfeel/KvGlowyLookAndFeel.h"

namespace PagePictures
{
    std::unique_ptr<juce::Drawable> load (Picture picture)
    {
        if (picture.data == nullptr || picture.size <= 0)
            return {};

        return juce::Drawable::createFromImageData (picture.data, static_cast<size_t> (picture.size));
    }

    namespace
    {
        std::unique_ptr<juce::DrawableButton> makeBare (const juce::String& name, juce::DrawableButton::ButtonStyle style)
        {
            auto button = std::make_unique<juce::DrawableButton> (name, style);
            button->setColour (juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentWhite);
            button->setClickingTogglesState (false);
            button->setToggleState (false, juce::dontSendNotification);
            return button;
        }
    }

    std::unique_ptr<juce::DrawableButton> makeButton (const juce::String& name,
                                                      juce::DrawableButton::ButtonStyle style,
                                                      Picture off, Picture on)
    {
        auto button = makeBare (name, style);
        const auto offImage = load (off);
        const auto onImage = on.data != nullptr ? load (on) : nullptr;
        const auto* offPtr = offImage.get();
        const auto* onPtr = onImage != nullptr ? onImage.get() : offPtr;

        // The button keeps a deep copy of each picture it is given. The hovered and pressed
        // states fall back to the normal picture of the same toggle state, so only the normal and
        // the disabled ones (without which it would fade the normal one) are given.
        button->setImages (offPtr, nullptr, nullptr, offPtr, onPtr, nullptr, nullptr, onPtr);
        return button;
    }

    std::unique_ptr<juce::DrawableButton> makeTabButton (const juce::String& name,
                                                         juce::DrawableButton::ButtonStyle style,
                                                         Picture normal, Picture over, Picture pressed)
    {
        auto button = makeBare (name, style);
        const auto normalImage = load (normal);
        const auto overImage = load (over);
        const auto pressedImage = load (pressed);

        button->setImages (normalImage.get(), overImage.get(), pressedImage.get(), normalImage.get(),
                           normalImage.get(), overImage.get(), pressedImage.get(), normalImage.get());
        return button;
    }

    std::unique_ptr<juce::Label> makeLabel (const juce::String& text, float height,
                                            juce::Justification justification, bool bold)
    {
        auto label = std::make_unique<juce::Label> (juce::String(), text);
        // The bold style is the embedded heavy face: a synthesised bold would fall back to a
        // system typeface.
        label->setFont (bold ? KvGlowyLookAndFeel::getHeavyFont (height, 0)
                             : KvGlowyLookAndFeel::getRegularFont (height, 0));
        label->setJustificationType (justification);
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        label->setInterceptsMouseClicks (false, false);
        return label;
    }

    juce::AffineTransform pageTransform (const juce::Component& page)
    {
        auto area = juce::Rectangle<int>();

        if (const auto* parent = page.getParentComponent())
            area = parent->getLocalBounds();
        else if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            area = display->userArea;

        return juce::AffineTransform::scale (static_cast<float> (area.getWidth()) / 440.0f,
                                             static_cast<float> (area.getHeight()) / 800.0f);
    }

    void applyPageTransform (juce::Component& page)
    {
        const auto transform = pageTransform (page);

        // A parent not yet sized would collapse every child to nothing, and no later size
        // could be applied through a singular transform.
        if (transform.isSingularity())
            return;

        for (auto* child : page.getChildren())
            child->setTransform (transform);
    }
}
