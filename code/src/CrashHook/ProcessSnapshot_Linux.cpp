// The Linux process snapshot: reads a stopped process through ptrace and /proc/<pid>/ into the
// portable snapshot the minidump layout writes.
//
// Engine calls and the system calls behind them here:
//   thread stop / go          -> ptrace(PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH), waitpid(__WALL)
//   thread registers          -> ptrace(PTRACE_GETREGS, PTRACE_GETFPREGS)
//   process memory            -> pread on /proc/<pid>/mem
//   mapped file of a module   -> open /proc/<pid>/map_files/<start>-<end>, else its path
//   process facts             -> /proc/<pid>/{maps,status,stat,cmdline,auxv,environ,task/<tid>/comm},
//                                /proc/stat (boot time), /proc/cpuinfo, /etc/os-release, uname, cpuid

#include "ProcessSnapshot.h"

#include "CrashHook/ElfIdentity.h"

#include <algorithm>
#include <cerrno>
#include <cpuid.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvex::CrashHook
{
namespace
{
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kOtherStackBytes = 128 * 1024;
constexpr uint64_t kAroundFaultBytes = 256;
// The part of a too-deep stack kept at its bottom, with the thread's entry (an eighth of the
// bound, within these limits); the rest of the bound goes to the part near the fault.
constexpr uint64_t kStackBottomMin = 4096;
constexpr uint64_t kStackBottomMax = 128 * 1024;
// Text files of /proc larger than this are cut (a maps file of a huge process stays whole).
constexpr size_t kMaxTextBytes = 64u << 20;
constexpr size_t kMaxLinkMapEntries = 4096;
// Where a signal handler's alternate stack may be found: this far above the stack pointer.
constexpr uint64_t kSignalFrameSearchBytes = 1u << 20;

// An owned descriptor.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// A whole file, or its first kMaxTextBytes; empty when it cannot be read.
std::string ReadTextFile(const std::string& path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.Get() < 0)
        return text;
    char buffer[65536];
    while (text.size() < kMaxTextBytes)
    {
        const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > kMaxTextBytes)
        text.resize(kMaxTextBytes);
    return text;
}

std::string ProcPath(int pid, const std::string& name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

struct Mapping
{
    uint64_t start = 0;
    uint64_t end = 0;
    bool read = false, write = false, execute = false, shared = false;
    uint64_t offset = 0;
    bool deleted = false;
    std::string path; // without the " (deleted)" mark
};

std::vector<Mapping> ParseMaps(const std::string& maps)
{
    static const std::string kDeleted = " (deleted)";
    std::vector<Mapping> out;
    size_t at = 0;
    while (at < maps.size())
    {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        const std::string line = maps.substr(at, end - at);
        at = end + 1;
        Mapping m;
        char perms[8] = {};
        unsigned long long start = 0, stop = 0, offset = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &stop, perms, &offset,
                        &pathAt) < 4 ||
            stop <= start)
            continue;
        m.start = start;
        m.end = stop;
        m.read = perms[0] == 'r';
        m.write = perms[1] == 'w';
        m.execute = perms[2] == 'x';
        m.shared = perms[3] == 's';
        m.offset = offset;
        if (pathAt > 0 && static_cast<size_t>(pathAt) <= line.size())
            m.path = line.substr(static_cast<size_t>(pathAt));
        if (!m.path.empty() && m.path[0] == '/' && m.path.size() > kDeleted.size() &&
            m.path.compare(m.path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        {
            m.path.resize(m.path.size() - kDeleted.size());
            m.deleted = true;
        }
        out.push_back(std::move(m));
    }
    return out;
}

const Mapping* FindMapping(const std::vector<Mapping>& maps, uint64_t address)
{
    for (const Mapping& m : maps)
        if (address >= m.start && address < m.end)
            return &m;
    return nullptr;
}

// Stops every thread for the reading and lets them all go when it goes. A thread that does not
// stop in time (asleep in the kernel where nothing interrupts it) is read without registers rather
// than waited for.
class ThreadStopper
{
public:
    ~ThreadStopper()
    {
        // A signal that arrived while a thread was stopped is handed back, not lost.
        for (const auto& [tid, signal] : m_seized)
            ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(signal)));
    }
    // Returns, for each thread in order, whether it stopped.
    std::vector<bool> StopAll(const std::vector<int>& tids, int timeoutMs)
    {
        std::vector<bool> stopped(tids.size(), false);
        std::vector<bool> seized(tids.size(), false);
        for (size_t i = 0; i < tids.size(); ++i)
        {
            if (ptrace(PTRACE_SEIZE, tids[i], nullptr, nullptr) != 0)
                continue;
            seized[i] = true;
            m_seized.emplace_back(tids[i], 0);
            ptrace(PTRACE_INTERRUPT, tids[i], nullptr, nullptr);
        }
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;)
        {
            bool waiting = false;
            for (size_t i = 0; i < tids.size(); ++i)
            {
                if (!seized[i] || stopped[i])
                    continue;
                int status = 0;
                const pid_t got = waitpid(tids[i], &status, __WALL | WNOHANG);
                if (got == tids[i] && WIFSTOPPED(status))
                {
                    stopped[i] = true;
                    if ((status >> 16) != PTRACE_EVENT_STOP)
                        Remember(tids[i], WSTOPSIG(status));
                }
                else if (got < 0 && errno != EINTR)
                    seized[i] = false; // gone
                else
                    waiting = true;
            }
            if (!waiting)
                break;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > timeoutMs)
                break;
            usleep(1000);
        }
        return stopped;
    }

