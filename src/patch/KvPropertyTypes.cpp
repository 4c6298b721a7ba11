/*
 * Builds the list of property types and searches it by name: addStandardTypes() passes each new
 * type through add() to the OwnedArray, which deletes it with the list, so a pointer from
 * findType() is valid only while the list lives.
 */
#include "patch/KvPropertyTypes.h"

void KvPropertyTypes::addStandardTypes()
{
    add (std::make_unique<KvPropertyType> ("int"));
    add (std::make_unique<KvPropertyType> ("string"));
    add (std::make_unique<PatchHoldPropertyType> ("holdMode"));
    // No property uses "time"; the type is listed all the same.
    add (std::make_unique<PatchTimePropertyType> ("time"));
    add (std::make_unique<PatchSplitLowPropertyType> ("splitLow"));
    add (std::make_unique<PatchSplitHighPropertyType> ("splitHigh"));
    add (std::make_unique<PatchArpModePropertyType> ("arpMode"));
    add (std::make_unique<PatchArpSpeedPropertyType> ("arpSpeed"));
    add (std::make_unique<PatchBoolPropertyType> ("bool"));
    add (std::make_unique<PatchBytesPropertyType> ("bytes"));
    add (std::make_unique<PatchPickSensitivityPropertyType> ("pickSensitivity"));
    add (std::make_unique<PatchQuantizeModePropertyType> ("quantizeMode"));
    // The second argument is the hardware offset: with 24, the transpose text "30" has the model
    // value 30 - 24 = 6.
    add (std::make_unique<KvPropertyType> ("transpose", 24));
    add (std::make_unique<KvPropertyType> ("dynamicOffset", 10));
    add (std::make_unique<KvPropertyType> ("dynamicSensitivity", 10));
}

void KvPropertyTypes::add (std::unique_ptr<KvPropertyType> type)
{
    jassert (type != nullptr);
    types_.add (type.release());
}

const KvPropertyType* KvPropertyTypes::findType (const juce::String& name) const
{
    for (const auto* type : types_)
        if (type->getName() == name)
            return type;

    return nullptr;
}
