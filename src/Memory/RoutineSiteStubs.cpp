// The routine tracer's site stubs and the function they call. See
// Memory/ScriptRoutineTracer.h ("Site stubs").
//
// The stubs are entered by a jump in the middle of the interpreter, so they
// keep every register and the flags as the interpreter had them. The stack
// pointer at the site is not known to be aligned: rbx (which the callee
// keeps) holds it while the stack is aligned to 16 bytes for the call.
#include "Memory/ScriptRoutineTracer.h"

// Reached RIP-relative from the stubs: bound inside the module (ELF).
#ifdef _WIN32
#define BRACKWATER_STUB_DATA
#else
#define BRACKWATER_STUB_DATA __attribute__((visibility("hidden")))
#endif
extern "C"
{
BRACKWATER_STUB_DATA void* RoutineEnterResume;
BRACKWATER_STUB_DATA void* RoutineLeaveResume;
}

extern "C" __attribute__((ms_abi, used)) void RoutineSiteEvent(const uint32_t* context, int32_t event, uint32_t value)
{
    DeliverRoutineEvent(*context, event, value);
}

// One stub: NAME, the event kind, how r8d gets the value, the resume pointer.
#define BRACKWATER_ROUTINE_STUB(NAME, KIND, VALUE, RESUME) \
    ".globl " NAME "\n"                                    \
    NAME ":\n"                                             \
    "    pushfq\n"                                         \
    "    push rax\n"                                       \
    "    push rcx\n"                                       \
    "    push rdx\n"                                       \
    "    push r8\n"                                        \
    "    push r9\n"                                        \
    "    push r10\n"                                       \
    "    push r11\n"                                       \
    "    push rbx\n"                                       \
    "    mov rbx, rsp\n"                                   \
    "    and rsp, -16\n"                                   \
    "    sub rsp, 128\n" /* 32 of shadow space, xmm0-xmm5 */ \
    "    movups [rsp + 32], xmm0\n"                        \
    "    movups [rsp + 48], xmm1\n"                        \
    "    movups [rsp + 64], xmm2\n"                        \
    "    movups [rsp + 80], xmm3\n"                        \
    "    movups [rsp + 96], xmm4\n"                        \
    "    movups [rsp + 112], xmm5\n"                       \
    "    cld\n"                                            \
    "    mov rcx, r15\n"                                   \
    "    mov edx, " KIND "\n"                              \
    VALUE                                                  \
    "    call RoutineSiteEvent\n"                          \
    "    movups xmm0, [rsp + 32]\n"                        \
    "    movups xmm1, [rsp + 48]\n"                        \
    "    movups xmm2, [rsp + 64]\n"                        \
    "    movups xmm3, [rsp + 80]\n"                        \
    "    movups xmm4, [rsp + 96]\n"                        \
    "    movups xmm5, [rsp + 112]\n"                       \
    "    mov rsp, rbx\n"                                   \
    "    pop rbx\n"                                        \
    "    pop r11\n"                                        \
    "    pop r10\n"                                        \
    "    pop r9\n"                                         \
    "    pop r8\n"                                         \
    "    pop rdx\n"                                        \
    "    pop rcx\n"                                        \
    "    pop rax\n"                                        \
    "    popfq\n"                                          \
    "    jmp qword ptr [rip + " RESUME "]\n"

asm(".intel_syntax noprefix\n"
    ".text\n"
    ".p2align 4\n"
    BRACKWATER_ROUTINE_STUB("RoutineEnterStub", "1",
                            "    mov r8d, edi\n"
                            "    sub r8d, esi\n"
                            "    sub r8d, 5\n",
                            "RoutineEnterResume")
    ".p2align 4\n"
    BRACKWATER_ROUTINE_STUB("RoutineLeaveStub", "2", "    xor r8d, r8d\n", "RoutineLeaveResume")
    ".att_syntax prefix\n");