private:
    void Remember(int tid, int signal)
    {
        for (auto& entry : m_seized)
            if (entry.first == tid)
                entry.second = signal;
    }
    std::vector<std::pair<int, int>> m_seized;
};

std::vector<int> ListThreads(int pid)
{
    std::vector<int> tids;
    const std::string folder = ProcPath(pid, "task");
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
        {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0)
                tids.push_back(tid);
        }
        closedir(dir);
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// Reads target memory; the number of bytes read (a region may end early).
size_t ReadMemory(int memFd, uint64_t address, void* into, size_t size)
{
    size_t done = 0;
    while (memFd >= 0 && done < size)
    {
        const ssize_t n =
            pread(memFd, static_cast<uint8_t*>(into) + done, size - done, static_cast<off_t>(address + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The kernel's signal-context order of general registers (ucontext gregs), as the crash record and
// a signal frame hold them.
CpuContext FromSignalRegisters(const uint64_t* g, const uint8_t* fxsave)
{
    enum
    {
        R8,
        R9,
        R10,
        R11,
        R12,
        R13,
        R14,
        R15,
        RDI,
        RSI,
        RBP,
        RBX,
        RDX,
        RAX,
        RCX,
        RSP,
        RIP,
        EFL,
        CSGSFS
    };
    CpuContext x;
    x.r8 = g[R8], x.r9 = g[R9], x.r10 = g[R10], x.r11 = g[R11];
    x.r12 = g[R12], x.r13 = g[R13], x.r14 = g[R14], x.r15 = g[R15];
    x.rdi = g[RDI], x.rsi = g[RSI], x.rbp = g[RBP], x.rbx = g[RBX];
    x.rdx = g[RDX], x.rax = g[RAX], x.rcx = g[RCX], x.rsp = g[RSP];
    x.rip = g[RIP], x.eflags = g[EFL];
    x.cs = static_cast<uint16_t>(g[CSGSFS] & 0xFFFF);
    x.gs = static_cast<uint16_t>((g[CSGSFS] >> 16) & 0xFFFF);
    x.fs = static_cast<uint16_t>((g[CSGSFS] >> 32) & 0xFFFF);
    x.ss = 0x2b;
    if (fxsave != nullptr)
        std::memcpy(x.fxsave, fxsave, sizeof(x.fxsave));
    x.valid = true;
    return x;
}

CpuContext FromPtrace(int tid)
{
    CpuContext x;
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0)
        return x;
    x.rax = regs.rax, x.rbx = regs.rbx, x.rcx = regs.rcx, x.rdx = regs.rdx;
    x.rsi = regs.rsi, x.rdi = regs.rdi, x.rbp = regs.rbp, x.rsp = regs.rsp;
    x.r8 = regs.r8, x.r9 = regs.r9, x.r10 = regs.r10, x.r11 = regs.r11;
    x.r12 = regs.r12, x.r13 = regs.r13, x.r14 = regs.r14, x.r15 = regs.r15;
    x.rip = regs.rip, x.eflags = regs.eflags;
    x.cs = static_cast<uint16_t>(regs.cs), x.ds = static_cast<uint16_t>(regs.ds);
    x.es = static_cast<uint16_t>(regs.es), x.fs = static_cast<uint16_t>(regs.fs);
    x.gs = static_cast<uint16_t>(regs.gs), x.ss = static_cast<uint16_t>(regs.ss);
    user_fpregs_struct fp{};
    if (ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0)
        std::memcpy(x.fxsave, &fp, std::min(sizeof(fp), sizeof(x.fxsave)));
    x.valid = true;
    return x;
}

bool IsCrashSignal(int32_t signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
           signal == SIGABRT || signal == SIGTRAP;
}

// A thread that runs a crash signal's handler on its alternate signal stack (a second thread that
// crashed while the first was being handled waits there): the registers it had when the signal
// came, from the frame the kernel saved at the top of that stack. The frame is recognised by what
// the kernel writes into it: the alternate stack it describes holds both the frame and the current
// stack pointer, the interrupted stack pointer lies outside it, and its signal information names a
// crash signal. The outermost such frame wins. False when the thread is not in such a handler.
bool InterruptedBySignal(int memFd, const std::vector<Mapping>& maps, const CpuContext& now, CpuContext& out)
{
    // The kernel's x86-64 ucontext: flags, link, stack_t {sp, flags, size}, sigcontext (the 23
    // general registers of the record's order, then the FXSAVE pointer), signal mask; the
    // siginfo follows it.
    constexpr size_t kStackSp = 16, kStackFlags = 24, kStackSize = 32, kGregs = 40, kFpState = 40 + 23 * 8;
    constexpr size_t kSigInfo = 304, kFrameBytes = kSigInfo + 16;
    const Mapping* m = FindMapping(maps, now.rsp);
    if (m == nullptr || !m->read)
        return false;
    const uint64_t from = now.rsp & ~uint64_t(7);
    std::vector<uint8_t> bytes(std::min(m->end - from, kSignalFrameSearchBytes));
    bytes.resize(ReadMemory(memFd, from, bytes.data(), bytes.size()));
    auto u64 = [&bytes](size_t at)
    {
        uint64_t v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof(v));
        return v;
    };
    bool found = false;
    for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += 8)
    {
        const uint64_t sp = u64(at + kStackSp), size = u64(at + kStackSize);
        const uint64_t frame = from + at;
        int32_t flags = 0, signal = 0;
        std::memcpy(&flags, bytes.data() + at + kStackFlags, sizeof(flags));
        std::memcpy(&signal, bytes.data() + at + kSigInfo, sizeof(signal));
        if (size < 2048 || size > (64u << 20) || sp > now.rsp || now.rsp - sp >= size || frame < sp ||
            frame + kFrameBytes > sp + size || (flags & SS_ONSTACK) != 0 || !IsCrashSignal(signal))
            continue;
        const uint64_t interruptedSp = u64(at + kGregs + 15 * 8);
        if (interruptedSp >= sp && interruptedSp - sp < size)
            continue;
        uint64_t gregs[23];
        std::memcpy(gregs, bytes.data() + at + kGregs, sizeof(gregs));
        uint8_t fxsave[512] = {};
        const uint64_t fpState = u64(at + kFpState);
        const bool hasFloat =
            fpState != 0 && ReadMemory(memFd, fpState, fxsave, sizeof(fxsave)) == sizeof(fxsave);
        out = FromSignalRegisters(gregs, hasFloat ? fxsave : nullptr);
        found = true;
    }
    return found;
}

// Reads [start, start + size) into a block (shorter where the memory ends early).
MemoryBlock ReadBlock(int memFd, uint64_t start, uint64_t size)
{
    MemoryBlock block;
    block.start = start;
    block.bytes.resize(size);
    block.bytes.resize(ReadMemory(memFd, start, block.bytes.data(), block.bytes.size()));
    return block;
}

// The thread's stack from below the red zone up to the end of its mapping, at most `bound` bytes
// (within `budget`, which it lowers); past the bound, the part near the stack pointer and the part
// at the stack's end, where the thread's entry is.
void ReadStack(int memFd, const std::vector<Mapping>& maps, SnapshotThread& thread,
               const std::vector<uint64_t>& otherStackPointers, uint64_t bound, uint64_t& budget)
{
    const uint64_t rsp = thread.context.rsp;
    const Mapping* m = FindMapping(maps, rsp);
    if (m == nullptr || !m->read)
    {
        // Past a guard page (a stack overflow): the stack mapping just above.
        m = nullptr;
        for (const Mapping& candidate : maps)
            if (candidate.start > rsp && candidate.start - rsp <= 1024 * 1024 && candidate.read)
            {
                m = &candidate;
                break;
            }
    }
    if (m == nullptr)
        return;
    // Stacks a job system carves from one arena share a mapping: this one ends where the next
    // thread's begins.
    uint64_t end = m->end;
    for (const uint64_t other : otherStackPointers)
        if (other > rsp && other >= m->start && other < end)
            end = other;
    const uint64_t start = std::max(m->start, rsp > kRedZone ? rsp - kRedZone : 0);
    if (start >= end)
        return;
    const uint64_t whole = end - start;
    const uint64_t limit = std::min(bound, budget);
    if (whole <= limit)
    {
        thread.stack = ReadBlock(memFd, start, whole);
        budget -= thread.stack.bytes.size();
        return;
    }
    const uint64_t bottom = std::clamp(limit / 8, std::min(kStackBottomMin, limit / 2), kStackBottomMax);
    thread.stack = ReadBlock(memFd, start, limit - bottom);
    budget -= thread.stack.bytes.size();
    if (bottom == 0)
        return;
    MemoryBlock entry = ReadBlock(memFd, end - bottom, bottom);
    budget -= entry.bytes.size();
    if (!entry.bytes.empty())
        thread.more.push_back(std::move(entry));
}

std::string ThreadName(int pid, int tid)
{
    std::string name = ReadTextFile(ProcPath(pid, "task/" + std::to_string(tid) + "/comm"));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
        name.pop_back();
    return name;
}

struct ModuleSpan
{
    uint64_t base = 0;
    uint64_t end = 0;
    const Mapping* first = nullptr;
};

// Every file mapped from its start (offset 0), with the extent of its mappings that follow.
std::vector<ModuleSpan> ListModuleSpans(const std::vector<Mapping>& maps)
{
    std::vector<ModuleSpan> modules;
    for (const Mapping& m : maps)
    {
        if (m.path.empty() || m.path[0] != '/')
            continue;
        if (!modules.empty() && modules.back().first->path == m.path && m.offset != 0)
        {
            modules.back().end = std::max(modules.back().end, m.end);
            continue;
        }
        if (m.offset == 0)
            modules.push_back({m.start, m.end, &m});
    }
    return modules;
}

// The GNU build id of the ELF object mapped at `base`, read from the process's memory (the notes
// are loaded); empty when it has none there.
std::vector<uint8_t> BuildIdInMemory(int memFd, uint64_t base)
{
    Elf64_Ehdr header{};
    if (ReadMemory(memFd, base, &header, sizeof(header)) != sizeof(header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256)
        return {};
    std::vector<Elf64_Phdr> phdrs(header.e_phnum);
    const size_t bytes = phdrs.size() * sizeof(Elf64_Phdr);
    if (ReadMemory(memFd, base + header.e_phoff, phdrs.data(), bytes) != bytes)
        return {};
    uint64_t firstLoad = UINT64_MAX;
    for (const Elf64_Phdr& p : phdrs)
        if (p.p_type == PT_LOAD)
            firstLoad = std::min<uint64_t>(firstLoad, p.p_vaddr & ~uint64_t(0xFFF));
    if (firstLoad == UINT64_MAX)
        return {};
    const uint64_t bias = base - firstLoad;
    for (const Elf64_Phdr& p : phdrs)
    {
        if (p.p_type != PT_NOTE || p.p_memsz == 0 || p.p_memsz > 65536)
            continue;
        std::vector<uint8_t> notes(p.p_memsz);
        notes.resize(ReadMemory(memFd, bias + p.p_vaddr, notes.data(), notes.size()));
        std::vector<uint8_t> id = FindGnuBuildId(notes.data(), notes.size());
        if (!id.empty())
            return id;
    }
    return {};
}

// The file behind a module's first mapping: the mapped file itself (there even when deleted or
// replaced since; needs the rights to read the process's mappings), else the file at its path now.
int OpenModuleFile(int pid, const Mapping& m)
{
    char range[64];
    std::snprintf(range, sizeof(range), "map_files/%llx-%llx", static_cast<unsigned long long>(m.start),
                  static_cast<unsigned long long>(m.end));
    const int fd = open(ProcPath(pid, range).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    return m.deleted ? -1 : open(m.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

std::vector<SnapshotModule> ReadModules(int pid, int memFd, const std::vector<Mapping>& maps)
{
    std::vector<SnapshotModule> modules;
    for (const ModuleSpan& span : ListModuleSpans(maps))
    {
        const Mapping& m = *span.first;
        Fd file(OpenModuleFile(pid, m));
        struct stat st
        {
        };
        const bool regular = file.Get() >= 0 && fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode);
        ElfIdentity identity;
        if (regular)
            identity = ReadElfIdentity(
                [fd = file.Get()](uint64_t offset, void* into, size_t size)
                {
                    size_t done = 0;
                    while (done < size)
                    {
                        const ssize_t n = pread(fd, static_cast<uint8_t*>(into) + done, size - done,
                                                static_cast<off_t>(offset + done));
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n <= 0)
                            break;
                        done += static_cast<size_t>(n);
                    }
                    return done;
                });
        char magic[SELFMAG] = {};
        const bool elfInMemory = ReadMemory(memFd, span.base, magic, SELFMAG) == SELFMAG &&
                                 std::memcmp(magic, ELFMAG, SELFMAG) == 0;
        // Only programs and libraries: a data file or a device mapped from its start is no module.
        if (!elfInMemory && !identity.isElf)
            continue;
        SnapshotModule module;
        module.base = span.base;
        module.size = span.end - span.base;
        module.codeFile = m.path;
        module.deleted = m.deleted;
        module.identifier = BuildIdInMemory(memFd, span.base);
        if (module.identifier.empty())
            module.identifier = !identity.buildId.empty() ? identity.buildId : identity.textHash;
        module.debugFile =
            !identity.soname.empty() ? identity.soname : m.path.substr(m.path.find_last_of('/') + 1);
        modules.push_back(std::move(module));
    }
    return modules;
}

std::vector<SnapshotRegion> Regions(const std::vector<Mapping>& maps,
                                    const std::vector<SnapshotModule>& modules)
{
    std::vector<SnapshotRegion> out;
    for (const Mapping& m : maps)
    {
        SnapshotRegion r;
        r.start = m.start;
        r.size = m.end - m.start;
        r.read = m.read, r.write = m.write, r.execute = m.execute;
        r.privateMapping = !m.shared && m.path.empty();
        for (const SnapshotModule& module : modules)
            r.image = r.image || (m.start >= module.base && m.start < module.base + module.size &&
                                  !m.path.empty() && m.path == module.codeFile);
        out.push_back(r);
    }
    return out;
}

std::vector<std::pair<uint64_t, uint64_t>> ParseAuxv(const std::string& auxv)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t at = 0; at + 16 <= auxv.size(); at += 16)
    {
        uint64_t type = 0, value = 0;
        std::memcpy(&type, auxv.data() + at, 8);
        std::memcpy(&value, auxv.data() + at + 8, 8);
        if (type == AT_NULL)
            break;
        out.emplace_back(type, value);
    }
    return out;
}

// The dynamic linker's r_debug and its list of loaded objects, found through the program's
// dynamic section (DT_DEBUG), whose place the auxiliary vector gives. Every pointer is the
// process's and is only read through, with the list's length bounded and a cycle ending it.
SnapshotLinkMap ReadLinkMap(int memFd, const std::string& auxvText)
{
    SnapshotLinkMap out;
    uint64_t phdrAddress = 0, phdrCount = 0, linkerBase = 0;
    for (const auto& [type, value] : ParseAuxv(auxvText))
    {
        if (type == AT_PHDR)
            phdrAddress = value;
        else if (type == AT_PHNUM)
            phdrCount = value;
        else if (type == AT_BASE)
            linkerBase = value;
    }
    if (phdrAddress == 0 || phdrCount == 0 || phdrCount > 256)
        return out;
    std::vector<Elf64_Phdr> phdrs(phdrCount);
    const size_t bytes = phdrs.size() * sizeof(Elf64_Phdr);
    if (ReadMemory(memFd, phdrAddress, phdrs.data(), bytes) != bytes)
        return out;
    uint64_t bias = 0, dynamic = 0;
    bool hasPhdr = false;
    for (const Elf64_Phdr& p : phdrs)
        if (p.p_type == PT_PHDR)
            bias = phdrAddress - p.p_vaddr, hasPhdr = true;
    for (const Elf64_Phdr& p : phdrs)
        if (p.p_type == PT_DYNAMIC && hasPhdr)
            dynamic = bias + p.p_vaddr;
    if (dynamic == 0)
        return out;
    uint64_t debug = 0;
    for (uint64_t at = dynamic; at < dynamic + 4096 * sizeof(Elf64_Dyn); at += sizeof(Elf64_Dyn))
    {
        Elf64_Dyn entry{};
        if (ReadMemory(memFd, at, &entry, sizeof(entry)) != sizeof(entry) || entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_DEBUG)
            debug = entry.d_un.d_ptr;
    }
    // r_debug: int version, link_map* map, brk, state, ldbase.
    struct
    {
        int32_t version;
        int32_t padding;
        uint64_t map;
        uint64_t brk;
        int32_t state;
        int32_t padding2;
        uint64_t ldbase;
    } rdebug{};
    if (debug == 0 || ReadMemory(memFd, debug, &rdebug, sizeof(rdebug)) != sizeof(rdebug))
        return out;
    out.present = true;
    out.version = static_cast<uint32_t>(rdebug.version);
    out.breakpoint = rdebug.brk;
    out.linkerBase = rdebug.ldbase != 0 ? rdebug.ldbase : linkerBase;
    out.dynamic = dynamic;
    std::vector<uint64_t> seen;
    for (uint64_t node = rdebug.map; node != 0 && out.entries.size() < kMaxLinkMapEntries;)
    {
        if (std::find(seen.begin(), seen.end(), node) != seen.end())
            break;
        seen.push_back(node);
        // link_map: l_addr, l_name, l_ld, l_next, l_prev.
        uint64_t link[5] = {};
        if (ReadMemory(memFd, node, link, sizeof(link)) != sizeof(link))
            break;
        SnapshotLinkMap::Entry entry;
        entry.address = link[0];
        entry.dynamic = link[2];
        char name[4096] = {};
        const size_t got = link[1] != 0 ? ReadMemory(memFd, link[1], name, sizeof(name) - 1) : 0;
        entry.name.assign(name, strnlen(name, got));
        out.entries.push_back(std::move(entry));
        node = link[3];
    }
    return out;
}

void SystemFacts(SnapshotSystem& s)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d))
        s.vendorId[0] = b, s.vendorId[1] = d, s.vendorId[2] = c;
    if (__get_cpuid(1, &a, &b, &c, &d))
        s.versionInformation = a, s.featureInformation = d;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d))
        s.amdExtendedFeatures = c;
    const uint32_t version = s.versionInformation;
    const uint32_t family = (version >> 8) & 0xF;
    s.processorLevel = static_cast<uint16_t>(family == 0xF ? family + ((version >> 20) & 0xFF) : family);
    // The model with its extended bits, as families 6 and 15 use them.
    uint32_t model = (version >> 4) & 0xF;
    if (family == 6 || family == 0xF)
        model |= ((version >> 16) & 0xF) << 4;
    s.processorRevision = static_cast<uint16_t>((model << 8) | (version & 0xF));
    s.processorCount = static_cast<uint8_t>(std::clamp<long>(sysconf(_SC_NPROCESSORS_CONF), 1, 255));
    utsname names{};
    uname(&names);
    std::sscanf(names.release, "%u.%u.%u", &s.majorVersion, &s.minorVersion, &s.buildNumber);
    s.description =
        std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
}

