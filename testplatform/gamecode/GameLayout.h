/* The simulated game's memory layout: the offsets and constants that its
 * assembler code (GameCode.S, ScriptVm.S) and its C++ code share. Plain
 * #defines only, so that both the C preprocessor run on the .S files and the
 * C++ compiler read this one file; GameInternal.h checks the C++ structures
 * against it with static_asserts.
 *
 * [SECTION] Script thread object (rage::scrThread)
 * [SECTION] Script thread context (the block the interpreter keeps in R15)
 * [SECTION] Method table, thread states, exit reasons
 * [SECTION] Stack entries, programs, tables
 * [SECTION] Script instructions
 * [SECTION] Game clock
 * [SECTION] Window poll
 */
#ifndef BRACKWATER_GAMECODE_GAMELAYOUT_H
#define BRACKWATER_GAMECODE_GAMELAYOUT_H

/*-----------------------------------------------------------------------------
 * [SECTION] Script thread object (rage::scrThread)
 *
 * The plug-in reads the method table, threadId (0x08), instructionPointer
 * (0x14) and the name (0xD0 or 0xD4 by game version); rage::scrThread::Update
 * tests the skip flag (0x146 or 0x14E by game version). The game's own
 * bookkeeping lies from 0x150 on, clear of all of these.
 *---------------------------------------------------------------------------*/
#define THREAD_METHODS          0x000  /* 8: method table */
#define THREAD_CONTEXT          0x008  /* the context block, see below */
#define THREAD_NAME_OLD         0x0D0  /* 64: name, game versions below 77 */
#define THREAD_NAME_NEW         0x0D4  /* 64: name, game versions 77 and up */
#define THREAD_NAME_CAPACITY    64
#define THREAD_SKIP_OLD         0x146  /* 1: skip flag read by the update of versions up to 82 */
#define THREAD_SKIP_NEW         0x14E  /* 1: skip flag read by the update of versions above 82 */
#define THREAD_PROGRAM          0x150  /* 8: Program* (null for host threads) */
#define THREAD_STACK            0x158  /* 8: the stack's slots (uint64_t*) */
#define THREAD_UPDATE_CALLS     0x160  /* 4: calls of Update by the game's update loop */
#define THREAD_UPDATE_RUNS      0x164  /* 4: updates whose body ran (counted inside Update) */
#define THREAD_UPDATE_SKIPS     0x168  /* 4: updates that the skip flag turned away */
#define THREAD_LAST_VALUE       0x16C  /* 4: Update's second argument in its last run */
#define THREAD_LAST_RESULT      0x170  /* 4: what the update loop got back from Update */
#define THREAD_SLOT             0x174  /* 4: index in the thread table at the last update */
#define THREAD_RUN_STATE        0x178  /* 4: the state that Run reported */
#define THREAD_HOST_RUN         0x180  /* 8: host threads: the host's callback */
#define THREAD_HOST_USER        0x188  /* 8: host threads: its argument */
#define THREAD_SIZE             0x1A0

/*-----------------------------------------------------------------------------
 * [SECTION] Script thread context (at THREAD_CONTEXT; R15 in _RunInstr)
 *---------------------------------------------------------------------------*/
#define CTX_THREAD_ID           0x00   /* 4: thread+0x08 */
#define CTX_SCRIPT_HASH         0x04   /* 4 */
#define CTX_STATE               0x08   /* 4: thread+0x10, a THREAD_STATE_ value */
#define CTX_IP                  0x0C   /* 4: thread+0x14, code offset where the script stopped */
#define CTX_FRAME               0x10   /* 4: slot index of the current routine's frame */
#define CTX_SP                  0x14   /* 4: slot index of the first free stack slot */
#define CTX_WAIT_LEFT           0x18   /* 4: updates still to sleep at the WAIT at CTX_IP */
#define CTX_STACK_SLOTS         0x1C   /* 4: stack size in slots */
#define CTX_WAITING             0x20   /* 4: 1 while stopped at a WAIT */
#define CTX_EXIT_REASON         0x24   /* 4: an EXIT_ value once the state is KILLED */
#define CTX_INSTRUCTIONS        0x28   /* 8: instructions executed, all updates */
#define CTX_BURN_STATE          0x30   /* 8: the BURN instruction's arithmetic */
#define CTX_REPORT              0x38   /* 8: last value given to REPORT */
#define CTX_ROUTINE_CALLS       0x40   /* 8: ENTER instructions executed, all updates */
#define CTX_BUDGET              0x48   /* 4: instructions an update may run (VM_INSTRUCTION_BUDGET;
                                          0xFFFFFFFF for stuck_calls) */
