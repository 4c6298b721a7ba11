#pragma once

#include <juce_core/juce_core.h>

#include "library/PatchPersistence.h"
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
}
