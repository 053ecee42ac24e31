// The hook engine for real, under Wine: status codes of the public operations,
// the bytes written into targets, the hook table, and what Uninitialize leaves.
#include "HookTestSupport.h"

using namespace HookTest;
using HookEngine::Engine;

namespace
{
// The trampoline of the hook under test, and a detour that goes through it.
Function HookedTrampoline = nullptr;
// Goes through HookedTrampoline, so a test has to store the trampoline there before it calls an
// enabled target, or this calls through null. The doubled result shows that both ran: the detour
// did the doubling and the target's own code, reached through the trampoline, gave the value that
// was doubled.
uint64_t DoublingDetour(uint64_t x) { return 2 * HookedTrampoline(x); }
// Does not go through a trampoline, so tests that use it need not set HookedTrampoline. The result
// does not depend on the target: an argument of 1 gives 1001 whichever function is hooked.
uint64_t OtherDetour(uint64_t x) { return x + 1000; }

void* const Detour = reinterpret_cast<void*>(&DoublingDetour);
void* const Other = reinterpret_cast<void*>(&OtherDetour);

// Googletest builds a new fixture object for each test, so each test starts with its own arena and
// unhooked target. HookedTrampoline lies outside the fixture and keeps its last value from one
// test to the next in the same process.
class HookEngineTest : public EngineTest
{
protected:
    void SetUp() override
    {
        // The base class is set up first. A failed ASSERT in SetUp makes googletest skip the test
        // body, so no test runs with a null target.
        EngineTest::SetUp();
        ASSERT_TRUE(arena.Ok());
        target = arena.Place(0x1000, AddSeven);
    }

    CodeArena arena;
    // Points into arena, which owns the memory; it must not be freed by itself.
    uint8_t* target = nullptr;
};

// ---- Before Initialize and after Uninitialize ---------------------------------

TEST_F(HookEngineTest, EveryOperationBeforeInitializeIsEngineNotReady)
{
    // A marker value that is never dereferenced. Finding it unchanged afterwards proves that a
    // refused CreateHook does not write its output parameter, not even a null.
    void* trampoline = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(HookEngine::CreateHook(target, Detour, &trampoline), HookStatus::EngineNotReady);
    EXPECT_EQ(trampoline, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(HookEngine::EnableHook(target), HookStatus::EngineNotReady);
    // Null stands for every hook, and this form needs an initialised engine just as the single one
    // does.
    EXPECT_EQ(HookEngine::EnableHook(nullptr), HookStatus::EngineNotReady);
    HookEngine::Uninitialize();  // does nothing
    // A null heap is how these tests recognise an engine that is not initialised.
    EXPECT_EQ(Engine.heap, nullptr);
}

TEST_F(HookEngineTest, EveryOperationAfterUninitializeIsEngineNotReady)
{
    HookEngine::Initialize();
    // The trampoline output is optional: null is accepted when the caller has no need to reach the
    // original code.
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, nullptr), HookStatus::Done);
    HookEngine::Uninitialize();
    // The earlier hook on this target no longer counts: the answer is the missing engine, not
    // TargetAlreadyHooked.
    EXPECT_EQ(HookEngine::CreateHook(target, Detour, nullptr), HookStatus::EngineNotReady);
    EXPECT_EQ(HookEngine::EnableHook(target), HookStatus::EngineNotReady);
    EXPECT_EQ(HookEngine::EnableHook(nullptr), HookStatus::EngineNotReady);
}

TEST_F(HookEngineTest, SecondInitializeKeepsTheHeapAndTheHooks)
{
    HookEngine::Initialize();
    // Kept to compare by address: a second Initialize that made a new heap would lose the hook
    // table of the first.
    void* heap = Engine.heap;
    ASSERT_NE(heap, nullptr);
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, nullptr), HookStatus::Done);
    HookEngine::Initialize();
    EXPECT_EQ(Engine.heap, heap);
    EXPECT_EQ(Engine.table.count, 1u);
}

// ---- CreateHook ----------------------------------------------------------------

TEST_F(HookEngineTest, CreatedHookIsDisabledAndItsTrampolineRunsTheTarget)
{
    HookEngine::Initialize();
    // Taken before CreateHook, because the test must show that creating a hook leaves the target's
    // code alone and that EnableHook alone patches it.
    const std::vector<uint8_t> before(target, target + AddSeven.size());
    void* trampoline = nullptr;
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, &trampoline), HookStatus::Done);
    ASSERT_NE(trampoline, nullptr);

    EXPECT_EQ(std::vector<uint8_t>(target, target + AddSeven.size()), before) << "not patched before EnableHook";
    const HookEngine::HookRecord* record = RecordOf(target);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->trampoline, trampoline);
    // The enabled target jumps to this address, behind the trampoline's code, and not straight to
    // the detour. The offset is the one for AddSeven; a different function body may need a
    // different number here.
    EXPECT_EQ(record->jumpDestination, static_cast<uint8_t*>(trampoline) + 19);
    EXPECT_FALSE(record->enabled);
    EXPECT_FALSE(record->usesHotPatchArea);
    // Comparing with the live target works because the hook is still off. Once it is enabled,
    // these 5 bytes hold the jump and differ from the saved ones.
    EXPECT_EQ(0, std::memcmp(record->savedBytes, target, 5));
    EXPECT_EQ(record->offsetCount, 2u);
    EXPECT_EQ(reinterpret_cast<Function>(trampoline)(5), AddSevenResult(5));
}

