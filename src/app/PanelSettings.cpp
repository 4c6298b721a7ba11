/*
 * Shows the software, controller, receiver and Stompel versions, edits what the controller's
 * assignable buttons do, and runs the update check, automatic or on request. Notifications and a
 * timer set flags; paint then rereads the models and brings labels, backgrounds and boxes up to
 * date. An edit goes the other way, from a combo box through comboBoxChanged into the global
 * model. The receiver generation decides which background and which set of boxes, wired or
 * wireless, is seen. Both update checks leave their link in downloadUrl_ and share one download
 * window.
 */
#include "PanelSettings.h"

#include <cstdio>
#include <iostream>

#include <sys/utsname.h>

#include "BinaryData.h"
#include "PagePictures.h"
#include "base/KvClock.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "link/CommandChannel.h"
#include "link/KvContext.h"
#include "link/StompelChannel.h"
#include "lookandfeel/MyPanelLookAndFeel.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsFile.h"

#ifndef KV_WEBSITE_URL
 // Used only when the build does not define the address itself; the same holds for the support
 // server below.
 #define KV_WEBSITE_URL "https://www.example.invalid"
#endif

#ifndef KV_SUPPORT_SERVER
 #define KV_SUPPORT_SERVER "https://www.example.invalid"
#endif

namespace
{
    constexpr float kBackgroundScale = 0.4f;
    const juce::Rectangle<int> kPageArea { 0, 0, 440, 727 };
    const juce::Colour kCaptionColour { 0xFFE9E9E9 };
    const juce::Colour kVersionColour { 0xFFB8B8B8 };
    // The five version labels have different left edges, and their borders make up the difference.
    // The serial number's label spans x 81 to 381, so its left border is 88 - 81 = 7 and its right
    // one 381 - 248 = 133, which leaves the text x 88 to 248. A label placed further left than 88
    // works the same way; one further right would need a negative border.
    constexpr int kVersionTextLeft = 88;
    constexpr int kVersionTextRight = 248;     // the link buttons start at 254

    void setUpBackground (MyImageComponent& background, PagePictures::Picture picture)
    {
        background.setDrawable (PagePictures::load (picture));
        background.setScaleFactor (kBackgroundScale);
        background.keepAsImage (true);
        background.setBounds (kPageArea);
    }

    /** The links' "platform": the system's name and version, "Linux 6.1.0-18-amd64". The version
        is the kernel's release, which every distribution has, in one form. */
    juce::String platformText()
    {
        const auto name = juce::SystemStats::getOperatingSystemName();
        utsname system {};

        // If the call fails or gives an empty release, the links carry the system's name alone,
        // without a trailing space.
        if (uname (&system) != 0 || system.release[0] == 0)
            return name;

        return name + " " + juce::String::fromUTF8 (system.release);
    }
}

