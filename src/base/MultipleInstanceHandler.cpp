#include "base/MultipleInstanceHandler.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
    /** The guards that hold their lock, in the order they took it. */
    struct HeldGuards
    {
        std::mutex lock;   // KvLockOrder.h: the single-instance guards' list, a leaf
        std::vector<MultipleInstanceHandler*> inOrder;
    };

    // Never destroyed: a guard may outlive the static objects of a process that ends without
    // its teardown.
    HeldGuards& heldGuards()
    {
        static auto& guards = *new HeldGuards();
        return guards;
    }
}

MultipleInstanceHandler::MultipleInstanceHandler (const juce::String& applicationWord)
    : applicationWord_ (applicationWord),
      lock_ (lockNameFor (applicationWord))
{
}

MultipleInstanceHandler::~MultipleInstanceHandler()
{
    auto& guards = heldGuards();
    const std::scoped_lock hold (guards.lock);

    if (held_.exchange (false))
    {
        lock_.exit();
        guards.inOrder.erase (std::remove (guards.inOrder.begin(), guards.inOrder.end(), this), guards.inOrder.end());
    }
}

bool MultipleInstanceHandler::tryEnter()
{
    auto& guards = heldGuards();
    const std::scoped_lock hold (guards.lock);

    if (held_.load())
        return true;

    if (! lock_.enter (0))
        return false;

    guards.inOrder.push_back (this);
    held_ = true;
    return true;
}

void MultipleInstanceHandler::giveUpBeforeTheProcessEnds()
{
    auto& guards = heldGuards();
    const std::scoped_lock hold (guards.lock);

    while (guards.inOrder.size() > 1)
    {
        auto* last = guards.inOrder.back();
        guards.inOrder.pop_back();
        last->held_ = false;
        last->lock_.exit();
    }
}

juce::String MultipleInstanceHandler::lockNameFor (const juce::String& applicationWord)
{
    return "juceAppLock_" + applicationWord;
}
