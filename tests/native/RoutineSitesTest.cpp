// Routine recording's handler sites: which forms of the sites' first
// instruction take the inline jump (every ModR/M byte at both sites), and the
// search for branches into the bytes that jump covers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Memory/RoutineSites.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// The handler sites as the patterns fix them, with the ModR/M byte at 2 and
// the code that follows in the game's interpreter.
const Bytes EnterSite = {0x49, 0x2B, 0xC4, 0x48, 0xC1, 0xF8, 0x03, 0x48, 0x3B, 0xC1, 0x7F, 0x40, 0x48, 0x8D, 0x04, 0xD5};
const Bytes LeaveSite = {0x49, 0x2B, 0xC3, 0x45, 0x85, 0xC9, 0x74, 0x11, 0x31, 0xC9, 0x48, 0x8B, 0x14, 0xC8, 0x90, 0x90};

// A stretch of code: a branch at 0, the ENTER site at 64, the LEAVE site at
// 128, padding elsewhere.
struct Interpreter
{
    static constexpr size_t EnterAt = 64, LeaveAt = 128, Size = 192;
    uint8_t code[Size + 16];

    explicit Interpreter(uint8_t enterModrm = 0xC4, uint8_t leaveModrm = 0xC3)
    {
        std::memset(code, 0xCC, sizeof(code));
        std::memcpy(code + EnterAt, EnterSite.data(), EnterSite.size());
        std::memcpy(code + LeaveAt, LeaveSite.data(), LeaveSite.size());
        code[EnterAt + 2] = enterModrm;
        code[LeaveAt + 2] = leaveModrm;
    }
    CodeRange All() const { return {code, code + Size}; }
    RoutineMechanismChoice Choose(bool forced = false) const
    {
        const CodeRange range = All();
        return ChooseRoutineMechanism(code + EnterAt, code + LeaveAt, &range, 1, forced);
    }
};

// What the encoding rules say of `sub r64, r/m64` (REX.W+B) with this ModR/M:
// 3 bytes for a register operand, and for a memory operand without SIB byte
// (r/m 100) or displacement (mod 01, 10; mod 00 with r/m 101 is RIP + disp32).
bool ThreeBytes(uint8_t modrm)
{
    const uint8_t mod = modrm >> 6, rm = modrm & 7;
    return mod == 3 || (mod == 0 && rm != 4 && rm != 5);
}
}

// Every ModR/M byte at each site, the other site as the game has it: the
// three-byte forms go inline, the others fall back to breakpoints, each with
// its line.
TEST(RoutineSites, EveryThreeByteFormAtEitherSiteGoesInline)
{
    int inlineForms = 0;
    for (const char* site : {"ENTER", "LEAVE"})
        for (int modrm = 0; modrm < 256; ++modrm)
        {
            const bool enter = std::string(site) == "ENTER";
            const Interpreter game(enter ? uint8_t(modrm) : 0xC4, enter ? 0xC3 : uint8_t(modrm));
            const RoutineSiteForm form = ReadRoutineSiteForm(game.code + (enter ? Interpreter::EnterAt : Interpreter::LeaveAt));
            const RoutineMechanismChoice choice = game.Choose();
            SCOPED_TRACE(std::string(site) + " ModR/M " + std::to_string(modrm));
            if (ThreeBytes(uint8_t(modrm)))
            {
                EXPECT_EQ(form.firstLength, 3u);
                EXPECT_EQ(form.covered, enter ? 7u : 6u);
                EXPECT_TRUE(choice.inlineJumps);
                EXPECT_EQ(choice.logLine, "Routine recording will use inline jumps");
                inlineForms += enter;
            }
            else
            {
                EXPECT_NE(form.firstLength, 3u);
                EXPECT_EQ(form.covered, 0u);
                EXPECT_FALSE(choice.inlineJumps);
                EXPECT_EQ(choice.logLine, std::string("Routine recording will use breakpoints (the ") + site +
                                              " handler's first instruction is not 3 bytes long)");
            }
        }
    // 64 register forms, 6 memory forms per reg value without SIB or RIP.
    EXPECT_EQ(inlineForms, 64 + 8 * 6);
}

