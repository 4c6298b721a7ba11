/*
 * Keeps a controller's patch memory and plays its side of the patch exchange. answer() parses a
 * message, checks it against the device byte and the known record numbers, then either sends back
 * a stored record or stores a written one and confirms it. The knobs set state that answer()
 * consults, and two logs keep what it accepted. One non-recursive mutex guards the state, so
 * recordBody() and spoil() take no lock and rely on answer() holding it.
 */
#include "sim/SimPatchTable.h"

#include "link/KvHardwareIds.h"

namespace kvsim
{
    namespace
    {
        // createSysExMessage() adds F0 and F7, so the block must come without them.
        juce::MidiMessage withFrame (const juce::Array<std::uint8_t>& block)
        {
            return juce::MidiMessage::createSysExMessage (block.getRawDataPointer(), block.size());
        }

        // A reply without a body: the record number goes back in two halves, so the sender can
        // tell which record is meant.
        juce::MidiMessage shortReply (std::uint8_t deviceByte, std::uint8_t command, int number)
        {
            const std::uint8_t block[] { kKvManufacturerId[0], kKvManufacturerId[1], kKvManufacturerId[2], deviceByte, command,
                                         PatchSysExNumber::high (number), PatchSysExNumber::low (number) };
            return juce::MidiMessage::createSysExMessage (block, static_cast<int> (sizeof (block)));
        }
    }

    SimPatchTable::SimPatchTable()
    {
        for (int n = 0; n < kNumPatches; ++n)
        {
            auto& body = data_[static_cast<size_t> (n)];

            // The mask keeps each value a legal data byte: patch 3 starts 21, 22, 23, while patch
            // 20 starts at 140 & 0x7f = 12.
            for (size_t i = 0; i < body.size(); ++i)
                body[i] = static_cast<std::uint8_t> ((n * 7 + static_cast<int> (i)) & 0x7f);

            names_[static_cast<size_t> (n)] = PatchSysExMessage::nameBody ("Sim " + juce::String (n).paddedLeft ('0', 3), 12);
        }

        // Patch 0 counts as selected until setSelected() is called.
        editData_ = data_[0];
        editName_ = names_[0];
    }

