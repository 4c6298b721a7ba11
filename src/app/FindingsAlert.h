#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The alert that tells the user what the program found wrong with their files (a settings file or
    a list set aside, a save that failed): a warning icon, the program's name, the message and one
    button, OK (Return and Escape too).

    Sized for the window it tells about, not for the screen: as wide as that window allows (never
    wider than its design width), the icon whole inside it, and the message scrolling, with a scroll
    bar, when it is longer than the window is high. Over a window lower than the main window can
    be (the second copy's notice) it takes the room the main window gives at its first size. Lines
    break between words, and a path after one of its separators. The framework's own alert takes
    its width from the screen, and draws its icon partly outside itself. Message thread only. */
class FindingsAlert : public juce::TopLevelWindow
{
public:
    static constexpr int kMaxWidth = 420;
    static constexpr int kMargin = 14;

    /** Centred over `window` when it is given (and as wide as it allows), over the screen when not. */
    FindingsAlert (const juce::String& title, const juce::String& message, juce::Component* window);
    ~FindingsAlert() override;

    /** Lays the alert out again for a new message, keeping its centre. */
    void setMessage (const juce::String& message);

    const juce::String& getMessage() const noexcept     { return message_; }

    /** Shows it, modal, until OK hides it. */
    void show();

    /** What OK does: the alert hides (and stays for the next findings). */
    void dismiss();

    /** A warning triangle filling the square's width and height, with the exclamation mark cut out
        of it. */
    static juce::Path warningIcon (juce::Rectangle<float> square);

    /** The warning icon, in the alert's own coordinates. */
    const juce::Path& getIcon() const noexcept          { return icon_; }

    /** The message as it is drawn, a line each. */
    juce::StringArray getLines() const;

    /** Whether the whole message shows. */
    bool showsItsWholeMessage() const;

    /** Whether a scroll bar with a thumb shows beside the message. */
    bool showsAScrollBarWithAThumb();

    /** `text` in lines no wider than `width`, each paragraph (a line of its own in `text`) from a
        new line: broken between words, and a path (a word that begins with '/', with the words
        its names with spaces run on over) only after one of its separators; only a name wider
        than a whole line is cut within. */
    static juce::StringArray breakIntoLines (const juce::String& text, const juce::Font& font, float width);

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    class MessageText;

    /** The width and the height the alert takes for its message, over its window. */
    void layOut();

    /** Where the alert may lie over a window: within the window, or, over one lower than the main
        window can be, in the room the main window gives at its first size, around the window's
        centre and within the screen. */
    static juce::Rectangle<int> areaFor (juce::Rectangle<int> window, juce::Rectangle<int> screen);

    juce::String message_;
    juce::Component::SafePointer<juce::Component> window_;
    juce::Path icon_;
    std::unique_ptr<MessageText> text_;
    juce::Viewport viewport_;
    juce::TextButton ok_ { "OK" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FindingsAlert)
};
