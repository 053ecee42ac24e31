/* The simulated game's script interpreter, rage::scrThread::_RunInstr.
 *
 * uint64_t rage_scrThread__RunInstr(ThreadContext* context, uint64_t* stack,
 *                                   const uint8_t* code, uint64_t codeSize)
 * runs the thread's script from where its last update left it until a WAIT,
 * the end of the script or a fault, saves where it stopped in the context and
 * returns the thread's state (THREAD_STATE_RUNNING or THREAD_STATE_KILLED).
 * The instruction set is in GameLayout.h.
 *
 * Registers while the script runs, as a debugger (or a routine tracer) that
 * stops at the ENTER and LEAVE handlers sees them:
 *   r15  the context; it begins with the thread's id
 *   rsi  the code's first byte
 *   rdi  the instruction being executed; in the ENTER handler, from the trap
 *        on, the byte after the 5-byte ENTER, so that rdi - rsi - 5 is the
 *        entered routine's offset in the code (a routine begins with ENTER)
 *   rbx  first free stack slot      r12  the stack's first slot
 *   r14  the current frame          r13  instructions left in this update
 *   rbp  the end of the code
 *
 * The code lives in its own section, .scrvm, which is writable as well as
 * executable (PE characteristics EXECUTE|READ|WRITE): debugging tools write
 * breakpoint bytes into the handlers while the game runs, without changing
 * the page protection.
 *
 * ENTER and LEAVE begin with the byte sequences that a tracer looks for:
 *   ENTER  49 2B C4 | 48 C1 F8 03 | 48 3B C1     sub rax, r12; sar rax, 3;
 *                                                cmp rax, rcx (stack check)
 *   LEAVE  49 2B C3 | 45 85 C9 | 74 11           sub rax, r11; test r9d, r9d;
 *                                                jz past the result copy
 * Each first instruction is 3 bytes and the next one starts 3 bytes on; the
 * first byte of each (0x49, then 0x48 or 0x45) is where traps are placed.
 *
 * The game's option --site-modrm gives either first instruction another
 * ModR/M byte (another `sub r64, r/m64` of 3 bytes). Init then writes code
 * into the Prep bytes before the site and the Restore bytes after it so that
 * the interpreter computes the same (Game.cpp, "Site forms"); without the
 * option they are multi-byte no-operations.
 */
#include "GameLayout.h"

    .intel_syntax noprefix

    .section .scrvm, "xw"
    .p2align 4
    .globl rage_scrThread__RunInstr
    .globl rage_scrThread__RunInstr_Enter
    .globl rage_scrThread__RunInstr_Leave
    .globl rage_scrThread__RunInstr_EnterPrep, rage_scrThread__RunInstr_EnterRestore
    .globl rage_scrThread__RunInstr_LeavePrep, rage_scrThread__RunInstr_LeaveRestore
    .globl rage_scrThread__RunInstr_Branch
    .seh_proc rage_scrThread__RunInstr
rage_scrThread__RunInstr:
    push rbp
    .seh_pushreg rbp
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    push rdi
    .seh_pushreg rdi
    push r12
    .seh_pushreg r12
    push r13
    .seh_pushreg r13
    push r14
    .seh_pushreg r14
    push r15
    .seh_pushreg r15
    sub rsp, 0x28
    .seh_stackalloc 0x28
    .seh_endprologue
    mov r15, rcx
    mov r12, rdx
    mov rsi, r8
    lea rbp, [r8 + r9]
    mov r13d, dword ptr [r15 + CTX_BUDGET]
    mov eax, dword ptr [r15 + CTX_STATE]
    test eax, eax
    jnz .Lexit                              /* not running: nothing to do */

    /* The thread's registers as its last update left them. */
    mov eax, dword ptr [r15 + CTX_SP]
    lea rbx, [r12 + rax * 8]
    mov eax, dword ptr [r15 + CTX_FRAME]
    lea r14, [r12 + rax * 8]
    mov eax, dword ptr [r15 + CTX_IP]
    lea rdi, [rsi + rax]
    cmp dword ptr [r15 + CTX_WAITING], 0
    je .Ldispatch
    /* Stopped at a WAIT: sleep on, or go on after it. */
    mov eax, dword ptr [r15 + CTX_WAIT_LEFT]
    test eax, eax
    jz 1f
    dec eax
    mov dword ptr [r15 + CTX_WAIT_LEFT], eax
    xor eax, eax                            /* RUNNING, position unchanged */
    jmp .Lexit
