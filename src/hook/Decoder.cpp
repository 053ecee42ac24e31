// The x86-64 instruction-length decoder: DecodeInstruction.
//
// Sections:
//   [SECTION] Attribute bytes and table records
//   [SECTION] Opcode maps as written (attribute and mandatory-prefix grids, laid out like the Intel maps)
//   [SECTION] Rule lists (groups, escapes, LOCK, operand forms, register numbers, prefix bytes)
//   [SECTION] The constant block (built from the sections above at compile time)
//   [SECTION] Readers and DecodeInstruction
//
// All opcode knowledge is data: the readers at the end of the file walk the
// block in the same way for every opcode, so supporting another opcode changes
// a table entry, not the code. The contents follow the Intel opcode maps for
// 64-bit mode (Intel SDM volume 2, appendix A) for the legacy encoding.
// Instructions that only exist on other vendors' processors and undocumented
// aliases are rejected, and the VEX, EVEX and XOP escapes (C4, C5, 62, 8F
// with reg != 0) are invalid opcodes: the trampoline builder then refuses the
// target rather than copy bytes it has not fully understood.
#include "hook/Decoder.h"

#include <cstddef>
#include <iterator>

namespace {

// =============================================================================
// [SECTION] Attribute bytes and table records
// =============================================================================

// An attribute byte describes what follows an opcode byte. Bits:
constexpr uint8_t Modrm = 0x01;       // a ModR/M byte (and SIB and displacement as it says)
constexpr uint8_t Imm8 = 0x02;        // an 8-bit immediate
constexpr uint8_t Imm16 = 0x04;       // a 16-bit immediate
constexpr uint8_t ImmOperand = 0x08;  // an operand-size immediate: 2 bytes with 66 (and no REX.W), else 4
constexpr uint8_t Rel8 = 0x10;        // an 8-bit relative branch displacement
constexpr uint8_t Rel32 = 0x20;       // a relative branch displacement: 2 bytes with 66 (and no REX.W), else 4
constexpr uint8_t Wide = 0x40;        // with ImmOperand: 8 bytes under REX.W (MOV r64, imm64);
                                       // alone: a memory offset, 8 bytes (4 with 67)
constexpr uint8_t GroupBit = 0x80;       // the low 7 bits index Tables::groups: the ModR/M reg field
                                       // selects the instruction, the group entry gives the attributes
// Two values are not bit sets:
constexpr uint8_t InvalidOpcode = 0xFF;       // undefined, or invalid in 64-bit mode
constexpr uint8_t InvalidModrm = 0xFE;  // invalid, but a ModR/M byte belongs to it (0F 24, 0F 26)

// The opcode maps: one-byte opcodes, and those after the escapes 0F, 0F 38, 0F 3A.
enum OpcodeMap : uint8_t
{
    MapOneByte,
    Map0F,
    Map0F38,
    Map0F3A,
    MapCount
};

// Mandatory-prefix classes, as bits of a set. An instruction's class is F3 or
// F2 when one of them is present (the last one wins), else 66 when present,
// else none: F2 and F3 take precedence over 66, which then only sets the
// operand size.
constexpr uint8_t PrefixNone = 0x1;
constexpr uint8_t Prefix66 = 0x2;
constexpr uint8_t PrefixF3 = 0x4;
constexpr uint8_t PrefixF2 = 0x8;
constexpr uint8_t PrefixAny = 0xF;

// A group: opcodes whose ModR/M reg field selects the instruction.
struct GroupEntry
{
    uint8_t attributes;   // attributes of every member (Modrm always set)
    uint8_t invalidRegs;  // bit r set: reg value r is an invalid opcode
};

// A group member whose attributes differ from its group's.
struct GroupMember
{
    uint8_t group;       // index in Tables::groups
    uint8_t regs;        // bit r set: applies to reg value r
    uint8_t attributes;  // replaces the group's attributes
};

// An escape byte: after it, the next byte is an opcode of another map.
struct Escape
{
    uint8_t map;   // the map in which the byte is an escape
    uint8_t byte;  // the escape byte
    uint8_t next;  // the map of the byte that follows
};

// An opcode that accepts LOCK (with a memory operand, for the reg values given).
struct LockRule
{
    uint8_t map;
    uint8_t opcode;
    uint8_t regs;  // bit r set: lockable with ModR/M reg value r
};

// Operand forms an opcode does not allow, under the mandatory-prefix classes
// given. The first rule that matches map, opcode and class applies.
struct OperandForm
{
    uint8_t map;
    uint8_t opcode;
    uint8_t prefixes;              // mandatory-prefix classes the rule applies to
    uint8_t memoryInvalidRegs;     // bit r set: with reg r a memory operand (mod != 11) is invalid
    uint8_t registerInvalidRms[8]; // per reg value, bit m set: the register form (mod 11) with r/m m is invalid
};

// Registers named by the ModR/M reg field that do not exist (segment, control
// and debug registers). The register number is reg + 8 * REX.R.
struct RegisterNumberRule
{
    uint8_t map;
    uint8_t opcode;
    uint16_t invalidNumbers;  // bit n set: register n does not exist
};

// A legacy prefix byte and where DecodeInstruction keeps it.
enum PrefixSlot : uint8_t
{
    SlotRepeat,
    SlotLock,
    SlotSegment,
    SlotOperandSize,
    SlotAddressSize
};

struct PrefixByte
{
    uint8_t byte;
    uint8_t slot;   // PrefixSlot
    uint32_t flag;  // the DecodedFlag bit it sets
};

// =============================================================================
// [SECTION] Opcode maps as written
// =============================================================================
// One grid per map, sixteen opcodes a row like the Intel tables. Cell names:
namespace cell {
constexpr uint8_t Op = 0;                  // the opcode alone
constexpr uint8_t M = Modrm;              // ModR/M
constexpr uint8_t Ib = Imm8;
constexpr uint8_t Iw = Imm16;
constexpr uint8_t Iz = ImmOperand;
constexpr uint8_t Iv = ImmOperand | Wide;  // 8 bytes with REX.W
constexpr uint8_t Mo = Wide;              // memory offset
constexpr uint8_t Jb = Rel8;
constexpr uint8_t Jz = Rel32;
constexpr uint8_t MIb = Modrm | Imm8;
constexpr uint8_t MIz = Modrm | ImmOperand;
constexpr uint8_t IwIb = Imm16 | Imm8;   // ENTER
constexpr uint8_t xx = InvalidOpcode;           // undefined or invalid in 64-bit mode
constexpr uint8_t Pfx = InvalidOpcode;          // a prefix byte: only reached after REX, where it is invalid
constexpr uint8_t Rex = InvalidOpcode;          // a REX byte right after REX: invalid
constexpr uint8_t Vex = InvalidOpcode;          // VEX, EVEX escapes: not decoded here
constexpr uint8_t Esc = InvalidOpcode;          // an escape (see Escapes); never read as an attribute
constexpr uint8_t XM = InvalidModrm;
}  // namespace cell

// Groups, by their Intel names, in the order of GroupEntries.
enum Group : uint8_t
{
    Group1Ib,     // 80, 83: ADD OR ADC SBB AND SUB XOR CMP  Eb/Ev, Ib
    Group1Iz,     // 81:     the same with Iz
    Group1A,      // 8F:     POP Ev (reg 0); other reg values are the XOP escape
    Group2Ib,     // C0, C1: ROL ROR RCL RCR SHL SHR - SAR  Eb/Ev, Ib
    Group2,       // D0-D3:  the same by 1 or CL
    Group3Ib,     // F6:     TEST Ib (reg 0, 1) NOT NEG MUL IMUL DIV IDIV
    Group3Iz,     // F7:     the same with Iz
    Group4,       // FE:     INC DEC Eb
    Group5,       // FF:     INC DEC CALL CALLF JMP JMPF PUSH Ev
    Group11Ib,    // C6:     MOV Eb, Ib (reg 0), XABORT Ib (C6 F8)
    Group11Iz,    // C7:     MOV Ev, Iz (reg 0), XBEGIN Jz (C7 F8)
    Group6,       // 0F 00:  SLDT STR LLDT LTR VERR VERW
    Group7,       // 0F 01:  descriptor tables, MSW, INVLPG; register forms by r/m
    GroupP,       // 0F 0D:  PREFETCHW (reg 1), PREFETCHWT1 (reg 2)
    Group8,       // 0F BA:  BT BTS BTR BTC Ev, Ib (reg 4-7)
    Group9,       // 0F C7:  CMPXCHG8B/16B, XRSTORS, XSAVEC, XSAVES, VMX, RDRAND, RDSEED, RDPID
    Group12,      // 0F 71:  PSRLW PSRAW PSLLW  N/U, Ib
    Group13,      // 0F 72:  PSRLD PSRAD PSLLD  N/U, Ib
    Group14,      // 0F 73:  PSRLQ PSRLDQ PSLLQ PSLLDQ  N/U, Ib
    Group15,      // 0F AE:  FXSAVE ... CLFLUSH, fences, FS/GS base, CET, WAITPKG
    GroupCount
};

constexpr uint8_t G(Group group) { return GroupBit | group; }

using namespace cell;

// One-byte opcodes (Intel table A-2), 64-bit mode.
constexpr uint8_t OneByteGrid[256] = {
    //    0           1           2           3           4           5           6           7           8           9           A           B           C           D           E           F
    /*0*/ M,          M,          M,          M,          Ib,         Iz,         xx,         xx,         M,          M,          M,          M,          Ib,         Iz,         xx,         Esc,
    /*1*/ M,          M,          M,          M,          Ib,         Iz,         xx,         xx,         M,          M,          M,          M,          Ib,         Iz,         xx,         xx,
    /*2*/ M,          M,          M,          M,          Ib,         Iz,         Pfx,        xx,         M,          M,          M,          M,          Ib,         Iz,         Pfx,        xx,
    /*3*/ M,          M,          M,          M,          Ib,         Iz,         Pfx,        xx,         M,          M,          M,          M,          Ib,         Iz,         Pfx,        xx,
    /*4*/ Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,        Rex,
    /*5*/ Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,
    /*6*/ xx,         xx,         Vex,        M,          Pfx,        Pfx,        Pfx,        Pfx,        Iz,         MIz,        Ib,         MIb,        Op,         Op,         Op,         Op,
    /*7*/ Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,         Jb,
    /*8*/ G(Group1Ib), G(Group1Iz), xx,     G(Group1Ib), M,        M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          G(Group1A),
    /*9*/ Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,         xx,         Op,         Op,         Op,         Op,         Op,
    /*A*/ Mo,         Mo,         Mo,         Mo,         Op,         Op,         Op,         Op,         Ib,         Iz,         Op,         Op,         Op,         Op,         Op,         Op,
    /*B*/ Ib,         Ib,         Ib,         Ib,         Ib,         Ib,         Ib,         Ib,         Iv,         Iv,         Iv,         Iv,         Iv,         Iv,         Iv,         Iv,
    /*C*/ G(Group2Ib), G(Group2Ib), Iw,     Op,         Vex,        Vex,        G(Group11Ib), G(Group11Iz), IwIb,  Op,         Iw,         Op,         Op,         Ib,         xx,         Op,
    /*D*/ G(Group2), G(Group2), G(Group2), G(Group2), xx,         xx,         xx,         Op,         M,          M,          M,          M,          M,          M,          M,          M,
    /*E*/ Jb,         Jb,         Jb,         Jb,         Ib,         Ib,         Ib,         Ib,         Jz,         Jz,         xx,         Jb,         Op,         Op,         Op,         Op,
    /*F*/ Pfx,        Op,         Pfx,        Pfx,        Op,         Op,         G(Group3Ib), G(Group3Iz), Op,       Op,         Op,         Op,         Op,         Op,         G(Group4), G(Group5),
};

// Two-byte opcodes 0F xx (Intel table A-3), 64-bit mode. 0F 0E and 0F 0F are
// AMD's 3DNow!, 0F 24 and 0F 26 the former test-register moves. 0F 1A and
// 0F 1B (MPX, withdrawn) are not taken: which of their forms are valid
// depends on prefix, bound-register number and addressing together.
constexpr uint8_t TwoByteGrid[256] = {
    //    0           1           2           3           4           5           6           7           8           9           A           B           C           D           E           F
    /*0*/ G(Group6), G(Group7), M,          M,          xx,         Op,         Op,         Op,         Op,         Op,         xx,         Op,         xx,         G(GroupP), xx,         xx,
    /*1*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          xx,         xx,         M,          M,          M,          M,
    /*2*/ M,          M,          M,          M,          XM,         xx,         XM,         xx,         M,          M,          M,          M,          M,          M,          M,          M,
    /*3*/ Op,         Op,         Op,         Op,         Op,         Op,         xx,         Op,         Esc,        xx,         Esc,        xx,         xx,         xx,         xx,         xx,
    /*4*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
    /*5*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
    /*6*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
    /*7*/ MIb,        G(Group12), G(Group13), G(Group14), M,       M,          M,          Op,         M,          M,          xx,         xx,         M,          M,          M,          M,
    /*8*/ Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,         Jz,
    /*9*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
    /*A*/ Op,         Op,         Op,         M,          MIb,        M,          xx,         xx,         Op,         Op,         Op,         M,          MIb,        M,          G(Group15), M,
    /*B*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          G(Group8), M,          M,          M,          M,          M,
    /*C*/ M,          M,          MIb,        M,          MIb,        MIb,        MIb,        G(Group9), Op,         Op,         Op,         Op,         Op,         Op,         Op,         Op,
    /*D*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
    /*E*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
    /*F*/ M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,          M,
};

// Three-byte opcodes 0F 38 xx (Intel table A-4): every one has a ModR/M byte.
constexpr uint8_t Map0F38Grid[256] = {
    //    0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    /*0*/ M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  M,  xx, xx, xx, xx,
    /*1*/ M,  xx, xx, xx, M,  M,  xx, M,  xx, xx, xx, xx, M,  M,  M,  xx,
    /*2*/ M,  M,  M,  M,  M,  M,  xx, xx, M,  M,  M,  M,  xx, xx, xx, xx,
    /*3*/ M,  M,  M,  M,  M,  M,  xx, M,  M,  M,  M,  M,  M,  M,  M,  M,
    /*4*/ M,  M,  xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*5*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*6*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*7*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*8*/ M,  M,  M,  xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*9*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*A*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*B*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*C*/ xx, xx, xx, xx, xx, xx, xx, xx, M,  M,  M,  M,  M,  M,  xx, M,
    /*D*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, M,  M,  M,  M,  M,
    /*E*/ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /*F*/ M,  M,  xx, xx, xx, M,  M,  xx, M,  M,  xx, xx, xx, xx, xx, xx,
};

// Three-byte opcodes 0F 3A xx (Intel table A-5): every one has a ModR/M byte
// and an 8-bit immediate.
constexpr uint8_t Map0F3AGrid[256] = {
    //    0    1    2    3    4    5    6    7    8    9    A    B    C    D    E    F
    /*0*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  MIb, MIb, MIb, MIb, MIb, MIb, MIb, MIb,
    /*1*/ xx,  xx,  xx,  xx,  MIb, MIb, MIb, MIb, xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*2*/ MIb, MIb, MIb, xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*3*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*4*/ MIb, MIb, MIb, xx,  MIb, xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*5*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*6*/ MIb, MIb, MIb, MIb, xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*7*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*8*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*9*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*A*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*B*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*C*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  MIb, xx,  MIb, MIb,
    /*D*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  MIb,
    /*E*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
    /*F*/ xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,  xx,
};

// Mandatory prefixes: for each opcode, the classes under which it is defined
// (the columns of the Intel tables: no prefix, 66, F3, F2). Any other class
// makes it an invalid opcode. "Any" marks opcodes without mandatory prefixes,
// where F2, F3 and 66 keep their ordinary meaning. Invalid opcodes are Any.
namespace pfx {
constexpr uint8_t Any = PrefixAny;
constexpr uint8_t N = PrefixNone;
constexpr uint8_t P = Prefix66;
constexpr uint8_t S = PrefixF3;
constexpr uint8_t D = PrefixF2;
constexpr uint8_t NP = N | P;
constexpr uint8_t NS = N | S;
constexpr uint8_t PD = P | D;
constexpr uint8_t NPS = N | P | S;
constexpr uint8_t NPD = N | P | D;
constexpr uint8_t PSD = P | S | D;
}  // namespace pfx

using namespace pfx;

constexpr uint8_t TwoBytePrefixGrid[256] = {
    //    0    1    2    3    4    5    6    7    8    9    A    B    C    D    E    F
    /*0*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*1*/ Any, Any, Any, NP,  NP,  NP,  NPS, NP,  Any, Any, Any, Any, Any, Any, Any, Any,
    /*2*/ Any, Any, Any, Any, Any, Any, Any, Any, NP,  NP,  Any, NP,  Any, Any, NP,  NP,
    /*3*/ Any, Any, Any, Any, Any, Any, Any, N,   Any, Any, Any, Any, Any, Any, Any, Any,
    /*4*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*5*/ NP,  Any, NS,  NS,  NP,  NP,  NP,  NP,  Any, Any, Any, NPS, Any, Any, Any, Any,
    /*6*/ NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  P,   P,   NP,  NPS,
    /*7*/ Any, NP,  NP,  NP,  NP,  NP,  NP,  N,   N,   N,   Any, Any, PD,  PD,  NPS, NPS,
    /*8*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*9*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*A*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*B*/ Any, Any, Any, Any, Any, Any, Any, Any, S,   Any, Any, Any, Any, Any, Any, Any,
    /*C*/ Any, Any, Any, N,   NP,  NP,  NP,  Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*D*/ PD,  NP,  NP,  NP,  NP,  NP,  PSD, NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,
    /*E*/ NP,  NP,  NP,  NP,  NP,  NP,  PSD, NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,
    /*F*/ D,   NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  Any,
};

constexpr uint8_t Map0F38PrefixGrid[256] = {
    //    0    1    2    3    4    5    6    7    8    9    A    B    C    D    E    F
    /*0*/ NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  NP,  Any, Any, Any, Any,
    /*1*/ P,   Any, Any, Any, P,   P,   Any, P,   Any, Any, Any, Any, NP,  NP,  NP,  Any,
    /*2*/ P,   P,   P,   P,   P,   P,   Any, Any, P,   P,   P,   P,   Any, Any, Any, Any,
    /*3*/ P,   P,   P,   P,   P,   P,   Any, P,   P,   P,   P,   P,   P,   P,   P,   P,
    /*4*/ P,   P,   Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*5*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*6*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*7*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*8*/ P,   P,   P,   Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*9*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*A*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*B*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*C*/ Any, Any, Any, Any, Any, Any, Any, Any, N,   N,   N,   N,   N,   N,   Any, P,
    /*D*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, P,   P,   P,   P,   P,
    /*E*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*F*/ NPD, NPD, Any, Any, Any, P,   NPS, Any, PSD, N,   Any, Any, Any, Any, Any, Any,
};

constexpr uint8_t Map0F3APrefixGrid[256] = {
    //    0    1    2    3    4    5    6    7    8    9    A    B    C    D    E    F
    /*0*/ Any, Any, Any, Any, Any, Any, Any, Any, P,   P,   P,   P,   P,   P,   P,   NP,
    /*1*/ Any, Any, Any, Any, P,   P,   P,   P,   Any, Any, Any, Any, Any, Any, Any, Any,
    /*2*/ P,   P,   P,   Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*3*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*4*/ P,   P,   P,   Any, P,   Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*5*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*6*/ P,   P,   P,   P,   Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*7*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*8*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*9*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*A*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*B*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*C*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, N,   Any, P,   P,
    /*D*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, P,
    /*E*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
    /*F*/ Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any, Any,
};

// =============================================================================
// [SECTION] Rule lists
// =============================================================================

// Group entries, in Group order. Reg values that the Intel group tables leave
// blank are invalid (the SAL alias /6 of group 2 among them); F6 /1 and F7 /1
// are TEST like /0.
constexpr GroupEntry GroupEntries[GroupCount] = {
    /* Group1Ib  */ {cell::MIb, 0x00},
    /* Group1Iz  */ {cell::MIz, 0x00},
    /* Group1A   */ {cell::M, 0xFE},
    /* Group2Ib  */ {cell::MIb, 0x40},
    /* Group2    */ {cell::M, 0x40},
    /* Group3Ib  */ {cell::M, 0x00},
    /* Group3Iz  */ {cell::M, 0x00},
    /* Group4    */ {cell::M, 0xFC},
    /* Group5    */ {cell::M, 0x80},
    /* Group11Ib */ {cell::MIb, 0x7E},
    /* Group11Iz */ {cell::MIz, 0x7E},
    /* Group6    */ {cell::M, 0xC0},
    /* Group7    */ {cell::M, 0x00},
    /* GroupP    */ {cell::M, 0xF9},
    /* Group8    */ {cell::MIb, 0x0F},
    /* Group9    */ {cell::M, 0x05},
    /* Group12   */ {cell::MIb, 0xAB},
    /* Group13   */ {cell::MIb, 0xAB},
    /* Group14   */ {cell::MIb, 0x33},
    /* Group15   */ {cell::M, 0x00},
};

// Group members with their own attributes.
constexpr GroupMember GroupMembers[] = {
    {Group3Ib, 0x03, cell::MIb},            // F6 /0 /1: TEST Eb, Ib
    {Group3Iz, 0x03, cell::MIz},            // F7 /0 /1: TEST Ev, Iz
    {Group11Iz, 0x80, Modrm | Rel32},     // C7 F8: XBEGIN Jz
};

constexpr Escape Escapes[] = {
    {MapOneByte, 0x0F, Map0F},
    {Map0F, 0x38, Map0F38},
    {Map0F, 0x3A, Map0F3A},
};

// Instructions that accept LOCK (Intel SDM, LOCK): the arithmetic and logic
// instructions with a memory destination, XCHG, the bit-test-and-modify
// instructions, CMPXCHG, CMPXCHG8B/16B and XADD.
constexpr LockRule Lockable[] = {
    {MapOneByte, 0x00, 0xFF}, {MapOneByte, 0x01, 0xFF},  // ADD
    {MapOneByte, 0x08, 0xFF}, {MapOneByte, 0x09, 0xFF},  // OR
    {MapOneByte, 0x10, 0xFF}, {MapOneByte, 0x11, 0xFF},  // ADC
    {MapOneByte, 0x18, 0xFF}, {MapOneByte, 0x19, 0xFF},  // SBB
    {MapOneByte, 0x20, 0xFF}, {MapOneByte, 0x21, 0xFF},  // AND
    {MapOneByte, 0x28, 0xFF}, {MapOneByte, 0x29, 0xFF},  // SUB
    {MapOneByte, 0x30, 0xFF}, {MapOneByte, 0x31, 0xFF},  // XOR
    {MapOneByte, 0x80, 0x7F}, {MapOneByte, 0x81, 0x7F},  // group 1 but CMP
    {MapOneByte, 0x83, 0x7F},
    {MapOneByte, 0x86, 0xFF}, {MapOneByte, 0x87, 0xFF},  // XCHG
    {MapOneByte, 0xF6, 0x0C}, {MapOneByte, 0xF7, 0x0C},  // NOT, NEG
    {MapOneByte, 0xFE, 0x03}, {MapOneByte, 0xFF, 0x03},  // INC, DEC
    {Map0F, 0xAB, 0xFF},                                  // BTS
    {Map0F, 0xB3, 0xFF},                                  // BTR
    {Map0F, 0xBB, 0xFF},                                  // BTC
    {Map0F, 0xBA, 0xE0},                                  // BTS BTR BTC Ib
    {Map0F, 0xB0, 0xFF}, {Map0F, 0xB1, 0xFF},            // CMPXCHG
    {Map0F, 0xC0, 0xFF}, {Map0F, 0xC1, 0xFF},            // XADD
    {Map0F, 0xC7, 0x02},                                  // CMPXCHG8B/16B
};

// Helpers for the common operand-form rules.
constexpr OperandForm MemoryOnly(uint8_t map, uint8_t opcode, uint8_t prefixes, uint8_t regs = 0xFF)
{
    OperandForm form = {map, opcode, prefixes, 0, {}};
    for (int reg = 0; reg < 8; ++reg)
        form.registerInvalidRms[reg] = ((regs >> reg) & 1) ? 0xFF : 0x00;
    return form;
}

constexpr OperandForm RegisterOnly(uint8_t map, uint8_t opcode, uint8_t prefixes, uint8_t regs = 0xFF)
{
    return {map, opcode, prefixes, regs, {}};
}

constexpr uint8_t AllRms = 0xFF;

// Operand forms that are not allowed. x87 (D8-DF): the Intel escape-opcode
// tables; the undocumented aliases (FSTP1, FXCH4, FCOM2, FCOMP3, FCOMP5,
// FFREEP, FXCH7, FSTP8, FSTP9) count as undefined. 0F 01, 0F AE, 0F C7:
// the Intel group tables, per mandatory prefix; other vendors' forms are
// not allowed.
constexpr OperandForm OperandForms[] = {
    MemoryOnly(MapOneByte, 0x8D, pfx::Any),                                 // LEA
    {MapOneByte, 0xC6, pfx::Any, 0x80, {0, 0, 0, 0, 0, 0, 0, 0xFE}},       // XABORT is C6 F8 only
    {MapOneByte, 0xC7, pfx::Any, 0x80, {0, 0, 0, 0, 0, 0, 0, 0xFE}},       // XBEGIN is C7 F8 only
    MemoryOnly(MapOneByte, 0xFF, pfx::Any, 0x28),                           // CALLF, JMPF Mp
    // x87: memory-form regs; register forms per reg (bit m: ST(m) form undefined)
    {MapOneByte, 0xD8, pfx::Any, 0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
    {MapOneByte, 0xD9, pfx::Any, 0x02, {0, 0, 0xFE, 0xFF, 0xCC, 0x80, 0, 0}},  // FNOP; FCHS FABS FTST FXAM; constants
    {MapOneByte, 0xDA, pfx::Any, 0x00, {0, 0, 0, 0, 0xFF, 0xFD, 0xFF, 0xFF}},  // FCMOVcc; FUCOMPP
    {MapOneByte, 0xDB, pfx::Any, 0x50, {0, 0, 0, 0, 0xF3, 0, 0, 0xFF}},        // FCMOVNcc; FNCLEX FNINIT; FUCOMI FCOMI
    {MapOneByte, 0xDC, pfx::Any, 0x00, {0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
    {MapOneByte, 0xDD, pfx::Any, 0x20, {0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}},     // FFREE FST FSTP FUCOM FUCOMP
    {MapOneByte, 0xDE, pfx::Any, 0x00, {0, 0, 0xFF, 0xFD, 0, 0, 0, 0}},        // FCOMPP
    {MapOneByte, 0xDF, pfx::Any, 0x00, {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0xFF}},  // FNSTSW AX; FUCOMIP FCOMIP
    // 0F 01: no memory form for /5 (RSTORSSP, F3, is not taken); register forms by r/m
    {Map0F, 0x01, pfx::N, 0x20, {0xC0, 0x70, 0x0C, AllRms, 0x00, 0x3E, 0x00, 0xFC}},
    {Map0F, 0x01, pfx::PSD, 0x20, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, AllRms}},
    MemoryOnly(Map0F, 0x0D, pfx::Any),                                      // PREFETCHW, PREFETCHWT1
    MemoryOnly(Map0F, 0x12, pfx::P),                                        // MOVLPD
    MemoryOnly(Map0F, 0x13, pfx::NP),                                       // MOVLPS, MOVLPD store
    MemoryOnly(Map0F, 0x16, pfx::P),                                        // MOVHPD
    MemoryOnly(Map0F, 0x17, pfx::NP),                                       // MOVHPS, MOVHPD store
    RegisterOnly(Map0F, 0x20, pfx::Any),                                    // MOV from CR
    RegisterOnly(Map0F, 0x21, pfx::Any),                                    // MOV from DR
    RegisterOnly(Map0F, 0x22, pfx::Any),                                    // MOV to CR
    RegisterOnly(Map0F, 0x23, pfx::Any),                                    // MOV to DR
    MemoryOnly(Map0F, 0x2B, pfx::NP),                                       // MOVNTPS, MOVNTPD
    RegisterOnly(Map0F, 0x50, pfx::NP),                                     // MOVMSKPS, MOVMSKPD
    RegisterOnly(Map0F, 0x71, pfx::NP),                                     // group 12
    RegisterOnly(Map0F, 0x72, pfx::NP),                                     // group 13
    {Map0F, 0x73, pfx::N, 0xFF, {0, 0, 0, AllRms, 0, 0, 0, AllRms}},      // group 14: PSRLDQ, PSLLDQ need 66
    RegisterOnly(Map0F, 0x73, pfx::P),
    // 0F AE: FXSAVE..CLFLUSH, fences | CLWB CLFLUSHOPT, TPAUSE | PTWRITE CLRSSBSY, RD/WR FS/GS BASE,
    // PTWRITE INCSSP UMONITOR | UMWAIT
    {Map0F, 0xAE, pfx::N, 0x00, {AllRms, AllRms, AllRms, AllRms, AllRms, 0, 0, 0}},
    {Map0F, 0xAE, pfx::P, 0x3F, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, 0, AllRms}},
    {Map0F, 0xAE, pfx::S, 0xAF, {0, 0, 0, 0, 0, 0, 0, AllRms}},
    {Map0F, 0xAE, pfx::D, 0xFF, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, 0, AllRms}},
    MemoryOnly(Map0F, 0xB2, pfx::Any),                                      // LSS
    MemoryOnly(Map0F, 0xB4, pfx::Any),                                      // LFS
    MemoryOnly(Map0F, 0xB5, pfx::Any),                                      // LGS
    MemoryOnly(Map0F, 0xC3, pfx::Any),                                      // MOVNTI
    RegisterOnly(Map0F, 0xC5, pfx::Any),                                    // PEXTRW
    // 0F C7: CMPXCHG8B/16B XRSTORS XSAVEC XSAVES VMPTRLD VMPTRST, RDRAND RDSEED | VMCLEAR | VMXON, RDPID | -
    {Map0F, 0xC7, pfx::N, 0x00, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, 0, 0}},
    {Map0F, 0xC7, pfx::P, 0xBD, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, 0, 0}},
    {Map0F, 0xC7, pfx::S, 0xBD, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, 0}},
    {Map0F, 0xC7, pfx::D, 0xFD, {AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, AllRms, AllRms}},
    RegisterOnly(Map0F, 0xD6, pfx::S | pfx::D),                             // MOVQ2DQ, MOVDQ2Q
    RegisterOnly(Map0F, 0xD7, pfx::Any),                                    // PMOVMSKB
    MemoryOnly(Map0F, 0xE7, pfx::Any),                                      // MOVNTQ, MOVNTDQ
    MemoryOnly(Map0F, 0xF0, pfx::Any),                                      // LDDQU
    RegisterOnly(Map0F, 0xF7, pfx::Any),                                    // MASKMOVQ, MASKMOVDQU
    MemoryOnly(Map0F38, 0x2A, pfx::Any),                                    // MOVNTDQA
    MemoryOnly(Map0F38, 0x80, pfx::Any),                                    // INVEPT
    MemoryOnly(Map0F38, 0x81, pfx::Any),                                    // INVVPID
    MemoryOnly(Map0F38, 0x82, pfx::Any),                                    // INVPCID
    MemoryOnly(Map0F38, 0xF0, pfx::NP),                                     // MOVBE (F2: CRC32)
    MemoryOnly(Map0F38, 0xF1, pfx::NP),
    MemoryOnly(Map0F38, 0xF5, pfx::Any),                                    // WRUSS
    MemoryOnly(Map0F38, 0xF6, pfx::N),                                      // WRSS (66 ADCX, F3 ADOX)
    MemoryOnly(Map0F38, 0xF8, pfx::Any),                                    // MOVDIR64B, ENQCMDS, ENQCMD
    MemoryOnly(Map0F38, 0xF9, pfx::Any),                                    // MOVDIRI
};

