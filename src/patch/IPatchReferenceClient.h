#pragma once

#include <juce_core/juce_core.h>

/** How a patch reference list reaches the owner of the patches it names: every entry that starts
    or stops naming a patch is reported, so that each patch knows how often each list refers to it.
    The patch persistence is the one implementation.
*/
class IPatchReferenceClient
{
public:
    virtual ~IPatchReferenceClient() = default;

    /** One more reference of `listName` to the patch; false when no patch has that name (an empty
        name never has one) and nothing was counted. */
    virtual bool addRef (const juce::String& patchName, const juce::String& listName) = 0;

    /** One reference fewer; false when no patch has that name. */
    virtual bool removeRef (const juce::String& patchName, const juce::String& listName) = 0;

    /** Whether the patch can be sent to the hardware. */
    virtual bool isDownloadable (const juce::String& patchName) = 0;

    /** Whether a patch of exactly that name exists. */
    virtual bool patchExists (const juce::String& patchName) = 0;
};
