#include "app/OnScreenPictures.h"

namespace
{
    /** Component::isShowing without asking whether the window is minimised, which on this
        platform is a round trip to the display server, and a page shown or hidden asks it for
        every picture on the page. A minimised window keeps its pictures. */
    bool isOnTheScreen (const juce::Component& component)
    {
        for (auto* c = &component; c != nullptr; c = c->getParentComponent())
        {
            if (! c->isVisible())
                return false;

            if (c->isOnDesktop())
                return true;
        }

        return false;
    }
}

OnScreenPictures::OnScreenPictures (juce::Component& owner, std::function<void()> take, std::function<void()> release)
    : owner_ (owner), take_ (std::move (take)), release_ (std::move (release))
{
    owner_.addComponentListener (this);
    watchAncestors();
}

OnScreenPictures::~OnScreenPictures()
{
    stopWatchingAncestors();
    owner_.removeComponentListener (this);
}

void OnScreenPictures::takeForPainting()
{
    if (! holds_)
    {
        holds_ = true;
        take_();
    }
}

void OnScreenPictures::componentVisibilityChanged (juce::Component&)
{
    update();
}

void OnScreenPictures::componentParentHierarchyChanged (juce::Component& component)
{
    // An ancestor's change reaches the owner as well; re-watching from inside an ancestor's own
    // call would add this listener to the list being called.
    if (&component != &owner_)
        return;

    watchAncestors();
    update();
}

void OnScreenPictures::watchAncestors()
{
    stopWatchingAncestors();

    for (auto* parent = owner_.getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
    {
        parent->addComponentListener (this);
        ancestors_.emplace_back (parent);
    }
}

void OnScreenPictures::stopWatchingAncestors()
{
    for (auto& ancestor : ancestors_)
        if (auto* component = ancestor.getComponent())
            component->removeComponentListener (this);

    ancestors_.clear();
}

void OnScreenPictures::update()
{
    // Taken here, when the owner comes on the screen, not when painted: the change that shows it
    // asks for the paint, which then finds the pictures in place.
    if (isOnTheScreen (owner_))
    {
        takeForPainting();
    }
    else if (holds_)
    {
        holds_ = false;
        release_();
    }
}
