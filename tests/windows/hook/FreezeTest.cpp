// Thread freezing, under Wine: a thread stopped where the jump bytes change is
// moved to the equivalent instruction before it runs again. The states are
// built deterministically: a thread created suspended, its instruction pointer
// set to the address wanted, never run there (its start context comes back
// before it is let go).
#include "HookTestSupport.h"

#include "hook/DetourScope.h"

using namespace HookTest;

namespace
{
uint64_t Detour(uint64_t x) { return x + 1000; }
void* const DetourAddress = reinterpret_cast<void*>(&Detour);

class FreezeTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(arena.Ok());
        // lea eax, [rcx + rcx*2] at 0; add eax, 1 at 3; ret at 6
        target = arena.Place(0x1000, TimesThreePlusOne);
        // 5 padding bytes, then a function too short for the 5-byte jump
        hotPatchTarget = arena.Place(0x2000, PlusOneShort);
        HookEngine::Initialize();
        ASSERT_EQ(HookEngine::CreateHook(target, DetourAddress, &trampoline), HookStatus::Done);
        ASSERT_EQ(HookEngine::CreateHook(hotPatchTarget, DetourAddress, &hotPatchTrampoline), HookStatus::Done);
        ASSERT_TRUE(RecordOf(hotPatchTarget)->usesHotPatchArea);
    }

    uintptr_t At(const void* base, intptr_t offset) { return reinterpret_cast<uintptr_t>(base) + offset; }

    CodeArena arena;
    uint8_t* target = nullptr;
    uint8_t* hotPatchTarget = nullptr;
    void* trampoline = nullptr;
    void* hotPatchTrampoline = nullptr;
};

// Where a parked thread continues after the hook goes on.
struct OnCase
{
    const char* name;
    bool hotPatch;
    intptr_t parkedAt;     // from the target
    bool toTrampoline;     // else it stays where it is
    intptr_t continuesAt;  // from the trampoline, or from the target
};

TEST_F(FreezeTest, ThreadsAtRelocatedInstructionsContinueAtTheirCopies)
{
    const OnCase cases[] = {
        {"first instruction", false, 0, true, 0},
        {"second relocated instruction", false, 3, true, 3},
        {"inside an instruction", false, 1, false, 1},
        {"jump-back piece", false, 6, true, 6},
        {"behind the pieces", false, 7, false, 7},
        {"hot-patch first instruction", true, 0, true, 0},
        {"hot-patch second instruction", true, 3, true, 3},
        {"hot-patch padding", true, -5, false, -5},
    };
    for (const OnCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t* t = c.hotPatch ? hotPatchTarget : target;
        void* tramp = c.hotPatch ? hotPatchTrampoline : trampoline;
        ParkedThread thread;
        ASSERT_TRUE(thread.Ok());
        ASSERT_TRUE(thread.ParkAt(reinterpret_cast<void*>(At(t, c.parkedAt))));

        ASSERT_EQ(HookEngine::EnableHook(t), HookStatus::Done);
        EXPECT_EQ(thread.Rip(), c.toTrampoline ? At(tramp, c.continuesAt) : At(t, c.continuesAt));
        EXPECT_EQ(thread.SuspendCount(), 1u) << "frozen and resumed once";

        HookEngine::Uninitialize();
        HookEngine::Initialize();
        ASSERT_EQ(HookEngine::CreateHook(target, DetourAddress, &trampoline), HookStatus::Done);
        ASSERT_EQ(HookEngine::CreateHook(hotPatchTarget, DetourAddress, &hotPatchTrampoline), HookStatus::Done);
    }
}

// Where a parked thread continues after the hook goes off (Uninitialize).
struct OffCase
{
    const char* name;
    bool hotPatch;
    enum Place { Relay, TrampolineCopy, TargetMinusFive, Target } place;
    intptr_t offset;
    intptr_t continuesAt;  // from the target
};

TEST_F(FreezeTest, ThreadsInTheTrampolineOrRelayContinueInTheTarget)
{
    const OffCase cases[] = {
        {"relay", false, OffCase::Relay, 0, 0},
        {"first copy", false, OffCase::TrampolineCopy, 0, 0},
        {"second copy", false, OffCase::TrampolineCopy, 3, 3},
        {"jump back", false, OffCase::TrampolineCopy, 6, 6},
        {"hot-patch relay", true, OffCase::Relay, 0, 0},
        {"hot-patch long jump", true, OffCase::TargetMinusFive, 0, 0},
        {"hot-patch short jump", true, OffCase::Target, 0, 0},
    };
    for (const OffCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t* t = c.hotPatch ? hotPatchTarget : target;
        ASSERT_EQ(HookEngine::EnableHook(t), HookStatus::Done);
        const HookEngine::HookRecord* record = RecordOf(t);
        uintptr_t parkedAt = 0;
        switch (c.place)
        {
        case OffCase::Relay: parkedAt = reinterpret_cast<uintptr_t>(record->jumpDestination); break;
        case OffCase::TrampolineCopy: parkedAt = At(record->trampoline, c.offset); break;
        case OffCase::TargetMinusFive: parkedAt = At(t, -5); break;
        case OffCase::Target: parkedAt = At(t, 0); break;
        }

        ParkedThread thread;
        ASSERT_TRUE(thread.Ok());
        ASSERT_TRUE(thread.ParkAt(reinterpret_cast<void*>(parkedAt)));
        HookEngine::Uninitialize();
        EXPECT_EQ(thread.Rip(), At(t, c.continuesAt));
        EXPECT_EQ(thread.SuspendCount(), 1u);

        HookEngine::Initialize();
        ASSERT_EQ(HookEngine::CreateHook(target, DetourAddress, &trampoline), HookStatus::Done);
        ASSERT_EQ(HookEngine::CreateHook(hotPatchTarget, DetourAddress, &hotPatchTrampoline), HookStatus::Done);
    }
}

