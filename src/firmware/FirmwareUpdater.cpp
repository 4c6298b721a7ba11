/*
 * Runs a firmware update as a state machine and ties it to the engine, the device status, the
 * dialogs and the log. The constructor builds the state objects once; transitionTo() closes the
 * dialog of the state it leaves, stops the timer and runs doState() of the next. Timer ticks,
 * change broadcasts, dialog answers and engine steps go to whichever state is current at that
 * moment. What the engine reports is parked in members and delivered through the async updater on
 * the message thread. attach() registers for device changes, and the destructor takes the
 * registrations back.
 */
#include "firmware/FirmwareUpdater.h"

#include "base/KvLogger.h"
#include "firmware/FirmwareComm.h"
#include "firmware/FirmwareUpdaterStates.h"
#include "firmware/IFirmwareUpdateHost.h"
#include "firmware/IStompelLink.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"
#include "link/StompelChannel.h"
#include "link/SysControlParameterMap.h"
#include "settings/AppSettings.h"

namespace
{
    // Not owned. Whoever installs a ui must replace it or install null before destroying it, or
    // getInstalled() hands out a dangling pointer.
    IFirmwareUpdateUi* installedUi = nullptr;

    // An unknown version becomes 0, which getNamesOfDevicesThatNeedUpdate() takes for "no
    // controller to name".
    int versionOf (const ZIntWithValid& value)
    {
        return value.isValid() ? value.getValue() : 0;
    }
}

IFirmwareUpdateUi* IFirmwareUpdateUi::getInstalled() noexcept     { return installedUi; }
void IFirmwareUpdateUi::install (IFirmwareUpdateUi* ui) noexcept  { installedUi = ui; }

//==============================================================================
UpdaterState::~UpdaterState() = default;

// Makes a timer one-shot for a state that uses this version: the first tick stops it.
void UpdaterState::timerCallback()
{
    updater_.stopTimer();
}

void UpdaterState::newAlertWindow (const juce::String& message, std::vector<FirmwareUpdateDialog::Button> buttons,
                                   bool progressBar)
{
    // alertWindow_ holds a single id, so the earlier dialog must be closed before its id is
    // overwritten; otherwise nothing could close it any more.
    closeAlertWindow();

    FirmwareUpdateDialog dialog;
    dialog.title = "Firmware " + gUpdateString.toLowerCase();
    dialog.message = message;
    dialog.buttons = std::move (buttons);
    dialog.progressBar = progressBar;
    alertWindow_ = updater_.showDialog (dialog);
}

void UpdaterState::closeAlertWindow()
{
    // The id is cleared before the call, so a second close, even one made from within
    // closeDialog(), finds 0 and does nothing.
    if (const auto id = std::exchange (alertWindow_, 0); id != 0)
        updater_.closeDialog (id);
}

//==============================================================================
FirmwareUpdater::FirmwareUpdater (KvContext* context, IFirmwareUpdateUi* ui, const IFirmwareImageSource& images)
    : context_ (context), ui_ (ui), images_ (images)
{
    // The destructor and transitionTo() use the slots without a null test, so a new StateId needs
    // its object here as well.
    states_.resize (eNumStates);
    states_[eInitialState] = std::make_unique<UpdaterInitialState> (*this, context);
    states_[eDongleUpdateState] = std::make_unique<UpdaterDongleUpdateState> (*this, context);
    states_[eDoneDongleState] = std::make_unique<UpdaterDoneDongleState> (*this, context);
    states_[eFailedDongleState] = std::make_unique<UpdaterFailedDongleState> (*this, context);
    states_[eConfirmUpdateState] = std::make_unique<UpdaterConfirmUpdateState> (*this, context);
    states_[eConfirm2UpdateState] = std::make_unique<UpdaterConfirm2UpdateState> (*this, context);
    states_[eCheckBatteryState] = std::make_unique<UpdaterCheckBatteryState> (*this, context);
    states_[eWaitChargerState] = std::make_unique<UpdaterWaitChargerState> (*this, context);
    states_[eDoUpdateState] = std::make_unique<UpdaterDoUpdateState> (*this, context);
    states_[eDoneState] = std::make_unique<UpdaterDoneState> (*this, context);
    states_[eFailedState] = std::make_unique<UpdaterFailedState> (*this, context);
    states_[eEndState] = std::make_unique<UpdaterEndState> (*this, context);
    states_[eRetryState] = std::make_unique<UpdaterRetryState> (*this, context);
    states_[eControllerCheckPairingState] = std::make_unique<UpdaterControllerCheckPairingState> (*this, context);
    // Chosen but not run: doState() waits for restart() or a transition.
    currentState_ = states_[eInitialState].get();
}

