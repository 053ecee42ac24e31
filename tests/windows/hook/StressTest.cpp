// The engine under load, under Wine: threads call two hooked functions in a
// tight loop while, over and over, the engine is initialised, the hooks are
// created and switched on, and the engine is uninitialised. Whatever instant
// a freeze catches a caller at, it must go on correctly: no crash, every call
// returns the right result, and after each Uninitialize the targets hold their
// original bytes.
//
// One target takes the 5-byte jump (two instructions relocated), the other the
// hot-patch form. The detours compute the result themselves rather than call
// the trampoline: a caller frozen inside a detour may resume after its
// trampoline's block was freed, which the engine by design does not guard.
#include "HookTestSupport.h"

#include <cstdlib>
#include <cstring>

using namespace HookTest;

namespace
{
// A soak: 500 cycles with BRACKWATER_SOAK=1 (tools/test.sh --soak), 60 in the
// everyday run (about 0.15 s a cycle under Wine).
const int Cycles = [] {
    const char* soak = std::getenv("BRACKWATER_SOAK");
    return soak && std::strcmp(soak, "1") == 0 ? 500 : 60;
}();
constexpr int CallerThreads = 2;

volatile LONG DetourCalls = 0;

uint64_t TimesThreePlusOneDetour(uint64_t x)
{
    InterlockedIncrement(&DetourCalls);
    return TimesThreePlusOneResult(x);
}

uint64_t PlusOneDetour(uint64_t x)
{
    InterlockedIncrement(&DetourCalls);
    return PlusOneResult(x);
}

struct Callers
{
    Function timesThree;
    Function plusOne;
    volatile LONG stop;
    volatile LONG wrongResults;
    volatile LONG64 calls;
};

DWORD WINAPI CallInALoop(void* parameter)
{
    auto* shared = static_cast<Callers*>(parameter);
    uint64_t x = GetCurrentThreadId();
    while (!shared->stop)
    {
        if (shared->timesThree(x) != TimesThreePlusOneResult(x))
            InterlockedIncrement(&shared->wrongResults);
        if (shared->plusOne(x) != PlusOneResult(x))
            InterlockedIncrement(&shared->wrongResults);
        InterlockedIncrement64(&shared->calls);
        ++x;
    }
    return 0;
}

// The calling threads; stopped, and the engine put down, before the targets'
// memory goes, however the test ends.
class CallingThreads
{
public:
    explicit CallingThreads(Callers* shared) : shared(shared)
    {
        for (HANDLE& thread : threads)
            thread = CreateThread(nullptr, 0, CallInALoop, shared, 0, nullptr);
        while (shared->calls == 0)
            Sleep(1);
    }
    ~CallingThreads() { Stop(); }

    void Stop()
    {
        if (!threads[0])
            return;
        shared->stop = 1;
        WaitForMultipleObjects(CallerThreads, threads, TRUE, 30000);
        for (HANDLE& thread : threads)
        {
            CloseHandle(thread);
            thread = nullptr;
        }
        HookEngine::Uninitialize();
    }

private:
    Callers* shared;
    HANDLE threads[CallerThreads] = {};
};

TEST_F(EngineTest, HooksGoOnAndOffWhileThreadsCallTheTargets)
{
    CodeArena arena;
    ASSERT_TRUE(arena.Ok());
    uint8_t* timesThree = arena.Place(0x1000, TimesThreePlusOne);
    uint8_t* plusOne = arena.Place(0x2000, PlusOneShort);  // CC padding in front
    const std::vector<uint8_t> original(arena.At(0), arena.At(CodeArena::Size));

    Callers shared{reinterpret_cast<Function>(timesThree), reinterpret_cast<Function>(plusOne), 0, 0, 0};
    CallingThreads callers(&shared);

    LONG mainDetourCalls = 0;
    int cycle = 0;
    for (; cycle < Cycles; ++cycle)
    {
        HookEngine::Initialize();
        void* timesThreeTrampoline = nullptr;
        void* plusOneTrampoline = nullptr;
        ASSERT_EQ(HookEngine::CreateHook(timesThree, reinterpret_cast<void*>(&TimesThreePlusOneDetour),
                                         &timesThreeTrampoline),
                  HookStatus::Done);
        ASSERT_EQ(HookEngine::CreateHook(plusOne, reinterpret_cast<void*>(&PlusOneDetour), &plusOneTrampoline),
                  HookStatus::Done);
        // Every other cycle one hook alone, else both at once.
        ASSERT_EQ(HookEngine::EnableHook(cycle % 2 ? timesThree : nullptr), HookStatus::Done);

        EXPECT_EQ(shared.timesThree(cycle), TimesThreePlusOneResult(cycle));
        EXPECT_EQ(reinterpret_cast<Function>(timesThreeTrampoline)(cycle), TimesThreePlusOneResult(cycle));
        EXPECT_EQ(reinterpret_cast<Function>(plusOneTrampoline)(cycle), PlusOneResult(cycle));
        mainDetourCalls += 1;

        HookEngine::Uninitialize();
        ASSERT_EQ(HookEngine::Engine.heap, nullptr);
        if (std::memcmp(arena.At(0), original.data(), original.size()) != 0)
        {
            ADD_FAILURE() << "target bytes differ after Uninitialize, cycle " << cycle;
            break;
        }
    }

    callers.Stop();

    EXPECT_EQ(cycle, Cycles);
    EXPECT_EQ(shared.wrongResults, 0);
    EXPECT_GT(DetourCalls, mainDetourCalls) << "the callers went through the detours too";
}
}
