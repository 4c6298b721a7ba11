#pragma once

#include <juce_graphics/juce_graphics.h>

// The glowy look and feel's colours as its drawing must show them, written out here rather than
// taken from the program, so that a wrong colour there cannot pass.
namespace kvtest::glowy
{
    inline const juce::Colour kBlue { 0xFF00AEFF };
    inline const juce::Colour kHoverBlue { 0xFF48C5FF };
    inline const juce::Colour kPressedBlue { 0xFF78D4FF };
    inline const juce::Colour kGrey { 0xFF808080 };
    inline const juce::Colour kDarkGrey { 0xFF555555 };
    inline const juce::Colour kLightGrey { 0xFFD3D3D3 };
    inline const juce::Colour kGreen { 0xFF008000 };
    inline const juce::Colour kRed { 0xFFFF0000 };
}
