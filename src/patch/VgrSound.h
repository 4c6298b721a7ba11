#pragma once

#include "patch/Instrument.h"

/** The patch's guitar-processing plug-in slot (slot 5). Its state files end in ".kvv". */
class VgrSound : public Instrument
{
public:
    VgrSound();
    VgrSound (const VgrSound& other) = default;
    VgrSound& operator= (const VgrSound& other) = default;
    ~VgrSound() override;

    juce::String getFileExtension() const override;
    bool setViState (const juce::MemoryBlock* state) override;
};
