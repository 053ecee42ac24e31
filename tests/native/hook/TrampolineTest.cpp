// Tests of the trampoline builder. Hand-assembled functions are copied into
// executable memory, a trampoline is built for each, and both are called: a
// trampoline must behave exactly like the function it was built from. The same
// source runs natively and, built for Windows, under Wine (CodeArena.h hides
// the difference, ArgumentRegisters the calling conventions).
//
// Arena layout used throughout: targets at 0x2000, helpers (callees, detour)
// at 0x4000, data at 0x6000, the trampoline slot at 0x8000.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hook/Trampoline.h"
#include "CodeArena.h"

namespace
{
using Function = uint64_t (*)(uint64_t, uint64_t);
using Arg = ArgumentRegisters;

constexpr size_t TargetAt = 0x2000;
constexpr size_t CalleeAt = 0x4000;   // mov eax, 41; ret
constexpr size_t DetourAt = 0x4100;   // mov eax, 0xDE70; ret
constexpr size_t DataAt = 0x6000;
constexpr size_t SlotAt = 0x8000;

constexpr uint64_t CalleeResult = 41;
constexpr uint64_t DetourResult = 0xDE70;

// Little assembler for test bodies: raw bytes, plus a 32-bit displacement from
// the end of the instruction being written to an arena offset.
struct Code
{
    std::vector<uint8_t> bytes;

    Code& operator()(std::initializer_list<uint8_t> more)
    {
        bytes.insert(bytes.end(), more);
        return *this;
    }
    Code& operator()(const uint8_t (&more)[2])
    {
        bytes.insert(bytes.end(), more, more + 2);
        return *this;
    }
    Code& Int32(int32_t value)
    {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), raw, raw + 4);
        return *this;
    }
    // rel32 reaching arena offset `to` from an instruction at arena offset
    // `at` whose last tailBytes follow this displacement (an immediate).
    Code& RelTo(size_t at, size_t to, size_t tailBytes = 0)
    {
        const size_t end = at + bytes.size() + 4 + tailBytes;
        return Int32(int32_t(int64_t(to) - int64_t(end)));
    }
};

uintptr_t ReadAddress(const uint8_t* at)
{
    uintptr_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

class TrampolineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(arena.Ok());
        arena.Place(CalleeAt, {0xB8, 41, 0, 0, 0, 0xC3});
        arena.Place(DetourAt, {0xB8, 0x70, 0xDE, 0, 0, 0xC3});
    }

    uint8_t* PlaceTarget(const Code& code) { return arena.Place(TargetAt, code.bytes.data(), code.bytes.size()); }

    bool Build(void* target, size_t slotAt = SlotAt)
    {
        job = TrampolineJob{};
        job.target = target;
        job.detour = arena.At(DetourAt);
        job.trampoline = arena.At(slotAt);
        return BuildTrampoline(&job);
    }

    std::vector<uint8_t> Offsets(const uint8_t* offsets) const
    {
        return std::vector<uint8_t>(offsets, offsets + job.offsetCount);
    }

    CodeArena arena;
    TrampolineJob job{};
};

// ---- Relocated prologues that run -------------------------------------------

struct RunCase
{
    const char* name;
    Code code;  // placed at TargetAt
    uint64_t (*expected)(uint64_t, uint64_t);
    std::vector<uint8_t> targetOffsets;
    std::vector<uint8_t> relocatedOffsets;
};

uint32_t BitLength(uint64_t n)
{
    uint32_t bits = 0;
    do
        ++bits;
    while (n >>= 1);
    return bits;
}