// Register numbers that do not exist. Segment registers ignore REX.R, so
// their masks repeat in the upper byte; control registers are CR0, CR2-CR4
// and CR8; debug registers DR0-DR7.
constexpr RegisterNumberRule RegisterNumbers[] = {
    {MapOneByte, 0x8C, 0xC0C0},  // MOV Ev, Sreg: ES CS SS DS FS GS
    {MapOneByte, 0x8E, 0xC2C2},  // MOV Sreg, Ew: not CS either
    {Map0F, 0x20, 0xFEE2},       // MOV from CR
    {Map0F, 0x22, 0xFEE2},       // MOV to CR
    {Map0F, 0x21, 0xFF00},       // MOV from DR
    {Map0F, 0x23, 0xFF00},       // MOV to DR
};

constexpr PrefixByte PrefixBytes[] = {
    {0xF0, SlotLock, DecodedPrefixLock},
    {0xF2, SlotRepeat, DecodedPrefixF2},
    {0xF3, SlotRepeat, DecodedPrefixF3},
    {0x26, SlotSegment, DecodedPrefixSegment},
    {0x2E, SlotSegment, DecodedPrefixSegment},
    {0x36, SlotSegment, DecodedPrefixSegment},
    {0x3E, SlotSegment, DecodedPrefixSegment},
    {0x64, SlotSegment, DecodedPrefixSegment},
    {0x65, SlotSegment, DecodedPrefixSegment},
    {0x66, SlotOperandSize, DecodedPrefix66},
    {0x67, SlotAddressSize, DecodedPrefix67},
};