//==============================================================================
PanelSettings::PanelSettings (KvContext* context)
    : context_ (context),
      browserOpener_ ([] (const juce::URL& url) { url.launchInDefaultBrowser(); })
{
    // The position of a text is the value stored in the controller's setting, and position + 1 is
    // the item's id in the box. "Up: Transpose Oct Up" is at position 2, so it is stored as 2 and
    // has id 3. Reordering these texts, or inserting one before the end, would change the meaning
    // of values already stored.
    upDownItemTexts_.addArray ({ "Up: Program Increment\nDn: Program Decrement",
                                 "Up: Transpose Semi Up\nDn: Transpose Semi Dn",
                                 "Up: Transpose Oct Up\nDn: Transpose Oct Dn",
                                 "Up: Range +/-2, +/-12\nDn: Mode Auto, Trigger",
                                 "Up: Multi-Ch, Single Ch\nDn: Mode Auto, Trigger" });
    // The same numbering holds for this list, which serves the enter, exit and double-press boxes.
    otherItemTexts_.addArray ({ "Ch. Mode: Multi-Ch, Single Ch",
                                "Bend Mode: Auto, Trigger",
                                "Bend Mode: Auto, Trigger, Step, Smooth",
                                "Bend Range:  +/-2, +/-12",
                                "Monitor Hand Position On/Off",
                                "Bend Mode set to Auto",
                                "Bend Mode set to Trigger",
                                "Bend Mode set to Smooth",
                                "Bend Mode set to Stepped" });

    // The wireless and the wired up/down boxes show one and the same setting, so both ids start
    // from buttonAssignmentUpDown.
    auto* globals = context_->getGlobalModel();
    wirelessUpDownId_ = globals->buttonAssignmentUpDown.getValue() + 1;
    wirelessEnterId_ = globals->buttonAssignmentEnter.getValue() + 1;
    wirelessExitId_ = globals->buttonAssignmentExit.getValue() + 1;
    wiredUpDownId_ = globals->buttonAssignmentUpDown.getValue() + 1;
    wiredDoublePressId_ = globals->buttonAssignmentUpPlusDown.getValue() + 1;

    // With a buffered image, paint runs again only after some part of the page has been
    // invalidated. Setting a flag is therefore not enough to have it noticed; a repaint has to
    // follow.
    setBufferedToImage (true);
    // Its background covers it whole: neither the canvas nor its buffer is cleared or drawn
    // under it, and the buffer is copied rather than blended.
    setOpaque (true);

    setUpBackground (zevirBackground_, { BinaryData::SettingsBackgroundZevir_svg, BinaryData::SettingsBackgroundZevir_svgSize });
    setUpBackground (usbBackground_, { BinaryData::SettingsBackgroundUsb_svg, BinaryData::SettingsBackgroundUsb_svgSize });
    setUpBackground (originalBackground_, { BinaryData::SettingsBackgroundOriginal_svg, BinaryData::SettingsBackgroundOriginal_svgSize });

    // Children are drawn in the order they are added, so the full-page backgrounds come first and
    // everything after them lies on top.
    for (auto* background : { &zevirBackground_, &usbBackground_, &originalBackground_ })
        addAndMakeVisible (background);

    // Exactly one background shows for a known generation. refreshVersions makes the same choice
    // again later, as the generation may not be settled while the page is being built.
    const auto shownGeneration = generation();
    zevirBackground_.setVisible (shownGeneration == eGenerationZevir);
    usbBackground_.setVisible (shownGeneration == eGenerationUsb);
    originalBackground_.setVisible (shownGeneration == eGenerationOriginal);

    header_.addTo (*this);
    header_.getMidiLight().addListener (this);

    infoButton_ = PagePictures::makeButton ("btnInfoAssignableButtons", juce::DrawableButton::ImageFitted,
                                            { BinaryData::InfoIcon_svg, BinaryData::InfoIcon_svgSize });
    infoButton_->setBounds (395, 262, 28, 28);
    infoButton_->addListener (this);
    addAndMakeVisible (*infoButton_);

    addLink (checkUpdatesButton_, checkUpdatesCaption_, "btnCheckUpdates", "Check for Updates", 128);
    addLink (websiteButton_, websiteCaption_, "btnDorvaneWebsite", "Dorvane Website", 160);
    addLink (supportButton_, supportCaption_, "btnKelvarinSupport", "Kelvarin Support", 192);

    const auto addVersionLabel = [this] (std::unique_ptr<juce::Label>& label, const juce::String& text,
                                         juce::Rectangle<int> bounds, float height, juce::Colour colour)
    {
        label = PagePictures::makeLabel (text, height, juce::Justification::centredLeft);
        label->setColour (juce::Label::textColourId, colour);
        label->setBounds (bounds);
        addAndMakeVisible (*label);
    };

    addVersionLabel (heading_, "Software/Controller Info", { 40, 92, 300, 24 }, 21.5f, kCaptionColour);
    addVersionLabel (softwareVersion_, "Software Version: ", { 69, 134, 300, 15 }, 12.5f, kVersionColour);
    addVersionLabel (controllerVersion_, "Controller Version: ", { 63, 149, 300, 15 }, 12.5f, kVersionColour);
    addVersionLabel (receiverVersion_, "Receiver Version: ", { 70, 164, 300, 15 }, 12.5f, kVersionColour);
    addVersionLabel (serialNumber_, "Serial Number: ", { 81, 179, 300, 15 }, 12.5f, kVersionColour);
    addVersionLabel (stompelVersion_, "Stompel Version: ", { 88, 194, 300, 15 }, 12.5f, kVersionColour);
    // The program's own version cannot change while it runs, so this line is filled once;
    // refreshVersions updates the other four.
    softwareVersion_->setText ("Software Version: " + SoftwareCheckThread::programVersion(), juce::dontSendNotification);

    // The version lines start where the rightmost of them begins and end clear of the links: a
    // longer serial number is squeezed rather than run under them.
    for (auto* label : { softwareVersion_.get(), controllerVersion_.get(), receiverVersion_.get(), serialNumber_.get(),
                         stompelVersion_.get() })
        label->setBorderSize ({ 1, kVersionTextLeft - label->getX(), 1, label->getRight() - kVersionTextRight });

    wirelessUpDown_ = makeCombo ("wirelessUpDownButtonComboBox", { 93, 425, 153, 48 });
    wirelessEnter_ = makeCombo ("wirelessEnterButtonComboBox", { 260, 639, 152, 34 });
    wirelessExit_ = makeCombo ("wirelessExitButtonComboBox", { 28, 639, 152, 34 });
    wiredUpDown_ = makeCombo ("wiredUpDownButtonComboBox", { 22, 480, 152, 48 });
    wiredDoublePress_ = makeCombo ("wiredDoublePressButtonComboBox", { 266, 480, 152, 34 });

    // The boxes must be filled before the selectId calls below, because selectId checks the id
    // against the number of items and would select nothing in an empty box.
    updateComboForUpDownButton (wirelessUpDown_.get());
    updateComboForOtherButton (wirelessEnter_.get());
    updateComboForOtherButton (wirelessExit_.get());
    updateComboForUpDownButton (wiredUpDown_.get());
    updateComboForOtherButton (wiredDoublePress_.get());

    selectId (*wirelessUpDown_, wirelessUpDownId_);
    selectId (*wirelessEnter_, wirelessEnterId_);
    selectId (*wirelessExit_, wirelessExitId_);
    selectId (*wiredUpDown_, wiredUpDownId_);
    selectId (*wiredDoublePress_, wiredDoublePressId_);

    // Added hidden, unlike the fetching overlay; buttonClicked shows it when the info button is
    // pressed.
    assignmentsHelp_ = std::make_unique<PanelInfo> (context_, BinaryData::HelpSettingsButtons_svg,
                                                    BinaryData::HelpSettingsButtons_svgSize, kBackgroundScale, true);
    assignmentsHelp_->setBounds (kPageArea);
    addChildComponent (*assignmentsHelp_);
    assignmentsHelp_->openedBy (*infoButton_);

    // Added last, so that it covers the page's other children, the help page included. It must
    // exist before header_.follow, which is given a reference to it.
    fetchingOverlay_ = std::make_unique<PanelInfo> (context_, BinaryData::FetchingSettings_svg,
                                                    BinaryData::FetchingSettings_svgSize, kBackgroundScale, false);
    fetchingOverlay_->setBounds (kPageArea);
    addAndMakeVisible (*fetchingOverlay_);
    header_.follow (context_, *this, *this, *fetchingOverlay_, PageHeader::ReadBack::endsFetching);

    // Comes last, so the labels, boxes and overlays all exist before a check can report back.
    startAutomaticCheckIfDue();
}

