#include "app/OnScreenPictures.h"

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
    if (owner_.isShowing())
    {
        takeForPainting();
    }
    else if (holds_)
    {
        holds_ = false;
        release_();
    }
}