// Switching on all hooks moves a thread by every record concerned; a record
// already on is not looked at.
TEST_F(FreezeTest, EnableAllMovesThreadsOfEveryHookThatGoesOn)
{
    ParkedThread atTarget, atHotPatch;
    ASSERT_TRUE(atTarget.Ok() && atHotPatch.Ok());
    ASSERT_TRUE(atTarget.ParkAt(target + 3));
    ASSERT_TRUE(atHotPatch.ParkAt(hotPatchTarget));
    ASSERT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done);
    EXPECT_EQ(atTarget.Rip(), At(trampoline, 3));
    EXPECT_EQ(atHotPatch.Rip(), At(hotPatchTrampoline, 0));
}

// Several hooks in one freeze: a thread is moved off whichever of them it
// stands in, going on and going off.
TEST_F(FreezeTest, SetHooksEnabledMovesThreadsOfEveryListedHook)
{
    void* const both[] = {target, hotPatchTarget};
    {
        ParkedThread atTarget, atHotPatch;
        ASSERT_TRUE(atTarget.Ok() && atHotPatch.Ok());
        ASSERT_TRUE(atTarget.ParkAt(target + 3));
        ASSERT_TRUE(atHotPatch.ParkAt(hotPatchTarget));
        ASSERT_EQ(HookEngine::SetHooksEnabled(both, 2, true), HookStatus::Done);
        EXPECT_EQ(atTarget.Rip(), At(trampoline, 3));
        EXPECT_EQ(atHotPatch.Rip(), At(hotPatchTrampoline, 0));
    }
    ParkedThread inCopy, atRelay;
    ASSERT_TRUE(inCopy.Ok() && atRelay.Ok());
    ASSERT_TRUE(inCopy.ParkAt(static_cast<uint8_t*>(trampoline) + 3));
    ASSERT_TRUE(atRelay.ParkAt(RecordOf(hotPatchTarget)->jumpDestination));
    ASSERT_EQ(HookEngine::SetHooksEnabled(both, 2, false), HookStatus::Done);
    EXPECT_EQ(inCopy.Rip(), At(target, 3));
    EXPECT_EQ(atRelay.Rip(), At(hotPatchTarget, 0));
}

TEST_F(FreezeTest, EnableAllLeavesThreadsAtHooksAlreadyOn)
{
    ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
    ParkedThread atJump, atHotPatch;
    ASSERT_TRUE(atJump.Ok() && atHotPatch.Ok());
    ASSERT_TRUE(atJump.ParkAt(target));  // on the jump written already
    ASSERT_TRUE(atHotPatch.ParkAt(hotPatchTarget));
    ASSERT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done);
    EXPECT_EQ(atJump.Rip(), At(target, 0));
    EXPECT_EQ(atHotPatch.Rip(), At(hotPatchTrampoline, 0));
}

// Threads that really run are stopped and let go again.
TEST_F(FreezeTest, RunningAndWaitingThreadsGoOnAfterTheFreeze)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Shared
    {
        HANDLE go;
        Function function;
        volatile LONG spins;
        volatile LONG stop;
        uint64_t result;
    } shared{go, reinterpret_cast<Function>(target), 0, 0, 0};

    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            WaitForSingleObject(s->go, INFINITE);
            s->result = s->function(2);
            return 0;
        },
        &shared, 0, nullptr);
    HANDLE spinner = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            while (!s->stop)
                InterlockedIncrement(&s->spins);
            return 0;
        },
        &shared, 0, nullptr);
    while (shared.spins == 0)
        Sleep(1);

    ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
    // A thread let go runs again when the system next gives it a processor:
    // on a busy machine that can be many milliseconds after the freeze ended.
    const LONG before = shared.spins;
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (shared.spins == before && GetTickCount64() < deadline)
        Sleep(1);
    EXPECT_GT(shared.spins, before) << "the spinning thread runs again";
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(waiter, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(shared.result, 1002u) << "the waiting thread runs, through the detour";

    shared.stop = 1;
    WaitForSingleObject(spinner, 10000);
    CloseHandle(waiter);
    CloseHandle(spinner);
    CloseHandle(go);
}
}

