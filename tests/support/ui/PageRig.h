#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "core/KvAudioProcessor.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimPeer.h"
#include "sim/SimUsbDevices.h"
#include "support/MessageLoop.h"
#include "support/TemporarySettings.h"

namespace kvtest
{
    /** What a page needs around it in a test: the processor core as its context, over temporary
        settings and a fresh patch library, with the simulated receiver and controller attached
        through the port seam, and a parent of the window's content size that hosts the page
        below the tab row.

        Nothing here runs by itself: the test moves the rig on with pump() (one block of the
        receiver's stream decoded on the message thread, as the silent pump does),
        sendToDevices() (the command queue drained into the simulated receiver) and paint()
        (the host painted once, as the next repaint would). Message thread only.

        Build the page after the rig and destroy it before the rig (declare it later); a test
        that checks a page outliving nothing may reset the page early. */
    class PageRig
    {
    public:
        /** The window's content size at scale 1, and where a page sits in it. */
        static constexpr int kContentWidth = 440;
        static constexpr int kContentHeight = 822;
        static constexpr int kPageTop = 75;
        static constexpr int kPageHeight = 747;

        /** `withReceiver`: plugs in a ready receiver of `profile` with its controller before the
            core is built; without one the rig has no link and sends nothing anywhere. */
        explicit PageRig (bool withReceiver = true,
                          const kvsim::RigProfile& profile = kvsim::RigProfile::firstGeneration());
        ~PageRig();

        //==============================================================================
        KvAudioProcessor& core() noexcept           { return *core_; }
        KvContext& context() noexcept               { return *core_; }
        GuitarStatus& status()                      { return *core_->getGuitarStatus(); }
        GlobalSettings& globals()                   { return *core_->getGlobalModel(); }
        PlayModel& playModel()                      { return *core_->getPlayModel(); }
        AppSettings& appSettings() noexcept         { return appSettings_; }

        /** The simulated receiver and controller; null without a receiver. */
        kvsim::SimPeer* peer() noexcept             { return peer_.get(); }
        kvsim::SimMidiDevices& devices() noexcept   { return devices_; }
        ManualClock& clock() noexcept               { return clock_; }

        //==============================================================================
        /** Opens the ports (the core's start-up timer), reports them connected, lets the receiver
            be heard (active sensing, decoded) and asks both devices for their identities. True
            when the link is up afterwards. */
        bool connect();

        /** Decodes what the receiver sent since the last block, then delivers what that posted
            (the broadcasters' change messages). */
        void pump();

        /** The controller reports `value` on controller `number` of channel 8 (levels 30, tuner
            note 29, tuner deviation 61, ...), decoded by pump(). */
        void report (int number, int value);

        /** The controller reports a parameter pair (CC 31/63 on channel 8) unasked, decoded by pump(). */
        void reportParameter (int number, int value);

        /** Runs the command queue's pump until the queue is empty (each message sent, echoed and
            acknowledged) or `maxRounds` have passed; true when it emptied. */
        bool sendToDevices (int maxRounds = 200);

        /** Parameter pairs the controller got (CC 31/63 form), as number = value, oldest first. */
        std::vector<std::pair<int, int>> parametersReceived() const;

        /** Forgets what the receiver received so far. */
        void clearReceived();

        //==============================================================================
        /** The parent, sized as the window's content at the scale last set (empty until a page
            is hosted or a scale set). */
        juce::Component& host() noexcept            { return host_; }

        /** Makes `page` a visible child of the host at the page's place, then sizes the host for
            `scale`, so that the page hears of its parent's size. The page is not owned. */
        void hostPage (juce::Component& page, float scale = 1.0f);

        /** Sizes the host as the window's content at `scale`, the page (if any) following:
            (0, 75, 440, 747) times `scale`. */
        void setScale (float scale);

        /** Paints the host with its children once into an image, as the next repaint does. */
        juce::Image paint();

    private:
        TemporarySettings settings_;
        AppSettings& appSettings_;
        ManualClock clock_;
        kvsim::SimMidiDevices devices_;
        kvsim::SimUsbDevices usb_;
        std::unique_ptr<kvsim::SimPeer> peer_;
        const juce::String word_, stompelWord_;
        std::unique_ptr<KvAudioProcessor> core_;
        juce::AudioBuffer<float> buffer_ { 2, 64 };
        juce::MidiBuffer midi_;
        juce::Component host_;
        juce::Component::SafePointer<juce::Component> page_;

        JUCE_DECLARE_NON_COPYABLE (PageRig)
    };
}
