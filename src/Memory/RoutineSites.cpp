// Routine recording's handler sites as code. See RoutineSites.h.
#include "Memory/RoutineSites.h"

#include "hook/Decoder.h"
#include "hook/Trampoline.h"
#include "log/Log.h"

namespace
{
// The handler patterns' first instruction: `sub r64, r/m64` with its ModR/M
// left open; the next instruction begins 3 bytes on.
constexpr uint32_t FirstInstructionLength = 3;

// Where the scratch trampoline's relay would jump: never run.
void NoDetour() {}
}

// The result separates three cases that ChooseRoutineMechanism treats differently: both fields 0
// when the first instruction does not decode, a length with covered 0 when the jump cannot go
// there, and both set when it can.
RoutineSiteForm ReadRoutineSiteForm(const uint8_t* site)
{
    RoutineSiteForm form{};
    DecodedInstruction first;
    const uint32_t length = DecodeInstruction(site, &first);
    if (first.flags & DecodedError)
        return form;
    form.firstLength = length;
    if (length != FirstInstructionLength)
        return form;

    // The builder's own verdict on the bytes the jump covers, into a slot of
    // our own: the covered instructions (a 3-byte first one, the second fixed
    // by the pattern) have no RIP-relative operand, so where the slot lies
    // does not change the verdict.
    alignas(16) uint8_t slot[64];
    TrampolineJob job{};
    job.target = const_cast<uint8_t*>(site);
    job.detour = reinterpret_cast<void*>(&NoDetour);
    job.trampoline = slot;
    // The offsets are where the moved pieces began at the site, so with fewer than two there is no
    // covered instruction ahead of the jump back. At ENTER the pieces begin at 0, 3 and 7 (3-byte
    // sub, 4-byte sar), which makes covered 7; at LEAVE, with a 3-byte test second, it is 6.
    if (!BuildTrampoline(&job) || job.usesHotPatchArea || job.offsetCount < 2)
        return form;
    // The last piece is the jump back behind the covered instructions.
    form.covered = job.targetOffsets[job.offsetCount - 1];
    return form;
}

// Unlike the inline jump, this accepts a first instruction of any length, because breakpoints need
// just its end. On a decode error both fields are 0 and the byte behind is not read.
RoutineRearm ReadRoutineRearm(const uint8_t* site)
{
    DecodedInstruction first;
    const uint32_t length = DecodeInstruction(site, &first);
    if (first.flags & DecodedError)
        return {};
    return {length, site[length]};
}

const uint8_t* FindBranchInto(CodeRange range, const uint8_t* holeBegin, const uint8_t* holeEnd)
{
    const uintptr_t from = reinterpret_cast<uintptr_t>(holeBegin);
    const uintptr_t to = reinterpret_cast<uintptr_t>(holeEnd);
    for (const uint8_t* at = range.begin; at < range.end;)
    {
        DecodedInstruction in;
        const uint32_t length = DecodeInstruction(at, &in);
        if (in.flags & DecodedError)
        {
            // After a skipped byte the decoding may be out of step with the real instructions and
            // report a branch that is not there. That costs little: the caller then falls back to
            // breakpoints.
            ++at;
            continue;
        }
        if (in.flags & DecodedRelative)
        {
            int64_t displacement;
            // Bits 2 to 5 of the flags give the operand's width. The casts sign-extend it, which
            // backward branches need: a 2-byte jump with operand 0xFE has displacement -2 and
            // leads back to its own first byte.
            switch ((in.flags >> 2) & 0xF)
            {
            case 1: displacement = int8_t(in.immediate); break;
            case 2: displacement = int16_t(in.immediate); break;
            default: displacement = int32_t(in.immediate); break;
            }
            const uintptr_t destination = reinterpret_cast<uintptr_t>(at) + length + uintptr_t(displacement);
            if (destination >= from && destination < to)
                return at;
        }
        at += length;
    }
    return nullptr;
}

uint32_t InterpreterCode(const uint8_t* runInstr, const uint8_t* enterSite, const uint8_t* leaveSite,
                         FunctionExtent extentOf, uintptr_t moduleEnd, CodeRange (&ranges)[3])
{
    uint32_t count = 0;
    bool unknown = false;
    for (const uint8_t* at : {runInstr, enterSite, leaveSite})
    {
        CodeRange extent;
        if (!extentOf(at, &extent))
        {
            unknown = true;
            continue;
        }
        // Two sites in one function give the same extent; listing it once avoids searching it
        // twice.
        bool listed = false;
        for (uint32_t i = 0; i < count; ++i)
            listed |= ranges[i].begin == extent.begin;
        if (!listed)
            ranges[count++] = extent;
    }
    // Three entries are enough: the walk is added when at least one lookup failed, so at most two
    // extents precede it.
    if (unknown)
    {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(runInstr);
        uintptr_t end = begin + InterpreterWalkBytes;
        if (moduleEnd && end > moduleEnd - 15)
            end = moduleEnd - 15;
        // The clamp can pull end down to begin or below it; such an empty walk is not listed.
        if (end > begin)
            ranges[count++] = {runInstr, reinterpret_cast<const uint8_t*>(end)};
    }
    return count;
}

RoutineMechanismChoice ChooseRoutineMechanism(const uint8_t* enterSite, const uint8_t* leaveSite,
                                              const CodeRange* ranges, uint32_t rangeCount, bool forced)
{
    const auto breakpoints = [](const std::string& why) {
        return RoutineMechanismChoice{false, "Routine recording will use breakpoints (" + why + ")"};
    };
    struct Site
    {
        const char* name;
        const uint8_t* at;
        RoutineSiteForm form;
    };
    const Site sites[] = {{"ENTER", enterSite, ReadRoutineSiteForm(enterSite)},
                          {"LEAVE", leaveSite, ReadRoutineSiteForm(leaveSite)}};
    // This comes before the forced check because breakpoints also need the first instruction's
    // length, to re-arm the trap.
    for (const Site& site : sites)
        if (!site.form.firstLength)
            return {false,
                    std::string("Routine recording is off (the ") + site.name +
                        " handler's first instruction does not decode)",
                    true};
    if (forced)
        return breakpoints("BRACKWATER_ROUTINE_BREAKPOINTS is set");
    for (const Site& site : sites)
    {
        // Tested ahead of covered, which is 0 for a wrong length too, so that the log line names
        // the actual reason.
        if (site.form.firstLength != FirstInstructionLength)
            return breakpoints(std::string("the ") + site.name + " handler's first instruction is not 3 bytes long");
        if (!site.form.covered)
            return breakpoints(std::string("the ") + site.name + " handler's instructions cannot be moved");
    }
    // A branch to the site's first byte is fine, since it meets the whole jump. One byte further
    // it would land inside the jump or the bytes it displaced: with covered 7, site + 1 to site +
    // 6 must be free of targets.
    for (const Site& site : sites)
        for (uint32_t i = 0; i < rangeCount; ++i)
            if (FindBranchInto(ranges[i], site.at + 1, site.at + site.form.covered))
                return breakpoints(std::string("a branch in rage::scrThread::_RunInstr lands inside the ") + site.name +
                                   " handler's first bytes");
    return {true, "Routine recording will use inline jumps"};
}

void LogRoutineMechanism(const RoutineMechanismChoice& choice) { LogLine("ScriptRoutineTracer", choice.logLine); }
