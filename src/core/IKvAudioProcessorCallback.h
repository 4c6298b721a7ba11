#pragma once

/** The audio model's side of the processor core: what the core tells the audio host.
    The audio model installs itself after building the core and removes itself before it goes.
*/
class IKvAudioProcessorCallback
{
public:
    virtual ~IKvAudioProcessorCallback() = default;

    /** The audio device's callbacks started (true) or stopped (false) reaching the core. */
    virtual void audioConnected (bool connected) = 0;

    /** Whether the audio device's parameters are still those the graph was prepared for. */
    virtual bool checkAudioParams() = 0;

    /** The silent pump runs (true) or stopped (false). */
    virtual void audioPumpStatus (bool running) = 0;
};
