/* The simulated game's machine code: the functions and globals that a plug-in
 * finds in the game's executable by byte patterns, written here so that their
 * bytes are exactly what those patterns expect. The script interpreter is in
 * ScriptVm.S; the C++ side of the game (Game.cpp, Threads.cpp) calls these and
 * is called back from them.
 *
 * [SECTION] Globals
 * [SECTION] Window: the input-device query and the window procedure
 * [SECTION] Clock: rage::fwTimer::Update and the game's clock step
 * [SECTION] Window handle: grcWindow::GetHandle and the window poll
 * [SECTION] Thread table: the update loop and the reaping of killed threads
 * [SECTION] Stack table: claiming and releasing stack entries
 * [SECTION] rage::scrThread::Update (both forms) and Run
 *
 * Byte-exact sequences are written with .byte and the instruction they encode
 * in a comment; .org pads a region to the exact length that a jump or a
 * displacement offset needs (and fails to assemble if the code outgrew it).
 * Labels named site_* mark the first byte of each pattern; Game.cpp rewrites
 * one byte (or a few) at a site to an equivalent encoding to hide a pattern.
 *
 * Windows x64 calling convention throughout; every function that touches the
 * stack carries unwind information (.seh_*).
 */
#include "GameLayout.h"

    .intel_syntax noprefix

/*-----------------------------------------------------------------------------
 * [SECTION] Globals
 *---------------------------------------------------------------------------*/
    .bss
    .p2align 4
    .globl rage_scrThread_sm_Threads          /* address of the thread pointer array */
rage_scrThread_sm_Threads:          .skip 8
    .globl rage_scrThread_sm_Stacks           /* address of the stack entry array */
rage_scrThread_sm_Stacks:           .skip 8
    .globl rage_scrThread_sm_pActiveThread    /* thread whose script runs, else null */
rage_scrThread_sm_pActiveThread:    .skip 8
    .globl rage_scrThread_sm_pfnUpdate        /* the update of the running game version */
rage_scrThread_sm_pfnUpdate:        .skip 8
    .globl grcWindow_sm_hWnd                  /* the game window */
grcWindow_sm_hWnd:                  .skip 8
    .globl Game_WindowMessageCount            /* messages seen by the window procedure */
Game_WindowMessageCount:            .skip 8
    .globl rage_scrThread_sm_cwThreads        /* u16: slots in the thread array */
rage_scrThread_sm_cwThreads:        .skip 2
    .globl rage_scrThread_sm_cwStacks         /* u16: entries in use in the stack array */
rage_scrThread_sm_cwStacks:         .skip 2
    .globl grcWindow_sm_width
grcWindow_sm_width:                 .skip 4
    .globl grcWindow_sm_height
grcWindow_sm_height:                .skip 4
    .globl rage_fwTimer_sm_bUserPause         /* u8: 1 while the user holds the game paused */
rage_fwTimer_sm_bUserPause:         .skip 1

    .data
    .p2align 2
    .globl rage_fwTimer_sm_fTimeScale
rage_fwTimer_sm_fTimeScale:         .float 1.0
    .globl rage_fwTimer_sm_fMaxStep           /* longest frame the clock accepts */
rage_fwTimer_sm_fMaxStep:           .float 0.1

    .text

/*-----------------------------------------------------------------------------
 * [SECTION] Window
 *
 * bool Game_HasSeveralInputDevices(): Game_InputDeviceCount(1, 0) > 1. The
 * game's window procedure follows it directly, 0x18 bytes on; nothing may
 * separate the two (no alignment padding).
 *---------------------------------------------------------------------------*/
    .p2align 4
    .globl Game_HasSeveralInputDevices
    .globl site_wndproc
    .seh_proc Game_HasSeveralInputDevices
