#include "PagePictures.h"

#include <string_view>

#include "app/OnScreenPictures.h"
#include "base/KvXml.h"
#include "lookandfeel/KvGlowyLookAndFeel.h"

namespace PagePictures
{
    void SteadyButton::hideShownPicture()
    {
        for (auto* child : getChildren())
            child->setVisible (false);
    }

    void SteadyButton::buttonStateChanged()
    {
        // The picture of the new state replaces the one shown: hidden first, as for setImages.
        // Disabled, the normal picture shows, as it has no disabled one.
        const auto* next = isEnabled() ? getCurrentImage() : getNormalImage();

        if (getNumChildComponents() == 1 && getChildComponent (0) != next)
            hideShownPicture();

        juce::DrawableButton::buttonStateChanged();

        // Without a disabled picture the button fades the one it shows; its only child is that one.
        if (! isEnabled())
            for (auto* child : getChildren())
                child->setAlpha (1.0f);
    }

    std::unique_ptr<juce::Drawable> load (Picture picture)
    {
        if (picture.data == nullptr || picture.size <= 0)
            return {};

        return juce::Drawable::createFromImageData (picture.data, static_cast<size_t> (picture.size));
    }

    namespace
    {
        /** A plain number or one in pixels; 0 for anything else (a percentage, another unit). */
        float lengthOf (const juce::String& text)
        {
            const auto trimmed = text.trim();
            const auto number = trimmed.endsWithIgnoreCase ("px") ? trimmed.dropLastCharacters (2).trim() : trimmed;

            if (number.isEmpty() || ! number.containsOnly ("0123456789.+-eE"))
                return 0.0f;

            return juce::jmax (0.0f, number.getFloatValue());
        }
    }

    juce::Point<float> declaredSize (Picture picture)
    {
        if (picture.data == nullptr || picture.size <= 0)
            return {};

        // Only the root's start tag is read: the picture is the program's own data, but a whole
        // tree of a full page would cost what not decoding it saves. An "<svg" met first inside
        // a comment does not read as a document; the next one is tried.
        const std::string_view bytes (picture.data, static_cast<size_t> (picture.size));
        std::unique_ptr<juce::XmlElement> root;

        for (auto start = bytes.find ("<svg"); root == nullptr && start != std::string_view::npos;
             start = bytes.find ("<svg", start + 1))
        {
            const auto end = bytes.find ('>', start);

            if (end == std::string_view::npos)
                return {};

            auto head = juce::String::fromUTF8 (picture.data, static_cast<int> (end + 1));

            if (! head.endsWith ("/>"))
                head << "</svg>";

            root = KvXml::parse (head).element;
        }

        if (root == nullptr || ! root->hasTagName ("svg"))
            return {};

        const auto& svg = *root;
        const juce::Point<float> size (lengthOf (svg.getStringAttribute ("width")),
                                       lengthOf (svg.getStringAttribute ("height")));

        if (size.x > 0.0f && size.y > 0.0f)
            return size;

        juce::StringArray box;
        box.addTokens (svg.getStringAttribute ("viewBox").replaceCharacter (',', ' '), " \t\r\n", {});
        box.removeEmptyStrings();

        if (box.size() != 4)
            return {};

        const juce::Point<float> boxSize (lengthOf (box[2]), lengthOf (box[3]));
        return boxSize.x > 0.0f && boxSize.y > 0.0f ? boxSize : juce::Point<float>();
    }

    namespace
    {
        /** A drawable button that decodes its pictures, through `setPictures`, only while it is
            on the screen. */
        class PictureButton final : public SteadyButton
        {
        public:
            PictureButton (const juce::String& name, ButtonStyle buttonStyle, std::function<void (juce::DrawableButton&)> setPictures)
                : SteadyButton (name, buttonStyle),
                  setPictures_ (std::move (setPictures)),
                  pictures_ (*this, [this] { hideShownPicture(); setPictures_ (*this); }, [this] { showNothing(); })
            {
                showNothing();
            }

        protected:
            void paint (juce::Graphics& g) override
            {
                pictures_.takeForPainting();
                SteadyButton::paint (g);
            }

        private:
            void showNothing()
            {
                // The button needs a normal picture of some kind: an empty one stands in, and the
                // states it does not set fall back to it.
                const juce::DrawableComposite nothing;
                hideShownPicture();
                setImages (&nothing);
            }

            std::function<void (juce::DrawableButton&)> setPictures_;
            OnScreenPictures pictures_;
        };

        std::unique_ptr<juce::DrawableButton> makeBare (const juce::String& name, juce::DrawableButton::ButtonStyle style,
                                                        std::function<void (juce::DrawableButton&)> setPictures)
        {
            auto button = std::make_unique<PictureButton> (name, style, std::move (setPictures));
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
        return makeBare (name, style, [off, on] (juce::DrawableButton& button)
        {
            const auto offImage = load (off);
            const auto onImage = on.data != nullptr ? load (on) : nullptr;

            // The button keeps a deep copy of each picture it is given. The hovered, pressed and
            // disabled states fall back to the normal picture of the same toggle state, and
            // without an on picture the on states to the off ones.
            if (offImage != nullptr)
                button.setImages (offImage.get(), nullptr, nullptr, nullptr, onImage.get());
        });
    }

    std::unique_ptr<juce::DrawableButton> makeTabButton (const juce::String& name,
                                                         juce::DrawableButton::ButtonStyle style,
                                                         Picture normal, Picture over, Picture pressed)
    {
        return makeBare (name, style, [normal, over, pressed] (juce::DrawableButton& button)
        {
            const auto normalImage = load (normal);
            const auto overImage = load (over);
            const auto pressedImage = load (pressed);

            // The button keeps a deep copy of each picture it is given. Without normal and hovered
            // on pictures, the on states fall back to the off ones, and disabled to the normal
            // one; only a pressed on state has no such fallback (it would show the hovered one).
            if (normalImage != nullptr)
                button.setImages (normalImage.get(), overImage.get(), pressedImage.get(), nullptr,
                                  nullptr, nullptr, pressedImage.get());
        });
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
