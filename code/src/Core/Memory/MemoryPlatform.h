#pragma once
// Seam between the memory system and the operating system. Implemented once per platform
// (MemoryPlatform_Linux.cpp, MemoryPlatform_Windows.cpp); used only by the memory system's own sources. Every
// call allocates nothing from the engine's heaps and needs no other part of the engine: the heaps call them
// before they serve their first block, during static initialisation, and after they have shut down.

#include "Core/Types.h"

namespace Morvex
{
// The system's memory figures for the usage report.
struct SystemMemoryStatus
{
    uint32 memoryLoad = 0; // percent of physical memory in use
    uint64 totalPhysical = 0;
    uint64 availablePhysical = 0;
    uint64 totalPageFile = 0; // the commit limit
    uint64 availablePageFile = 0;
};

namespace MemoryPlatform
{
// The debug heap's address space. Any thread; the debug heap serialises calls on one reservation.
// Reserves `size` bytes of address space without memory behind them; null on failure.
void* Reserve(uint64 size);
// Gives back a whole reservation: `base` and `size` as Reserve returned and took them.
void Release(void* base, uint64 size);
// Makes a page-aligned range inside a reservation usable (zeroed); false when the system refuses.
bool Commit(void* at, uint64 size);
// Gives a page-aligned range inside a reservation back; touching it afterwards faults.
void Decommit(void* at, uint64 size);
// The system's page size, a power of two. Any thread.
uint64 PageSize();

// Fills `out` with the system's memory figures; false (with `out` unchanged) when the system does
// not tell. Any thread.
bool ReadSystemMemoryStatus(SystemMemoryStatus& out);

// Copies the process's own command line into `buffer` as it was at start-up, one NUL-terminated
// argument after another, the program's name first, cut at `capacity` bytes (the last argument then
// without its NUL). Returns the bytes written, 0 when the system does not tell. Works before main
// has run. Precondition: `buffer` holds `capacity` bytes. Any thread.
uint64 ReadProcessArguments(char* buffer, uint64 capacity);

// The calling thread's system id, for the owner records of pools and linear heaps. Any thread.
uint32 CurrentThreadId();
} // namespace MemoryPlatform
} // namespace Morvex
