#pragma once

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** For as long as this object lives the process works in a folder that is gone: it is made,
        entered and removed. A file named relative to the working folder (a name the framework read
        as a path, "~Junk.kvlib.damaged"; a temporary file made beside one) can then be neither
        made nor moved there, so that whatever meant a file in a folder of its own fails instead
        of writing into the working folder, also where the two share a file system and a rename
        from one to the other would go through. The working folder before is entered again at
        the end. */
    class GoneWorkingFolder
    {
    public:
        GoneWorkingFolder()
        {
            const auto folder = juce::File::createTempFile ("gone-working-folder");
            EXPECT_TRUE (folder.createDirectory());
            EXPECT_TRUE (folder.setAsCurrentWorkingDirectory());
            EXPECT_TRUE (folder.deleteRecursively());
        }

        ~GoneWorkingFolder()
        {
            EXPECT_TRUE (previous_.setAsCurrentWorkingDirectory());
        }

        GoneWorkingFolder (const GoneWorkingFolder&) = delete;
        GoneWorkingFolder& operator= (const GoneWorkingFolder&) = delete;

    private:
        const juce::File previous_ { juce::File::getCurrentWorkingDirectory() };
    };
}