1:  mov dword ptr [r15 + CTX_WAITING], 0
    add rdi, OP_WAIT_SIZE

.Ldispatch:
    dec r13d
    jz .Lfault_budget
    cmp rdi, rbp
    jae .Lfault_address
    movzx eax, byte ptr [rdi]
    cmp eax, OPCODE_COUNT
    jae .Lfault_opcode
    lea rcx, [rip + .Lhandlers]
    jmp qword ptr [rcx + rax * 8]

/*---- NOP -------------------------------------------------------------------*/
.Lop_nop:
    inc rdi
    jmp .Ldispatch

/*---- ENTER params:u8 locals:u16 0 ------------------------------------------
 * Checks that the stack holds the caller's frame pointer and the locals, then
 * opens the frame: its first slot is the first argument. */
.Lop_enter:
    inc qword ptr [r15 + CTX_ROUTINE_CALLS] /* the game's own count of routine calls */
    movzx edx, byte ptr [rdi + 1]           /* arguments */
    movzx r8d, word ptr [rdi + 2]           /* locals */
    add rdi, OP_ENTER_SIZE
    mov ecx, dword ptr [r15 + CTX_STACK_SLOTS]
    sub rcx, r8
    sub rcx, 1                              /* most slots in use that leave room */
    mov rax, rbx
rage_scrThread__RunInstr_EnterPrep:         /* --site-modrm: what the site's form needs first */
    .byte 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0   /* 24 bytes of no-operation */
    .byte 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0
    .byte 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0
rage_scrThread__RunInstr_Enter:
    .byte 0x49, 0x2B, 0xC4                  /* sub rax, r12 */
    .byte 0x48, 0xC1, 0xF8, 0x03            /* sar rax, 3      slots in use */
    .byte 0x48, 0x3B, 0xC1                  /* cmp rax, rcx */
rage_scrThread__RunInstr_EnterRestore:      /* --site-modrm: what it changed, put back (flags kept) */
    .byte 0x0F, 0x1F, 0x44, 0, 0            /* 5 bytes of no-operation */
    jg .Lfault_stack_enter
    lea rax, [rdx * 8 + 8]                  /* the arguments and the return address */
    mov rcx, rbx
    sub rcx, rax
    cmp rcx, r12
    jb .Lfault_stack_enter                  /* fewer slots than arguments */
    mov qword ptr [rbx], r14                /* the caller's frame */
    add rbx, 8
    mov r14, rcx
    test r8d, r8d
    jz .Ldispatch
1:  mov qword ptr [rbx], 0
    add rbx, 8
    dec r8d
    jnz 1b
    jmp .Ldispatch

/*---- LEAVE params:u8 results:u8 ----------------------------------------------
 * Moves the results from the top of the stack to the frame's first slots,
 * where the caller finds them in place of its arguments, and returns. The
 * return address below the main routine ends the script. */
.Lop_leave:
    movzx ecx, byte ptr [rdi + 1]           /* arguments */
    movzx r9d, byte ptr [rdi + 2]           /* results */
    mov r8, qword ptr [r14 + rcx * 8]       /* return address */
    mov r10, qword ptr [r14 + rcx * 8 + 8]  /* the caller's frame */
    lea r11, [r9 * 8]
    mov rax, rbx
rage_scrThread__RunInstr_LeavePrep:         /* --site-modrm, as at ENTER */
    .byte 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0
    .byte 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0
    .byte 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0
