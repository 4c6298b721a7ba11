/*
 * Plays a receiver with a controller behind it over simulated MIDI ports. handleFromProgram() lets
 * answer() decide what a message means while mutex_ is held, then reports what was not understood
 * and passes the replies to replies_, where the delay, drop and silence knobs apply. Parameters
 * arrive as two controller messages, number then value, so one number per form may be waiting
 * between calls. The private answer functions do not lock mutex_ and depend on their caller
 * holding it.
 */
#include "sim/SimPeer.h"

#include "link/DeviceSysEx.h"
#include "link/KvHardwareIds.h"

namespace kvsim
{
    namespace
    {
        // Numbers in the CC 28/60 form. 44 is a question, answered with what 41 holds.
        constexpr int kControllerRadioChannel = 40, kReceiverRadioChannel = 41;
        constexpr int kRadioChannelQuery = 44, kDevParameter45 = 45;

        constexpr int kReceiverVersionHigh = 87, kReceiverVersionLow = 88;

        const PairWire& wireOf (SimPeer::Form form)
        {
            return form == SimPeer::Form::sysControl ? kSysControlWire : kDevHiLoWire;
        }

        bool isReceiverVersion (int number)
        {
            return number == kReceiverVersionHigh || number == kReceiverVersionLow;
        }

        // getSysExData() starts after F0. The size is tested first, which keeps the indexes in
        // range, and data[1], the device addressed, is left to the caller.
        bool isIdentityRequest (const juce::MidiMessage& message)
        {
            const auto* data = message.getSysExData();
            return message.getSysExDataSize() == 4 && data[0] == 0x7e && data[2] == 0x06 && data[3] == 0x01;
        }
    }

    //==============================================================================
    RigProfile RigProfile::firstGeneration()
    {
        return { kOriginalControlPort, { eModelFirstGenerationReceiver, 1, 88, 1, 0 }, { eModelFirstGenerationController, 2, 82, 1, 0 } };
    }

    RigProfile RigProfile::zevirGeneration()
    {
        return { kZevirControlPort, { eModelZevirReceiver, 1, 13, 1, 0 }, { eModelLaterGenerationController, 1, 62, 1, 0 } };
    }

    RigProfile RigProfile::usbGeneration()
    {
        return { kUsbControlPort, { eModelUsbReceiver, 2, 2, 1, 0 }, { eModelLaterGenerationController, 1, 62, 1, 0 } };
    }

    RigProfile RigProfile::forPort (const juce::String& controlPortName)
    {
        // A name that matches none of the tests below keeps the first-generation devices. The name
        // asked for is put back at the end, since two port names share each later generation.
        auto profile = firstGeneration();

        if (controlPortName == kZevirControlPort || controlPortName == kStompelControlPort)
            profile = zevirGeneration();
        else if (controlPortName == kUsbControlPort || controlPortName == kDuroControlPort)
            profile = usbGeneration();

        profile.controlPort = controlPortName;
        return profile;
    }

    //==============================================================================
    SimPeer::SimPeer (SimMidiDevices& devices, const RigProfile& profile)
        : SimReceiver (devices, profile.controlPort),
          controller_ (profile.controller),
          identity_ (profile.receiver),
          replies_ ([this] (const juce::MidiMessage& m) { send (m); })
    {
        // These are also the numbers the receiver takes at first: answerReceiverParameter()
        // refuses a number without an entry here, apart from query 44.
        parameters_ = { { kControllerRadioChannel, 4 }, { kReceiverRadioChannel, 4 }, { kDevParameter45, 0 } };
        // The port name, not the identities in the profile, selects the device byte.
        controller_.patches().setDeviceByte (profile.controlPort == kOriginalControlPort ? PatchSysExMessage::kFirstGenerationDevice
                                                                                          : PatchSysExMessage::kLaterGenerationDevice);

        heartbeat_.onTimer = [this]
        {
            // Tested at each tick, so the timer may keep running while the peer is unplugged or
            // silent, and the heartbeat resumes by itself.
            if (! replies_.isSilent() && isPlugged())
                sendActiveSense();
        };
    }

