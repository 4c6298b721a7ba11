#pragma once

#include <memory>

#include <juce_core/juce_core.h>

/** Decides which of several running instances may send patches to the hardware. Nothing in this
    program starts an arbitration and no exchange with other instances exists, so the outcome is
    only ever announced through notifyWon() and notifyLost(); the two sockets such an exchange
    would use, one on each of the arbitration ports, stay empty.
*/
class Arbitrator
{
public:
    /** The first arbitrator built fills the ports in. */
    Arbitrator();
    virtual ~Arbitrator();

    /** This instance may send patches to the hardware. */
    virtual void notifyWon() = 0;

    /** Another instance may. */
    virtual void notifyLost() = 0;

    /** 32 lowercase hexadecimal digits of a fresh random UUID. */
    const juce::String& getInstanceId() const noexcept { return instanceId_; }

    /** The ports of an exchange with other instances, 49017 and 57023; empty until the first
        arbitrator is built. Nothing uses them. */
    static const juce::Array<int>& getPorts() noexcept;

private:
    juce::String instanceId_;
    std::unique_ptr<juce::DatagramSocket> sockets_[2];   // the exchange's, one per port; nothing makes them

    JUCE_DECLARE_NON_COPYABLE (Arbitrator)
};
