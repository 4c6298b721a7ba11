#include "PageHeader.h"

#include "BinaryData.h"
#include "PagePictures.h"
#include "device/GuitarStatus.h"

namespace
{
    constexpr int kLowBatteryBelow = 6;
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

PageHeader::~PageHeader() = default;

void PageHeader::addTo (juce::Component& page)
{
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

    const auto width = batteryWidth (batteryPercent);
    const auto low = width < kLowBatteryBelow;
    auto& shown = low ? *batteryLow_ : *batteryLevel_;
    auto& hidden = low ? *batteryLevel_ : *batteryLow_;

    batteryOutline_->setVisible (true);
    hidden.setVisible (false);
    shown.setBounds (kBatteryBar.withWidth (width));
    shown.setVisible (true);
}

PageHeader::Notification PageHeader::take (juce::ChangeBroadcaster* source, GuitarStatus& status,
                                           int& connectionStatus, int& batteryPercent, int& midiTraffic)
{
    if (source == &status.connectionBroadcaster)
    {
        connectionStatus = status.getConnectionStatus();
        batteryPercent = -1;
        return Notification::connection;
    }

    if (source == &status.batteryBroadcaster)
    {
        if (! status.battery.isValid())
            return Notification::none;

        batteryPercent = status.battery.getValue();
        return Notification::battery;
    }

    if (source == &status.midiTrafficBroadcaster)
    {
        const auto* traffic = status.getParameter ("midiTraffic");
        const auto value = traffic != nullptr ? traffic->getValue() : 0;

        if (value != midiTraffic)
        {
            midiTraffic = value;
            showMidiTraffic (value != 0);
        }

        return Notification::midiTraffic;
    }

    return Notification::none;
}