    SimPeer::~SimPeer()
    {
        // Nothing may reach the script once this part of the object is gone.
        unplug();
        heartbeat_.stopTimer();

        // A number the program never followed with its value is half a pair.
        std::vector<juce::MidiMessage> halfPairs;

        {
            // The lock covers only the collecting; the reports follow once it is released. Each
            // form can leave one number, so there are at most two.
            const std::lock_guard<std::mutex> lock (mutex_);

            for (auto* pending : { &pendingSysControlNumber_, &pendingDevNumber_ })
                if (*pending)
                    halfPairs.push_back (**pending);
        }

        for (auto& m : halfPairs)
            notUnderstood ({ m });
    }

    //==============================================================================
    void SimPeer::setIdentity (const IdentityReply& identity)
    {
        // Also changes the answers to 87 and 88, which are worked out from identity_ when asked.
        const std::lock_guard<std::mutex> lock (mutex_);
        identity_ = identity;
    }

    IdentityReply SimPeer::identity() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return identity_;
    }

    void SimPeer::setParameter (int number, int value)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        parameters_[number] = value;
    }

    std::optional<int> SimPeer::parameter (int number) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return valueAt (parameters_, number);
    }

    //==============================================================================
    std::vector<SimPeer::Pair> SimPeer::pairsReceived() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return pairs_;
    }

    std::vector<int> SimPeer::identityRequests() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return identityRequests_;
    }

    void SimPeer::clearPairsAndRequests()
    {
        // Leaves lastWritten_, lastDevWritten_ and any number still waiting for its value as they
        // are.
        const std::lock_guard<std::mutex> lock (mutex_);
        pairs_.clear();
        identityRequests_.clear();
    }

    std::optional<int> SimPeer::lastWritten (int number) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return valueAt (lastWritten_, number);
    }

    // Kept apart from lastWritten() because each form has its own number space, and the same
    // number may occur in both.
    std::optional<int> SimPeer::lastDevWritten (int number) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return valueAt (lastDevWritten_, number);
    }

    //==============================================================================
    void SimPeer::startHeartbeat (int intervalMs)   { heartbeat_.startTimer (juce::jmax (1, intervalMs)); }
    void SimPeer::stopHeartbeat()                   { heartbeat_.stopTimer(); }

    //==============================================================================
    void SimPeer::dropNextReplies (int count)  { replies_.dropNext (count); }
    void SimPeer::setReplyDelayMs (int ms)     { replies_.setDelayMs (ms); }
    void SimPeer::setSilent (bool silent)      { replies_.setSilent (silent); }
    void SimPeer::reply (std::vector<juce::MidiMessage> messages) { replies_.reply (std::move (messages)); }

    void SimPeer::holdAnswersTo (int number)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // Indexing creates an empty queue, and the presence of that entry is what makes answer()
        // hold replies. A second call keeps the answers already waiting, and releasing them leaves
        // the entry, so later answers are held too.
        heldAnswers_[number];
    }

    bool SimPeer::releaseAnswerTo (int number)
    {
        std::vector<juce::MidiMessage> answer;

        {
            const std::lock_guard<std::mutex> lock (mutex_);
            const auto held = heldAnswers_.find (number);

            // Covers both a number that was never held and one whose answers have all been
            // released.
            if (held == heldAnswers_.end() || held->second.empty())
                return false;

            answer = std::move (held->second.front());
            held->second.pop_front();
        }

        // Called with the lock released: an undelayed reply is delivered on this thread, and a
        // program that reacts by sending would come back into handleFromProgram(), which locks
        // mutex_.
        reply (std::move (answer));
        return true;
    }

    //==============================================================================
    void SimPeer::handleFromProgram (const juce::MidiMessage& message)
    {
        Answer answered;

        {
            // Only the decision is made under the lock; reporting and replying come after it, for
            // the same reason as in releaseAnswerTo().
            const std::lock_guard<std::mutex> lock (mutex_);
            answered = answer (message);
        }

        notUnderstood (answered.notUnderstood);

        // One call per reply, so the drop knob counts them singly: after dropNextReplies (1), an
        // Identity Request to all loses the receiver's reply but still gets the controller's.
        for (auto& r : answered.replies)
            reply (std::move (r));
    }

    // Call with mutex_ held. An empty Answer means the message was taken in silence; a message
    // that no branch takes reaches the last line and is reported.
    SimPeer::Answer SimPeer::answer (const juce::MidiMessage& message)
    {
        if (message.isSysEx())
        {
            const int deviceByte = message.getSysExDataSize() > 1 ? message.getSysExData()[1] : -1;

            if (isIdentityRequest (message)
                && (deviceByte == eSysExReceiver || deviceByte == eSysExController || deviceByte == eSysExAllDevices))
            {
                identityRequests_.push_back (deviceByte);
                // The list may be empty, as when an absent controller is asked; the request is
                // then logged and goes unanswered without a report.
                return { answerIdentityRequest (deviceByte), {} };
            }

            if (PatchSysExMessage::isPatchFrame (PatchSysExMessage::bytesOf (message)))
                return answerPatchExchange (message);
        }
        else if (message.isController())
        {
            const auto channel = message.getChannel();
            const auto controller = message.getControllerNumber();

            // Every channel but the sysControl one selects devHiLo here, so the form alone does
            // not show that the message belongs to a pair; the test for ours does.
            const auto form = channel == kSysControlWire.channel ? Form::sysControl : Form::devHiLo;
            // Each form has its own slot, so pairs of the two forms may interleave. The silencing
            // messages below are taken only while this slot is empty; with a number waiting they
            // are reported.
            auto& pendingNumber = form == Form::sysControl ? pendingSysControlNumber_ : pendingDevNumber_;
            const auto& wire = wireOf (form);
            const bool ours = channel == wire.channel;

            // All sound off and all notes off, which the program sends to silence the guitar's
            // channels when the link drops: taken on any channel, answered by nothing.
            if ((controller == kAllSoundOffController || controller == kAllNotesOffController)
                && message.getControllerValue() == 0 && ! pendingNumber)
                return {};

            if (ours && controller == wire.high)
            {
                // A number that is not followed by its value is half a pair.
                Answer halfPair;

                if (pendingNumber)
                    halfPair.notUnderstood.push_back (*pendingNumber);

                // The new number replaces the old one: numbers 40 and 41 followed by the value 5
                // report 40 as half a pair and complete the pair 41 = 5.
                pendingNumber = message;
                return halfPair;
            }

            // A value with no number waiting fails this test and is reported at the end.
            if (ours && controller == wire.low && pendingNumber)
            {
                // Copied before the reset, because both halves are reported together if the number
                // turns out to be unknown.
                const auto numberMessage = *pendingNumber;
                const auto number = numberMessage.getControllerValue();
                const auto value = message.getControllerValue();
                pendingNumber.reset();

                // Logged before the answer is known, so pairsReceived() also holds pairs that
                // nobody answers or understands.
                pairs_.push_back ({ form, number, value });
                (form == Form::sysControl ? lastWritten_ : lastDevWritten_)[number] = value;

                // Without a controller nobody takes its numbers; that is not the program's fault.
                if (form == Form::sysControl && ! isReceiverVersion (number) && ! controller_.isPresent())
                    return {};

                if (const auto replyValue = answerPair (form, number, value))
                {
                    auto messages = pairMessages (wire, number, *replyValue);

                    // Only the sysControl form is held; a devHiLo pair with the same number is
                    // answered as usual. The messages are already built, so a later change of the
                    // parameter does not alter them.
                    if (const auto held = heldAnswers_.find (number); form == Form::sysControl && held != heldAnswers_.end())
                    {
                        held->second.push_back (std::move (messages));
                        return {};
                    }

                    return { { std::move (messages) }, {} };
                }

                return { {}, { numberMessage, message } };
            }
        }

        return { {}, { message } };
    }

    SimPeer::Answer SimPeer::answerPatchExchange (const juce::MidiMessage& message)
    {
        // An absent controller hears nothing; that is not the program's fault.
        if (! controller_.isPresent())
            return {};

        // The table locks its own mutex while the peer's is held. This cannot deadlock, since the
        // table calls nothing of the peer's.
        const auto replies = controller_.patches().answer (message);

        // An empty list, as for a withheld record, passes this test and ends as an Answer with
        // neither replies nor a report.
        if (! replies)
            return { {}, { message } };

        Answer answered;

        // Each message becomes a reply of its own, so the drop knob counts them one by one.
        for (auto& r : *replies)
            answered.replies.push_back ({ r });

        return answered;
    }

    std::optional<int> SimPeer::answerPair (Form form, int number, int value)
    {
        if (form == Form::devHiLo)
            return answerReceiverParameter (number, value);

        if (isReceiverVersion (number))
        {
            // The version is split over two 7-bit values: 200 would give 1 for number 87 and 72
            // for 88, as 1 * 128 + 72 = 200. The value the program sent is ignored.
            const auto version = identity_.softwareVersion();
            return number == kReceiverVersionHigh ? (version >> 7) & 0x7f : version & 0x7f;
        }

        return controller_.answer (number, value);
    }

    std::optional<int> SimPeer::answerReceiverParameter (int number, int value)
    {
        // The value sent with the query is ignored: after a write of 7 to 41, number 44 answers 7.
        if (number == kRadioChannelQuery)
            return parameters_[kReceiverRadioChannel];

        // Handled before the general case, so a write from the program does not change it; only
        // setParameter() does.
        if (number == kDevParameter45)
            return parameters_[kDevParameter45];

        // Uses find() because indexing would add an unknown number and make the receiver take it
        // from then on.
        const auto it = parameters_.find (number);

        if (it == parameters_.end())
            return std::nullopt;

        it->second = value;
        return value;
    }

    std::vector<std::vector<juce::MidiMessage>> SimPeer::answerIdentityRequest (int deviceByte)
    {
        std::vector<std::vector<juce::MidiMessage>> replies;

        // A request to all gets the receiver's reply first, then the controller's if it is
        // present.
        if (deviceByte == eSysExReceiver || deviceByte == eSysExAllDevices)
            replies.push_back ({ identityReply (eSysExReceiver, identity_) });

        if ((deviceByte == eSysExController || deviceByte == eSysExAllDevices) && controller_.isPresent())
            replies.push_back ({ identityReply (eSysExController, controller_.identity()) });

        return replies;
    }

    juce::MidiMessage SimPeer::identityReply (int deviceByte, const IdentityReply& identity)
    {
        // Bytes between F0 and F7 must stay below 128: a minor version of 82 goes out unchanged,
        // while 130 would become 2.
        const auto b = [] (int value) { return static_cast<juce::uint8> (value & 0x7f); };

        // Universal non-real-time identity reply: maker, family 00 01, a member byte nobody reads,
        // then model, software and hardware versions.
        const juce::uint8 body[] { 0x7e, b (deviceByte), 0x06, 0x02,
                                   kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2],
                                   0x00, 0x01, 0x00,
                                   b (identity.modelId), b (identity.softwareMajor), b (identity.softwareMinor),
                                   b (identity.hardwareMajor), b (identity.hardwareMinor) };

        return juce::MidiMessage::createSysExMessage (body, static_cast<int> (sizeof (body)));
    }

    //==============================================================================
    std::unique_ptr<SimPeer> readyPeer (SimMidiDevices& devices, const RigProfile& profile)
    {
        auto rig = std::make_unique<SimPeer> (devices, profile);
        // Plugged in only once construction is complete, so the first message from the program
        // meets a peer that is ready for it.
        rig->plugIn();
        return rig;
    }
}
