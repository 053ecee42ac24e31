// The pattern scanner's benchmark, native (Google Benchmark): the simple scan
// (ScanForPatternSimple), ours (ScanForPattern) and the plain read of the same
// buffer, over the two 64 MiB images of ScanImages.h, with every pattern of the
// plug-in absent so that each scan reads every byte.
//
//   read/<image>               the sum of the image's 64-bit words
//   simple/<image>             one iteration: a scan for each pattern in turn
//   ours/<image>               the same with ScanForPattern
//   ours-sse2/<image>          ScanForPattern held to SSE2, as without AVX2
//   ours/<image>/pattern:<k>   ScanForPattern for pattern k alone
//
// Rates are bytes scanned per second of CPU time (1 G = 1e9), each the best of
// three repetitions. At the end a table puts simple, ours and read side by
// side per image. Run:
//   build/<dir>/bench/scanner/scanner_bench [--benchmark_filter=...] [wine-dll-directory]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Memory/Memory.h"
#include "ScanImages.h"

namespace
{
// Every benchmark runs this many times and shows its best run: the
// repetitions that other processes slowed down are left out, for the scans
// and the read alike.
constexpr int Repetitions = 3;

using ScanFunction = const uint8_t* (*)(const uint8_t*, const uint8_t*, const CompiledPattern&);

// ScanForPattern held to its SSE2 path, as on a CPU without AVX2.
const uint8_t* ScanWithSse2(const uint8_t* begin, const uint8_t* end, const CompiledPattern& pattern)
{
    return ScanForPatternWith(ScanPath::Sse2, begin, end, pattern);
}

void SetRate(benchmark::State& state, size_t bytesPerIteration)
{
    state.counters["bytes_per_second"] = benchmark::Counter(double(bytesPerIteration) * double(state.iterations()),
                                                            benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void Read(benchmark::State& state, const ScanImage* image)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SumWords(image->bytes.data(), image->bytes.size()));
    SetRate(state, image->bytes.size());
}

void Scan(benchmark::State& state, const ScanImage* image, ScanFunction scan, std::vector<CompiledPattern> patterns)
{
    const uint8_t* begin = image->bytes.data();
    const uint8_t* end = begin + image->bytes.size();
    const uint8_t* found = nullptr;
    for (auto _ : state)
        for (const auto& pattern : patterns)
        {
            const uint8_t* match = scan(begin, end, pattern);
            benchmark::DoNotOptimize(match);
            found = found ? found : match;
        }
    if (found)
        state.SkipWithError("a pattern occurs in the image: the scan stopped early");
    SetRate(state, image->bytes.size() * patterns.size());
}

// Shows only the best of each benchmark's repetitions (no aggregates) and keeps
// its rate for the table.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> rates;   // by benchmark name

    void ReportRuns(const std::vector<Run>& runs) override
    {
        const Run* best = nullptr;
        double bestRate = 0;
        std::vector<Run> failed;
        for (const Run& run : runs)
        {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (run.error_occurred || rate == run.counters.end())
                failed.push_back(run);
            else if (!best || rate->second.value > bestRate)
            {
                best = &run;
                bestRate = rate->second.value;
            }
        }
        if (best)
        {
            ConsoleReporter::ReportRuns({*best});
            rates[best->run_name.function_name] = bestRate;
        }
        else if (!failed.empty())
            ConsoleReporter::ReportRuns(failed);
    }
};
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const std::string directory = argc > 1 ? argv[1] : WineDllDirectory;

    std::vector<ScanImage> images;
    images.push_back(RandomImage());
    images.push_back(WineCodeImage(directory));
    const std::vector<CompiledPattern> patterns = PlugInPatterns();
    for (const auto& image : images)
        printf("image %-10s %s; %zu bytes overwritten to remove the patterns\n", image.name.c_str(),
               image.origin.c_str(), image.bytesOverwritten);

    for (const auto& image : images)
    {
        if (image.bytes.empty())
            continue;
        const std::string& name = image.name;
        benchmark::RegisterBenchmark(("read/" + name).c_str(), Read, &image)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(Repetitions);
        benchmark::RegisterBenchmark(("simple/" + name).c_str(), Scan, &image, ScanForPatternSimple, patterns)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(Repetitions);
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), Scan, &image, ScanForPattern, patterns)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(Repetitions);
        benchmark::RegisterBenchmark(("ours-sse2/" + name).c_str(), Scan, &image, ScanWithSse2, patterns)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(Repetitions);
        for (size_t k = 0; k < patterns.size(); k++)
            benchmark::RegisterBenchmark(("ours/" + name + "/pattern:" + std::to_string(k)).c_str(), Scan, &image,
                                         ScanForPattern, std::vector<CompiledPattern>{patterns[k]})
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.1)
                ->Repetitions(Repetitions);
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::vector<ScanFigures> figures;
    for (const auto& image : images)
    {
        const std::string& name = image.name;
        if (!reporter.rates.count("ours/" + name))
            continue;
        ScanFigures f;
        f.image = name;
        f.simple = reporter.rates["simple/" + name];
        f.ours = reporter.rates["ours/" + name];
        f.read = reporter.rates["read/" + name];
        for (size_t k = 0; k < patterns.size(); k++)
        {
            const auto one = reporter.rates.find("ours/" + name + "/pattern:" + std::to_string(k));
            if (one != reporter.rates.end())
                f.oursSlowestPattern = f.oursSlowestPattern ? std::min(f.oursSlowestPattern, one->second) : one->second;
        }
        figures.push_back(f);
    }
    PrintScanSummary("Pattern scanner, native: best of 3 repetitions, CPU time", figures);
    return 0;
}
