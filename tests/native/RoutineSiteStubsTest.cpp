// The inline jump at a handler site hands the displaced instructions every
// register as the interpreter had it: for every 3-byte form of the sites'
// first instruction (`sub D, S` with any destination, rsp included, and any
// source register or memory operand), the registers after the site are the
// same with the jump, its stub and the trampoline in between as without.
//
// Each site is a copy of the handler's instructions in executable memory,
// followed by an absolute jump to SiteReturn; RunSiteWithRegisters loads all
// sixteen registers (rsp pointing into a stack of the test's own), jumps to
// the site, and SiteReturn stores them all. The jump leads through a thunk
// that counts its passages (without touching the flags) to the real stub.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Memory/ScriptRoutineTracer.h"
#include "hook/Trampoline.h"
#include "support/RegistersAsm.h"

namespace
{
// rax rcx rdx rbx rsp rbp rsi rdi r8 ... r15, in encoding order.
struct Registers
{
    uint64_t r[16];
};
}

extern "C"
{
// Loads `in` into the registers and jumps to `site`; the code there ends in
// a jump to SiteReturn, which stores the registers into `out` and returns to
// the caller. System V: rdi, rsi, rdx.
void RunSiteWithRegisters(const void* site, const Registers* in, Registers* out);
void SiteReturn();
}
asm(".intel_syntax noprefix\n"
    ".data\n"
    ".p2align 3\n"
    "siteHostRsp: .quad 0\n"
    "siteOut: .quad 0\n"
    "siteTarget: .quad 0\n"
    "siteRax: .quad 0\n"
    ".text\n"
    ".globl RunSiteWithRegisters\n"
    "RunSiteWithRegisters:\n"
    "    push rbx\n"
    "    push rbp\n"
    "    push r12\n"
    "    push r13\n"
    "    push r14\n"
    "    push r15\n"
    "    mov [rip + siteHostRsp], rsp\n"
    "    mov [rip + siteOut], rdx\n"
    "    mov [rip + siteTarget], rdi\n"
    "    mov rax, rsi\n"
    LOAD_REGISTERS_BUT_RSP_FROM_RAX
    "    mov rsp, [rax + 32]\n"
    "    mov rax, [rax]\n"
    "    jmp qword ptr [rip + siteTarget]\n"
    ".globl SiteReturn\n"
    "SiteReturn:\n"
    "    mov [rip + siteRax], rax\n"
    "    mov rax, [rip + siteOut]\n"
    STORE_REGISTERS_AT_RAX
    "    mov rcx, [rip + siteRax]\n"
    "    mov [rax], rcx\n"
    "    mov rsp, [rip + siteHostRsp]\n"
    "    pop r15\n"
    "    pop r14\n"
    "    pop r13\n"
    "    pop r12\n"
    "    pop rbp\n"
    "    pop rbx\n"
    "    ret\n"
    ".att_syntax prefix\n");

