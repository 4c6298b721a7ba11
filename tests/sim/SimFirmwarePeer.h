#pragma once

#include "sim/SimBootLoader.h"
#include "sim/SimPeer.h"
#include "sim/SimReboot.h"

namespace kvsim
{
    /** The receiver and its controller with their boot loaders: the rig a firmware update meets.

        In its application firmware the receiver is a SimPeer. SX_RESET_TO_BOOTLOADER to device 0
        reboots it into its boot loader: it drops off the bus and comes back (see setRebootMs),
        answers Identity Requests to 0 and 127 with its boot loader's identity (model + 0x40) and
        takes the download to device 0; the Zevir- and USB-generation boot loaders also relay the
        controller's download on device 1. SX_END ends a download: the receiver acknowledges,
        drops off the bus and comes back in its application firmware, reporting the identity
        given by setUpdatedIdentity when its own image arrived whole.

        The first-generation controller takes parameter 90 = 85 as its reboot command, is silent
        while it reboots, takes SX_ENTER_BOOTLOADER and SX_IMAGE on device 1 and then reports its
        updated identity.

        Anything else a boot loader is sent, and every damaged page, fails the running test
        (with what was wrong) unless the test allows it (allowUnexpected). Threads as SimPeer; the reboot comes
        back on the message thread.
    */
    class SimFirmwarePeer : public SimPeer
    {
    public:
        explicit SimFirmwarePeer (SimMidiDevices& devices, const RigProfile& profile = RigProfile::firstGeneration());
        ~SimFirmwarePeer() override;

        /** The receiver runs its boot loader from now on (found so, without a reboot). */
        void startInBootLoader();
        bool isInBootLoader() const;

        /** How long a reboot keeps the receiver off the bus: 0 (the default) until the message
            loop's next turn, more for that many milliseconds, -1 until comeBack(). */
        void setRebootMs (int ms);
        void comeBack();
        int reboots() const;

        /** What device 0 (the receiver) or 16 (the controller) reports once its image is in;
            by default what it reported at construction. */
        void setUpdatedIdentity (int device, const IdentityReply& identity);

        /** The receiver's image does not take: after SX_END it comes back in its boot loader
            again, answering Identity Requests with its boot loader's identity. */
        void setBackInBootLoaderAfterEnd (bool backInBootLoader);

        /** A copy of the boot loader for device 0 (the receiver's) or 1 (the controller's). */
        SimBootLoader bootLoader (int device) const;

        /** Changes the boot loader for device 0 or 1 (knobs and replies). */
        void configureBootLoader (int device, const std::function<void (SimBootLoader&)>& change);

    protected:
        void handleFromProgram (const juce::MidiMessage& message) override;

    private:
        enum class Reboot { none, intoBootLoader, intoApplication };

        struct Handled
        {
            bool taken = false;
            std::vector<juce::MidiMessage> replies;
            juce::String fault;
            Reboot reboot = Reboot::none;
        };

        Handled handleInBootLoader (const juce::MidiMessage& message);
        Handled handleInApplication (const juce::MidiMessage& message);
        void afterImage (int device, const SimBootLoader& loader);
        void reboot (Reboot into);

        RigProfile profile_;
        mutable std::mutex firmwareMutex_;
        bool inBootLoader_ = false;
        bool controllerRebooting_ = false;
        bool backInBootLoaderAfterEnd_ = false;
        SimBootLoader receiverLoader_, controllerLoader_;
        IdentityReply receiverUpdated_, controllerUpdated_;
        SimReboot reboot_ { [this] { plugIn(); } };

        JUCE_DECLARE_NON_COPYABLE (SimFirmwarePeer)
    };
}