Game_HasSeveralInputDevices:
site_wndproc:
    .byte 0x48, 0x83, 0xEC, 0x28            /* sub rsp, 0x28 */
    .seh_stackalloc 0x28
    .seh_endprologue
    .byte 0x33, 0xD2                        /* xor edx, edx   (device index) */
    .byte 0xB1, 0x01                        /* mov cl, 1      (attached devices only) */
    call Game_InputDeviceCount              /* E8 rel32 */
    .byte 0x83, 0xF8, 0x01                  /* cmp eax, 1 */
    .byte 0x0F, 0x97, 0xC0                  /* seta al */
    .byte 0x48, 0x83, 0xC4, 0x28            /* add rsp, 0x28 */
    .byte 0xC3                              /* ret */
    .seh_endproc

/* LRESULT Game_WndProc(HWND, UINT, WPARAM, LPARAM): the procedure the game
 * registers for its window class. It counts the message and hands it to the
 * C++ handler with the arguments unchanged. Its first instructions (xchg ax,
 * ax; push rbx; sub rsp, 0x20: seven bytes, no relative operand) can be moved
 * by an inline hook. A game built with --unhookable-wndproc has, in place of
 * the two-byte xchg, jrcxz Game_WndProc_Rejoin (Game.cpp writes it), which
 * does the same (taken or not, the push comes next) and which an inline hook
 * cannot move: a count-register jump has no long form. */
    .globl Game_WndProc
    .seh_proc Game_WndProc
Game_WndProc:
    .byte 0x66, 0x90                        /* xchg ax, ax, or jrcxz Game_WndProc_Rejoin */
Game_WndProc_Push:
    push rbx
    .seh_pushreg rbx
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_endprologue
    mov rbx, rcx
    lock inc qword ptr [rip + Game_WindowMessageCount]
    mov rcx, rbx
    call Game_WindowMessage
    add rsp, 0x20
    pop rbx
    ret
    .globl Game_WndProc_Rejoin
Game_WndProc_Rejoin:
    jmp Game_WndProc_Push
    .seh_endproc

/*-----------------------------------------------------------------------------
 * [SECTION] Clock
 *
 * uint32_t rage_fwTimer_Update(float* frameSeconds, float measuredSeconds):
 * clamps and scales the measured frame time and stores it; while the user
 * pause flag is set it stores 0 and returns 1, else returns 0. The flag's
 * RIP-relative displacement sits at byte 0x60 of the function (the operand of
 * the movzx at 0x5D), which is how the flag is found from the call below.
 *---------------------------------------------------------------------------*/
    .p2align 4
    .globl rage_fwTimer_Update
    .seh_proc rage_fwTimer_Update
rage_fwTimer_Update:
    .seh_endprologue
    xorps xmm0, xmm0
    maxss xmm1, xmm0                        /* no negative frames */
    minss xmm1, dword ptr [rip + rage_fwTimer_sm_fMaxStep]
    mulss xmm1, dword ptr [rip + rage_fwTimer_sm_fTimeScale]
    .org rage_fwTimer_Update + 0x5D, 0x90
    movzx eax, byte ptr [rip + rage_fwTimer_sm_bUserPause]   /* 0F B6 05 disp32 */
    test eax, eax
    jz 1f
    xorps xmm1, xmm1                        /* paused: the frame takes no time */
1:  movss dword ptr [rcx], xmm1
    ret
    .seh_endproc

/* void Game_StepClock(GameClock* clock, float measuredSeconds): one step of
 * the game's clock per tick. Counts a frame and keeps its duration unless the
 * timer reports the user pause, in which case the clock stands still. */
    .p2align 4
    .globl Game_StepClock
    .globl site_userpause
    .seh_proc Game_StepClock
Game_StepClock:
    push r14
    .seh_pushreg r14
    sub rsp, 0x50
    .seh_stackalloc 0x50
    .seh_endprologue
    mov r14, rcx
    lea rcx, [rsp + 0x4C]
site_userpause:
    call rage_fwTimer_Update                /* E8 rel32 */
    .byte 0xF3, 0x0F, 0x10, 0x44, 0x24, 0x4C        /* movss xmm0, [rsp+0x4C] */
    .byte 0x66, 0x41, 0xC7, 0x46, 0x18, 0x01, 0x00  /* mov word ptr [r14+0x18], 1 */
    test eax, eax
    jnz 2f
    movss dword ptr [r14 + CLOCK_FRAME_TIME], xmm0
    inc dword ptr [r14 + CLOCK_FRAME_COUNT]
    cvtss2sd xmm0, xmm0
    addsd xmm0, qword ptr [r14 + CLOCK_ELAPSED]
    movsd qword ptr [r14 + CLOCK_ELAPSED], xmm0
    jmp 3f
