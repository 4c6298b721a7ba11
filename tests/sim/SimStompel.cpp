/*
 * Plays a foot controller on simulated MIDI ports and records what the program sends it. The
 * output listener leads to handleFromProgram(), which logs the message, lets answer() sort it by
 * header and device mode, and then passes any reply to replies_. mutex_ guards the recorded
 * traffic, the knobs and the firmware state, and is released before a reply or a reboot. A reboot
 * switches to the boot loader and takes the ports away until reboot_ plugs them in again; replug()
 * returns to the application.
 */
#include "sim/SimStompel.h"

#include <gtest/gtest.h>

#include <numeric>

#include "link/KvHardwareIds.h"
#include "sim/SimPeer.h"

namespace kvsim
{
    namespace
    {
        constexpr int kStompelDevice = 3;
        constexpr int kAllDevices = 127;
        constexpr juce::uint8 kParamResponse = 0x10, kParamWrite = 0x20, kParamRequest = 0x30, kDisplayText = 0x43;
        constexpr juce::uint8 kResetToBootloader = 0x52;
        constexpr int kHeaderSize = 5;  // maker's ID, device, command

        /** The bytes between F0 and F7; nothing when the message is not a whole 7-bit frame. */
        std::optional<Bytes> bodyOf (const juce::MidiMessage& message)
        {
            const auto bytes = bytesOf (message);

            if (bytes.size() < 2 || bytes.front() != 0xF0 || bytes.back() != 0xF7)
                return std::nullopt;

            Bytes body (bytes.begin() + 1, bytes.end() - 1);

            if (std::any_of (body.begin(), body.end(), [] (juce::uint8 b) { return b >= 0x80; }))
                return std::nullopt;

            return body;
        }