TEST_F(HookEngineTest, HookingATargetTwiceKeepsTheFirstHook)
{
    HookEngine::Initialize();
    void* first = nullptr;
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, &first), HookStatus::Done);
    // A copy by value: RecordOf returns a pointer to the live record, and comparing that with
    // itself would prove nothing.
    const HookEngine::HookRecord saved = *RecordOf(target);

    void* second = reinterpret_cast<void*>(0x1234);
    // Passes a different detour from the first call, so that a replacement of the first hook is
    // not mistaken for a harmless repeat.
    EXPECT_EQ(HookEngine::CreateHook(target, Other, &second), HookStatus::TargetAlreadyHooked);
    EXPECT_EQ(second, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(Engine.table.count, 1u);
    EXPECT_EQ(0, std::memcmp(RecordOf(target), &saved, sizeof(saved)));
    EXPECT_EQ(NearBlockList->slotsInUse, 1u) << "the refused hook's slot is not kept";
}

TEST_F(HookEngineTest, TargetOrDetourOutsideExecutableMemoryIsRefused)
{
    // Free: reserved, then released. Reserved only. Committed without execute rights.
    void* freed = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    VirtualFree(freed, 0, MEM_RELEASE);
    void* reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    auto* data = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_TRUE(freed && reserved && data);
    // Gives the page real code, so that the missing execute right is what sets this target apart
    // from a usable one.
    std::memcpy(data, AddSeven.data(), AddSeven.size());

    // One refused call. The name goes into the failure message, since all cases run through the
    // same two checks.
    struct Case
    {
        const char* name;
        void* target;
        void* detour;
    };
    // Each row has one bad argument and one good one, so a refusal can be put down to the bad one.
    // Target and detour are both tried as null, free, reserved and read-write memory.
    const Case cases[] = {
        {"null target", nullptr, Detour},
        {"null detour", target, nullptr},
        {"free target", freed, Detour},
        {"reserved target", reserved, Detour},
        {"read-write target", data, Detour},
        {"free detour", target, freed},
        {"reserved detour", target, reserved},
        {"read-write detour", target, data},
    };
    HookEngine::Initialize();
    for (const Case& c : cases)
    {
        // Set again for each case, so that a write in one case cannot hide or cause a failure in
        // the next.
        void* trampoline = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(HookEngine::CreateHook(c.target, c.detour, &trampoline), HookStatus::CodeNotExecutable) << c.name;
        EXPECT_EQ(trampoline, reinterpret_cast<void*>(0x1234)) << c.name;
    }
    EXPECT_EQ(Engine.table.count, 0u);
    // None of the eight refusals left a trampoline block allocated.
    EXPECT_EQ(NearBlockList, nullptr);
    VirtualFree(reserved, 0, MEM_RELEASE);
    VirtualFree(data, 0, MEM_RELEASE);
}

TEST_F(HookEngineTest, UnrelocatablePrologueGivesItsSlotBack)
{
    HookEngine::Initialize();
    // ret, then code: no room even for the 2-byte jump
    uint8_t* shortTarget = arena.Place(0x2000, {0xC3, 0x48, 0x89, 0xC8, 0xC3});
    void* trampoline = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(HookEngine::CreateHook(shortTarget, Detour, &trampoline), HookStatus::PrologueNotRelocatable);
    EXPECT_EQ(trampoline, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(Engine.table.count, 0u);
    EXPECT_EQ(NearBlockList, nullptr) << "the only slot of its block came back: the block is freed";
}

// ---- EnableHook ----------------------------------------------------------------

TEST_F(HookEngineTest, EnabledHookLeadsToTheDetour)
{
    HookEngine::Initialize();
    void* trampoline = nullptr;
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, &trampoline), HookStatus::Done);
    // Must come before EnableHook: from then on, any call to the target enters DoublingDetour,
    // which calls through this pointer.
    HookedTrampoline = reinterpret_cast<Function>(trampoline);
    ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);

    const HookEngine::HookRecord* record = RecordOf(target);
    EXPECT_TRUE(record->enabled);
    // 0xE9 is the x64 near jump: one opcode byte and a signed 32-bit displacement, 5 bytes
    // together.
    EXPECT_EQ(target[0], 0xE9);
    int32_t displacement;
    // Copied out because the displacement starts at an odd offset and need not be aligned for an
    // int32_t.
    std::memcpy(&displacement, target + 1, 4);
    // The processor counts the displacement from the end of the 5-byte jump. With the target at
    // 0x1000 and the destination at 0x1800 it is 0x7FB, as 0x1000 + 5 + 0x7FB = 0x1800.
    EXPECT_EQ(static_cast<void*>(target + 5 + displacement), record->jumpDestination);
    EXPECT_EQ(target[5], AddSeven[5]) << "only 5 bytes are written";

    EXPECT_EQ(reinterpret_cast<Function>(target)(5), 2 * AddSevenResult(5));
    EXPECT_EQ(HookedTrampoline(5), AddSevenResult(5));
}

