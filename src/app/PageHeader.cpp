/*
 * Builds the header items, places them on a page and keeps them in step with the device's
 * notifications. After follow() the page is the listener and passes each notification to take(),
 * which copies the new values out of the guitar status. MIDI traffic changes the light at once,
 * whereas connection and battery changes only set a flag and request a repaint. The page's paint
 * then calls refresh(), which turns the stored values into the visible battery items.
 */
#include "PageHeader.h"

#include "BinaryData.h"
#include "PagePictures.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/KvContext.h"

namespace
{
    // Compared with the bar's width in design units, not with the percentage: 21 percent gives
    // width 5 and counts as low, 22 percent gives 6 and does not.
    constexpr int kLowBatteryBelow = 6;
    // The width of 0 is a placeholder that showBattery() replaces; the left edge stays fixed, so
    // the bar grows to the right.
    const juce::Rectangle<int> kBatteryBar { 329, 17, 0, 10 };
}

PageHeader::PageHeader()
    : midiCaption_ (PagePictures::makeLabel ("MIDI", 13.5f, juce::Justification::centredLeft)),
      midiLight_ (PagePictures::makeButton ("btnMIDIActivity", juce::DrawableButton::ImageFitted,
                                            { BinaryData::MidiLightOff_svg, BinaryData::MidiLightOff_svgSize },
                                            { BinaryData::MidiLightOn_svg, BinaryData::MidiLightOn_svgSize })),
      batteryOutline_ (PagePictures::makeButton ("btnBatteryIcon", juce::DrawableButton::ImageFitted,
                                                 { BinaryData::BatteryOutline_svg, BinaryData::BatteryOutline_svgSize })),
      batteryLevel_ (PagePictures::makeButton ("btnBatteryLevelIndicator", juce::DrawableButton::ImageStretched,
                                               { BinaryData::BatteryLevel_svg, BinaryData::BatteryLevel_svgSize })),
      batteryLow_ (PagePictures::makeButton ("btnBatteryLowIndicator", juce::DrawableButton::ImageStretched,
                                             { BinaryData::BatteryLow_svg, BinaryData::BatteryLow_svgSize }))
{
    midiCaption_->setBounds (370, 12, 60, 20);
    midiLight_->setBounds (398, 10, 24, 24);
    batteryOutline_->setBounds (320, 12, 48, 20);
}

PageHeader::~PageHeader()
{
    // followed() is worked out again here from the pointers follow() stored, so the guitar status
    // and global settings must still exist when the header is destroyed.
    if (listener_ != nullptr)
        for (auto* broadcaster : followed())
            broadcaster->removeChangeListener (listener_);
}

// Shared by follow() and the destructor, so that joining and leaving cover the same broadcasters
// as long as the stored pointers and read-back mode stay unchanged.
std::vector<juce::ChangeBroadcaster*> PageHeader::followed() const
{
    std::vector<juce::ChangeBroadcaster*> broadcasters;

    if (status_ != nullptr)
        broadcasters = { &status_->connectionBroadcaster, &status_->batteryBroadcaster, &status_->midiTrafficBroadcaster };

    if (globals_ != nullptr && readBack_ != ReadBack::ignored)
        broadcasters.push_back (&globals_->readbackCompleteBroadcaster);

    return broadcasters;
}

void PageHeader::addTo (juce::Component& page)
{
    // The page gets the items as children but does not own them. The bars are added after the
    // outline and so lie in front of it.
    page.addAndMakeVisible (*midiCaption_);
    page.addAndMakeVisible (*midiLight_);
    page.addChildComponent (*batteryOutline_);
    page.addChildComponent (*batteryLevel_);
    page.addChildComponent (*batteryLow_);
}

void PageHeader::showMidiTraffic (bool active)
{
    midiLight_->setToggleState (active, juce::dontSendNotification);
}

int PageHeader::batteryWidth (int batteryPercent) noexcept
{
    // Adding 0.5 before the cast rounds to nearest: 50 percent gives 13, and 1 percent gives 0.
    return static_cast<int> (static_cast<double> (batteryPercent) * 26.0 / 100.0 + 0.5);
}

