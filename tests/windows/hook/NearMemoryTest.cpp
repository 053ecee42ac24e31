// Executable memory near the target, under Wine: where slots come from, when a
// block is reused, and when blocks go away. Most cases call the allocator
// directly with chosen target addresses (it only looks at the address space,
// not at the target's bytes); the rest go through CreateHook.
#include "HookTestSupport.h"

using namespace HookTest;

namespace
{
constexpr uintptr_t GB = 0x40000000;

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Clearing the low 12 bits of a slot's address gives its block, since a block is one 4 KB page
// with its header at the start: a slot at offset 4032 (0xFC0) maps to offset 0. A null slot gives
// a null block.
NearBlock* BlockOf(const void* slot) { return reinterpret_cast<NearBlock*>(Address(slot) & ~uintptr_t(0xFFF)); }

// Subtracts the smaller address from the larger, because the unsigned difference would wrap to a
// huge value the other way round.
uintptr_t Distance(const void* a, const void* b)
{
    return Address(a) > Address(b) ? Address(a) - Address(b) : Address(b) - Address(a);
}

// Adds 1000 where the target adds 7, so a result tells which code ran: for 1, the detour gives
// 1001 and the original 8.
uint64_t Detour(uint64_t x) { return x + 1000; }
void* const DetourAddress = reinterpret_cast<void*>(&Detour);

class NearMemoryTest : public EngineTest
{
protected:
    void TearDown() override
    {
        // Must come before the base TearDown, which expects the block list to be empty.
        ReleaseAllNearBlocks();  // blocks taken directly, outside the engine
        EngineTest::TearDown();
    }
};

TEST_F(NearMemoryTest, SlotsLieWithinAGigabyteOfTheirTargets)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t lowest = Address(system.lpMinimumApplicationAddress);

    // Anywhere; below 1 GB (the window's low end is the lowest application
    // address); around 8 GB; high in the address space.
    const uintptr_t preferred[] = {0, 0x20000000, 0x200000000, 0x7FF000000000};
    HookEngine::Initialize();
    for (uintptr_t at : preferred)
    {
        CodeArena arena(at);
        if (!arena.Ok())
        {
            ADD_FAILURE() << "no executable memory near 0x" << std::hex << at;
            // Records the failure and goes on, so that one unavailable address does not hide the
            // results for the others.
            continue;
        }
        uint8_t* target = arena.Place(0x100, AddSeven);
        void* trampoline = nullptr;
        ASSERT_EQ(HookEngine::CreateHook(target, DetourAddress, &trampoline), HookStatus::Done) << std::hex << at;
        EXPECT_LT(Distance(trampoline, target), GB) << std::hex << at;
        EXPECT_GE(Address(trampoline), lowest);
        ASSERT_EQ(HookEngine::EnableHook(target), HookStatus::Done);
        EXPECT_EQ(reinterpret_cast<Function>(target)(1), 1001u);
        EXPECT_EQ(reinterpret_cast<Function>(trampoline)(1), AddSevenResult(1));
        // The arena is local to the loop body and is destroyed at the end of this pass, so the
        // hook has to be gone by then. The engine started again below serves the next pass; after
        // the last one, TearDown puts it down.
        HookEngine::Uninitialize();  // before the arena goes
        HookEngine::Initialize();
    }
}

TEST_F(NearMemoryTest, TargetNearTheBottomOfTheAddressSpace)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t lowest = Address(system.lpMinimumApplicationAddress);
    // Only 64 KB above the lowest address, so target - 1 GB would fall below zero and wrap as an
    // unsigned value. The low end of the window has to stop at the lowest application address
    // instead.
    const void* target = reinterpret_cast<void*>(lowest + 0x10000);
    NearSlot* slot = AcquireNearSlot(target);
    ASSERT_NE(slot, nullptr);
    EXPECT_GE(Address(slot), lowest);
    EXPECT_LT(Address(slot), Address(target) + GB);
}

