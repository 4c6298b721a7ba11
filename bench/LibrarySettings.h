#pragma once

#include <juce_core/juce_core.h>

#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "patch/PatchListXmlFormat.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "support/LargeLibrary.h"
#include "support/ReceiverLinkRig.h"
#include "support/TemporarySettings.h"

namespace kvbench
{
    /** The settings file the program leaves after its first start over a library of `count` fully
        populated user patches: the library stored in the settings, then one start of the settings
        store and the play model, which makes the hardware patches, the backup and saves. Made in
        `settings`' folders, which it leaves stopped; needs the framework initialised. */
    inline juce::MemoryBlock programWrittenLibrary (kvtest::TemporarySettings& settings, int count)
    {
        kvtest::storeLargeLibrary (*settings.start().appProperties->getUserSettings(), count);
        settings.stop();

        {
            auto& store = settings.start();
            PatchPersistence::deleteInstance();
            kvtest::RigContext context;
            context.appSettings = &store;
            context.playModel.init2();

            for (int id = PlayModel::eCacheFillTimer; id <= PlayModel::eSelectCurrentPatchTimer; ++id)
                context.playModel.stopTimer (id);
        }

        settings.stop();

        juce::MemoryBlock bytes;
        AppSettings::getUserSettingsOptions().getDefaultFile().loadFileAsData (bytes);
        return bytes;
    }

    /** The settings file holding a library of `count` fully populated user patches as stored before
        the program ever started over it (no hardware patches, no backup yet). Made in `settings`'
        folders, which it leaves stopped; needs the framework initialised. */
    inline juce::MemoryBlock libraryAsStored (kvtest::TemporarySettings& settings, int count)
    {
        kvtest::storeLargeLibrary (*settings.start().appProperties->getUserSettings(), count);
        settings.stop();

        juce::MemoryBlock bytes;
        AppSettings::getUserSettingsOptions().getDefaultFile().loadFileAsData (bytes);
        return bytes;
    }

    /** Settings as an import of a library of `count` patches leaves them: the patches in the master
        list, a library list "Imported" naming each of them, and its file in the user folder (which
        keeps the list installed). Nothing else: the first start makes the rest. Made in
        `settings`' folders, emptied first, which it leaves stopped. */
    inline void storeLibraryWithAList (kvtest::TemporarySettings& settings, int count)
    {
        namespace fmt = PatchListXmlFormat;

        settings.stop();
        settings.userFolder().deleteRecursively();
        auto& user = *settings.start().appProperties->getUserSettings();
        kvtest::storeLargeLibrary (user, count);

        auto libraries = std::make_shared<juce::XmlElement> (fmt::kRefListArrayTag);
        libraries->setAttribute (fmt::kCurrentLibraryListAttribute, 0);
        auto* list = libraries->createNewChildElement (fmt::kRefPatchListTag);
        list->setAttribute (fmt::kListNameAttribute, "Imported");

        for (int i = count; --i >= 0;)
        {
            auto* ref = new juce::XmlElement (fmt::kPatchRefTag);
            ref->setAttribute (fmt::kNameAttribute, "User " + juce::String (i));
            list->prependChildElement (ref);
        }

        user.setValue ("LibraryLists", std::move (libraries));
        settings.stop();

        juce::XmlElement file (fmt::kPatchListTag);
        file.addChildElement (kvtest::populatedPatch (0)->createXml (true, false).release());
        PatchLibraryFile::write (settings.userFolder().getChildFile ("Imported.kvlib"), file);
    }
}