rage_scrThread__RunInstr_Leave:
    .byte 0x49, 0x2B, 0xC3                  /* sub rax, r11    the first result */
    .byte 0x45, 0x85, 0xC9                  /* test r9d, r9d */
    .byte 0x74, 0x11                        /* jz 2f           no results */
    .byte 0x31, 0xC9                        /* xor ecx, ecx */
    .byte 0x48, 0x8B, 0x14, 0xC8            /* 1: mov rdx, [rax+rcx*8] */
    .byte 0x49, 0x89, 0x14, 0xCE            /* mov [r14+rcx*8], rdx */
    .byte 0xFF, 0xC1                        /* inc ecx */
    .byte 0x44, 0x39, 0xC9                  /* cmp ecx, r9d */
    .byte 0x72, 0xF1                        /* jb 1b */
rage_scrThread__RunInstr_LeaveRestore:      /* 2: (--site-modrm, as at ENTER) */
    .byte 0x0F, 0x1F, 0x44, 0, 0
    lea rbx, [r14 + r9 * 8]
    mov r14, r10
    cmp r8, VM_RETURN_END
    je .Lscript_end
    lea rdi, [rsi + r8]
    jmp .Ldispatch

/*---- CALL target:u32 ---------------------------------------------------------*/
.Lop_call:
    lea rax, [rdi + 5]
    sub rax, rsi
    mov qword ptr [rbx], rax
    add rbx, 8
    mov eax, dword ptr [rdi + 1]
    lea rdi, [rsi + rax]
    jmp .Ldispatch

/*---- JMP target:u32, JZ target:u32 ------------------------------------------*/
.Lop_jmp:
    mov eax, dword ptr [rdi + 1]
    lea rdi, [rsi + rax]
    jmp .Ldispatch
.Lop_jz:
    sub rbx, 8
    cmp qword ptr [rbx], 0
    jne 1f
    mov eax, dword ptr [rdi + 1]
    lea rdi, [rsi + rax]
    jmp .Ldispatch
1:  add rdi, 5
    jmp .Ldispatch

/*---- PUSH value:i32, LOCAL slot:u8, SET_LOCAL slot:u8, DROP ----------------*/
.Lop_push:
    movsxd rax, dword ptr [rdi + 1]
    mov qword ptr [rbx], rax
    add rbx, 8
    add rdi, 5
    jmp .Ldispatch
.Lop_local:
    movzx eax, byte ptr [rdi + 1]
    mov rax, qword ptr [r14 + rax * 8]
    mov qword ptr [rbx], rax
    add rbx, 8
    add rdi, 2
    jmp .Ldispatch
.Lop_set_local:
    sub rbx, 8
    mov rdx, qword ptr [rbx]
    movzx eax, byte ptr [rdi + 1]
    mov qword ptr [r14 + rax * 8], rdx
    add rdi, 2
    jmp .Ldispatch
.Lop_drop:
    sub rbx, 8
    inc rdi
    jmp .Ldispatch

/*---- ADD, SUB, LT: pop b, pop a, push a op b ---------------------------------*/
.Lop_add:
    sub rbx, 8
    mov rax, qword ptr [rbx]
    add qword ptr [rbx - 8], rax
    inc rdi
    jmp .Ldispatch
.Lop_sub:
    sub rbx, 8
    mov rax, qword ptr [rbx]
    sub qword ptr [rbx - 8], rax
    inc rdi
    jmp .Ldispatch
.Lop_lt:
    sub rbx, 8
    mov rax, qword ptr [rbx]
    xor ecx, ecx
    cmp qword ptr [rbx - 8], rax
    setl cl
    mov qword ptr [rbx - 8], rcx
    inc rdi
    jmp .Ldispatch

/*---- REPORT: pop a value for the game to show --------------------------------*/
.Lop_report:
    sub rbx, 8
    mov rax, qword ptr [rbx]
    mov qword ptr [r15 + CTX_REPORT], rax
    inc rdi
    jmp .Ldispatch

/*---- BURN units:u16 ----------------------------------------------------------
 * units * VM_BURN_STEPS_PER_UNIT dependent multiply-add steps: a script's way
 * to cost a known amount of processor time. */
.Lop_burn:
    movzx ecx, word ptr [rdi + 1]
    add rdi, 3
    imul ecx, ecx, VM_BURN_STEPS_PER_UNIT
    test ecx, ecx
    jz .Ldispatch
    mov rax, qword ptr [r15 + CTX_BURN_STATE]
    movabs rdx, 6364136223846793005
    movabs r8, 1442695040888963407