// =============================================================================
// [SECTION] The constant block
// =============================================================================

// Number of attribute bytes a grid needs once identical runs of four opcodes
// are stored once.
constexpr size_t CompressedRowBytes(const uint8_t (&grid)[256])
{
    size_t distinct = 0;
    for (size_t run = 0; run < 64; ++run)
    {
        bool seen = false;
        for (size_t earlier = 0; earlier < run && !seen; ++earlier)
        {
            bool same = true;
            for (size_t i = 0; i < 4; ++i)
                same = same && grid[earlier * 4 + i] == grid[run * 4 + i];
            seen = same;
        }
        distinct += seen ? 0 : 1;
    }
    return distinct * 4;
}

// Stores a grid's distinct runs at rows[0...] and fills its index.
constexpr void Compress(const uint8_t (&grid)[256], uint8_t* rows, uint8_t (&index)[64])
{
    size_t used = 0;
    for (size_t run = 0; run < 64; ++run)
    {
        size_t offset = used;
        for (size_t at = 0; at < used && offset == used; at += 4)
        {
            bool same = true;
            for (size_t i = 0; i < 4; ++i)
                same = same && rows[at + i] == grid[run * 4 + i];
            if (same)
                offset = at;
        }
        if (offset == used)
        {
            for (size_t i = 0; i < 4; ++i)
                rows[used + i] = grid[run * 4 + i];
            used += 4;
        }
        index[run] = static_cast<uint8_t>(offset);
    }
}

