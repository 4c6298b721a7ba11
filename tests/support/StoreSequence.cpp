/*
 * Runs a seeded random mix of steps against the settings store and the patch library, while a
 * model beside them tracks what they must hold and each mismatch becomes a violation in the
 * result. Run takes the steps, and its Injector makes the writes of the settings file fail in one
 * way at a time. The file is compared with the model once nothing is unsaved or a write was told
 * as done, and the factory patches are compared after each step. An ending then closes the store,
 * has it write what is pending, or stops the process dead. For the stop, runStopped() starts this
 * same program as a child, reads the states it prints, and judges the file left behind by them.
 */
#include "support/StoreSequence.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "library/PatchPersistence.h"
#include "library/SettingsAtExit.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsWriter.h"
#include "support/MessageLoop.h"
#include "support/PermissionsApply.h"
#include "support/ScopedFileSizeLimit.h"

namespace kvtest
{
    namespace
    {
        namespace fmt = PatchListXmlFormat;
        using Ending = StoreSequence::Ending;
        using FailingAtEnd = StoreSequence::FailingAtEnd;

        // The first argument of a child run. runStopped() passes it and runChildIfAsked() looks
        // for it, so both must use this one constant.
        const char* const kChildArgument = "--kv-store-sequence";
        constexpr int kFactoryPatches = 3;
        constexpr int kFactorySavedHold = 1;
        // 7,001 items at three nodes each make 21,003, and the list element itself comes on top.
        constexpr int kBigItems = 7'001;    // an element and two attributes each: more than 20,000 nodes
        constexpr juce::int64 kFileSizeLimit = 2048;
        // The names carry no meaning for the sequence: each key takes its texts from smallText(),
        // and the first one also takes the last change that end() makes.
        const char* const kSmallKeys[] = { "seq.pedal", "seq.mode", "seq.name", "seq.lines", "seq.empty" };
        const char* const kBigKeys[] = { "seq.big0", "seq.big1" };

        // The prefix keeps the sequence's own keys apart from whatever else the settings file
        // holds, such as the master list, which is compared on its own. A new key without it would
        // be reported as lacking in the file.
        bool isSequenceKey (const juce::String& key)    { return key.startsWith ("seq."); }

        // Must come before the settings file's path is asked for. The child and its parent both
        // call this with the same root, and so they mean the same file.
        void putRootsUnder (const juce::File& root)
        {
            AppSettings::overrideRoots ({ root.getChildFile ("config"), root.getChildFile ("etc-xdg"), root.getChildFile ("share") });
        }

        /** This thread's processor time so far: its own work, whatever else the machine runs. */
        double threadCpuMs()
        {
            timespec now {};
            clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
            // Seconds and nanoseconds both become milliseconds: 1 s and 500,000,000 ns give
            // 1500.0.
            return static_cast<double> (now.tv_sec) * 1000.0 + static_cast<double> (now.tv_nsec) / 1.0e6;
        }

        /** The temporary files that writes of the settings file make beside it. */
        juce::Array<juce::File> temporaryFilesBeside (const juce::File& file)
        {
            // Matches by name alone, in the file's own folder and not below it: for a settings
            // file "abc.xml", a file "abc_temp12.xml" counts and "abc.xml" does not.
            juce::Array<juce::File> found;

            for (const auto& f : file.getParentDirectory().findChildFiles (juce::File::findFiles, false))
                if (f.getFileName().startsWith (file.getFileNameWithoutExtension() + "_temp"))
                    found.add (f);

            return found;
        }

        //==============================================================================
        /** The sequence's keys and the hash of each one's text as the file gives it back. */
        using Values = std::map<juce::String, juce::int64>;

        // One short text for a whole state, fit for a line of the child's output. The map keeps
        // its keys sorted, so equal values give equal digests whatever the order they were set in;
        // a key that is absent and one that holds an empty text give different ones.
        juce::String digestOf (const Values& values)
        {
            juce::String all;

            for (const auto& [key, hash] : values)
                all << key << '=' << juce::String::toHexString (hash) << ';';

            return juce::String::toHexString (all.hashCode64());
        }

        /** The file's values of the sequence's keys; nothing when it is no whole settings file. */
        std::optional<Values> storedValues (const juce::File& file, juce::String* masterList = nullptr)
        {
            // The values and `masterList` are filled only after a whole read. On a missing or
            // unreadable file the result is nullopt and the caller's `masterList` keeps what it
            // held.
            juce::StringPairArray read;

            if (! file.existsAsFile() || KvSettingsFile::readFile (file, read).failed())
                return std::nullopt;

            Values values;

            // Only hashes are kept, since a large value's text runs to thousands of items and the
            // comparison needs no more than equality.
            for (int i = 0; i < read.size(); ++i)
                if (isSequenceKey (read.getAllKeys()[i]))
                    values[read.getAllKeys()[i]] = read.getAllValues()[i].hashCode64();

            if (masterList != nullptr)
                *masterList = read["masterPatchList"];

            return values;
        }

        juce::String smallText (juce::Random& random)
        {
            // Texts that need escaping, lines and tabs, none that reads as XML.
            static const char* const pieces[] = { "Pedal", " ", "66", "\xc3\xa9t\xc3\xa9", "a&b", "x<y>", "\"q\"", "it's",
                                                  "\n", "\t", "Bank 3", "-" };
            juce::String text;

            // Between none and five pieces, so an empty text comes up too and must be stored as a
            // value, not as a missing key.
            for (int i = random.nextInt (6); --i >= 0;)
                text << juce::String::fromUTF8 (pieces[random.nextInt (static_cast<int> (std::size (pieces)))]);

            return text;
        }