void PageHeader::showBattery (ReceiverGeneration generation, int connectionStatus, int batteryPercent)
{
    if (generation != eGenerationOriginal || ! isControllerConnected (connectionStatus) || batteryPercent == -1)
    {
        batteryOutline_->setVisible (false);
        batteryLevel_->setVisible (false);
        batteryLow_->setVisible (false);
        return;
    }

    // At 0 or 1 percent the width is 0, so the low-charge bar is chosen but has no area and the
    // outline appears empty.
    const auto width = batteryWidth (batteryPercent);
    const auto low = width < kLowBatteryBelow;
    auto& shown = low ? *batteryLow_ : *batteryLevel_;
    auto& hidden = low ? *batteryLevel_ : *batteryLow_;

    batteryOutline_->setVisible (true);
    hidden.setVisible (false);
    shown.setBounds (kBatteryBar.withWidth (width));
    shown.setVisible (true);
}

void PageHeader::follow (KvContext* context, juce::Component& page, juce::ChangeListener& listener,
                         juce::Component& fetchingOverlay, ReadBack readBack)
{
    jassert (listener_ == nullptr);

    context_ = context;
    status_ = context != nullptr ? context->getGuitarStatus() : nullptr;
    globals_ = context != nullptr ? context->getGlobalModel() : nullptr;
    page_ = &page;
    listener_ = &listener;
    fetchingOverlay_ = &fetchingOverlay;
    readBack_ = readBack;

    // Must come after the assignments above, because followed() reads them.
    for (auto* broadcaster : followed())
        broadcaster->addChangeListener (listener_);
}

void PageHeader::waitForRefresh()
{
    // Several changes before the next paint collapse into one update that uses the latest values.
    changed_ = true;

    if (page_ != nullptr)
        page_->repaint();
}

PageHeader::Notification PageHeader::take (juce::ChangeBroadcaster* source)
{
    if (source == nullptr)
        return Notification::none;

    if (status_ != nullptr)
    {
        if (source == &status_->connectionBroadcaster)
        {
            connectionStatus_ = status_->getConnectionStatus();
            // A charge from before the connection change no longer counts, so the battery stays
            // hidden until a new valid one arrives.
            batteryPercent_ = -1;

            // The overlay is only ever shown here; regaining the controller does not hide it,
            // which is left to the read-back or to the page.
            if (! isControllerConnected() && fetchingOverlay_ != nullptr)
                fetchingOverlay_->setVisible (true);

            waitForRefresh();
            return Notification::connection;
        }

        if (source == &status_->batteryBroadcaster)
        {
            if (! status_->battery.isValid())
                return Notification::none;

            batteryPercent_ = status_->battery.getValue();
            waitForRefresh();
            return Notification::battery;
        }

        if (source == &status_->midiTrafficBroadcaster)
        {
            // A missing parameter counts as no traffic, which turns a lit light off.
            const auto* traffic = status_->getParameter ("midiTraffic");
            const auto value = traffic != nullptr ? traffic->getValue() : 0;

            if (value != midiTraffic_)
            {
                midiTraffic_ = value;
                showMidiTraffic (value != 0);
            }

            return Notification::midiTraffic;
        }
    }

    if (globals_ != nullptr && readBack_ != ReadBack::ignored && source == &globals_->readbackCompleteBroadcaster)
    {
        if (readBack_ == ReadBack::endsFetching && fetchingOverlay_ != nullptr)
            fetchingOverlay_->setVisible (false);

        return Notification::readBack;
    }

    return Notification::none;
}

void PageHeader::refresh()
{
    if (! changed_)
        return;

    // Cleared before the items change, so repaints they cause find nothing waiting and do not
    // repeat the work.
    changed_ = false;
    auto* channel = context_ != nullptr ? context_->getCommandChannel() : nullptr;
    // The generation is asked for at each update rather than stored; without a command channel the
    // original generation is assumed, which lets the battery show.
    showBattery (channel != nullptr ? channel->getReceiverGeneration() : eGenerationOriginal, connectionStatus_, batteryPercent_);
}
