// Fuzz target of the firmware engine's reply path: what the ports deliver while it waits.

#include "FuzzTargets.h"
#include "PortMessages.h"

#include <iterator>

#include "firmware/FirmwareComm.h"

namespace
{
    /** The state machine's side of the engine, holding it to what it promises. */
    class CheckingClient final : public IFirmwareCommClient
    {
    public:
        CheckingClient (const FirmwareComm& engine, int tasks) : engine_ (engine), tasks_ (tasks) {}

        void progress (double fraction) override
        {
            KV_FUZZ_CHECK (fraction >= 0.0 && fraction <= 1.0, "the progress stays within the run");
        }

        void updateState (ClientState, UpdateState) override {}

        void tasksSucceeded (int count) override
        {
            KV_FUZZ_CHECK (juce::isPositiveAndNotGreaterThan (count, tasks_), "no more tasks succeed than there are");
            KV_FUZZ_CHECK (! engine_.isBusy(), "a run that ended leaves the engine idle");
        }

    private:
        const FirmwareComm& engine_;
        int tasks_;
    };

    /** A step in which the engine waits for a device, and the task it belongs to. */
    struct Wait
    {
        int device;
        UpdateState step;
        ClientState clientState;
    };

    constexpr Wait kWaits[] {
        { eSysExReceiver, eUpdateIdentityRequested, eClientPreparing },
        { eSysExReceiver, eUpdateBootIdentityRequested, eClientPreparing },
        { eSysExReceiver, eUpdateInitSent, eClientPreparing },
        { eSysExReceiver, eUpdateDownloading, eClientDownloading },
        { eSysExReceiver, eUpdateEndSent, eClientDownloading },
        { eSysExReceiver, eUpdateFinalIdentityRepeated, eClientFinalIdentity },
        { eSysExController, eUpdateVersionQuery, eClientVersionQuery },
        { eSysExController, eUpdateImageIdentityRequested, eClientImageIdentity },
        { eSysExStompel, eStompelIdentityRequested, eClientStompelPreparing },
        { eSysExStompel, eStompelInitSent, eClientStompelPreparing },
        { eSysExStompel, eStompelDownloading, eClientStompelDownloading },
        { eSysExStompel, eStompelPrompted, eClientStompelEnding },
        { eSysExStompel, eStompelWaitingForPort, eClientStompelPreparing },
    };

    // Two kinds of real-time bytes no device sends steer the run: one lets the engine's timer run
    // out, the other switches the port the next messages come in on.
    constexpr std::uint8_t kTimerRunsOut = 0xF9;
    constexpr std::uint8_t kOtherPort = 0xFD;
}

namespace kvfuzz
{
    int firmwareReply (const std::uint8_t* data, std::size_t size)
    {
        if (size == 0)
            return 0;

        const auto& wait = kWaits[data[0] % std::size (kWaits)];

        // No channels: what the engine sends goes nowhere, what it hears comes from the input.
        FirmwareComm engine (nullptr, nullptr, nullptr, nullptr, nullptr);
        engine.screenSaver_ = nullptr;
        CheckingClient client (engine, 1);

        juce::MemoryBlock image (300);

        for (size_t i = 0; i < image.getSize(); ++i)
            image[i] = static_cast<char> (i * 7);

        engine.setUpdateState (eUpdateRunOpened, eClientIdle, 0.0);
        engine.setClient (&client);
        engine.addTask (wait.device, image);
        engine.update();

        if (engine.isBusy())
            engine.setUpdateState (wait.step, wait.clientState, 0.1);

        bool fromStompel = wait.device == eSysExStompel;

        forEachPortMessage (std::span (data + 1, size - 1), [&] (const juce::MidiMessage& message)
        {
            const auto first = *message.getRawData();

            if (first == kOtherPort)
            {
                fromStompel = ! fromStompel;
                return;
            }

            // The replies that came meanwhile are taken first, all together, as the message
            // thread takes them when it gets round to it.
            if (first == kTimerRunsOut)
            {
                engine.takeRepliesNow();

                if (engine.isTimerRunning())
                    engine.timerCallback();

                return;
            }

            if (fromStompel)
                engine.getStompelReplyClient().ackMsg (message);
            else
                engine.ackMsg (message);
        });

        engine.takeRepliesNow();
        engine.setClient (nullptr);
        return 0;
    }
}
