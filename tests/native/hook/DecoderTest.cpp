// DecodeInstruction on hand-picked instructions: lengths and error classes,
// then the fields the trampoline builder relies on.
#include "hook/Decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs byte sequences through DecodeInstruction and compares the reported length, error bits and
// decoded fields with expected values. The first tests are tables that go through CheckCases,
// which decodes each entry with Decode and compares its length and its exact set of error bits.
// The later tests read single fields of the result, such as displacement, immediate, prefixes and
// the ModR/M and SIB parts. Nearly all go through Decode, which pads the input; the last test
// calls the decoder directly, because it needs one result struct used twice.
constexpr uint32_t ErrorBits = DecodedError | DecodedErrorOpcode | DecodedErrorLength | DecodedErrorLock |
                                DecodedErrorOperand;
// The general DecodedError bit comes together with the bit for the class, so each expected value
// carries both. Two classes at once are written by OR-ing two of these constants, which share the
// general bit.
constexpr uint32_t OpcodeError = DecodedError | DecodedErrorOpcode;
constexpr uint32_t LengthError = DecodedError | DecodedErrorLength;
constexpr uint32_t LockError = DecodedError | DecodedErrorLock;
constexpr uint32_t OperandError = DecodedError | DecodedErrorOperand;

// Decodes bytes followed by filler that no case reaches into.
DecodedInstruction Decode(const std::vector<uint8_t>& bytes)
{
    // The decoder takes only a pointer and no size, so it can't know where a case ends. The 32
    // extra bytes keep its reads inside the vector even when a case is cut short, as with the lone
    // 0x06.
    std::vector<uint8_t> buffer = bytes;
    buffer.resize(bytes.size() + 32, 0xCC);
    DecodedInstruction decoded;
    const uint32_t length = DecodeInstruction(buffer.data(), &decoded);
    // The length is both returned and stored, and the two must agree. This is an EXPECT because
    // gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(length, decoded.length);
    return decoded;
}

// Builds a run of one byte, usually a prefix, followed by the rest of the instruction.
// Repeat(0x66, 14, {0x90}) gives 15 bytes, the longest instruction x86 allows.
std::vector<uint8_t> Repeat(uint8_t byte, size_t count, std::vector<uint8_t> tail)
{
    std::vector<uint8_t> bytes(count, byte);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

struct LengthCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    // The length the decoder must report, which can be less than bytes.size(). An invalid opcode
    // ends early (82 C0 01 reports 1), and an overlong instruction reports 15.
    uint32_t length;
    uint32_t errors;  // the expected error bits, 0 for none
};

// Uses EXPECT rather than ASSERT, so one failing entry doesn't hide the ones after it. The name is
// streamed into the message because the line number is the same for every entry.
void CheckCases(const std::vector<LengthCase>& cases)
{
    for (const LengthCase& c : cases)
    {
        const DecodedInstruction decoded = Decode(c.bytes);
        EXPECT_EQ(decoded.length, c.length) << c.name;
        // The mask drops the flags for prefixes, ModR/M and immediates, so a table lists errors
        // only. The comparison is for equality: an extra error class fails the case just as a
        // missing one does.
        EXPECT_EQ(decoded.flags & ErrorBits, c.errors) << c.name;
    }
}

TEST(DecoderTest, Length)
{
    // The reported length is capped at 15 whatever was read. The last case has 6 prefixes, 4 bytes
    // of REX, opcode, ModR/M and SIB, a 4-byte displacement and a 4-byte immediate, 18 bytes in
    // all, yet reports 15 with the length error. Up to 16 prefixes are consumed as prefixes; the
    // 17th 0x67 is taken as the opcode and adds the opcode error.
    CheckCases({
        {"15 prefixes before a 2-byte instruction", Repeat(0x66, 15, {0x89, 0xC0}), 15, LengthError},
        {"14 prefixes and a 1-byte instruction: exactly 15", Repeat(0x66, 14, {0x90}), 15, 0},
        {"13 prefixes, REX and a 1-byte instruction", Repeat(0x2E, 13, {0x48, 0x90}), 15, 0},
        {"16 prefixes are all read", Repeat(0xF3, 16, {0x90}), 15, LengthError},
        {"a 17th prefix is an opcode", Repeat(0x67, 17, {0x90}), 15, OpcodeError | LengthError},
        {"long instruction past 15 by its immediate", Repeat(0x2E, 6, {0x48, 0xC7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}),
         15, LengthError},
    });
}