        bool isMakerFrame (const Bytes& body)
        {
            // The size test comes first: it keeps std::equal inside the body and lets answer()
            // read b[3] and b[4] unchecked.
            return body.size() >= static_cast<size_t> (kHeaderSize)
                && std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), body.begin());
        }

        juce::MidiMessage frame (Bytes body)
        {
            body.insert (body.begin(), 0xF0);
            body.push_back (0xF7);
            return messageOf (body);
        }

        SimStompel::Block defaultBlock (int index)
        {
            SimStompel::Block block {};

            // Gives each default block its own pattern within 7 bits: byte 5 of block 2 is 2 * 16
            // + 5 = 37, and byte 16 of block 7 wraps from 128 to 0.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<juce::uint8> ((index * 16 + static_cast<int> (i)) & 0x7F);

            return block;
        }
    }

    SimStompel::SimStompel (SimMidiDevices& devices)
        : devices_ (devices),
          loader_ ({ kStompelDevice }),
          replies_ ([this] (const juce::MidiMessage& m) { send (m); })
    {
        for (auto index : { 0, 1, 2, 7 })
            blocks_[index] = defaultBlock (index);
    }

    SimStompel::~SimStompel()
    {
        unplug();
    }

    void SimStompel::plugIn (int position)
    {
        // A call while plugged in changes nothing, so the ports are not added twice and a new
        // position is ignored.
        if (plugged_)
            return;

        devices_.addOutput (kStompelPort, position);
        devices_.addInput (kStompelPort, position);
        devices_.setOutputListener (kStompelPort, [this] (const juce::MidiMessage& m) { handleFromProgram (m); });
        plugged_ = true;
    }

    void SimStompel::unplug()
    {
        if (! plugged_)
            return;

        devices_.setOutputListener (kStompelPort, nullptr);
        devices_.removeOutput (kStompelPort);
        devices_.removeInput (kStompelPort);
        plugged_ = false;
    }

    //==============================================================================
    void SimStompel::setBootloaderMode (bool inBootloader)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        bootloader_ = inBootloader;
    }

    void SimStompel::setApplicationVersion (int major, int minor)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        application_.softwareMajor = major;
        application_.softwareMinor = minor;
    }

    void SimStompel::setBootloaderVersion (int major, int minor)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        bootloaderIdentity_.softwareMajor = major;
        bootloaderIdentity_.softwareMinor = minor;
    }

    juce::MidiMessage SimStompel::identityReply() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return SimPeer::identityReply (kStompelDevice, bootloader_ ? bootloaderIdentity_ : application_);
    }

    void SimStompel::setRebootMs (int ms)   { reboot_.setRebootMs (ms); }
    void SimStompel::comeBack()             { reboot_.comeBackNow(); }
    int SimStompel::reboots() const         { return reboot_.reboots(); }

    void SimStompel::replug()
    {
        unplug();

        {
            const std::lock_guard<std::mutex> lock (mutex_);

            // Only a complete image changes the version; after a broken-off download the old
            // application answers again.
            if (bootloader_ && loader_.complete())
                application_ = updated_;

            bootloader_ = false;
        }

        plugIn();
    }

    void SimStompel::setUpdatedVersion (int major, int minor)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        updated_.softwareMajor = major;
        updated_.softwareMinor = minor;
    }

    SimBootLoader SimStompel::bootLoader() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return loader_;
    }

    void SimStompel::configureBootLoader (const std::function<void (SimBootLoader&)>& change)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // The change runs with mutex_ held, so it may touch the loader but must not call this
        // object's locking methods, which would deadlock.
        change (loader_);
    }

    void SimStompel::reboot()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex_);
            bootloader_ = true;
            loader_.reset();
        }

        // Must come before rebooted(): the return goes through plugIn(), which does nothing while
        // plugged_ is still set.
        unplug();
        reboot_.rebooted();
    }

    void SimStompel::setConnectionStatus (int sub, int status)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // at() throws std::out_of_range for a sub outside 0 to 2; a negative one becomes huge in
        // the cast and is caught too.
        status_.at (static_cast<size_t> (sub)) = status;
    }

    void SimStompel::setBlock (int index, const Block& block)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // An index outside the four defaults adds a block, and answerParameterRequest() then
        // serves it too.
        blocks_[index] = block;
    }

    SimStompel::Block SimStompel::block (int index) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        const auto it = blocks_.find (index);
        return it != blocks_.end() ? it->second : Block {};
    }

    //==============================================================================
    std::vector<juce::MidiMessage> SimStompel::received() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return received_;
    }

    std::vector<int> SimStompel::identityRequests() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return identityRequests_;
    }

    std::vector<SimStompel::ParameterRequest> SimStompel::parameterRequests() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return parameterRequests_;
    }

    std::vector<Bytes> SimStompel::writes() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return writes_;
    }

    std::vector<SimStompel::DisplayText> SimStompel::displayTexts() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return displayTexts_;
    }

    void SimStompel::clearReceived()
    {
        // unexpected_ is kept, so messages refused earlier can still be checked afterwards.
        const std::lock_guard<std::mutex> lock (mutex_);
        received_.clear();
        identityRequests_.clear();
        parameterRequests_.clear();
        writes_.clear();
        displayTexts_.clear();
    }

    std::vector<juce::MidiMessage> SimStompel::unexpected() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return unexpected_;
    }

    void SimStompel::allowUnexpected (bool allow)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        allowUnexpected_ = allow;
    }

    //==============================================================================
    bool SimStompel::send (const juce::MidiMessage& message)
    {
        return devices_.inject (kStompelPort, message);
    }

    bool SimStompel::sendControlChange (int controller, int value, int channel)
    {
        return send (juce::MidiMessage::controllerEvent (channel, controller, value));
    }

    void SimStompel::truncateNextReply (int count)
    {
        // The count waits for the next identity or parameter reply; answers from loader_ do not
        // pass through withFaults() and leave it in place.
        const std::lock_guard<std::mutex> lock (mutex_);
        truncateBy_ = count;
    }

    void SimStompel::padNextReply (int count)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        padBy_ = count;
    }

    void SimStompel::garbleNextReply (int position, juce::uint8 value)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        garble_ = std::make_pair (position, value);
    }

    //==============================================================================
    void SimStompel::handleFromProgram (const juce::MidiMessage& message)
    {
        std::optional<juce::MidiMessage> reply;
        bool rebooting = false;

        {
            const std::lock_guard<std::mutex> lock (mutex_);
            received_.push_back (message);
            reply = answer (message);
            rebooting = std::exchange (rebootPending_, false);
        }

        // Runs outside the lock: an undelayed reply reaches the program on this thread, and a
        // program that answers at once re-enters this method and would deadlock on mutex_.
        if (reply.has_value())
            replies_.reply ({ *reply });

        // reboot() locks mutex_ itself, so answer() can only leave a flag for it.
        if (rebooting)
            reboot();
    }

    void SimStompel::fail (const juce::MidiMessage& message, const char* why)
    {
        // Needs mutex_ held. The message is kept even when failures are allowed, so unexpected()
        // shows it in both cases; ADD_FAILURE does not stop the test, and the caller goes on.
        unexpected_.push_back (message);

        if (! allowUnexpected_)
            ADD_FAILURE() << "The simulated foot controller " << why << ": "
                          << juce::String::toHexString (message.getRawData(), message.getRawDataSize());
    }

    // Picks the reply for one message, or none, with mutex_ held. The order matters: identity
    // first, as it has no maker's ID; then the reset command; then whatever the boot loader
    // claims; then requests, writes and texts. What matches nothing ends in fail().
    std::optional<juce::MidiMessage> SimStompel::answer (const juce::MidiMessage& message)
    {
        const auto body = bodyOf (message);

        if (! body.has_value())
        {
            fail (message, "does not understand");
            return std::nullopt;
        }

        const auto& b = *body;

        // Both firmwares answer this, each with its own identity, so the program can tell the
        // modes apart.
        if (b.size() == 4 && b[0] == 0x7E && b[2] == 0x06 && b[3] == 0x01 && (b[1] == kAllDevices || b[1] == kStompelDevice))
        {
            identityRequests_.push_back (b[1]);
            return withFaults (SimPeer::identityReply (kStompelDevice, bootloader_ ? bootloaderIdentity_ : application_));
        }

        if (isMakerFrame (b))
        {
            const auto device = b[3], command = b[4];

            // Only the bare five-byte command in application mode counts; in boot-loader mode or
            // with extra bytes it falls through to the later checks.
            if (! bootloader_ && device == kStompelDevice && command == kResetToBootloader && b.size() == static_cast<size_t> (kHeaderSize))
            {
                rebootPending_ = true;
                return std::nullopt;
            }

            if (bootloader_ && loader_.isFor (message))
                return answerBootLoader (message);

            if (device == kStompelDevice && command == kParamRequest)
            {
                // An empty result covers a malformed request, an unknown parameter and boot-loader
                // mode; the failure text tells only the last one apart.
                if (auto reply = answerParameterRequest (b))
                    return withFaults (*reply);

                fail (message, bootloader_ ? "runs its boot loader and cannot answer" : "has no such parameter");
                return std::nullopt;
            }

            if (device == kStompelDevice && command == kParamWrite)
            {
                if (! takeWrite (b))
                    fail (message, "refuses a write with a bad checksum");

                return std::nullopt;
            }

            if ((device == eSysExFirstGeneration || device == eSysExLaterGeneration) && command == kDisplayText)
            {
                if (! takeDisplayText (b))
                    fail (message, "cannot read the display text");

                return std::nullopt;
            }
        }

        fail (message, "does not understand");
        return std::nullopt;
    }

    std::optional<juce::MidiMessage> SimStompel::answerBootLoader (const juce::MidiMessage& message)
    {
        auto outcome = loader_.take (message);

        if (outcome.fault.isNotEmpty())
            fail (message, ("finds the firmware download wrong (" + outcome.fault + ")").toRawUTF8());

        // Its boot loader answers one message with one reply at the most.
        if (outcome.replies.empty())
            return std::nullopt;

        return outcome.replies.front();
    }

    std::optional<juce::MidiMessage> SimStompel::answerParameterRequest (const Bytes& body)
    {
        // After the header come a 0, the count, group, index and sub. The tail 0, 43, 1, 2, 0
        // becomes group 1, index 2, sub 0, count 43. With 10 bytes assured, the indexing below
        // stays in range.
        if (bootloader_ || body.size() != static_cast<size_t> (kHeaderSize + 5) || body[5] != 0)
            return std::nullopt;

        const ParameterRequest request { body[7], body[8], body[9], body[6] };
        // Recorded before the lookup, so well-formed requests for unknown parameters show up too.
        parameterRequests_.push_back (request);

        Bytes data;

        // The count must fit exactly: asking for 42 bytes of a block is refused like an unknown
        // parameter. The status is masked because a data byte of 0x80 or more would break the
        // SysEx frame.
        if (request.group == 0 && request.index == 126 && request.sub <= 2 && request.count == 1)
            data = { static_cast<juce::uint8> (status_[static_cast<size_t> (request.sub)] & 0x7F) };
        else if (request.group == 1 && blocks_.count (request.index) != 0 && request.sub == 0 && request.count == 43)
            data.assign (blocks_[request.index].begin(), blocks_[request.index].end());
        else
            return std::nullopt;

        // The reply repeats group, index and sub before the data, so it can be matched to its
        // request. A block reply has 3 + 5 + 43 = 51 body bytes, 53 once framed.
        Bytes reply (kKvManufacturerId.begin(), kKvManufacturerId.end());
        reply.insert (reply.end(), { static_cast<juce::uint8> (kStompelDevice), kParamResponse,
                                     static_cast<juce::uint8> (request.group), static_cast<juce::uint8> (request.index),
                                     static_cast<juce::uint8> (request.sub) });
        reply.insert (reply.end(), data.begin(), data.end());
        return frame (reply);
    }

    bool SimStompel::takeWrite (const Bytes& body)
    {
        // Three header bytes, at least one data byte, the checksum.
        if (body.size() < static_cast<size_t> (kHeaderSize + 5))
            return false;

        const Bytes payload (body.begin() + kHeaderSize, body.end());
        // Data and checksum must add up to a multiple of 128. For 0, 2, 8, 0x18, 0x5E the sum is
        // 34 + 94 = 128, which passes; 0x5F at the end gives 129 and is refused. The size test
        // above keeps end() - 1 and back() valid.
        const auto sum = std::accumulate (payload.begin(), payload.end() - 1, 0);

        if (((sum + payload.back()) & 0x7F) != 0)
            return false;

        // A write is only recorded; blocks_ does not change, so a later request still returns the
        // old content.
        writes_.push_back (payload);
        return true;
    }

    bool SimStompel::takeDisplayText (const Bytes& body)
    {
        // Length, that many text bytes, 0, 0, mono/poly.
        if (body.size() < static_cast<size_t> (kHeaderSize + 4))
            return false;

        const int length = body[kHeaderSize];

        // The size must match the length byte exactly, which also keeps text[length + 2] inside
        // the body. Length 2 needs 5 + 1 + 2 + 3 = 11 bytes; length 0 passes with 9 and gives an
        // empty text.
        if (length > 32 || body.size() != static_cast<size_t> (kHeaderSize + 1 + length + 3))
            return false;

        const auto text = body.begin() + kHeaderSize + 1;

        if (text[length] != 0 || text[length + 1] != 0)
            return false;

        displayTexts_.push_back ({ body[3], length, Bytes (text, text + length), text[length + 2] });
        return true;
    }

    // Applies the fault knobs to a copy of the reply, with mutex_ held, and clears each one used.
    // This happens before replies_ sees the reply, so one that is dropped or silenced there has
    // still used them up. The order is cut, pad, garble, so the garble position counts in the
    // changed message.
    juce::MidiMessage SimStompel::withFaults (const juce::MidiMessage& reply)
    {
        auto bytes = bytesOf (reply);

        if (truncateBy_ > 0)
        {
            // Leaves at least F0 and F7: a count of 60 on a 53-byte reply cuts 51. The erased
            // range ends just before F7.
            const auto cut = std::min (static_cast<size_t> (truncateBy_), bytes.size() - 2);
            bytes.erase (bytes.end() - 1 - static_cast<std::ptrdiff_t> (cut), bytes.end() - 1);
            truncateBy_ = 0;
        }

        if (padBy_ > 0)
        {
            bytes.insert (bytes.end() - 1, static_cast<size_t> (padBy_), juce::uint8 { 0x01 });
            padBy_ = 0;
        }

        if (garble_.has_value())
        {
            // A position outside the message changes nothing but still uses up the knob. The value
            // is not limited to 7 bits, so F0 or F7 can be overwritten as well.
            if (juce::isPositiveAndBelow (garble_->first, static_cast<int> (bytes.size())))
                bytes[static_cast<size_t> (garble_->first)] = garble_->second;

            garble_.reset();
        }

        return messageOf (bytes);
    }
}