PanelSettings::~PanelSettings()
{
    // First, so that no result arrives while the page comes apart.
    checkWindow_.reset();
    checkThread_.reset();
    stopTimer (eVersionRefreshTimer);

    // JUCE expects that no component still uses a look-and-feel when that object is destroyed.
    // Letting go of comboLookAndFeel_ here makes the order in which the members are destroyed
    // irrelevant.
    for (auto* box : { wirelessUpDown_.get(), wirelessEnter_.get(), wirelessExit_.get(), wiredUpDown_.get(), wiredDoublePress_.get() })
        box->setLookAndFeel (nullptr);
}

//==============================================================================
void PanelSettings::addLink (std::unique_ptr<juce::DrawableButton>& button, std::unique_ptr<juce::Label>& caption,
                             const juce::String& name, const juce::String& text, int y)
{
    button = PagePictures::makeButton (name, juce::DrawableButton::ImageStretched,
                                       { BinaryData::LinkButton_svg, BinaryData::LinkButton_svgSize },
                                       { BinaryData::LinkButtonHighlight_svg, BinaryData::LinkButtonHighlight_svgSize });
    button->setBounds (254, y, 162, 24);
    button->addListener (this);
    addAndMakeVisible (*button);

    // The caption takes the button's exact rectangle and is added after it, so the text is drawn
    // over the button's picture.
    caption = PagePictures::makeLabel (text, 12.5f, juce::Justification::centred);
    caption->setColour (juce::Label::textColourId, kCaptionColour);
    caption->setBounds (254, y, 162, 24);
    addAndMakeVisible (*caption);
}

