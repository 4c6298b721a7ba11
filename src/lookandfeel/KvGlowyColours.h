/*
 * Defines the palette as inline constants, one object shared by every file that includes it; each
 * value is 0xAARRGGBB with a full FF alpha, so a translucent use has to set its own alpha.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

// The glowy look and feel's palette, shared with its slider buttons.
inline const juce::Colour kGlowyBlue { 0xFF00AEFF };
inline const juce::Colour kGlowyHoverBlue { 0xFF48C5FF };
inline const juce::Colour kGlowyPressedBlue { 0xFF78D4FF };
inline const juce::Colour kGlowyPaleBlue { 0xFF85D8FF };
inline const juce::Colour kGlowyBlack { 0xFF000000 };
inline const juce::Colour kGlowyGrey { 0xFF808080 };
inline const juce::Colour kGlowyDarkGrey { 0xFF555555 };
inline const juce::Colour kGlowyLightGrey { 0xFFD3D3D3 };
inline const juce::Colour kGlowyGreen { 0xFF008000 };
inline const juce::Colour kGlowyRed { 0xFFFF0000 };
inline const juce::Colour kGlowyDarkBlue { 0xFF00008B };
