#include "support/StompelRig.h"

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
