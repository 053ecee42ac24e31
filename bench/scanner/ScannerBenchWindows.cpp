// The pattern scanner's benchmark as a Windows program, for Wine: the same
// measurements as the native scanner_bench (ScannerBench.cpp) over the same
// images, timed with QueryPerformanceCounter instead of Google Benchmark,
// which the mingw build does not have. Each figure is the best of a number of
// repetitions, which leaves out the repetitions that another process
// interrupted; a scan's figure is the image size times the number of patterns
// over the sum of each pattern's best time.
//
//   scanner_bench.exe [wine-dll-directory]     (default: Wine's, through Z:)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Memory/Memory.h"
#include "ScanImages.h"

namespace
{
constexpr int ReadRepetitions = 20;
constexpr int OursRepetitions = 10;     // per pattern
constexpr int SimpleRepetitions = 3;    // per pattern: each takes tens of milliseconds

double Now()
{
    static const double ticksPerSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / ticksPerSecond;
}

// The shortest of `repetitions` runs of `work`, in seconds.
double BestTime(int repetitions, const std::function<void()>& work)
{
    double best = 1e30;
    for (int r = 0; r < repetitions; r++)
    {
        const double start = Now();
        work();
        best = std::min(best, Now() - start);
    }
    return best;
}

volatile uint64_t sink;   // keeps the results alive

using ScanFunction = const uint8_t* (*)(const uint8_t*, const uint8_t*, const CompiledPattern&);

// Bytes per second over all patterns, and the slowest single pattern's rate.
struct ScanRates
{
    double all = 0, slowest = 0;
    bool stoppedEarly = false;
};

ScanRates MeasureScan(const ScanImage& image, ScanFunction scan, const std::vector<CompiledPattern>& patterns,
                      int repetitions)
{
    const uint8_t* begin = image.bytes.data();
    const uint8_t* end = begin + image.bytes.size();
    ScanRates rates;
    double total = 0;
    for (const auto& pattern : patterns)
    {
        const double best = BestTime(repetitions, [&] {
            const uint8_t* match = scan(begin, end, pattern);
            rates.stoppedEarly |= match != nullptr;
            sink = sink + uintptr_t(match);
        });
        total += best;
        const double rate = double(image.bytes.size()) / best;
        rates.slowest = rates.slowest ? std::min(rates.slowest, rate) : rate;
    }
    rates.all = double(image.bytes.size() * patterns.size()) / total;
    return rates;
}

void PrintRow(const std::string& name, double rate, int repetitions, const char* note = "")
{
    printf("%-24s %8.2f GB/s   best of %d%s\n", name.c_str(), rate / 1e9, repetitions, note);
    fflush(stdout);
}
}

int main(int argc, char** argv)
{
    const std::string directory = argc > 1 ? argv[1] : WineDllDirectory;

    std::vector<ScanImage> images;
    images.push_back(RandomImage());
    images.push_back(WineCodeImage(directory));
    const std::vector<CompiledPattern> patterns = PlugInPatterns();

    std::vector<ScanFigures> figures;
    for (const auto& image : images)
    {
        printf("image %-10s %s; %zu bytes overwritten to remove the patterns\n", image.name.c_str(),
               image.origin.c_str(), image.bytesOverwritten);
        if (image.bytes.empty())
            continue;
        ScanFigures f;
        f.image = image.name;
        f.read = double(image.bytes.size()) /
                 BestTime(ReadRepetitions, [&] { sink = sink + SumWords(image.bytes.data(), image.bytes.size()); });
        PrintRow("read/" + image.name, f.read, ReadRepetitions);

        const ScanRates ours = MeasureScan(image, ScanForPattern, patterns, OursRepetitions);
        f.ours = ours.all;
        f.oursSlowestPattern = ours.slowest;
        PrintRow("ours/" + image.name, ours.all, OursRepetitions, ours.stoppedEarly ? "   A PATTERN OCCURS" : "");

        const ScanRates simple = MeasureScan(image, ScanForPatternSimple, patterns, SimpleRepetitions);
        f.simple = simple.all;
        PrintRow("simple/" + image.name, simple.all, SimpleRepetitions,
                 simple.stoppedEarly ? "   A PATTERN OCCURS" : "");
        figures.push_back(f);
    }
    PrintScanSummary("Pattern scanner, Windows build: best of repetitions, QueryPerformanceCounter", figures);
    return 0;
}
