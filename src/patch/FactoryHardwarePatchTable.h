#pragma once

#include <juce_core/juce_core.h>

/** The factory settings of the controller's hardware patches, embedded as CSV text.

    Line 0 is the header of the column labels (those of KvPatchCSVRowProperty); lines 1 to 240
    hold one patch each, line n for hardware slot n - 1. Every line, the last one included, ends
    with one LF; there is no CR. Readers split the text at LF and each line at commas, with the
    double quote as quote character.
    Thread-safe: the text is constant.
*/
struct FactoryHardwarePatchTable
{
    /** The whole table, its bytes taken as 8-bit characters. */
    static juce::String getText();
};
