#include "support/StompelRig.h"

#include <gtest/gtest.h>

#include "base/KvClock.h"
#include "support/InstanceLockHolder.h"
#include "support/MessageLoop.h"

namespace kvtest
{
    StompelRig::StompelRig()
        : applicationWord (uniqueApplicationWord())
    {
        context.guitarStatus = &status;
        status.setActiveInstance (true);
        stompel.plugIn();
        processor = std::make_unique<StompelProcessor> (&context, applicationWord);
        context.processor = processor.get();
    }

    StompelRig::~StompelRig()
    {
        context.processor = nullptr;
        processor.reset();
        lockFileFor (MultipleInstanceHandler::lockNameFor (applicationWord)).deleteFile();
    }

    void StompelRig::start()
    {
        // The channel's own first connect, a second after it was made, comes before the
        // processor's opening in the program; here the opening comes at once, and a run slow
        // enough to let that timer fall due later had it identify the foot controller again in
        // the middle of a test, which empties the channel's queue. Held: a test fires it.
        if (channel().isTimerRunning (eReconnectTimer))
        {
            EXPECT_EQ (channel().getTimerInterval (eReconnectTimer), StompelChannel::kFirstConnectDelayMs);
            channel().stopTimer (eReconnectTimer);
        }

        channel().setGuitarStatus (&status);
        processor->timerCallback (KvProcessor::eInitTimer);
    }

    bool StompelRig::connect()
    {
        start();
        return pumpUntil ([this] { return processor->isDetected() && ! stompel.writes().empty(); });
    }

    void StompelRig::pump()
    {
        processor->processIncomingMidi();
        processor->handleTimedRefresh (KvClock::nowMs());
        dispatchPending();
    }

    bool StompelRig::pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        return runUntil ([&] { pump(); return condition(); }, timeoutMs);
    }

    void StompelRig::fire (int timerId)
    {
        processor->timerCallback (timerId);
        dispatchPending();
    }
}