        // A different `salt` gives each item another text, so two lists with different salts never
        // compare equal. The same salt would give the same list.
        std::shared_ptr<juce::XmlElement> bigValue (int salt)
        {
            auto list = std::make_shared<juce::XmlElement> ("biglist");

            // Items go in from the last to the first, each at the head, so the finished list still
            // reads n = 0, 1, 2 and so on. Appending would walk the list's children for each new
            // item, which adds up at 7,001 of them.
            for (int i = kBigItems; --i >= 0;)
            {
                auto* item = new juce::XmlElement ("item");
                item->setAttribute ("n", i);
                item->setAttribute ("v", juce::String (salt) + "-" + juce::String (i));
                // The list owns the item from here on, which is why it is made with a plain new.
                list->prependChildElement (item);
            }

            return list;
        }

        //==============================================================================
        /** One way at a time for the settings file's writes to fail. */
        class Injector
        {
        public:
            // Each kind needs its counterpart in clear(), and its text in name(), which the
            // violations quote.
            enum class Kind { none, stopAlways, stopCounted, readOnlyFolder, fileIsAFolder, fileSizeLimit };

            Injector (juce::File file, bool permissionsApply, std::function<void (const juce::String&)> problem)
                : file_ (std::move (file)), permissionsApply_ (permissionsApply), problem_ (std::move (problem)) {}
            // Leaves the folder writable and the file back in its place, whatever was being made
            // to fail.
            ~Injector()                         { clear(); }

            Kind kind() const noexcept          { return kind_; }

            // `count` matters to stopCounted alone: it is how many writes are stopped before they
            // work again. The other kinds last until clear().
            void set (Kind kind, int count = 0)
            {
                // The failure set before is undone first, so that two never overlap and clear()
                // has just one to undo.
                clear();

                // Without it, a read-only folder would stop nothing: another way instead.
                if (kind == Kind::readOnlyFolder && ! permissionsApply_)
                    kind = Kind::stopAlways;

                switch (kind)
                {
                    case Kind::none:            break;
                    case Kind::stopAlways:      stop_.emplace(); break;
                    case Kind::stopCounted:     stop_.emplace (count); break;
                    // Without the write bit on the folder, no file can be made in it or renamed
                    // into it, though the settings file itself can still be read.
                    case Kind::readOnlyFolder:  chmod (folder().getFullPathName().toRawUTF8(), 0555); break;
                    case Kind::fileSizeLimit:   limit_.emplace (kFileSizeLimit); break;
                    case Kind::fileIsAFolder:   putAFolderInTheFilesPlace(); break;
                }

                // Set after the switch, so a problem met while the folder is put in place is
                // reported with the failure still named "none".
                kind_ = kind;
            }

            // May be called when nothing fails: the two optionals are then empty and neither
            // branch is taken.
            void clear()
            {
                stop_.reset();
                limit_.reset();

                if (kind_ == Kind::readOnlyFolder)
                    chmod (folder().getFullPathName().toRawUTF8(), 0755);

                if (kind_ == Kind::fileIsAFolder)
                    putTheFileBack();

                // Reset last, since both branches above go by kind_, and a problem met while the
                // file is put back is then reported under the failure it belongs to.
                kind_ = Kind::none;
            }

            // The switch has no default, so a compiler can warn when a kind is added without a
            // text; the "?" below is for values outside the enum.
            static const char* name (Kind kind)
            {
                switch (kind)
                {
                    case Kind::none:            return "none";
                    case Kind::stopAlways:      return "every write stopped before its replace step";
                    case Kind::stopCounted:     return "the next writes stopped before their replace step";
                    case Kind::readOnlyFolder:  return "the folder read-only";
                    case Kind::fileIsAFolder:   return "the file replaced by a folder";
                    case Kind::fileSizeLimit:   return "a file-size limit";
                }

                return "?";
            }

        private:
            juce::File folder() const           { return file_.getParentDirectory(); }
            juce::File aside (const char* name) const   { return folder().getChildFile (name); }

            /** Renames in one step: RENAME_EXCHANGE swaps the two paths (either may be a folder). */
            static bool renameInOneStep (const juce::File& from, const juce::File& to, unsigned int how)
            {
                // False leaves the cause in errno, which the callers read straight after, before
                // another call can change it.
                return renameat2 (AT_FDCWD, from.getFullPathName().toRawUTF8(), AT_FDCWD, to.getFullPathName().toRawUTF8(), how) == 0;
            }

            // The file and the folder change places in one step each way, so that a write under
            // way lands either before the folder comes (its file is the one put back later) or
            // after it has gone, and fails on the folder in between. In two steps, a write could
            // land in the gap and then be overwritten by an older file, though told as written.
            void putAFolderInTheFilesPlace()
            {
                // A folder left by an earlier turn goes first, so the one swapped in is new and
                // empty. rmdir() needs it empty later.
                const auto made = aside (".kv-injected-folder");
                made.deleteRecursively();
                // Stays false on the paths that swap nothing out, so that putTheFileBack() never
                // restores the bytes of an earlier turn.
                hadFile_ = false;

                if (const auto result = made.createDirectory(); result.failed())
                    return problem_ ("could not make a folder to put in the file's place: " + result.getErrorMessage());

                // The loop settles a race with the writer. With a file there, the exchange works
                // at once. With none it gives ENOENT and the folder is moved in; if a write makes
                // the file in between, that move gives EEXIST and the next round exchanges after
                // all. Another error ends the loop with a problem told.
                for (;;)
                {
                    if (renameInOneStep (made, file_, RENAME_EXCHANGE))
                    {
                        // The file as it stood when the folder took its place.
                        fileBytes_.reset();
                        // After the exchange the path `made` names the former settings file, and
                        // file_ names the folder. Reading through file_ here would find no file to
                        // load.
                        hadFile_ = made.loadFileAsData (fileBytes_);
                        made.deleteFile();
                        return;
                    }

                    // No file yet: the folder goes there unless a write has just made one.
                    if (errno == ENOENT && renameInOneStep (made, file_, RENAME_NOREPLACE))
                        return;

                    if (errno != ENOENT && errno != EEXIST)
                    {
                        problem_ ("could not put a folder in place of the file: " + juce::String (std::strerror (errno)));
                        return;
                    }
                }
            }