std::vector<RunCase> RunCases()
{
    std::vector<RunCase> cases;
    cases.push_back({"FiveByteFirstInstruction",
                     Code()({0xB8, 7, 0, 0, 0})(Arg::AddEaxArg0)({0xC3}),  // mov eax, 7; add eax, a0; ret
                     [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a + 7); },
                     {0, 5},
                     {0, 5}});
    cases.push_back({"TwoInstructionsInFirstFiveBytes",
                     Code()({0x31, 0xC0})({0x83, 0xC0, 0x05})(Arg::AddEaxArg0)({0xC3}),  // xor; add eax, 5; add eax, a0
                     [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a + 5); },
                     {0, 2, 5},
                     {0, 2, 5}});
    {
        // 0: inc a1; 2: shr a0, 1; 4: jne 0 (lands inside: copied unchanged); 6: mov eax, a1; ret
        Code code;
        code(Arg::IncArg1)(Arg::ShrArg0)({0x75, 0xFA})(Arg::MovEaxArg1)({0xC3});
        cases.push_back({"ShortBranchLandingInsideCopiedUnchanged", code,
                         [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(b + BitLength(uint32_t(a))); },
                         {0, 2, 4, 6},
                         {0, 2, 4, 6}});
    }
    {
        // 0: test a0; 2: je 10; 4: mov eax, 1; 9: ret; 10: mov eax, 2; ret
        Code code;
        code(Arg::TestArg0)({0x74, 0x06})({0xB8, 1, 0, 0, 0, 0xC3})({0xB8, 2, 0, 0, 0, 0xC3});
        cases.push_back({"ShortConditionalJumpLeavingBecomesInvertedForm", code,
                         [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a) == 0 ? 2 : 1; },
                         {0, 2, 4, 9},
                         {0, 2, 18, 23}});
    }
    {
        // 0: test a0; 2: jne 14 (0F 85 rel32); 8: mov eax, 1; 13: ret; 14: mov eax, 2; ret
        Code code;
        code(Arg::TestArg0)({0x0F, 0x85})({6, 0, 0, 0})({0xB8, 1, 0, 0, 0, 0xC3})({0xB8, 2, 0, 0, 0, 0xC3});
        cases.push_back({"NearConditionalJumpLeavingBecomesInvertedForm", code,
                         [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a) == 0 ? 1 : 2; },
                         {0, 2, 8},
                         {0, 2, 18}});
    }
    {
        // 0: call callee; 5: add eax, 1; 8: add eax, a0; ret
        Code code;
        code({0xE8}).RelTo(TargetAt, CalleeAt);
        code({0x83, 0xC0, 0x01})(Arg::AddEaxArg0)({0xC3});
        cases.push_back({"RelativeCallBecomesAbsoluteCall", code,
                         [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(CalleeResult + 1 + a); },
                         {0, 5},
                         {0, 16}});
    }
    {
        // 0: jmp callee (a tail call out of the target)
        Code code;
        code({0xE9}).RelTo(TargetAt, CalleeAt);
        cases.push_back({"RelativeJumpLeavingBecomesAbsoluteJump", code,
                         [](uint64_t, uint64_t) -> uint64_t { return CalleeResult; },
                         {0},
                         {0}});
    }
    {
        // 0: jmp 7 (over padding); 7: mov eax, a0; add eax, 3; ret
        Code code;
        code({0xEB, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC})(Arg::MovEaxArg0)({0x83, 0xC0, 0x03, 0xC3});
        cases.push_back({"ShortJumpOverPadding", code,
                         [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a + 3); },
                         {0},
                         {0}});
    }
    {
        // 0: mov eax, [rip -> data]; 6: add eax, a0; ret
        Code code;
        code({0x8B, 0x05}).RelTo(TargetAt, DataAt);
        code(Arg::AddEaxArg0)({0xC3});
        cases.push_back({"RipRelativeLoadReadsSameData", code,
                         [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(1000 + a); },
                         {0, 6},
                         {0, 6}});
    }
    {
        // 0: lea rax, [rip -> data]; 7: ret. The address itself must not move.
        Code code;
        code({0x48, 0x8D, 0x05}).RelTo(TargetAt, DataAt);
        code({0xC3});
        cases.push_back({"RipRelativeLeaYieldsSameAddress", code, nullptr, {0, 7}, {0, 7}});
    }
    {
        // 0: cmp dword [rip -> data + 4], 7 (the displacement sits before an
        // 8-bit immediate); 7: sete al; movzx eax, al; ret
        Code code;
        code({0x83, 0x3D}).RelTo(TargetAt, DataAt + 4, 1);
        code({0x07})({0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0, 0xC3});
        cases.push_back({"RipRelativeWithImmediateComparesSameData", code,
                         [](uint64_t, uint64_t) -> uint64_t { return 1; },
                         {0, 7},
                         {0, 7}});
    }
    {
        // 0: jmp [rip -> data + 16], which holds the callee's address
        Code code;
        code({0xFF, 0x25}).RelTo(TargetAt, DataAt + 16);
        cases.push_back({"RipRelativeIndirectJumpEndsTheCopy", code,
                         [](uint64_t, uint64_t) -> uint64_t { return CalleeResult; },
                         {0},
                         {0}});
    }
    return cases;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class TrampolineRunTest : public TrampolineTest, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(TrampolineRunTest, TrampolineBehavesLikeTheTarget)
{
    const RunCase& c = GetParam();
    const uint32_t data = 1000, seven = 7;
    arena.Place(DataAt, reinterpret_cast<const uint8_t*>(&data), 4);
    arena.Place(DataAt + 4, reinterpret_cast<const uint8_t*>(&seven), 4);
    const uintptr_t callee = reinterpret_cast<uintptr_t>(arena.At(CalleeAt));
    arena.Place(DataAt + 16, reinterpret_cast<const uint8_t*>(&callee), 8);

    uint8_t* target = PlaceTarget(c.code);
    ASSERT_TRUE(Build(target));
    EXPECT_EQ(job.usesHotPatchArea, 0u);
    EXPECT_EQ(Offsets(job.targetOffsets), c.targetOffsets);
    EXPECT_EQ(Offsets(job.relocatedOffsets), c.relocatedOffsets);

    auto original = reinterpret_cast<Function>(target);
    auto trampoline = reinterpret_cast<Function>(job.trampoline);
    for (uint64_t a : {0ull, 1ull, 5ull, 6ull, 0x80000000ull, 0xFFFFFFFFull})
    {
        const uint64_t b = 3;
        const uint64_t want = c.expected ? c.expected(a, b) : uint64_t(reinterpret_cast<uintptr_t>(arena.At(DataAt)));
        EXPECT_EQ(original(a, b), want) << "a=" << a;
        EXPECT_EQ(trampoline(a, b), want) << "a=" << a;
    }

    // The relay is an absolute jump to the detour, right after the code.
    auto relay = reinterpret_cast<Function>(job.relay);
    EXPECT_EQ(relay(0, 0), DetourResult);
    EXPECT_LE(static_cast<uint8_t*>(job.relay) + 14, arena.At(SlotAt) + 64);
}