2:  inc dword ptr [r14 + CLOCK_PAUSED_STEPS]
3:  add rsp, 0x50
    pop r14
    ret
    .seh_endproc

/*-----------------------------------------------------------------------------
 * [SECTION] Window handle
 *
 * HWND grcWindow_GetHandle(uint32_t size[2] or null): the window's size into
 * the array when given, and the handle held in grcWindow_sm_hWnd. The
 * handle's RIP-relative displacement sits at byte 0x7C of the function (the
 * operand of the mov at 0x79).
 *---------------------------------------------------------------------------*/
    .p2align 4
    .globl grcWindow_GetHandle
    .seh_proc grcWindow_GetHandle
grcWindow_GetHandle:
    .seh_endprologue
    test rcx, rcx
    jz 1f
    mov eax, dword ptr [rip + grcWindow_sm_width]
    mov dword ptr [rcx], eax
    mov eax, dword ptr [rip + grcWindow_sm_height]
    mov dword ptr [rcx + 4], eax
1:
    .org grcWindow_GetHandle + 0x79, 0x90
    mov rax, qword ptr [rip + grcWindow_sm_hWnd]            /* 48 8B 05 disp32 */
    ret
    .seh_endproc

/* void Game_PollWindow(WindowPoll* poll, uint32_t messageBase): what the game
 * knows of its window this tick: handle, size, and the id of its private
 * message (messageBase + 0x2F). */
    .p2align 4
    .globl Game_PollWindow
    .globl site_hwnd
    .seh_proc Game_PollWindow
Game_PollWindow:
    push rbx
    .seh_pushreg rbx
    push r14
    .seh_pushreg r14
    sub rsp, 0x28
    .seh_stackalloc 0x28
    .seh_endprologue
    mov rbx, rcx
    mov r14d, edx
    lea rcx, [rbx + POLL_WIDTH]
site_hwnd:
    call grcWindow_GetHandle                /* E8 rel32 */
    .byte 0x45, 0x8D, 0x46, 0x2F            /* lea r8d, [r14+0x2F] */
    mov qword ptr [rbx + POLL_HWND], rax
    mov dword ptr [rbx + POLL_MESSAGE], r8d
    add rsp, 0x28
    pop r14
    pop rbx
    ret
    .seh_endproc

/*-----------------------------------------------------------------------------
 * [SECTION] Thread table
 *
 * void rage_scrThread_UpdateAll(uint32_t value): calls the version's update
 * (through rage_scrThread_sm_pfnUpdate, read at every call) for every slot
 * of the thread array that holds a script, in slot order, with `value` as
 * its second argument. The count is read again before every slot, so threads
 * started during the loop in a later slot run in the same tick. Counts the
 * calls and keeps each result.
 *---------------------------------------------------------------------------*/
    .p2align 4
    .globl rage_scrThread_UpdateAll
    .globl site_threadcount
    .seh_proc rage_scrThread_UpdateAll
rage_scrThread_UpdateAll:
    push rbx
    .seh_pushreg rbx
    push rbp
    .seh_pushreg rbp
    push rsi
    .seh_pushreg rsi
    push rdi
    .seh_pushreg rdi
    push r12
    .seh_pushreg r12
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_endprologue
    mov r12d, ecx
    xor ebp, ebp                            /* slot */
.Lupdate_next_slot:
site_threadcount:
    cmp bp, word ptr [rip + rage_scrThread_sm_cwThreads]    /* 66 3B 2D disp32 */
    .byte 0x8B, 0xF5                        /* mov esi, ebp */
    .byte 0x8B, 0xFD                        /* mov edi, ebp */
    .byte 0x73, 0x46                        /* jae .Lupdate_done */