// With breakpoints the re-arm breakpoint goes behind the first instruction,
// wherever a SIB byte or a displacement ends it, and puts back the byte found
// there: never a byte inside the first instruction.
TEST(RoutineSites, TheRearmPointIsBehindTheFirstInstructionWithTheByteFoundThere)
{
    struct Case
    {
        const char* form;
        bool enter;
        uint8_t modrm;
        uint32_t offset;
        uint8_t found;
    };
    const Case cases[] = {
        {"sub rsp, r12", true, 0xE4, 3, 0x48},
        {"sub rax, [r8]", true, 0x00, 3, 0x48},
        {"sub rax, [r8 + disp8]", true, 0x40, 4, 0xC1},
        {"sub rax, [r8 + rcx*2]", true, 0x04, 4, 0xC1},
        {"sub rax, [r8 + rcx*2 + disp8]", true, 0x44, 5, 0xF8},
        {"sub rax, [rip + disp32]", true, 0x05, 7, 0x48},
        {"sub rax, [r8 + disp32]", true, 0x80, 7, 0x48},
        {"sub rax, [r8 + rcx*2 + disp32]", true, 0x84, 8, 0x3B},
        {"sub rax, r11", false, 0xC3, 3, 0x45},
        {"sub rax, [r8 + disp8]", false, 0x40, 4, 0x85},
        {"sub rax, [rax*2 + disp32]", false, 0x04, 8, 0x31},
        {"sub rax, [r13 + rax*2 + disp8]", false, 0x44, 5, 0xC9},
        {"sub rax, [r13 + rax*2 + disp32]", false, 0x84, 8, 0x31},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.enter ? "ENTER " : "LEAVE ") + c.form);
        const Interpreter game(c.enter ? c.modrm : 0xC4, c.enter ? 0xC3 : c.modrm);
        const RoutineRearm rearm = ReadRoutineRearm(game.code + (c.enter ? Interpreter::EnterAt : Interpreter::LeaveAt));
        EXPECT_EQ(rearm.offset, c.offset);
        EXPECT_EQ(rearm.found, c.found);
    }
}

// A site whose first instruction does not decode has no re-arm point: routine
// recording is off, also where breakpoints are asked for.
TEST(RoutineSites, AFirstInstructionThatDoesNotDecodeTurnsRoutineRecordingOff)
{
    for (const char* site : {"ENTER", "LEAVE"})
        for (bool forced : {false, true})
        {
            SCOPED_TRACE(std::string(site) + (forced ? " forced" : ""));
            Interpreter game;
            uint8_t* at = game.code + (std::string(site) == "ENTER" ? Interpreter::EnterAt : Interpreter::LeaveAt);
            at[0] = 0x06;  // push es: invalid in 64-bit code
            EXPECT_EQ(ReadRoutineRearm(at).offset, 0u);
            const RoutineMechanismChoice choice = game.Choose(forced);
            EXPECT_TRUE(choice.off);
            EXPECT_FALSE(choice.inlineJumps);
            EXPECT_EQ(choice.logLine,
                      std::string("Routine recording is off (the ") + site + " handler's first instruction does not decode)");
        }
    EXPECT_FALSE(Interpreter().Choose().off);
    EXPECT_FALSE(Interpreter().Choose(true).off);
}

TEST(RoutineSites, ForcedBreakpointsSayWhy)
{
    const RoutineMechanismChoice choice = Interpreter().Choose(true);
    EXPECT_FALSE(choice.inlineJumps);
    EXPECT_EQ(choice.logLine, "Routine recording will use breakpoints (BRACKWATER_ROUTINE_BREAKPOINTS is set)");
}

// A direct branch of each kind to each byte around a site: only those that
// land behind the site's first byte and inside the covered bytes (ENTER 7,
// LEAVE 6) keep the jump out.
TEST(RoutineSites, BranchIntoTheCoveredBytesFallsBackToBreakpoints)
{
    struct Branch
    {
        const char* name;
        Bytes bytes;  // displacement left 0, written below
        uint32_t displacementSize;
    };
    const Branch branches[] = {
        {"jmp rel8", {0xEB, 0}, 1},
        {"jmp rel32", {0xE9, 0, 0, 0, 0}, 4},
        {"jg rel8", {0x7F, 0}, 1},
        {"jne rel32", {0x0F, 0x85, 0, 0, 0, 0}, 4},
        {"call rel32", {0xE8, 0, 0, 0, 0}, 4},
        {"loop rel8", {0xE2, 0}, 1},
    };
    for (const char* site : {"ENTER", "LEAVE"})
    {
        const bool enter = std::string(site) == "ENTER";
        const size_t at = enter ? Interpreter::EnterAt : Interpreter::LeaveAt;
        const int covered = enter ? 7 : 6;
        for (const Branch& branch : branches)
            for (int offset = -1; offset <= covered; ++offset)
            {
                Interpreter game(0xCA, 0xD1);  // sub rcx, r10; sub rdx, r9
                // The branch 40 bytes before the site (rel8 reaches it).
                const size_t from = at - 40;
                std::memcpy(game.code + from, branch.bytes.data(), branch.bytes.size());
                const int32_t displacement = int32_t(at + offset) - int32_t(from + branch.bytes.size());
                std::memcpy(game.code + from + branch.bytes.size() - branch.displacementSize, &displacement,
                            branch.displacementSize);
                SCOPED_TRACE(std::string(site) + " " + branch.name + " to site + " + std::to_string(offset));
                const bool inside = offset >= 1 && offset < covered;
                EXPECT_EQ(FindBranchInto(game.All(), game.code + at + 1, game.code + at + covered) != nullptr, inside);
                const RoutineMechanismChoice choice = game.Choose();
                EXPECT_EQ(choice.inlineJumps, !inside);
                if (inside)
                {
                    EXPECT_EQ(choice.logLine, std::string("Routine recording will use breakpoints (a branch in "
                                                          "rage::scrThread::_RunInstr lands inside the ") +
                                                  site + " handler's first bytes)");
                }
            }
    }
}

