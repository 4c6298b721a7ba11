/*
 * Builds a processor core over temporary settings and, if asked, a simulated receiver, and moves
 * the two on by hand. Traffic towards the devices leaves in sendToDevices(), which fires the
 * queue's timer and advances the manual clock. Traffic from them comes in through pump(), which
 * decodes one block and then delivers the messages it posted. connect() has to come first, since
 * it opens the ports that the other exchanges use. The hosting methods are separate from this and
 * only place and paint a page.
 */
#include "PageRig.h"

#include "library/PatchPersistence.h"
#include "link/SysControlParameterMap.h"
#include "support/InstanceLockHolder.h"
#include "support/Timers.h"

namespace kvtest
{
    PageRig::PageRig (bool withReceiver, const kvsim::RigProfile& profile)
        : appSettings_ (settings_.start()),
          word_ (uniqueApplicationWord() + "Page"),
          stompelWord_ (uniqueApplicationWord() + "PageStompel")
    {
        // The patch library is a single shared instance: it is dropped here and again after the
        // core has gone, so that no patches carry over from one rig to the next.
        PatchPersistence::deleteInstance();

        if (withReceiver)
            peer_ = kvsim::readyPeer (devices_, profile);

        core_ = std::make_unique<KvAudioProcessor> (nullptr, word_, stompelWord_);
        // The block size announced here is that of the buffer which pump() hands in later.
        core_->prepareToPlay (44100.0, buffer_.getNumSamples());

        // The rig brings the link up itself (connect()): the core's own connection machine, its
        // firmware check and its screen-saver switch would otherwise talk to the simulated rig
        // whenever the message loop runs, in the middle of what a page test counts.
        for (const auto id : { KvAudioProcessor::eConnectionTimer, KvAudioProcessor::eFirmwareCheckTimer,
                               KvAudioProcessor::eScreenSaverTimer })
            core_->stopTimer (id);
    }

    PageRig::~PageRig()
    {
        // The safe pointer turns null when the page is deleted first, so a page that has already
        // gone is not touched.
        if (page_ != nullptr)
            host_.removeChildComponent (page_.getComponent());

        // The core goes before the patch library, so the library is not deleted under a core that
        // is still alive.
        core_->releaseResources();
        core_.reset();
        PatchPersistence::deleteInstance();

        // Both words are unique to this rig, so nothing would use their lock files again and they
        // would pile up.
        for (const auto& w : { word_, stompelWord_ })
            lockFileFor (MultipleInstanceHandler::lockNameFor (w)).deleteFile();
    }

    //==============================================================================
    bool PageRig::connect()
    {
        // Nothing below can work before this timer has opened the ports, so a timer that can't be
        // fired ends the attempt.
        if (! fireTimer (*core_, KvAudioProcessor::eStartIoTimer, KvAudioProcessor::kStartIoMs))
            return false;

        dispatchPending();

        // The ports' reports as the channel gives them once it sends, then the receiver's traffic
        // and the identities, which the core's connection timer will ask for.
        auto& channel = *core_->getCommandChannel();
        core_->commandConnectionStatus (channel.connectionIsOk());
        core_->connectionInputStatus (channel.okToReceive());

        if (peer_ != nullptr)
            peer_->sendActiveSense();

        // The active sensing is decoded before the identity request goes out. The request itself
        // only reaches the devices when the queue is drained below.
        pump();
        channel.requestId (127, core_.get());
        sendToDevices();
        return status().isReceiverHeard() && channel.connectionIsOk();
    }

    void PageRig::pump()
    {
        // Both buffers are reused for each block, so whatever the last one left in them is cleared
        // first.
        buffer_.clear();
        midi_.clear();
        core_->processBlockAudioSense (buffer_, midi_, false);
        dispatchPending();
    }

    void PageRig::report (int number, int value)
    {
        if (peer_ != nullptr)
            peer_->send (juce::MidiMessage::controllerEvent (8, number, value));
    }

    void PageRig::reportParameter (int number, int value)
    {
        if (peer_ != nullptr)
            peer_->sendSysControl (number, value);
    }