std::unique_ptr<juce::ComboBox> PanelSettings::makeCombo (const juce::String& name, juce::Rectangle<int> bounds)
{
    auto box = std::make_unique<juce::ComboBox> (name);
    box->setEditableText (false);
    box->setJustificationType (juce::Justification::centredLeft);
    box->setColour (juce::ComboBox::textColourId, juce::Colours::grey);
    box->setTextWhenNothingSelected ({});
    box->addListener (this);
    box->setBounds (bounds);
    // Turning the wheel over a box changes its selection, and like a click that reaches the
    // controller's setting through comboBoxChanged.
    box->setScrollWheelEnabled (true);
    addAndMakeVisible (*box);
    box->setEnabled (true);
    // Stays hidden until refreshVersions shows the wired or the wireless set, so no box can be
    // edited before a controller has been connected.
    box->setVisible (false);
    return box;
}

void PanelSettings::updateComboForUpDownButton (juce::ComboBox* box)
{
    box->setColour (juce::ComboBox::textColourId, juce::Colours::white);
    box->setLookAndFeel (&comboLookAndFeel_);
    box->setMouseCursor (juce::MouseCursor::PointingHandCursor);

    // Ids start at 1 because JUCE reserves 0 for "nothing selected"; the stored value is always
    // the id minus one.
    for (int i = 0; i < upDownItemTexts_.size(); ++i)
        box->addItem (upDownItemTexts_[i], i + 1);
}

void PanelSettings::updateComboForOtherButton (juce::ComboBox* box)
{
    box->setColour (juce::ComboBox::textColourId, juce::Colours::white);
    box->setLookAndFeel (&comboLookAndFeel_);
    box->setMouseCursor (juce::MouseCursor::PointingHandCursor);

    for (int i = 0; i < otherItemTexts_.size(); ++i)
        box->addItem (otherItemTexts_[i], i + 1);
}

// Selects by id without notifying. A notification would run comboBoxChanged and write the value
// just read from the controller straight back to it. With the five up/down items, id 3 selects
// index 2, while ids 0 and 6 both give -1 and clear the box.
void PanelSettings::selectId (juce::ComboBox& box, int id)
{
    // An id outside the items selects nothing.
    box.setSelectedItemIndex (id >= 1 && id <= box.getNumItems() ? id - 1 : -1, juce::dontSendNotification);
}

// Without a command channel the page falls back to the original generation, and so to the wireless
// boxes.
ReceiverGeneration PanelSettings::generation() const
{
    auto* channel = context_->getCommandChannel();
    return channel != nullptr ? channel->getReceiverGeneration() : eGenerationOriginal;
}

//==============================================================================
void PanelSettings::paint (juce::Graphics&)
{
    // Each flag is cleared before its work is done, so a change that arrives later sets it again
    // and is not lost. Any number of changes between two paints cost one refresh.
    if (versionsChanged_)
    {
        versionsChanged_ = false;

        // While no controller is connected the request is dropped, not kept: the labels hold their
        // last texts, and the next tick of the version timer asks again.
        if (header_.isControllerConnected())
            refreshVersions();
    }

    if (globalsChanged_)
    {
        globalsChanged_ = false;
        refreshGlobals();
    }

    header_.refresh();
}

