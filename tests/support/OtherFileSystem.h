#pragma once

#include <sys/stat.h>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** A new folder on another file system than `beside` (a memory file system where the machine
        has one), for a link there across which a rename fails (EXDEV), deleted with this object.
        isValid() is false where no such place can be written. */
    class FolderOnAnotherFileSystem
    {
    public:
        explicit FolderOnAnotherFileSystem (const juce::File& beside)
        {
            struct stat here {};

            if (::stat (beside.getFullPathName().toRawUTF8(), &here) != 0)
                return;

            for (const auto* candidate : { "/dev/shm", "/run/shm", "/run/user" })
            {
                struct stat there {};
                const juce::File place (candidate);

                if (::stat (candidate, &there) != 0 || there.st_dev == here.st_dev)
                    continue;

                const auto folder = place.getChildFile ("kv-other-" + juce::Uuid().toString());

                if (folder.createDirectory().wasOk())
                {
                    folder_ = folder;
                    return;
                }
            }
        }

        ~FolderOnAnotherFileSystem()
        {
            if (isValid())
                folder_.deleteRecursively();
        }

        bool isValid() const                    { return folder_ != juce::File(); }
        const juce::File& folder() const        { return folder_; }

        FolderOnAnotherFileSystem (const FolderOnAnotherFileSystem&) = delete;
        FolderOnAnotherFileSystem& operator= (const FolderOnAnotherFileSystem&) = delete;

    private:
        juce::File folder_;
    };
}