// Invalid mandatory-prefix classes of each opcode, two opcodes a byte (the
// even opcode in the low nibble), from a grid of the valid classes.
struct PrefixNibbles
{
    uint8_t invalid[128];
};

constexpr PrefixNibbles PackPrefixes(const uint8_t (&valid)[256])
{
    PrefixNibbles packed = {};
    for (size_t opcode = 0; opcode < 256; ++opcode)
        packed.invalid[opcode / 2] |= static_cast<uint8_t>((~valid[opcode] & 0xF) << (opcode % 2 * 4));
    return packed;
}

constexpr const uint8_t (*Grids[MapCount])[256] = {&OneByteGrid, &TwoByteGrid, &Map0F38Grid, &Map0F3AGrid};

constexpr size_t TotalRowBytes()
{
    size_t total = 0;
    for (const auto* grid : Grids)
        total += CompressedRowBytes(*grid);
    return total;
}

static_assert(CompressedRowBytes(OneByteGrid) <= 256 && CompressedRowBytes(TwoByteGrid) <= 256 &&
                  CompressedRowBytes(Map0F38Grid) <= 256 && CompressedRowBytes(Map0F3AGrid) <= 256,
              "an index byte must reach every run of its map");

// Everything DecodeInstruction knows about opcodes, in one read-only object.
// The attribute byte of opcode x in map m is at
// attributeRows[rowsStart[m] + index[m][x / 4] + x % 4].
struct Tables
{
    uint8_t index[MapCount][64];               // per map, per four opcodes: offset of their attributes
    uint16_t rowsStart[MapCount];              // where each map's attribute bytes begin in attributeRows
    uint8_t attributeRows[TotalRowBytes()];     // the maps' distinct runs of four attribute bytes
    PrefixNibbles invalidPrefixes[MapCount];   // per map and opcode: mandatory-prefix classes that make it invalid
    GroupEntry groups[GroupCount];
    GroupMember groupMembers[std::size(GroupMembers)];
    Escape escapes[std::size(Escapes)];
    LockRule lockable[std::size(Lockable)];
    OperandForm operandForms[std::size(OperandForms)];
    RegisterNumberRule registerNumbers[std::size(RegisterNumbers)];
    PrefixByte prefixBytes[std::size(PrefixBytes)];
};

