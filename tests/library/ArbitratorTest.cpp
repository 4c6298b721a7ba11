/*
 * Checks the ports, in order, and that the library singleton's instance id is 32 lowercase
 * hexadecimal digits.
 */
#include <gtest/gtest.h>

#include "library/PatchPersistence.h"

TEST (Arbitrator, ThePatchLibraryHasAFreshInstanceIdAndTheExchangePorts)
{
    const auto* library = PatchPersistence::getInstance();

    EXPECT_EQ (Arbitrator::getPorts(), (juce::Array<int> { 49017, 57023 }));

    const auto& id = library->getInstanceId();
    EXPECT_EQ (id.length(), 32);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef")) << id;
}
