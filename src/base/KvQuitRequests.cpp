#include "base/KvQuitRequests.h"

#include "base/KvThreadCheck.h"

namespace
{
    // The message thread's alone: installed and called there.
    std::function<void()>& taker()
    {
        static std::function<void()> take;
        return take;
    }
}

void KvQuitRequests::install (std::function<void()> take)
{
    KV_ASSERT_MESSAGE_THREAD
    taker() = std::move (take);
}

void KvQuitRequests::serve()
{
    if (! KvThreadCheck::isMessageThread())
        return;

    // A copy: what it calls may install another.
    if (const auto take = taker(); take != nullptr)
        take();
}