            void putTheFileBack()
            {
                // There was no file when the folder came, so none may be there after it goes.
                // rmdir() removes an empty folder only, so anything put inside it shows up as a
                // problem and is not deleted unseen.
                if (! hadFile_)
                {
                    if (rmdir (file_.getFullPathName().toRawUTF8()) != 0)
                        problem_ ("could not remove the folder in the file's place: " + juce::String (std::strerror (errno)));

                    return;
                }

                const auto restored = aside (".kv-restored-file");

                // The bytes are first written whole under another name and then swapped in, so the
                // settings path goes from folder to complete file with no state between. The
                // exchange is tried only if that write worked.
                if (! restored.replaceWithData (fileBytes_.getData(), fileBytes_.getSize()) || ! renameInOneStep (restored, file_, RENAME_EXCHANGE))
                    problem_ ("could not put the file back: " + juce::String (std::strerror (errno)));

                // After the swap this path names the injected folder, and after a failed one the
                // copy of the file. Either way it must not stay in the folder.
                restored.deleteRecursively();
            }

            const juce::File file_;
            const bool permissionsApply_;
            const std::function<void (const juce::String&)> problem_;
            Kind kind_ = Kind::none;
            // The failure lasts as long as the object in the optional: emplacing it starts the
            // failure, resetting it ends it. The same holds for limit_.
            std::optional<KvSafeFileWriter::ScopedStopBeforeReplace> stop_;
            std::optional<ScopedFileSizeLimit> limit_;
            // Meaningful only while hadFile_ is true: the file's content at the moment the folder
            // took its place.
            juce::MemoryBlock fileBytes_;
            bool hadFile_ = false;
        };

        //==============================================================================
        /** The user patches as a save must have stored them: by position, the text of each one that
            shows no unsaved change. */
        struct LibrarySnapshot
        {
            // Runs parallel to `saved`: both have one entry for each user patch, in the list's
            // order with the factory patches left out.
            juce::StringArray names;
            // nullopt stands for a patch with an unsaved change. Its stored text may rightly
            // differ from the live one, so it counts towards the number of patches and is not
            // compared.
            std::vector<std::optional<juce::int64>> saved;
        };

        /** One sequence: the store and the library it drives, the model, the failures it makes,
            and what it found. A sequence that ends in a stop prints its states for the parent. */
        class Run
        {
        public:
            // The seed decides the random choices, so a run can be repeated with the same steps
            // and values. Timing against the writer's thread can still differ.
            Run (const juce::File& root, const StoreSequence::Options& options)
                : options_ (options), random_ (static_cast<juce::int64> (options.seed)), printing_ (options.ending == Ending::stop)
            {
                // The order matters: the threads are counted before the settings are opened, the
                // roots are moved before the path is asked for, and the injector needs that path.
                threadsBefore_ = StoreSequence::writerThreads();
                putRootsUnder (root);
                file_ = AppSettings::getUserSettingsOptions().getDefaultFile();
                injector_ = std::make_unique<Injector> (file_, permissions_.applies(), [this] (const juce::String& what) { violation (what); });
            }

            ~Run()
            {
                // The injected failure ends first, so that the library and the settings close over
                // a writable folder with the file in place. After a sequence that ran to its end
                // both are closed already and only the roots are left to give back.
                injector_.reset();

                if (library_ != nullptr)
                    PatchPersistence::deleteInstance();

                settings_ = nullptr;
                AppSettings::clearRootsOverride();
            }

            // For one call only, as the result is moved out at the end. The start counts as step
            // 0, the random steps run from 1, and end() takes the number after the last.
            StoreSequence::Result go()
            {
                setUp();

                for (step_ = 1; step_ <= options_.steps; ++step_)
                {
                    takeAStep();
                    checkFactoryPatches();
                    printState();
                }

                end();
                // Taken after the end, so what the closed settings and library gave back no longer
                // counts, except after endings that leave something open.
                result_.residentBytes = StoreSequence::residentBytes();
                return std::move (result_);
            }

        private:
            // Usable only while settings_ is held. end() lets go of it, so what runs after that
            // reads the file and the model instead.
            KvSettingsFile& user()              { return *settings_->appProperties->getUserSettings(); }
            PatchList& master()                 { return library_->getMasterPatches(); }

            // Records and goes on, so one run can tell of several faults. A text reads like "step
            // 12 (remove a value, failing: none): ...", which with the seed is enough to find the
            // place again.
            void violation (const juce::String& what)
            {
                // The injector may tell of a problem as it goes.
                const auto failing = injector_ != nullptr ? injector_->kind() : Injector::Kind::none;
                result_.violations.add ("step " + juce::String (step_) + " (" + lastStep_ + ", failing: "
                                        + Injector::name (failing) + "): " + what);
            }

            //==========================================================================
            void setUp()
            {
                // The roots have been moved by now. A library instance left from earlier is
                // deleted before a new one is asked for, so that the sequence does not go on with
                // the old one's patches.
                settings_ = AppSettings::getInstance();
                PatchPersistence::deleteInstance();
                library_ = PatchPersistence::getInstance();

                for (int i = 0; i < kFactoryPatches; ++i)
                {
                    auto patch = std::make_unique<Patch>();
                    patch->setName ("Factory " + juce::String (i));
                    patch->setFactoryPatch (true);
                    patch->holdMode.set (kFactorySavedHold);
                    patch->createXml (true, false);
                    // The model's entry starts equal to the patch just made: hold mode 1, nothing
                    // unsaved.
                    factory_.push_back ({ patch->getName(), kFactorySavedHold, false });
                    master().addPatch (patch);
                }

                for (int i = 0; i < options_.userPatches; ++i)
                    addUserPatch();

                // Saved, finished and waited for in this order, so the list has reached the file
                // before settle() compares them. In a child this also prints the first confirmed
                // state, the one the parent starts from.
                library_->saveMasterList (false);
                library_->finishMasterListSave();
                user().waitForWrites();
                lastStep_ = "the start";
                settle();
            }

