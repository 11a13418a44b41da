// The crash signature. The walk trusts nothing of the dump: a step is taken only to a word that
// lies in the thread's recorded stack and points into a module, and a word found by scanning counts
// only when the bytes before it are a call instruction; the walk ends after kSignatureMaxFrames
// frames, at a null address, or when neither way finds a caller.

#include "CrashSignature.h"

#include "Core/Diagnostics/ModuleImage.h"
#include "Core/IO/File.h"
#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "Core/Log.h"
#include "Core/StaticString.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

namespace Morvex
{
using namespace MinidumpReader;

namespace
{
// The longest x86-64 call instruction that ends at a return address: FF /2 with a SIB byte and a
// 32-bit displacement (7 bytes; a prefix before it does not change where the FF byte is).
constexpr uint32 kLongestCall = 7;
// How far above a frame the scan looks for its caller: a frame of a few large locals.
constexpr uint64 kScanBytes = 64 * 1024;
// The most stack bytes read for the walk, from the crashing thread's stack pointer up.
constexpr uint64 kMaxStackBytes = 8ull << 20;
constexpr uint32 kLinuxPlatform = 0x8201;
// The most module files the walk holds open at once: a scan can touch every module a hostile dump
// lists (thousands), and each open file costs a descriptor and its image's tables.
constexpr size_t kMaxOpenModuleFiles = 64;

const char* LinuxSignalName(uint32 signal)
{
    static const char* const kNames[] = {
        nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
        "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
        "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
    return signal < sizeof(kNames) / sizeof(kNames[0]) ? kNames[signal] : nullptr;
}

// The si_code names of the signals whose codes say something about the fault (Linux numbering).
const char* LinuxSignalCodeName(uint32 signal, uint32 code)
{
    static const char* const kSegv[] = {nullptr, "SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR"};
    static const char* const kBus[] = {nullptr, "BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR"};
    static const char* const kFpe[] = {nullptr,      "FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                       "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
    static const char* const kIll[] = {nullptr,      "ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                       "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
    auto pick = [code](const char* const* names, size_t count)
    { return code < count ? names[code] : nullptr; };
    switch (signal)
    {
    case 11:
        return pick(kSegv, sizeof(kSegv) / sizeof(kSegv[0]));
    case 7:
        return pick(kBus, sizeof(kBus) / sizeof(kBus[0]));
    case 8:
        return pick(kFpe, sizeof(kFpe) / sizeof(kFpe[0]));
    case 4:
        return pick(kIll, sizeof(kIll) / sizeof(kIll[0]));
    default:
        return nullptr;
    }
}

std::string CrashReason(const Minidump& dump)
{
    const Exception& e = dump.exception;
    char text[64];
    const bool onLinux = !dump.hasSystemInfo || dump.systemInfo.platform == kLinuxPlatform;
    const char* signal = onLinux ? LinuxSignalName(e.code) : nullptr;
    if (signal == nullptr)
    {
        std::snprintf(text, sizeof(text), "0x%08" PRIX32, e.code);
        return text;
    }
    const char* code = LinuxSignalCodeName(e.code, e.flags);
    std::snprintf(text, sizeof(text), "%s%s%s", signal, code != nullptr ? "/" : "",
                  code != nullptr ? code : "");
    return text;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the `length` bytes ending at a return address (`code`, the last one just before it)
// end with a call: E8 rel32, or FF /2 whose encoded length is exactly the distance to the end.
bool EndsWithCall(const uint8_t* code, uint32 length)
{
    if (length >= 5 && code[length - 5] == 0xE8)
        return true;
    for (uint32 k = 2; k <= kLongestCall && k <= length; ++k)
    {
        if (code[length - k] != 0xFF)
            continue;
        const uint8_t modrm = code[length - k + 1];
        if (((modrm >> 3) & 7) != 2)
            continue;
        const uint32 mod = modrm >> 6;
        const uint32 rm = modrm & 7;
        uint32 size = 2;
        if (mod == 3)
            size = 2;
        else if (rm == 4)
        {
            // A SIB byte follows; with mod 0 and base 5 a 32-bit displacement too.
            if (k < 3)
                continue;
            const uint8_t sib = code[length - k + 2];
            size = 3 + (mod == 1 ? 1 : mod == 2 ? 4 : ((sib & 7) == 5 ? 4 : 0));
        }
        else if (mod == 0)
            size = rm == 5 ? 6 : 2;
        else
            size = mod == 1 ? 3 : 6;
        if (size == k)
            return true;
    }
    return false;
}

// A module's file on this machine, only used when it is the file that crashed.
struct ModuleFile
{
    ModuleImage image;
};

class Walker
{
public:
    Walker(const MinidumpSource& source, const Minidump& dump)
        : m_source(source), m_dump(dump), m_files(dump.modules.size()), m_tried(dump.modules.size(), false)
    {
        // Sorted by start, so that each of the many lookups of a scan costs a binary search even
        // when a hostile dump lists thousands of modules and regions.
        for (size_t i = 0; i < dump.modules.size(); ++i)
            m_modules.push_back({dump.modules[i].base, i});
        for (size_t i = 0; i < dump.memory.size(); ++i)
            m_regions.push_back({dump.memory[i].start, i});
        std::sort(m_modules.begin(), m_modules.end());
        std::sort(m_regions.begin(), m_regions.end());
    }

    bool Walk(CrashSignature& out, std::string& why)
    {
        const Exception& e = m_dump.exception;
        Registers regs = e.registers;
        const Thread* thread = m_dump.FindThread(e.threadId);
        if (!regs.valid && thread != nullptr)
            regs = thread->registers;
        if (!regs.valid)
        {
            why = "the crashing thread's registers are missing";
            return false;
        }
        LoadStack(regs.rsp);
        out.reason = CrashReason(m_dump);
        uint64 pc = regs.rip;
        uint64 sp = regs.rsp;
        uint64 bp = regs.rbp;
        out.frames.push_back(Describe(pc, false));
        while (out.frames.size() < kSignatureMaxFrames)
        {
            if (!StepByFramePointer(pc, sp, bp) && !StepByScan(pc, sp))
                break;
            if (pc == 0)
                break;
            out.frames.push_back(Describe(pc, true));
        }
        return true;
    }

private:
    // The entry of `index` (sorted starts) with the highest start at or below `address`, or -1.
    static ptrdiff_t Below(const std::vector<std::pair<uint64, size_t>>& index, uint64 address)
    {
        auto it = std::upper_bound(index.begin(), index.end(), std::make_pair(address, ~size_t(0)));
        return it == index.begin() ? -1 : (it - index.begin()) - 1;
    }

    const Module* FindModule(uint64 address) const
    {
        const ptrdiff_t at = Below(m_modules, address);
        if (at < 0)
            return nullptr;
        const Module& m = m_dump.modules[m_modules[static_cast<size_t>(at)].second];
        return address - m.base < m.size ? &m : nullptr;
    }

    bool ReadDumpMemory(uint64 address, void* out, uint32 size) const
    {
        const ptrdiff_t at = Below(m_regions, address);
        if (at < 0)
            return false;
        const MemoryRegion& r = m_dump.memory[m_regions[static_cast<size_t>(at)].second];
        const uint64 into = address - r.start;
        return into <= r.size && size <= r.size - into && m_source.Read(r.offset + into, out, size);
    }

    // The stack from the crashing thread's stack pointer up, read once.
    void LoadStack(uint64 sp)
    {
        // The region that holds the stack pointer; after a stack overflow the pointer is in the
        // guard page below the stack, and the stack is the region just above it.
        const MemoryRegion* best = nullptr;
        for (const MemoryRegion& r : m_dump.memory)
        {
            if (sp >= r.start && sp - r.start < r.size)
            {
                best = &r;
                break;
            }
            if (r.start > sp && r.start - sp <= kScanBytes && (best == nullptr || r.start < best->start))
                best = &r;
        }
        if (best == nullptr)
            return;
        const uint64 from = std::max(sp, best->start);
        const uint64 size = std::min<uint64>(best->size - (from - best->start), kMaxStackBytes);
        m_stack.resize(static_cast<size_t>(size));
        if (!m_source.Read(best->offset + (from - best->start), m_stack.data(), m_stack.size()))
            m_stack.clear();
        m_stackStart = from;
    }

    bool StackWord(uint64 address, uint64& value) const
    {
        if (address < m_stackStart || address - m_stackStart > m_stack.size() ||
            m_stack.size() - (address - m_stackStart) < 8)
            return false;
        std::memcpy(&value, m_stack.data() + (address - m_stackStart), 8);
        return true;
    }

    // The module's file when it is the one that crashed, opened on first use. A file that is not
    // is closed at once; of those that are, the oldest is closed when kMaxOpenModuleFiles are open
    // (and opened again should it be needed again).
    ModuleFile* FileOf(const Module& module)
    {
        const auto index = static_cast<size_t>(&module - m_dump.modules.data());
        if (m_tried[index])
            return m_files[index].get();
        m_tried[index] = true;
        if (!Platform_IsAbsolutePath(StrView(module.name.c_str())))
            return nullptr;
        auto file = std::make_unique<ModuleFile>();
        if (file->image.Open(module.name.c_str()) != EModuleSignatureResult::kOk ||
            !SameFile(module, file->image))
            return nullptr;
        if (m_open.size() == kMaxOpenModuleFiles)
        {
            m_files[m_open.front()].reset();
            m_tried[m_open.front()] = false;
            m_open.pop_front();
        }
        m_open.push_back(index);
        m_files[index] = std::move(file);
        return m_files[index].get();
    }

    // Whether the file is the one the dump saw: the same build id; for a file without one, the
    // same identifier made from its code (what the writer records then); when neither has an
    // identifier, a loaded size that holds the module's range.
    static bool SameFile(const Module& module, const ModuleImage& image)
    {
        const StaticString64_t& hex = image.BuildId();
        if (module.buildId.empty())
            return hex.empty() && module.size <= image.LoadedSize();
        if (hex.empty())
        {
            uint8 hash[16];
            return module.buildId.size() == sizeof(hash) && image.TextHash(hash) &&
                   std::memcmp(hash, module.buildId.data(), sizeof(hash)) == 0;
        }
        std::vector<uint8_t> fileId;
        for (uint32 i = 0; i + 1 < hex.length(); i += 2)
        {
            unsigned value = 0;
            std::sscanf(hex.c_str() + i, "%2x", &value);
            fileId.push_back(static_cast<uint8_t>(value));
        }
        // A GUID-style record holds the first 16 bytes of the build id, zero-padded.
        if (module.buildIdIsGuid)
            fileId.resize(16, 0);
        return fileId == module.buildId;
    }

    // The `length` bytes before `address` (length at most kLongestCall), from the dump's memory,
    // else from the module's file; `executable` is false only when the file says they are not code.
    bool CodeBefore(const Module& module, uint64 address, uint8_t* out, uint32& length, bool& executable)
    {
        executable = true;
        for (uint32 want = kLongestCall; want >= 2; --want)
        {
            if (address - module.base < want)
                continue;
            if (ReadDumpMemory(address - want, out, want))
            {
                length = want;
                return true;
            }
            ModuleFile* file = FileOf(module);
            if (file != nullptr &&
                file->image.ReadLoaded(address - module.base - want, out, want, executable))
            {
                length = want;
                return true;
            }
        }
        return false;
    }

    // A return address: inside a module and, where the code before it can be read, just after a
    // call in code. `strict`: unreadable code does not count.
    bool IsReturnAddress(uint64 address, bool strict)
    {
        const Module* module = FindModule(address);
        if (module == nullptr)
            return false;
        uint8_t code[kLongestCall];
        uint32 length = 0;
        bool executable = true;
        if (!CodeBefore(*module, address, code, length, executable))
            return !strict;
        return executable && EndsWithCall(code, length);
    }

    // The caller through the saved frame pointer: [bp] is the caller's bp, [bp + 8] the return
    // address. Frames grow towards higher addresses, so a chain that goes down is broken.
    bool StepByFramePointer(uint64& pc, uint64& sp, uint64& bp)
    {
        uint64 savedBp = 0, ret = 0;
        if (bp < sp || bp % 8 != 0 || !StackWord(bp, savedBp) || !StackWord(bp + 8, ret))
            return false;
        if (!IsReturnAddress(ret, false))
            return false;
        if (savedBp != 0 && savedBp <= bp)
            savedBp = 0;
        pc = ret;
        sp = bp + 16;
        bp = savedBp;
        return true;
    }

    // The caller found by scanning up the stack for a word that is a return address.
    bool StepByScan(uint64& pc, uint64& sp)
    {
        // What lies below the recorded stack (the guard page of an overflow) is skipped.
        const uint64 first = (std::max(sp, m_stackStart) + 7) / 8 * 8;
        for (uint64 at = first; at - first < kScanBytes; at += 8)
        {
            uint64 word = 0;
            if (!StackWord(at, word))
                return false;
            if (IsReturnAddress(word, true))
            {
                pc = word;
                sp = at + 8;
                return true;
            }
        }
        return false;
    }

    CrashSignatureFrame Describe(uint64 pc, bool isReturn)
    {
        CrashSignatureFrame frame;
        frame.address = pc;
        const Module* module = FindModule(pc);
        if (module == nullptr)
            return frame;
        frame.module = BaseName(module->name);
        frame.offset = pc - module->base;
        ModuleFile* file = FileOf(*module);
        // A return address follows its call: the call (one byte before) is what belongs to the
        // caller's function, also when the call is the function's last instruction.
        const uint64 lookup = isReturn && frame.offset > 0 ? frame.offset - 1 : frame.offset;
        StaticString256_t name;
        uint64 start = 0;
        if (file != nullptr && file->image.FindFunction(lookup, name, start) && start <= frame.offset)
        {
            frame.function.assign(name.c_str(), name.length());
            frame.functionOffset = frame.offset - start;
        }
        return frame;
    }

    const MinidumpSource& m_source;
    const Minidump& m_dump;
    // By module: its open file, when it is the one that crashed and is among the open ones.
    std::vector<std::unique_ptr<ModuleFile>> m_files;
    std::vector<bool> m_tried;
    // The modules whose files are open, the oldest first.
    std::deque<size_t> m_open;
    std::vector<uint8_t> m_stack;
    uint64 m_stackStart = 0;
    std::vector<std::pair<uint64, size_t>> m_modules;
    std::vector<std::pair<uint64, size_t>> m_regions;
};

std::string Hex(uint64 value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
    return text;
}

// FNV-1a: small, fixed forever, and the same on every machine.
std::string HashText(const std::string& text)
{
    uint64 hash = 0xcbf29ce484222325ull;
    for (const char c : text)
    {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    char out[20];
    std::snprintf(out, sizeof(out), "%016" PRIx64, hash);
    return out;
}

// Reads the dump through an open file, in the pieces the reader asks for.
class FileSource final : public MinidumpSource
{
public:
    explicit FileSource(File& file) : m_file(file), m_size(file.GetSize()) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* out, size_t size) const override
    {
        if (offset > m_size || size > m_size - offset)
            return false;
        uint8_t* to = static_cast<uint8_t*>(out);
        while (size > 0)
        {
            const uint32 piece = static_cast<uint32>(std::min<size_t>(size, 1u << 30));
            if (m_file.SeekRead(to, offset, piece) != piece)
                return false;
            to += piece;
            offset += piece;
            size -= piece;
        }
        return true;
    }

private:
    File& m_file;
    uint64 m_size;
};
} // namespace

std::string CrashSignatureFrameText(const CrashSignatureFrame& frame)
{
    if (frame.module.empty())
        return Hex(frame.address);
    std::string text = frame.module + "+" + Hex(frame.offset);
    if (!frame.function.empty())
        text += " " + frame.function + "+" + Hex(frame.functionOffset);
    return text;
}

bool ComputeCrashSignature(const MinidumpSource& source, CrashSignature& out, std::string& why)
{
    out = CrashSignature();
    Minidump dump;
    const EReadResult read = ReadMinidump(source, dump);
    if (read != EReadResult::kOk)
    {
        why = ReadResultText(read);
        return false;
    }
    if (!dump.hasException)
    {
        why = "the dump records no crash";
        return false;
    }
    Walker walker(source, dump);
    if (!walker.Walk(out, why))
    {
        out = CrashSignature();
        return false;
    }
    // Grouping key: the reason and where it happened, then each frame's function where it is known
    // (stable while the code of the function stays) or its offset.
    const CrashSignatureFrame& top = out.frames[0];
    std::string key = out.reason + "|" + top.module + "+" + Hex(top.offset);
    for (size_t i = 0; i < out.frames.size() && i < kSignatureHashFrames; ++i)
    {
        const CrashSignatureFrame& f = out.frames[i];
        key +=
            "|" + f.module + "!" + (f.function.empty() ? Hex(f.module.empty() ? 0 : f.offset) : f.function);
    }
    out.hash = HashText(key);
    return true;
}

bool ReadCrashSignature(StrView path, CrashSignature& out)
{
    out = CrashSignature();
    File file;
    if (path.empty() || !FileSystem::OpenRaw(file, path, EFileOpenMode::kRead))
    {
        MX_LOG_INFO("No crash signature: the dump '%.*s' cannot be opened", static_cast<int>(path.length()),
                    path.data());
        return false;
    }
    FileSource source(file);
    std::string why;
    const bool ok = ComputeCrashSignature(source, out, why);
    if (!ok)
        MX_LOG_INFO("No crash signature from the dump '%.*s': %s", static_cast<int>(path.length()),
                    path.data(), why.c_str());
    else
        MX_LOG_INFO("Crash signature %s: %s at %s", out.hash.c_str(), out.reason.c_str(),
                    CrashSignatureFrameText(out.frames[0]).c_str());
    return ok;
}

void AddCrashSignatureFields(const CrashSignature& signature, Dict& fields)
{
    std::string frames;
    for (const CrashSignatureFrame& f : signature.frames)
    {
        if (!frames.empty())
            frames += '\n';
        frames += CrashSignatureFrameText(f);
    }
    auto view = [](const std::string& s) { return StrView(s.data(), static_cast<uint32>(s.size())); };
    fields.Set("CrashSignature", view(signature.hash));
    fields.Set("CrashReason", view(signature.reason));
    fields.Set("CrashFrames", view(frames));
}
} // namespace Morvex