template <typename T, size_t N>
constexpr void CopyList(T (&to)[N], const T (&from)[N])
{
    for (size_t i = 0; i < N; ++i)
        to[i] = from[i];
}

constexpr Tables BuildTables()
{
    Tables tables = {};
    size_t used = 0;
    for (size_t map = 0; map < MapCount; ++map)
    {
        tables.rowsStart[map] = static_cast<uint16_t>(used);
        Compress(*Grids[map], tables.attributeRows + used, tables.index[map]);
        used += CompressedRowBytes(*Grids[map]);
    }
    // One-byte opcodes have no mandatory prefixes: their nibbles stay 0.
    tables.invalidPrefixes[Map0F] = PackPrefixes(TwoBytePrefixGrid);
    tables.invalidPrefixes[Map0F38] = PackPrefixes(Map0F38PrefixGrid);
    tables.invalidPrefixes[Map0F3A] = PackPrefixes(Map0F3APrefixGrid);
    CopyList(tables.groups, GroupEntries);
    CopyList(tables.groupMembers, GroupMembers);
    CopyList(tables.escapes, Escapes);
    CopyList(tables.lockable, Lockable);
    CopyList(tables.operandForms, OperandForms);
    CopyList(tables.registerNumbers, RegisterNumbers);
    CopyList(tables.prefixBytes, PrefixBytes);
    return tables;
}