#define CTX_SIZE                0x50

/*-----------------------------------------------------------------------------
 * [SECTION] Method table, thread states, exit reasons
 *---------------------------------------------------------------------------*/
#define METHOD_DESTROY          0
#define METHOD_RESET            1
#define METHOD_RUN              2      /* (thread, uint32_t* stateOut) -> state */
#define METHOD_GET_NAME         3
#define METHOD_KILL             4      /* (thread) */
#define METHOD_COUNT            5

#define THREAD_STATE_RUNNING    0
#define THREAD_STATE_IDLE       1      /* an empty slot */
#define THREAD_STATE_KILLED     2      /* ended or killed: reaped at the end of the tick */

#define EXIT_NONE               0
#define EXIT_FINISHED           1      /* the script's main routine returned */
#define EXIT_KILLED             2      /* the kill method */
#define EXIT_STACK_OVERFLOW     3
#define EXIT_BAD_OPCODE         4
#define EXIT_BAD_ADDRESS        5      /* the instruction pointer left the code */
#define EXIT_BUDGET             6      /* too many instructions without a WAIT */

/*-----------------------------------------------------------------------------
 * [SECTION] Stack entries, programs, tables
 *---------------------------------------------------------------------------*/
#define STACK_ENTRY_OWNER       0x00   /* 8: the thread */
#define STACK_ENTRY_SIZE        0x08   /* 4: slots */
#define STACK_ENTRY_SLOTS       0x10   /* 8: the memory (not read by the plug-in) */
#define STACK_ENTRY_BYTES       24

#define PROGRAM_CODE            0x00   /* 8: const uint8_t* */
#define PROGRAM_CODE_SIZE       0x08   /* 4 */

#define THREAD_TABLE_CAPACITY   64
#define STACK_TABLE_CAPACITY    64

/*-----------------------------------------------------------------------------
 * [SECTION] Script instructions: opcode byte, then operands, little-endian.
 * Stack slots are 8 bytes. A routine's frame: its arguments, the return
 * address, the caller's frame, then its locals.
 *---------------------------------------------------------------------------*/
#define OP_NOP                  0      /* 1 */
#define OP_ENTER                1      /* 5: params u8, locals u16, 0 */
#define OP_LEAVE                2      /* 3: params u8, results u8 */
#define OP_CALL                 3      /* 5: target u32 */
#define OP_JMP                  4      /* 5: target u32 */
#define OP_JZ                   5      /* 5: target u32; pops the condition */
#define OP_PUSH                 6      /* 5: value i32 */
#define OP_LOCAL                7      /* 2: frame slot u8; pushes it */
#define OP_SET_LOCAL            8      /* 2: frame slot u8; pops into it */
#define OP_ADD                  9      /* 1 */
#define OP_SUB                  10     /* 1 */
#define OP_LT                   11     /* 1: signed a < b */
#define OP_DROP                 12     /* 1 */
#define OP_WAIT                 13     /* 3: updates u16 to sleep after this one */
#define OP_BURN                 14     /* 3: units u16 of pure computation */
#define OP_REPORT               15     /* 1: pops a value into CTX_REPORT */
#define OPCODE_COUNT            16

#define OP_ENTER_SIZE           5
#define OP_LEAVE_SIZE           3
#define OP_WAIT_SIZE            3

#define VM_RETURN_END           (-1)   /* return address below the main routine */
#define VM_INSTRUCTION_BUDGET   1000000
#define VM_BURN_STEPS_PER_UNIT  1000

/*-----------------------------------------------------------------------------
 * [SECTION] Game clock (rage::fwTimer and the frame it counts)
 *---------------------------------------------------------------------------*/
#define CLOCK_FRAME_COUNT       0x00   /* 4: frames counted while not paused */
#define CLOCK_FRAME_TIME        0x04   /* 4: float seconds of the last counted frame */
#define CLOCK_ELAPSED           0x08   /* 8: double seconds, sum of frame times */
#define CLOCK_PAUSED_STEPS      0x10   /* 4: steps taken while paused */
#define CLOCK_STEPPED           0x18   /* 2: set by each step */
#define CLOCK_SIZE              0x20

/*-----------------------------------------------------------------------------
 * [SECTION] Window poll (Game_PollWindow's result)
 *---------------------------------------------------------------------------*/
#define POLL_HWND               0x00   /* 8 */
#define POLL_MESSAGE            0x08   /* 4: the game's private message id */
#define POLL_WIDTH              0x0C   /* 4 */
#define POLL_HEIGHT             0x10   /* 4 */
#define POLL_SIZE               0x18

#endif
