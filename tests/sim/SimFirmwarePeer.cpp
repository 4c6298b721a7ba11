/*
 * Adds firmware updating to the simulated peer: a boot loader each for receiver and controller,
 * and the switching between application and boot loader. handleFromProgram() lets the handler of
 * the current mode decide under firmwareMutex_, then reports faults, replies and reboots with the
 * mutex released. What the handler does not take goes to SimPeer. A finished image changes an
 * identity only if the loader holds it completely.
 */
#include "sim/SimFirmwarePeer.h"

#include "link/KvHardwareIds.h"
#include "link/SysControlParameterMap.h"

namespace kvsim
{
    namespace
    {
        constexpr int kResetToBootloader = 0x52;
        constexpr int kRebootCommandValue = 85;

        bool isFirstGeneration (const RigProfile& profile)
        {
            return profile.receiver.modelId == eModelFirstGenerationReceiver;
        }

        /** The Identity Request's device byte, or -1 for any other message. */
        int identityRequestTo (const juce::MidiMessage& message)
        {
            const auto* data = message.getSysExData();
            // The size is checked before the bytes are read; it excludes F0 and F7. Byte 1 is the
            // device asked for.
            const bool isRequest = message.isSysEx() && message.getSysExDataSize() == 4
                                && data[0] == 0x7e && data[2] == 0x06 && data[3] == 0x01;
            return isRequest ? data[1] : -1;
        }

        bool isResetOfTheReceiver (const juce::MidiMessage& message)
        {
            const auto* raw = message.getRawData();
            // The seven bytes include F0 and F7, so the manufacturer id starts at 1, the device
            // byte is at 4 and the command at 5.
            return message.isSysEx() && message.getRawDataSize() == 7
                && std::equal (kKvManufacturerId.begin(), kKvManufacturerId.end(), raw + 1)
                && raw[4] == eSysExReceiver && raw[5] == kResetToBootloader;
        }
    }

    // Only a first-generation controller gets the whole-image loader; the receiver's loader takes
    // pages in either case. The updated identities start as the profile's, so an update changes no
    // identity until setUpdatedIdentity() is called.
    SimFirmwarePeer::SimFirmwarePeer (SimMidiDevices& devices, const RigProfile& profile)
        : SimPeer (devices, profile),
          profile_ (profile),
          receiverLoader_ ({ eSysExReceiver, 3,
                             isFirstGeneration (profile) ? SimBootLoader::EndReply::endAck : SimBootLoader::EndReply::longMessage,
                             false }),
          controllerLoader_ ({ eSysExFirstGeneration, 3, SimBootLoader::EndReply::endAck, isFirstGeneration (profile) }),
          receiverUpdated_ (profile.receiver),
          controllerUpdated_ (profile.controller)
    {
    }

    SimFirmwarePeer::~SimFirmwarePeer()
    {
        // Done here, while the loaders and the mutex that message handling uses still exist; the
        // base class is destroyed after them.
        unplug();
    }

    //==============================================================================
    void SimFirmwarePeer::startInBootLoader()
    {
        // Changes the mode alone: no reboot is counted, and the loaders keep their state.
        const std::lock_guard<std::mutex> lock (firmwareMutex_);
        inBootLoader_ = true;
    }

    bool SimFirmwarePeer::isInBootLoader() const
    {
        const std::lock_guard<std::mutex> lock (firmwareMutex_);
        return inBootLoader_;
    }

    void SimFirmwarePeer::setRebootMs (int ms)  { reboot_.setRebootMs (ms); }
    void SimFirmwarePeer::comeBack()            { reboot_.comeBackNow(); }
    int SimFirmwarePeer::reboots() const        { return reboot_.reboots(); }

    void SimFirmwarePeer::setUpdatedIdentity (int device, const IdentityReply& identity)
    {
        // Any device other than the receiver means the controller. The identity is applied later,
        // once a complete image has ended.
        const std::lock_guard<std::mutex> lock (firmwareMutex_);
        (device == eSysExReceiver ? receiverUpdated_ : controllerUpdated_) = identity;
    }

    void SimFirmwarePeer::setBackInBootLoaderAfterEnd (bool backInBootLoader)
    {
        const std::lock_guard<std::mutex> lock (firmwareMutex_);
        backInBootLoaderAfterEnd_ = backInBootLoader;
    }

    SimBootLoader SimFirmwarePeer::bootLoader (int device) const
    {
        const std::lock_guard<std::mutex> lock (firmwareMutex_);
        // Returns a copy made under the lock, so a test can inspect it while messages go on
        // arriving.
        return device == eSysExReceiver ? receiverLoader_ : controllerLoader_;
    }

    void SimFirmwarePeer::configureBootLoader (int device, const std::function<void (SimBootLoader&)>& change)
    {
        const std::lock_guard<std::mutex> lock (firmwareMutex_);
        // The callback runs with firmwareMutex_ held, so it must not call methods of this peer
        // that lock it, such as bootLoader().
        change (device == eSysExReceiver ? receiverLoader_ : controllerLoader_);
    }

