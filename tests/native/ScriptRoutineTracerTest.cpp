// The routine tracer's portable part: the receiver list, and the site stubs run
// for real (entered by a jump as from a site, left through their resume
// pointer): each writes one whole record into the event stream and gives back
// every register, the vector registers whole and DF as it found them, on the
// time-stamp counter's path and on the performance counter's.
#include <gtest/gtest.h>

#include <cstring>

#include "Memory/EventStream.h"
#include "Memory/ScriptRoutineTracer.h"
#include "support/RegistersAsm.h"

namespace
{
struct ListTest : testing::Test
{
    ScriptRoutineTracer a, b, c;
    void TearDown() override { ActiveTracers.Release(); }

    std::vector<ScriptRoutineTracer*> Listed()
    {
        ScriptRoutineTracer* copy[MaxRoutineTracers];
        const uint32_t count = CopyRoutineTracers(copy);
        return {copy, copy + count};
    }
};
}

TEST_F(ListTest, RemovingTheFirstOfTwoKeepsTheOtherListedAndTheSitesWanted)
{
    ASSERT_TRUE(RegisterRoutineTracer(&a));
    ASSERT_TRUE(RegisterRoutineTracer(&b));
    UnregisterRoutineTracer(&a);
    EXPECT_EQ(Listed(), std::vector<ScriptRoutineTracer*>{&b});
    EXPECT_TRUE(HasRoutineTracers());  // the sites stay armed for the remaining one
    UnregisterRoutineTracer(&a);       // not listed any more: nothing changes
    EXPECT_EQ(Listed(), std::vector<ScriptRoutineTracer*>{&b});
    UnregisterRoutineTracer(&b);
    EXPECT_FALSE(HasRoutineTracers());
}

TEST_F(ListTest, OrderIsKeptDuplicatesAreNotAddedAndAFullListRefuses)
{
    RegisterRoutineTracer(&a);
    RegisterRoutineTracer(&b);
    RegisterRoutineTracer(&a);
    RegisterRoutineTracer(&c);
    UnregisterRoutineTracer(&b);  // from the middle
    EXPECT_EQ(Listed(), (std::vector<ScriptRoutineTracer*>{&a, &c}));
    ScriptRoutineTracer more[MaxRoutineTracers];
    uint32_t accepted = 0;
    for (ScriptRoutineTracer& m : more)
        accepted += RegisterRoutineTracer(&m);
    EXPECT_EQ(accepted, MaxRoutineTracers - 2);
    EXPECT_EQ(Listed().size(), MaxRoutineTracers);
}

// ---- The stubs, run ------------------------------------------------------------

namespace
{
// What the harness loads before the jump into a stub and what it finds at the
// resume: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15; the 16 vector
// registers (32 bytes each: the upper halves too where the processor has
// AVX); the flags.
struct Registers
{
    uint64_t gpr[16];
    uint8_t  vec[16][32];
    uint64_t flags;
    uint64_t avx;  // in: load and store the whole ymm registers
};
static_assert(offsetof(Registers, vec) == 128 && offsetof(Registers, flags) == 640 &&
              offsetof(Registers, avx) == 648, "the harness addresses these offsets");
}

extern "C"
{
// Harness state; the stack pointer at the jump, for the check.
Registers* StubHarnessOut;
void*      StubHarnessEntry;
uint64_t   StubHarnessRsp;
uint64_t   StubHarnessAvx;
void RunStub(void* entry, const Registers* in, Registers* out);  // System V
void StubResume();
}

#define VEC_LOAD(i) "    vmovdqu ymm" #i ", [rax + 128 + 32 * " #i "]\n"
#define VEC_LOAD_X(i) "    movdqu xmm" #i ", [rax + 128 + 32 * " #i "]\n"
#define VEC_STORE(i) "    vmovdqu [rax + 128 + 32 * " #i "], ymm" #i "\n"
#define VEC_STORE_X(i) "    movdqu [rax + 128 + 32 * " #i "], xmm" #i "\n"
#define VEC16(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)