// The unload's test that the detours have been left: a thread whose
// instruction pointer lies in the range keeps it from passing, and so does a
// thread counted inside a detour wherever it is; each thread is left
// suspended exactly as often as before.
TEST_F(FreezeTest, DetoursAreLeftWhenNoThreadIsCountedNorInTheRange)
{
    ParkedThread thread;
    ASSERT_TRUE(thread.Ok());
    ASSERT_TRUE(thread.ParkAt(target + 3));
    struct Case
    {
        const char* name;
        intptr_t begin, end;  // from the target
        bool counted;         // one thread counted inside a detour
        bool left;
    };
    const Case cases[] = {
        {"parked in the range", 0, 7, false, false},
        {"parked on the range's one byte", 3, 4, false, false},
        {"range ends before it", 0, 3, false, true},
        {"range begins behind it", 4, 0x100, false, true},
        {"counted, outside the range", 4, 0x100, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.counted)
            DetoursInFlight++;
        EXPECT_EQ(HookEngine::DetoursLeft(target + c.begin, target + c.end), c.left);
        if (c.counted)
            DetoursInFlight--;
        EXPECT_EQ(thread.SuspendCount(), 1u);
        EXPECT_EQ(thread.Rip(), At(target, 3));
    }
    // The calling thread, which runs in this program's image, is not looked at.
    const auto* image = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    const auto* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    EXPECT_TRUE(HookEngine::DetoursLeft(image, image + headers->OptionalHeader.SizeOfImage));
}

namespace
{
// Called from the "detour" below: outside its range, counted.
void __attribute__((noinline)) OutsideTheDetour()
{
    for (int i = 0; i < 2000; i++)
        asm volatile("");
}

// A detour as the unload meets it, hand-assembled so that the bytes of its
// range are known: it counts itself in inside the range, calls out of it
// (where the thread spends most of its time), returns into the range and
// counts itself out there, and spins a while in the range before it counts
// itself in again. Its thread is never outside the range uncounted,
// so a test that takes the count and the instruction pointers at different
// moments can pass while the thread is about to run the range's code again.
std::vector<uint8_t> CountingLoop(volatile int32_t* count, void (*outside)(), const volatile LONG* stop)
{
    std::vector<uint8_t> code;
    auto bytes = [&](std::initializer_list<uint8_t> b) { code.insert(code.end(), b); };
    auto imm64 = [&](const volatile void* p) {
        const uint64_t value = reinterpret_cast<uintptr_t>(p);
        for (int i = 0; i < 8; i++)
            code.push_back(uint8_t(value >> (8 * i)));
    };
    bytes({0x48, 0x83, 0xEC, 0x28});  // sub rsp, 40: shadow space, aligned
    const size_t loop = code.size();
    bytes({0xB9, 0x00, 0x08, 0, 0});  // mov ecx, 2048: a while uncounted, in the range
    bytes({0xFF, 0xC9});              // dec ecx
    bytes({0x75, 0xFC});              // jnz (the dec)
    bytes({0x48, 0xB8});              // mov rax, count
    imm64(count);
    bytes({0xF0, 0xFF, 0x00});        // lock inc dword [rax]
    bytes({0x48, 0xB8});              // mov rax, outside
    imm64(reinterpret_cast<const void*>(outside));
    bytes({0xFF, 0xD0});              // call rax
    bytes({0x48, 0xB8});              // mov rax, count
    imm64(count);
    bytes({0xF0, 0xFF, 0x08});        // lock dec dword [rax]
    bytes({0x48, 0xB8});              // mov rax, stop
    imm64(stop);
    bytes({0x83, 0x38, 0x00});        // cmp dword [rax], 0
    const int8_t back = int8_t(loop - (code.size() + 2));
    bytes({0x74, uint8_t(back)});     // je loop
    bytes({0x48, 0x83, 0xC4, 0x28});  // add rsp, 40
    bytes({0x31, 0xC0, 0xC3});        // xor eax, eax; ret
    return code;
}
}

TEST_F(FreezeTest, AThreadBetweenItsCountAndTheRangeIsNeverTakenForGone)
{
    static_assert(sizeof(DetoursInFlight) == sizeof(int32_t), "the loop counts a 32-bit word");
    volatile LONG stop = 0;
    const std::vector<uint8_t> loop =
        CountingLoop(reinterpret_cast<volatile int32_t*>(&DetoursInFlight), OutsideTheDetour, &stop);
    uint8_t* code = arena.Place(0x4000, loop);
    HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(code), nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (DetoursInFlight.load() == 0)
        Sleep(0);
    int passed = 0;
    for (int i = 0; i < 50; i++)
        passed += HookEngine::DetoursLeft(code, code + loop.size());
    EXPECT_EQ(passed, 0) << "taken for gone while it ran the range's code and the one it calls";
    stop = 1;
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(DetoursInFlight.load(), 0);
    EXPECT_TRUE(HookEngine::DetoursLeft(code, code + loop.size()));
}
