// Routine events per second through the real routine tracer, inline jumps
// against breakpoints on the same interpreter program in one run, each with a
// receiver that only counts and with a RecordView recording routines; and the
// bare cost of the breakpoint mechanism's floor, two breakpoint round trips
// through a vectored exception handler. Under Wine, QueryPerformanceCounter
// timing.
//
// The rates are steady state: the tick in which a recording's jumps go in is
// not timed with them; what placing and taking them out costs is a line of
// its own.
//
// The game's code is linked into this program; only the deep_recursion script
// runs (sum(300): 301 routine calls, 602 events per update), hooked by the
// plug-in's own installer. The mechanism is switched between rounds through
// RoutineTracingInline, with no receiver registered and both sites idle.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstring>

#include "Game.h"
#include "Lib/scrThread.h"
#include "Memory/EventStream.h"
#include "Memory/Memory.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/HookEngine.h"
#include "hook/HookEngineState.h"
#include "log/Log.h"
#include "main/Startup.h"
#include "support/InertScriptHost.h"
#include "views/RecordView.h"

// The plug-in's start-up is not part of this measurement.
void StartHookEngine() {}
void HookGameAndCompleteStartup() {}
void DetachShutdown(bool) {}


namespace
{
double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

LONG CALLBACK StepOver(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    info->ContextRecord->Rip += 1;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Pairs of breakpoint round trips per second.
double BarePairsPerSecond(int pairs)
{
    void* handler = AddVectoredExceptionHandler(1, StepOver);
    double start = Now();
    for (int i = 0; i < pairs; i++)
        asm volatile("int3\n\tint3" ::: "memory");
    double seconds = Now() - start;
    RemoveVectoredExceptionHandler(handler);
    return pairs / seconds;
}

uint64_t CallNative(uint64_t hash, std::initializer_list<uint64_t> arguments)
{
    uint64_t values[4];
    uint32_t count = 0;
    for (uint64_t a : arguments)
        values[count++] = a;
    return Game::FindNative(hash)(values, count);
}

// Keeps the sites armed; the events are counted as the records written into
// the stream meanwhile (no one else writes while it is registered).
struct CountingReceiver : ScriptRoutineTracer
{
};

// Both sites idle: the jumps taken out, the traps fallen idle.
void Settle()
{
    for (int i = 0; i < 3; i++)
        Game::Tick();
}

// Events per second with the chosen mechanism while `receiver` counts.
double CountedEventsPerSecond(bool inlineJumps, int ticks)
{
    RoutineTracingInline.store(inlineJumps);
    CountingReceiver receiver;
    RegisterRoutineTracer(&receiver);
    Game::Tick();  // places the jumps or arms the traps
    const uint64_t before = RoutineStream.head.load();
    double start = Now();
    for (int i = 0; i < ticks; i++)
        Game::Tick();
    double seconds = Now() - start;
    const uint64_t events = RoutineStream.head.load() - before;
    UnregisterRoutineTracer(&receiver);
    Settle();
    return double(events) / seconds;
}

// The interpreter alone: routine calls the same ticks make per second (two
// events each) with nothing registered.
double UntracedEventsPerSecond(int ticks)
{
    double start = Now();
    for (int i = 0; i < ticks; i++)
        Game::Tick();
    return 602.0 * ticks / (Now() - start);
}

// What starting and stopping a routine recording cost with inline jumps:
// the tick in which both jumps go in (the first after the start) and the one
// in which they come out (the first after the stop), each beyond a plain
// tick, and the thread snapshots (freezes) each took.
struct Placement
{
    double inSeconds, outSeconds;
    uint32_t inFreezes, outFreezes;
};
std::vector<Placement> placements;

double TickSeconds()
{
    const double start = Now();
    Game::Tick();
    return Now() - start;
}

// Events per second while RecordView records routines of deep_recursion, in
// steady state: the tick that places the jumps (or arms the traps) is not
// timed.
double RecordedEventsPerSecond(RecordView& view, bool inlineJumps, int ticks)
{
    RoutineTracingInline.store(inlineJumps);
    view.traceMode = int(TraceMode::Routines);
    const double plainTick = TickSeconds();
    view.StartRecording();
    uint32_t snapshots = HookEngine::Engine.snapshotsTaken;
    const double placingTick = TickSeconds();
    const uint32_t inFreezes = HookEngine::Engine.snapshotsTaken - snapshots;
    // The calls of the timed ticks, by their stream times: the fold runs on
    // its worker, and its timeline is whole after the stop.
    const uint64_t from = StreamNow();
    double start = Now();
    for (int i = 0; i < ticks; i++)
        Game::Tick();
    double seconds = Now() - start;
    const uint64_t to = StreamNow();
    view.StopRecording();
    const RecordingTimeline& timeline = view.collector.fold.timeline;
    uint64_t recorded = 0;
    for (size_t i = 0; i < timeline.count; i++)
        recorded += timeline.events[i].routine && timeline.events[i].begin >= from && timeline.events[i].end <= to;
    snapshots = HookEngine::Engine.snapshotsTaken;
    const double takingOutTick = TickSeconds();
    if (inlineJumps)
        placements.push_back({placingTick - seconds / ticks, takingOutTick - plainTick, inFreezes,
                              HookEngine::Engine.snapshotsTaken - snapshots});
    Settle();
    return 2.0 * double(recorded) / seconds;  // an Enter and a Leave per completed call
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
}

int main()
{
    Game::Options options;
    options.startScripts = false;
    Game::Init(options);
    const char* script = "deep_recursion";
    CallNative(0x6EB5F71AA68F2E8E, {reinterpret_cast<uint64_t>(script)});  // request its load
    for (int i = 0; i < 3; i++)
        Game::Tick();
    if (!CallNative(0xE81651AD79516E48, {reinterpret_cast<uint64_t>(script), 0}))
    {
        std::fprintf(stderr, "deep_recursion did not start\n");
        return 1;
    }

    HMODULE self = GetModuleHandleW(nullptr);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const uint8_t*>(self) + dos->e_lfanew);
    GameProcess.moduleBase = reinterpret_cast<uintptr_t>(self);
    GameProcess.moduleEnd = GameProcess.moduleBase + nt->OptionalHeader.SizeOfImage;
    HookEngine::Initialize();
    LocateScriptTables();
    InstallRoutineTracer();
    if (!EnterTrapAddress || !LeaveTrapAddress)
    {
        std::fprintf(stderr, "the tracer was not installed\n");
        return 1;
    }

    OverlayContext overlay;

    RecordView view{overlay};
    RecordedEventsPerSecond(view, true, 20);  // warm-up: profile, traces, timeline buffer
    RecordedEventsPerSecond(view, false, 20);
    BarePairsPerSecond(20000);
    placements.clear();  // the first made the site hooks too
    // Interleaved rounds; the medians compared (the machine's load varies).
    constexpr int Rounds = 7;
    std::vector<double> untraced, bare, inlineCounted, trapCounted, inlineRecorded, trapRecorded;
    for (int round = 0; round < Rounds; round++)
    {
        bare.push_back(BarePairsPerSecond(50000));
        untraced.push_back(UntracedEventsPerSecond(600));
        inlineCounted.push_back(CountedEventsPerSecond(true, 600));
        trapCounted.push_back(CountedEventsPerSecond(false, 60));
        inlineRecorded.push_back(RecordedEventsPerSecond(view, true, 300));
        trapRecorded.push_back(RecordedEventsPerSecond(view, false, 60));
        std::printf("round %d: counting receiver: inline %.0f events/s, breakpoints %.0f events/s; "
                    "RecordView: inline %.0f events/s, breakpoints %.0f events/s; bare %.0f breakpoint pairs/s\n",
                    round + 1, inlineCounted.back(), trapCounted.back(), inlineRecorded.back(), trapRecorded.back(),
                    bare.back());
    }
    std::printf("median, counting receiver: inline %.0f events/s, breakpoints %.0f events/s: %.0fx\n",
                Median(inlineCounted), Median(trapCounted), Median(inlineCounted) / Median(trapCounted));
    std::printf("median, RecordView: inline %.0f events/s, breakpoints %.0f events/s: %.0fx\n",
                Median(inlineRecorded), Median(trapRecorded), Median(inlineRecorded) / Median(trapRecorded));
    std::printf("median, untraced: the same ticks at %.0f events/s equivalent\n", Median(untraced));
    std::printf("median, time added per event beyond the interpreter: inline %.1f ns (counting receiver), "
                "%.1f ns (RecordView); breakpoints %.1f ns\n",
                1e9 / Median(inlineCounted) - 1e9 / Median(untraced), 1e9 / Median(inlineRecorded) - 1e9 / Median(untraced),
                1e9 / Median(trapCounted) - 1e9 / Median(untraced));
    std::vector<double> in, out;
    for (const Placement& p : placements)
    {
        in.push_back(p.inSeconds);
        out.push_back(p.outSeconds);
    }
    std::printf("median, inline jumps placed at a start: %.2f ms (%u thread snapshot), taken out at a stop: %.2f ms "
                "(%u thread snapshot), beyond a tick\n",
                1000 * Median(in), placements.back().inFreezes, 1000 * Median(out), placements.back().outFreezes);
    std::printf("median, bare breakpoint pairs: %.0f/s (breakpoints reach %.0f%% of it)\n", Median(bare),
                100.0 * Median(trapCounted) / Median(bare));
    UninstallRoutineTracer();
    return 0;
}
