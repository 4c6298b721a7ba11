#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/OnScreenPictures.h"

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

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void buttonClicked (juce::Button*) override;

private:
    void takePicture();
    void releasePicture();

    const char* svgData_;
    size_t svgSize_;
    std::unique_ptr<juce::DrawableButton> button_;
    bool dismissOnClick_;
    OnScreenPictures picture_; // last: its calls use the members above

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelInfo)
};
