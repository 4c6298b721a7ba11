#include "library/Arbitrator.h"

namespace
{
    juce::Array<int> sPorts;
}

Arbitrator::Arbitrator()
    : instanceId_ (juce::Uuid().toString())
{
    // Built under the patch library's singleton lock, so never twice at once.
    if (sPorts.isEmpty())
        sPorts.addArray ({ 49017, 57023 });
}

Arbitrator::~Arbitrator() = default;

const juce::Array<int>& Arbitrator::getPorts() noexcept
{
    return sPorts;
}
