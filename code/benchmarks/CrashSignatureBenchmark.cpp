// Time the reporter spends on a crash signature before it sends a report: the read of the dump and
// the walk of the crashing thread's stack, on a dump in memory.
//
//   CrashSignatureBenchmark [--dump=<minidump file>] [benchmark flags]
//
// BM_HostileDump: a dump made to be slow: 8192 modules, 65536 memory regions and a 64 KiB stack of
// words that all point into modules after no call, so that every word of every scan is looked up.
// BM_GivenDump: the dump named by --dump (a real crash's), when given.

#include "CrashSignature.h"
#include "MinidumpTestBuilder.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace Morvex;

namespace
{
std::vector<uint8_t> GGiven;

std::vector<uint8_t> HostileDump()
{
    constexpr uint32_t kModules = 8192;
    constexpr uint32_t kRegions = 65536;
    constexpr uint64_t kStack = 0x7ff000000000;
    constexpr uint32_t kStackBytes = 64 * 1024;
    Test::MinidumpBuilder b;
    std::vector<uint8_t> stack(kStackBytes);
    for (uint32_t i = 0; i < kStackBytes / 8; ++i)
    {
        const uint64_t word = 0x10000000 + uint64_t(i % kModules) * 0x10000 + 0x100;
        std::memcpy(stack.data() + 8 * i, &word, 8);
    }
    const uint32_t stackRva = b.Append(stack.data(), stack.size());
    const uint8_t nops[64] = {};
    const uint32_t nopRva = b.Append(nops, sizeof(nops));
    const uint32_t context = b.AppendContext(0x10000000 + 0x10, kStack, 0);
    const uint32_t threads = b.Reserve(4 + 48);
    b.Put<uint32_t>(threads, 1);
    b.Put<uint32_t>(threads + 4, 1);
    b.Put<uint64_t>(threads + 4 + 24, kStack);
    b.Put<uint32_t>(threads + 4 + 32, kStackBytes);
    b.Put<uint32_t>(threads + 4 + 36, stackRva);
    b.Put<uint32_t>(threads + 4 + 40, 1232);
    b.Put<uint32_t>(threads + 4 + 44, context);
    b.AddStream(3, 4 + 48, threads);
    const uint32_t exception = b.Reserve(168);
    b.Put<uint32_t>(exception, 1);
    b.Put<uint32_t>(exception + 8, 11);
    b.Put<uint32_t>(exception + 160, 1232);
    b.Put<uint32_t>(exception + 164, context);
    b.AddStream(6, 168, exception);
    const uint32_t name = b.AppendName(u"/nonexistent/libhostile.so");
    const uint32_t modules = b.Reserve(4 + 108 * kModules);
    b.Put<uint32_t>(modules, kModules);
    for (uint32_t i = 0; i < kModules; ++i)
    {
        b.Put<uint64_t>(modules + 4 + 108 * i, 0x10000000 + uint64_t(i) * 0x10000);
        b.Put<uint32_t>(modules + 4 + 108 * i + 8, 0x1000);
        b.Put<uint32_t>(modules + 4 + 108 * i + 20, name);
    }
    b.AddStream(4, 4 + 108 * kModules, modules);
    const uint32_t memory = b.Reserve(4 + 16 * kRegions);
    b.Put<uint32_t>(memory, kRegions);
    for (uint32_t i = 0; i < kRegions; ++i)
    {
        // Every region shares the same bytes: the code before each module's words is no call.
        b.Put<uint64_t>(memory + 4 + 16 * i,
                        0x10000000 + uint64_t(i % kModules) * 0x10000 + 0xc0 + (i / kModules) * 0x100);
        b.Put<uint32_t>(memory + 4 + 16 * i + 8, sizeof(nops));
        b.Put<uint32_t>(memory + 4 + 16 * i + 12, nopRva);
    }
    b.AddStream(5, 4 + 16 * kRegions, memory);
    return b.Finish();
}

void Run(benchmark::State& state, const std::vector<uint8_t>& bytes)
{
    const MinidumpReader::MemorySource source(bytes.data(), bytes.size());
    size_t frames = 0;
    for (auto _ : state)
    {
        CrashSignature signature;
        std::string why;
        benchmark::DoNotOptimize(ComputeCrashSignature(source, signature, why));
        frames = signature.frames.size();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["dumpKiB"] = static_cast<double>(bytes.size()) / 1024.0;
}

void BM_HostileDump(benchmark::State& state)
{
    static const std::vector<uint8_t> dump = HostileDump();
    Run(state, dump);
}
BENCHMARK(BM_HostileDump)->Unit(benchmark::kMillisecond);

void BM_GivenDump(benchmark::State& state)
{
    if (GGiven.empty())
    {
        state.SkipWithError("no --dump given");
        return;
    }
    Run(state, GGiven);
}
BENCHMARK(BM_GivenDump)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--dump=", 7) == 0)
        {
            std::ifstream in(argv[i] + 7, std::ios::binary);
            GGiven.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
