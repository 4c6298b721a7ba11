/*
 * Provides audio devices without hardware: a device type lists names and creates devices, and each
 * started device calls its callback from a thread of its own. The type objects made by
 * freshInstance() and the devices they create share one State, so a name that vanishes, turns busy
 * or gets a forced rate does so for them all. The State's mutex guards the name lists, the rates
 * and the pointer to the open device. A device must be opened before it is started; closing or
 * destroying it goes through stop(), which ends the thread first.
 */
#include "support/FakeAudioDevice.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest
{
    // Held by shared pointer, so a device may outlive the type object that created it.
    struct FakeAudioDeviceType::State
    {
        mutable std::mutex mutex;
        juce::StringArray outputs, inputs, vanished, busy;
        double forcedRate = 0.0;
        // Atomic because the delivery thread counts blocks while a test reads the count without
        // the mutex.
        std::atomic<int> opens { 0 }, blocks { 0 };
        class FakeDevice* open = nullptr;       // the one open device, under mutex

        bool isPresent (const juce::String& name) const
        {
            // The mutex is not recursive, so a caller must not hold it already; open() asks its
            // questions before taking it.
            const std::lock_guard<std::mutex> lock (mutex);
            return ! vanished.contains (name);
        }

        bool isBusy (const juce::String& name) const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return busy.contains (name);
        }
    };

    namespace
    {
        constexpr int kNumChannels = 2;
        const juce::StringArray kChannelNames { "Left", "Right" };
    }

    class FakeDevice final : public juce::AudioIODevice
    {
    public:
        FakeDevice (std::shared_ptr<FakeAudioDeviceType::State> state, const juce::String& output, const juce::String& input)
            : juce::AudioIODevice (output.isNotEmpty() ? output : input, FakeAudioDeviceType::kTypeName),
              state_ (std::move (state)), output_ (output), input_ (input)
        {
        }

        ~FakeDevice() override
        {
            // The thread uses this object's members, so it has to be joined before they go;
            // destroying a std::thread that is still joinable would end the program.
            close();
        }

        juce::StringArray getOutputChannelNames() override  { return output_.isNotEmpty() ? kChannelNames : juce::StringArray(); }
        juce::StringArray getInputChannelNames() override   { return input_.isNotEmpty() ? kChannelNames : juce::StringArray(); }
        juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0, 96000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 32, 64, 128, 256, 512, 1024 }; }
        int getDefaultBufferSize() override                 { return 512; }

        juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                           double sampleRate, int bufferSizeSamples) override
        {
            // Reopening starts from a closed device, so an open that fails below leaves it closed
            // rather than running as before.
            close();

            // An empty name means that side is not used and is skipped. A device both gone and
            // busy reports that it is gone.
            for (const auto& device : { output_, input_ })
            {
                if (device.isNotEmpty() && ! state_->isPresent (device))
                    return "The device is gone";

                if (device.isNotEmpty() && state_->isBusy (device))
                    return "The device is busy";
            }

            {
                // One lock covers reading the forced rate and publishing this device. A rate
                // forced before is read here, and one forced after finds the device through the
                // pointer. With 48000 forced, a request for 44100 opens at 48000.
                const std::lock_guard<std::mutex> lock (state_->mutex);
                rate_ = state_->forcedRate > 0.0 ? state_->forcedRate : sampleRate;
                state_->open = this;
            }

            blockSize_ = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();
            // The mask 3 keeps bits 0 and 1, the two channels there are: a request for channels 0,
            // 2 and 3 leaves channel 0 alone active. An unused side has none.
            activeInputs_ = input_.isNotEmpty() ? inputChannels & juce::BigInteger (3) : juce::BigInteger();
            activeOutputs_ = output_.isNotEmpty() ? outputChannels & juce::BigInteger (3) : juce::BigInteger();
            ++state_->opens;
            open_ = true;
            return {};
        }

        void close() override
        {
            // Ends the thread before the device counts as closed; does nothing when it was not
            // started.
            stop();
            open_ = false;

            const std::lock_guard<std::mutex> lock (state_->mutex);

            // Another device may have opened since and taken the pointer, which must then stay.
            if (state_->open == this)
                state_->open = nullptr;
        }

        bool isOpen() override                              { return open_; }

        void start (juce::AudioIODeviceCallback* callback) override
        {
            if (! open_ || callback == nullptr || callback_ != nullptr)
                return;

            // The callback prepares itself before the thread exists, so no block can reach it
            // unprepared.
            callback->audioDeviceAboutToStart (this);
            callback_ = callback;
            // The event is manual-reset and still signalled from the last stop(). Without this the
            // new thread would leave after a single pass.
            stopped_.reset();
            thread_ = std::thread ([this] { deliver(); });
        }

        void stop() override
        {
            // Kept aside because callback_ is cleared before the callback hears of the stop:
            // inside that call isPlaying() is already false and a nested stop() returns at once.
            auto* callback = callback_;

            if (callback == nullptr)
                return;

            stopped_.signal();

            // After the join no block can follow audioDeviceStopped(). For the same reason stop()
            // must not be called from within a block, where the thread would be joining itself.
            if (thread_.joinable())
                thread_.join();

            callback_ = nullptr;
            callback->audioDeviceStopped();
        }

        bool isPlaying() override                           { return callback_ != nullptr; }
        juce::String getLastError() override                { return {}; }
        int getCurrentBufferSizeSamples() override          { return blockSize_; }

        double getCurrentSampleRate() override
        {
            const std::lock_guard<std::mutex> lock (state_->mutex);
            return rate_;
        }

        int getCurrentBitDepth() override                   { return 32; }

        /** Under the state's mutex. */
        void setRate (double rate)                          { rate_ = rate; }
        juce::BigInteger getActiveOutputChannels() const override { return activeOutputs_; }
        juce::BigInteger getActiveInputChannels() const override  { return activeInputs_; }
        int getOutputLatencyInSamples() override            { return 0; }
        int getInputLatencyInSamples() override             { return 0; }

    private:
        void deliver()
        {
            // One buffer for each active channel, made once before the loop: two active channels
            // at 512 samples give two vectors of 512 zeros. Inputs are never written, so they stay
            // silent; outputs are not cleared between blocks. The sizes can't change under the
            // thread, as open() stops it first.
            std::vector<std::vector<float>> inputs (static_cast<size_t> (activeInputs_.countNumberOfSetBits()),
                                                    std::vector<float> (static_cast<size_t> (blockSize_)));
            std::vector<std::vector<float>> outputs (static_cast<size_t> (activeOutputs_.countNumberOfSetBits()),
                                                     std::vector<float> (static_cast<size_t> (blockSize_)));
            std::vector<const float*> in;
            std::vector<float*> out;

            for (auto& channel : inputs)  in.push_back (channel.data());
            for (auto& channel : outputs) out.push_back (channel.data());

            // The first pass comes before any wait. The wait returns false after a millisecond,
            // which brings the next pass, and true once stop() has signalled.
            do
            {
                // A device that is gone delivers nothing more, as unplugged hardware does.
                if (state_->isPresent (getName()))
                {
                    callback_->audioDeviceIOCallbackWithContext (in.data(), static_cast<int> (in.size()), out.data(),
                                                                 static_cast<int> (out.size()), blockSize_, {});
                    // Counted after the callback returns, so the count is of finished blocks.
                    ++state_->blocks;
                }
            }
            while (! stopped_.wait (1));
        }

        std::shared_ptr<FakeAudioDeviceType::State> state_;
        const juce::String output_, input_;
        double rate_ = 0.0;                                 // under the state's mutex
        int blockSize_ = 0;
        juce::BigInteger activeInputs_, activeOutputs_;
        bool open_ = false;
        juce::AudioIODeviceCallback* callback_ = nullptr;   // set before the thread starts, cleared after it ends
        juce::WaitableEvent stopped_ { true };
        std::thread thread_;
    };

    //==============================================================================
    FakeAudioDeviceType::FakeAudioDeviceType (const juce::StringArray& outputs, const juce::StringArray& inputs, Listing listing)
        : FakeAudioDeviceType (std::make_shared<State>(), listing)
    {
        state_->outputs = outputs;
        state_->inputs = inputs;
    }

    FakeAudioDeviceType::FakeAudioDeviceType (std::shared_ptr<State> state, Listing listing)
        : juce::AudioIODeviceType (kTypeName), state_ (std::move (state)), listing_ (listing)
    {
    }

    FakeAudioDeviceType::~FakeAudioDeviceType() = default;

    std::unique_ptr<FakeAudioDeviceType> FakeAudioDeviceType::freshInstance() const
    {
        // Plain new, because std::make_unique cannot reach the private constructor. The new object
        // starts unscanned, so a scannedOnce one lists no names until scanForDevices() is called.
        return std::unique_ptr<FakeAudioDeviceType> (new FakeAudioDeviceType (state_, listing_));
    }

    void FakeAudioDeviceType::vanish (const juce::String& name)
    {
        {
            const std::lock_guard<std::mutex> lock (state_->mutex);
            state_->vanished.addIfNotAlreadyThere (name);
        }

        // Called after the lock is released: a listener that asks for the device names comes back
        // to listed(), which takes the same mutex.
        if (listing_ == Listing::live)
            callDeviceChangeListeners();
    }

    void FakeAudioDeviceType::comeBack (const juce::String& name)
    {
        {
            const std::lock_guard<std::mutex> lock (state_->mutex);
            state_->vanished.removeString (name);
        }

        if (listing_ == Listing::live)
            callDeviceChangeListeners();
    }

    void FakeAudioDeviceType::setBusy (const juce::String& name, bool busy)
    {
        const std::lock_guard<std::mutex> lock (state_->mutex);

        if (busy)
            state_->busy.addIfNotAlreadyThere (name);
        else
            state_->busy.removeString (name);
    }

    int FakeAudioDeviceType::getOpenCount() const noexcept  { return state_->opens.load(); }
    int FakeAudioDeviceType::getBlockCount() const noexcept { return state_->blocks.load(); }

    void FakeAudioDeviceType::forceSampleRate (double rate)
    {
        const std::lock_guard<std::mutex> lock (state_->mutex);
        state_->forcedRate = rate;

        // A rate of 0 only affects later opens. A device opened at 44100 and forced to 48000 stays
        // at 48000 after forceSampleRate (0), until it is opened again.
        if (state_->open != nullptr && rate > 0.0)
            state_->open->setRate (rate);
    }

    juce::String FakeAudioDeviceType::getOpenDeviceName() const
    {
        const std::lock_guard<std::mutex> lock (state_->mutex);
        return state_->open != nullptr ? state_->open->getName() : juce::String();
    }

    double FakeAudioDeviceType::getOpenSampleRate() const
    {
        // The lock ends with the lambda, since getCurrentSampleRate() takes the same mutex.
        auto* device = [this] { const std::lock_guard<std::mutex> lock (state_->mutex); return state_->open; }();
        return device != nullptr ? device->getCurrentSampleRate() : 0.0;
    }

    int FakeAudioDeviceType::getOpenBlockSize() const
    {
        const std::lock_guard<std::mutex> lock (state_->mutex);
        return state_->open != nullptr ? state_->open->getCurrentBufferSizeSamples() : 0;
    }

    void FakeAudioDeviceType::scanForDevices()
    {
        // A live type returns before touching scanned_. For a scannedOnce type the exchange gives
        // false on the first call, which scans, and true on later ones, which keep the first
        // result.
        if (listing_ == Listing::live || std::exchange (scanned_, true))
            return;

        scannedOutputs_ = listed (false);
        scannedInputs_ = listed (true);
    }

    juce::StringArray FakeAudioDeviceType::listed (bool wantInputNames) const
    {
        const std::lock_guard<std::mutex> lock (state_->mutex);
        juce::StringArray names;

        for (const auto& name : wantInputNames ? state_->inputs : state_->outputs)
            if (! state_->vanished.contains (name))
                names.add (name);

        return names;
    }

    juce::StringArray FakeAudioDeviceType::getDeviceNames (bool wantInputNames) const
    {
        if (listing_ == Listing::scannedOnce)
            return wantInputNames ? scannedInputs_ : scannedOutputs_;

        return listed (wantInputNames);
    }

    int FakeAudioDeviceType::getDefaultDeviceIndex (bool forInput) const
    {
        return getDeviceNames (forInput).isEmpty() ? -1 : 0;
    }

    int FakeAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
    {
        // A device whose name is no longer listed gives -1 too, as indexOf() does for a name it
        // can't find.
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }

    juce::AudioIODevice* FakeAudioDeviceType::createDevice (const juce::String& outputDeviceName,
                                                            const juce::String& inputDeviceName)
    {
        // Checked against the names as this type lists them. After vanish() a live type returns
        // null here, while a scannedOnce type that had found the device still creates it, and
        // open() then reports it gone.
        const auto outputs = getDeviceNames (false);
        const auto inputs = getDeviceNames (true);

        if ((outputDeviceName.isNotEmpty() && ! outputs.contains (outputDeviceName))
            || (inputDeviceName.isNotEmpty() && ! inputs.contains (inputDeviceName)))
            return nullptr;

        // The caller owns the device.
        return new FakeDevice (state_, outputDeviceName, inputDeviceName);
    }
}
