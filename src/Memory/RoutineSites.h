// Routine recording's two handler sites as code: what their first instruction
// is, whether the inline jump can replace the two instructions at each, and
// whether other code branches into the bytes that jump would cover. Portable:
// it decodes with the hook engine's decoder and asks its trampoline builder,
// so the Windows installer (Memory/win32/ScriptRoutineTracer.cpp) and the
// native tests decide alike.
#pragma once

#include <cstdint>
#include <string>

// One handler site read as code.
struct RoutineSiteForm
{
    uint32_t firstLength;  // the first instruction's decoded length; 0 when it does not decode
    uint32_t covered;      // bytes the inline jump replaces (whole instructions), 0 when it cannot go there
};

// Decodes the site's first instruction and builds the trampoline the inline
// jump would need into a scratch slot (nothing at the site is written). The
// jump can go there only when the first instruction is 3 bytes long (the
// handler patterns fix the bytes from site + 3 on as the next instruction)
// and the builder moves the instructions it covers.
RoutineSiteForm ReadRoutineSiteForm(const uint8_t* site);

// Where the breakpoint that re-arms a site's trap goes with breakpoints: the
// first byte behind the site's first instruction, as the decoder measures
// it, and the byte found there, which the breakpoint handler writes back.
// Read when the site is found, before anything of ours is in its bytes.
struct RoutineRearm
{
    uint32_t offset;  // from the site: the first instruction's length; 0 when it does not decode
    uint8_t  found;   // the byte at site + offset
};
RoutineRearm ReadRoutineRearm(const uint8_t* site);

// A stretch of code to search for branches: [begin, end).
struct CodeRange
{
    const uint8_t* begin;
    const uint8_t* end;
};

// The first instruction in range, decoded one after the other from its
// beginning, that is a direct branch (jmp, jcc, call, loop, jrcxz with a
// relative operand) to an address in [holeBegin, holeEnd); null when none.
// A byte that does not decode is stepped over, so that data between
// functions does not end the search. Reads the range and up to 15 bytes past
// its end (the last instruction).
const uint8_t* FindBranchInto(CodeRange range, const uint8_t* holeBegin, const uint8_t* holeEnd);

// Where the interpreter's code lies, for the search for branches into the
// sites: the extents of the functions holding its start and each site (one
// range for chunks they share), as extentOf reads them from the unwind
// entries; when one of the three has none, also a bounded walk of
// InterpreterWalkBytes from the interpreter's start, ending 15 bytes before
// moduleEnd (0: no end known) so that the search's last instruction stays in
// the module. Returns the number of ranges written.
using FunctionExtent = bool (*)(const uint8_t* pc, CodeRange* extent);
inline constexpr uintptr_t InterpreterWalkBytes = 0x10000;
uint32_t InterpreterCode(const uint8_t* runInstr, const uint8_t* enterSite, const uint8_t* leaveSite,
                         FunctionExtent extentOf, uintptr_t moduleEnd, CodeRange (&ranges)[3]);

// The mechanism routine recording uses, and the start-up line saying so.
struct RoutineMechanismChoice
{
    bool        inlineJumps;
    std::string logLine;  // "Routine recording will use ..." or "Routine recording is off ..."
    bool        off = false;  // a site's first instruction does not decode: nothing is recorded by routines
};

// Decides from both sites and the interpreter's code: off when a site's
// first instruction does not decode (no breakpoint could re-arm its trap),
// forced or not; inline jumps when both sites take the jump and no direct
// branch in any of the ranges lands on the bytes a jump covers behind its
// site's first byte (site + 1 to site + covered - 1); breakpoints otherwise,
// or when forced (the environment variable BRACKWATER_ROUTINE_BREAKPOINTS).
RoutineMechanismChoice ChooseRoutineMechanism(const uint8_t* enterSite, const uint8_t* leaveSite,
                                              const CodeRange* ranges, uint32_t rangeCount, bool forced);

// The start-up's line of the choice (tag ScriptRoutineTracer).
void LogRoutineMechanism(const RoutineMechanismChoice& choice);