constexpr Tables OpcodeTables = BuildTables();

// =============================================================================
// [SECTION] Readers and DecodeInstruction
// =============================================================================

uint8_t Attributes(uint8_t map, uint8_t opcode)
{
    return OpcodeTables.attributeRows[OpcodeTables.rowsStart[map] + OpcodeTables.index[map][opcode / 4] + opcode % 4];
}

uint8_t InvalidPrefixes(uint8_t map, uint8_t opcode)
{
    return (OpcodeTables.invalidPrefixes[map].invalid[opcode / 2] >> (opcode % 2 * 4)) & 0xF;
}

const PrefixByte* FindPrefix(uint8_t byte)
{
    for (const PrefixByte& prefix : OpcodeTables.prefixBytes)
        if (prefix.byte == byte)
            return &prefix;
    return nullptr;
}

const Escape* FindEscape(uint8_t map, uint8_t byte)
{
    for (const Escape& escape : OpcodeTables.escapes)
        if (escape.map == map && escape.byte == byte)
            return &escape;
    return nullptr;
}

bool IsLockable(uint8_t map, uint8_t opcode, uint8_t reg)
{
    for (const LockRule& rule : OpcodeTables.lockable)
        if (rule.map == map && rule.opcode == opcode)
            return (rule.regs >> reg) & 1;
    return false;
}

