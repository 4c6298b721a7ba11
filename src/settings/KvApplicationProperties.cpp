/*
 * Links a common settings file behind the user's as its fallback, and at closing writes the user
 * file before freeing both.
 */
#include "settings/KvApplicationProperties.h"

KvApplicationProperties::KvApplicationProperties (const juce::PropertiesFile::Options& userOptions,
                                                  const juce::File& commonFile)
    : KvApplicationProperties (std::make_unique<KvSettingsFile> (userOptions), commonFile)
{
}

KvApplicationProperties::KvApplicationProperties (std::unique_ptr<KvSettingsFile> userFile, const juce::File& commonFile)
{
    // A copy, so both files treat the case of key names alike; userFile must not be null.
    auto commonOptions = userFile->getOptions();
    commonOptions.commonToAllUsers = true;
    commonOptions.doNotSave = true;

    commonProps_ = std::make_unique<KvSettingsFile> (commonFile, commonOptions);
    userProps_ = std::move (userFile);
    userProps_->setFallback (commonProps_.get());
}

KvApplicationProperties::~KvApplicationProperties()
{
    closeFiles();
}

bool KvApplicationProperties::saveIfNeeded (KvSettingsFile::WhenWritten whenWritten)
{
    // After closeFiles() this answers true and whenWritten is not called.
    return userProps_ == nullptr || userProps_->saveIfNeeded (std::move (whenWritten));
}

juce::Result KvApplicationProperties::closeFiles()
{
    // Taken before the reset destroys the file; a second call, as from the destructor, finds null
    // and gives ok.
    const auto closed = userProps_ != nullptr ? userProps_->close() : juce::Result::ok();

    // The user file refers to the common one as its fallback, so it goes first.
    userProps_.reset();
    commonProps_.reset();
    return closed;
}
