#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include <juce_core/juce_core.h>

#include "link/DeviceSysEx.h"
#include "sim/SimPatchTable.h"

namespace kvsim
{
    /** The value a device holds under `key`, or nothing. */
    inline std::optional<int> valueAt (const std::map<int, int>& values, int key)
    {
        const auto it = values.find (key);
        return it == values.end() ? std::nullopt : std::optional<int> (it->second);
    }

    /** The controller on the guitar as the receiver reaches it: identity, parameter values, the
        global settings its read-back reports and its serial numbers.

        answer() is the controller's side of one parameter pair. Thread-safe; it never calls out.
    */
    class SimController
    {
    public:
        static constexpr int kReadbackSize = 21;
        using SerialNumber = std::array<int, 8>;

        explicit SimController (const IdentityReply& identity = {});

        /** An absent controller (switched off, out of radio range) answers nothing. */
        void setPresent (bool present);
        bool isPresent() const;

        void setIdentity (const IdentityReply& identity);
        IdentityReply identity() const;

        /** The value the controller holds for a parameter number. A write from the program replaces
            it; the query numbers 5, 7, 8, 101, 102, 106 and 107 answer it (0 until set).
            Versions (84, 86) come from the identity, read-back and serial digits from their tables. */
        void setParameter (int number, int value);
        std::optional<int> parameter (int number) const;

        /** The global setting that EDG_PEEK reports at index 0-20. */
        void setReadback (int index, int value);
        int readback (int index) const;

        /** The digits (0-15) that COMM_SERIALNO1-8 report while serial mode `mode` is selected. */
        void setSerialNumber (int mode, const SerialNumber& digits);

        /** In the two write modes the program writes COMM_SERIALNO1-8 (the production serial: its
            numbers in mode 4, letters and date in mode 5), each digit with its low three bits
            repeated in bits 4-6; the digits written so far. */
        static constexpr int kSerialWriteNumbers = 4, kSerialWriteLetters = 5;
        SerialNumber serialNumber (int mode) const;

        /** The value of the pair that answers `number` = `value` from the program, or nothing when
            the controller does not take the number (outside its parameter table, or a read-back
            index beyond 20). A write is taken before it is answered. */
        std::optional<int> answer (int number, int value);

        /** Its 240 hardware patches and the patch exchange. */
        SimPatchTable& patches() noexcept                   { return patches_; }

    private:
        static bool isWriteSerialMode (int mode) noexcept;

        mutable std::mutex mutex_;
        bool present_ = true;
        IdentityReply identity_;
        std::map<int, int> parameters_;
        std::array<int, kReadbackSize> readback_ {};
        std::map<int, SerialNumber> serialNumbers_;
        SimPatchTable patches_;

        JUCE_DECLARE_NON_COPYABLE (SimController)
    };
}