bool IsOperandFormInvalid(uint8_t map, uint8_t opcode, uint8_t prefixClass, uint8_t mod, uint8_t reg, uint8_t rm)
{
    for (const OperandForm& form : OpcodeTables.operandForms)
    {
        if (form.map != map || form.opcode != opcode || !(form.prefixes & prefixClass))
            continue;
        if (mod != 3)
            return (form.memoryInvalidRegs >> reg) & 1;
        return (form.registerInvalidRms[reg] >> rm) & 1;
    }
    return false;
}

bool IsRegisterNumberInvalid(uint8_t map, uint8_t opcode, uint8_t number)
{
    for (const RegisterNumberRule& rule : OpcodeTables.registerNumbers)
        if (rule.map == map && rule.opcode == opcode)
            return (rule.invalidNumbers >> number) & 1;
    return false;
}

uint32_t ImmediateFlag(uint32_t size)
{
    return size == 1 ? DecodedImm8 : size == 2 ? DecodedImm16 : size == 4 ? DecodedImm32 : DecodedImm64;
}

// Splits a ModR/M byte into the record; returns the flag to set.
uint32_t ReadModrm(uint8_t modrm, DecodedInstruction* d)
{
    d->modrm = modrm;
    d->modrmMod = modrm >> 6;
    d->modrmReg = (modrm >> 3) & 7;
    d->modrmRm = modrm & 7;
    return DecodedHasModrm;
}