            void addUserPatch()
            {
                auto patch = std::make_unique<Patch>();
                // addUserPatch() and the rename step draw from the same counter, so no number is
                // given out twice and a name stays unique even after its patch is removed.
                patch->setName ("User " + juce::String (nextPatch_++));
                patch->holdMode.set (random_.nextInt (9));
                master().addPatch (patch);
            }

            /** A user patch's index, at random; -1 when there is none. */
            int anyUserPatch()
            {
                if (master().getNumPatches() <= 0)
                    return -1;

                // Draws until it hits a user patch, at most 20 times, so -1 can also come up by
                // bad luck: with three factory patches and one user patch, 0.75 to the power of 20
                // is about 0.3 percent. Callers then do nothing in that step.
                for (int tries = 0; tries < 20; ++tries)
                    if (const auto i = random_.nextInt (master().getNumPatches()); ! master().isFactoryPatch (i))
                        return i;

                return -1;
            }

            // The model of one factory patch. Entries are found by name, because indexes in the
            // master list shift as patches are removed.
            struct FactoryPatch
            {
                juce::String name;
                int hold = kFactorySavedHold;   // as it must stand
                bool unsaved = false;
            };

            // The steps ask for a save through this method, not the library's own, so that the
            // model of the factory patches follows. A patch edited to hold mode 5 is expected at 1
            // after a save that reverts and at 5 after one that does not; in both cases it no
            // longer shows an unsaved change.
            void saveMasterList (bool revertFactory)
            {
                // What the factory patches lose is decided now.
                for (auto& f : factory_)
                {
                    if (revertFactory)
                        f.hold = kFactorySavedHold;

                    f.unsaved = false;
                }

                library_->saveMasterList (revertFactory);
            }

            // Runs after each step, also while a save is under way, so the library must show the
            // outcome of a save as soon as it was asked for and not only once it is done.
            void checkFactoryPatches()
            {
                for (const auto& f : factory_)
                {
                    auto* patch = master().findPatch (f.name);

                    if (patch == nullptr)
                        violation (f.name + " is gone");
                    else if (patch->holdMode.getValue() != f.hold || patch->hasAnyUnsavedChanges() != f.unsaved)
                        violation (f.name + " has hold mode " + juce::String (patch->holdMode.getValue()) + ", unsaved "
                                   + juce::String (patch->hasAnyUnsavedChanges() ? 1 : 0) + "; the model says "
                                   + juce::String (f.hold) + ", " + juce::String (f.unsaved ? 1 : 0));
                }
            }

            //==========================================================================
            void setSmall (const juce::String& key, const juce::String& text)
            {
                user().setValue (key, text);
                // The model changes together with the store, whether or not a write works: it says
                // what the program holds, and the file has to catch up with it.
                model_[key] = text.hashCode64();
            }

