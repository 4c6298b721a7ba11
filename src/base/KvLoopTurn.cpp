#include "base/KvLoopTurn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/KvThreadCheck.h"

KvLoopTurn::KvLoopTurn (std::function<void()> callback)
    : callback_ (std::move (callback)), fd_ (eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // Without the framework's loop the callback would never run.
    jassert (juce::MessageManager::getInstanceWithoutCreating() != nullptr);
    jassert (fd_ >= 0);

    if (fd_ >= 0)
        juce::LinuxEventLoop::registerFdCallback (fd_, [self = self_] (int)
        {
            if (*self != nullptr)
                (*self)->onReady();
        });
}

KvLoopTurn::~KvLoopTurn()
{
    *self_ = nullptr;

    if (fd_ >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (fd_);
        ::close (fd_);
    }
}

void KvLoopTurn::trigger() noexcept
{
    // Up before the event: a callback that took the event between the two would leave the flag up
    // with nothing to come.
    pending_ = true;

    if (fd_ >= 0)
        eventfd_write (fd_, 1);
}

void KvLoopTurn::cancel() noexcept
{
    KV_ASSERT_MESSAGE_THREAD

    if (fd_ >= 0)
    {
        eventfd_t count = 0;
        eventfd_read (fd_, &count);
    }

    pending_ = false;
}

void KvLoopTurn::onReady()
{
    eventfd_t count = 0;

    // Cancelled between the loop's look and this call: nothing to do.
    if (eventfd_read (fd_, &count) != 0)
        return;

    pending_ = false;
    callback_();
}
