/*
 * Builds the messages that go out to a device, sends them and decides whether an incoming reply
 * acknowledges them. Each message class tests a reply in the same order: the acknowledgement
 * clients are asked first, and the class's own rule (identical echo, matching parameter pair or
 * matching command byte) decides only when there are none. A parameter pair spans two control
 * changes, so its test needs the caller to remember the last high value received and pass it in as
 * lastHigh. The factories at the end return null instead of a message with bytes MIDI cannot
 * carry.
 */
#include "link/KvMessage.h"

#include <algorithm>
#include <cstring>

#include "link/DeviceSysEx.h"
#include "link/IKvAckClient.h"
#include "link/KvHardwareIds.h"
#include "link/MidiDataBytes.h"
#include "link/SysControlParameterMap.h"

namespace
{
    /** Byte `i` of the raw message, or -1 when the message is shorter. */
    int rawByte (MidiBytes message, int i) noexcept
    {
        // A byte is 0 to 255, so the -1 of a missing byte never equals one that is present.
        return juce::isPositiveAndBelow (i, message.getRawDataSize()) ? message.getRawData()[i] : -1;
    }

    bool isControlChange (MidiBytes message) noexcept
    {
        return message.isController();
    }

    bool carriesManufacturerId (const juce::uint8* bytes) noexcept
    {
        // Reads three bytes unchecked, so the caller tests the length first. The pointer is to the
        // data after F0, not to F0 itself.
        return bytes[0] == kKvManufacturerId[0] && bytes[1] == kKvManufacturerId[1] && bytes[2] == kKvManufacturerId[2];
    }

    juce::String hexByte (int byte, bool upperCase)
    {
        // Padded to two digits: 5 gives "05".
        auto text = juce::String::toHexString (byte).paddedLeft ('0', 2);
        return upperCase ? text.toUpperCase() : text;
    }

    /** "183 31 60(B7  1F  3C )" */
    juce::String formatForDebug (const juce::MidiMessage& message)
    {
        juce::StringArray decimals;
        juce::String hex;

        for (int i = 0; i < message.getRawDataSize(); ++i)
        {
            const int byte = message.getRawData()[i];
            decimals.add (juce::String (byte));
            hex << (i == 0 ? "(" : " ") << hexByte (byte, true) << " ";
        }

        return decimals.joinIntoString (" ") + hex + ")";
    }

    /** A parameter pair on `channel`: `high` carries the number, `low` the value. Null unless
        both fit in data bytes; an assertion would vanish from release builds, this does not. */
    std::unique_ptr<KvHiLowMessage> parameterPair (int channel, int high, int low, int number, int value,
                                                   IKvAckClient* ackClient, const juce::String& command,
                                                   const juce::String& argument)
    {
        // Numbers and values run from 0 to 127; 128 already has the top bit that marks a status
        // byte.
        if (! isMidiDataByte (number) || ! isMidiDataByte (value))
            return nullptr;

        // Channels count from 1 but the status byte's low four bits from 0: channel 8 gives 0xB7,
        // channel 1 gives 0xB0.
        const auto status = 0xB0 | (channel - 1);
        return std::make_unique<KvHiLowMessage> (juce::MidiMessage (status, high, number), juce::MidiMessage (status, low, value),
                                                 ackClient, command, argument);
    }

    /** The 14-bit number of a maker's request or reply, from bytes 6 and 7 (F0 is byte 0);
        -1 when the message is too short to carry one. */
    int fourteenBitNumber (MidiBytes sysex) noexcept
    {
        // The data size leaves out F0 and F7, so seven data bytes are what makes byte 7 of the raw
        // message a data byte.
        if (sysex.getSysExDataSize() < 7)
            return -1;

        const auto* bytes = sysex.getRawData();
        // Seven bits from each byte, the upper ones first: bytes 1 and 2 give 1 * 128 + 2 = 130.
        return ((bytes[6] & 0x7F) << 7) | (bytes[7] & 0x7F);
    }
}

