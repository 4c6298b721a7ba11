/*
 * Holds the state of a simulated controller and answers parameter pairs from it. answer() sorts a
 * number into one of several sources: the read-back table, the identity's version, a held value,
 * the serial digits, or a plain write that is stored and echoed. The setters and getters let a
 * test prepare and inspect the same state. One mutex guards it, taken once by each method that
 * touches it.
 */
#include "sim/SimController.h"

#include "link/SysControlParameterMap.h"

namespace kvsim
{
    using Map = SysControlParameterMap;

    SimController::SimController (const IdentityReply& identity)
        : identity_ (identity)
    {
        // Factory globals: sensitivity 8 on every string, tune base 0 cents, hand position off,
        // standard open notes, default button actions. A charged controller playing guitar and synth.
        readback_ = { 7, 7, 7, 7, 7, 7, 99, 0, 0, 0, 64, 59, 55, 50, 45, 40, 0, 0, 5, 6, 1 };
        parameters_[Map::GTR_STATE] = 3;
        // Kept among the parameters, not in the read-back table, because answer() looks these
        // query numbers up there.
        parameters_[Map::BATTERY_VOLTAGE] = 95;
    }

    void SimController::setPresent (bool present)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        present_ = present;
    }

    bool SimController::isPresent() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return present_;
    }

    void SimController::setIdentity (const IdentityReply& identity)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        identity_ = identity;
    }

    IdentityReply SimController::identity() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return identity_;
    }

    void SimController::setParameter (int number, int value)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        parameters_[number] = value;
    }

    // Gives nothing for a number never set, whereas answer() reports 0 for a held query in that
    // state.
    std::optional<int> SimController::parameter (int number) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return valueAt (parameters_, number);
    }

    // The index must be within 0-20, which jassert checks in debug builds; readback() returns 0
    // outside that range.
    void SimController::setReadback (int index, int value)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        jassert (juce::isPositiveAndBelow (index, kReadbackSize));
        readback_[static_cast<size_t> (index)] = value;
    }

    int SimController::readback (int index) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return juce::isPositiveAndBelow (index, kReadbackSize) ? readback_[static_cast<size_t> (index)] : 0;
    }

    // A mode without digits gives eight zeros; find() is used so that asking does not create an
    // entry.
    SimController::SerialNumber SimController::serialNumber (int mode) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        const auto it = serialNumbers_.find (mode);
        return it == serialNumbers_.end() ? SerialNumber {} : it->second;
    }

    bool SimController::isWriteSerialMode (int mode) noexcept
    {
        return mode == kSerialWriteNumbers || mode == kSerialWriteLetters;
    }

    void SimController::setSerialNumber (int mode, const SerialNumber& digits)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        serialNumbers_[mode] = digits;
    }

    std::optional<int> SimController::answer (int number, int value)
    {
        const std::lock_guard<std::mutex> lock (mutex_);

        // The receiver's own version numbers never reach the controller.
        if (Map::find (number) == nullptr || number == Map::PDRVH || number == Map::PDRVL)
            return std::nullopt;

        // Reads the map directly, since mutex_ is already held and is not recursive: calling
        // parameter() here would lock it twice.
        const auto held = [this] (int n) { return valueAt (parameters_, n).value_or (0); };

        switch (number)
        {
            case Map::EDG_PEEK:
                if (! juce::isPositiveAndBelow (value, kReadbackSize))
                    return std::nullopt;

                // For this number the incoming value is the index and the answer is the setting
                // found there.
                return readback_[static_cast<size_t> (value)];

            // The version is split into two 7-bit halves to fit MIDI data bytes: 300 answers 2
            // here and 44 below, as 2 * 128 + 44 = 300.
            case Map::VRSNUMH:  return (identity_.softwareVersion() >> 7) & 0x7f;
            case Map::VRSNUML:  return identity_.softwareVersion() & 0x7f;

            // These are queries: the incoming value is ignored and nothing is stored.
            case Map::GTR_STATE:
            case Map::BATTERY_VOLTAGE:
            case Map::VOLUME:
            case Map::COMM_TESTSTATUS_RD:
            case Map::COMM_ENC_BOOTLDR_RD:
            case Map::PTCCHKS_MSB:
            case Map::PTCCHKS_LSB:
                return held (number);

            default:
                break;
        }

        // Must come before the read branch below, which matches the same eight numbers in the
        // other modes.
        if (number >= Map::COMM_SERIALNO1 && number <= Map::COMM_SERIALNO8 && isWriteSerialMode (held (Map::COMM_SERIALNO_MODE)))
        {
            // A written digit carries its low three bits again in bits 4-6; anything else is garbage.
            if (((value >> 4) & 0x07) != (value & 0x07))
                return std::nullopt;

            // Digit 9 arrives as 0x19: its low three bits are 1, repeated above as 1, and the mask
            // stores 9. The first digit written in a mode creates its entry with the other seven
            // at 0.
            serialNumbers_[held (Map::COMM_SERIALNO_MODE)][static_cast<size_t> (number - Map::COMM_SERIALNO1)] = value & 0x0f;
            return value;
        }

        if (number >= Map::COMM_SERIALNO1 && number <= Map::COMM_SERIALNO8)
        {
            const auto serial = serialNumbers_.find (held (Map::COMM_SERIALNO_MODE));
            const auto digit = serial == serialNumbers_.end() ? 0 : serial->second[static_cast<size_t> (number - Map::COMM_SERIALNO1)];
            return digit & 0x0f;
        }

        // A write of COMM_SERIALNO_MODE ends here too, and so selects the table that later serial
        // numbers use.
        parameters_[number] = value;
        return value;
    }
}