            // Picks one step by weight and times it. A step that changes a value must change
            // model_ or factory_ to match, or later checks report a difference that is none.
            void takeAStep()
            {
                struct Step
                {
                    const char* name;
                    int weight;
                    // Steps marked true are left out of the longest step's time.
                    bool blocks;                // waits for the writer by design: no step of its own work
                    std::function<void()> take;
                };

                const std::vector<Step> steps {
                    { "set a small value", 20, false, [this]
                    {
                        setSmall (kSmallKeys[random_.nextInt (static_cast<int> (std::size (kSmallKeys)))], smallText (random_));
                    } },
                    { "set a small value to what it holds", 3, false, [this]
                    {
                        const juce::String key (kSmallKeys[random_.nextInt (static_cast<int> (std::size (kSmallKeys)))]);

                        // Skipped for a key that is not set: reading it and writing the result
                        // back would add a key that the model does not have.
                        if (model_.count (key) > 0)
                            user().setValue (key, user().getValue (key));
                    } },
                    { "set a value of more than 20,000 nodes", 4, false, [this]
                    {
                        const juce::String key (kBigKeys[random_.nextInt (static_cast<int> (std::size (kBigKeys)))]);
                        auto value = bigValue (nextSalt_++);
                        // Hashed before the value is handed over, as the move leaves `value`
                        // empty, and outside programWork(), so that the test's own work on the
                        // text is not counted as the program's.
                        model_[key] = KvXml::toSingleLineText (*value).hashCode64();

                        // Takes either of two ways in. The first hands over shared ownership; the
                        // second passes a bare pointer, and the element behind it is gone when
                        // this step ends.
                        if (random_.nextBool())
                            programWork ([&] { user().setValue (key, std::move (value)); });
                        else
                            programWork ([&] { user().setValue (key, value.get()); });
                    } },
                    { "set a large value to an equal one", 1, false, [this]
                    {
                        const juce::String key (kBigKeys[0]);

                        if (const auto held = user().getXmlElement (key); held != nullptr && model_.count (key) > 0)
                        {
                            // A separate copy with equal content, so the store meets another
                            // object and not the one it holds. The model stays as it is, since the
                            // text does not change.
                            auto equal = std::make_shared<juce::XmlElement> (*held);
                            programWork ([&] { user().setValue (key, std::move (equal)); });
                        }
                    } },
                    { "remove a value", 6, false, [this]
                    {
                        // One removal in four goes to a large value. Removing a key that is not
                        // set is allowed, and the model's erase then does nothing as well.
                        const juce::String key = random_.nextInt (4) == 0 ? kBigKeys[random_.nextInt (2)]
                                                                           : kSmallKeys[random_.nextInt (static_cast<int> (std::size (kSmallKeys)))];
                        user().removeValue (key);
                        model_.erase (key);
                    } },
                    { "hand the changes to the writer", 8, false, [this]
                    {
                        // Both outcomes are only counted here, as a failure is expected while the
                        // injector is at work. Whether the file is right is judged by the later
                        // comparisons.
                        user().saveIfNeeded ([this] (const juce::Result& r) { ++(r.wasOk() ? result_.writesToldWritten : result_.writesToldFailed); });
                    } },
                    { "save at once", 3, true, [this]
                    {
                        // Only a save told as written is checked. One told as failed is no
                        // violation, since the writes may be failing on purpose.
                        if (user().save())
                            expectFileHoldsModel ("a save told as written");
                    } },
                    { "the delayed save's timer", 6, false, [this]
                    {
                        // The callback is called directly, so the test need not wait for the
                        // interval. With no timer running the program would not get this call, so
                        // the step does nothing.
                        if (! user().isTimerRunning())
                            return;

                        if (const auto interval = AppSettings::getUserSettingsOptions().millisecondsBeforeSaving; user().getTimerInterval() != interval)
                            violation ("the delayed save runs every " + juce::String (user().getTimerInterval()) + " ms");

                        user().timerCallback();
                    } },
                    { "the message loop", 8, false, [this] { runFor (1 + random_.nextInt (4)); } },
                    { "ask for a master list save", 6, false, [this] { saveMasterList (random_.nextBool()); } },
                    { "steps of the master list save", 10, false, [this]
                    {
                        // Takes one to four steps and stops early once the save is done, so saves
                        // are often left half done when other steps change the library.
                        for (int i = 1 + random_.nextInt (4); --i >= 0 && library_->isSavingMasterList();)
                        {
                            if (! waitForMasterListSaveStep())
                                violation ("a master list save under way waits for no step");

                            // Only the step itself is timed, not the wait for it above. Several
                            // steps taken in one go are added up.
                            programWork ([this] { library_->takeMasterListSaveStep(); });
                        }
                    } },
                    { "finish the master list save", 2, false, [this] { library_->finishMasterListSave(); } },
                    { "edit a user patch", 8, false, [this]
                    {
                        if (const auto i = anyUserPatch(); i >= 0)
                        {
                            auto* patch = master().getPatch (i);
                            patch->holdMode.set (random_.nextInt (9));
                            // Marked as unsaved by hand, so snapshotLibrary() does not expect the
                            // new hold mode in the stored list until a save has cleared the mark.
                            patch->setUnsavedChanges (true);
                        }
                    } },
                    { "rename a user patch", 3, false, [this]
                    {
                        // Never to a name used before (the name index has its own test).
                        if (const auto i = anyUserPatch(); i >= 0)
                        {
                            auto* patch = master().getPatch (i);
                            patch->setName ("Renamed " + juce::String (nextPatch_++));
                            patch->setUnsavedChanges (true);
                        }
                    } },
                    { "remove a user patch", 3, false, [this]
                    {
                        if (const auto i = anyUserPatch(); i >= 0)
                        {
                            master().removePatch (i);
                            // Saves with a revert, so edits to the factory patches are dropped by
                            // this step too, in the model as in the library.
                            saveMasterList (true);
                        }
                    } },
                    { "add a user patch", 2, false, [this]
                    {
                        addUserPatch();
                        saveMasterList (random_.nextBool());
                    } },
                    { "edit a factory patch", 4, false, [this]
                    {
                        if (factory_.empty())
                            return;

                        auto& f = factory_[static_cast<size_t> (random_.nextInt (static_cast<int> (factory_.size())))];
                        auto* patch = master().findPatch (f.name);
                        // From 2 to 8, never the saved 1, so an edit can always be told apart from
                        // a patch that was reverted.
                        f.hold = 2 + random_.nextInt (7);
                        f.unsaved = true;
                        patch->holdMode.set (f.hold);
                        patch->setUnsavedChanges (true);
                    } },
                    { "remove a factory patch", 1, false, [this]
                    {
                        // One factory patch always stays, so checkFactoryPatches() has something
                        // to check to the end.
                        if (factory_.size() <= 1)
                            return;

                        const auto which = factory_.begin() + random_.nextInt (static_cast<int> (factory_.size()));
                        // The name is read from the entry before that entry is erased, and the
                        // model is shortened before the save, which walks through all its entries.
                        master().removePatch (master().indexOfPatch (which->name));
                        factory_.erase (which);
                        saveMasterList (random_.nextBool());
                    } },
                    { "make the writes fail, or stop making them fail", 5, false, [this]
                    {
                        using Kind = Injector::Kind;

                        // A failure under way is ended by this step before a later one can set
                        // another, so the store also gets stretches in which its writes work
                        // again.
                        if (injector_->kind() != Kind::none)
                            return injector_->clear();

                        static constexpr Kind kinds[] = { Kind::stopAlways, Kind::stopCounted, Kind::readOnlyFolder,
                                                          Kind::fileIsAFolder, Kind::fileSizeLimit };
                        injector_->set (kinds[random_.nextInt (static_cast<int> (std::size (kinds)))], 1 + random_.nextInt (2));
                    } },
                    { "wait for the writer", 4, true, [this] { user().waitForWrites(); settle(); } },
                };

                int total = 0;

                for (const auto& s : steps)
                    total += s.weight;

                // The weights add up to 107, so `pick` runs from 0 to 106. A pick of 25 loses 20
                // for the first step and 3 for the second; the 2 left is below the third one's
                // weight of 4, so that one is taken. As `pick` is below the total, the loop ends
                // before the end of the list.
                auto pick = random_.nextInt (total);
                auto chosen = steps.begin();

                for (; pick >= chosen->weight; ++chosen)
                    pick -= chosen->weight;

                lastStep_ = chosen->name;
                // Below zero means that the step has timed no part by itself. Its whole time then
                // counts; otherwise only the parts run through programWork() do.
                programMs_ = -1.0;
                const auto start = threadCpuMs();
                chosen->take();
                const auto tookMs = programMs_ >= 0.0 ? programMs_ : threadCpuMs() - start;

                if (! chosen->blocks && tookMs > result_.longestStepMs)
                {
                    result_.longestStepMs = tookMs;
                    result_.longestStep = chosen->name;
                }
            }

