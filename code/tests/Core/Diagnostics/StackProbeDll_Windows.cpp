// A DLL whose one exported function captures the stack it runs on. Stripped after linking, it can
// be named only through its export table.
//
// MorvexStackProbeCapture: RtlCaptureStackBackTrace.

#include <windows.h>

extern "C" __declspec(dllexport) __attribute__((noinline)) USHORT
    MorvexStackProbeCapture(void** frames, ULONG capacity)
{
    const USHORT captured = ::RtlCaptureStackBackTrace(0, capacity, frames, nullptr);
    // Not a tail call: the first frame must lie in this function.
    asm volatile("" ::: "memory");
    return captured;
}
