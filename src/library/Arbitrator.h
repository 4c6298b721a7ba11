#pragma once

#include <juce_core/juce_core.h>

/** Decides which of several running instances may send patches to the hardware. Nothing in this
    program starts an arbitration and no exchange with other instances exists, so the outcome is
    only ever announced through notifyWon() and notifyLost().
*/
class Arbitrator
{
public:
    Arbitrator();
    virtual ~Arbitrator() = default;

    /** This instance may send patches to the hardware. */
    virtual void notifyWon() = 0;

    /** Another instance may. */
    virtual void notifyLost() = 0;

    /** 32 lowercase hexadecimal digits of a fresh random UUID. */
    const juce::String& getInstanceId() const noexcept { return instanceId_; }

private:
    juce::String instanceId_;

    JUCE_DECLARE_NON_COPYABLE (Arbitrator)
};
