/*
 * Default bodies for the context's status and alert operations: the status text is dropped, and an
 * alert call is passed straight on to progressAlert_ when one is set. The pointer is tested anew
 * on each call, so the updates of an alert already shown go to whichever window is installed by
 * then.
 */
#include "link/KvContext.h"

#include "link/IProgressAlert.h"

void KvContext::setStatusMessage (juce::String text)
{
    juce::ignoreUnused (text);
}

// The second button text is the command the first button stands for.
void KvContext::showAlert (const juce::String& title, const juce::String& message,
                           const juce::String& button1, const juce::String& button2, juce::Colour colour)
{
    // Shares the progress variant's call, with the progress fixed at 0.
    if (progressAlert_ != nullptr)
        progressAlert_->showAlert (title, message, button1, button2, colour, 0);
}

void KvContext::showAlertWithProgress (const juce::String& title, const juce::String& message,
                                       const juce::String& button1, const juce::String& button2,
                                       juce::Colour colour, int progress)
{
    if (progressAlert_ != nullptr)
        progressAlert_->showAlert (title, message, button1, button2, colour, progress);
}

void KvContext::closeAlert()
{
    if (progressAlert_ != nullptr)
        progressAlert_->closeAlert();
}

void KvContext::setAlertProgress (int progress)
{
    if (progressAlert_ != nullptr)
        progressAlert_->setAlertProgress (progress);
}

void KvContext::setAlertWindowMessage (const juce::String& message)
{
    if (progressAlert_ != nullptr)
        progressAlert_->setAlertWindowMessage (message);
}