//==============================================================================
KvMessage::KvMessage (const juce::MidiMessage& message, IKvAckClient* ackClient)
    : ackClient_ (ackClient), midiMessage_ (message)
{
}

juce::String KvMessage::debugMsg() const                               { return {}; }
bool KvMessage::isValidResponse (MidiBytes)                            { return false; }
bool KvMessage::getAckNeeded()                                         { return ackNeeded_; }
void KvMessage::setNoAckNeeded()                                       { ackNeeded_ = false; }
bool KvMessage::IsSameCommand (KvMessage*)                             { return false; }

bool KvMessage::addAckClient (IKvAckClient* client)
{
    // Null and clients already waiting are refused, so no client is asked or told twice about one
    // message.
    if (client == nullptr || client == ackClient_ || moreAckClients_.contains (client))
        return false;

    // The first place must be filled before the list: askAckClients takes a null ackClient_ to
    // mean that nobody waits and would not look at moreAckClients_.
    if (ackClient_ == nullptr)
        ackClient_ = client;
    else
        moreAckClients_.add (client);

    return true;
}

void KvMessage::tellAckClientsGivenUp()
{
    if (ackClient_ != nullptr)
        ackClient_->nackMsg (this);

    // The loop walks the list itself, so a nackMsg must neither add a client to this message nor
    // delete it.
    for (auto* client : moreAckClients_)
        client->nackMsg (this);
}

KvMessage* KvMessage::findIdentityRequest (const juce::OwnedArray<KvMessage>& queue, int deviceId)
{
    // The first match in queue order wins. The pointer stays owned by the queue.
    for (auto* queued : queue)
        if (IdentityRequest::isRequestTo (queued->midiMessage_, deviceId))
            return queued;

    return nullptr;
}

std::optional<bool> KvMessage::askAckClients (MidiBytes reply)
{
    // An empty result differs from false: false is a verdict and final, while an empty one lets
    // the message's own rule decide.
    if (ackClient_ == nullptr)
        return std::nullopt;

    auto accepted = ackClient_->ackMsg (reply);

    // The call stands left of the || on purpose. The other way round, a client would no longer
    // hear the reply once an earlier one had accepted it.
    for (auto* client : moreAckClients_)
        accepted = client->ackMsg (reply) || accepted;

    return accepted;
}

//==============================================================================
KvStandardMessage::KvStandardMessage (const juce::MidiMessage& message, IKvAckClient* ackClient)
    : KvMessage (message, ackClient)
{
}

int KvStandardMessage::sendMessage (KvMidiOutputDevice* output)
{
    // A send counts even when there is no output.
    ++sendCount_;

    if (output != nullptr)
        output->sendMessageNow (midiMessage_);

    return 1;
}

juce::String KvStandardMessage::debugMsg() const
{
    juce::String text ("MidiMessage ");
    const int size = midiMessage_.getRawDataSize();

    // Shows at most the first three bytes, as in "MidiMessage 144 60 100".
    for (int i = 0; i < juce::jmin (size, 3); ++i)
    {
        text << juce::String (midiMessage_.getRawData()[i]);

        if (i < 2)
            text << " ";
    }

    return text;
}

bool KvStandardMessage::fullAckMidiMessage (MidiBytes reply, int)
{
    if (const auto verdict = askAckClients (reply))
        return *verdict;

    // The sizes are compared first, so memcmp never reads past the shorter message.
    return reply.getRawDataSize() == midiMessage_.getRawDataSize()
        && std::memcmp (reply.getRawData(), midiMessage_.getRawData(), static_cast<size_t> (reply.getRawDataSize())) == 0;
}

//==============================================================================
KvHiLowMessage::KvHiLowMessage (const juce::MidiMessage& high, const juce::MidiMessage& low, IKvAckClient* ackClient,
                                const juce::String& command, const juce::String& argument)
    : KvMessage (high, ackClient), lowMessage_ (low)
{
    // Only the success follow-up is set here. The high message went to the base class, so
    // midiMessage_ holds the parameter number and lowMessage_ the value.
    followUps_.command_ = command;
    followUps_.argument_ = argument;
}

