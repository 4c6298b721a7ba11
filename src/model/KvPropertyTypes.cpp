/*
 * Registers the value types that property rows refer to by name, and finds them again.
 * addStandardTypes has to run before a table looks up its types, because findType returns nullptr
 * for a name not yet added. The list owns the types and hands out plain pointers, which stay valid
 * as long as the types remain in it.
 */
#include "model/KvPropertyTypes.h"

void KvPropertyTypes::addStandardTypes()
{
    add (std::make_unique<KvPropertyType> ("int", 0, -1, -1));
    add (std::make_unique<KvPropertyType> ("string", 0, -1, -1));
    add (std::make_unique<PatchHoldPropertyType> ("holdMode", 0, 0, 8));
    // No property uses "time"; the type is listed all the same.
    add (std::make_unique<PatchTimePropertyType> ("time", 0, -1, -1));
    add (std::make_unique<PatchSplitLowPropertyType> ("splitLow", 0, 1, 126));
    add (std::make_unique<PatchSplitHighPropertyType> ("splitHigh", 0, 2, 127));
    add (std::make_unique<PatchArpModePropertyType> ("arpMode", 0, -1, -1));
    add (std::make_unique<PatchArpSpeedPropertyType> ("arpSpeed", 0, -1, -1));
    add (std::make_unique<PatchBoolPropertyType> ("bool", 0, -1, -1));
    add (std::make_unique<PatchBytesPropertyType> ("bytes", 0, -1, -1));
    add (std::make_unique<PatchPickSensitivityPropertyType> ("pickSensitivity", 0, -1, -1));
    add (std::make_unique<PatchQuantizeModePropertyType> ("quantizeMode", 0, -1, -1));
    add (std::make_unique<KvPropertyType> ("transpose", 24, 0, 48));
    add (std::make_unique<KvPropertyType> ("dynamicOffset", 10, 0, 20));
    add (std::make_unique<KvPropertyType> ("dynamicSensitivity", 10, 0, 20));
}

void KvPropertyTypes::add (std::unique_ptr<KvPropertyType> type)
{
    jassert (type != nullptr);
    // Duplicate names are not rejected; findType returns the one added first.
    types_.add (type.release());
}

const KvPropertyType* KvPropertyTypes::findType (const juce::String& name) const
{
    // The comparison is exact, including case.
    for (const auto* type : types_)
        if (type->getName() == name)
            return type;

    return nullptr;
}
