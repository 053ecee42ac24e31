// The routine tracer's site stubs: one record per routine event into the event
// stream. See Memory/ScriptRoutineTracer.h ("Site stubs") and
// Memory/EventStream.h.
//
// Entered by a jump in the middle of the interpreter (the site's inline jump,
// through the hook engine's relay), left by a jump through the resume pointer
// to the trampoline that runs the displaced instructions.
//
// Register contract: a stub changes nothing the interpreter sees but the
// status flags. On the time-stamp counter's path it calls nothing: it uses
// rax, rcx and rdx, which it pushes first and pops last, and writes no other
// register, no vector register and not DF. On the performance counter's path
// (no invariant TSC) it calls RoutineStubTime, which saves the flags, every
// general register that a Microsoft x64 callee may change and, with XSAVE (or
// FXSAVE where the processor has no XSAVE), the whole vector and x87 state,
// before calling into C. So the contract holds by construction, whatever the
// C runtime does. (The tile registers, XSAVE components 17 and 18, are left
// out: a program has them only after asking the system, which no code on this
// path does, and restoring them while the system keeps them off faults.)
//
// The status flags are dead at both sites: the displaced first instruction is
// `sub r64, r/m64` (49 2B /r at ENTER and LEAVE alike, whatever its ModR/M
// byte), which writes CF, PF, AF, ZF, SF and OF and reads none of them, and
// the stub runs just before it.
// DF, which `sub` leaves alone, is not written on the TSC path and is saved
// and restored around the call on the other.
//
// Stack and unwinding: the stack pointer at a site is whatever the interpreter
// has (not assumed aligned); the TSC path only pushes. The first instruction
// pushes the site's address (RoutineEnterSite / RoutineLeaveSite, set by the
// placing code) as if the site had called the stub; the rest of the stub is a
// function with unwind information (Windows: .seh_proc ... .seh_endproc) whose
// prologue pushes rax, rcx, rdx. A stack walk or an exception from inside the
// stub, or from RoutineStubTime and what it calls, therefore unwinds through
// the stub to the site and continues with the interpreter's own unwind
// information. Not covered, as the relay and the trampoline are not: the
// stub's first push and its last pops and jump.
#include "Memory/EventStream.h"
#include "Memory/ScriptRoutineTracer.h"

#include <cpuid.h>

extern "C"
{
BRACKWATER_STUB_DATA void* RoutineEnterResume;
BRACKWATER_STUB_DATA void* RoutineLeaveResume;
BRACKWATER_STUB_DATA void* RoutineEnterSite;
BRACKWATER_STUB_DATA void* RoutineLeaveSite;
// Bytes that RoutineStubTime sets aside for XSAVE (a multiple of 64); 0: it
// uses FXSAVE (512 bytes). Set by PrepareRoutineStubs.
BRACKWATER_STUB_DATA uint64_t RoutineStubSaveSize;
}

void PrepareRoutineStubs()
{
    // CPUID 1, ECX bit 27: the system has enabled XSAVE; leaf 0x0D, EBX: the
    // area's size for the state components it has enabled.
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & (1u << 27)))
    {
        RoutineStubSaveSize = 0;
        return;
    }
    __cpuid_count(0x0D, 0, eax, ebx, ecx, edx);
    RoutineStubSaveSize = (uint64_t(ebx) + 63) & ~uint64_t(63);
}

static_assert(uint8_t(StreamEvent::RoutineEnter) == 1 && uint8_t(StreamEvent::RoutineLeave) == 2,
              "the stubs write the kinds as the constants 1 and 2");

// The performance counter's path: the stream's time, called from
// RoutineStubTime with the Microsoft convention on both builds.
extern "C" __attribute__((ms_abi, used)) uint64_t RoutineStubClock() { return StreamNow(); }

#ifdef _WIN32
#define SEH(directive) directive "\n"
#else
#define SEH(directive)
#endif

// One stub: NAME (the entry), the site pointer, the kind, how eax gets the
// value, the resume pointer. Ring fields: records at +0, mask at +8, head at +16.
#define BRACKWATER_ROUTINE_STUB(NAME, SITE, KIND, VALUE, RESUME)                      \
    ".globl " NAME "\n"                                                              \
    ".p2align 4\n"                                                                   \
    NAME ":\n"                                                                       \
    "    push qword ptr [rip + " SITE "]\n" /* the site, as a return address */    \
    NAME "Record:\n"                                                                 \
    SEH(".seh_proc " NAME "Record")                                                  \
    "    push rax\n"                                                                 \
    SEH(".seh_pushreg rax")                                                          \
    "    push rcx\n"                                                                 \
    SEH(".seh_pushreg rcx")                                                          \
    "    push rdx\n"                                                                 \
    SEH(".seh_pushreg rdx")                                                          \
    SEH(".seh_endprologue")                                                          \
    "    cmp byte ptr [rip + StreamUsesTsc], 0\n"                                    \
    "    je 2f\n"                                                                    \
    "    rdtsc\n"                               /* edx:eax, upper halves zero */     \
    "1:  shl rdx, 40\n"                         /* time bits 32-55 at 40-63 */       \
    "    or rdx, " KIND "\n"                                                         \
    "    ror rdx, 8\n"                          /* kind at 56-63, time at 32-55 */   \
    "    or rax, rdx\n"                         /* the stamp */                      \
    "    mov rcx, qword ptr [rip + RoutineStream + 16]\n"                            \
    "    mov rdx, qword ptr [rip + RoutineStream + 8]\n"                             \
    "    and rdx, rcx\n"                                                             \
    "    shl rdx, 4\n"                                                               \
    "    add rdx, qword ptr [rip + RoutineStream]\n"                                 \
    "    mov qword ptr [rdx], rax\n"                                                 \
    "    mov eax, dword ptr [r15]\n"            /* the thread id */                  \
    "    mov dword ptr [rdx + 8], eax\n"                                             \
    VALUE                                                                            \
    "    mov dword ptr [rdx + 12], eax\n"                                            \
    "    inc rcx\n"                             /* after the record (x86-64 keeps */ \
    "    mov qword ptr [rip + RoutineStream + 16], rcx\n" /* stores in order) */     \
    "    pop rdx\n"                                                                  \
    "    pop rcx\n"                                                                  \
    "    pop rax\n"                                                                  \
    "    lea rsp, [rsp + 8]\n"                                                       \
    "    jmp qword ptr [rip + " RESUME "]\n"                                         \
    "2:  call RoutineStubTime\n"                                                     \
    "    jmp 1b\n"                                                                   \
    SEH(".seh_endproc")