// Runs from paint, about once a second while a controller is connected. Besides the texts it
// settles which background and which boxes are visible, so a change of receiver generation shows
// up here without a notification of its own.
void PanelSettings::refreshVersions()
{
    if (auto* status = context_->getGuitarStatus())
    {
        juce::String controller, receiver, serial = "...";
        status->getEncoderVersionString (controller);
        status->getDongleVersionString (receiver);

        // The serial digits are looked at only once both the transmitter and the receiver have
        // reported a version above zero; until then the line shows "...".
        if (status->txVersionNumber.isValid() && status->txVersionNumber.getValue() > 0
            && status->rxVersionNumber.isValid() && status->rxVersionNumber.getValue() > 0)
        {
            auto* globals = context_->getGlobalModel();
            int mode1[8], mode2[8];

            for (int i = 0; i < 8; ++i)
            {
                // A digit not fetched yet becomes -1, which serialNumberText refuses. One missing
                // digit out of the sixteen is enough to show "...", so a half-read serial number
                // is never displayed.
                mode1[i] = globals->isSerialNumberFetched (eSerialModeLM) ? globals->getSerialNumberDigit (eSerialModeLM, i) : -1;
                mode2[i] = globals->isSerialNumberFetched (eSerialModePT) ? globals->getSerialNumberDigit (eSerialModePT, i) : -1;
            }

            serial = serialNumberText (mode1, mode2);
        }

        controllerVersion_->setText ("Controller Version: " + controller, juce::dontSendNotification);
        receiverVersion_->setText ("Receiver Version: " + receiver, juce::dontSendNotification);
        serialNumber_->setText ("Serial Number: " + serial, juce::dontSendNotification);
    }

    auto* stompel = context_->getStompelChannel();
    // A missing channel counts as major version 0. The test below then takes the "n/a" branch,
    // which is what keeps the null pointer from being used for the minor version.
    const auto major = stompel != nullptr ? stompel->applicationMajor_.load() : 0;
    stompelVersion_->setText (major <= 0 ? juce::String ("Stompel Version: n/a")
                                         : "Stompel Version: " + juce::String (major) + "."
                                               + juce::String (stompel->applicationMinor_.load()),
                              juce::dontSendNotification);

    const auto shown = generation();
    // Both the Zevir and the USB generation use the wired boxes; only the original one uses the
    // three wireless boxes.
    const auto wired = shown != eGenerationOriginal;
    zevirBackground_.setVisible (shown == eGenerationZevir);
    usbBackground_.setVisible (shown == eGenerationUsb);
    originalBackground_.setVisible (shown == eGenerationOriginal);

    wiredUpDown_->setVisible (wired);
    wiredDoublePress_->setVisible (wired);
    wirelessUpDown_->setVisible (! wired);
    wirelessEnter_->setVisible (! wired);
    wirelessExit_->setVisible (! wired);
}

// Brings the boxes in line with the settings read back from the controller. Only the set belonging
// to the current generation is reread; the hidden boxes and their ids stay as they were.
void PanelSettings::refreshGlobals()
{
    auto* globals = context_->getGlobalModel();

    // A value not valid at this moment keeps the box's current selection.
    const auto reread = [this] (RemoteInt& setting, int& id, juce::ComboBox& box)
    {
        if (! setting.isValid())
            return;

        const auto newId = setting.getValue() + 1;

        // comboBoxChanged records the id of an edit at once, so when the controller reports the
        // same value back, nothing is selected anew.
        if (newId != id)
        {
            id = newId;
            selectId (box, id);
        }
    };

    if (generation() != eGenerationOriginal)
    {
        reread (globals->buttonAssignmentUpDown, wiredUpDownId_, *wiredUpDown_);
        reread (globals->buttonAssignmentUpPlusDown, wiredDoublePressId_, *wiredDoublePress_);
    }
    else
    {
        reread (globals->buttonAssignmentUpDown, wirelessUpDownId_, *wirelessUpDown_);
        reread (globals->buttonAssignmentEnter, wirelessEnterId_, *wirelessEnter_);
        reread (globals->buttonAssignmentExit, wirelessExitId_, *wirelessExit_);
    }
}