TEST_F(NearMemoryTest, FreshBlockHandsOutSlotsFromTheTopAndTakesThemBackFirst)
{
    CodeArena arena(0x200000000);
    ASSERT_TRUE(arena.Ok());
    NearSlot* first = AcquireNearSlot(arena.At(0));
    NearSlot* second = AcquireNearSlot(arena.At(0));
    ASSERT_NE(first, nullptr);
    NearBlock* block = BlockOf(first);
    EXPECT_EQ(Address(block) % 0x10000, 0u) << "on an allocation-granularity boundary";
    // Slots are 64 bytes and go out from the top of the page: 4096 - 64 = 4032, then 4032 - 64 =
    // 3968.
    EXPECT_EQ(Address(first) - Address(block), 4032u);
    EXPECT_EQ(Address(second) - Address(block), 3968u);
    EXPECT_EQ(block->slotsInUse, 2u);
    EXPECT_EQ(NearBlockList, block);

    MEMORY_BASIC_INFORMATION info;
    ASSERT_TRUE(VirtualQuery(block, &info, sizeof(info)));
    EXPECT_EQ(info.Protect, DWORD(PAGE_EXECUTE_READWRITE));
    EXPECT_EQ(info.RegionSize, 0x1000u);

    // The second slot stays in use and keeps the block alive; the slot given back last is then the
    // next one handed out, ahead of those never used.
    ReleaseNearSlot(first);
    EXPECT_EQ(block->slotsInUse, 1u);
    EXPECT_EQ(AcquireNearSlot(arena.At(0)), first);
}

TEST_F(NearMemoryTest, SixtyFourthHookNearOneTargetTakesASecondBlock)
{
    CodeArena arena;
    ASSERT_TRUE(arena.Ok());
    HookEngine::Initialize();
    std::vector<void*> trampolines;
    // A 4 KB page has room for 64 pieces of 64 bytes, and the header takes one, which leaves 63
    // slots. The targets lie within one 4 KB range, so distance never forces a new block, only the
    // 64th hook does.
    for (int i = 0; i < 64; ++i)
    {
        void* trampoline = nullptr;
        ASSERT_EQ(HookEngine::CreateHook(arena.Place(0x1000 + 64 * i, AddSeven), DetourAddress, &trampoline),
                  HookStatus::Done);
        trampolines.push_back(trampoline);
    }
    for (int i = 1; i < 63; ++i)
        EXPECT_EQ(BlockOf(trampolines[i]), BlockOf(trampolines[0])) << i;
    EXPECT_NE(BlockOf(trampolines[63]), BlockOf(trampolines[0]));
    EXPECT_EQ(BlockCount(), 2u);
    EXPECT_EQ(BlockOf(trampolines[0])->slotsInUse, 63u);
    EXPECT_EQ(BlockOf(trampolines[0])->freeList, nullptr);
    EXPECT_EQ(BlockOf(trampolines[63])->slotsInUse, 1u);
    EXPECT_EQ(NearBlockList, BlockOf(trampolines[63])) << "newest first";
    // Called here and not left to TearDown, because the arena with the hooked targets is destroyed
    // when the test body returns.
    HookEngine::Uninitialize();
}

// A block serves a target when it lies in [target - 1 GB, target + 1 GB - 4 KB).
TEST_F(NearMemoryTest, BlockIsReusedOnlyInsideTheTargetsWindow)
{
    CodeArena arena(0x200000000);
    ASSERT_TRUE(arena.Ok());
    // This slot is held to the end of the test, so the block outlives the releases in the loop.
    NearBlock* block = BlockOf(AcquireNearSlot(arena.At(0)));
    ASSERT_NE(block, nullptr);
    const uintptr_t at = Address(block);

    struct Case
    {
        const char* name;
        uintptr_t target;
        bool reused;
    };
    // The targets move while the block stays put, and each limit is tried on both sides. With the
    // target at block - 1 GB + 4 KB, the block's page ends exactly 1 GB above the target and still
    // serves; one byte lower, it would reach past 1 GB.
    const Case cases[] = {
        {"block exactly 1 GB below", at + GB, true},
        {"block 1 GB + 1 below", at + GB + 1, false},
        {"block 1 GB - 4 KB above", at - GB + 0x1000, true},
        {"block 1 GB - 4 KB - 1 above", at - GB + 0xFFF, false},
        {"half a gigabyte away", at + GB / 2, true},
        {"three gigabytes away", at + 3 * GB, false},
    };
    for (const Case& c : cases)
    {
        NearSlot* slot = AcquireNearSlot(reinterpret_cast<void*>(c.target));
        ASSERT_NE(slot, nullptr) << c.name;
        EXPECT_EQ(BlockOf(slot) == block, c.reused) << c.name;
        EXPECT_LT(Distance(slot, reinterpret_cast<void*>(c.target)), GB) << c.name;
        // Gives each case the same start: the first block alone, with one slot in use.
        ReleaseNearSlot(slot);
        EXPECT_EQ(BlockCount(), 1u) << c.name << ": a new block's only slot came back";
    }
}