// Start time (seconds since 1970) and user and kernel time (seconds) from /proc/<pid>/stat and the
// boot time in /proc/stat.
bool ProcessTimes(int pid, MinidumpSnapshot& snapshot)
{
    const std::string stat = ReadTextFile(ProcPath(pid, "stat"));
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    unsigned long long utime = 0, stime = 0, start = 0;
    // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime.
    if (std::sscanf(stat.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu",
                    &utime, &stime, &start) != 3)
        return false;
    const std::string system = ReadTextFile("/proc/stat");
    const size_t at = system.find("\nbtime ");
    const long ticks = sysconf(_SC_CLK_TCK);
    if (at == std::string::npos || ticks <= 0)
        return false;
    const unsigned long long boot = std::strtoull(system.c_str() + at + 7, nullptr, 10);
    snapshot.hasProcessTimes = true;
    snapshot.processCreateTime = static_cast<uint32_t>(boot + start / static_cast<unsigned long long>(ticks));
    snapshot.processUserTime = static_cast<uint32_t>(utime / static_cast<unsigned long long>(ticks));
    snapshot.processKernelTime = static_cast<uint32_t>(stime / static_cast<unsigned long long>(ticks));
    return true;
}

// Where the process's environment strings lie (fields env_start and env_end of /proc/<pid>/stat).
std::pair<uint64_t, uint64_t> EnvironmentRange(int pid)
{
    const std::string stat = ReadTextFile(ProcPath(pid, "stat"));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {0, 0};
    // Field 3 is the first after ')'; env_start and env_end are fields 50 and 51.
    size_t at = close + 1;
    int field = 2;
    unsigned long long values[2] = {};
    while (at < stat.size() && field < 51)
    {
        while (at < stat.size() && stat[at] == ' ')
            ++at;
        ++field;
        const size_t end = stat.find(' ', at);
        if (field >= 50)
            values[field - 50] = std::strtoull(stat.c_str() + at, nullptr, 10);
        at = end == std::string::npos ? stat.size() : end;
    }
    return field == 51 && values[1] > values[0] ? std::make_pair(values[0], values[1])
                                                : std::make_pair(0ull, 0ull);
}

