/*
 * Splits the firmware update into one class per step, each overriding only the events its step
 * deals with. doState() holds a step's own work; the rest arrives through callbacks, such as a
 * dialog's button result, a timer tick, a change broadcast or the download engine's reports. An
 * event a class does not override goes to its base. Only UpdaterDoUpdateState adds data members,
 * so whatever else the steps share has to live outside these classes.
 */
#pragma once

#include "firmware/FirmwareUpdater.h"

// The states of the firmware update. Each is built once with the updater and entered through
// FirmwareUpdater::transitionTo. Message thread.

class UpdaterInitialState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterInitialState"; }
    void doState() override;
    void changeHandler (juce::ChangeBroadcaster* source) override;

protected:
    /** The initial check: what needs an update, and where the run goes from here. */
    void check();
};

class UpdaterDongleUpdateState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterDongleUpdateState"; }
    void doState() override;
    // A count of 0 is also a finished run, one in which no task succeeded. The engine has let go
    // of its client by now, so no more progress or steps of that run follow.
    void tasksSucceeded (int count) override;
};

class UpdaterDoneDongleState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterDoneDongleState"; }
    void doState() override;
    // IFirmwareUpdateUi also reports 0 for a dialog closed by closeDialog(), so a 0 need not be
    // the user's choice.
    void alertWindowCallback (int result) override;
};

class UpdaterFailedDongleState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterFailedDongleState"; }
    void doState() override;
    void alertWindowCallback (int result) override;
};

class UpdaterConfirmUpdateState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterConfirmUpdateState"; }
    void doState() override;
    void alertWindowCallback (int result) override;
};

class UpdaterConfirm2UpdateState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterConfirm2UpdateState"; }
    void doState() override;
    void alertWindowCallback (int result) override;
};

class UpdaterCheckBatteryState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterCheckBatteryState"; }
    void doState() override;
    void changeHandler (juce::ChangeBroadcaster* source) override;
    // Shares kBatteryPollMs with UpdaterWaitChargerState: at 500 ms the battery is asked for twice
    // a second, and changing that constant changes both waits.
    void timerCallback() override;
    void alertWindowCallback (int result) override;

private:
    /** Goes on once the battery is read for this update; false while it is not. */
    bool decide();
};

class UpdaterWaitChargerState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    /** How often the battery is asked for while the update waits for it (here and in the check). */
    static constexpr int kBatteryPollMs = 500;

    juce::String name() const override                  { return "UpdaterWaitChargerState"; }
    void doState() override;
    void changeHandler (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;
    void alertWindowCallback (int result) override;

private:
    bool chargedEnough();
};

class UpdaterDoUpdateState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterDoUpdateState"; }
    void doState() override;
    void tasksSucceeded (int count) override;
    // Receives the steps the engine leaves to its client, such as eUpdateControllerRetry. No other
    // state here overrides it, so elsewhere the base version answers.
    void handleFirmwareCommStateChange (UpdateState step) override;

    // To be read against the count of tasksSucceeded(): with 3 planned, a count of 2 leaves one
    // task without a good identity reply.
    int getPlannedTasks() const noexcept                { return planned_; }

private:
    /** The error bits of the devices of this run that do not report their target now. */
    int versionBits() const;

    // The state is built once with the updater, so these members outlive a run and describe the
    // previous one until they are set again.
    int planned_ = 0;
    bool updatesStompel_ = false, updatesReceiver_ = false, updatesController_ = false;
};

class UpdaterDoneState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterDoneState"; }
    void doState() override;
};

class UpdaterFailedState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterFailedState"; }
    void doState() override;
    void alertWindowCallback (int result) override;
};

class UpdaterEndState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterEndState"; }
    void doState() override;
};

// Inherits changeHandler() and the protected check() unchanged, so an edit to either can affect a
// retry as well as the first check.
class UpdaterRetryState : public UpdaterInitialState
{
public:
    using UpdaterInitialState::UpdaterInitialState;

    juce::String name() const override                  { return "UpdaterRetryState"; }
    void doState() override;
    void alertWindowCallback (int result) override;
};

class UpdaterControllerCheckPairingState : public UpdaterState
{
public:
    using UpdaterState::UpdaterState;

    juce::String name() const override                  { return "UpdaterControllerCheckPairingState"; }
    void doState() override;
    void alertWindowCallback (int result) override;
};
