// The portable part of the hook engine, natively (Google Benchmark; not a
// test): calling a function through its trampoline against calling it
// directly, and building a trampoline. The function is hand-assembled in
// executable memory (System V: argument in edi).
#include <benchmark/benchmark.h>

#include <cstring>

#include "hook/Trampoline.h"
#include "CodeArena.h"

namespace
{
using Function = uint64_t (*)(uint64_t);

// lea eax, [rdi + rdi*2]; add eax, 1; ret -> 3x + 1
const uint8_t TimesThreePlusOne[] = {0x8D, 0x04, 0x7F, 0x83, 0xC0, 0x01, 0xC3};
// mov eax, [rip + x]; add eax, edi; ret -> a RIP-relative first instruction
const uint8_t LoadPlusArgument[] = {0x8B, 0x05, 0xFA, 0x0F, 0x00, 0x00, 0x01, 0xF8, 0xC3};

struct Fixture
{
    CodeArena arena;
    uint8_t* target;
    TrampolineJob job{};

    explicit Fixture(const uint8_t* code, size_t size)
    {
        target = arena.Place(0x1000, code, size);
        job.target = target;
        job.detour = arena.At(0x3000);
        job.trampoline = arena.At(0x4000);
        BuildTrampoline(&job);
    }
};

void CallDirect(benchmark::State& state)
{
    Fixture f(TimesThreePlusOne, sizeof(TimesThreePlusOne));
    auto function = reinterpret_cast<Function>(f.target);
    uint64_t x = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(function(++x));
}
BENCHMARK(CallDirect);

void CallThroughTrampoline(benchmark::State& state)
{
    Fixture f(TimesThreePlusOne, sizeof(TimesThreePlusOne));
    auto function = reinterpret_cast<Function>(f.job.trampoline);
    uint64_t x = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(function(++x));
}
BENCHMARK(CallThroughTrampoline);

void BuildTwoPieceTrampoline(benchmark::State& state)
{
    Fixture f(TimesThreePlusOne, sizeof(TimesThreePlusOne));
    for (auto _ : state)
        benchmark::DoNotOptimize(BuildTrampoline(&f.job));
}
BENCHMARK(BuildTwoPieceTrampoline);

void BuildRipRelativeTrampoline(benchmark::State& state)
{
    Fixture f(LoadPlusArgument, sizeof(LoadPlusArgument));
    for (auto _ : state)
        benchmark::DoNotOptimize(BuildTrampoline(&f.job));
}
BENCHMARK(BuildRipRelativeTrampoline);
}

BENCHMARK_MAIN();