// Reads size bytes little-endian.
uint64_t ReadLittleEndian(const uint8_t* p, uint32_t size)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

}  // namespace

uint32_t DecodeInstruction(const void* code, DecodedInstruction* out)
{
    const uint8_t* const start = static_cast<const uint8_t*>(code);
    const uint8_t* p = start;
    DecodedInstruction d = {};
    uint32_t flags = 0;
    uint8_t* const prefixSlots[] = {&d.repeatPrefix, &d.lockPrefix, &d.segmentPrefix, &d.operandSizePrefix,
                                    &d.addressSizePrefix};

    // Legacy prefixes, at most 16; the last of each kind is kept.
    for (int count = 0; count < 16; ++count)
    {
        const PrefixByte* prefix = FindPrefix(*p);
        if (!prefix)
            break;
        *prefixSlots[prefix->slot] = *p++;
        flags |= prefix->flag;
    }

    // REX. A second REX byte is read as the opcode, which the map marks invalid.
    if ((*p & 0xF0) == 0x40)
    {
        const uint8_t rex = *p++;
        flags |= DecodedPrefixRex;
        d.rexW = (rex >> 3) & 1;
        d.rexR = (rex >> 2) & 1;
        d.rexX = (rex >> 1) & 1;
        d.rexB = rex & 1;
    }

    // Opcode bytes, through the escapes.
    uint8_t* const opcodeSlots[] = {&d.opcode, &d.opcode2, &d.opcode3};
    uint8_t map = MapOneByte;
    uint8_t opcode = *p++;
    d.opcode = opcode;
    for (int depth = 1; const Escape* escape = FindEscape(map, opcode); ++depth)
    {
        map = escape->next;
        opcode = *p++;
        *opcodeSlots[depth] = opcode;
    }

    const uint8_t prefixClass = d.repeatPrefix == 0xF3 ? PrefixF3
                                : d.repeatPrefix == 0xF2 ? PrefixF2
                                : d.operandSizePrefix   ? Prefix66
                                                        : PrefixNone;
    const bool operand16 = d.operandSizePrefix && !d.rexW;
    uint8_t attributes = Attributes(map, opcode);

    if (attributes == InvalidOpcode || attributes == InvalidModrm || (InvalidPrefixes(map, opcode) & prefixClass))
    {
        // Invalid opcode: nothing after the opcode belongs to it, except the
        // ModR/M byte of the former test-register moves.
        flags |= DecodedError | DecodedErrorOpcode;
        if (attributes == InvalidModrm)
            flags |= ReadModrm(*p++, &d);
        attributes = 0;
    }

    if (attributes & (Modrm | GroupBit))
    {
        flags |= ReadModrm(*p++, &d);

        if (attributes & GroupBit)
        {
            const uint8_t group = attributes & 0x7F;
            attributes = OpcodeTables.groups[group].attributes;
            if ((OpcodeTables.groups[group].invalidRegs >> d.modrmReg) & 1)
                flags |= DecodedError | DecodedErrorOpcode;
            for (const GroupMember& member : OpcodeTables.groupMembers)
                if (member.group == group && ((member.regs >> d.modrmReg) & 1))
                    attributes = member.attributes;
        }

        if (d.modrmMod != 3 && d.modrmRm == 4)
        {
            d.sib = *p++;
            d.sibScale = d.sib >> 6;
            d.sibIndex = (d.sib >> 3) & 7;
            d.sibBase = d.sib & 7;
            flags |= DecodedHasSib;
        }
        // mod 00 with r/m 101 is RIP-relative; SIB base 101 with mod 00 has
        // no base register. The address-size prefix does not change these
        // sizes in 64-bit mode.
        uint32_t displacementSize = 0;
        if (d.modrmMod == 1)
            displacementSize = 1;
        else if (d.modrmMod == 2 || (d.modrmMod == 0 && (d.modrmRm == 5 || (d.modrmRm == 4 && d.sibBase == 5))))
            displacementSize = 4;
        if (displacementSize)
        {
            d.displacement = static_cast<uint32_t>(ReadLittleEndian(p, displacementSize));
            p += displacementSize;
            flags |= displacementSize == 1 ? DecodedDisp8 : DecodedDisp32;
        }

        if (IsOperandFormInvalid(map, opcode, prefixClass, d.modrmMod, d.modrmReg, d.modrmRm) ||
            IsRegisterNumberInvalid(map, opcode, static_cast<uint8_t>(d.modrmReg | d.rexR << 3)))
            flags |= DecodedError | DecodedErrorOperand;
    }

    if (d.lockPrefix &&
        !((flags & DecodedHasModrm) && d.modrmMod != 3 && IsLockable(map, opcode, d.modrmReg)))
        flags |= DecodedError | DecodedErrorLock;

    // Immediates, in encoding order, gathered into one value.
    uint32_t immediateBytes = 0;
    const uint32_t sizes[] = {
        (attributes & ImmOperand) ? ((attributes & Wide) && d.rexW ? 8u : operand16 ? 2u : 4u)
        : (attributes & Wide)     ? (d.addressSizePrefix ? 4u : 8u)
                                   : 0u,
        (attributes & Imm16) ? 2u : 0u,
        (attributes & Imm8) ? 1u : 0u,
        (attributes & Rel32) ? (operand16 ? 2u : 4u) : (attributes & Rel8) ? 1u : 0u,
    };
    for (uint32_t piece : sizes)
    {
        if (!piece)
            continue;
        d.immediate |= ReadLittleEndian(p, piece) << (8 * immediateBytes);
        p += piece;
        immediateBytes += piece;
        flags |= ImmediateFlag(piece);
    }
    if (attributes & (Rel32 | Rel8))
        flags |= DecodedRelative;

    uint32_t length = static_cast<uint32_t>(p - start);
    if (length > 15)
    {
        length = 15;
        flags |= DecodedError | DecodedErrorLength;
    }
    d.length = static_cast<uint8_t>(length);
    d.flags = flags;
    *out = d;
    return length;
}