asm(".intel_syntax noprefix\n"
    ".text\n"
    BRACKWATER_ROUTINE_STUB("RoutineEnterStub", "RoutineEnterSite", "1",
                            "    mov eax, edi\n"
                            "    sub eax, esi\n"
                            "    sub eax, 5\n",
                            "RoutineEnterResume")
    BRACKWATER_ROUTINE_STUB("RoutineLeaveStub", "RoutineLeaveSite", "2", "    xor eax, eax\n", "RoutineLeaveResume")

    // RoutineStubTime: the stream's time (RoutineStubClock) in edx:eax, upper
    // halves zero, as RDTSC gives it; keeps every other register, the vector
    // state and the flags.
    ".p2align 4\n"
    "RoutineStubTime:\n"
    SEH(".seh_proc RoutineStubTime")
    "    pushfq\n"
    SEH(".seh_stackalloc 8")
    "    push rcx\n"
    SEH(".seh_pushreg rcx")
    "    push r8\n"
    SEH(".seh_pushreg r8")
    "    push r9\n"
    SEH(".seh_pushreg r9")
    "    push r10\n"
    SEH(".seh_pushreg r10")
    "    push r11\n"
    SEH(".seh_pushreg r11")
    "    push rbx\n"
    SEH(".seh_pushreg rbx")
    "    mov rbx, rsp\n"
    SEH(".seh_setframe rbx, 0")
    SEH(".seh_endprologue")
    "    and rsp, -64\n"
    "    mov rcx, qword ptr [rip + RoutineStubSaveSize]\n"
    "    test rcx, rcx\n"
    "    jz 3f\n"
    "    mov rax, rsp\n"
    "    sub rsp, rcx\n"
    "7:  sub rax, 4096\n"  // each page touched from the top: the stack grows
    "    cmp rax, rsp\n"   // through its guard page one page at a time
    "    jb 8f\n"
    "    cmp byte ptr [rax], 0\n"
    "    jmp 7b\n"
    // XSAVE writes only the header bits of the components it saves; XRSTOR
    // refuses a header with any other bit set.
    "8:  mov qword ptr [rsp + 512], 0\n"
    "    mov qword ptr [rsp + 512 + 8], 0\n"
    "    mov qword ptr [rsp + 512 + 16], 0\n"
    "    mov qword ptr [rsp + 512 + 24], 0\n"
    "    mov qword ptr [rsp + 512 + 32], 0\n"
    "    mov qword ptr [rsp + 512 + 40], 0\n"
    "    mov qword ptr [rsp + 512 + 48], 0\n"
    "    mov qword ptr [rsp + 512 + 56], 0\n"
    "    mov eax, 0xFFF9FFFF\n"
    "    mov edx, -1\n"
    "    xsave64 [rsp]\n"
    "    jmp 4f\n"
    "3:  sub rsp, 512\n"
    "    fxsave64 [rsp]\n"
    "4:  cld\n"
    "    sub rsp, 32\n"  // shadow space; rsp stays 16-byte aligned
    "    call RoutineStubClock\n"
    "    add rsp, 32\n"
    "    mov r11, rax\n"
    "    mov rcx, qword ptr [rip + RoutineStubSaveSize]\n"
    "    test rcx, rcx\n"
    "    jz 5f\n"
    "    mov eax, 0xFFF9FFFF\n"
    "    mov edx, -1\n"
    "    xrstor64 [rsp]\n"
    "    jmp 6f\n"
    "5:  fxrstor64 [rsp]\n"
    "6:  mov rdx, r11\n"
    "    shr rdx, 32\n"
    "    mov eax, r11d\n"
    "    mov rsp, rbx\n"
    "    pop rbx\n"
    "    pop r11\n"
    "    pop r10\n"
    "    pop r9\n"
    "    pop r8\n"
    "    pop rcx\n"
    "    popfq\n"
    "    ret\n"
    SEH(".seh_endproc")
    ".att_syntax prefix\n");
