#include "base/KvProcessTempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "base/KvFileName.h"

namespace
{
    /** The folder and the process that made it. Not the framework's strings: the folder is removed
        as the static objects go, when those may be gone already. */
    struct Folder
    {
        ~Folder()       { remove(); }

        void remove() noexcept
        {
            const std::scoped_lock held (lock);

            if (owner == ::getpid() && ! path.empty())
            {
                std::error_code ignored;
                std::filesystem::remove_all (path, ignored);
                path.clear();
            }
        }

        // Recursive: a lost display noticed while within() runs on that thread ends the process there.
        std::recursive_mutex lock;
        std::string path;
        pid_t owner = 0;
    };

    Folder& folder()
    {
        static Folder theFolder;
        return theFolder;
    }

    /** Sets TMPDIR for as long as it lives, then sets back what was there. */
    class TempFolderNamed
    {
    public:
        explicit TempFolderNamed (const std::string& path)
        {
            if (const auto* value = std::getenv ("TMPDIR"))
                before_ = value;

            ::setenv ("TMPDIR", path.c_str(), 1);
        }

        ~TempFolderNamed()
        {
            if (before_.has_value())
                ::setenv ("TMPDIR", before_->c_str(), 1);
            else
                ::unsetenv ("TMPDIR");
        }

        TempFolderNamed (const TempFolderNamed&) = delete;
        TempFolderNamed& operator= (const TempFolderNamed&) = delete;

    private:
        std::optional<std::string> before_;
    };
}

void KvProcessTempFolder::within (const std::function<void()>& make)
{
    auto& own = folder();
    const std::scoped_lock held (own.lock);

    if (own.owner != ::getpid() || own.path.empty())
    {
        // A parent's, after a fork, stays the parent's.
        own.path.clear();
        own.owner = ::getpid();

        auto name = fileInFolder (juce::File::getSpecialLocation (juce::File::tempDirectory),
                                  "KelvarinUtility-" + juce::String (static_cast<int> (own.owner)) + "-XXXXXX")
                        .getFullPathName().toStdString();

        if (::mkdtemp (name.data()) != nullptr)
            own.path = name;
    }

    // None could be made: the system's temp folder, as without this.
    if (own.path.empty())
    {
        make();
        return;
    }

    const TempFolderNamed named (own.path);
    make();
}

juce::File KvProcessTempFolder::get()
{
    auto& own = folder();
    const std::scoped_lock held (own.lock);
    return own.owner == ::getpid() && ! own.path.empty() ? juce::File (own.path) : juce::File();
}

void KvProcessTempFolder::removeNow() noexcept
{
    folder().remove();
}