// Builds the serial number from two groups of eight hexadecimal digits, each packed into 32 bits
// with the first digit highest. With mode1 as 0,0,0,1,14,2,4,0, a is 0x0001E240, which is 123456
// and splits into 123 and 456. With mode2 as 4,1,4,2,0,0,0,7, b is 0x41420007 and gives the
// letters A and B and the number 7. The result is "A-123-B-456-07".
juce::String PanelSettings::serialNumberText (const int (&mode1)[8], const int (&mode2)[8])
{
    const auto pack = [] (const int (&digits)[8], juce::uint32& packed)
    {
        packed = 0;
        bool anyNonZero = false;

        for (int i = 0; i < 8; ++i)
        {
            // Anything that is not one hexadecimal digit, including the -1 of a digit not fetched,
            // rejects the whole group.
            if (digits[i] < 0 || digits[i] > 15)
                return false;

            anyNonZero = anyNonZero || digits[i] != 0;
            // The shift goes from 28 for the first digit down to 0 for the eighth. The cast comes
            // first because a first digit of 8 or more, shifted as a signed int, would reach the
            // sign bit.
            packed |= static_cast<juce::uint32> (digits[i]) << (28 - 4 * i);
        }

        // A group of eight zeros counts as not known yet and also ends in "...".
        return anyNonZero;
    };

    juce::uint32 a = 0, b = 0;

    if (! pack (mode1, a) || ! pack (mode2, b))
        return "...";

    char text[64] = {};
    // The mask 127 keeps both letters within ASCII. The largest a gives 4294967 for its first
    // part, so even then the text is far shorter than the buffer.
    std::snprintf (text, sizeof (text), "%c-%03d-%c-%03d-%02d",
                   static_cast<char> ((b >> 24) & 127), static_cast<int> (a / 1000),
                   static_cast<char> ((b >> 16) & 127), static_cast<int> (a % 1000), static_cast<int> (b & 127));
    return text;
}

// Nothing to lay out: the children keep the bounds given in the constructor, and a new parent size
// is met by handing the whole page to applyPageTransform.
void PanelSettings::resized()
{
}

void PanelSettings::parentSizeChanged()
{
    PagePictures::applyPageTransform (*this);
}

//==============================================================================
void PanelSettings::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Has to be read before header_.take, which brings the header's state up to date; comparing
    // the two values is how the moment of connecting is found.
    const auto wasConnected = header_.isControllerConnected();

    switch (header_.take (source))
    {
        case PageHeader::Notification::connection:
            // The versions change without a notification: from the first ready state on they are
            // read again every second.
            if (header_.isControllerConnected() && ! wasConnected)
            {
                // Started only on the change from not connected to connected, so repeated
                // notifications do not restart the interval. The timer runs on after a
                // disconnection, when paint simply ignores its requests, and is stopped in the
                // destructor.
                startTimer (eVersionRefreshTimer, kVersionRefreshMs);
                versionsChanged_ = true;
            }
            break;

        case PageHeader::Notification::readBack:
            // The boxes are not touched here. A burst of read-back notifications sets one flag,
            // and the next paint rereads the settings once.
            globalsChanged_ = true;
            repaint();
            break;

        case PageHeader::Notification::battery:
        case PageHeader::Notification::midiTraffic:
        case PageHeader::Notification::none:
            break;
    }
}

void PanelSettings::timerCallback (int timerId)
{
    if (timerId != eVersionRefreshTimer)
        return;

    versionsChanged_ = true;
    repaint();
}

