/*
 * Opens and closes a set of MIDI inputs and publishes one through an atomic pointer, so another
 * thread can fetch it without a lock. open() and closeRemovedInputs() both finish by picking the
 * first open input again, which replaces whatever selectInput() chose. The client gates opening
 * and is told the status by open() and closeAll().
 */
#include "link/CommandInputChannel.h"

#include "link/ICommandChannelClient.h"

const juce::StringArray& getControlPortNames()
{
    static const juce::StringArray names { "Dorvane Kelvarin Kv Control", "Kelvarin Zevir Kv Control",
                                           "Kelvarin USB Kv Control", "Kelvarin Duro Kv Control",
                                           "Stompel Kv Control" };
    return names;
}

bool controlPortCountsForConnection (int controlPort) noexcept
{
    return controlPort == ePortOriginal || controlPort == ePortZevir || controlPort == ePortStompel;
}

CommandInputChannel::CommandInputChannel (const juce::StringArray& portNames, NotificationHost* host)
{
    jassert (portNames.size() == kNumControlPorts);

    for (auto& name : portNames)
        inputs_.add (new KvMidiIn (name, host));
}

CommandInputChannel::~CommandInputChannel()
{
    // The timer goes first, so that no callback reopens an input while they are being closed.
    stopTimer (0);
    currentInput_ = nullptr;

    for (auto* input : inputs_)
        input->close();
}

void CommandInputChannel::timerCallback (int timerId)
{
    if (timerId != 0)
        return;

    // JUCE timers repeat, so stopping it makes this a single attempt; another needs the timer
    // started again.
    stopTimer (0);
    open();
}

bool CommandInputChannel::selectInput (int controlPort)
{
    if (! juce::isPositiveAndBelow (controlPort, static_cast<int> (kNumControlPorts)) || ! inputs_[controlPort]->isOpen())
        return currentInput_.load() == inputs_[controlPort];

    currentInput_ = inputs_[controlPort];
    return true;
}

void CommandInputChannel::updateCurrentInput()
{
    KvMidiIn* first = nullptr;

    for (auto* input : inputs_)
    {
        if (input->isOpen())
        {
            first = input;
            break;
        }
    }

    currentInput_ = first;
}

bool CommandInputChannel::open()
{
    auto* client = client_.load();

    if (client == nullptr || ! client->isActiveInstance())
        return false;

    for (auto* input : inputs_)
        input->open();

    updateCurrentInput();
    client->connectionInputStatus (true);

    // With only ePortUsb open, the client has been told true and that input is current, yet the
    // result is false.
    for (int port = 0; port < kNumControlPorts; ++port)
        if (controlPortCountsForConnection (port) && inputs_[port]->isOpen())
            return true;

    return false;
}

void CommandInputChannel::closeAll()
{
    // Cleared before closing, so a later fetch gets null and not an input being closed.
    currentInput_ = nullptr;

    for (auto* input : inputs_)
        input->close();

    if (auto* client = client_.load())
        client->connectionInputStatus (false);
}

void CommandInputChannel::closeRemovedInputs()
{
    for (auto* input : inputs_)
        input->closeRemovedDevice();

    updateCurrentInput();
}