TEST_F(HookEngineTest, EnableUnknownOrEnabledTarget)
{
    HookEngine::Initialize();
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, nullptr), HookStatus::Done);
    // This address lies in the arena but has no hook, so the answer comes from the hook table and
    // not from the kind of memory.
    EXPECT_EQ(HookEngine::EnableHook(arena.At(0x3000)), HookStatus::TargetNotHooked);
    EXPECT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
    // Taken after the first enable. The second must leave the jump as it is; saving the patched
    // bytes as if they were the original ones would ruin a later restore.
    const std::vector<uint8_t> patched(target, target + 5);
    EXPECT_EQ(HookEngine::EnableHook(target), HookStatus::HookAlreadyOn);
    EXPECT_EQ(std::vector<uint8_t>(target, target + 5), patched);
}

TEST_F(HookEngineTest, DisableHookPutsOneTargetBackAndCanBeEnabledAgain)
{
    HookEngine::Initialize();
    void* trampoline = nullptr;
    ASSERT_EQ(HookEngine::CreateHook(target, Detour, &trampoline), HookStatus::Done);
    HookedTrampoline = reinterpret_cast<Function>(trampoline);
    EXPECT_EQ(HookEngine::DisableHook(arena.At(0x3000)), HookStatus::TargetNotHooked);
    // Not the mirror image of EnableHook: switching off a hook that is already off answers Done,
    // while switching on one that is already on answers HookAlreadyOn.
    EXPECT_EQ(HookEngine::DisableHook(target), HookStatus::Done) << "off already";
    // The second round shows that a disable leaves the record fit for another enable. The
    // trampoline is not fetched again, so the pointer stored above has to stay valid through both
    // rounds.
    for (int round = 0; round < 2; round++)
    {
        ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
        EXPECT_TRUE(HookEngine::IsEnabled(target));
        EXPECT_EQ(reinterpret_cast<Function>(target)(5), 2 * AddSevenResult(5));
        ASSERT_EQ(HookEngine::DisableHook(target), HookStatus::Done);
        EXPECT_FALSE(RecordOf(target)->enabled);
        EXPECT_FALSE(HookEngine::IsEnabled(target));
        // Compares the whole function and not just the 5 patched bytes, so damage behind the jump
        // would show as well.
        EXPECT_EQ(std::vector<uint8_t>(target, target + AddSeven.size()), AddSeven);
        EXPECT_EQ(reinterpret_cast<Function>(target)(5), AddSevenResult(5));
        EXPECT_EQ(HookedTrampoline(5), AddSevenResult(5)) << "the trampoline stays";
    }
    EXPECT_FALSE(HookEngine::IsEnabled(arena.At(0x3000))) << "never hooked";
    ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
    HookEngine::Uninitialize();
    EXPECT_EQ(HookEngine::DisableHook(target), HookStatus::EngineNotReady);
    // IsEnabled returns a plain bool, so a missing engine, an unknown target and a hook that is
    // off all look alike to its caller.
    EXPECT_FALSE(HookEngine::IsEnabled(target)) << "no engine";
}

// The unload's switch-off: every hook off, and no enable carried out after it
// (a detour still running, such as the routine tracer's placing of its site
// jumps, must not put a jump back), one hook or every hook, until the engine
// has been uninitialised and initialised again.
TEST_F(HookEngineTest, NothingIsEnabledAfterTheUnloadsSwitchOff)
{
    uint8_t* second = arena.Place(0x2000, AddSeven);
    HookEngine::Initialize();
    void* trampoline = nullptr;
    ASSERT_EQ(HookEngine::CreateAndEnableHook(target, Detour, &trampoline), HookStatus::Done);
    HookedTrampoline = reinterpret_cast<Function>(trampoline);
    // Created but left off, so the switch-off meets one hook that is on and one that is off
    // already.
    ASSERT_EQ(HookEngine::CreateHook(second, Other, nullptr), HookStatus::Done);

    EXPECT_EQ(HookEngine::DisableAllHooks(), HookStatus::Done);
    // The engine is still initialised here. The status is the same as for a missing engine, so a
    // caller cannot tell the two apart by it.
    EXPECT_EQ(HookEngine::EnableHook(target), HookStatus::EngineNotReady);
    EXPECT_EQ(HookEngine::EnableHook(second), HookStatus::EngineNotReady);
    EXPECT_EQ(HookEngine::EnableHook(HookEngine::EveryHook), HookStatus::EngineNotReady);
    // The hook on second exists already, so this checks that the combined call cannot get round
    // the refusal through its creation half.
    EXPECT_EQ(HookEngine::CreateAndEnableHook(second, Other, nullptr), HookStatus::EngineNotReady);
    void* const both[] = {target, second};
    EXPECT_EQ(HookEngine::SetHooksEnabled(both, 2, true), HookStatus::EngineNotReady);
    for (uint8_t* t : {target, second})
    {
        EXPECT_FALSE(HookEngine::IsEnabled(t));
        EXPECT_EQ(std::vector<uint8_t>(t, t + AddSeven.size()), AddSeven);
    }
    EXPECT_EQ(HookedTrampoline(5), AddSevenResult(5)) << "the trampolines stay for the detours inside";
    EXPECT_EQ(HookEngine::DisableHook(target), HookStatus::Done) << "switching off still answers";
    // The refusal goes one way: the same list that could not be switched on may still be switched
    // off.
    EXPECT_EQ(HookEngine::SetHooksEnabled(both, 2, false), HookStatus::Done);
    EXPECT_EQ(HookEngine::DisableAllHooks(), HookStatus::Done) << "and may be repeated";

    HookEngine::Uninitialize();
    HookEngine::Initialize();
    // The new engine makes a new hook. HookedTrampoline still holds the address from the old
    // engine, so store the new trampoline there before adding a call to the target below.
    ASSERT_EQ(HookEngine::CreateAndEnableHook(target, Detour, &trampoline), HookStatus::Done);
    EXPECT_TRUE(HookEngine::IsEnabled(target)) << "a new engine enables again";
}