FirmwareUpdater::~FirmwareUpdater()
{
    // The channel would ask a client that is gone about the answer to a question still queued.
    if (auto* channel = commandChannel(); channel != nullptr && channel->isQueuedFor (&batteryAnswers_))
        channel->resetQueue();

    // Timer and pending update go first, so neither can call into a state while the rest is taken
    // down.
    stopTimer();
    cancelPendingUpdate();

    for (auto& state : states_)
        state->closeAlertWindow();

    // Another client may have taken over the engine since; that one is left in place.
    if (auto* engine = this->engine(); engine != nullptr && engine->getClient() == this)
        engine->setClient (nullptr);

    if (listenedStatus_ != nullptr)
    {
        listenedStatus_->connectionBroadcaster.removeChangeListener (this);
        listenedStatus_->batteryBroadcaster.removeChangeListener (this);
    }

    if (listenedStompel_ != nullptr)
        listenedStompel_->broadcaster_.removeChangeListener (this);

    setUpdating (false);
}

// May be called again: a listener is added only while none is registered, so a status or processor
// that was null at first is picked up later and none is added twice.
void FirmwareUpdater::attach (IStompelLink* processor)
{
    if (auto* status = guitarStatus(); status != nullptr && listenedStatus_ == nullptr)
    {
        listenedStatus_ = status;
        status->connectionBroadcaster.addChangeListener (this);
        status->batteryBroadcaster.addChangeListener (this);
    }

    stompelProcessor_ = processor;

    if (processor != nullptr && listenedStompel_ == nullptr)
    {
        listenedStompel_ = &processor->getChannel();
        listenedStompel_->broadcaster_.addChangeListener (this);
    }
}

// Enters the initial state directly and not through transitionTo(): no dialog is closed, the timer
// is not stopped and the host's updating flag stays as it is.
void FirmwareUpdater::restart()
{
    currentState_ = states_[eInitialState].get();
    currentState_->doState();
}

void FirmwareUpdater::startCheck (const juce::String& announcement)
{
    auto* model = playModel();
    // Read before announce() can switch the log on, so that tasksSucceeded() knows whether to
    // switch it off again.
    logWasOn_ = model != nullptr && model->isComLogEnabled();
    // Set before restart(), since the initial state may make a transition, and so announce, from
    // within doState().
    pendingAnnouncement_ = announcement;
    restart();
}

void FirmwareUpdater::announce (bool updateFollows)
{
    // Taken out of the member at once, so that one check is announced a single time however many
    // transitions follow.
    const auto line = std::exchange (pendingAnnouncement_, {});

    if (updateFollows)
    {
        // Switched on before the line is written, so that the announcement comes after the start
        // of the log.
        if (auto* model = playModel(); model != nullptr && logForFirmwareUpdates())
            model->enableComLog (true);

        log (line);
        return;
    }

    // A device stuck where no image can help asks for a check again and again: the log is not
    // switched on for that, and says so once.
    if (quietAnnouncementsSaid_.insert (line).second)
        log (line);
}

void FirmwareUpdater::transitionTo (StateId state)
{
    // Must come before currentState_ changes, as it asks which state is being left. Going from the
    // initial state to the question announces an update; going from there to the end state
    // announces a check that leads to none.
    if (pendingAnnouncement_.isNotEmpty() && (isCurrent (eInitialState) || isCurrent (eRetryState)))
        announce (state != eEndState);

    // Dialog ids are kept per state, so the old state has to close its own while it can still be
    // reached here.
    if (currentState_ != nullptr)
        currentState_->closeAlertWindow();

    stopTimer();
    currentState_ = states_[static_cast<size_t> (state)].get();

    // Waiting for devices to show up is not yet an update; everything from the question on is.
    setUpdating (state != eInitialState && state != eEndState);
    // Last, because doState() may itself make a transition. Work placed after it, such as setting
    // the updating flag, would then overwrite the newer state's settings with those of the older.
    currentState_->doState();
}

//==============================================================================
void FirmwareUpdater::progress (double fraction)
{
    *progress_ = fraction;
}

void FirmwareUpdater::updateState (ClientState clientState, UpdateState)
{
    // Bits add up over the reports: a receiver timeout (0x4000000) after a digest error (0x8)
    // gives 0x4000008.
    errorCode_ |= FirmwareTargets::errorBitFor (clientState);
}

