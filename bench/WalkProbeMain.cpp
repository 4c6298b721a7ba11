// The benchmarks' floor for a thread that works through a large heap: touches pages of a block as
// large as the megabytes it is given, at random, in steps of a millisecond, until told to stop,
// keeping in the memory it shares with the benchmark the most processor time one step took. Its
// own work in a step is a millisecond's; the rest is what the machine charged it, as a virtual
// machine's host does for the pages a thread reaches when its memory is spread widely.
#include <cstdint>
#include <cstdlib>

#include "ProbeShared.h"

namespace
{
    constexpr size_t kPageBytes = 4096;
    constexpr double kStepMs = 1.0;
    constexpr int kTouchesBetweenClockReads = 4;
}

int main (int argc, char** argv)
{
    auto* shared = kvbench::sharedWithTheBenchmark<kvbench::WalkProbeShared>();
    const auto megabytes = argc > 1 ? std::strtol (argv[1], nullptr, 10) : 0L;

    if (shared == nullptr || megabytes < 1 || megabytes > 65536)
        return 1;

    const auto pages = static_cast<size_t> (megabytes) * (1024 * 1024 / kPageBytes);
    void* mapped = mmap (nullptr, pages * kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (mapped == MAP_FAILED)
        return 1;

    // Every page in place first: the first touch of a page is the system's work, not the machine's.
    auto* bytes = static_cast<volatile unsigned char*> (mapped);

    for (size_t page = 0; page < pages; ++page)
        bytes[page * kPageBytes] = 1;

    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto busiest = 0.0;
    shared->ready = true;

    while (! shared->stop.load (std::memory_order_relaxed))
    {
        const auto start = kvbench::clockMs (CLOCK_MONOTONIC), startCpu = kvbench::clockMs (CLOCK_THREAD_CPUTIME_ID);

        do
        {
            for (int i = 0; i < kTouchesBetweenClockReads; ++i)
            {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                auto& byte = bytes[(state % pages) * kPageBytes + (state >> 52)];
                byte = static_cast<unsigned char> (byte + 1);
            }
        }
        while (kvbench::clockMs (CLOCK_MONOTONIC) - start < kStepMs);

        if (const auto step = kvbench::clockMs (CLOCK_THREAD_CPUTIME_ID) - startCpu; step > busiest)
            shared->busiestStepMs = busiest = step;
    }

    return 0;
}