// The start-up's way: made and switched on; made again by a later start-up,
// it is not made twice and stays on; made again after its jump went, it is
// switched on again; a refused creation is not enabled.
TEST_F(HookEngineTest, CreateAndEnableHookAsAStartupRunsIt)
{
    HookEngine::Initialize();
    void* trampoline = nullptr;
    EXPECT_EQ(HookEngine::CreateAndEnableHook(target, Detour, &trampoline), HookStatus::Done);
    HookedTrampoline = reinterpret_cast<Function>(trampoline);
    EXPECT_EQ(reinterpret_cast<Function>(target)(5), 2 * AddSevenResult(5));
    // Another detour is passed to show that it is ignored: the target keeps leading to the first
    // one.
    const HookStatus again = HookEngine::CreateAndEnableHook(target, Other, nullptr);
    EXPECT_EQ(again, HookStatus::HookAlreadyOn);
    // HookIsOn accepts HookAlreadyOn as well as Done. Callers should use it for this status,
    // because comparing with Done alone would report a failure for a hook that works.
    EXPECT_TRUE(HookEngine::HookIsOn(again));
    EXPECT_EQ(reinterpret_cast<Function>(target)(5), 2 * AddSevenResult(5)) << "the first hook kept";
    ASSERT_EQ(HookEngine::DisableHook(target), HookStatus::Done);
    // The record exists but is off. The combined call does not stop at TargetAlreadyHooked; it
    // goes on to enable the existing hook and answers Done.
    EXPECT_EQ(HookEngine::CreateAndEnableHook(target, Detour, nullptr), HookStatus::Done);
    EXPECT_TRUE(RecordOf(target)->enabled);
    // The address of a variable serves as a target that is readable and writable data, not code.
    const HookStatus refused = HookEngine::CreateAndEnableHook(&HookedTrampoline, Detour, nullptr);
    EXPECT_EQ(refused, HookStatus::CodeNotExecutable);
    EXPECT_FALSE(HookEngine::HookIsOn(refused));
    HookEngine::Uninitialize();
}

TEST_F(HookEngineTest, EnableAllFreezesOnlyWhenSomethingChanges)
{
    HookEngine::Initialize();
    // The counts below are relative to this value, so the test does not depend on where the
    // counter stands after Initialize.
    const uint32_t start = Engine.snapshotsTaken;
    EXPECT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done) << "no hooks";
    EXPECT_EQ(Engine.snapshotsTaken, start);

    uint8_t* second = arena.Place(0x2000, AddSeven);
    ASSERT_EQ(HookEngine::CreateHook(target, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(second, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
    EXPECT_EQ(Engine.snapshotsTaken, start + 1);

    // Target is on already and second is off. Unlike EnableHook for a single target, enabling
    // every hook does not report HookAlreadyOn for the one that was on.
    EXPECT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done) << "one hook off";
    EXPECT_EQ(Engine.snapshotsTaken, start + 2) << "one freeze for all hooks";
    EXPECT_TRUE(RecordOf(second)->enabled);
    EXPECT_EQ(reinterpret_cast<Function>(second)(1), 1001u);

    EXPECT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done) << "every hook on";
    // With nothing left to switch, the other threads are not stopped at all, so the count stays at
    // start + 2.
    EXPECT_EQ(Engine.snapshotsTaken, start + 2);
}