INSTANTIATE_TEST_SUITE_P(Prologues, TrampolineRunTest, ::testing::ValuesIn(RunCases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// ---- Exact emitted sequences -------------------------------------------------

TEST_F(TrampolineTest, FiveByteInstructionIsCopiedThenJumpBackThenRelay)
{
    uint8_t* target = PlaceTarget(Code()({0xB8, 7, 0, 0, 0})(Arg::AddEaxArg0)({0xC3}));
    ASSERT_TRUE(Build(target));
    const uint8_t* slot = arena.At(SlotAt);

    const uint8_t copy[5] = {0xB8, 7, 0, 0, 0};
    const uint8_t jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(slot, copy, 5));
    EXPECT_EQ(0, std::memcmp(slot + 5, jump, 6));
    EXPECT_EQ(ReadAddress(slot + 11), reinterpret_cast<uintptr_t>(target + 5));
    EXPECT_EQ(job.relay, slot + 19);
    EXPECT_EQ(0, std::memcmp(slot + 19, jump, 6));
    EXPECT_EQ(ReadAddress(slot + 25), reinterpret_cast<uintptr_t>(arena.At(DetourAt)));
}

TEST_F(TrampolineTest, RelativeCallIsSixteenByteAbsoluteCall)
{
    Code code;
    code({0xE8}).RelTo(TargetAt, CalleeAt);
    code({0xC3});
    ASSERT_TRUE(Build(PlaceTarget(code)));
    const uint8_t* slot = arena.At(SlotAt);
    const uint8_t head[8] = {0xFF, 0x15, 0x02, 0, 0, 0, 0xEB, 0x08};
    EXPECT_EQ(0, std::memcmp(slot, head, 8));
    EXPECT_EQ(ReadAddress(slot + 8), reinterpret_cast<uintptr_t>(arena.At(CalleeAt)));
    EXPECT_EQ(slot[16], 0xFF);  // the jump back follows the call's 16 bytes
}

// Every condition, short and near form: the emitted short jump tests the
// opposite condition and skips a 14-byte absolute jump to the old destination.
TEST_F(TrampolineTest, ConditionalJumpsLeavingAreInvertedForEveryCondition)
{
    for (uint8_t condition = 0; condition < 16; ++condition)
    {
        for (bool nearForm : {false, true})
        {
            Code code;
            size_t destination;
            if (nearForm)
            {
                code({0x0F, uint8_t(0x80 | condition), 0x40, 0, 0, 0});
                destination = TargetAt + 6 + 0x40;
            }
            else
            {
                code({uint8_t(0x70 | condition), 0x40});
                destination = TargetAt + 2 + 0x40;
            }
            code({0x90, 0x90, 0x90, 0x90, 0xC3});
            ASSERT_TRUE(Build(PlaceTarget(code))) << int(condition) << (nearForm ? " near" : " short");
            const uint8_t* slot = arena.At(SlotAt);
            EXPECT_EQ(slot[0], uint8_t(0x70 + (condition ^ 1))) << int(condition);
            EXPECT_EQ(slot[1], 0x0E);
            EXPECT_EQ(slot[2], 0xFF);
            EXPECT_EQ(slot[3], 0x25);
            EXPECT_EQ(ReadAddress(slot + 8), reinterpret_cast<uintptr_t>(arena.At(destination)));
        }
    }
}

// ---- Functions shorter than the jump ----------------------------------------

struct ShortCase
{
    const char* name;
    std::vector<uint8_t> before;  // the 5 bytes in front of the target
    std::vector<uint8_t> code;    // the target's bytes
    bool builds;
    uint32_t usesHotPatchArea;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class TrampolineShortFunctionTest : public TrampolineTest, public ::testing::WithParamInterface<ShortCase>
{
};

TEST_P(TrampolineShortFunctionTest, PaddingDecidesWhereTheJumpGoes)
{
    const ShortCase& c = GetParam();
    arena.Place(TargetAt - 5, c.before.data(), c.before.size());
    uint8_t* target = arena.Place(TargetAt, c.code.data(), c.code.size());
    ASSERT_EQ(Build(target), c.builds);
    if (c.builds)
    {
        EXPECT_EQ(job.usesHotPatchArea, c.usesHotPatchArea);
    }
}

const ShortCase ShortCases[] = {
    {"RetThenFourInt3InPlace", {0x48, 0x89, 0xC8, 0x90, 0x90}, {0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, true, 0},
    {"RetThenFourNopInPlace", {0x48, 0x89, 0xC8, 0x90, 0x90}, {0xC3, 0x90, 0x90, 0x90, 0x90}, true, 0},
    {"RetThenCodeFails", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0xC3, 0x48, 0x89, 0xC8, 0xC3}, false, 0},
    // room for the 2-byte jump only: it leads to the 5 padding bytes in front
    {"RetThenOnePaddingByteUsesHotPatch", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0xC3, 0xCC, 0x90, 0xCC, 0xCC}, true, 1},
    {"RetThenOnePaddingByteNoPaddingInFrontFails", {0x48, 0x89, 0xC8, 0x90, 0x90}, {0xC3, 0xCC, 0x90, 0xCC, 0xCC}, false, 0},
    {"Ret8AfterFiveInt3UsesHotPatch", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8}, true, 1},
    {"Ret8AfterFiveNopUsesHotPatch", {0x90, 0x90, 0x90, 0x90, 0x90}, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8}, true, 1},
    {"Ret8AfterFiveZeroUsesHotPatch", {0x00, 0x00, 0x00, 0x00, 0x00}, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8}, true, 1},
    {"Ret8AfterCodeFails", {0x48, 0x89, 0xC8, 0xC3, 0xCC}, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8}, false, 0},
    {"Ret8AfterFourPaddingFails", {0x90, 0xCC, 0xCC, 0xCC, 0xCC}, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8}, false, 0},
    {"Ret8ThenTwoPaddingInPlace", {0x48, 0x89, 0xC8, 0xC3, 0xCC}, {0xC2, 0x08, 0x00, 0xCC, 0xCC}, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, TrampolineShortFunctionTest, ::testing::ValuesIn(ShortCases),
                         [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// C3 followed by padding: the trampoline is the lone ret and returns.
TEST_F(TrampolineTest, RetFollowedByPaddingRunsFromTheTrampoline)
{
    uint8_t* target = arena.Place(TargetAt, {0xC3, 0xCC, 0xCC, 0xCC, 0xCC});
    ASSERT_TRUE(Build(target));
    EXPECT_EQ(job.offsetCount, 1u);
    EXPECT_EQ(job.relay, arena.At(SlotAt) + 1);
    reinterpret_cast<void (*)()>(job.trampoline)();
    reinterpret_cast<void (*)()>(target)();
}

// ret 8 pops 8 bytes of arguments behind the return address; a thunk pushes
// those bytes, calls, and returns 42 only when the callee popped exactly them.
TEST_F(TrampolineTest, HotPatchTrampolineOfRet8PopsItsArguments)
{
    arena.Place(TargetAt - 5, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
    uint8_t* target = arena.Place(TargetAt, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8});
    Code thunk;
    thunk({0xB8, 42, 0, 0, 0, 0x50})(Arg::CallArg0)({0xC3});  // mov eax, 42; push rax; call a0; ret
    auto call = reinterpret_cast<Function>(arena.Place(CalleeAt + 0x200, thunk.bytes.data(), thunk.bytes.size()));

    ASSERT_TRUE(Build(target));
    EXPECT_EQ(job.usesHotPatchArea, 1u);
    EXPECT_EQ(job.relay, arena.At(SlotAt) + 3);
    EXPECT_EQ(call(reinterpret_cast<uintptr_t>(target), 0), 42u);
    EXPECT_EQ(call(reinterpret_cast<uintptr_t>(job.trampoline), 0), 42u);
}

// The hot-patch form needs the 5 bytes in front of the target executable.
TEST(TrampolineHotPatchArea, RefusedWhenBytesBeforeTargetAreNotExecutable)
{
    for (bool readOnly : {false, true})
    {
        CodeArena arena;
        ASSERT_TRUE(arena.Ok());
        arena.Place(0x4000, {0xB8, 0, 0, 0, 0, 0xC3});
        // target at 0x1002: target - 5 is on the first page, the target on the second
        uint8_t* target = arena.Place(0x1002, {0xC2, 0x08, 0x00, 0x48, 0x89, 0xC8});
        if (readOnly)
            arena.MakeFirstPageReadOnly();
        TrampolineJob job{};
        job.target = target;
        job.detour = arena.At(0x4000);
        job.trampoline = arena.At(0x8000);
        EXPECT_EQ(BuildTrampoline(&job), !readOnly) << (readOnly ? "read-only" : "executable");
        EXPECT_EQ(job.usesHotPatchArea, readOnly ? 0u : 1u);
    }
}

// ---- Prologues that cannot move ---------------------------------------------

struct FailCase
{
    const char* name;
    std::vector<uint8_t> code;
    bool builds;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class TrampolineLimitTest : public TrampolineTest, public ::testing::WithParamInterface<FailCase>
{
};

TEST_P(TrampolineLimitTest, BuildsOnlyWithinTheLimits)
{
    const FailCase& c = GetParam();
    uint8_t* target = arena.Place(TargetAt, c.code.data(), c.code.size());
    EXPECT_EQ(Build(target), c.builds);
}

const FailCase LimitCases[] = {
    {"LoopLeavingFails", {0xE2, 0x10, 0x90, 0x90, 0x90, 0xC3}, false},
    {"LoopeLeavingFails", {0xE1, 0xF0, 0x90, 0x90, 0x90, 0xC3}, false},
    {"LoopneLeavingFails", {0xE0, 0x20, 0x90, 0x90, 0x90, 0xC3}, false},
    {"JrcxzLeavingFails", {0xE3, 0x10, 0x90, 0x90, 0x90, 0xC3}, false},
    {"LoopLandingInsideIsCopied", {0x90, 0xE2, 0xFD, 0x90, 0x90, 0xC3}, true},
    // 16 + 16 + 16 bytes of inverted jumps, then a 14-byte jump back: 62 > 50
    {"ThreeConditionalJumpsExceedFiftyBytes", {0x74, 0x10, 0x75, 0x10, 0x7C, 0x10, 0xC3}, false},
    // 16 + 16 + 1 + 14 = 47
    {"TwoConditionalJumpsAndANopFit", {0x74, 0x10, 0x75, 0x10, 0x90, 0xC3}, true},
    // 16 + 16 + an 11-byte RIP-relative store: 43, plus the jump back: 57
    {"LongInstructionAfterJumpsExceedsFiftyBytes",
     {0x74, 0x10, 0x75, 0x10, 0x48, 0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0, 0xC3},
     false},
    // je +2 lands at 4, inside; the call at 2 would grow from 5 to 16 bytes
    {"SizeChangeWhereCopiedBranchLandsFails", {0x74, 0x02, 0xE8, 0, 0, 0, 0, 0xC3}, false},
    {"SameSizeWhereCopiedBranchLandsBuilds", {0x74, 0x02, 0x31, 0xC0, 0x90, 0xC3}, true},
    {"InvalidFirstInstructionFails", {0x06, 0x90, 0x90, 0x90, 0x90, 0xC3}, false},
    // XBEGIN's abort address is relative and has no absolute form.
    {"XbeginFails", {0xC7, 0xF8, 0x10, 0, 0, 0, 0xC3}, false},
    // the instruction after the covered bytes is decoded too
    {"InvalidInstructionAfterCoveredBytesFails", {0xB8, 1, 0, 0, 0, 0x06, 0xC3}, false},
};

INSTANTIATE_TEST_SUITE_P(Limits, TrampolineLimitTest, ::testing::ValuesIn(LimitCases),
                         [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// A return inside the range that a copied short branch may reach does not end
// the copy: the branch may jump over it into the rest of the first 5 bytes.
TEST_F(TrampolineTest, ReturnBeforeCopiedBranchDestinationDoesNotEndTheCopy)
{
    // 0: je 3 (inside); 2: ret; 3: nop; 4: nop; 5: ret
    uint8_t* target = arena.Place(TargetAt, {0x74, 0x01, 0xC3, 0x90, 0x90, 0xC3});
    ASSERT_TRUE(Build(target));
    EXPECT_EQ(Offsets(job.targetOffsets), (std::vector<uint8_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(Offsets(job.relocatedOffsets), (std::vector<uint8_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(job.relay, arena.At(SlotAt) + 5 + 14);
}

// A copied short branch that lands exactly on the function's ret: the copy
// ends at that ret, the jump covers the padding behind it, and nothing behind
// the function (here an invalid byte) is decoded or copied.
TEST_F(TrampolineTest, ShortBranchLandingOnTheRetEndsTheCopyThere)
{
    // 0: je 3; 2: nop; 3: ret; 4: int3 (padding); 5: not code
    uint8_t* target = arena.Place(TargetAt, {0x74, 0x01, 0x90, 0xC3, 0xCC, 0x06, 0x06});
    ASSERT_TRUE(Build(target));
    EXPECT_EQ(job.usesHotPatchArea, 0u);
    EXPECT_EQ(Offsets(job.targetOffsets), (std::vector<uint8_t>{0, 2, 3}));
    EXPECT_EQ(Offsets(job.relocatedOffsets), (std::vector<uint8_t>{0, 2, 3}));
    EXPECT_EQ(job.relay, arena.At(SlotAt) + 4);
    reinterpret_cast<void (*)()>(job.trampoline)();
}

// A RIP-relative displacement corrected for the slot's address must still fit
// in 32 bits; one that would not makes the build fail instead of reading from
// the wrong place. Slot 0x1000 below (or above) the target; the original
// displacement is chosen right at the edge.
TEST_F(TrampolineTest, RipRelativeDisplacementOutOfReachFails)
{
    struct Case
    {
        const char* name;
        size_t slotAt;
        int32_t displacement;
        bool builds;
    };
    const Case cases[] = {
        {"SlotBelowFits", TargetAt - 0x1000, 0x7FFFEFFF, true},
        {"SlotBelowOverflows", TargetAt - 0x1000, 0x7FFFF000, false},
        {"SlotAboveFits", TargetAt + 0x1000, int32_t(-0x7FFFF000), true},
        {"SlotAboveOverflows", TargetAt + 0x1000, int32_t(-0x7FFFF001), false},
    };
    for (const Case& c : cases)
    {
        Code code;
        code({0x8B, 0x05}).Int32(c.displacement);
        code({0xC3});
        uint8_t* target = PlaceTarget(code);
        ASSERT_EQ(Build(target, c.slotAt), c.builds) << c.name;
        if (c.builds)
        {
            // The copy reaches the same absolute address.
            int32_t corrected;
            std::memcpy(&corrected, arena.At(c.slotAt) + 2, 4);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.At(c.slotAt)) + 6 + corrected,
                      reinterpret_cast<uintptr_t>(target) + 6 + c.displacement)
                << c.name;
        }
    }
}

// ---- Padding ----------------------------------------------------------------

TEST(IsCodePadding, SameByteOfTheThreeKinds)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        uint32_t count;
        bool padding;
    };
    const Case cases[] = {
        {{0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, 5, true},
        {{0x90, 0x90, 0x90}, 3, true},
        {{0x00, 0x00}, 2, true},
        {{0xCC}, 1, true},
        {{0xC3}, 1, false},
        {{0xCC, 0xCC, 0x90}, 3, false},
        {{0x90, 0xCC}, 2, false},
        {{0xCC, 0xCC, 0x90}, 2, true},  // only count bytes are looked at
        {{0x48, 0x48, 0x48}, 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsCodePadding(c.bytes.data(), c.count), c.padding)
            << int(c.bytes[0]) << " x" << c.count;
}
}
