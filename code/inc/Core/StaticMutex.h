#pragma once
// A mutex with a constant initialiser on every platform, for locks that guard state used during
// static initialisation and destruction: std::mutex has one only where the threads library's own
// initialiser is a constant (glibc, not the Windows pthreads of mingw-w64). Not recursive; meets the
// standard Lockable requirements, so std::lock_guard and std::unique_lock take it (a condition
// variable does not: use std::condition_variable_any). A contended lock sleeps in the system's
// wait on the lock word (futex on Linux, WaitOnAddress-like waiting on Windows) after a short spin.
// Any thread; never throws.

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
        for (uint32 spin = 0; spin < kSpins; ++spin)
        {
            if (try_lock())
                return;
        }
        // The lock word says 2 while anyone may sleep on it, so that unlock knows to wake one.
        while (m_state.exchange(kLockedWithWaiters, std::memory_order_acquire) != kUnlocked)
            m_state.wait(kLockedWithWaiters, std::memory_order_relaxed);
    }
    bool try_lock()
    {
        uint32 expected = kUnlocked;
        return m_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void unlock()
    {
        if (m_state.exchange(kUnlocked, std::memory_order_release) == kLockedWithWaiters)
            m_state.notify_one();
    }

private:
    static constexpr uint32 kUnlocked = 0;
    static constexpr uint32 kLocked = 1;
    static constexpr uint32 kLockedWithWaiters = 2;
    static constexpr uint32 kSpins = 100;
    std::atomic<uint32> m_state{kUnlocked};
};
} // namespace Morvex