// The search decodes instruction after instruction: a byte that does not
// decode is stepped over, and a branch behind it still counts; the range's
// end bounds it.
TEST(RoutineSites, SearchStepsOverUndecodableBytesAndStopsAtTheRangeEnd)
{
    Interpreter game;
    const uint8_t* hole = game.code + Interpreter::EnterAt + 3;
    const uint8_t branch[] = {0x06, 0x06, 0xE9, 0, 0, 0, 0};  // two invalid bytes, then jmp rel32
    std::memcpy(game.code + 8, branch, sizeof(branch));
    const int32_t displacement = int32_t(hole - (game.code + 8 + sizeof(branch)));
    std::memcpy(game.code + 8 + 3, &displacement, 4);
    EXPECT_EQ(FindBranchInto(game.All(), hole, hole + 1), game.code + 10);
    EXPECT_EQ(FindBranchInto({game.code, game.code + 10}, hole, hole + 1), nullptr);
    EXPECT_EQ(FindBranchInto({game.code + 11, game.code + Interpreter::Size}, hole, hole + 1), nullptr);
}

// The code searched: the unwind extents of the interpreter's start and of
// each site, once per function chunk; a bounded walk from the start, cut 15
// bytes before the module's end, when one of them has no entry.
TEST(RoutineSites, InterpreterCodeIsTheUnwindExtentsOrABoundedWalk)
{
    static uint8_t image[0x30000];
    const uint8_t* runInstr = image + 0x1000;
    const uint8_t* enter = image + 0x1400;
    const uint8_t* leave = image + 0x8000;
    struct Case
    {
        const char* name;
        FunctionExtent extentOf;
        uintptr_t moduleEnd;
        std::vector<std::pair<size_t, size_t>> ranges;  // offsets in image
    };
    const Case cases[] = {
        {"one function",
         [](const uint8_t* pc, CodeRange* e) {
             *e = {image + 0x1000, image + 0x9000};
             return pc >= image + 0x1000 && pc < image + 0x9000;
         },
         0, {{0x1000, 0x9000}}},
        {"the LEAVE site in a chunk of its own",
         [](const uint8_t* pc, CodeRange* e) {
             *e = pc < image + 0x2000 ? CodeRange{image + 0x1000, image + 0x2000} : CodeRange{image + 0x7F00, image + 0x8100};
             return true;
         },
         0, {{0x1000, 0x2000}, {0x7F00, 0x8100}}},
        {"no unwind entries",
         [](const uint8_t*, CodeRange*) { return false; }, 0, {{0x1000, 0x11000}}},
        {"no entries, the module ending within the walk",
         [](const uint8_t*, CodeRange*) { return false; }, reinterpret_cast<uintptr_t>(image + 0x9000),
         {{0x1000, 0x9000 - 15}}},
        {"the sites without an entry",
         [](const uint8_t* pc, CodeRange* e) {
             *e = {image + 0x1000, image + 0x1100};
             return pc < image + 0x1100;
         },
         0, {{0x1000, 0x1100}, {0x1000, 0x11000}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CodeRange ranges[3];
        const uint32_t count = InterpreterCode(runInstr, enter, leave, c.extentOf, c.moduleEnd, ranges);
        std::vector<std::pair<size_t, size_t>> got;
        for (uint32_t i = 0; i < count; ++i)
            got.push_back({size_t(ranges[i].begin - image), size_t(ranges[i].end - image)});
        EXPECT_EQ(got, c.ranges);
    }
}