int KvHiLowMessage::sendMessage (KvMidiOutputDevice* output)
{
    ++sendCount_;

    if (output != nullptr)
    {
        // The number must go out before the value, which means nothing without it.
        output->sendMessageNow (midiMessage_);
        output->sendMessageNow (lowMessage_);
    }

    return 2;
}

juce::String KvHiLowMessage::debugMsg() const
{
    return "\n\tHigh command " + formatForDebug (midiMessage_)
         + "\n\t Low command " + formatForDebug (lowMessage_);
}

bool KvHiLowMessage::fullAckMidiMessage (MidiBytes reply, int lastHigh)
{
    // A client's refusal ends the test too, even if the reply is a perfect match for the pair.
    if (const auto verdict = askAckClients (reply))
        return *verdict;

    // The low half of the answer completes the match; its high half arrived earlier and is known
    // only through lastHigh. For number 60 and value 1 on controllers 31 and 63, lastHigh must be
    // 60 and the reply controller 63 with value 1. The high half alone fails on its controller
    // number.
    const int number = rawByte (midiMessage_, 2);

    if (! isControlChange (reply) || lastHigh != number || rawByte (reply, 1) != rawByte (lowMessage_, 1))
        return false;

    const bool sameValue = rawByte (reply, 2) == rawByte (lowMessage_, 2);

    // The high controller tells which device's list of any-value numbers applies. For the
    // receiver, a pair 44 = 0 is acknowledged by 44 = 5, but 40 = 0 is not by 40 = 5. With another
    // high controller the value is not compared.
    switch (rawByte (midiMessage_, 1))
    {
        case DevHiLoMessage::kHighController:      return sameValue || DevHiLoMessage::acceptsAnyValue (number);
        case SysControlMessage::kHighController:   return sameValue || SysControlMessage::acceptsAnyValue (number);
        default:                                   return true;
    }
}

int KvHiLowMessage::sysControlNumber() const noexcept
{
    // Both the status byte 0xB7 and controller 31 must match, so a receiver pair, which starts
    // with 0xB0 and 28, gives -1.
    const auto isSysControl = rawByte (midiMessage_, 0) == (0xB0 | (SysControlMessage::kMidiChannel - 1))
                           && rawByte (midiMessage_, 1) == SysControlMessage::kHighController;
    return isSysControl ? rawByte (midiMessage_, 2) : -1;
}

bool KvHiLowMessage::IsSameCommand (KvMessage* other)
{
    if (other == nullptr || ! isControlChange (other->midiMessage_))
        return false;

    // Compares controller and parameter number only. Two pairs that set number 60 to different
    // values are therefore the same command.
    return rawByte (other->midiMessage_, 1) == rawByte (midiMessage_, 1)
        && rawByte (other->midiMessage_, 2) == rawByte (midiMessage_, 2);
}

//==============================================================================
KvSysexMessage::KvSysexMessage (const juce::MidiMessage& sysex, IKvAckClient* ackClient, std::uint8_t ackCommandByte,
                                const juce::String& command, const juce::String& argument,
                                const juce::String& failCommand, const juce::String& failArgument)
    : KvMessage (sysex, ackClient), ackCommandByte_ (ackCommandByte)
{
    followUps_ = KvCommand (command, argument, failCommand, failArgument);

    // 0x7E is taken as the no-acknowledgement mark and so cannot serve as a command byte to wait
    // for. Being called from the constructor, setNoAckNeeded would not reach an override in a
    // derived class.
    if (ackCommandByte_ == kNoAck)
        setNoAckNeeded();
}

