/*
 * Runs the factory test as a chain of alerts, each answer starting the next step: up button, down
 * button, volume down, volume up, pickup, LED, serial number, timed wait and result.
 * displayFactoryTestStep shows an alert and passes its answer to the step's continuation. The
 * steps raise running flags and then judge counters and velocities gathered while their alert is
 * open. Cancelling and failing both end in a message whose answer calls factoryTestEnded, and
 * until then factoryTestActive_ keeps a second run from starting.
 */
#include "core/KvAudioProcessor.h"

#include <cstdio>

#include "base/KvClock.h"
#include "device/GlobalSettings.h"
#include "library/PatchPersistence.h"
#include "link/SysControlParameterMap.h"

// The factory test's alerts are shown asynchronously: the program needs no nested message loop,
// and each answer continues the test from the alert's callback. Timers keep running meanwhile, so
// timer 13 can close the last, timed alert.

#ifndef KV_SERIAL_LETTER
 #define KV_SERIAL_LETTER 'K'
#endif

namespace
{
    using Map = SysControlParameterMap;

    constexpr int kTestSensitivity = 8;
    constexpr int kPickupSensitivity = 16;
    constexpr int kFretLimitPauseMs = 100;
    constexpr int kPickupSettleMs = 100;
    constexpr int kSerialPauseMs = 240;
    constexpr juce::int64 kTimedAlertMs = 7000;
    constexpr int kSerialModeNumbers = 4, kSerialModeLetters = 5;
    constexpr const char* kCancelled = "Factory test cancelled";
    constexpr const char* kFailed = "Factory test failed!";
}

// Fixed at build time by KV_SERIAL_LETTER. It is the first character a barcode must have and also
// the top byte of the word that serialDateWord builds.
char KvAudioProcessor::serialLetter() noexcept
{
    return KV_SERIAL_LETTER;
}

// Returns an empty string when the text fits, else the reason; the four outputs are written only
// on success. With the letter 'K', "K123A4567F" gives letter2 = 65, n1 = 123, n2 = 456 and hex =
// 127.
juce::String KvAudioProcessor::checkSerialBarcode (const juce::String& text, int& letter2, int& n1, int& n2, int& hex)
{
    if (text.length() != 10)
        return "Must be 10 characters";

    // The format check below would refuse this too; testing it first gives the operator a clearer
    // reason.
    if (text.containsChar ('-'))
        return "Must not contain '-'";

    // Character by character: a reader of numbers would let signs, blanks and short fields by, and
    // the serial is written into the controller for good.
    const auto isDigit = [] (juce::juce_wchar c) { return c >= '0' && c <= '9'; };
    const auto isHexDigit = [isDigit] (juce::juce_wchar c)
    {
        return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };

    for (int i = 0; i < text.length(); ++i)
    {
        const auto c = text[i];
        // The layout is the build's letter, three digits, a capital letter, three digits and two
        // hex digits. Small letters pass only as hex digits.
        const auto fits = i == 0 ? c == static_cast<juce::juce_wchar> (serialLetter())
                         : i == 4 ? (c >= 'A' && c <= 'Z')
                         : i >= 8 ? isHexDigit (c)
                                  : isDigit (c);

        if (! fits)
            return "Invalid format";
    }

    letter2 = static_cast<int> (text[4]);
    n1 = text.substring (1, 4).getIntValue();
    n2 = text.substring (5, 8).getIntValue();
    hex = text.substring (8).getHexValue32();
    return {};
}

// Takes the k-th group of four bits, k = 0 being the highest, and copies its lower three bits into
// bits 4 to 6. The result stays within 0 to 127: 1 becomes 17, 8 stays 8 and 15 becomes 127. k
// must lie between 0 and 7.
int KvAudioProcessor::serialNibbleValue (juce::uint32 value, int k) noexcept
{
    const auto d = static_cast<int> ((value >> (4 * (7 - k))) & 0x0f);
    return d + 16 * (d % 8);
}

