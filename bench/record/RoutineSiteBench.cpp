// Instructions per routine event through an inline site jump, natively under
// callgrind: from the 5-byte jump at a handler site through the relay, the
// site stub, RoutineSiteEvent, the receiver list and the receiver, to the
// return behind the displaced instructions. The sites are copies of the
// interpreter's ENTER and LEAVE handler sequences in a page of this program,
// hooked as the plug-in hooks them (the hook engine's trampoline builder; the
// jump written by hand, there being no Windows thread freezing here); the
// receiver is handed the thread id, and the Record View finds its thread in a
// fake thread table as the plug-in does.
//
//   routine_site_bench --callgrind   under `valgrind --tool=callgrind
//                                    --collect-atstart=no`: 100000 events per
//                                    side, the counts dumped after each side:
//     plain      both sites without their jumps (what the interpreter costs)
//     inline     the jumps in, a receiver that only counts
//     recordview the jumps in, a RecordView recording routines
//     counters   the performance counter read alone, 100000 times
//   per event: (inline - plain) / 100000; with RecordView also less the counter
//   reads (one per event).
// Without --callgrind it runs the same sides once and checks the events.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <valgrind/callgrind.h>

#include "Lib/scrThread.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/Trampoline.h"
#include "platform/Platform.h"
#include "support/FakeGameThreads.h"
#include "views/RecordView.h"

// The plug-in's start-up is not part of this measurement.
void StartHookEngine() {}
void HookGameAndCompleteStartup() {}
void DetachShutdown(bool) {}

// RunSites(enter, leave, context, pairs): calls the ENTER site and then the
// LEAVE site `pairs` times with r15 = context, rsi = 0x1000 (code base),
// rdi = 0x1045 (past an ENTER at 0x40), r12 = rbx = r11 = 0, as the
// interpreter has them. System V: rdi, rsi, rdx, rcx.
extern "C" void RunSites(void* enter, void* leave, const uint32_t* context, uint64_t pairs);
asm(".intel_syntax noprefix\n"
    ".text\n"
    ".globl RunSites\n"
    "RunSites:\n"
    "    push rbx\n"
    "    push r12\n"
    "    push r13\n"
    "    push r14\n"
    "    push r15\n"
    "    mov r13, rdi\n"
    "    mov r14, rsi\n"
    "    mov r15, rdx\n"
    "    mov rbx, rcx\n"
    "    xor r12d, r12d\n"
    "    test rbx, rbx\n"
    "    jz 2f\n"
    "1:  mov esi, 0x1000\n"
    "    mov edi, 0x1045\n"
    "    xor eax, eax\n"
    "    xor ecx, ecx\n"
    "    call r13\n"
    "    xor eax, eax\n"
    "    xor r11d, r11d\n"
    "    xor r9d, r9d\n"
    "    call r14\n"
    "    dec rbx\n"
    "    jnz 1b\n"
    "2:  pop r15\n"
    "    pop r14\n"
    "    pop r13\n"
    "    pop r12\n"
    "    pop rbx\n"
    "    ret\n"
    ".att_syntax prefix\n");

namespace
{
// The handler sequences as the game has them, each followed by a return.
const uint8_t EnterSite[] = {0x49, 0x2B, 0xC4, 0x48, 0xC1, 0xF8, 0x03, 0x48, 0x3B, 0xC1, 0xC3};
const uint8_t LeaveSite[] = {0x49, 0x2B, 0xC3, 0x45, 0x85, 0xC9, 0xC3};

struct CountingReceiver : ScriptRoutineTracer
{
    uint64_t enters = 0, leaves = 0;
    void OnRoutineEvent(uint32_t, int32_t event, uint32_t value) override
    {
        if (event == RoutineEvent::Enter && value == 0x40)
            enters++;
        else if (event == RoutineEvent::Leave)
            leaves++;
    }
};

struct Site
{
    uint8_t* code;
    uint8_t* slot;
    uint8_t  saved[5];
    void*    relay;

    void Jump(bool on)
    {
        if (!on)
        {
            std::memcpy(code, saved, 5);
            return;
        }
        int32_t displacement = int32_t(static_cast<uint8_t*>(relay) - (code + 5));
        code[0] = 0xE9;
        std::memcpy(code + 1, &displacement, 4);
    }
};

bool MakeSite(Site& site, uint8_t* code, const uint8_t* bytes, size_t size, uint8_t* slot, void (*stub)(), void** resume)
{
    std::memcpy(code, bytes, size);
    TrampolineJob job{};
    job.target = code;
    job.detour = reinterpret_cast<void*>(stub);
    job.trampoline = slot;
    if (!BuildTrampoline(&job))
        return false;
    site = {code, slot, {}, job.relay};
    std::memcpy(site.saved, code, 5);
    *resume = slot;
    return true;
}
}

int main(int argc, char** argv)
{
    const bool callgrind = argc > 1 && std::strcmp(argv[1], "--callgrind") == 0;
    // Runs work with callgrind collecting (when it runs the program) and dumps
    // its counts under the side's name.
    auto Measure = [callgrind](const char* side, auto work) {
        if (callgrind)
            CALLGRIND_TOGGLE_COLLECT;
        work();
        if (callgrind)
        {
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(side);
        }
    };
    auto* page = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (page == MAP_FAILED)
        return 1;
    std::memset(page, 0xCC, 4096);
    Site enter, leave;
    if (!MakeSite(enter, page, EnterSite, sizeof(EnterSite), page + 1024, RoutineEnterStub, &RoutineEnterResume) ||
        !MakeSite(leave, page + 64, LeaveSite, sizeof(LeaveSite), page + 2048, RoutineLeaveStub, &RoutineLeaveResume))
    {
        std::fprintf(stderr, "a site could not be relocated\n");
        return 1;
    }

    // A game of 8 threads, the traced one in the last slot (the Record View
    // looks it up there once, for its profile).
    FakeGameThreads game(8);
    game.threads[7].SetName("traced");
    rage::scrThread* thread = game.threads[7].AsThread();
    const uint32_t context[4] = {ThreadId(thread), 0, 0, 0};
    constexpr uint64_t Pairs = 50000;

    RunSites(enter.code, leave.code, context, 10);
    Measure("plain", [&] { RunSites(enter.code, leave.code, context, Pairs); });

    CountingReceiver counting;
    RegisterRoutineTracer(&counting);
    enter.Jump(true);
    leave.Jump(true);
    RunSites(enter.code, leave.code, context, 10);
    counting.enters = counting.leaves = 0;
    Measure("inline", [&] { RunSites(enter.code, leave.code, context, Pairs); });
    UnregisterRoutineTracer(&counting);
    std::printf("counting receiver: %llu enters, %llu leaves\n", (unsigned long long)counting.enters,
                (unsigned long long)counting.leaves);

    OverlayContext overlay;

    RecordView view{overlay};
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    view.ShouldRunThread(thread);  // inside an update, as the interpreter runs
    RunSites(enter.code, leave.code, context, 10);
    Measure("recordview", [&] { RunSites(enter.code, leave.code, context, Pairs); });
    view.StopRecording();

    int64_t sum = 0;
    Measure("counters", [&] {
        for (uint64_t i = 0; i < 2 * Pairs; i++)
            sum += Platform::ReadPerformanceCounter();
    });
    enter.Jump(false);
    leave.Jump(false);
    std::printf("done (%lld)\n", (long long)(sum & 1));
    return counting.enters == Pairs && counting.leaves == Pairs ? 0 : 1;
}