std::unique_ptr<KvSysexMessage> KvSysexMessage::fromBlock (const juce::Array<std::uint8_t>& bytes, IKvAckClient* ackClient,
                                                           std::uint8_t ackCommandByte,
                                                           const juce::String& command, const juce::String& argument,
                                                           const juce::String& failCommand, const juce::String& failArgument,
                                                           int pauseAfterAckMs)
{
    // A byte of 0x80 or above would break the message open before its F7. An empty block passes
    // and gives just F0 F7.
    if (! std::all_of (bytes.begin(), bytes.end(), [] (std::uint8_t b) { return isMidiDataByte (b); }))
        return nullptr;

    auto message = std::make_unique<KvSysexMessage> (juce::MidiMessage::createSysExMessage (bytes.getRawDataPointer(), bytes.size()),
                                                     ackClient, ackCommandByte, command, argument, failCommand, failArgument);

    // Zero or a negative pause leaves the default of 0.
    if (pauseAfterAckMs > 0)
        message->pauseAfterAckMs_ = pauseAfterAckMs;

    return message;
}

int KvSysexMessage::sendMessage (KvMidiOutputDevice* output)
{
    ++sendCount_;

    if (output != nullptr)
        output->sendMessageNow (midiMessage_);

    return 1;
}

juce::String KvSysexMessage::debugMsg() const
{
    juce::String text;

    for (int i = 0; i < midiMessage_.getRawDataSize(); ++i)
        text << " " << hexByte (midiMessage_.getRawData()[i], false);

    return text;
}

bool KvSysexMessage::fullAckMidiMessage (MidiBytes reply, int)
{
    if (const auto verdict = askAckClients (reply))
        return *verdict;

    // data[4] is read below, so at least five data bytes are needed.
    if (! reply.isSysEx() || reply.getSysExDataSize() <= 4)
        return false;

    const auto* data = reply.getSysExData();

    // 0x7F selects this test and is not compared with a byte of the reply.
    if (ackCommandByte_ == kIdentityReplyAck)
        return IdentityReply::parse (reply.bytes()).has_value();

    // The first three data bytes are the manufacturer ID and the fifth is the command byte; the
    // fourth is not checked.
    return carriesManufacturerId (data) && data[4] == ackCommandByte_;
}

bool KvSysexMessage::isValidResponse (MidiBytes reply)
{
    if (! midiMessage_.isSysEx() || ! reply.isSysEx())
        return false;

    const auto* data = reply.getSysExData();
    // Data index 0 is byte 1 of the raw message, so data[4] is the byte just before the 14-bit
    // number.
    const bool isNumberedReply = reply.getSysExDataSize() >= 5
                              && carriesManufacturerId (data)
                              && (data[3] == 4 || data[3] == 1)
                              && data[4] == 0x21;

    // Only numbered replies can be told apart here. Other system-exclusive replies count as an
    // answer, which leaves a client to check their content itself.
    if (! isNumberedReply)
        return true;

    // A reply too short to carry its number cannot be matched to a request.
    const int replyNumber = fourteenBitNumber (reply);
    // The test for 0 or more matters when both messages are too short: -1 would otherwise equal -1
    // and pass as a match.
    return replyNumber >= 0 && replyNumber == fourteenBitNumber (midiMessage_);
}

//==============================================================================
std::unique_ptr<KvHiLowMessage> SysControlMessage::create (int number, int value, IKvAckClient* ackClient,
                                                           const juce::String& command, const juce::String& argument)
{
    // Number 60 with value 1 becomes B7 1F 3C followed by B7 3F 01.
    return parameterPair (kMidiChannel, kHighController, kLowController, number, value, ackClient, command, argument);
}

bool SysControlMessage::acceptsAnyValue (int number) noexcept
{
    // The queries of the parameter map, and 0 to 2, which the map does not name.
    if (number >= 0 && number <= 2)
        return true;

    const auto* parameter = SysControlParameterMap::find (number);
    // A number the map does not find needs its exact value echoed.
    return parameter != nullptr && parameter->query;
}

std::unique_ptr<KvHiLowMessage> DevHiLoMessage::create (int number, int value, IKvAckClient* ackClient)
{
    // Receiver pairs carry no follow-up command.
    return parameterPair (kMidiChannel, kHighController, kLowController, number, value, ackClient, {}, {});
}

bool DevHiLoMessage::acceptsAnyValue (int number) noexcept
{
    // Every other receiver number is acknowledged only by the value that was sent.
    return number == 44 || number == 45;
}
