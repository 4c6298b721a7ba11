#pragma once

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

class KvContext;

/** A full-page picture (the about page, a help page, an overlay) that can hide itself when
    clicked. Its owner sets its bounds and is the only one that shows it again.

    A full page is a large picture and most of them are hidden most of the time, so the picture is
    decoded only while the panel is on the screen: when it comes to be shown (its own visibility,
    an ancestor's, or its window's), before it is painted, and given back when it is hidden. A
    panel drawn off the screen (into an image) decodes its picture when it is drawn.
    Message thread only. */
class PanelInfo : public juce::Component,
                  public juce::Button::Listener,
                  private juce::ComponentListener
{
public:
    /** `svgData` and `size` are the picture's SVG text, which must outlive the panel (the
        program's embedded data); `scale` maps its design size to the panel's. The context is not
        used. */
    PanelInfo (KvContext* context, const char* svgData, int size, float scale, bool dismissOnClick);
    ~PanelInfo() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void buttonClicked (juce::Button*) override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

private:
    void componentVisibilityChanged (juce::Component&) override;
    void componentBeingDeleted (juce::Component&) override;

    void watchAncestors();
    void stopWatchingAncestors();
    void updatePicture();
    void takePicture();
    void releasePicture();

    const char* svgData_;
    size_t svgSize_;
    bool holdsPicture_ = false;
    std::unique_ptr<juce::DrawableButton> button_;
    std::vector<juce::Component::SafePointer<juce::Component>> ancestors_;
    bool dismissOnClick_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelInfo)
};
