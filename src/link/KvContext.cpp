#include "link/KvContext.h"

#include "model/PlayModel.h"

void KvContext::setStatusMessage (juce::String text)
{
    if (auto* playModel = getPlayModel())
        playModel->addToComLog (text);
}
