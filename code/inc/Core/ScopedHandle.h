#pragma once
// One owner for every kind of system or library handle: a descriptor, a directory stream, a loaded
// library, an OpenSSL object, an archive being written. The kind is a traits type:
//
//     struct Traits
//     {
//         using Handle = ...;                    // copied by value
//         static constexpr Handle Invalid();     // what "owns nothing" holds
//         static void Close(Handle handle);      // frees a valid handle; never called with Invalid()
//     };
//
// Traits that name a system type live in the platform's headers, which only platform files include.

#include <utility>

namespace Morvex
{
// Move-only: exactly one ScopedHandle frees a given handle, when it is destroyed or reset. An empty
// one holds Traits::Invalid() and frees nothing. Not thread-safe: one thread at a time, like the
// handle it holds.
template <typename Traits>
class ScopedHandle
{
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() noexcept = default;
    // Takes ownership of `handle` (Invalid() is accepted and owns nothing).
    explicit ScopedHandle(Handle handle) noexcept : m_handle(handle) {}
    ~ScopedHandle() { Reset(); }

    ScopedHandle(ScopedHandle&& other) noexcept : m_handle(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    // The handle, still owned here; Invalid() when empty.
    Handle Get() const noexcept { return m_handle; }
    bool IsValid() const noexcept { return m_handle != Traits::Invalid(); }
    explicit operator bool() const noexcept { return IsValid(); }
    friend bool operator==(const ScopedHandle& owner, Handle handle) noexcept
    {
        return owner.m_handle == handle;
    }

    // Gives the handle up without freeing it: the caller owns it now. Leaves this empty.
    [[nodiscard]] Handle Release() noexcept { return std::exchange(m_handle, Traits::Invalid()); }
    // Frees the held handle (when valid) and takes `handle` instead.
    void Reset(Handle handle = Traits::Invalid()) noexcept
    {
        const Handle old = std::exchange(m_handle, handle);
        if (old != Traits::Invalid())
            Traits::Close(old);
    }

private:
    Handle m_handle = Traits::Invalid();
};
} // namespace Morvex