    // An empty queue returns true without firing a timer, and a timer that can't be fired returns
    // false. The queue is checked before each round and once more after the last: with maxRounds
    // 1, a queue that the single round empties still gives true.
    bool PageRig::sendToDevices (int maxRounds)
    {
        auto& channel = *core_->getCommandChannel();

        for (int round = 0; round < maxRounds; ++round)
        {
            if (channel.getQueueSize() == 0)
                return true;

            if (! fireTimer (*core_, KvAudioProcessor::eQueuePumpTimer, KvAudioProcessor::kQueuePumpMs))
                return false;

            dispatchPending();
            pump();

            // An acknowledgement wait that ran out resends on the channel's own timer; the manual
            // clock does not move by itself.
            clock_.advance (KvAudioProcessor::kQueuePumpMs);
        }

        return channel.getQueueSize() == 0;
    }

    bool PageRig::readBack()
    {
        // Without a receiver nobody would answer the requests, so this fails at once instead of
        // running through the rounds.
        if (peer_ == nullptr)
            return false;

        int completed = 0;
        juce::ChangeBroadcaster& complete = globals().readbackCompleteBroadcaster;

        struct Counter : juce::ChangeListener
        {
            explicit Counter (int& n) : count (n) {}
            void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
            int& count;
        } counter { completed };

        // The listener is in place before the read-back starts, so that its completion can't be
        // missed.
        complete.addChangeListener (&counter);
        globals().updateEncoderConnection (true);
        bool fired = fireTimer (globals(), GlobalSettings::eReadbackTimer, 600);

        // One drained queue need not be the whole read-back, as decoded answers can lead to
        // further requests. The loop therefore alternates sending and decoding until completion is
        // reported, a drain fails or 64 rounds have passed.
        for (int round = 0; fired && round < 64 && completed == 0; ++round)
        {
            fired = sendToDevices();
            pump();
        }

        // The counter lives on this stack frame, so it must be taken off the broadcaster before
        // the method returns.
        complete.removeChangeListener (&counter);
        // Only the completion count decides: a drain that failed in the round that brought the
        // completion still gives true.
        return completed > 0;
    }

    bool PageRig::answerBatteryPoll (int report)
    {
        if (peer_ == nullptr)
            return false;

        // The simulated controller gets its value before the poll is sent, so that its answer
        // carries this report.
        peer_->controller().setParameter (SysControlParameterMap::BATTERY_VOLTAGE, report);
        core_->getCommandChannel()->sendHiLoMessage (SysControlParameterMap::BATTERY_VOLTAGE, 0);
        const auto sent = sendToDevices();
        pump();
        return sent;
    }

    std::vector<std::pair<int, int>> PageRig::parametersReceived() const
    {
        std::vector<std::pair<int, int>> pairs;

        // Pairs that arrived in another form are left out, and the order of the rest is kept.
        if (peer_ != nullptr)
            for (const auto& p : peer_->pairsReceived())
                if (p.form == kvsim::SimPeer::Form::sysControl)
                    pairs.emplace_back (p.number, p.value);

        return pairs;
    }

    void PageRig::clearReceived()
    {
        if (peer_ != nullptr)
        {
            peer_->clearPairsAndRequests();
            peer_->clearReceived();
        }
    }

    //==============================================================================
    void PageRig::hostPage (juce::Component& page, float scale)
    {
        // The page is remembered before the scale is set, because setScale() places only a page it
        // knows.
        page_ = &page;
        host_.addAndMakeVisible (page);

        // A page takes its scale when its parent's size changes: the host starts from nothing.
        host_.setSize (0, 0);
        setScale (scale);
    }

    void PageRig::setScale (float scale)
    {
        // At scale 2 the host is 880 by 1644 and the page starts at 150 with a height of 1494,
        // which ends exactly at the host's bottom edge (150 + 1494 = 1644).
        host_.setSize (juce::roundToInt (kContentWidth * scale), juce::roundToInt (kContentHeight * scale));

        if (page_ != nullptr)
            page_->setBounds (0, juce::roundToInt (kPageTop * scale),
                              juce::roundToInt (kContentWidth * scale), juce::roundToInt (kPageHeight * scale));
    }

    juce::Image PageRig::paint()
    {
        // The snapshot is taken at factor 1 because the host's size already includes the scale.
        return host_.createComponentSnapshot (host_.getLocalBounds(), true, 1.0f);
    }
}
