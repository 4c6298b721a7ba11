/*
 * Names the slot's file extension and passes state changes straight to replaceViState, returning
 * its result.
 */
#include "patch/VgrSound.h"

VgrSound::VgrSound()
    : Instrument (eVgrSound)
{
}

VgrSound::~VgrSound() = default;

juce::String VgrSound::getFileExtension() const
{
    return "kvv";
}

bool VgrSound::setViState (const juce::MemoryBlock* state)
{
    return replaceViState (state);
}