TEST(DecoderTest, OperandBytes)
{
    // Sizes here depend on several bytes at once. 66 shrinks an Iz immediate from 4 bytes to 2
    // unless REX.W is present, so 66 48 05 keeps 4 and is 3 + 4 = 7 long. A moffs address follows
    // 67 instead: 8 bytes, or 4 with it, and 66 changes nothing. For F6 and F7 the ModR/M reg
    // field decides: C0 and C8 (reg 0 and 1) take an immediate, D0 (reg 2) doesn't.
    CheckCases({
        {"REX.W B8: 64-bit immediate", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0},
        {"REX.WB BF: 64-bit immediate", {0x49, 0xBF, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0},
        {"B8 without REX.W: 32-bit immediate", {0xB8, 1, 2, 3, 4}, 5, 0},
        {"66 B8: 16-bit immediate", {0x66, 0xB8, 1, 2}, 4, 0},
        {"REX.W 05: immediate stays 32-bit", {0x48, 0x05, 1, 2, 3, 4}, 6, 0},
        {"66 and REX.W 05: REX.W wins", {0x66, 0x48, 0x05, 1, 2, 3, 4}, 7, 0},
        {"66 05: 16-bit immediate", {0x66, 0x05, 1, 2}, 4, 0},
        {"A1 moffs: 8 bytes", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0},
        {"67 A1 moffs: 4 bytes", {0x67, 0xA1, 1, 2, 3, 4}, 6, 0},
        {"REX.W A3 moffs", {0x48, 0xA3, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0},
        {"A0 moffs with 66: still 8", {0x66, 0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0},
        {"ENTER Iw, Ib", {0xC8, 0x20, 0x00, 0x01}, 4, 0},
        {"RET Iw", {0xC2, 0x08, 0x00}, 3, 0},
        {"E8 rel32", {0xE8, 1, 2, 3, 4}, 5, 0},
        {"66 E9: 16-bit displacement", {0x66, 0xE9, 1, 2}, 4, 0},
        {"66 REX.W E8 (TLS call): 32-bit displacement", {0x66, 0x66, 0x48, 0xE8, 1, 2, 3, 4}, 8, 0},
        {"0F 84 rel32", {0x0F, 0x84, 1, 2, 3, 4}, 6, 0},
        {"E3 rel8", {0xE3, 0x10}, 2, 0},
        {"XBEGIN", {0xC7, 0xF8, 1, 2, 3, 4}, 6, 0},
        {"XABORT", {0xC6, 0xF8, 0x01}, 3, 0},
        {"mod 01: disp8", {0x8B, 0x45, 0x10}, 3, 0},
        {"mod 10: disp32", {0x8B, 0x85, 1, 2, 3, 4}, 6, 0},
        {"mod 00 r/m 101: RIP-relative disp32", {0x8B, 0x05, 1, 2, 3, 4}, 6, 0},
        {"SIB base 101 with mod 00: disp32", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, 0},
        {"SIB base 101 with mod 01: disp8", {0x8B, 0x44, 0x25, 0x10}, 4, 0},
        {"REX.B r/m 101 mod 00 is still RIP-relative", {0x41, 0x8B, 0x05, 1, 2, 3, 4}, 7, 0},
        {"67 does not shrink the displacement", {0x67, 0x8B, 0x85, 1, 2, 3, 4}, 7, 0},
        {"F6 /0 TEST Ib", {0xF6, 0xC0, 0x01}, 3, 0},
        {"F6 /1 TEST Ib", {0xF6, 0xC8, 0x01}, 3, 0},
        {"F6 /2 NOT: no immediate", {0xF6, 0xD0}, 2, 0},
        {"F7 /0 TEST Iz", {0xF7, 0x00, 1, 2, 3, 4}, 6, 0},
        {"66 F7 /0 TEST Iw", {0x66, 0xF7, 0xC0, 1, 2}, 5, 0},
        {"F7 /7 IDIV: no immediate", {0xF7, 0xF9}, 2, 0},
        {"C7 /0 with disp32 and Iz", {0xC7, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0},
        {"0F BA /4 Ib", {0x0F, 0xBA, 0xE0, 0x05}, 4, 0},
        {"0F 38 00 PSHUFB", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, 0},
        {"0F 3A 63 PCMPISTRI", {0x66, 0x0F, 0x3A, 0x63, 0xC1, 0x0C}, 6, 0},
        {"F3 0F 1E FA ENDBR64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, 0},
        {"66 F3 0F B8 POPCNT: F3 is the mandatory prefix", {0x66, 0xF3, 0x0F, 0xB8, 0xC0}, 5, 0},
        {"F2 0F 38 F1 CRC32", {0xF2, 0x48, 0x0F, 0x38, 0xF1, 0xC1}, 6, 0},
        {"F2 F3 0F B8: the last of F2 and F3 counts", {0xF2, 0xF3, 0x0F, 0xB8, 0xC1}, 5, 0},
    });
}

TEST(DecoderTest, InvalidOpcodes)
{
    // The length shows where decoding stopped. Most bad opcodes end at the opcode byte, so 9A with
    // six bytes behind it reports 1. When only the reg field reveals the error, the ModR/M byte is
    // counted too: FE D0 has reg 2 and reports 2. That is also why the XOP case reports 2 while
    // VEX and EVEX report 1: 8F is a valid opcode until E9 gives reg 5.
    CheckCases({
        {"second REX", {0x48, 0x48, 0x89, 0xC0}, 2, OpcodeError},
        {"REX before a legacy prefix", {0x48, 0x66, 0x90}, 2, OpcodeError},
        {"0F 24 keeps its ModR/M byte", {0x0F, 0x24, 0xC0}, 3, OpcodeError},
        {"0F 26 keeps its ModR/M byte", {0x0F, 0x26, 0x05}, 3, OpcodeError},
        {"0F 25 has no operand bytes", {0x0F, 0x25, 0xC0}, 2, OpcodeError},
        {"PUSH ES is invalid in 64-bit mode", {0x06}, 1, OpcodeError},
        {"CALLF ptr is invalid in 64-bit mode", {0x9A, 1, 2, 3, 4, 5, 6}, 1, OpcodeError},
        {"82 is invalid in 64-bit mode", {0x82, 0xC0, 0x01}, 1, OpcodeError},
        {"prefix not defined for the opcode: F3 0F 54", {0xF3, 0x0F, 0x54, 0xC0}, 3, OpcodeError},
        {"66 0F 38 with no-prefix-only opcode: 66 0F 38 C8", {0x66, 0x0F, 0x38, 0xC8, 0xC0}, 4, OpcodeError},
        {"undefined three-byte opcode 0F 38 FF", {0x0F, 0x38, 0xFF, 0xC0}, 3, OpcodeError},
        {"0F B8 needs F3", {0x0F, 0xB8, 0xC0}, 2, OpcodeError},
        {"F3 F2 0F B8: F2 came last", {0xF3, 0xF2, 0x0F, 0xB8, 0xC0}, 4, OpcodeError},
        {"EMMS with 66", {0x66, 0x0F, 0x77}, 3, OpcodeError},
        {"group reg value undefined: FE /2", {0xFE, 0xD0}, 2, OpcodeError},
        {"group 2 /6 (SAL alias)", {0xD1, 0xF0}, 2, OpcodeError},
        {"group 1A reg != 0", {0x8F, 0xC8}, 2, OpcodeError},
        {"3DNow!", {0x0F, 0x0F, 0xC0, 0xB4}, 2, OpcodeError},
        {"VEX 2-byte", {0xC5, 0xF8, 0x77}, 1, OpcodeError},
        {"VEX 3-byte", {0xC4, 0xE2, 0x79, 0x18, 0x00}, 1, OpcodeError},
        {"EVEX", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x00}, 1, OpcodeError},
        {"XOP", {0x8F, 0xE9, 0x78, 0xE1, 0xC0}, 2, OpcodeError},
    });
}

TEST(DecoderTest, Lock)
{
    // A lock error doesn't shorten the instruction; operand and immediate bytes are still counted.
    // Whether LOCK is allowed depends on the opcode, on a memory operand (01 08 passes, 01 C8 has
    // mod 3 and fails) and, for groups, on reg: 0F BA 28 is reg 5 and passes, 0F BA 20 is reg 4
    // and fails.
    CheckCases({
        {"ADD to memory", {0xF0, 0x01, 0x08}, 3, 0},
        {"ADD to a register", {0xF0, 0x01, 0xC8}, 3, LockError},
        {"MOV is not lockable", {0xF0, 0x89, 0x08}, 3, LockError},
        {"no ModR/M", {0xF0, 0x90}, 2, LockError},
        {"group 1 /7 (CMP) is not lockable", {0xF0, 0x80, 0x38, 0x01}, 4, LockError},
        {"group 1 /0 (ADD) is", {0xF0, 0x83, 0x00, 0x01}, 4, 0},
        {"group 3 /2 (NOT)", {0xF0, 0xF6, 0x10}, 3, 0},
        {"group 3 /0 (TEST) is not lockable", {0xF0, 0xF6, 0x00, 0x01}, 4, LockError},
        {"group 5 /1 (DEC)", {0xF0, 0x48, 0xFF, 0x08}, 4, 0},
        {"group 5 /6 (PUSH) is not lockable", {0xF0, 0xFF, 0x30}, 3, LockError},
        {"XCHG", {0xF0, 0x87, 0x00}, 3, 0},
        {"CMPXCHG", {0xF0, 0x0F, 0xB1, 0x0A}, 4, 0},
        {"CMPXCHG16B", {0xF0, 0x48, 0x0F, 0xC7, 0x0E}, 5, 0},
        {"XADD with XACQUIRE", {0xF2, 0xF0, 0x0F, 0xC1, 0x01}, 5, 0},
        {"BTS Ib", {0xF0, 0x0F, 0xBA, 0x28, 0x05}, 5, 0},
        {"BT Ib is not lockable", {0xF0, 0x0F, 0xBA, 0x20, 0x05}, 5, LockError},
        {"0F C7 /6 register form (RDRAND)", {0xF0, 0x0F, 0xC7, 0xF0}, 4, LockError},
        {"LOCK on an invalid opcode", {0xF0, 0x06}, 2, OpcodeError | LockError},
    });
}

TEST(DecoderTest, OperandForms)
{
    // Unlike most opcode errors, an operand error leaves the full length in place. Control and
    // debug register numbers include REX.R: 44 0F 22 C0 is 0 + 8, CR8, and valid, while C8 gives 1
    // + 8 = 9 and fails. Segment register numbers ignore REX.R. Some register forms depend on the
    // whole ModR/M byte: 0F 01 D0 and 0F 01 D2 both have reg 2, but only the first is defined.
    CheckCases({
        {"MOV to CS", {0x8E, 0xC8}, 2, OperandError},
        {"MOV to SS", {0x8E, 0xD0}, 2, 0},
        {"MOV from CS", {0x8C, 0xC8}, 2, 0},
        {"segment register 6", {0x8C, 0xF0}, 2, OperandError},
        {"segment register 7 as destination", {0x8E, 0x38}, 2, OperandError},
        {"REX.R does not change the segment register", {0x44, 0x8C, 0xC0}, 3, 0},
        {"CR0", {0x0F, 0x20, 0xC0}, 3, 0},
        {"CR1 does not exist", {0x0F, 0x20, 0xC8}, 3, OperandError},
        {"CR5 does not exist", {0x0F, 0x22, 0xE8}, 3, OperandError},
        {"CR8", {0x44, 0x0F, 0x22, 0xC0}, 4, 0},
        {"CR9 does not exist", {0x44, 0x0F, 0x20, 0xC8}, 4, OperandError},
        {"DR7", {0x0F, 0x21, 0xF8}, 3, 0},
        {"DR8 does not exist", {0x44, 0x0F, 0x23, 0xC0}, 4, OperandError},
        {"MOV CR with a memory ModR/M", {0x0F, 0x20, 0x00}, 3, OperandError},
        {"LEA with a register operand", {0x8D, 0xC0}, 2, OperandError},
        {"LEA with a memory operand", {0x48, 0x8D, 0x04, 0x24}, 4, 0},
        {"JMPF with a register operand", {0xFF, 0xE8}, 2, OperandError},
        {"LSS with a register operand", {0x0F, 0xB2, 0xC0}, 3, OperandError},
        {"MOVNTI with a register operand", {0x0F, 0xC3, 0xC0}, 3, OperandError},
        {"PMOVMSKB with a memory operand", {0x66, 0x0F, 0xD7, 0x00}, 4, OperandError},
        {"PSRLW Ib with a memory operand", {0x0F, 0x71, 0x10, 0x01}, 4, OperandError},
        {"PSRLDQ without 66", {0x0F, 0x73, 0xD8, 0x01}, 4, OperandError},
        {"PSRLDQ with 66", {0x66, 0x0F, 0x73, 0xD8, 0x01}, 5, 0},
        {"MOVLPD with a register operand", {0x66, 0x0F, 0x12, 0xC0}, 4, OperandError},
        {"MOVHLPS (no prefix) has one", {0x0F, 0x12, 0xC1}, 3, 0},
        {"XBEGIN needs C7 F8", {0xC7, 0xF9, 1, 2, 3, 4}, 6, OperandError},
        {"XABORT has no memory form", {0xC6, 0x38, 0x01}, 3, OperandError},
        {"MOVBE with a register operand", {0x0F, 0x38, 0xF0, 0xC0}, 4, OperandError},
        {"LFENCE", {0x0F, 0xAE, 0xE8}, 3, 0},
        {"0F AE /0 register form", {0x0F, 0xAE, 0xC0}, 3, OperandError},
        {"RDFSBASE", {0xF3, 0x48, 0x0F, 0xAE, 0xC0}, 5, 0},
        {"XGETBV", {0x0F, 0x01, 0xD0}, 3, 0},
        {"0F 01 D2 is undefined", {0x0F, 0x01, 0xD2}, 3, OperandError},
        {"0F 01 /5 memory form", {0x0F, 0x01, 0x28}, 3, OperandError},
        {"RDTSCP", {0x0F, 0x01, 0xF9}, 3, 0},
        {"RDRAND", {0x0F, 0xC7, 0xF0}, 3, 0},
        {"CMPXCHG8B with a register operand", {0x0F, 0xC7, 0xC8}, 3, OperandError},
        {"x87 FCHS", {0xD9, 0xE0}, 2, 0},
        {"x87 D9 E2 undefined", {0xD9, 0xE2}, 2, OperandError},
        {"x87 FSTP1 alias", {0xD9, 0xD8}, 2, OperandError},
        {"x87 D9 /1 memory undefined", {0xD9, 0x08}, 2, OperandError},
        {"x87 FNOP", {0xD9, 0xD0}, 2, 0},
        {"x87 FUCOMPP", {0xDA, 0xE9}, 2, 0},
        {"x87 DA E8 undefined", {0xDA, 0xE8}, 2, OperandError},
        {"x87 DB /4 memory undefined", {0xDB, 0x20}, 2, OperandError},
        {"x87 FLD m80", {0xDB, 0x28}, 2, 0},
        {"x87 FNINIT", {0xDB, 0xE3}, 2, 0},
        {"x87 DD /5 memory undefined", {0xDD, 0x28}, 2, OperandError},
        {"x87 FCOMPP", {0xDE, 0xD9}, 2, 0},
        {"x87 DE D8 undefined", {0xDE, 0xD8}, 2, OperandError},
        {"x87 FNSTSW AX", {0xDF, 0xE0}, 2, 0},
        {"x87 DF E1 undefined", {0xDF, 0xE1}, 2, OperandError},
        {"x87 FFREEP (not Intel)", {0xDF, 0xC0}, 2, OperandError},
    });
}

// ---- Fields -------------------------------------------------------------------------

TEST(DecoderTest, RipRelativeDisplacementSitsBeforeTheImmediate)
{
    // The trampoline builder finds the displacement at length - immediate size - 4.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        // Bytes of immediate that follow the displacement. Without it the displacement can't be
        // located from the end of the instruction.
        uint32_t immediateSize;
    };
    const Case cases[] = {
        {"MOV r64, [rip]", {0x48, 0x8B, 0x05, 0x78, 0x56, 0x34, 0x12}, 0},
        {"CMP byte [rip], Ib", {0x80, 0x3D, 0x78, 0x56, 0x34, 0x12, 0x05}, 1},
        {"CMP word [rip], Iw", {0x66, 0x81, 0x3D, 0x78, 0x56, 0x34, 0x12, 0x01, 0x02}, 2},
        {"MOV dword [rip], Id", {0xC7, 0x05, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4}, 4},
        {"JMP [rip]", {0xFF, 0x25, 0x78, 0x56, 0x34, 0x12}, 0},
        {"PALIGNR xmm, [rip], Ib", {0x66, 0x0F, 0x3A, 0x0F, 0x05, 0x78, 0x56, 0x34, 0x12, 0x08}, 1},
        {"segment, REX and 0F 38 before it", {0x64, 0x66, 0x41, 0x0F, 0x38, 0x00, 0x0D, 0x78, 0x56, 0x34, 0x12}, 0},
    };
    for (const Case& c : cases)
    {
        const DecodedInstruction decoded = Decode(c.bytes);
        // Must be an ASSERT: the index computed below comes from the decoded length, and a wrong
        // one could reach outside c.bytes.
        ASSERT_EQ(decoded.length, c.bytes.size()) << c.name;
        EXPECT_EQ(decoded.flags & ErrorBits, 0u) << c.name;
        EXPECT_EQ(decoded.modrmMod, 0) << c.name;
        // Mod 0 with r/m 5 is the test for RIP-relative addressing. The field holds the raw three
        // bits: the last case has REX.B set (0x41) and must still give 5, not 13.
        EXPECT_EQ(decoded.modrmRm, 5) << c.name;
        EXPECT_TRUE(decoded.flags & DecodedDisp32) << c.name;
        EXPECT_EQ(decoded.displacement, 0x12345678u) << c.name;
        // Bits 2 to 5 of flags, read as a number, are the immediate's size in bytes. The CMP with
        // Iw must give 2 here, and one without an immediate 0.
        EXPECT_EQ((decoded.flags >> 2) & 0xF, c.immediateSize) << c.name;
        // For CMP word [rip], Iw this is 9 - 2 - 4 = 3, the index of 0x78 after 66 81 3D.
        const size_t at = decoded.length - c.immediateSize - 4;
        EXPECT_EQ(c.bytes[at], 0x78) << c.name;
    }
}

TEST(DecoderTest, ImmediatesAndRelativeDisplacements)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        // Held zero-extended, never sign-extended: JMP rel8 with FE is 0xFE, not -2, so code that
        // wants the target must extend it by the size flag. ENTER packs two operands: Iw 0x1234 in
        // the low 16 bits and Ib 0x05 above them make 0x051234. A moffs address is found here too,
        // not in displacement.
        uint64_t immediate;
        uint32_t sizeFlags;  // DecodedImm* bits
        // Tells a branch displacement from a plain constant, since both arrive in the immediate
        // field.
        bool relative;
    };
    const Case cases[] = {
        {"MOV r64, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, DecodedImm64, false},
        {"MOV eax, moffs64", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, DecodedImm64, false},
        {"MOV eax, moffs32", {0x67, 0xA1, 1, 2, 3, 4}, 0x04030201, DecodedImm32, false},
        {"ENTER: Iw then Ib", {0xC8, 0x34, 0x12, 0x05}, 0x051234, DecodedImm16 | DecodedImm8, false},
        {"ADD r/m, Ib", {0x83, 0xC0, 0xF0}, 0xF0, DecodedImm8, false},
        {"JMP rel8", {0xEB, 0xFE}, 0xFE, DecodedImm8, true},
        {"CALL rel32", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFB, DecodedImm32, true},
        {"JNZ rel32", {0x0F, 0x85, 0x10, 0x00, 0x00, 0x00}, 0x10, DecodedImm32, true},
        {"JMP rel16 with 66", {0x66, 0xE9, 0x10, 0x00}, 0x10, DecodedImm16, true},
        {"LOOP rel8", {0xE2, 0x80}, 0x80, DecodedImm8, true},
        {"XBEGIN rel32", {0xC7, 0xF8, 0x00, 0x01, 0x00, 0x00}, 0x100, DecodedImm32, true},
        {"no immediate", {0x48, 0x89, 0xE5}, 0, 0, false},
    };
    constexpr uint32_t SizeBits = DecodedImm8 | DecodedImm16 | DecodedImm32 | DecodedImm64;
    for (const Case& c : cases)
    {
        const DecodedInstruction decoded = Decode(c.bytes);
        EXPECT_EQ(decoded.length, c.bytes.size()) << c.name;
        EXPECT_EQ(decoded.immediate, c.immediate) << c.name;
        EXPECT_EQ(decoded.flags & SizeBits, c.sizeFlags) << c.name;
        EXPECT_EQ((decoded.flags & DecodedRelative) != 0, c.relative) << c.name;
    }
}

TEST(DecoderTest, OpcodeModrmAndSibFields)
{
    // MOV eax, [rsp + rcx*4 + 8] with REX.RXB
    const DecodedInstruction mov = Decode({0x47, 0x8B, 0x44, 0x8C, 0x08});
    EXPECT_EQ(mov.opcode, 0x8B);
    EXPECT_EQ(mov.opcode2, 0);
    EXPECT_EQ(mov.modrm, 0x44);
    EXPECT_EQ(mov.modrmMod, 1);
    // ModR/M 0x44 is 01 000 100 in binary. REX.R is set but isn't merged in, so reg stays 0; the
    // full register number is reg plus 8 times rexR.
    EXPECT_EQ(mov.modrmReg, 0);
    EXPECT_EQ(mov.modrmRm, 4);
    EXPECT_EQ(mov.sib, 0x8C);
    // The raw two-bit field, not the factor: 0x8C is 10 001 100 in binary, and scale 2 means times
    // 4.
    EXPECT_EQ(mov.sibScale, 2);
    EXPECT_EQ(mov.sibIndex, 1);
    EXPECT_EQ(mov.sibBase, 4);
    EXPECT_EQ(mov.displacement, 0x08u);
    // DecodedDisp32 is in the mask but not in the expected value, so this also checks that an
    // 8-bit displacement isn't flagged as 32-bit.
    EXPECT_EQ(mov.flags & (DecodedHasModrm | DecodedHasSib | DecodedDisp8 | DecodedDisp32 | DecodedPrefixRex),
              DecodedHasModrm | DecodedHasSib | DecodedDisp8 | DecodedPrefixRex);
    EXPECT_EQ(mov.rexW, 0);
    EXPECT_EQ(mov.rexR, 1);
    EXPECT_EQ(mov.rexX, 1);
    EXPECT_EQ(mov.rexB, 1);

    const DecodedInstruction jcc = Decode({0x0F, 0x8E, 0x00, 0x01, 0x00, 0x00});
    // The 0F escape stays in opcode and the real opcode byte goes to opcode2, so code looking for
    // a near Jcc has to check both.
    EXPECT_EQ(jcc.opcode, 0x0F);
    EXPECT_EQ(jcc.opcode2, 0x8E);
    EXPECT_FALSE(jcc.flags & DecodedHasModrm);

    const DecodedInstruction pshufb = Decode({0x66, 0x0F, 0x38, 0x00, 0xC1});
    EXPECT_EQ(pshufb.opcode, 0x0F);
    EXPECT_EQ(pshufb.opcode2, 0x38);
    // Zero is a real value here, so opcode3 alone can't tell whether a third opcode byte exists;
    // opcode2 being 0x38 does.
    EXPECT_EQ(pshufb.opcode3, 0x00);
    EXPECT_EQ(pshufb.modrm, 0xC1);

    const DecodedInstruction group = Decode({0xFF, 0x25, 0, 0, 0, 0});
    EXPECT_EQ(group.opcode, 0xFF);
    // For group opcodes the reg field selects the operation: 0x25 is 00 100 101 in binary, reg 4,
    // which makes FF an indirect JMP.
    EXPECT_EQ(group.modrmReg, 4);
}

TEST(DecoderTest, PrefixesAreRecordedLastOneWins)
{
    const DecodedInstruction decoded =
        Decode({0xF2, 0x2E, 0x66, 0xF0, 0x67, 0x65, 0xF3, 0x48, 0x0F, 0xC1, 0x01});
    EXPECT_EQ(decoded.length, 11);
    // F2 came first and F3 later, so the field holds F3. The segment field works the same way: 2E
    // is replaced by 65.
    EXPECT_EQ(decoded.repeatPrefix, 0xF3);
    EXPECT_EQ(decoded.lockPrefix, 0xF0);
    EXPECT_EQ(decoded.segmentPrefix, 0x65);
    EXPECT_EQ(decoded.operandSizePrefix, 0x66);
    EXPECT_EQ(decoded.addressSizePrefix, 0x67);
    EXPECT_EQ(decoded.rexW, 1);
    const uint32_t prefixBits = DecodedPrefixF2 | DecodedPrefixF3 | DecodedPrefix66 | DecodedPrefix67 |
                                DecodedPrefixLock | DecodedPrefixSegment | DecodedPrefixRex;
    // The flags accumulate where the fields overwrite: both the F2 and F3 bits are set, although
    // repeatPrefix keeps just the last.
    EXPECT_EQ(decoded.flags & prefixBits, prefixBits);

    const DecodedInstruction plain = Decode({0x90});
    EXPECT_EQ(plain.flags, 0u);
    // The OR is zero only if each of the five fields is zero, so one check covers them all.
    EXPECT_EQ(plain.repeatPrefix | plain.lockPrefix | plain.segmentPrefix | plain.operandSizePrefix |
                  plain.addressSizePrefix,
              0);
}

TEST(DecoderTest, NothingOfAnEarlierDecodeRemains)
{
    DecodedInstruction decoded;
    // Fills many fields before the second decode: LOCK, 66, REX.W, three opcode bytes, ModR/M, SIB
    // and a 32-bit displacement. The rest of the array is zero.
    uint8_t first[32] = {0xF0, 0x66, 0x48, 0x0F, 0x38, 0x00, 0x04, 0x25, 1, 2, 3, 4};
    DecodeInstruction(first, &decoded);
    uint8_t second[32] = {0xC3};
    // A one-byte RET into the same struct. It has no prefix, ModR/M or operand, so the decoder
    // must clear those fields itself; a leftover would make the RET look as if it had operands.
    EXPECT_EQ(DecodeInstruction(second, &decoded), 1u);
    EXPECT_EQ(decoded.flags, 0u);
    EXPECT_EQ(decoded.opcode, 0xC3);
    EXPECT_EQ(decoded.opcode2 | decoded.opcode3 | decoded.modrm | decoded.sib | decoded.rexW | decoded.lockPrefix, 0);
    EXPECT_EQ(decoded.displacement, 0u);
    EXPECT_EQ(decoded.immediate, 0u);
}

}  // namespace
