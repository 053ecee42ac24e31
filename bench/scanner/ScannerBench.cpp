// Benchmark of the pattern scanner: ScanForPattern against ScanForPatternSimple,
// and a whole start-up's worth of FindPattern calls.
//
// The scan range is a generated stand-in for a game's main module: 64 MiB of
// x86-64 instruction forms that compiled game code is full of (frame set-up,
// RIP-relative loads, calls, compares and branches, CC padding), with their
// displacements and immediates drawn at random. A pattern that is absent is the
// worst case, a scan of every byte, and that is what is measured, except where
// a benchmark says otherwise. Throughput is reported in bytes scanned per
// second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Memory/Memory.h"

namespace
{
// Instruction forms in pattern syntax; each "?" becomes a random byte (often
// 00 or FF, as in small displacements and immediates).
const char* const InstructionForms[] = {
    "48 89 5C 24 ?",          // mov [rsp+x], rbx
    "48 89 74 24 ?",          // mov [rsp+x], rsi
    "57",                     // push rdi
    "40 53",                  // push rbx
    "48 83 EC ?",             // sub rsp, x
    "48 83 C4 ?",             // add rsp, x
    "5F",                     // pop rdi
    "5B",                     // pop rbx
    "C3",                     // ret
    "CC CC CC CC CC CC CC",   // padding between functions
    "48 8B 05 ? ? ? ?",       // mov rax, [rip+x]
    "48 8B 0D ? ? ? ?",       // mov rcx, [rip+x]
    "48 8D 0D ? ? ? ?",       // lea rcx, [rip+x]
    "8B 05 ? ? ? ?",          // mov eax, [rip+x]
    "66 89 05 ? ? ? ?",       // mov [rip+x], ax
    "66 3B 05 ? ? ? ?",       // cmp ax, [rip+x]
    "E8 ? ? ? ?",             // call x
    "E9 ? ? ? ?",             // jmp x
    "FF 15 ? ? ? ?",          // call [rip+x]
    "48 8B CB",               // mov rcx, rbx
    "48 8B D7",               // mov rdx, rdi
    "8B C8",                  // mov ecx, eax
    "8B FA",                  // mov edi, edx
    "33 C0",                  // xor eax, eax
    "33 D2",                  // xor edx, edx
    "85 C0",                  // test eax, eax
    "48 85 C9",               // test rcx, rcx
    "85 FF",                  // test edi, edi
    "74 ?",                   // je short
    "75 ?",                   // jne short
    "0F 84 ? ? ? ?",          // je near
    "0F 85 ? ? ? ?",          // jne near
    "41 B8 ? 00 00 00",       // mov r8d, imm
    "C7 44 24 ? ? 00 00 00",  // mov dword [rsp+x], imm
    "80 B9 ? ? 00 00 00",     // cmp byte [rcx+x], 0
    "F3 0F 10 44 24 ?",       // movss xmm0, [rsp+x]
    "F3 0F 11 43 ?",          // movss [rbx+x], xmm0
    "66 0F 1F 44 00 00",      // nop
    "48 8B 0C C8",            // mov rcx, [rax+rcx*8]
    "45 8D 47 ?",             // lea r8d, [r15+x]
    "41 C7 46 ? ? 00 00 00",  // mov dword [r14+x], imm
};

// Every pattern the plug-in searches for, across the game versions it knows.
const char* const PlugInPatterns[] = {
    "48 83 EC 28 33 D2 B1 01 E8 ? ? ? ? 83 F8 01 0F 97 C0 48 83 C4 28 C3",
    "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 4E 01 00 00 00 8B FA",
    "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 46 01 00 00 00",
    "E8 ? ? ? ? 45 8D 46 2F",
    "E8 ? ? ? ? F3 0F 10 44 24 4C 66 41 C7 46 18 01 00",
    "48 8B 05 ? ? ? ? 8B CB 48 8B 0C C8 83 79 10 02",
    "66 3B 2D ? ? ? ? 8B F5 8B FD 73 46",
    "48 8B 1D ? ? ? ? 48 C7 C1 FF FF FF FF 4B 8D 3C 40 66 45 03 C7",
    "66 89 3D ? ? ? ? 85 DB 7E 36 49 8B FD",
    "66 89 35 ? ? ? ? 85 FF",
    "E8 ? ? ? ? 48 85 FF 48 89 1D",
    "49 2B ? 48 C1 F8 03 48 3B C1",
    "49 2B ? 45 85 C9 74 11",
};
constexpr int PatternCount = int(sizeof(PlugInPatterns) / sizeof(PlugInPatterns[0]));

constexpr size_t ImageSize = size_t(64) << 20;

std::vector<uint8_t> GenerateCode()
{
    std::vector<CompiledPattern> forms;
    for (const char* text : InstructionForms)
        forms.push_back(ParsePattern(text + std::string(" 00")));   // the last token must be a byte
    std::mt19937_64 random(0x5ca11e5);
    std::vector<uint8_t> image(ImageSize);
    size_t at = 0;
    while (at < ImageSize)
    {
        const CompiledPattern& form = forms[random() % forms.size()];
        for (size_t k = 0; k + 1 < form.size() && at < ImageSize; k++)   // without the added 00
        {
            int32_t value = form[k];
            if (value == -1)
            {
                const uint64_t r = random();
                value = r % 4 == 0 ? 0x00 : r % 4 == 1 ? 0xFF : int32_t((r >> 8) & 0xFF);
            }
            image[at++] = uint8_t(value);
        }
    }
    return image;
}

const std::vector<uint8_t>& Image()
{
    static const std::vector<uint8_t> image = GenerateCode();
    return image;
}

using ScanFunction = const uint8_t* (*)(const uint8_t*, const uint8_t*, const CompiledPattern&);

// One full scan for the pattern with the given index; the pattern is absent.
void ScanFor(benchmark::State& state, ScanFunction scan)
{
    const auto& image = Image();
    const char* text = PlugInPatterns[state.range(0)];
    const CompiledPattern pattern = ParsePattern(text);
    if (ScanForPatternSimple(image.data(), image.data() + image.size(), pattern))
    {
        state.SkipWithError("pattern occurs in the generated image");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(scan(image.data(), image.data() + image.size(), pattern));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
    state.SetLabel(text);
}

void BM_Scan(benchmark::State& state) { ScanFor(state, ScanForPattern); }
void BM_ScanSimple(benchmark::State& state) { ScanFor(state, ScanForPatternSimple); }
BENCHMARK(BM_Scan)->DenseRange(0, PatternCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSimple)->DenseRange(0, PatternCount - 1)->Unit(benchmark::kMillisecond);

// What the start-up costs: a dozen FindPattern calls (parse and scan) over the
// image, each pattern present once at a random place, as in a real module.
void StartUp(benchmark::State& state, ScanFunction scan)
{
    static std::vector<uint8_t> image = Image();
    std::mt19937_64 random(42);
    for (const char* text : PlugInPatterns)
    {
        const CompiledPattern pattern = ParsePattern(text);
        const size_t at = random() % (image.size() - pattern.size());
        for (size_t k = 0; k < pattern.size(); k++)
            if (pattern[k] != -1)
                image[at + k] = uint8_t(pattern[k]);
    }
    GameModuleBase = reinterpret_cast<uintptr_t>(image.data());
    GameModuleEnd = GameModuleBase + image.size();
    size_t scanned = 0;
    for (auto _ : state)
        for (const char* text : PlugInPatterns)
        {
            const uint8_t* match;
            if (scan == ScanForPattern)
                match = FindPattern(text).As<uint8_t>();   // FindPattern scans with ScanForPattern
            else
                match = scan(image.data(), image.data() + image.size(), ParsePattern(text));
            if (!match)
                state.SkipWithError("a planted pattern was not found");
            benchmark::DoNotOptimize(match);
            scanned += size_t(match - image.data());
        }
    state.SetBytesProcessed(int64_t(scanned));
}

void BM_StartUp(benchmark::State& state) { StartUp(state, ScanForPattern); }
void BM_StartUpSimple(benchmark::State& state) { StartUp(state, ScanForPatternSimple); }
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpSimple)->Unit(benchmark::kMillisecond);
}

BENCHMARK_MAIN();
