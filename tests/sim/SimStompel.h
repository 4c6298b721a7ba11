#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "link/DeviceSysEx.h"
#include "sim/SimBootLoader.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimReboot.h"
#include "sim/SimReplyQueue.h"

namespace kvsim
{
    /** The foot controller's own port name, output and input alike. */
    inline const juce::String kStompelPort { "Stompel Controller" };

    /** The Stompel foot controller as the program sees it: one output and one input named
        kStompelPort, appearing in the simulated device set while plugged in.

        It answers Identity Requests (to 127 or 3) with its application or its boot-loader identity,
        parameter requests for its connection status (group 0, index 126, subs 0-2) and its four
        43-byte parameter blocks (group 1, index 0, 1, 2, 7), checks the checksum of every write
        and reads every display text. It sends switch and pedal messages on request. A message it
        does not understand (a bad checksum, a malformed text, a request its boot loader cannot
        take, a damaged firmware page) fails the running test unless allowUnexpected(true) was set.

        SX_RESET_TO_BOOTLOADER reboots it into its boot loader: it drops off the bus and comes
        back (see setRebootMs). Its boot loader takes the download (sim/SimBootLoader.h) and then
        waits for the user to replug its cable (replug()), after which it runs its application
        with the version given by setUpdatedVersion, when the whole image arrived.

        Messages from the program arrive on the program's sending thread; replies go back on that
        thread, or later on the message thread. Thread-safe except where a member says
        "message thread"; create and destroy it on the message thread.
    */
    class SimStompel
    {
    public:
        using Block = std::array<juce::uint8, 43>;

        explicit SimStompel (SimMidiDevices& devices);
        ~SimStompel();

        /** Adds the ports to the device lists (-1: at the end). */
        void plugIn (int position = -1);

        /** Removes the ports; ports the program holds open stop carrying messages. */
        void unplug();
        bool isPlugged() const noexcept                     { return plugged_; }

        //==============================================================================
        /** Which firmware answers: the application (model 3) or the boot loader (0x43). */
        void setBootloaderMode (bool inBootloader);
        void setApplicationVersion (int major, int minor);
        void setBootloaderVersion (int major, int minor);

        /** The Identity Reply it sends now. */
        juce::MidiMessage identityReply() const;

        /** How long a reboot keeps it off the bus: 0 (the default) until the message loop's next
            turn, more for that many milliseconds, -1 until comeBack(). */
        void setRebootMs (int ms);
        void comeBack();
        int reboots() const;

        /** The user unplugs and replugs the cable after an update (message thread). */
        void replug();

        /** The application version it reports once a whole image is in (default 1.13). */
        void setUpdatedVersion (int major, int minor);

        /** A copy of its boot loader, and a change to it (knobs and replies). */
        SimBootLoader bootLoader() const;
        void configureBootLoader (const std::function<void (SimBootLoader&)>& change);

        /** The status byte of group 0, index 126, sub `sub` (0 host, 1 receiver, 2 controller). */
        void setConnectionStatus (int sub, int status);

        /** The content of parameter block `index` (0, 1, 2 or 7). */
        void setBlock (int index, const Block& block);
        Block block (int index) const;

        //==============================================================================
        // What the program sent, oldest first.

        struct ParameterRequest
        {
            int group, index, sub, count;
            bool operator== (const ParameterRequest&) const = default;
        };

        struct DisplayText
        {
            int deviceByte;
            int length;             ///< the length byte
            Bytes text;             ///< the `length` bytes after it, a terminating zero included
            int poly;
            bool operator== (const DisplayText&) const = default;
        };

        std::vector<juce::MidiMessage> received() const;
        std::vector<int> identityRequests() const;
        std::vector<ParameterRequest> parameterRequests() const;

        /** Each write's payload after the command byte, checksum included (checked on arrival). */
        std::vector<Bytes> writes() const;
        std::vector<DisplayText> displayTexts() const;
        void clearReceived();

        std::vector<juce::MidiMessage> unexpected() const;
        void allowUnexpected (bool allow);

        //==============================================================================
        /** Sends to the program's input, on the calling thread; false when nothing was delivered. */
        bool send (const juce::MidiMessage& message);

        /** A switch or pedal: control change `controller` = `value` on MIDI channel `channel`. */
        bool sendControlChange (int controller, int value, int channel = 1);

        //==============================================================================
        // Fault knobs for replies.

        SimReplyQueue& replies() noexcept                   { return replies_; }

        /** The next reply loses `count` bytes before its F7. */
        void truncateNextReply (int count);

        /** The next reply carries `count` extra data bytes before its F7. */
        void padNextReply (int count);

        /** Byte `position` (F0 is 0) of the next reply is replaced by `value`. */
        void garbleNextReply (int position, juce::uint8 value);

    private:
        void handleFromProgram (const juce::MidiMessage& message);
        std::optional<juce::MidiMessage> answer (const juce::MidiMessage& message);
        std::optional<juce::MidiMessage> answerBootLoader (const juce::MidiMessage& message);
        void reboot();
        std::optional<juce::MidiMessage> answerParameterRequest (const Bytes& body);
        bool takeWrite (const Bytes& body);
        bool takeDisplayText (const Bytes& body);
        juce::MidiMessage withFaults (const juce::MidiMessage& reply);
        void fail (const juce::MidiMessage& message, const char* why);

        SimMidiDevices& devices_;
        bool plugged_ = false;

        mutable std::mutex mutex_;
        bool bootloader_ = false;
        IdentityReply application_ { eModelStompel, 1, 13, 1, 0 };
        IdentityReply bootloaderIdentity_ { eModelStompelBootLoader, 1, 80, 1, 0 };
        std::array<int, 3> status_ { 1, 1, 1 };
        std::map<int, Block> blocks_;

        std::vector<juce::MidiMessage> received_, unexpected_;
        std::vector<int> identityRequests_;
        std::vector<ParameterRequest> parameterRequests_;
        std::vector<Bytes> writes_;
        std::vector<DisplayText> displayTexts_;
        bool allowUnexpected_ = false;

        int truncateBy_ = 0, padBy_ = 0;
        std::optional<std::pair<int, juce::uint8>> garble_;

        SimBootLoader loader_;
        IdentityReply updated_ { eModelStompel, 1, 13, 1, 0 };
        bool rebootPending_ = false;
        SimReboot reboot_ { [this] { plugIn(); } };
        SimReplyQueue replies_;

        JUCE_DECLARE_NON_COPYABLE (SimStompel)
    };
}
