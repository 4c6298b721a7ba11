#pragma once

#include <string>

#include <sys/inotify.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

namespace kvtest
{
    /** Counts how often a file of a folder is written whole, seen from outside the program: replaced
        by a rename, as the program saves its files, or closed after writing. The folder must exist
        when the counter is made. */
    class FileWriteCounter
    {
    public:
        FileWriteCounter (const juce::File& folder, const juce::String& fileName)
            : fd_ (inotify_init1 (IN_NONBLOCK)), fileName_ (fileName.toStdString())
        {
            if (fd_ >= 0)
                inotify_add_watch (fd_, folder.getFullPathName().toRawUTF8(), IN_MOVED_TO | IN_CLOSE_WRITE);
        }

        ~FileWriteCounter()
        {
            if (fd_ >= 0)
                close (fd_);
        }

        bool isWatching() const noexcept    { return fd_ >= 0; }

        /** The writes since the last call. */
        int take()
        {
            int writes = 0;
            alignas (inotify_event) char buffer[16 * 1024];

            for (ssize_t length; fd_ >= 0 && (length = read (fd_, buffer, sizeof (buffer))) > 0;)
            {
                for (ssize_t offset = 0; offset < length;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);

                    if (event->len > 0 && fileName_ == event->name)
                        ++writes;

                    offset += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
                }
            }

            return writes;
        }

        FileWriteCounter (const FileWriteCounter&) = delete;
        FileWriteCounter& operator= (const FileWriteCounter&) = delete;

    private:
        int fd_;
        std::string fileName_;
    };
}