            /** Whether a step of the master list save under way waits for the loop's turn, once
                the list's copy, made on the library's thread, has asked for it. */
            bool waitForMasterListSaveStep()
            {
                return waitOffTheLoop ([this] { return library_->isMasterListSaveStepPending(); },
                                       [this] { return library_->isCopyingMasterList(); });
            }

            /** Times the program's own work within a step whose rest is the test's. */
            template <typename Work>
            void programWork (Work&& work)
            {
                const auto start = threadCpuMs();
                work();
                // Adds to what the step has timed so far, with the -1 of the start taken as 0: two
                // parts of 2 ms and 3 ms give 5 ms.
                programMs_ = juce::jmax (programMs_, 0.0) + threadCpuMs() - start;
            }

            //==========================================================================
            /** Once nothing is unsaved and nothing written, the file holds the model. */
            void settle()
            {
                // A folder in the file's place was put there behind the program's back.
                if (user().needsToBeSaved() || injector_->kind() == Injector::Kind::fileIsAFolder)
                    return;

                expectFileHoldsModel ("nothing unsaved");

                // While a save of the list is under way the file may still hold the list before
                // it, so only the single values are compared then.
                if (! library_->isSavingMasterList())
                    expectMasterListHolds (snapshotLibrary(), "nothing unsaved");

                // Tells the parent that the file has reached this state, so an earlier one found
                // after the stop is a loss.
                if (printing_)
                    std::printf ("confirmed %s\n", digestOf (model_).toRawUTF8());
            }

            void printState()
            {
                // Printed after each step, as a write may have put any state since the last
                // confirmed one in the file by the time the process stops.
                if (printing_)
                    std::printf ("state %s\n", digestOf (model_).toRawUTF8());
            }

            void expectFileHoldsModel (const juce::String& when)
            {
                const auto stored = storedValues (file_);

                if (! stored)
                {
                    violation (when + ", but the file is no whole settings file");
                    return;
                }

                // Compared both ways: this loop finds values that are missing or different, and
                // the next one finds removed values that are still stored.
                for (const auto& [key, hash] : model_)
                    if (const auto found = stored->find (key); found == stored->end() || found->second != hash)
                        violation (when + ", but the file " + (found == stored->end() ? "lacks " : "holds another ") + key);

                for (const auto& [key, hash] : *stored)
                    if (model_.count (key) == 0)
                        violation (when + ", but the file still holds " + key);
            }

            LibrarySnapshot snapshotLibrary()
            {
                LibrarySnapshot snapshot;

                // Must run while the library exists, so an end that deletes it takes the snapshot
                // first.
                for (int i = 0; i < master().getNumPatches(); ++i)
                {
                    if (master().isFactoryPatch (i))
                        continue;

                    snapshot.names.add (master().getPatchName (i));
                    const auto* live = master().getLivePatch (i);

                    // A patch without a live object counts as having no unsaved change, so its
                    // text is expected in the file.
                    if (live != nullptr && live->hasAnyUnsavedChanges())
                        snapshot.saved.emplace_back();
                    else
                        snapshot.saved.emplace_back (KvXml::toSingleLineText (*master().createPatchXml (i)).hashCode64());
                }

                return snapshot;
            }

            void expectMasterListHolds (const LibrarySnapshot& snapshot, const juce::String& when)
            {
                juce::String text;
                storedValues (file_, &text);
                const auto list = KvXml::parse (text, KvSettingsFile::kLimits).element;

                if (list == nullptr)
                {
                    violation (when + ", but the file holds no master list");
                    return;
                }

                const auto stored = fmt::childrenTagged (*list, fmt::kPatchTag);

                // The numbers must agree before the loop below may pair the patches by position.
                // Factory patches are not in the snapshot, so one stored in the list shows up here
                // as one too many.
                if (stored.size() != snapshot.names.size())
                {
                    violation (when + ", but the master list holds " + juce::String (stored.size()) + " patches, not "
                               + juce::String (snapshot.names.size()));
                    return;
                }

                // An entry without a hash is passed over. The name only serves the message; what
                // is compared is the stored element's text.
                for (int i = 0; i < snapshot.names.size(); ++i)
                    if (const auto& saved = snapshot.saved[static_cast<size_t> (i)]; saved && KvXml::toSingleLineText (*stored[i]).hashCode64() != *saved)
                        violation (when + ", but " + snapshot.names[i] + " shows no unsaved change and the master list holds it otherwise");
            }

