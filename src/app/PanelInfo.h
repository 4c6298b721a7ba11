#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/OnScreenPictures.h"
#include "app/PagePictures.h"

class KvContext;

/** A full-page picture (the about page, a help page, an overlay) that can hide itself when
    clicked. Its owner sets its bounds and is the only one that shows it again.

    A full page is a large picture and most of them are hidden most of the time, so the picture is
    decoded only while the panel is on the screen (OnScreenPictures), and its size is the one the
    picture declares. Message thread only. */
class PanelInfo : public juce::Component,
                  public juce::Button::Listener
{
public:
    /** `svgData` and `size` are the picture's SVG text, which must outlive the panel (the
        program's embedded data); `scale` maps its design size to the panel's. The context is not
        used. */
    PanelInfo (KvContext* context, const char* svgData, int size, float scale, bool dismissOnClick);
    ~PanelInfo() override;

    /** The button whose click shows this panel: while it is held down the picture is decoded
        ahead, so that the click, when the press ends, shows it without that wait. A press that
        does not show the panel leaves the picture until the panel's page leaves the screen. */
    void openedBy (juce::Button& opener);

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void buttonClicked (juce::Button*) override;
    void buttonStateChanged (juce::Button*) override;

private:
    void takePicture();
    void releasePicture();

    const char* svgData_;
    size_t svgSize_;
    std::unique_ptr<PagePictures::SteadyButton> button_;
    juce::Component::SafePointer<juce::Button> opener_;
    bool dismissOnClick_;
    OnScreenPictures picture_; // last: its calls use the members above

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelInfo)
};