// Packs four parts into one word, highest first: letter1, letter2, hex, and the months since
// January 2013, as 24156 is 2013 * 12. The month counts from 0, as juce::Time gives it: June 2024
// is 24288 + 5 - 24156 = 137. Letters 'K' and 'A' with hex 127 then give 0x4B417F89.
juce::uint32 KvAudioProcessor::serialDateWord (int letter1, int letter2, int hex, int year, int month) noexcept
{
    return (static_cast<juce::uint32> (letter1) << 24) + (static_cast<juce::uint32> (letter2) << 16)
         + (static_cast<juce::uint32> (hex) << 8) + static_cast<juce::uint32> (year * 12 + month - 24156);
}

//==============================================================================
void KvAudioProcessor::displayFactoryTestStep (const juce::String& title, const juce::String& message,
                                               const juce::String& button1, const juce::String& button2,
                                               StepAnswer then, bool withEditor)
{
    // Only one alert exists at a time. Deleting the old one ends its modal state, and its callback
    // is told apart by the id raised below.
    factoryTestAlert_.reset();

    auto alert = std::make_unique<juce::AlertWindow> (title, message, juce::MessageBoxIconType::NoIcon);
    alert->setColour (juce::AlertWindow::outlineColourId, juce::Colours::red);
    alert->setColour (juce::AlertWindow::backgroundColourId, juce::Colours::black);
    alert->setColour (juce::AlertWindow::textColourId, juce::Colours::white);

    if (withEditor)
        alert->addTextEditor ("serial", {});

    alert->addButton (button1, 1, juce::KeyPress (juce::KeyPress::returnKey));

    if (button2.isNotEmpty())
        alert->addButton (button2, 2, juce::KeyPress (juce::KeyPress::escapeKey));

    // The callback may run after the alert was replaced or the processor deleted. The id catches
    // the first case and the weak pointer the second, and the pointer must be tested before any
    // member is read.
    const auto id = ++factoryTestAlertId_;
    std::weak_ptr<bool> alive = factoryTestAlive_;

    factoryTestAlert_ = std::move (alert);
    factoryTestMessage_ = message;
    factoryTestAlert_->enterModalState (true, juce::ModalCallbackFunction::create ([this, id, alive, then] (int result)
    {
        // A replaced alert, or one deleted with the engine, answers nothing.
        if (alive.expired() || id != factoryTestAlertId_)
            return;

        if (factoryTestAlert_ != nullptr)
            factoryTestAlert_->setVisible (false);

        juce::String editorText;

        if (factoryTestAlert_ != nullptr && factoryTestAlert_->getTextEditor ("serial") != nullptr)
            editorText = factoryTestAlert_->getTextEditorContents ("serial");

        factoryTestAlert_.reset();
        // Everything is put away before the continuation runs, because that usually opens the next
        // alert and may read the text stored here. Any result but 1, such as a dismissal, counts
        // as the second button.
        lastFactoryTestEditorText_ = editorText;
        then (result == 1 ? 1 : 2);
    }), false);
}

// A message with one button. The answer is ignored, so dismissing it continues just as the button
// does.
void KvAudioProcessor::displayFactoryTestMessage (const juce::String& title, const juce::String& message,
                                                  const juce::String& button, std::function<void()> then)
{
    displayFactoryTestStep (title, message, button, {}, [then] (int)
    {
        if (then)
            then();
    });
}

// The test stays active until this message is answered; only then can runFactoryTest start again.
void KvAudioProcessor::factoryTestCancelled()
{
    displayFactoryTestMessage (kCancelled, " ", "OK", [this] { factoryTestEnded(); });
}

void KvAudioProcessor::factoryTestFailed (const juce::String& reason)
{
    displayFactoryTestMessage (kFailed, reason, "OK", [this] { factoryTestEnded(); });
}

void KvAudioProcessor::factoryTestEnded()
{
    factoryTestActive_ = false;
}