.Lupdate_body:
    mov rax, qword ptr [rip + rage_scrThread_sm_Threads]
    mov rbx, qword ptr [rax + rsi * 8]
    cmp dword ptr [rbx + THREAD_CONTEXT + CTX_THREAD_ID], 0
    je 1f                                   /* an empty slot */
    inc dword ptr [rbx + THREAD_UPDATE_CALLS]
    mov dword ptr [rbx + THREAD_SLOT], edi
    mov rcx, rbx
    mov edx, r12d
    call qword ptr [rip + rage_scrThread_sm_pfnUpdate]
    mov dword ptr [rbx + THREAD_LAST_RESULT], eax
1:  inc ebp
    jmp .Lupdate_next_slot
    .org .Lupdate_body + 0x46, 0x90
.Lupdate_done:
    add rsp, 0x20
    pop r12
    pop rdi
    pop rsi
    pop rbp
    pop rbx
    ret
    .seh_endproc

/* void rage_scrThread_ReapKilled(): hands every thread whose state is KILLED
 * (ended, failed or killed) to Game_ReapThread, which empties its slot. */
    .p2align 4
    .globl rage_scrThread_ReapKilled
    .globl site_threads
    .seh_proc rage_scrThread_ReapKilled
rage_scrThread_ReapKilled:
    push rbx
    .seh_pushreg rbx
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_endprologue
    xor ebx, ebx
1:  cmp bx, word ptr [rip + rage_scrThread_sm_cwThreads]
    jae 3f
site_threads:
    mov rax, qword ptr [rip + rage_scrThread_sm_Threads]    /* 48 8B 05 disp32 */
    .byte 0x8B, 0xCB                        /* mov ecx, ebx */
    .byte 0x48, 0x8B, 0x0C, 0xC8            /* mov rcx, [rax+rcx*8] */
    .byte 0x83, 0x79, 0x10, 0x02            /* cmp dword ptr [rcx+0x10], 2 (KILLED) */
    jne 2f
    call Game_ReapThread
2:  inc ebx
    jmp 1b
3:  add rsp, 0x20
    pop rbx
    ret
    .seh_endproc

/*-----------------------------------------------------------------------------
 * [SECTION] Stack table
 *
 * StackEntry* rage_scrThread_AllocStack(thread, uint32_t slots,
 * uint32_t defaultSlots): claims the first free entry below the count, or
 * appends one (the count grows), for `thread` with `slots` (0 asks for the
 * script's default). Null when the table is full. The caller gives the entry
 * its memory.
 *---------------------------------------------------------------------------*/
    .p2align 4
    .globl rage_scrThread_AllocStack
    .globl site_stacks
    .globl site_stackcount_old
    .seh_proc rage_scrThread_AllocStack
rage_scrThread_AllocStack:
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    push rdi
    .seh_pushreg rdi
    push r15
    .seh_pushreg r15
    .seh_endprologue
    mov r10, rcx                            /* thread */
    mov r11d, edx                           /* requested slots */
    mov edx, r8d                            /* the script's default */
    mov r15d, 1                             /* index step */
    xor r8d, r8d                            /* index */
    movzx r9d, word ptr [rip + rage_scrThread_sm_cwStacks]
site_stacks:
    mov rbx, qword ptr [rip + rage_scrThread_sm_Stacks]     /* 48 8B 1D disp32 */
    .byte 0x48, 0xC7, 0xC1, 0xFF, 0xFF, 0xFF, 0xFF          /* mov rcx, -1 (no entry) */
.Lalloc_scan:
    .byte 0x4B, 0x8D, 0x3C, 0x40            /* lea rdi, [r8+r8*2] */
    .byte 0x66, 0x45, 0x03, 0xC7            /* add r8w, r15w */
    cmp r8d, r9d
    ja .Lalloc_append                       /* every entry below the count is taken */
    cmp qword ptr [rbx + rdi * 8 + STACK_ENTRY_OWNER], 0
    jne .Lalloc_scan
    lea ecx, [r8 - 1]                       /* a free entry */
    mov edi, r11d
    jmp .Lalloc_claim