TEST_F(NearMemoryTest, ReleasingTheLastSlotFreesTheBlock)
{
    CodeArena arena(0x200000000);
    ASSERT_TRUE(arena.Ok());
    NearSlot* a = AcquireNearSlot(arena.At(0));
    NearSlot* b = AcquireNearSlot(arena.At(0));
    // Taken while the slot is valid; once the last slot is released, the pointer serves only as an
    // address to query, as its memory is gone.
    NearBlock* block = BlockOf(a);
    ReleaseNearSlot(a);
    EXPECT_FALSE(IsFreeMemory(block));
    EXPECT_EQ(NearBlockList, block);
    ReleaseNearSlot(b);
    EXPECT_TRUE(IsFreeMemory(block));
    EXPECT_EQ(NearBlockList, nullptr);

    NearSlot* again = AcquireNearSlot(arena.At(0));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(BlockCount(), 1u) << "a new block";
    EXPECT_EQ(BlockOf(again)->slotsInUse, 1u);
}

TEST_F(NearMemoryTest, SlotOutsideEveryBlockIsIgnored)
{
    CodeArena arena(0x200000000);
    ASSERT_TRUE(arena.Ok());
    NearSlot* slot = AcquireNearSlot(arena.At(0));
    NearBlock* block = BlockOf(slot);
    // This address lies in the arena's own memory, so the allocator has to notice that no block of
    // its list contains it. The 0xCC filler checked below shows that nothing was written there.
    ReleaseNearSlot(reinterpret_cast<NearSlot*>(arena.At(0x1040)));
    EXPECT_EQ(block->slotsInUse, 1u);
    EXPECT_EQ(BlockCount(), 1u);
    EXPECT_EQ(arena.At(0x1040)[0], 0xCC);
}

TEST_F(NearMemoryTest, ReleaseAllFreesEveryBlock)
{
    CodeArena arena(0x200000000);
    ASSERT_TRUE(arena.Ok());
    std::vector<NearBlock*> blocks;
    // Steps of 3 GB put each target outside the 1 GB reach of the other blocks, so every request
    // needs a block of its own. The slots are still in use when all blocks are released.
    for (uintptr_t offset : {uintptr_t(0), 3 * GB, 6 * GB})
        blocks.push_back(BlockOf(AcquireNearSlot(arena.At(0) + offset)));
    ASSERT_EQ(BlockCount(), 3u);
    ReleaseAllNearBlocks();
    EXPECT_EQ(NearBlockList, nullptr);
    for (NearBlock* block : blocks)
        EXPECT_TRUE(IsFreeMemory(block));
}

// Reserve the whole window around a target: there is nowhere to put a slot.
TEST_F(NearMemoryTest, NoFreeRegionInTheWindowIsOutOfMemory)
{
    // The target sits 1 GB + 512 KB from either end, so the reservation covers its whole window
    // with 512 KB to spare on both sides. Reserving without committing takes address space but no
    // memory.
    const SIZE_T span = 2 * GB + 0x100000;
    auto* reservation = static_cast<uint8_t*>(VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(reservation, nullptr);
    uint8_t* middle = reservation + GB + 0x80000;
    // The target's own page is committed because CreateHook, unlike the allocator, needs the code
    // bytes there.
    ASSERT_NE(VirtualAlloc(middle, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
    std::memcpy(middle, AddSeven.data(), AddSeven.size());

    EXPECT_EQ(AcquireNearSlot(middle), nullptr);
    EXPECT_EQ(NearBlockList, nullptr);

    HookEngine::Initialize();
    // A marker value, to show that a failed CreateHook leaves the caller's pointer as it was; the
    // table count below shows that no record stays behind.
    void* trampoline = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(HookEngine::CreateHook(middle, DetourAddress, &trampoline), HookStatus::OutOfMemory);
    EXPECT_EQ(trampoline, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(HookEngine::Engine.table.count, 0u);
    HookEngine::Uninitialize();
    VirtualFree(reservation, 0, MEM_RELEASE);
}
}
