// What the names files cost the thread that keeps them (the Record View's, the
// render thread): reading and parsing every recorded script's file when a
// recording stops, and the once-a-second look at their stamps while the
// window is open. 50 scripts, half of them with a file of 2,000 routines; the
// median of 21 runs each. A plain program, built natively and for Windows (run
// under Wine), in a temporary working directory of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "views/RoutineNames.h"

namespace
{
constexpr int Scripts = 50;
constexpr int RoutinesPerFile = 2000;
constexpr int Runs = 21;

template <typename Work>
double MedianMicroseconds(Work work)
{
    std::vector<double> times;
    for (int run = 0; run < Runs; run++)
    {
        auto start = std::chrono::steady_clock::now();
        work(run);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[Runs / 2];
}
}

int main()
{
    namespace fs = std::filesystem;
    fs::path folder = fs::temp_directory_path() / "brackwater-routine-names-bench";
    fs::remove_all(folder);
    fs::create_directories(folder / RoutineNamesFolder);
    fs::current_path(folder);

    std::vector<std::string> scripts;
    for (int s = 0; s < Scripts; s++)
    {
        scripts.push_back("script_" + std::to_string(s));
        if (s % 2)
            continue;  // half of them have no file
        std::string text = "# names of " + scripts.back() + "\r\n";
        char line[96];
        for (int r = 0; r < RoutinesPerFile; r++)
        {
            std::snprintf(line, sizeof(line), "0x%08X  routine_%d_of_%s\r\n", 0x100 + r * 0x40, r,
                          scripts.back().c_str());
            text += line;
        }
        std::FILE* f = std::fopen(RoutineNamesPath(scripts.back()).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    RoutineNamesCache cache;
    double load = MedianMicroseconds([&](int) { LoadRoutineNames(cache, scripts, 0); });
    // A round's calls, one a frame, until the round is over.
    uint64_t now = 0;
    size_t calls = 0;
    double round = MedianMicroseconds([&](int) {
        now += RoutineNamesCheckIntervalMs;
        calls = 0;
        do
            RefreshRoutineNames(cache, now), calls++;
        while (cache.nextLook < cache.scripts.size());
    });
    double idle = MedianMicroseconds([&](int) { RefreshRoutineNames(cache, now); });
    std::printf("load at a stop (%d scripts, %d files of %d routines): %.0f us\n", Scripts, Scripts / 2,
                RoutinesPerFile, load);
    std::printf("a round of looks, nothing changed (%d scripts, %zu calls): %.1f us, %.1f us a call\n", Scripts,
                calls, round, round / double(calls));
    std::printf("a call between rounds: %.3f us\n", idle);

    fs::current_path(folder.parent_path());
    fs::remove_all(folder);
    return 0;
}