.Lalloc_append:
    cmp r9d, STACK_TABLE_CAPACITY
    jae .Lalloc_full
    mov ecx, r9d
    lea esi, [r9 + 1]
    mov edi, r11d
site_stackcount_old:
    mov word ptr [rip + rage_scrThread_sm_cwStacks], si     /* 66 89 35 disp32 */
.Lalloc_claim:
    .byte 0x85, 0xFF                        /* test edi, edi */
    jnz 1f
    mov edi, edx                            /* 0: the script's default */
1:  lea rax, [rcx + rcx * 2]
    lea rax, [rbx + rax * 8]
    mov qword ptr [rax + STACK_ENTRY_OWNER], r10
    mov dword ptr [rax + STACK_ENTRY_SIZE], edi
    mov qword ptr [rax + STACK_ENTRY_SLOTS], 0
    jmp .Lalloc_out
.Lalloc_full:
    xor eax, eax
.Lalloc_out:
    pop r15
    pop rdi
    pop rsi
    pop rbx
    ret
    .seh_endproc

/* void rage_scrThread_ReleaseStack(thread): clears every entry the thread
 * owns, and lowers the count past the trailing entries that are then free. */
    .p2align 4
    .globl rage_scrThread_ReleaseStack
    .globl site_stackcount_new
    .seh_proc rage_scrThread_ReleaseStack
rage_scrThread_ReleaseStack:
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    push rdi
    .seh_pushreg rdi
    push r13
    .seh_pushreg r13
    .seh_endprologue
    mov r13, rcx
    movzx ebx, word ptr [rip + rage_scrThread_sm_cwStacks]  /* the count before */
    mov rsi, qword ptr [rip + rage_scrThread_sm_Stacks]
    mov edi, ebx
.Lrelease_trim:                             /* drop trailing entries free or the thread's */
    test edi, edi
    jz .Lrelease_store
    lea rax, [rdi + rdi * 2]
    mov rax, qword ptr [rsi + rax * 8 - STACK_ENTRY_BYTES + STACK_ENTRY_OWNER]
    test rax, rax
    jz 1f
    cmp rax, r13
    jne .Lrelease_store
1:  dec edi
    jmp .Lrelease_trim
.Lrelease_store:
site_stackcount_new:
    mov word ptr [rip + rage_scrThread_sm_cwStacks], di     /* 66 89 3D disp32 */
    .byte 0x85, 0xDB                        /* test ebx, ebx */
    .byte 0x7E, 0x36                        /* jle .Lrelease_done */
.Lrelease_entries:
    .byte 0x49, 0x8B, 0xFD                  /* mov rdi, r13 */
    xor ecx, ecx
2:  lea rax, [rcx + rcx * 2]
    cmp qword ptr [rsi + rax * 8 + STACK_ENTRY_OWNER], rdi
    jne 3f
    mov qword ptr [rsi + rax * 8 + STACK_ENTRY_OWNER], 0
    mov dword ptr [rsi + rax * 8 + STACK_ENTRY_SIZE], 0
    mov qword ptr [rsi + rax * 8 + STACK_ENTRY_SLOTS], 0
3:  inc ecx
    cmp ecx, ebx
    jb 2b
    .org .Lrelease_entries + 0x36, 0x90
.Lrelease_done:
    pop r13
    pop rdi
    pop rsi
    pop rbx
    ret
    .seh_endproc

/*-----------------------------------------------------------------------------
 * [SECTION] rage::scrThread::Update (both forms) and Run
 *
 * uint32_t Update(thread, uint32_t value): the game's update of one script
 * thread. A thread whose skip flag is set (the kill method sets it) is turned
 * away: the skip is counted and its state returned. Otherwise the run is
 * counted and the thread's Run method (slot 2) runs; its state is returned.
 * `value` is only kept (THREAD_LAST_VALUE), so any value is harmless.
 *
 * Versions up to 82 call rage_scrThread_Update_v1, which tests the flag at
 * 0x146; later versions rage_scrThread_Update_v2, flag at 0x14E. Both are in
 * every build; the game picks one at start-up. Their first instruction
 * (mov [rsp+8], rbx) is 5 bytes with no relative operand.
 *---------------------------------------------------------------------------*/
