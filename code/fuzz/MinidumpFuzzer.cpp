// Minidumps from untrusted bytes: the reader, every memory region read back, and the crash
// signature's walk over whatever the dump claims. Lying counts, offsets outside the input,
// overlapping streams, wrapping ranges and stack words that point anywhere must give an error or a
// shorter result, never a read out of bounds, an endless walk, nor an assertion.

#include "CrashHook/MinidumpReader.h"
#include "CrashReporter.h"
#include "CrashSignature.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Morvex;

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool logInstalled = (Fuzz::InstallDiscardingLog(), true);
    (void)logInstalled;
    const MinidumpReader::MemorySource source(data, size);
    MinidumpReader::Minidump dump;
    if (MinidumpReader::ReadMinidump(source, dump) == MinidumpReader::EReadResult::kOk)
    {
        for (const MinidumpReader::MemoryRegion& r : dump.memory)
        {
            Check(r.offset <= size && r.size <= size - r.offset);
            std::vector<uint8_t> bytes(static_cast<size_t>(r.size));
            Check(MinidumpReader::ReadMemory(source, dump, r.start, bytes.data(), bytes.size()));
        }
        for (const MinidumpReader::Module& m : dump.modules)
            Check(dump.FindModule(m.base) != nullptr);
    }
    CrashSignature signature;
    std::string why;
    if (ComputeCrashSignature(source, signature, why))
    {
        Check(!signature.frames.empty() && signature.frames.size() <= kSignatureMaxFrames);
        Check(signature.hash.size() == 16);
        for (const CrashSignatureFrame& frame : signature.frames)
            Check(!CrashSignatureFrameText(frame).empty());
        const String doc = BuildElasticEventDocument("Game", "", "2022-12-14T10:20:30.123Z", &signature);
        Check(doc.length() > 0);
    }
    else
        Check(signature.frames.empty() && !why.empty());
    return 0;
}