asm(".intel_syntax noprefix\n"
    ".text\n"
    ".globl RunStub\n"
    "RunStub:\n"
    "    push rbx\n"
    "    push rbp\n"
    "    push r12\n"
    "    push r13\n"
    "    push r14\n"
    "    push r15\n"
    "    mov [rip + StubHarnessOut], rdx\n"
    "    mov [rip + StubHarnessEntry], rdi\n"
    "    mov rax, rsi\n"
    "    mov rcx, [rax + 648]\n"
    "    mov [rip + StubHarnessAvx], rcx\n"
    "    test rcx, rcx\n"
    "    jz 1f\n"
    VEC16(VEC_LOAD)
    "    jmp 2f\n"
    "1:\n"
    VEC16(VEC_LOAD_X)
    "2:  mov [rip + StubHarnessRsp], rsp\n"
    LOAD_REGISTERS_BUT_RSP_FROM_RAX
    "    push qword ptr [rax + 640]\n"
    "    popfq\n"
    "    mov rax, [rax]\n"
    "    jmp qword ptr [rip + StubHarnessEntry]\n"
    ".globl StubResume\n"
    "StubResume:\n"
    "    pushfq\n"
    "    push rax\n"
    "    mov rax, [rip + StubHarnessOut]\n"
    "    pop qword ptr [rax]\n"
    "    pop qword ptr [rax + 640]\n"
    STORE_REGISTERS_AT_RAX
    "    cld\n"
    "    cmp qword ptr [rip + StubHarnessAvx], 0\n"
    "    je 3f\n"
    VEC16(VEC_STORE)
    "    vzeroupper\n"
    "    jmp 4f\n"
    "3:\n"
    VEC16(VEC_STORE_X)
    "4:  mov rsp, [rip + StubHarnessRsp]\n"
    "    pop r15\n"
    "    pop r14\n"
    "    pop r13\n"
    "    pop r12\n"
    "    pop rbp\n"
    "    pop rbx\n"
    "    ret\n"
    ".att_syntax prefix\n");

TEST(RoutineSiteStubs, WriteOneRecordAndGiveBackEveryRegisterOnBothClockPaths)
{
    PrepareRoutineStubs();
    RoutineEnterResume = RoutineLeaveResume = reinterpret_cast<void*>(StubResume);
    const bool avx = __builtin_cpu_supports("avx");
    const uint32_t context[4] = {0x5151, 0, 0, 0};  // the interpreter's block: the thread id first
    const bool tscBefore = StreamUsesTsc;
    struct Case
    {
        void (*stub)();
        StreamEvent kind;
        bool        tsc;
        bool        df;
    };
    const Case cases[] = {
        {RoutineEnterStub, StreamEvent::RoutineEnter, true, false},
        {RoutineLeaveStub, StreamEvent::RoutineLeave, true, true},
        {RoutineEnterStub, StreamEvent::RoutineEnter, false, true},
        {RoutineLeaveStub, StreamEvent::RoutineLeave, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.kind == StreamEvent::RoutineEnter ? "enter" : "leave")
                                        << (c.tsc ? ", TSC" : ", performance counter") << (c.df ? ", DF set" : ""));
        Registers in{};
        for (int i = 0; i < 16; i++)
            in.gpr[i] = 0x0101010101010101ull * uint64_t(i + 1) ^ 0x8000'0000'F0F0'0000ull;
        in.gpr[6] = 0x7777'0000'0000'1000;  // rsi: the code's base (the upper half is not the key's)
        in.gpr[7] = 0x1234'0000'0000'1045;  // rdi: past an ENTER at 0x40
        in.gpr[15] = reinterpret_cast<uint64_t>(context);
        for (int i = 0; i < 16; i++)
            for (int j = 0; j < 32; j++)
                in.vec[i][j] = uint8_t(i * 32 + j + 1);
        in.flags = 0x202 | (c.df ? 0x400 : 0) | 0x85;  // IF, DF, and some status flags (SF, PF, CF)
        in.avx = avx;
        Registers out{};

        StreamUsesTsc = c.tsc;
        RingCursor cursor{RoutineStream.head.load(), 0};
        const uint64_t before = StreamNow();
        RunStub(reinterpret_cast<void*>(c.stub), &in, &out);
        const uint64_t after = StreamNow();

        for (int i = 0; i < 16; i++)
        {
            if (i != 4)
                EXPECT_EQ(out.gpr[i], in.gpr[i]) << "register " << i;
        }
        EXPECT_EQ(out.gpr[4], StubHarnessRsp) << "rsp";
        EXPECT_EQ(std::memcmp(out.vec, in.vec, avx ? sizeof(in.vec) : 0), 0) << "the ymm registers";
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(std::memcmp(out.vec[i], in.vec[i], 16), 0) << "xmm" << i;
        EXPECT_EQ(out.flags & 0x400, in.flags & 0x400) << "DF";

        StreamRecord records[4];
        ASSERT_EQ(ReadRecords(RoutineStream, cursor, records, 4), 1u);
        EXPECT_EQ(RecordKind(records[0]), c.kind);
        EXPECT_EQ(records[0].threadId, 0x5151u);
        EXPECT_EQ(records[0].value, c.kind == StreamEvent::RoutineEnter ? 0x40u : 0u);
        EXPECT_GE(RecordTime(records[0]), before & StreamTimeMask);
        EXPECT_LE(RecordTime(records[0]), after & StreamTimeMask);
    }
    StreamUsesTsc = tscBefore;
}