1:  imul rax, rdx
    add rax, r8
    dec ecx
    jnz 1b
    mov qword ptr [r15 + CTX_BURN_STATE], rax
    jmp .Ldispatch

/*---- WAIT updates:u16 --------------------------------------------------------
 * Ends the update; the thread stops at this instruction (CTX_IP is its
 * offset) and sleeps through `updates` further updates before going on. */
.Lop_wait:
    movzx eax, word ptr [rdi + 1]
    mov dword ptr [r15 + CTX_WAIT_LEFT], eax
    mov dword ptr [r15 + CTX_WAITING], 1
    mov eax, THREAD_STATE_RUNNING
    jmp .Lsave

/*---- Ends and faults: the thread is KILLED with a reason -------------------*/
.Lscript_end:
    mov dword ptr [r15 + CTX_EXIT_REASON], EXIT_FINISHED
    jmp .Lkilled
.Lfault_stack_enter:
    sub rdi, OP_ENTER_SIZE
    mov dword ptr [r15 + CTX_EXIT_REASON], EXIT_STACK_OVERFLOW
    jmp .Lkilled
.Lfault_opcode:
    mov dword ptr [r15 + CTX_EXIT_REASON], EXIT_BAD_OPCODE
    jmp .Lkilled
.Lfault_address:
    mov dword ptr [r15 + CTX_EXIT_REASON], EXIT_BAD_ADDRESS
    jmp .Lkilled
.Lfault_budget:
    mov dword ptr [r15 + CTX_EXIT_REASON], EXIT_BUDGET
.Lkilled:
    mov eax, THREAD_STATE_KILLED

/* Keeps where the script stopped: rdi, rbx and r14 as offsets; eax is the
 * state. */
.Lsave:
    mov rcx, rdi
    sub rcx, rsi
    mov dword ptr [r15 + CTX_IP], ecx
    mov rcx, rbx
    sub rcx, r12
    shr rcx, 3
    mov dword ptr [r15 + CTX_SP], ecx
    mov rcx, r14
    sub rcx, r12
    shr rcx, 3
    mov dword ptr [r15 + CTX_FRAME], ecx
    mov dword ptr [r15 + CTX_STATE], eax

.Lexit:
    mov ecx, dword ptr [r15 + CTX_BUDGET]
    sub ecx, r13d
    add qword ptr [r15 + CTX_INSTRUCTIONS], rcx
    add rsp, 0x28
    pop r15
    pop r14
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbx
    pop rbp
    ret

/* A handler that no script reaches, for --branch-into-enter: a jump that the
 * option points at the ENTER site's second instruction (rel32 written at
 * Init; 0, the next instruction, without the option). */
rage_scrThread__RunInstr_Branch:
    .byte 0xE9, 0, 0, 0, 0
    int3
    .seh_endproc
    .globl rage_scrThread__RunInstr_End
rage_scrThread__RunInstr_End:                   /* the interpreter's code ends here */

/* The handlers by opcode. */
    .section .rdata, "dr"
    .p2align 3
.Lhandlers:
    .quad .Lop_nop          /* OP_NOP */
    .quad .Lop_enter        /* OP_ENTER */
    .quad .Lop_leave        /* OP_LEAVE */
    .quad .Lop_call         /* OP_CALL */
    .quad .Lop_jmp          /* OP_JMP */
    .quad .Lop_jz           /* OP_JZ */
    .quad .Lop_push         /* OP_PUSH */
    .quad .Lop_local        /* OP_LOCAL */
    .quad .Lop_set_local    /* OP_SET_LOCAL */
    .quad .Lop_add          /* OP_ADD */
    .quad .Lop_sub          /* OP_SUB */
    .quad .Lop_lt           /* OP_LT */
    .quad .Lop_drop         /* OP_DROP */
    .quad .Lop_wait         /* OP_WAIT */
    .quad .Lop_burn         /* OP_BURN */
    .quad .Lop_report       /* OP_REPORT */
