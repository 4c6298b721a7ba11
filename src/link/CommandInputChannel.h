#pragma once

#include <atomic>

#include <juce_events/juce_events.h>

#include "link/KvMidi.h"

class ICommandChannelClient;

/** The receiver's control ports, in opening priority; the index of both the command channel's
    outputs and the command input channel's inputs. */
enum ControlPort
{
    ePortOriginal = 0,
    ePortZevir = 1,
    ePortUsb = 2,
    ePortDuro = 3,
    ePortStompel = 4,
    kNumControlPorts = 5
};

/** The five control-port names, indexed by ControlPort. */
const juce::StringArray& getControlPortNames();

/** Whether an open port of this kind makes the link count as connected: the USB-generation ports
    carry traffic but never complete an open, so the reconnect timer keeps trying. */
bool controlPortCountsForConnection (int controlPort) noexcept;

/** The receiver's five control inputs and the one in use. Owned by the command channel.

    Opening, closing and the timer run on the message thread; the processor core drains the
    current input on the block-processing thread, so the current input is published atomically.
*/
class CommandInputChannel : public juce::MultiTimer
{
public:
    CommandInputChannel (const juce::StringArray& portNames, NotificationHost* host);
    ~CommandInputChannel() override;

    /** Timer 0: reopen the inputs. */
    void timerCallback (int timerId) override;

    /** Opens the inputs in priority order; reports connectionInputStatus(true) to the client
        whenever it gets that far. True when a port that counts for the connection is open. */
    bool open();

    /** Closes all five inputs, clears the current input and tells the client. */
    void closeAll();

    /** Closes the inputs whose devices are gone or moved; the current input becomes the first
        open one. The client is not told. */
    void closeRemovedInputs();

    KvMidiIn* getCurrentInput() const noexcept          { return currentInput_.load(); }

    /** Makes that input current when it is open; true when it is current afterwards. */
    bool selectInput (int controlPort);
    KvMidiIn& getInput (int controlPort)                { return *inputs_.getUnchecked (controlPort); }

    void setClient (ICommandChannelClient* client) noexcept { client_ = client; }
    ICommandChannelClient* getClient() const noexcept   { return client_.load(); }

private:
    void updateCurrentInput();

    juce::OwnedArray<KvMidiIn> inputs_;
    std::atomic<KvMidiIn*> currentInput_ { nullptr };
    std::atomic<ICommandChannelClient*> client_ { nullptr };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CommandInputChannel)
};