void KvAudioProcessor::setStringSensitivities (int value)
{
    if (globalSettings_ != nullptr)
        for (int string = 0; string < 6; ++string)
            globalSettings_->setSensitivity (string, value);
}

void KvAudioProcessor::queueFretLimit (int value)
{
    commandChannel_.sendHiLoMessage (Map::EDG_ENABLE_FRETLIM, value, nullptr, {}, {}, kFretLimitPauseMs);
}

//==============================================================================
void KvAudioProcessor::runFactoryTest()
{
    // A second start is ignored while a test is under way, so two chains can't share the alert and
    // the counters.
    if (factoryTestActive_)
        return;

    factoryTestActive_ = true;

    displayFactoryTestStep ("Ready to begin Factory Test", " ", "Next", "Cancel", [this] (int answer)
    {
        if (answer != 1)
            return factoryTestCancelled();

        if (auto* library = PatchPersistence::getInstanceWithoutCreating(); library != nullptr && playModel_ != nullptr)
        {
            library->setCurrentLibraryAndPatch (1, 0, playModel_.get(), true);

            if (auto* patch = const_cast<Patch*> (playModel_->getCurrentPatch()))
                playModel_->loadPatch (patch, false);
        }

        // Set before the first button step, so the steps up to the pickup test run at this
        // sensitivity.
        setStringSensitivities (kTestSensitivity);
        factoryTestButtonStep (true);
    });
}

// Runs twice, first for up and then for down, and goes on to the volume steps. Two separate counts
// are kept for each button, and the step passes only when both are exactly 1.
void KvAudioProcessor::factoryTestButtonStep (bool up)
{
    // These refer to members, not locals, so the callback can still use them after this method has
    // returned.
    auto& count = up ? upButtonCount_ : downButtonCount_;
    auto& check = up ? upButtonCheckCount_ : downButtonCheckCount_;
    auto& running = up ? upButtonStepRunning_ : downButtonStepRunning_;
    // Zeroed before the flag goes up, so a press left over from before isn't judged in this step.
    count = 0;
    check = 0;
    running = true;

    displayFactoryTestStep (up ? "Press Up button" : "Press Down button", " ", "Next", "Cancel",
                            [this, up, &count, &check, &running] (int answer)
    {
        running = false;

        if (answer != 1)
            return factoryTestCancelled();

        // Both 0 means not pressed and both 2 or more means pressed too often. What remains is a
        // disagreement, such as 1 and 2 or 0 and 1, and is reported as unreliable.
        const auto a = count.load(), b = check.load();
        const juce::String name = up ? "Up button" : "Down button";

        if (a == 1 && b == 1)
            return up ? factoryTestButtonStep (false) : factoryTestVolumeStep (false);

        if (a == 0 && b == 0)
            return factoryTestFailed (name + " not pressed");

        if (a >= 2 && b >= 2)
            return factoryTestFailed (name + " pressed more than once");

        factoryTestFailed (name + " unreliable");
    });
}

// Runs twice, down and then up, judging how often each volume value was seen. The counts are
// cleared at each start, so the values passed on the way down don't count for the way up.
void KvAudioProcessor::factoryTestVolumeStep (bool up)
{
    for (auto& c : volumeValueCounts_)
        c = 0;

    auto& running = up ? volumeUpStepRunning_ : volumeDownStepRunning_;
    running = true;

    displayFactoryTestStep (up ? "Turn Volume up" : "Turn Volume down", " ", "Next", "Cancel",
                            [this, up, &running] (int answer)
    {
        running = false;

        if (answer != 1)
            return factoryTestCancelled();

        if (! up)
        {
            // Value 0 has to be seen one to three times.
            const auto n = volumeValueCounts_[0].load();

            if (n <= 0)
                return factoryTestFailed ("Volume did not reach 0");

            if (n > 3)
                return factoryTestFailed ("Volume reached 0 too many times");

            return factoryTestVolumeStep (true);
        }

        const auto n126 = volumeValueCounts_[126].load(), n127 = volumeValueCounts_[127].load();

        // Either of the two top values will do, if seen once or twice: 126 five times and 127 once
        // passes. Otherwise the message is chosen by 127 alone.
        if ((n126 >= 1 && n126 <= 2) || (n127 >= 1 && n127 <= 2))
        {
            displayFactoryTestStep ("Observe LED while pickup is tested", " ", "Next", "Cancel", [this] (int next)
            {
                if (next != 1)
                    return factoryTestCancelled();

                factoryTestPickupStep();
            });
            return;
        }

        factoryTestFailed (n127 <= 0 ? "Volume did not reach 127" : "Volume reached 127 too many times");
    });
}