void PanelSettings::comboBoxChanged (juce::ComboBox* box)
{
    auto* globals = context_->getGlobalModel();

    // Ties each box to the setting it edits and to the id remembered for it. The up/down setting
    // appears twice, since the wireless and the wired box both write it.
    const ComboEntry entries[] = {
        { wirelessUpDown_.get(), &globals->buttonAssignmentUpDown, &wirelessUpDownId_ },
        { wirelessEnter_.get(), &globals->buttonAssignmentEnter, &wirelessEnterId_ },
        { wirelessExit_.get(), &globals->buttonAssignmentExit, &wirelessExitId_ },
        { wiredUpDown_.get(), &globals->buttonAssignmentUpDown, &wiredUpDownId_ },
        { wiredDoublePress_.get(), &globals->buttonAssignmentUpPlusDown, &wiredDoublePressId_ },
    };

    for (const auto& entry : entries)
    {
        if (entry.box != box)
            continue;

        const auto id = box->getSelectedId();
        *entry.id = id;
        // Turns the item's id back into the stored value: the third item has id 3 and is sent as
        // 2.
        entry.setting->set (id - 1);
        return;
    }
}

void PanelSettings::buttonClicked (juce::Button* button)
{
    if (button == infoButton_.get())
    {
        assignmentsHelp_->setVisible (true);
    }
    else if (button == checkUpdatesButton_.get())
    {
        std::cout << "clicked on btnCheckUpdates!" << std::endl;
        runManualCheck();
    }
    else if (button == websiteButton_.get())
    {
        std::cout << "clicked on btnDorvaneWebsite!" << std::endl;
        openInBrowser (websiteUrl());
    }
    else if (button == supportButton_.get())
    {
        std::cout << "clicked on btnKelvarinSupport!" << std::endl;
        openInBrowser (supportUrl());
    }
}

juce::URL PanelSettings::websiteUrl()
{
    return juce::URL (KV_WEBSITE_URL)
        .withParameter ("platform", platformText())
        .withParameter ("version", SoftwareCheckThread::programVersion());
}

juce::URL PanelSettings::supportUrl()
{
    // The path is joined to the server's address before the URL is made, so that the parameters
    // follow the complete path.
    return juce::URL (juce::String (KV_SUPPORT_SERVER) + "/kelvarin/help")
        .withParameter ("platform", platformText())
        .withParameter ("version", SoftwareCheckThread::programVersion());
}

void PanelSettings::openInBrowser (const juce::URL& url)
{
    // The one way out to the browser, for both links and for the download. An empty browserOpener_
    // turns all of them into no action.
    if (browserOpener_ != nullptr)
        browserOpener_ (url);
}

//==============================================================================
void PanelSettings::startAutomaticCheckIfDue()
{
    // Settings may be missing. The time of the last check is then an empty string, and isCheckDue
    // alone decides what that means.
    auto* settings = AppSettings::userSettingsOf (context_);
    const auto last = settings != nullptr ? settings->getValue ("lastCheckForUpdateTime") : juce::String();

    if (! SoftwareCheckThread::isCheckDue (last, KvClock::nowMs()))
        return;

    // On its own thread: a slow or silent server must not hold up the program's start. The time
    // of the check is among the start's changes of the settings, written with them.
    if (settings != nullptr)
        checkSaveHold_ = settings->holdSaves();

    // The hold on saving is taken before the thread starts, because softwareCheckThreadCompleted
    // gives it back.
    checkThread_ = std::make_unique<SoftwareCheckThread> (this);
    checkThread_->startThread();
}

// Ends the automatic check. It destroys the thread object and may open a window, so it has to run
// on the message thread and not on the check's own thread. An empty link means there is nothing to
// offer, and unlike the manual check it then says nothing.
void PanelSettings::softwareCheckThreadCompleted (const juce::String& downloadUrl)
{
    if (auto* settings = context_->getAppSettings())
        settings->checkedForUpdate();

    // Copied before the thread object is destroyed, as the argument may refer to a string that
    // belongs to it.
    downloadUrl_ = downloadUrl;
    checkThread_.reset();
    // Released only after checkedForUpdate has recorded the time, so that this change is still
    // covered by the hold.
    checkSaveHold_.release();

    if (downloadUrl_.isNotEmpty())
        openSoftwareUpdateWindow();
}

