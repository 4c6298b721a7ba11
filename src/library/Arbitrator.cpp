#include "library/Arbitrator.h"

Arbitrator::Arbitrator()
    : instanceId_ (juce::Uuid().toString())
{
}