            //==========================================================================
            void end()
            {
                step_ = options_.steps + 1;
                lastStep_ = StoreSequence::endingName (options_.ending);

                // A last change, so that the end has something to write.
                setSmall (kSmallKeys[0], "last " + juce::String (options_.seed));
                // The last change may reach the file as well, so the parent has to know its state.
                printState();

                if (options_.ending == Ending::stop)
                    return stop();

                // Either a write is under way as the end comes, or none: then whatever the end
                // writes is its own, and once it is told as failed the file must not change.
                if (! options_.writeInFlightAtEnd)
                    user().waitForWrites();

                // The end's writes fail as the options say.
                using Kind = Injector::Kind;

                // asBefore leaves whatever the last steps were making fail, so the end can also
                // meet a read-only folder or a folder in the file's place. The other choices
                // replace it.
                switch (options_.failing)
                {
                    case FailingAtEnd::asBefore:    break;
                    case FailingAtEnd::none:        injector_->clear(); break;
                    case FailingAtEnd::once:        injector_->set (Kind::stopCounted, 1); break;
                    case FailingAtEnd::twice:       injector_->set (Kind::stopCounted, 2); break;
                    case FailingAtEnd::always:      injector_->set (Kind::stopAlways); break;
                }

                // The file's bytes before the end writes anything, for judge() to compare after a
                // failure. Left empty when a write is started here, since that one may change the
                // file, and when the file cannot be read or a folder is in its place; the
                // comparison is then skipped.
                std::optional<juce::MemoryBlock> before;

                if (options_.writeInFlightAtEnd)
                    user().saveIfNeeded();
                else if (juce::MemoryBlock bytes; injector_->kind() != Kind::fileIsAFolder && file_.loadFileAsData (bytes))
                    before = std::move (bytes);

                if (options_.ending == Ending::displayLost)
                {
                    // The settings and the library are still open here, so the snapshot can follow
                    // the write. The failure ends only after the write was told, and before
                    // judge() reads the file, which has to be back in its place by then.
                    const auto told = SettingsAtExit::writeWhatIsPending();
                    const auto snapshot = snapshotLibrary();
                    injector_->clear();
                    judge (told, snapshot, before);

                    // The process would end here; this one closes what is left, unjudged.
                    PatchPersistence::deleteInstance();
                    library_ = nullptr;
                    settings_ = nullptr;
                    return;
                }

                // Taken before the library goes, as it reads the live patches. The library is
                // deleted next, while the settings are still held, and close() is asked last.
                const auto snapshot = snapshotLibrary();
                PatchPersistence::deleteInstance();
                library_ = nullptr;

                // The last reference: the settings go, and close their files.
                settings_ = nullptr;
                const auto told = SettingsAtExit::close();

                // Compared with the count from before the sequence and not with zero, since other
                // settings in this process may have a writer of their own.
                if (StoreSequence::writerThreads() > threadsBefore_)
                    violation ("a writer's thread of the settings runs after the close");

                injector_->clear();
                judge (told, snapshot, before);

                if (options_.ending == Ending::displayLostAfterClose)
                {
                    lastStep_ = "the display lost after the close";

                    // By now the injected failure is over and a new write could work. The answer
                    // must still be the close's, with the same reason, so that a failure is not
                    // told as a success later.
                    if (const auto again = SettingsAtExit::writeWhatIsPending(); again.written != told.written || again.reason != told.reason)
                        violation ("the close was told as " + juce::String (told.written ? "written" : "failed: " + told.reason)
                                   + ", the display lost after it as " + (again.written ? "written" : "failed: " + again.reason));
                }
            }

            /** What an end told must be what happened. */
            void judge (const SettingsAtExit::Outcome& told, const LibrarySnapshot& snapshot, const std::optional<juce::MemoryBlock>& before)
            {
                if (told.file != file_)
                    violation ("the outcome names " + told.file.getFullPathName());

                // A success is held to the full comparison, the master list included, and nothing
                // after this applies to it.
                if (told.written)
                {
                    expectFileHoldsModel ("told as written");
                    expectMasterListHolds (snapshot, "told as written");
                    return;
                }

                if (told.reason.isEmpty())
                    violation ("a failure told without a reason");

                // A failed end may leave no file at all, but one that is there must still read as
                // a whole.
                if (file_.exists() && ! storedValues (file_))
                    violation ("told as failed, and the file is no whole settings file");

                // A failure must mean that nothing was written. If `before` is there, the file has
                // to match it byte for byte, so an end told as failed whose write landed later is
                // caught.
                if (juce::MemoryBlock now; before && ! (file_.loadFileAsData (now) && now == *before))
                    violation ("told as failed (" + told.reason + "), and the file was written after all");
            }

            /** The process ends as if killed, with a write cut short before it could replace the
                file when asked. */
            [[noreturn]] void stop()
            {
                // Puts the folder and the file back in order, as the parent reads them after this
                // process is gone, and lets the write below reach its replace step.
                injector_->clear();

                if (options_.writeInFlightAtEnd)
                {
                    // Never released: the write waits there, its temporary file whole, as the
                    // process ends.
                    auto* pause = new KvSafeFileWriter::ScopedPauseBeforeReplace();
                    user().saveIfNeeded();

                    // Printed only if the write got there within 30 seconds. The parent looks for
                    // the temporary file only after seeing this line.
                    if (pause->waitForWrite (30'000))
                        std::printf ("paused\n");
                }

                // What did not hold before the stop, for the parent to tell.
                for (const auto& v : result_.violations)
                    std::printf ("violation %s\n", v.replace ("\n", " ").toRawUTF8());

                std::printf ("stopped\n");
                // _exit() runs no destructors and does not empty stdio's buffers. The first makes
                // this a stop without a close; the second would lose the printed states without
                // this flush.
                std::fflush (stdout);
                ::_exit (0);
            }

            const StoreSequence::Options options_;
            juce::Random random_;
            PermissionsApply permissions_;
            juce::File file_;
            std::unique_ptr<Injector> injector_;
            AppSettings::Ptr settings_;
            PatchPersistence* library_ = nullptr;
            // What the settings must hold now, as hashes by key. It may be ahead of the file while
            // changes are unsaved.
            Values model_;
            std::vector<FactoryPatch> factory_;
            int nextPatch_ = 0, nextSalt_ = 0, step_ = 0, threadsBefore_ = 0;
            juce::String lastStep_;
            double programMs_ = -1.0;
            StoreSequence::Result result_;
            const bool printing_;
        };
    }

    //==============================================================================
    StoreSequence::Result StoreSequence::run (const juce::File& root, const Options& options)
    {
        root.createDirectory();
        return Run (root, options).go();
    }