namespace
{
constexpr int Rsp = 4;

// Executable memory: the sites at 0, the thunk at 0x100, the counter at
// 0x1F8, the trampoline slot at 0x200; the stack the site runs on, of its own.
struct Memory
{
    static constexpr size_t CodeSize = 0x1000, StackSize = 0x10000;
    uint8_t* code = static_cast<uint8_t*>(
        mmap(nullptr, CodeSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    uint8_t* stack = static_cast<uint8_t*>(
        mmap(nullptr, StackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ~Memory()
    {
        munmap(code, CodeSize);
        munmap(stack, StackSize);
    }
    bool Ok() const { return code != MAP_FAILED && stack != MAP_FAILED; }
    uint64_t& Passages() { return *reinterpret_cast<uint64_t*>(code + 0x1F8); }
};

void PutAbsoluteJump(uint8_t* at, const void* to)
{
    const uint8_t head[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(at, head, 6);
    const uint64_t address = reinterpret_cast<uintptr_t>(to);
    std::memcpy(at + 6, &address, 8);
}

// push rax; mov rax, [counter]; lea rax, [rax + 1]; mov [counter], rax;
// pop rax; jmp stub: counts without changing the flags.
void PutCountingThunk(uint8_t* at, const uint8_t* counter, void (*stub)())
{
    uint8_t* p = at;
    const auto rel = [&](uint8_t* next) { return int32_t(counter - next); };
    *p++ = 0x50;
    const uint8_t load[3] = {0x48, 0x8B, 0x05};
    std::memcpy(p, load, 3);
    int32_t d = rel(p + 7);
    std::memcpy(p + 3, &d, 4);
    p += 7;
    const uint8_t inc[4] = {0x48, 0x8D, 0x40, 0x01};
    std::memcpy(p, inc, 4);
    p += 4;
    const uint8_t store[3] = {0x48, 0x89, 0x05};
    std::memcpy(p, store, 3);
    d = rel(p + 7);
    std::memcpy(p + 3, &d, 4);
    p += 7;
    *p++ = 0x58;
    PutAbsoluteJump(p, reinterpret_cast<void*>(stub));
}

struct SiteCase
{
    const char* name;
    std::vector<uint8_t> bytes;  // the handler's instructions, ModR/M at 2
    void (*stub)();
    void** resume;
};

bool ThreeBytes(uint8_t modrm)
{
    const uint8_t mod = modrm >> 6, rm = modrm & 7;
    return mod == 3 || (mod == 0 && rm != 4 && rm != 5);
}
}

TEST(RoutineSiteStubs, EveryRegisterReachesTheDisplacedInstructionsAsTheInterpreterHadIt)
{
    Memory memory;
    ASSERT_TRUE(memory.Ok());
    // sub D, S; sar rax, 3; cmp rax, rcx    and    sub D, S; test r9d, r9d
    const SiteCase sites[] = {
        {"ENTER", {0x49, 0x2B, 0xC4, 0x48, 0xC1, 0xF8, 0x03, 0x48, 0x3B, 0xC1}, RoutineEnterStub, &RoutineEnterResume},
        {"LEAVE", {0x49, 0x2B, 0xC3, 0x45, 0x85, 0xC9}, RoutineLeaveStub, &RoutineLeaveResume},
    };
    // r15 names the context block (the thread id first), the others hold
    // distinct values; r8 to r15 each point at a distinct quadword, so that a
    // memory operand reads something known. rsp is odd-aligned on the test's
    // stack (the stub aligns it itself).
    alignas(16) uint64_t cells[8];
    Registers in{};
    for (int i = 0; i < 16; ++i)
        in.r[i] = 0x1111111111111111ull * uint64_t(i + 1) + 0x0123;
    for (int i = 0; i < 8; ++i)
    {
        cells[i] = 0x100000001ull * uint64_t(i + 3);
        in.r[8 + i] = reinterpret_cast<uintptr_t>(&cells[i]);
    }
    in.r[Rsp] = reinterpret_cast<uintptr_t>(memory.stack + Memory::StackSize - 0x108);

    for (const SiteCase& site : sites)
        for (int modrm = 0; modrm < 256; ++modrm)
        {
            if (!ThreeBytes(uint8_t(modrm)))
                continue;
            SCOPED_TRACE(std::string(site.name) + " ModR/M " + std::to_string(modrm));
            uint8_t* code = memory.code;
            std::memset(code, 0xCC, 0x100);
            std::memcpy(code, site.bytes.data(), site.bytes.size());
            code[2] = uint8_t(modrm);
            PutAbsoluteJump(code + site.bytes.size(), reinterpret_cast<void*>(&SiteReturn));
            PutCountingThunk(memory.code + 0x100, memory.code + 0x1F8, site.stub);

            Registers plain{}, jumped{};
            RunSiteWithRegisters(code, &in, &plain);

            TrampolineJob job{};
            job.target = code;
            job.detour = memory.code + 0x100;
            job.trampoline = memory.code + 0x200;
            ASSERT_TRUE(BuildTrampoline(&job));
            *site.resume = job.trampoline;
            const int32_t displacement = int32_t(static_cast<uint8_t*>(job.relay) - (code + 5));
            code[0] = 0xE9;
            std::memcpy(code + 1, &displacement, 4);
            memory.Passages() = 0;
            RunSiteWithRegisters(code, &in, &jumped);

            EXPECT_EQ(memory.Passages(), 1u) << "through the stub once";
            for (int r = 0; r < 16; ++r)
                EXPECT_EQ(jumped.r[r], plain.r[r]) << "register " << r;
            // The site's own work: D less S (or the quadword S points at).
            const int d = (modrm >> 3) & 7, s = 8 + (modrm & 7);
            const uint64_t subtrahend = (modrm >> 6) == 3 ? in.r[s] : cells[s - 8];
            uint64_t expected = in.r[d] - subtrahend;
            if (site.stub == RoutineEnterStub && d == 0)
                expected = uint64_t(int64_t(expected) >> 3);
            EXPECT_EQ(plain.r[d], expected);
        }
}