void KvAudioProcessor::factoryTestPickupStep()
{
    // The fret limit and the sensitivity are changed first and given 100 ms to settle before the
    // measuring begins. The limit is put back to 1 once the alert is answered, whatever the
    // answer.
    queueFretLimit (0);
    setStringSensitivities (kPickupSensitivity);

    // The delayed call can't be withdrawn, so it checks that the processor still exists before it
    // touches a member.
    std::weak_ptr<bool> alive = factoryTestAlive_;

    juce::Timer::callAfterDelay (kPickupSettleMs, [this, alive]
    {
        if (alive.expired())
            return;

        // The maxima are cleared before the flag is raised, so notes played earlier don't count in
        // the measurement.
        for (auto& v : stringMaxVelocity_)
            v = 0;

        pickupTestRunning_ = true;

        displayFactoryTestStep ("Please wait while pickup is tested...", "Tested = XXXXXX", "Next", "Cancel", [this] (int answer)
        {
            if (answer == 1)
                setStringSensitivities (kTestSensitivity);

            pickupTestRunning_ = false;
            queueFretLimit (1);

            if (answer != 1)
                return factoryTestCancelled();

            if (! allStringsInWindow())
            {
                // Both limits belong to the window. With limits 40 and 90, measurements of 40 and
                // 90 get "-", while 39 and 91 get "?".
                auto mark = [this] (size_t s)
                {
                    const auto v = stringMaxVelocity_[s].load();
                    return v >= stringMinLimit_[s].load() && v <= stringMaxLimit_[s].load() ? "-" : "?";
                };
                auto at = [] (const std::array<std::atomic<int>, 6>& values, size_t s) { return values[s].load(); };
                const auto& mn = stringMinLimit_;
                const auto& mx = stringMaxLimit_;
                const auto& ms = stringMaxVelocity_;
                char reason[512];
                // Strings are printed from index 5 down to 0 to match the heading, which starts at
                // the low E. The marks, minima, measurements and maxima have to keep this same
                // order.
                std::snprintf (reason, sizeof (reason),
                               "String:     E    A    D   G   B    E \n               %s     %s     %s    %s    %s    %s\n"
                               "Minimum:  %d  %d  %d  %d  %d  %d\nMeasured: %02d  %02d  %02d  %02d  %02d  %02d\n"
                               " Maximum: %d  %d  %d  %d  %d  %d\n",
                               mark (5), mark (4), mark (3), mark (2), mark (1), mark (0),
                               at (mn, 5), at (mn, 4), at (mn, 3), at (mn, 2), at (mn, 1), at (mn, 0),
                               at (ms, 5), at (ms, 4), at (ms, 3), at (ms, 2), at (ms, 1), at (ms, 0),
                               at (mx, 5), at (mx, 4), at (mx, 3), at (mx, 2), at (mx, 1), at (mx, 0));
                return factoryTestFailed (reason);
            }

            factoryTestLedStep();
        });
    });
}

void KvAudioProcessor::factoryTestLedStep()
{
    // The buttons are the other way round here: "No" is the first, so answer 1 means failure, and
    // the return key chooses it.
    displayFactoryTestStep ("Did LED function during last test?", "          ", "No", "Yes", [this] (int answer)
    {
        if (answer == 1)
            return factoryTestFailed ("LED not working");

        factoryTestSerialStep();
    });
}

