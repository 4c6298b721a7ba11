/*
 * Hands out the embedded CSV table as a string built on each call.
 */
#include "patch/FactoryHardwarePatchTable.h"

#include <KvEngineData.h>

juce::String FactoryHardwarePatchTable::getText()
{
    return { KvEngineData::FactoryHardwarePatchTable_csv,
             static_cast<size_t> (KvEngineData::FactoryHardwarePatchTable_csvSize) };
}