void FirmwareUpdater::tasksSucceeded (int count)
{
    tasksSucceeded_ = count;

    if (auto* status = guitarStatus())
        status->resetConnectionStatus();

    // The state hears of the success later, from handleAsyncUpdate(), and not inside the engine's
    // call.
    triggerAsyncUpdate();
    log ("Firmware update: complete.");

    // Undoes only what announce() did: a log that was on before the check stays on. It follows the
    // closing line, so that line is written before the log goes off.
    if (! logWasOn_ && logForFirmwareUpdates())
        if (auto* model = playModel())
            model->enableComLog (false);
}

// One slot holds the step: if another arrives before delivery, the later one replaces it and the
// state sees just that.
void FirmwareUpdater::handleFirmwareCommStateChange (UpdateState step)
{
    pendingEngineState_ = step;
    triggerAsyncUpdate();
}

void FirmwareUpdater::handleAsyncUpdate()
{
    if (currentState_ == nullptr)
        return;

    // eUpdateIdle marks the empty slot. A waiting step goes first; without one, the wake-up is
    // taken as the success count from tasksSucceeded(). The slot is emptied before the call, so a
    // step reported during it is kept for the next round.
    if (const auto pending = std::exchange (pendingEngineState_, eUpdateIdle); pending != eUpdateIdle)
        currentState_->handleFirmwareCommStateChange (pending);
    else
        currentState_->tasksSucceeded (tasksSucceeded_);
}

void FirmwareUpdater::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (currentState_ != nullptr)
        currentState_->changeHandler (source);
}

void FirmwareUpdater::timerCallback()
{
    if (currentState_ != nullptr)
        currentState_->timerCallback();
}

void FirmwareUpdater::showStompelPrompt()
{
    auto* engine = this->engine();

    // The prompt makes sense only while the engine is working on a Stompel; for other devices the
    // call has no effect.
    if (engine == nullptr || engine->getDevice() != eSysExStompel)
        return;

    engine->setUpdateState (eStompelPrompted, eClientStompelEnding, 0.95);
    log ("Firmware update: open ports");

    if (auto* channel = stompelChannel())
        channel->open();

    if (auto* channel = commandChannel())
    {
        channel->open();
        channel->getInputChannel().open();
    }

    // This is the engine's timer, not the updater's, so the stopTimer() in transitionTo() does not
    // end the wait.
    engine->startTimer (FirmwareComm::kStompelPromptWaitMs);

    // Opened through the current state, so the next transition closes it. Both the button and the
    // Escape key answer 1, which firmwareUpdateCallback() passes on; a 0 would be dropped.
    if (currentState_ != nullptr)
        currentState_->newAlertWindow ("Please disconnect and reconnect Stompel's USB cable to complete the update.",
                                       { { "I have done that", 1, FirmwareUpdateDialog::kEscapeKey } });
}

//==============================================================================
juce::String FirmwareUpdater::getNamesOfDevicesThatNeedUpdate() const
{
    using FirmwareTargets::versionText;

    // An open Stompel channel is looked at first, and the receiver and controller only if it
    // yields no text. Versions are compared for being different, not older, so a device newer than
    // its target is named too.
    if (auto* channel = openStompelChannel())
    {
        const auto application = IdentityReply::versionNumber (channel->applicationMajor_, channel->applicationMinor_);
        const auto bootLoader = IdentityReply::versionNumber (channel->bootloaderMajor_, channel->bootloaderMinor_);

        // The channel is open but neither version is known yet: nothing is named, not even an
        // outdated receiver.
        if (application <= 0 && bootLoader <= 0)
            return {};

        if (images_.findImage (FirmwareTargets::eStompelImage) != nullptr)
        {
            // Comes before the version test, because a device waiting in its boot loader needs an
            // image whatever application version it reports.
            if (channel->isInBootloaderMode_)
                return "Stompel (bootloader)";

            if (application > 0 && application != FirmwareTargets::kStompelTarget)
                return "Stompel V" + channel->getFirmwareVersionString() + " to "
                     + versionText (FirmwareTargets::kStompelTarget);
        }
    }

    auto* status = guitarStatus();

    if (status == nullptr || ! status->rxVersionNumber.isValid() || status->rxVersionNumber.getValue() <= 0)
        return {};

    const auto gen = generation();
    const auto receiver = status->rxVersionNumber.getValue();
    const auto receiverTarget = FirmwareTargets::receiverTarget (gen);

    // An outdated receiver is named alone; the controller is considered once the receiver has its
    // target version or has no image. In the Zevir generation, receiver 110 gives "Receiver from
    // V1.10 to V1.13" even if the controller is old as well.
    if (receiver != receiverTarget && images_.findImage (FirmwareTargets::receiverResource (gen)) != nullptr)
        return "Receiver from " + versionText (receiver) + " to " + versionText (receiverTarget);

    juce::StringArray items;

    if (status->dongleBootloader.isValid() && status->dongleBootloader.getValue() != 0)
        items.add ("Receiver in bootloader mode. ");

    const auto controller = versionOf (status->txVersionNumber);
    const auto controllerTarget = FirmwareTargets::controllerTarget (gen);

    if (controller > 0 && controller != controllerTarget
        && images_.findImage (FirmwareTargets::controllerResource (gen)) != nullptr)
        items.add ("Controller from " + versionText (controller) + " to " + versionText (controllerTarget));

    return items.joinIntoString (", ");
}

