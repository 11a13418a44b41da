// Cost of loading a string table and of the three kinds of lookup: a hit, an English fallback and a
// miss that returns a key copy.

#include "Core/Kernel.h"
#include "Core/Localize/Localize.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Morvex;

namespace
{
// A language id other than kEnglish for which no table is ever loaded, so its lookups take the
// English fallback.
constexpr uint32 kRussian = 5;

// One line per key, e.g. i = 7 gives "KEY_7" "Value number 7 with \"quotes\"" ending in CRLF, so
// the loader's escape and line-end handling are part of every load.
std::string MakeTable(int keys)
{
    std::string text;
    for (int i = 0; i < keys; ++i)
        text += "\"KEY_" + std::to_string(i) + "\" \"Value number " + std::to_string(i) +
                " with \\\"quotes\\\"\"\r\n";
    return text;
}

std::vector<std::string> MakeKeys(int keys, const char* prefix)
{
    std::vector<std::string> out;
    for (int i = 0; i < keys; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

void BM_LoadTable(benchmark::State& state)
{
    const std::string text = MakeTable(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        Localize::LoadText(kEnglish, "bench.txt", StrView(text.data(), static_cast<uint32>(text.size())));
        // Shutdown is kept out of the timing and empties the table, so every timed load starts
        // from the same empty state.
        state.PauseTiming();
        Localize::Shutdown();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadTable)->Arg(100)->Arg(10000);

template <uint32 Language, bool Missing>
void BM_GetString(benchmark::State& state)
{
    // Clears whatever an earlier benchmark left, then loads the 10000-key English table the
    // lookups run against.
    Localize::Shutdown();
    const std::string text = MakeTable(10000);
    Localize::LoadText(kEnglish, "bench.txt", StrView(text.data(), static_cast<uint32>(text.size())));
    const std::vector<std::string> keys = MakeKeys(10000, Missing ? "NOT_THERE_" : "KEY_");
    // The views borrow the buffers of keys, which stays alive until the loop ends.
    std::vector<StrView> views;
    for (const std::string& k : keys)
        views.emplace_back(k.data(), static_cast<uint32>(k.size()));
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Localize::GetString(views[i], Language));
        // Cycles through all 10000 keys so no single entry stays hot in the cache.
        i = (i + 1) % views.size();
    }
    state.SetItemsProcessed(state.iterations());
    Localize::Shutdown();
}
BENCHMARK(BM_GetString<kEnglish, false>)->Name("BM_GetString/hit");
BENCHMARK(BM_GetString<kRussian, false>)->Name("BM_GetString/englishFallback");
BENCHMARK(BM_GetString<kEnglish, true>)->Name("BM_GetString/keyCopy");
} // namespace

BENCHMARK_MAIN();