// Several hooks switched in one freeze: one thread snapshot each way, none
// when nothing changes; an unknown target switches nothing.
TEST_F(HookEngineTest, SetHooksEnabledSwitchesSeveralInOneFreeze)
{
    HookEngine::Initialize();
    uint8_t* second = arena.Place(0x2000, AddSeven);
    // Holds the same code as the others but gets no hook, so a missing table record is all that
    // makes it unknown.
    uint8_t* unhooked = arena.Place(0x3000, AddSeven);
    ASSERT_EQ(HookEngine::CreateHook(target, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(second, Other, nullptr), HookStatus::Done);
    void* const both[] = {target, second};
    // The known target comes first on purpose: an engine that switched hooks while still walking
    // the list would have enabled it before meeting the unknown one.
    void* const withUnknown[] = {target, unhooked};
    const uint32_t start = Engine.snapshotsTaken;

    EXPECT_EQ(HookEngine::SetHooksEnabled(withUnknown, 2, true), HookStatus::TargetNotHooked);
    EXPECT_FALSE(RecordOf(target)->enabled);
    // No snapshot was taken, so the unknown target was found before any thread was stopped.
    EXPECT_EQ(Engine.snapshotsTaken, start);

    EXPECT_EQ(HookEngine::SetHooksEnabled(both, 2, true), HookStatus::Done);
    EXPECT_EQ(Engine.snapshotsTaken, start + 1);
    EXPECT_EQ(reinterpret_cast<Function>(target)(1), 1001u);
    EXPECT_EQ(reinterpret_cast<Function>(second)(1), 1001u);
    // The list form answers Done for hooks already in the wanted state, where EnableHook on one
    // such target answers HookAlreadyOn.
    EXPECT_EQ(HookEngine::SetHooksEnabled(both, 2, true), HookStatus::Done) << "both on already";
    EXPECT_EQ(Engine.snapshotsTaken, start + 1);

    EXPECT_EQ(HookEngine::SetHooksEnabled(both, 2, false), HookStatus::Done);
    EXPECT_EQ(Engine.snapshotsTaken, start + 2);
    EXPECT_EQ(reinterpret_cast<Function>(target)(1), AddSevenResult(1));
    EXPECT_EQ(reinterpret_cast<Function>(second)(1), AddSevenResult(1));
    HookEngine::Uninitialize();
}

// ---- The hot-patch form ----------------------------------------------------------

TEST_F(HookEngineTest, HotPatchFormWritesExactlySevenBytes)
{
    // Five nops at 0x1FFB to 0x1FFF, directly in front of the function at 0x2000: the room where
    // the 5-byte jump goes when the function itself is too short for it.
    arena.Place(0x1FFB, {0x90, 0x90, 0x90, 0x90, 0x90});
    uint8_t* shortTarget = arena.Place(0x2000, PlusOneShort);
    // Covers 16 bytes on each side, so index 16 is the function's first byte and index 11 the
    // first byte of the patch. The wide margin exposes writes outside the seven bytes.
    const std::vector<uint8_t> before(shortTarget - 16, shortTarget + 16);

    HookEngine::Initialize();
    void* trampoline = nullptr;
    ASSERT_EQ(HookEngine::CreateHook(shortTarget, Other, &trampoline), HookStatus::Done);
    const HookEngine::HookRecord* record = RecordOf(shortTarget);
    ASSERT_TRUE(record->usesHotPatchArea);
    // In this form the saved bytes begin 5 bytes before the target and cover 7: the 5 for the long
    // jump and the 2 for the short one.
    EXPECT_EQ(0, std::memcmp(record->savedBytes, shortTarget - 5, 7));
    ASSERT_EQ(HookEngine::EnableHook(shortTarget), HookStatus::Done);

    std::vector<uint8_t> expected = before;
    expected[16 - 5] = 0xE9;
    // No 5 is subtracted here: the long jump starts at shortTarget - 5 and is 5 bytes long, so it
    // ends at shortTarget, where its displacement is counted from.
    const int32_t displacement = int32_t(static_cast<uint8_t*>(record->jumpDestination) - shortTarget);
    std::memcpy(&expected[16 - 4], &displacement, 4);
    // 0xEB is the 2-byte short jump and 0xF9 is -7 as a signed byte. Counted from the end of the
    // jump, shortTarget + 2 - 7 gives shortTarget - 5, the start of the long jump.
    expected[16] = 0xEB;
    expected[17] = 0xF9;
    EXPECT_EQ(std::vector<uint8_t>(shortTarget - 16, shortTarget + 16), expected);

    EXPECT_EQ(reinterpret_cast<Function>(shortTarget)(1), 1001u);
    EXPECT_EQ(reinterpret_cast<Function>(trampoline)(1), PlusOneResult(1));

    // Uninitialize switches the hook off by itself, and all seven bytes must come back, those in
    // front of the function included.
    HookEngine::Uninitialize();
    EXPECT_EQ(std::vector<uint8_t>(shortTarget - 16, shortTarget + 16), before);
}

// ---- The hook table --------------------------------------------------------------

TEST_F(HookEngineTest, TableGrowsFrom32To64KeepingEveryRecord)
{
    HookEngine::Initialize();
    // The functions stand 64 bytes apart, so the patch of one does not touch the next. The last of
    // these is at 0x1000 + 64 * 31 = 0x17C0.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(HookEngine::CreateHook(arena.Place(0x1000 + 64 * i, AddSeven), Other, nullptr), HookStatus::Done);
    // Exactly full and not yet grown: the table grows when a 33rd record needs room, not when the
    // 32nd fills it.
    EXPECT_EQ(Engine.table.capacity, 32u);
    // A copy, since growing may move the records and leave pointers into the old array invalid.
    // The same goes for a pointer got from RecordOf before another CreateHook.
    const std::vector<HookEngine::HookRecord> before(Engine.table.records, Engine.table.records + 32);

    ASSERT_EQ(HookEngine::CreateHook(arena.Place(0x1000 + 64 * 32, AddSeven), Other, nullptr), HookStatus::Done);
    EXPECT_EQ(Engine.table.capacity, 64u);
    EXPECT_EQ(Engine.table.count, 33u);
    EXPECT_EQ(0, std::memcmp(Engine.table.records, before.data(), 32 * sizeof(HookEngine::HookRecord)));
    // New records are added at the end, so the order of creation is the order of the table. Later
    // tests build on this.
    EXPECT_EQ(Engine.table.records[32].target, arena.At(0x1000 + 64 * 32));
}

// ---- Uninitialize ----------------------------------------------------------------

TEST_F(HookEngineTest, UninitializeRestoresEveryTargetAndFreesEverything)
{
    std::vector<uint8_t*> targets;
    for (int i = 0; i < 70; ++i)  // two blocks
        targets.push_back(arena.Place(0x1000 + 64 * i, i % 2 ? TimesThreePlusOne : AddSeven));
    // The whole arena is kept, not just the targets, so a stray write anywhere in it makes the
    // comparison after Uninitialize fail.
    const std::vector<uint8_t> before(arena.At(0), arena.At(CodeArena::Size));

    HookEngine::Initialize();
    for (uint8_t* t : targets)
        ASSERT_EQ(HookEngine::CreateHook(t, Other, nullptr), HookStatus::Done);
    // The block addresses are gathered now because the list cannot be walked once the blocks are
    // freed. Afterwards they serve as addresses to query and must not be read through.
    std::vector<NearBlock*> blocks;
    for (NearBlock* block = NearBlockList; block; block = block->next)
        blocks.push_back(block);
    ASSERT_EQ(blocks.size(), 2u);
    // One hook is switched on first, so that enabling all of them starts from a mixed state.
    ASSERT_EQ(HookEngine::EnableHook(targets[3]), HookStatus::Done);
    ASSERT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done);
    for (uint8_t* t : targets)
        ASSERT_EQ(t[0], 0xE9);

    const uint32_t snapshots = Engine.snapshotsTaken;
    HookEngine::Uninitialize();
    EXPECT_EQ(Engine.snapshotsTaken, snapshots + 1) << "one freeze for all hooks";
    EXPECT_TRUE(std::vector<uint8_t>(arena.At(0), arena.At(CodeArena::Size)) == before) << "every target as it was";
    for (NearBlock* block : blocks)
        EXPECT_TRUE(IsFreeMemory(block));
    EXPECT_EQ(Engine.heap, nullptr);
    EXPECT_EQ(Engine.table.records, nullptr);
    EXPECT_EQ(Engine.table.capacity, 0u);
    EXPECT_EQ(Engine.table.count, 0u);

    HookEngine::Initialize();
    EXPECT_EQ(Engine.table.count, 0u) << "a new engine starts empty";
    EXPECT_EQ(HookEngine::EnableHook(targets[0]), HookStatus::TargetNotHooked);
    void* trampoline = nullptr;
    // Index 0 is even, so this target holds AddSeven, which the expected result at the end relies
    // on. The fresh trampoline is stored again because the old engine's slots are gone.
    ASSERT_EQ(HookEngine::CreateHook(targets[0], Detour, &trampoline), HookStatus::Done);
    HookedTrampoline = reinterpret_cast<Function>(trampoline);
    ASSERT_EQ(HookEngine::EnableHook(targets[0]), HookStatus::Done);
    EXPECT_EQ(reinterpret_cast<Function>(targets[0])(1), 2 * AddSevenResult(1));
}