void FirmwareUpdater::clearGlobals()
{
    targetEncoderVersion = targetDongleVersion = targetStompelVersion = 0;
    targetEncoderMD5 = targetDongleMD5 = targetStompelMD5 = {};
    forcedDongleMD5_ = forcedEncoderMD5_ = forcedStompelMD5_ = {};
    targetStompelBin = nullptr;
    targetStompelBinSize = 0;
    forcedDongleVersion_ = forcedEncoderVersion_ = forcedStompelVersion_ = false;
}

//==============================================================================
FirmwareComm* FirmwareUpdater::engine() const               { return context_ != nullptr ? context_->getFirmwareComm() : nullptr; }
// These getters ask the context at each use and can return null, so callers test the result every
// time.
GuitarStatus* FirmwareUpdater::guitarStatus() const         { return context_ != nullptr ? context_->getGuitarStatus() : nullptr; }
GlobalSettings* FirmwareUpdater::globalSettings() const     { return context_ != nullptr ? context_->getGlobalModel() : nullptr; }
CommandChannel* FirmwareUpdater::commandChannel() const     { return context_ != nullptr ? context_->getCommandChannel() : nullptr; }
IFirmwareUpdateHost* FirmwareUpdater::playModel() const     { return context_ != nullptr ? context_->getFirmwareUpdateHost() : nullptr; }

KvChannel* FirmwareUpdater::stompelChannel() const
{
    return listenedStompel_.get();
}

// Null also when the channel exists but one of its directions is not usable, so callers need a
// single test.
KvChannel* FirmwareUpdater::openStompelChannel() const
{
    auto* channel = stompelChannel();
    return channel != nullptr && channel->okToReceive() && channel->isOutputOpen() ? channel : nullptr;
}

// Without a command channel the original generation is assumed, and with it the targets 188 and
// 282.
ReceiverGeneration FirmwareUpdater::generation() const
{
    auto* channel = commandChannel();
    return channel != nullptr ? channel->getReceiverGeneration() : eGenerationOriginal;
}

const FirmwareImage* FirmwareUpdater::imageFor (int resource)
{
    const auto* image = images_.findImage (resource);

    // A refused image was said when it was loaded.
    if (image == nullptr && ! images_.isRefused (resource) && missingImagesLogged_.insert (resource).second)
        KvLogger::writeToLog ("FirmwareUpdater: no firmware image for the " + FirmwareTargets::describeResource (resource)
                              + " is built in; it is not offered an update.");

    return image;
}

// To be called before the first block goes out, since its message says that nothing was sent. It
// computes the digest again from the bytes, as an image source need not have checked them.
bool FirmwareUpdater::checkDigest (const FirmwareImage& image)
{
    if (image.matchesDigest())
        return true;

    errorCode_ |= FirmwareTargets::kErrorImageDigest;
    const auto text = "Firmware update: the image for the " + FirmwareTargets::describeResource (image.resource)
                    + " does not match its digest. Nothing was sent.";
    log (text);
    KvLogger::writeToLog (text);
    return false;
}

int FirmwareUpdater::showDialog (const FirmwareUpdateDialog& dialog)
{
    // 0 is the id for "no dialog", so closeAlertWindow() has nothing to do later.
    if (ui_ == nullptr)
        return 0;

    // The ui may keep the callback longer than the updater lives; the weak reference turns a late
    // answer into a no-op.
    juce::WeakReference<FirmwareUpdater> self (this);

    return ui_->showDialog (dialog, progress_, [self] (int result)
    {
        if (self != nullptr)
            self->firmwareUpdateCallback (result);
    });
}