    //==============================================================================
    void SimFirmwarePeer::handleFromProgram (const juce::MidiMessage& message)
    {
        Handled handled;

        {
            const std::lock_guard<std::mutex> lock (firmwareMutex_);
            handled = inBootLoader_ ? handleInBootLoader (message) : handleInApplication (message);
        }

        // A fault does not end the handling: a damaged page is reported here and still gets its
        // acknowledgement below.
        if (handled.fault.isNotEmpty())
            notUnderstood ({ message }, handled.fault);

        if (! handled.taken)
        {
            // Must run before the check below, which looks for the reboot command among the values
            // the controller has stored.
            SimPeer::handleFromProgram (message);

            // The first-generation controller echoes its reboot command, then reboots.
            if (isFirstGeneration (profile_) && controller().parameter (SysControlParameterMap::TRIGGER_REBOOT) == kRebootCommandValue)
            {
                // Cleared so that the next message does not start another reboot.
                controller().setParameter (SysControlParameterMap::TRIGGER_REBOOT, 0);
                controller().setPresent (false);

                const std::lock_guard<std::mutex> lock (firmwareMutex_);
                controllerRebooting_ = true;
            }

            return;
        }

        // Replies go out before the reboot, which unplugs the peer. Both run without
        // firmwareMutex_, which reboot() locks itself.
        for (auto& r : handled.replies)
            reply ({ r });

        if (handled.reboot != Reboot::none)
            reboot (handled.reboot);
    }

    SimFirmwarePeer::Handled SimFirmwarePeer::handleInBootLoader (const juce::MidiMessage& message)
    {
        Handled handled;
        // Set for whatever arrives in this mode, so nothing reaches SimPeer until the application
        // runs again.
        handled.taken = true;

        if (const auto device = identityRequestTo (message); device >= 0)
        {
            // Only the boot loader answers; the controller cannot be reached meanwhile.
            if (device == eSysExReceiver || device == eSysExAllDevices)
            {
                // The answer keeps the receiver's hardware version but shifts its model id by
                // kBootLoaderModelOffset, which tells the boot loader from the application.
                const auto& id = profile_.receiver;
                handled.replies.push_back (identityReply (eSysExReceiver, { id.modelId + kBootLoaderModelOffset, 1, 0, id.hardwareMajor, id.hardwareMinor }));
            }
            else if (device != eSysExController)
            {
                // A request to the controller is neither answered nor a fault; other devices are.
                handled.fault = "an Identity Request to device " + juce::String (device);
            }

            return handled;
        }

        // A first-generation controller is left out here because it takes its image while the
        // receiver runs its application.
        const bool relaysController = ! isFirstGeneration (profile_);

        for (auto* loader : { &receiverLoader_, relaysController ? &controllerLoader_ : nullptr })
        {
            if (loader == nullptr || ! loader->isFor (message))
                continue;

            auto outcome = loader->take (message);
            handled.replies = std::move (outcome.replies);
            handled.fault = outcome.fault;

            // The end of the receiver's download reboots the peer. The end of the controller's
            // changes the controller alone, and the receiver stays in its boot loader.
            if (outcome.ended && loader == &receiverLoader_)
                handled.reboot = Reboot::intoApplication;
            else if (outcome.ended)
                afterImage (eSysExController, *loader);

            return handled;
        }

        handled.fault = "not a message for its boot loader";
        return handled;
    }

    SimFirmwarePeer::Handled SimFirmwarePeer::handleInApplication (const juce::MidiMessage& message)
    {
        Handled handled;

        if (isResetOfTheReceiver (message))
        {
            handled.taken = true;
            handled.reboot = Reboot::intoBootLoader;
        }
        else if (controllerRebooting_ && controllerLoader_.isFor (message))
        {
            auto outcome = controllerLoader_.take (message);
            handled.taken = true;
            handled.fault = outcome.fault;

            if (outcome.ended)
                afterImage (eSysExController, controllerLoader_);
        }

        return handled;
    }

    void SimFirmwarePeer::afterImage (int device, const SimBootLoader& loader)
    {
        // Called with firmwareMutex_ held; the controller has a lock of its own.
        if (device == eSysExController)
        {
            // After an incomplete image the controller still comes back, but with its old
            // identity.
            if (loader.complete())
                controller().setIdentity (controllerUpdated_);

            controller().setPresent (true);
            controllerRebooting_ = false;
        }
    }

    void SimFirmwarePeer::reboot (Reboot into)
    {
        // Carries the new identity out of the locked block, so that setIdentity() runs without
        // firmwareMutex_.
        std::optional<IdentityReply> updated;

        {
            const std::lock_guard<std::mutex> lock (firmwareMutex_);

            // Decided before the rest, so that a return to the boot loader applies no new identity
            // and clears the loaders.
            if (into == Reboot::intoApplication && backInBootLoaderAfterEnd_)
                into = Reboot::intoBootLoader;

            inBootLoader_ = into == Reboot::intoBootLoader;

            if (into == Reboot::intoApplication && receiverLoader_.complete())
                updated = receiverUpdated_;

            if (inBootLoader_)
            {
                // Entering the boot loader forgets both downloads. On the way into the application
                // they are kept, so a test can still read the stored image.
                receiverLoader_.reset();
                controllerLoader_.reset();
            }
        }

        if (updated.has_value())
            setIdentity (*updated);

        unplug();
        reboot_.rebooted();
    }
}
