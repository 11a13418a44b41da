#pragma once
// A mutex that is constant-initialised with every C++ runtime the engine is built with. std::mutex
// is not everywhere (mingw-w64's threads initialise it at run time), and the locks below guard
// storage that other libraries' static initialisers and destructors reach before or after dynamic
// initialisation. Meets the standard's Lockable requirements: std::lock_guard and std::unique_lock
// take it. Not recursive. Any thread.

#include "Core/Types.h"

#include <atomic>

namespace Morvex
{
class StaticMutex
{
public:
    constexpr StaticMutex() = default;
    StaticMutex(const StaticMutex&) = delete;
    StaticMutex& operator=(const StaticMutex&) = delete;

    void lock()
    {
        uint32 expected = kFree;
        if (!m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            LockContended();
    }
    bool try_lock()
    {
        uint32 expected = kFree;
        return m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void unlock()
    {
        if (m_state.exchange(kFree, std::memory_order_release) == kHeldWithWaiters)
            m_state.notify_one();
    }

private:
    static constexpr uint32 kFree = 0;
    static constexpr uint32 kHeld = 1;
    static constexpr uint32 kHeldWithWaiters = 2;

    // Marks the lock as waited for, so that the holder's unlock wakes a sleeper, and sleeps until
    // it is free.
    void LockContended()
    {
        while (m_state.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
            m_state.wait(kHeldWithWaiters, std::memory_order_relaxed);
    }

    std::atomic<uint32> m_state{kFree};
};
} // namespace Morvex
