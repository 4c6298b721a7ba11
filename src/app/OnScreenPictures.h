#pragma once

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

/** Lets a component hold its decoded pictures only while it is on the screen.

    Most of the pages' pictures sit on pages that are hidden most of the time, and a decoded
    picture is many times the size of its SVG text. The owner's pictures are taken when it comes
    to be shown (its own visibility, an ancestor's, or its window's), before it is painted, and
    given back when it is hidden. A component drawn off the screen (into an image) calls
    takeForPainting() from its paint() and keeps its pictures until its visibility next changes.
    Message thread only. */
class OnScreenPictures : private juce::ComponentListener
{
public:
    /** `take` decodes the pictures and hands them to the owner, `release` gives them back. Both
        are called only from here, and only when the pictures are not held or held. The owner
        starts without them. */
    OnScreenPictures (juce::Component& owner, std::function<void()> take, std::function<void()> release);
    ~OnScreenPictures() override;

    /** For the owner's paint(): a component painted without its pictures takes them there. The
        owner is painted before its children, so they are in place for this drawing. */
    void takeForPainting();

    bool holdsPictures() const noexcept   { return holds_; }

private:
    void componentVisibilityChanged (juce::Component&) override;
    void componentParentHierarchyChanged (juce::Component&) override;

    void watchAncestors();
    void stopWatchingAncestors();
    void update();

    juce::Component& owner_;
    std::function<void()> take_, release_;
    bool holds_ = false;
    std::vector<juce::Component::SafePointer<juce::Component>> ancestors_;

    JUCE_DECLARE_NON_COPYABLE (OnScreenPictures)
};
