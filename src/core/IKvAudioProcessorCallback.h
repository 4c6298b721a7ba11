#pragma once

/** The audio model's side of the processor core: what the core tells the audio host. The audio
    model installs itself after building the core (KvAudioProcessor::setAudioCallback) and removes
    itself before it goes.
*/
class IKvAudioProcessorCallback
{
public:
    virtual ~IKvAudioProcessorCallback() = default;

    /** The core was prepared to play (true) or released (false) by the audio device: from the
        thread that starts and stops the device. */
    virtual void audioConnected (bool connected) = 0;

    /** Takes the open device's actual rate and block size into the device setup when they
        differ from it; true when it did. Message thread. */
    virtual bool checkAudioParams() = 0;

    /** Blocks from the audio device reach the core (true: soon after the first one, which hands
        the report to the core's queue pump) or stopped reaching it (false: half a second after the
        last one). Message thread. */
    virtual void audioPumpStatus (bool running) = 0;
};
