#include "settings/StartRemovals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/KvFileName.h"
#include "base/KvSafeFileWriter.h"

namespace
{
    constexpr int kStampLength = 19;   // "YYYY-MM-DD_HH-MM-SS"
    constexpr int kMostNumbered = 999;

    /** The entry itself, a link not followed: whether there is anything of that name. */
    bool entryExists (const juce::File& file)
    {
        struct stat status {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
    }

    /** Of a name, the number written as "-<n>" after the stamp: 1 for none, 0 for no such form. */
    int numberAfterStamp (const juce::String& rest)
    {
        if (rest.isEmpty())
            return 1;

        const auto digits = rest.substring (1);

        if (! rest.startsWithChar ('-') || digits.isEmpty() || digits.length() > 3
            || ! digits.containsOnly ("0123456789") || digits.startsWithChar ('0'))
            return 0;

        const auto number = digits.getIntValue();
        return number >= 2 ? number : 0;
    }

    /** The system's reason, with what it means here where its words alone would not say. */
    juce::String reasonFor (int error)
    {
        const juce::String system (std::strerror (error));

        switch (error)
        {
            case EXDEV:     return system + ", as the two folders lie on different file systems, between which a move would be a copy";
            case EEXIST:
            case ENOTDIR:   return system + ", as a file that is no folder has that name";
            case EACCES:
            case EPERM:     return system + ", as the program may not write there";
            default:        return system;
        }
    }

    /** Makes `folder`, whose parent exists or is made; `made` tells whether this call made it,
        not found it (a link to a folder is found). */
    juce::Result makeOne (const juce::File& folder, mode_t mode, bool& made)
    {
        const auto path = folder.getFullPathName();
        made = ::mkdir (path.toRawUTF8(), mode) == 0;
        auto error = made ? 0 : errno;

        if (error == ENOENT && KvSafeFileWriter::makeFolder (folder.getParentDirectory()).wasOk())
        {
            made = ::mkdir (path.toRawUTF8(), mode) == 0;
            error = made ? 0 : errno;
        }

        if (made || (error == EEXIST && folder.isDirectory()))
            return juce::Result::ok();

        return juce::Result::fail ("the folder " + path + " could not be made: " + reasonFor (error));
    }
}

StartRemovals::StartRemovals (juce::File root, juce::Time began)
    : root_ (std::move (root)), baseName_ (nameFor (began))
{
}

juce::String StartRemovals::nameFor (juce::Time time)
{
    return time.formatted ("%Y-%m-%d_%H-%M-%S");
}

std::optional<juce::Time> StartRemovals::timeOfName (const juce::String& name)
{
    if (name.length() < kStampLength || numberAfterStamp (name.substring (kStampLength)) == 0)
        return std::nullopt;

    const auto stamp = name.substring (0, kStampLength);

    // The exact form, digit by digit: anything else is a name the user chose.
    for (int i = 0; i < kStampLength; ++i)
    {
        const auto c = stamp[i];
        const auto separator = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? '-' : '\0';

        if (separator != '\0' ? c != separator : ! juce::CharacterFunctions::isDigit (c))
            return std::nullopt;
    }

    const juce::Time time (stamp.substring (0, 4).getIntValue(), stamp.substring (5, 7).getIntValue() - 1,
                           stamp.substring (8, 10).getIntValue(), stamp.substring (11, 13).getIntValue(),
                           stamp.substring (14, 16).getIntValue(), stamp.substring (17, 19).getIntValue(), 0, true);

    // A day or an hour that does not exist (a 31st of April) comes back as another.
    if (nameFor (time) != stamp)
        return std::nullopt;

    return time;
}

juce::StringArray StartRemovals::namesToPrune (const juce::StringArray& names, juce::Time now)
{
    struct Own
    {
        juce::String name;
        juce::Time time;
        int number = 1;
    };

    std::vector<Own> own;

    for (const auto& name : names)
        if (const auto time = timeOfName (name))
            own.push_back ({ name, *time, numberAfterStamp (name.substring (kStampLength)) });

    std::sort (own.begin(), own.end(), [] (const Own& a, const Own& b)
    {
        return a.time != b.time ? a.time < b.time : a.number < b.number;
    });

    juce::StringArray pruned;
    const auto oldest = now - juce::RelativeTime::days (kDaysKept);

    for (size_t i = 0; i < own.size(); ++i)
        if (own[i].time < oldest && own.size() - 1 - i >= static_cast<size_t> (kNewerKept))
            pruned.add (own[i].name);

    return pruned;
}

juce::StringArray StartRemovals::prune (const juce::File& root, juce::Time now, KvSafeFileWriter::Progress* progress)
{
    juce::StringArray names;

    for (const auto& child : root.findChildFiles (juce::File::findDirectories, false))
        if (! child.isSymbolicLink())
            names.add (child.getFileName());

    juce::StringArray deleted;

    // Folder by folder: many old folders on a slow disk take longer than the writer's bound, each not.
    for (const auto& name : namesToPrune (names, now))
    {
        if (fileInFolder (root, name).deleteRecursively (false))
            deleted.add (name);

        if (progress != nullptr)
            progress->step();
    }

    return deleted;
}

juce::Result StartRemovals::makeFolderLocked (juce::File& folder)
{
    bool made = false;

    if (folder_ != juce::File())
    {
        folder = folder_;
        return makeOne (folder_, 0700, made);
    }

    if (const auto root = makeOne (root_, 0777, made); root.failed())
        return root;

    rootMade_ = rootMade_ || made;

    for (int number = 1; number <= kMostNumbered; ++number)
    {
        const auto candidate = fileInFolder (root_, baseName_ + (number == 1 ? juce::String() : "-" + juce::String (number)));

        // Made by this call, not found: an earlier start's folder of the same second is its own.
        if (::mkdir (candidate.getFullPathName().toRawUTF8(), 0700) == 0)
        {
            folder_ = candidate;
            folder = folder_;
            const std::lock_guard<std::mutex> locked (lock_);
            made_ = folder_;
            return juce::Result::ok();
        }

        if (const auto error = errno; error != EEXIST)
            return juce::Result::fail ("the folder " + candidate.getFullPathName() + " could not be made: " + reasonFor (error));
    }

    return juce::Result::fail ("no folder for this start could be made in " + root_.getFullPathName());
}

juce::Result StartRemovals::placeFor (const juce::String& sub, const juce::String& name, juce::File& place)
{
    const std::lock_guard<std::mutex> working (work_);
    return placeForLocked (sub, name, place);
}

juce::Result StartRemovals::placeForLocked (const juce::String& sub, const juce::String& name, juce::File& place)
{
    juce::File folder;

    if (const auto made = makeFolderLocked (folder); made.failed())
        return made;

    if (sub.isNotEmpty())
    {
        folder = fileInFolder (folder, sub);
        bool made = false;

        if (const auto subMade = makeOne (folder, 0777, made); subMade.failed())
            return subMade;
    }

    // The name as written, never as a path; the number goes before the extension.
    const auto dot = name.lastIndexOfChar ('.');
    const auto stem = dot > 0 ? name.substring (0, dot) : name;
    const auto extension = dot > 0 ? name.substring (dot) : juce::String();

    for (int number = 1; number <= kMostNumbered; ++number)
    {
        place = fileInFolder (folder, number == 1 ? name : stem + " (" + juce::String (number) + ")" + extension);

        if (! entryExists (place))
            return juce::Result::ok();
    }

    return juce::Result::fail ("could not find a free name for " + name + " in " + folder.getFullPathName());
}

juce::Result StartRemovals::moveAside (const juce::File& file, const juce::String& sub, juce::File* movedTo)
{
    const std::lock_guard<std::mutex> working (work_);
    juce::File place;
    auto moved = placeForLocked (sub, file.getFileName(), place);

    // A rename within the settings folder: the same bytes, mode and time, a link moved itself.
    // Where it fails, as across file systems, the file stays: a copy would be no such move.
    if (moved.wasOk() && std::rename (file.getFullPathName().toRawUTF8(), place.getFullPathName().toRawUTF8()) != 0)
    {
        const auto error = errno;
        moved = juce::Result::fail (reasonFor (error));
    }

    if (moved.failed())
    {
        couldNotKeepLocked (place, file.getFileName(), "the folder " + file.getParentDirectory().getFullPathName(), moved.getErrorMessage());
        return juce::Result::fail ("could not move " + file.getFullPathName() + " into " + root_.getFullPathName() + ": " + moved.getErrorMessage());
    }

    if (movedTo != nullptr)
        *movedTo = place;

    return juce::Result::ok();
}

void StartRemovals::couldNotKeep (const juce::File& place, const juce::String& what, const juce::String& from, const juce::String& why)
{
    const std::lock_guard<std::mutex> working (work_);
    couldNotKeepLocked (place, what, from, why);
}

void StartRemovals::couldNotKeepLocked (const juce::File& place, const juce::String& what, const juce::String& from, const juce::String& why)
{
    {
        const std::lock_guard<std::mutex> locked (lock_);
        notPutAside_.push_back ({ what, from, why });
    }

    removeEmptyLocked (place);
}

void StartRemovals::movedBack (const juce::File& place)
{
    const std::lock_guard<std::mutex> working (work_);
    removeEmptyLocked (place);
}

void StartRemovals::removeEmptyLocked (const juce::File& place)
{
    if (folder_ != juce::File())
    {
        // Only an empty folder is removed: whatever got into one keeps it.
        if (place != juce::File())
            for (auto folder = place.getParentDirectory(); folder.isAChildOf (folder_); folder = folder.getParentDirectory())
                ::rmdir (folder.getFullPathName().toRawUTF8());

        if (::rmdir (folder_.getFullPathName().toRawUTF8()) != 0)
            return;

        folder_ = juce::File();
        const std::lock_guard<std::mutex> locked (lock_);
        made_ = juce::File();
    }

    // Made for this start, though the start's own folder in it could not be.
    if (rootMade_ && ::rmdir (root_.getFullPathName().toRawUTF8()) == 0)
        rootMade_ = false;
}

std::vector<StartRemovals::NotPutAside> StartRemovals::takeNotPutAside()
{
    const std::lock_guard<std::mutex> locked (lock_);
    return std::exchange (notPutAside_, {});
}

juce::String StartRemovals::describe (const std::vector<NotPutAside>& notPutAside)
{
    constexpr int kNamesTold = 5;

    struct Group
    {
        juce::String from, why;
        juce::StringArray whats;
    };

    std::vector<Group> groups;

    for (const auto& left : notPutAside)
    {
        const auto found = std::find_if (groups.begin(), groups.end(), [&left] (const Group& g)
        {
            return g.from == left.from && g.why == left.why;
        });

        if (found != groups.end())
            found->whats.add (left.what);
        else
            groups.push_back ({ left.from, left.why, juce::StringArray (left.what) });
    }

    juce::StringArray told;

    for (const auto& g : groups)
    {
        // Sorted: the folder's listing order differs from one file system to the next.
        auto whats = g.whats;
        whats.sort (false);
        const auto more = whats.size() - kNamesTold;

        if (more > 0)
            whats.removeRange (kNamesTold, more);

        told.add (whats.joinIntoString (", ") + (more > 0 ? " and " + juce::String (more) + " more" : juce::String())
                  + " from " + g.from + " (" + g.why + ")");
    }

    return told.joinIntoString ("; ");
}

juce::File StartRemovals::madeFolder() const
{
    const std::lock_guard<std::mutex> locked (lock_);
    return made_;
}