// ---- Protection refused ------------------------------------------------------------

// Two allocations side by side: 5 bytes across their border cannot have their
// protection changed in one call.
class AdjacentAllocations
{
public:
    // Finds room for both halves by reserving 0x20000 bytes in one piece, releasing them and
    // allocating each half on its own. VirtualProtect cannot change pages from two separate
    // VirtualAlloc reservations in one call, so the two must not come from a single allocation.
    AdjacentAllocations()
    {
        for (int attempt = 0; attempt < 16 && !second; ++attempt)
        {
            void* probe = VirtualAlloc(nullptr, 0x20000, MEM_RESERVE, PAGE_NOACCESS);
            if (!probe)
                return;
            // Between this release and the allocations below, something else in the process may
            // take the range. That is why the whole sequence is tried up to 16 times.
            VirtualFree(probe, 0, MEM_RELEASE);
            first = static_cast<uint8_t*>(VirtualAlloc(probe, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
            // 0x10000 is the Windows allocation granularity, so this address is not rounded down
            // and the second half begins exactly where the first ends.
            second = static_cast<uint8_t*>(
                VirtualAlloc(static_cast<uint8_t*>(probe) + 0x10000, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
            // With just the first half obtained, it is given back, so that the next attempt does
            // not leak it.
            if (!second && first)
            {
                VirtualFree(first, 0, MEM_RELEASE);
                first = nullptr;
            }
        }
        if (second)
        {
            // 0xCC is the int3 instruction, so a jump to a wrong place traps. Bytes of this value
            // in front of a function also count as room for the hot-patch jump, which the hook at
            // otherPair's border depends on.
            std::memset(first, 0xCC, 0x10000);
            std::memset(second, 0xCC, 0x10000);
        }
    }
    // A local pair is destroyed when the test body returns, before the fixture's TearDown. Tests
    // therefore call Uninitialize themselves, while the patched bytes can still be restored.
    ~AdjacentAllocations()
    {
        if (first)
            VirtualFree(first, 0, MEM_RELEASE);
        if (second)
            VirtualFree(second, 0, MEM_RELEASE);
    }
    bool Ok() const { return second != nullptr; }
    // The first byte of the second allocation. A function at Border() - 3 has 3 of its 5 patch
    // bytes in the first allocation and 2 in the second.
    uint8_t* Border() const { return second; }

private:
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
};

// All or none: when the second hook's bytes cannot be made writable, the
// first, switched on in the same freeze, is switched off again.
TEST_F(HookEngineTest, SetHooksEnabledTakesBackWhatItSwitchedWhenOneFails)
{
    AdjacentAllocations pair;
    ASSERT_TRUE(pair.Ok());
    uint8_t* across = pair.Border() - 3;  // the 5 patch bytes span the two allocations
    std::memcpy(across, AddSeven.data(), AddSeven.size());
    const std::vector<uint8_t> targetBytes(target, target + 8);
    HookEngine::Initialize();
    ASSERT_EQ(HookEngine::CreateHook(target, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(across, Other, nullptr), HookStatus::Done);
    // The hook that can be switched comes first, so there is something to take back when the
    // second one fails.
    void* const both[] = {target, across};
    EXPECT_EQ(HookEngine::SetHooksEnabled(both, 2, true), HookStatus::ProtectFailed);
    EXPECT_FALSE(RecordOf(target)->enabled);
    EXPECT_FALSE(RecordOf(across)->enabled);
    EXPECT_EQ(std::vector<uint8_t>(target, target + 8), targetBytes);
    HookEngine::Uninitialize();
}

TEST_F(HookEngineTest, ProtectionRefusedLeavesTheHookOffAndStopsEnableAll)
{
    AdjacentAllocations pair, otherPair;
    ASSERT_TRUE(pair.Ok() && otherPair.Ok());
    // 5-byte form across one border, and the hot-patch form at the other,
    // whose 5 bytes in front lie in the first allocation
    uint8_t* across = pair.Border() - 3;
    std::memcpy(across, AddSeven.data(), AddSeven.size());
    // Well inside the second allocation, so all seven bytes, from 5 before the function to 2 into
    // it, can be made writable in one call.
    uint8_t* hotPatch = pair.Border() + 0x100;
    std::memcpy(hotPatch, PlusOneShort.data(), PlusOneShort.size());
    uint8_t* hotPatchAcross = otherPair.Border();
    std::memcpy(hotPatchAcross, PlusOneShort.data(), PlusOneShort.size());
    uint8_t* after = arena.Place(0x3000, AddSeven);
    const std::vector<uint8_t> acrossBytes(across, across + 8);

    HookEngine::Initialize();
    // The order of these creations matters: enabling every hook follows it, and the expectations
    // at the end depend on target coming before across and on after coming behind it.
    ASSERT_EQ(HookEngine::CreateHook(target, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(across, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(hotPatchAcross, Other, nullptr), HookStatus::Done);
    ASSERT_TRUE(RecordOf(hotPatchAcross)->usesHotPatchArea);
    ASSERT_EQ(HookEngine::CreateHook(after, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(hotPatch, Other, nullptr), HookStatus::Done);

    EXPECT_EQ(HookEngine::EnableHook(across), HookStatus::ProtectFailed);
    EXPECT_FALSE(RecordOf(across)->enabled);
    EXPECT_EQ(std::vector<uint8_t>(across, across + 8), acrossBytes);
    EXPECT_EQ(HookEngine::EnableHook(hotPatchAcross), HookStatus::ProtectFailed);
    // Switched on beforehand to show that the failure of the next call does not switch off a hook
    // that was on already.
    EXPECT_EQ(HookEngine::EnableHook(hotPatch), HookStatus::Done);

    // In table order: target on, across fails, the rest keep their state.
    EXPECT_EQ(HookEngine::EnableHook(nullptr), HookStatus::ProtectFailed);
    // Here enabling every hook differs from SetHooksEnabled: it stops at the first failure but
    // keeps what it had already switched on.
    EXPECT_TRUE(RecordOf(target)->enabled);
    EXPECT_FALSE(RecordOf(across)->enabled);
    EXPECT_FALSE(RecordOf(hotPatchAcross)->enabled);
    EXPECT_FALSE(RecordOf(after)->enabled);
    EXPECT_EQ(after[0], AddSeven[0]);
    EXPECT_TRUE(RecordOf(hotPatch)->enabled);

    HookEngine::Uninitialize();  // while the targets' memory is still there
    EXPECT_EQ(Engine.heap, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(across, across + 8), acrossBytes);
}

// A hook that cannot be switched off keeps the whole engine: its trampolines
// may still be running.
TEST_F(HookEngineTest, UninitializeKeepsEverythingWhenAHookCannotBeSwitchedOff)
{
    // A separate allocation, because the test takes the memory away under the hook, which must not
    // happen to the arena holding the other target.
    auto* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(page, nullptr);
    uint8_t* lost = page + 0x100;
    std::memcpy(lost, AddSeven.data(), AddSeven.size());

    HookEngine::Initialize();
    // Created before the hook on lost, so it is handled first and is already off when the other
    // one fails.
    ASSERT_EQ(HookEngine::CreateHook(target, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::CreateHook(lost, Other, nullptr), HookStatus::Done);
    ASSERT_EQ(HookEngine::EnableHook(nullptr), HookStatus::Done);
    NearBlock* block = NearBlockList;

    // Decommitting removes the page under lost but keeps its address range reserved. The bytes
    // cannot be written now, yet the same address can be committed again later.
    ASSERT_TRUE(VirtualFree(page, 0x1000, MEM_DECOMMIT));
    HookEngine::Uninitialize();
    EXPECT_NE(Engine.heap, nullptr) << "still initialised";
    EXPECT_EQ(Engine.table.count, 2u);
    EXPECT_EQ(NearBlockList, block);
    EXPECT_FALSE(IsFreeMemory(block));
    EXPECT_FALSE(RecordOf(target)->enabled) << "records before the failing one are off";
    EXPECT_EQ(0, std::memcmp(target, AddSeven.data(), 5));
    // The record still says enabled because its bytes could not be restored, which lets the next
    // Uninitialize try it again.
    EXPECT_TRUE(RecordOf(lost)->enabled);

    // Once the bytes can be written again, the next Uninitialize completes and
    // writes the saved bytes back into the fresh page.
    ASSERT_NE(VirtualAlloc(page, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
    HookEngine::Uninitialize();
    EXPECT_EQ(Engine.heap, nullptr);
    // A newly committed page is filled with zeros, so these 5 bytes can have come from the
    // record's saved bytes alone.
    EXPECT_EQ(0, std::memcmp(lost, AddSeven.data(), 5));
    VirtualFree(page, 0, MEM_RELEASE);
}

// ---- The lock --------------------------------------------------------------------

// Operations from several threads at once are serialised: every hook is
// created exactly once and the table is consistent.
TEST_F(HookEngineTest, ConcurrentCreateHookIsSerialised)
{
    // More than the 32 records the table first holds, so it also has to grow while the threads
    // compete for it.
    constexpr int Targets = 40;
    for (int i = 0; i < Targets; ++i)
        arena.Place(0x2000 + 64 * i, AddSeven);
    HookEngine::Initialize();

    // CreateThread hands over a single pointer, so everything the workers need travels in this
    // struct. The counters are LONG because InterlockedIncrement works on that type.
    struct Shared
    {
        CodeArena* arena;
        LONG done[Targets];
        LONG refused[Targets];
    } shared{&arena, {}, {}};
    // Captures nothing, since just such a lambda converts to the plain function pointer
    // CreateThread takes. The arena therefore comes in through the parameter.
    auto worker = [](void* parameter) -> DWORD {
        auto* s = static_cast<Shared*>(parameter);
        for (int i = 0; i < Targets; ++i)
        {
            // All four workers walk the targets in the same order, which makes them meet at the
            // same address as often as possible.
            const HookStatus status = HookEngine::CreateHook(s->arena->At(0x2000 + 64 * i), Other, nullptr);
            // Several threads count on the same element, so a plain ++ could lose an increment and
            // make the totals wrong.
            InterlockedIncrement(status == HookStatus::Done ? &s->done[i] : &s->refused[i]);
        }
        return 0;
    };
    HANDLE threads[4];
    for (HANDLE& thread : threads)
        thread = CreateThread(nullptr, 0, worker, &shared, 0, nullptr);
    // Waits for all four, up to 30 seconds, before the counters are read; shared lives on this
    // function's stack and the workers write into it.
    WaitForMultipleObjects(4, threads, TRUE, 30000);
    for (HANDLE thread : threads)
        CloseHandle(thread);

    EXPECT_EQ(Engine.table.count, uint32_t(Targets));
    for (int i = 0; i < Targets; ++i)
    {
        // Four threads with 40 targets make 160 calls: 40 succeed, one for each target, and the
        // other 120 are refused, three for each.
        EXPECT_EQ(shared.done[i], 1) << i;
        EXPECT_EQ(shared.refused[i], 3) << i;
    }
    // The lock is free again after the last call, so the refused calls released it as well as the
    // successful ones.
    EXPECT_FALSE(Engine.lock.held());
}
}
