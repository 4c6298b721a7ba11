#pragma once

#include <array>
#include <atomic>
#include <cstddef>

/** A bounded queue that any threads append to and one thread empties, oldest first.

    An append takes no lock, never allocates and never waits for the reader or for another writer
    that stopped half-way: each cell carries a sequence number that says whose turn it is, a
    writer claims the next position with one compare-and-swap, fills the cell and then hands it to
    the reader by advancing its number; the reader hands it back to the writers of the next lap
    the same way. Items are read in the order their positions were claimed, so appends that follow
    one another (on one thread, or on two threads that hand over between them) are read in that
    order. A cell claimed but not yet filled ends a read there: what was appended after it waits
    for the next read and never overtakes it.

    When the reader has not yet freed the cell the next append needs (Capacity items wait), the
    append fails and the queue is unchanged; the writer decides what a lost item means.

    Threads: push() and pushAll() any thread. pop() and isEmpty() one reader, whichever thread
    its owner names.
    T is copied in and out, so it must be default-constructible and copied without allocating.
*/
template <typename T, std::size_t Capacity>
class KvMultiWriterQueue
{
    static_assert (Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "positions wrap by a mask");

public:
    KvMultiWriterQueue() noexcept
    {
        for (std::size_t i = 0; i < Capacity; ++i)
            cells_[i].turn.store (i, std::memory_order_relaxed);
    }

    /** Appends a copy of `item`; false when the queue is full. Any thread. */
    bool push (const T& item) noexcept
    {
        auto position = writePosition_.load (std::memory_order_relaxed);

        for (;;)
        {
            auto& cell = cells_[position & kMask];

            // 0: free for this position; below: still the reader's from the last lap (filled and
            // unread, or claimed and not yet filled); above: taken since this writer looked.
            const auto lead = static_cast<std::ptrdiff_t> (cell.turn.load (std::memory_order_acquire) - position);

            if (lead == 0)
            {
                // A failed exchange (another writer was first) reloads the position.
                if (writePosition_.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    cell.item = item;
                    cell.turn.store (position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (lead < 0)
            {
                return false;
            }
            else
            {
                position = writePosition_.load (std::memory_order_relaxed);
            }
        }
    }

    /** Appends copies of `count` items at consecutive positions: all of them, or none when they
        do not all fit. The reader finds them together: the first is handed over last. Any thread. */
    bool pushAll (const T* items, std::size_t count) noexcept
    {
        if (count == 0)
            return true;

        if (count > Capacity)
            return false;

        auto position = writePosition_.load (std::memory_order_relaxed);

        for (;;)
        {
            // The reader frees cells in order: when the last one is free for its position, so
            // are the ones before it.
            const auto lastPosition = position + count - 1;
            auto& last = cells_[lastPosition & kMask];
            const auto lead = static_cast<std::ptrdiff_t> (last.turn.load (std::memory_order_acquire) - lastPosition);

            if (lead == 0)
            {
                if (writePosition_.compare_exchange_weak (position, position + count, std::memory_order_relaxed))
                {
                    for (auto i = count; i-- > 0;)
                    {
                        auto& cell = cells_[(position + i) & kMask];
                        cell.item = items[i];
                        cell.turn.store (position + i + 1, std::memory_order_release);
                    }

                    return true;
                }
            }
            else if (lead < 0)
            {
                return false;
            }
            else
            {
                position = writePosition_.load (std::memory_order_relaxed);
            }
        }
    }

    /** Takes the oldest item into `item`; false when there is none ready. The reader only. */
    bool pop (T& item) noexcept
    {
        auto& cell = cells_[readPosition_ & kMask];

        if (cell.turn.load (std::memory_order_acquire) != readPosition_ + 1)
            return false;

        item = cell.item;
        cell.turn.store (readPosition_ + Capacity, std::memory_order_release);
        ++readPosition_;
        return true;
    }

    /** Whether pop() would find nothing now. The reader only. */
    bool isEmpty() const noexcept
    {
        return cells_[readPosition_ & kMask].turn.load (std::memory_order_acquire) != readPosition_ + 1;
    }

    KvMultiWriterQueue (const KvMultiWriterQueue&) = delete;
    KvMultiWriterQueue& operator= (const KvMultiWriterQueue&) = delete;

private:
    static constexpr std::size_t kMask = Capacity - 1;

    struct Cell
    {
        std::atomic<std::size_t> turn { 0 };    // position: a writer's; position + 1: the reader's
        T item {};
    };

    std::array<Cell, Capacity> cells_;
    std::atomic<std::size_t> writePosition_ { 0 };
    std::size_t readPosition_ = 0;
};