    void SimPatchTable::setDeviceByte (std::uint8_t deviceByte)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        deviceByte_ = deviceByte;
    }

    SimPatchTable::Body SimPatchTable::data (int patch) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        // at() throws std::out_of_range for a patch outside 0 to 239; a negative one becomes a
        // huge index in the cast and throws too.
        return data_.at (static_cast<size_t> (patch));
    }

    void SimPatchTable::setData (int patch, const Body& body)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        data_.at (static_cast<size_t> (patch)) = body;
    }

    // Takes no lock itself because nameBody() does. Byte 0 is read as the length and the text
    // starts at byte 1; the second bound limits the loop when a stored body has a large byte 0.
    juce::String SimPatchTable::name (int patch) const
    {
        const auto body = nameBody (patch);
        juce::String text;

        for (int i = 0; i < body[0] && i < PatchSysExMessage::kMaxNameLength; ++i)
            text << static_cast<char> (body[static_cast<size_t> (1 + i)]);

        return text;
    }

    SimPatchTable::Body SimPatchTable::nameBody (int patch) const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return names_.at (static_cast<size_t> (patch));
    }

    void SimPatchTable::setName (int patch, const juce::String& name)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        names_.at (static_cast<size_t> (patch)) = PatchSysExMessage::nameBody (name, 12);
    }

    // Copies both records, so a later setData() or setName() for the same patch leaves the edit
    // buffer alone.
    void SimPatchTable::setSelected (int patch)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        editData_ = data_.at (static_cast<size_t> (patch));
        editName_ = names_.at (static_cast<size_t> (patch));
    }

    SimPatchTable::Body SimPatchTable::editData() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return editData_;
    }

    std::vector<int> SimPatchTable::requests() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return requests_;
    }

    std::vector<int> SimPatchTable::writes() const
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        return writes_;
    }

    // Replaces what an earlier call left over rather than adding to it; a count of 0 or less
    // spoils nothing.
    void SimPatchTable::spoilNextRecords (Fault fault, int count)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        fault_ = fault;
        faultsLeft_ = count;
    }

    void SimPatchTable::failNextWrites (int count)
    {
        const std::lock_guard<std::mutex> lock (mutex_);
        writesToFail_ = count;
    }

    void SimPatchTable::withholdRecord (int number, bool withhold)
    {
        const std::lock_guard<std::mutex> lock (mutex_);

        if (withhold)
            withheld_.insert (number);
        else
            withheld_.erase (number);
    }

    juce::MidiMessage SimPatchTable::record (std::uint8_t deviceByte, int number, const Body& body)
    {
        return withFrame (PatchSysExMessage::recordBlock (deviceByte, SX_PATCH_DATA, number, body));
    }

    // Call with mutex_ held. A number below kFirstName gives a negative difference in the last
    // range test, so it is refused instead of being used as an index.
    std::optional<SimPatchTable::Body> SimPatchTable::recordBody (int number) const
    {
        if (number == PatchSysExNumber::kSelectedPatch)
            return editData_;

        if (number == PatchSysExNumber::kSelectedName)
            return editName_;

        if (juce::isPositiveAndBelow (number, kNumPatches))
            return data_[static_cast<size_t> (number)];

        if (juce::isPositiveAndBelow (number - PatchSysExNumber::kFirstName, kNumPatches))
            return names_[static_cast<size_t> (number - PatchSysExNumber::kFirstName)];

        return std::nullopt;
    }

    juce::MidiMessage SimPatchTable::spoil (juce::MidiMessage message)
    {
        if (! fault_ || faultsLeft_ <= 0)
            return message;

        const auto fault = *fault_;

        // With a count of 2, the second record takes it to 0 and clears the fault, so the third
        // goes out intact.
        if (--faultsLeft_ == 0)
            fault_.reset();

        std::vector<std::uint8_t> bytes (message.getRawData(), message.getRawData() + message.getRawDataSize());

        if (fault == Fault::badChecksum)
        {
            // Flipping the lowest bit is sure to change the byte, yet keeps a data byte below 128,
            // so the message stays legal MIDI.
            bytes[PatchSysExMessage::kChecksumAt + 1] = static_cast<std::uint8_t> (bytes[PatchSysExMessage::kChecksumAt + 1] ^ 0x01);
        }
        else
        {
            bytes.resize (100);
            // The last of the 100 bytes is made F7 so that the message still ends as a
            // system-exclusive message must.
            bytes.back() = 0xf7;
        }

        return { bytes.data(), static_cast<int> (bytes.size()) };
    }

    // No value means not understood, an empty list means taken without a reply, and otherwise the
    // list holds one message. SimPeer reports only the first as unexpected.
    std::optional<std::vector<juce::MidiMessage>> SimPatchTable::answer (const juce::MidiMessage& message)
    {
        const auto bytes = PatchSysExMessage::bytesOf (message);
        const auto command = PatchSysExMessage::command (bytes);
        const auto number = PatchSysExMessage::number (bytes);

        const std::lock_guard<std::mutex> lock (mutex_);

        // The order matters: bytes[4] is read only once a command and a number were found.
        if (! command || ! number || bytes[4] != deviceByte_)
            return std::nullopt;

        if (*command == SX_PATCH_REQUEST && bytes.size() == static_cast<size_t> (PatchSysExMessage::kRequestSize))
        {
            const auto body = recordBody (*number);

            if (! body)
                return std::nullopt;

            // Logged after the lookup, so an unknown number leaves no trace, but before the
            // withhold test, so a request that gets no answer can still be seen.
            requests_.push_back (*number);

            if (withheld_.count (*number) > 0)
                return std::vector<juce::MidiMessage>();

            return std::vector<juce::MidiMessage> { spoil (record (deviceByte_, *number, *body)) };
        }

        if (*command != SX_PATCH_SEND || bytes.size() != static_cast<size_t> (PatchSysExMessage::kRecordSize))
            return std::nullopt;

        const auto n = *number;
        const auto isData = juce::isPositiveAndBelow (n, kNumPatches);
        const auto isName = juce::isPositiveAndBelow (n - PatchSysExNumber::kFirstName, kNumPatches);

        if (! isData && ! isName && n != PatchSysExNumber::kSelectedPatch && n != PatchSysExNumber::kSelectedName)
            return std::nullopt;

        // An unknown number was refused above and uses up no failure. A record with a bad checksum
        // does: with two failures armed it leaves one. jmax keeps the counter at 0 when none is
        // armed.
        if (writesToFail_ > 0 || ! PatchSysExMessage::isIntactRecord (bytes))
        {
            writesToFail_ = juce::jmax (0, writesToFail_ - 1);
            return std::vector<juce::MidiMessage> { shortReply (deviceByte_, SX_CHECKSUM_FAILED, n) };
        }

        Body body {};
        std::copy_n (bytes.begin() + PatchSysExMessage::kBodyAt, body.size(), body.begin());

        // Stored patches and the edit buffer are separate: writing the selected patch's own record
        // does not change editData_.
        if (isData)
            data_[static_cast<size_t> (n)] = body;
        else if (isName)
            names_[static_cast<size_t> (n - PatchSysExNumber::kFirstName)] = body;
        else
            (n == PatchSysExNumber::kSelectedName ? editName_ : editData_) = body;

        // Reached only by stored records, as failed ones have returned already.
        writes_.push_back (n);
        return std::vector<juce::MidiMessage> { shortReply (deviceByte_, SX_CHECKSUM_OK, n) };
    }
}