void PanelSettings::runManualCheck()
{
    // No loop waits for the check: the window is shown, and the result comes when the read ends.
    checkWindow_ = std::make_unique<SoftwareCheckThreadWindow> ([this] (const juce::String& link, bool documentRead)
    {
        manualCheckFinished (link, documentRead);
    });
    // Launched only once checkWindow_ holds the new window. A second request replaces the earlier
    // window, and the destructor resets it before anything else, so the callback's pointer to the
    // page stays valid.
    checkWindow_->launch();
}

// Every outcome gets an answer: a link opens the download window, no link from a document that was
// read means up to date, and no link without a document means the server could not be reached. The
// time of the check is recorded in all three cases.
void PanelSettings::manualCheckFinished (const juce::String& link, bool documentRead)
{
    if (auto* settings = context_->getAppSettings())
        settings->checkedForUpdate();

    downloadUrl_ = link;

    if (downloadUrl_.isNotEmpty())
        openSoftwareUpdateWindow();
    else if (documentRead)
        showInfo ("Software Update", "Your software is up to date", "Okay");
    else
        showInfo ("Software Update Server Not Found",
                  "Unable to connect to the update server. Please check your network connection and try again.", "Okay");
}

void PanelSettings::openSoftwareUpdateWindow()
{
    // Not owned by the page: the last argument of enterModalState makes JUCE delete the window
    // once it is dismissed. The call returns at once, and the answer comes through the callback.
    auto* alert = new juce::AlertWindow ("Software Update",
                                         "An update is available. Press 'Download' to download the installer from your web browser.",
                                         juce::MessageBoxIconType::NoIcon, this);
    alert->setColour (juce::AlertWindow::backgroundColourId, juce::Colours::black);
    alert->setColour (juce::AlertWindow::textColourId, juce::Colours::lightgrey);
    alert->addButton ("Download", 1, juce::KeyPress (juce::KeyPress::returnKey));
    alert->addButton ("Cancel", 2, juce::KeyPress (juce::KeyPress::escapeKey));

    // The page may be gone by the time the window is answered. Safe pointers turn null in that
    // case, where a captured "this" would dangle.
    juce::Component::SafePointer<PanelSettings> page (this);
    juce::Component::SafePointer<juce::AlertWindow> safeAlert (alert);
    alert->enterModalState (true, juce::ModalCallbackFunction::create ([page, safeAlert] (int result)
    {
        startUpdateCallback (result, page, safeAlert);
    }), true);
}

void PanelSettings::startUpdateCallback (int result, juce::Component::SafePointer<PanelSettings> page,
                                         juce::Component::SafePointer<juce::AlertWindow> alert)
{
    // 1 is Download and 2 is Cancel, as given to addButton; 0 means that the window ended without
    // either button.
    if (result == 0 || page == nullptr || alert == nullptr)
        return;

    // Hidden for both answers, and before the browser is opened, since JUCE deletes the window
    // only after this callback has returned.
    alert->setVisible (false);

    // Whatever the document said, only a secure web address reaches the browser.
    if (result == 1 && SoftwareCheckThread::isOpenableLink (page->downloadUrl_))
        page->openInBrowser (juce::URL (page->downloadUrl_));
}

void PanelSettings::showInfo (const juce::String& title, const juce::String& message, const juce::String& buttonText)
{
    // Declared before the alert so that it is destroyed after it; the alert uses it for as long as
    // it is shown.
    MyPanelLookAndFeel alertLook;
    juce::AlertWindow alert (title, message, juce::MessageBoxIconType::NoIcon, this);
    alert.setLookAndFeel (&alertLook);
    alert.setColour (juce::AlertWindow::outlineColourId, juce::Colours::green);
    alert.setColour (juce::AlertWindow::backgroundColourId, juce::Colours::black);
    alert.setColour (juce::AlertWindow::textColourId, juce::Colours::lightgrey);
    alert.addButton (buttonText, 1, juce::KeyPress (juce::KeyPress::returnKey));
    // Blocks until the window is closed, while the loop keeps delivering messages, so timers and
    // notifications still reach the page. After it only the local objects are used.
    alert.runModalLoop();
    alert.setLookAndFeel (nullptr);
}
