// Instructions per routine event through an inline site jump, natively under
// callgrind: from the 5-byte jump at a handler site through the relay and the
// site stub (the time taken and one record written into the event stream) to
// the return behind the displaced instructions. The sites are copies of the
// interpreter's ENTER and LEAVE handler sequences in a page of this program,
// hooked as the plug-in hooks them (the hook engine's trampoline builder; the
// jump written by hand, there being no Windows thread freezing here).
//
//   routine_site_bench --callgrind   under `valgrind --tool=callgrind
//                                    --collect-atstart=no`: 100000 events per
//                                    side, the counts dumped after each side:
//     plain      both sites without their jumps (what the interpreter costs)
//     inline     the jumps in, the time-stamp counter's path
//     counter    the jumps in, the performance counter's path (no invariant TSC)
//   per event: (inline - plain) / 100000, (counter - plain) / 100000.
// Without --callgrind it runs the same sides once and checks the records.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <valgrind/callgrind.h>

#include "Memory/EventStream.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/Trampoline.h"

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

// The records since `cursor`: how many are whole Enter (key 0x40) and Leave
// records of thread `id`, and how many are not.
struct Counts
{
    uint64_t enters = 0, leaves = 0, others = 0;
};
Counts CountRecords(RingCursor& cursor, uint32_t id)
{
    Counts counts;
    StreamRecord records[256];
    while (size_t n = ReadRecords(RoutineStream, cursor, records, 256))
        for (size_t i = 0; i < n; i++)
        {
            const StreamRecord& r = records[i];
            if (RecordKind(r) == StreamEvent::RoutineEnter && r.threadId == id && r.value == 0x40)
                counts.enters++;
            else if (RecordKind(r) == StreamEvent::RoutineLeave && r.threadId == id && r.value == 0)
                counts.leaves++;
            else
                counts.others++;
        }
    counts.others += cursor.lost;
    return counts;
}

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

    RoutineEnterSite = enter.code;
    RoutineLeaveSite = leave.code;
    PrepareRoutineStubs();
    const uint32_t context[4] = {0x2A17, 0, 0, 0};  // the interpreter's context block: the thread id first
    constexpr uint64_t Pairs = 50000;

    RunSites(enter.code, leave.code, context, 10);
    Measure("plain", [&] { RunSites(enter.code, leave.code, context, Pairs); });

    enter.Jump(true);
    leave.Jump(true);
    bool ok = true;
    for (const bool tsc : {true, false})
    {
        StreamUsesTsc = tsc;
        RunSites(enter.code, leave.code, context, 10);
        RingCursor cursor{RoutineStream.head.load(), 0};
        Measure(tsc ? "inline" : "counter", [&] { RunSites(enter.code, leave.code, context, Pairs); });
        const Counts counts = CountRecords(cursor, context[0]);
        std::printf("%s: %llu enters, %llu leaves, %llu other or lost records\n", tsc ? "inline" : "counter",
                    (unsigned long long)counts.enters, (unsigned long long)counts.leaves,
                    (unsigned long long)counts.others);
        ok &= counts.enters == Pairs && counts.leaves == Pairs && counts.others == 0;
    }
    enter.Jump(false);
    leave.Jump(false);
    return ok ? 0 : 1;
}