void FirmwareUpdater::closeDialog (int id)
{
    if (ui_ != nullptr)
        ui_->closeDialog (id);
}

// The answer goes to the state current now, which need not be the one that opened the dialog.
// Buttons need values other than 0, as 0 counts as no answer.
void FirmwareUpdater::firmwareUpdateCallback (int result)
{
    if (result != 0 && currentState_ != nullptr)
        currentState_->alertWindowCallback (result);
}

void FirmwareUpdater::quit (bool copyLog)
{
    // The log has to be copied before the application is asked to quit.
    if (auto* model = playModel(); model != nullptr && copyLog)
        model->copyComLogToClipboard();

    if (ui_ != nullptr)
        ui_->quitApplication();
}

void FirmwareUpdater::log (const juce::String& text)
{
    if (auto* model = playModel())
        model->addToComLog (text);
}

// Drops queued commands before the channels stop being the boot loader client's. With `setIdle`
// false the engine keeps its last update state and progress.
void FirmwareUpdater::releaseEngine (bool setIdle)
{
    if (auto* channel = commandChannel())
        channel->resetQueue();

    if (auto* engine = this->engine())
    {
        engine->setBootloaderClientOfChannels (false);

        if (setIdle)
            engine->setUpdateState (eUpdateIdle, eClientIdle, 0.0);
    }
}

void FirmwareUpdater::setUpdating (bool updating)
{
    if (auto* model = playModel())
        model->setFirmwareUpdating (updating);
}

// The answer takes three steps: ackMsg() notes the status' report count, the status stores the
// value, and batteryReadForUpdate() returns it once the count has moved on.
void FirmwareUpdater::askForBattery()
{
    // A question still queued may be waiting for answers to earlier ones: another would only
    // wait behind it.
    if (auto* channel = commandChannel(); channel != nullptr && ! channel->isQueuedFor (&batteryAnswers_))
        channel->askAfterEarlierAnswers (SysControlParameterMap::BATTERY_VOLTAGE, &batteryAnswers_);
}

bool FirmwareUpdater::BatteryAnswers::ackMsg (MidiBytes reply)
{
    // The pair's own acknowledgement, as the channel judges a question without a client: the value
    // half of a pair whose number was the battery's.
    auto* channel = owner_.commandChannel();

    if (channel == nullptr || ! reply.isController() || reply.getControllerNumber() != SysControlMessage::kLowController
        || channel->getLastHigh() != SysControlParameterMap::BATTERY_VOLTAGE)
        return false;

    // The guitar status stores this answer once it is acknowledged, so its count now is the one
    // before it.
    if (auto* status = owner_.guitarStatus())
    {
        // Stores only over -1, so the first answer's count stays when more follow. With a count of
        // 4 here, the reading is accepted as soon as the count is no longer 4. The expected value
        // must be a variable, because a failed exchange writes to it.
        std::int64_t none = -1;
        owner_.batteryAnsweredAt_.compare_exchange_strong (none, static_cast<std::int64_t> (status->getBatteryReportCount()));
    }

    return true;
}

// Leaves batteryAnsweredAt_ alone: a refused question is not an answer, and batteryReadForUpdate()
// does not start to accept readings because of it.
bool FirmwareUpdater::BatteryAnswers::nackMsg (const KvMessage*)
{
    return true;
}

int FirmwareUpdater::batteryReadForUpdate() const
{
    auto* status = guitarStatus();
    // Loaded once, so that the sign test and the comparison judge the same value even if ackMsg()
    // stores one in between.
    const auto answeredAt = batteryAnsweredAt_.load();

    // -1 means no usable reading yet: no status, no answer so far, or an answer that the status
    // has not stored. A battery value from before the question is thereby not taken for a fresh
    // one.
    if (status == nullptr || answeredAt < 0 || static_cast<std::int64_t> (status->getBatteryReportCount()) == answeredAt)
        return -1;

    // The value now is that report or a later one; a link lost since took it away.
    return status->battery.isValid() ? status->battery.getValue() : -1;
}

// Without settings the log is left alone: announce() does not switch it on, and tasksSucceeded()
// does not switch it off.
bool FirmwareUpdater::logForFirmwareUpdates() const
{
    auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr;
    return settings != nullptr && settings->getUserBoolProperty ("enableLogForFirmwareUpdates");
}