/* The two forms differ only in where the thread's skip flag lies (the byte
 * the prologue compares with 0); everything else is the same code. */
.macro UPDATE_FORM name, site, skipflag
    .p2align 4
    .globl \name
    .globl \site
    .seh_proc \name
\name:
\site:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x08      /* mov [rsp+8], rbx */
    .seh_savereg rbx, 0x30
    .byte 0x48, 0x89, 0x74, 0x24, 0x10      /* mov [rsp+0x10], rsi */
    .seh_savereg rsi, 0x38
    .byte 0x57                              /* push rdi */
    .seh_pushreg rdi
    .byte 0x48, 0x83, 0xEC, 0x20            /* sub rsp, 0x20 */
    .seh_stackalloc 0x20
    .seh_endprologue
    .byte 0x80, 0xB9, \skipflag, 0x01, 0x00, 0x00, 0x00  /* cmp byte ptr [rcx+0x1xx], 0 */
    .byte 0x8B, 0xFA                        /* mov edi, edx */
    mov rsi, rcx
    jne 1f
    mov edx, edi
    call rage_scrThread_UpdateBody
    jmp 2f
1:  inc dword ptr [rsi + THREAD_UPDATE_SKIPS]
    mov eax, dword ptr [rsi + THREAD_CONTEXT + CTX_STATE]
2:  mov rbx, qword ptr [rsp + 0x30]
    mov rsi, qword ptr [rsp + 0x38]
    add rsp, 0x20
    pop rdi
    ret
    .seh_endproc
.endm

    UPDATE_FORM rage_scrThread_Update_v1, site_update_v1, 0x46  /* skip flag at 0x146 */
    UPDATE_FORM rage_scrThread_Update_v2, site_update_v2, 0x4E  /* skip flag at 0x14E */

/* The part both forms share: counts the run, keeps the value, and tail-calls
 * the thread's Run method with the place for its state. A leaf: no frame. */
    .p2align 4
    .globl rage_scrThread_UpdateBody
rage_scrThread_UpdateBody:
    inc dword ptr [rcx + THREAD_UPDATE_RUNS]
    mov dword ptr [rcx + THREAD_LAST_VALUE], edx
    lea rdx, [rcx + THREAD_RUN_STATE]
    mov rax, qword ptr [rcx + THREAD_METHODS]
    jmp qword ptr [rax + METHOD_RUN * 8]

/* uint32_t rage_scrThread_Run(thread, uint32_t* stateOut): Run of the game's
 * script threads: makes the thread the active one, runs its script through
 * the interpreter from where it stopped, restores the previously active
 * thread and reports the state through stateOut when given. */
    .p2align 4
    .globl rage_scrThread_Run
    .globl site_runinstr
    .seh_proc rage_scrThread_Run
rage_scrThread_Run:
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    push rdi
    .seh_pushreg rdi
    sub rsp, 0x20
    .seh_stackalloc 0x20
    .seh_endprologue
    mov rsi, rcx
    mov rdi, rdx
    mov rbx, qword ptr [rip + rage_scrThread_sm_pActiveThread]
    mov qword ptr [rip + rage_scrThread_sm_pActiveThread], rsi
    lea rcx, [rsi + THREAD_CONTEXT]
    mov rdx, qword ptr [rsi + THREAD_STACK]
    mov rax, qword ptr [rsi + THREAD_PROGRAM]
    mov r8, qword ptr [rax + PROGRAM_CODE]
    mov r9d, dword ptr [rax + PROGRAM_CODE_SIZE]
site_runinstr:
    call rage_scrThread__RunInstr           /* E8 rel32 */
    .byte 0x48, 0x85, 0xFF                  /* test rdi, rdi */
    mov qword ptr [rip + rage_scrThread_sm_pActiveThread], rbx   /* 48 89 1D disp32 */
    jz 1f
    mov dword ptr [rdi], eax
1:  add rsp, 0x20
    pop rdi
    pop rsi
    pop rbx
    ret
    .seh_endproc