void KvAudioProcessor::factoryTestSerialStep()
{
    displayFactoryTestStep ("Scan barcode on unit", " ", "Next", "Cancel", [this] (int answer)
    {
        if (answer != 1)
            return factoryTestCancelled();

        int letter2 = 0, n1 = 0, n2 = 0, hex = 0;
        // The text was stored by displayFactoryTestStep just before this callback ran.
        const auto reason = checkSerialBarcode (lastFactoryTestEditorText_, letter2, n1, n2, hex);

        // A bad barcode doesn't fail the test; after the message the same step is shown again,
        // until a serial fits or the operator cancels.
        if (reason.isNotEmpty())
            return displayFactoryTestMessage ("Invalid serial number", reason, "OK", [this] { factoryTestSerialStep(); });

        factoryTestWriteSerial (letter2, n1, n2, hex);
        factoryTestTimedClose();
    }, true);
}

// Sends two 32-bit words, each as a mode message followed by eight values, highest four bits
// first. With n1 = 123 and n2 = 456 the first word is 123456, or 0x1E240, sent as 0, 0, 0, 17,
// 110, 34, 68, 0. The mode has to go ahead of its values, since both words use the same eight
// numbers.
void KvAudioProcessor::factoryTestWriteSerial (int letter2, int n1, int n2, int hex)
{
    const auto now = juce::Time::getCurrentTime();
    const auto numbers = static_cast<juce::uint32> (n1 * 1000 + n2);
    const auto letters = serialDateWord (serialLetter(), letter2, hex, now.getYear(), now.getMonth());

    for (const auto& [mode, value] : { std::pair { kSerialModeNumbers, numbers }, std::pair { kSerialModeLetters, letters } })
    {
        // Each message is given a pause of 240 ms. Two rounds of nine make 18 * 240 = 4320 ms,
        // which fits in the 7000 ms the closing alert stays open.
        commandChannel_.sendHiLoMessage (Map::COMM_SERIALNO_MODE, mode, nullptr, {}, {}, kSerialPauseMs);

        for (int k = 0; k < 8; ++k)
            commandChannel_.sendHiLoMessage (Map::COMM_SERIALNO1 + k, serialNibbleValue (value, k), nullptr, {}, {}, kSerialPauseMs);
    }
}

// Keeps the operator waiting after the serial was queued. The alert's one button serves two ends:
// pressed by hand it cancels, pressed by closeTimedFactoryAlert it leads to the final result.
void KvAudioProcessor::factoryTestTimedClose()
{
    timedAlertStartMs_ = KvClock::nowMs();
    timedAlertPending_ = true;
    timedAlertDurationMs_ = kTimedAlertMs;

    displayFactoryTestMessage ("Please wait...", " ", "Cancel", [this]
    {
        // Still pending means the operator pressed the button before the time was up. The exchange
        // also clears the flag, so the timer won't act on the cancel message that follows.
        if (std::exchange (timedAlertPending_, false))
            return factoryTestCancelled();

        displayFactoryTestMessage ("Test Complete", "Unit passes", "OK", [this]
        {
            if (globalSettings_ != nullptr)
                globalSettings_->updateEncoderConnection (true);

            factoryTestEnded();
        });
    });
}

void KvAudioProcessor::closeTimedFactoryAlert()
{
    // Called repeatedly, it does nothing until the full duration has passed since the alert was
    // opened.
    if (! timedAlertPending_ || KvClock::nowMs() - timedAlertStartMs_ < timedAlertDurationMs_)
        return;

    // Must be cleared before the click: the alert's callback reads this flag to tell the end of
    // the wait from a cancel by hand.
    timedAlertPending_ = false;

    if (factoryTestAlert_ != nullptr)
        factoryTestAlert_->triggerButtonClick ("Cancel");
}