    // The child gets the seed, the steps, the user patches, the write in flight and the root. Its
    // ending is a stop by itself, and `failing` has no effect, as a stop ends before that option
    // is read.
    StoreSequence::Result StoreSequence::runStopped (const juce::File& root, Options options)
    {
        Result result;
        root.createDirectory();

        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        juce::ChildProcess child;

        // The order must match the argv indexes in runChildIfAsked(). The seed goes as a signed
        // number and is cast back there, which keeps all 64 bits: the largest seed travels as -1.
        if (! child.start (juce::StringArray { self, kChildArgument, juce::String (static_cast<juce::int64> (options.seed)),
                                               juce::String (options.steps), juce::String (options.userPatches),
                                               options.writeInFlightAtEnd ? "1" : "0", root.getFullPathName() },
                           juce::ChildProcess::wantStdOut))
        {
            result.violations.add ("the child process could not be started");
            return result;
        }

        // Reading lasts until the child closes its output, so the whole list of states is there
        // before the exit code is asked for.
        const auto output = juce::StringArray::fromLines (child.readAllProcessOutput());
        child.waitForProcessToFinish (120'000);

        // Both are needed: a status of 0 alone could also come from a program that ended without
        // reaching its stop.
        if (const auto code = child.getExitCode(); code != 0 || ! output.contains ("stopped"))
            result.violations.add ("the child ended with status " + juce::String (static_cast<int> (code)) + " before its stop");

        for (const auto& line : output)
            if (line.startsWith ("violation "))
                result.violations.add ("before the stop, " + line.fromFirstOccurrenceOf (" ", false, false));

        // What the file may hold: the state of its last write confirmed whole, or a later one.
        juce::StringArray states;

        // A confirmed state drops those before it and stays in the list itself. After confirmed A,
        // state B, confirmed B and state C, the file may hold B or C, and A would be a lost write.
        for (const auto& line : output)
        {
            if (line.startsWith ("confirmed "))
                states.clear();

            if (line.startsWith ("confirmed ") || line.startsWith ("state "))
                states.add (line.fromFirstOccurrenceOf (" ", false, false));
        }

        putRootsUnder (root);
        const auto file = AppSettings::getUserSettingsOptions().getDefaultFile();

        // Checks the test itself: without the temporary file the stop did not cut a write short,
        // and the checks below would prove less than they claim.
        if (output.contains ("paused") && temporaryFilesBeside (file).isEmpty())
            result.violations.add ("the write cut short left no temporary file: the case was not made");

        if (const auto stored = storedValues (file); ! stored)
            result.violations.add ("after the stop the file is no whole settings file");
        else if (! states.contains (digestOf (*stored)))
            result.violations.add ("after the stop the file holds none of the states from its last confirmed write on");

        {
            // The next start, as the program makes it once it holds its instance lock.
            const AppSettings::Ptr again = AppSettings::getInstance();
            // Runs after the file was judged, so that the comparison sees just what the child
            // left. The block ends before the roots are given back, so this reference to the
            // settings is gone by then.
            again->appProperties->getUserSettings()->removeLeftoverWrites();

            if (const auto left = temporaryFilesBeside (file); ! left.isEmpty())
                result.violations.add ("the next start left " + left.getFirst().getFileName() + " beside the file");
        }

        AppSettings::clearRootsOverride();
        return result;
    }

    // Gives nothing when the program was started in the usual way, so the caller goes on.
    // Otherwise this process is a child, and a returned number is its exit status.
    std::optional<int> StoreSequence::runChildIfAsked (int argc, char** argv)
    {
        // Seven are the program's name, the marker and five values. The count is tested first, so
        // argv[1] is not read when it is not there.
        if (argc < 7 || std::strcmp (argv[1], kChildArgument) != 0)
            return std::nullopt;

        Options options;
        options.seed = static_cast<std::uint64_t> (juce::String (argv[2]).getLargeIntValue());
        options.steps = juce::String (argv[3]).getIntValue();
        options.userPatches = juce::String (argv[4]).getIntValue();
        options.writeInFlightAtEnd = juce::String (argv[5]) == "1";
        options.ending = Ending::stop;

        // What this process leaves in the temporary folder as it stops goes with the root.
        const juce::File root { juce::String (argv[6]) };
        const auto temporary = root.getChildFile ("tmp");
        temporary.createDirectory();
        // Set before the run, so that the temporary folder is already the one under the root when
        // the sequence asks for it.
        setenv ("TMPDIR", temporary.getFullPathName().toRawUTF8(), 1);

        run (root, options);
        // Not 0, so the parent reports a child that got this far.
        return 3;   // a stop never returns
    }

    juce::int64 StoreSequence::residentBytes()
    {
        long pages = 0, resident = 0;

        // The second number in this file is the count of pages in memory: 2,560 pages of 4,096
        // bytes make 10,485,760 bytes. If it cannot be opened or read, the result is 0.
        if (auto* statm = std::fopen ("/proc/self/statm", "r"))
        {
            if (std::fscanf (statm, "%ld %ld", &pages, &resident) != 2)
                resident = 0;

            std::fclose (statm);
        }

        return static_cast<juce::int64> (resident) * sysconf (_SC_PAGESIZE);
    }

    int StoreSequence::writerThreads()
    {
        int count = 0;

        // Linux keeps one folder here for each thread of the process. `comm` ends in a line break,
        // hence the trim, and holds at most 15 characters, so a longer kThreadName would never
        // match. A thread that ends during the loop gives an empty text and is not counted.
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == KvSettingsWriter::kThreadName)
                ++count;

        return count;
    }

    // Also names the step in violations found during the end, so the texts are written to follow a
    // step number.
    const char* StoreSequence::endingName (Ending ending)
    {
        switch (ending)
        {
            case Ending::close:                 return "the close";
            case Ending::displayLost:           return "the display lost";
            case Ending::displayLostAfterClose:  return "the close, then the display lost";
            case Ending::stop:                  return "a stop without a close";
        }

        return "?";
    }

    // Like endingName(), it covers each value of its enum without a default, and "?" is left for a
    // number that is none of them.
    const char* StoreSequence::failingName (FailingAtEnd failing)
    {
        switch (failing)
        {
            case FailingAtEnd::asBefore:    return "as before";
            case FailingAtEnd::none:        return "none";
            case FailingAtEnd::once:        return "once";
            case FailingAtEnd::twice:       return "twice";
            case FailingAtEnd::always:      return "always";
        }

        return "?";
    }
}