void BlankRange(MemoryBlock& block, std::pair<uint64_t, uint64_t> range)
{
    const uint64_t start = std::max(block.start, range.first);
    const uint64_t end = std::min(block.start + block.bytes.size(), range.second);
    if (start < end)
        std::memset(block.bytes.data() + (start - block.start), 0, end - start);
}
} // namespace

bool TakeProcessSnapshot(int pid, const MxCrashRecord* record, const DumpOptions& options,
                         MinidumpSnapshot& snapshot, DumpResult& result)
{
    const std::string earlyMaps = ReadTextFile(ProcPath(pid, "maps"));
    if (earlyMaps.empty())
    {
        result.notes = "process " + std::to_string(pid) + " cannot be read (gone, or not ours)";
        return false;
    }

    ThreadStopper stopper;
    std::vector<int> tids = ListThreads(pid);
    const int crashedTid = record ? record->tid : 0;
    // The crashing thread first: its stack is the one that matters most.
    std::stable_partition(tids.begin(), tids.end(), [crashedTid](int tid) { return tid == crashedTid; });
    const std::vector<bool> stoppedThreads = stopper.StopAll(tids, 3000);
    std::vector<CpuContext> contexts;
    for (size_t i = 0; i < tids.size(); ++i)
    {
        if (tids[i] == crashedTid)
            contexts.push_back(
                FromSignalRegisters(record->gregs, record->hasFloatState ? record->floatState : nullptr));
        else if (stoppedThreads[i])
            contexts.push_back(FromPtrace(tids[i]));
        else
            contexts.emplace_back();
        if (!stoppedThreads[i])
            result.notes += "thread " + std::to_string(tids[i]) + " could not be stopped; ";
    }
    if (options.afterThreadsStopped != nullptr)
        options.afterThreadsStopped();
    // The mappings as they are now that nothing runs (threads may have come and gone meanwhile).
    const std::string stoppedMaps = ReadTextFile(ProcPath(pid, "maps"));
    const std::string& mapsText = stoppedMaps.empty() ? earlyMaps : stoppedMaps;
    const std::vector<Mapping> maps = ParseMaps(mapsText);
    Fd mem(open(ProcPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    const int memFd = mem.Get();
    if (memFd < 0)
        result.notes += "its memory cannot be read (" + std::string(std::strerror(errno)) + "); ";

    snapshot.processId = static_cast<uint32_t>(pid);
    snapshot.timeDateStamp = static_cast<uint32_t>(std::time(nullptr));
    SystemFacts(snapshot.system);
    ProcessTimes(pid, snapshot);

    // Threads: registers, then stacks within the budget, the crashed ones' first.
    uint64_t budget = options.maxMemoryBytes;
    std::vector<bool> crashed(tids.size(), false);
    for (size_t i = 0; i < tids.size(); ++i)
    {
        SnapshotThread thread;
        thread.id = static_cast<uint32_t>(tids[i]);
        thread.name = ThreadName(pid, tids[i]);
        thread.context = contexts[i];
        CpuContext interrupted;
        crashed[i] = tids[i] == crashedTid;
        if (!crashed[i] && thread.context.valid &&
            InterruptedBySignal(memFd, maps, thread.context, interrupted))
        {
            thread.context = interrupted;
            crashed[i] = true;
        }
        snapshot.threads.push_back(std::move(thread));
    }
    std::vector<uint64_t> stackPointers;
    for (const SnapshotThread& thread : snapshot.threads)
        if (thread.context.valid)
            stackPointers.push_back(thread.context.rsp);
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < tids.size(); ++i)
            if (crashed[i] == (pass == 0) && snapshot.threads[i].context.valid && memFd >= 0)
                ReadStack(memFd, maps, snapshot.threads[i], stackPointers,
                          crashed[i] ? options.maxStackBytes : kOtherStackBytes, budget);

    if (record != nullptr)
    {
        snapshot.hasException = true;
        snapshot.exception.threadId = static_cast<uint32_t>(record->tid);
        snapshot.exception.code = static_cast<uint32_t>(record->signal);
        snapshot.exception.flags = static_cast<uint32_t>(record->code);
        snapshot.exception.address = record->faultAddress;
        snapshot.exception.context =
            FromSignalRegisters(record->gregs, record->hasFloatState ? record->floatState : nullptr);
        // The memory around the faulting address, when it is readable (what a stack holds already is
        // left out by the layout).
        const uint64_t fault = record->faultAddress;
        const Mapping* m = FindMapping(maps, fault);
        if (m != nullptr && m->read && memFd >= 0 && budget > 0)
        {
            const uint64_t start =
                std::max(m->start, fault > kAroundFaultBytes ? fault - kAroundFaultBytes : 0);
            MemoryBlock block =
                ReadBlock(memFd, start, std::min({m->end - start, 2 * kAroundFaultBytes, budget}));
            budget -= block.bytes.size();
            if (!block.bytes.empty())
                snapshot.memory.push_back(std::move(block));
        }
    }

    // Unless asked for, the environment's text is no part of the dump, not even on a stack.
    if (!options.includeEnvironment)
    {
        const auto environment = EnvironmentRange(pid);
        for (SnapshotThread& thread : snapshot.threads)
        {
            BlankRange(thread.stack, environment);
            for (MemoryBlock& block : thread.more)
                BlankRange(block, environment);
        }
        for (MemoryBlock& block : snapshot.memory)
            BlankRange(block, environment);
    }
    for (const SnapshotThread& thread : snapshot.threads)
    {
        result.memoryBytes += thread.stack.bytes.size();
        for (const MemoryBlock& block : thread.more)
            result.memoryBytes += block.bytes.size();
    }
    for (const MemoryBlock& block : snapshot.memory)
        result.memoryBytes += block.bytes.size();

    snapshot.modules = ReadModules(pid, memFd, maps);
    snapshot.regions = Regions(maps, snapshot.modules);
    const std::string auxv = ReadTextFile(ProcPath(pid, "auxv"));
    snapshot.linkMap = ReadLinkMap(memFd, auxv);
    snapshot.annotations = options.annotations;

    std::string release = ReadTextFile("/etc/os-release");
    if (release.empty())
        release = ReadTextFile("/usr/lib/os-release");
    snapshot.texts = {
        {kLinuxCpuInfoStream, ReadTextFile("/proc/cpuinfo")},
        {kLinuxLsbReleaseStream, release},
        {kLinuxProcStatusStream, ReadTextFile(ProcPath(pid, "status"))},
        {kLinuxMapsStream, mapsText},
        {kLinuxCmdLineStream, ReadTextFile(ProcPath(pid, "cmdline"))},
        {kLinuxAuxvStream, auxv},
    };
    if (options.includeEnvironment)
        snapshot.texts.push_back({kLinuxEnvironStream, ReadTextFile(ProcPath(pid, "environ"))});
    return true;
}
} // namespace Morvex::CrashHook
