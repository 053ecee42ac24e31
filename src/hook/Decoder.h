// The x86-64 instruction-length decoder used by the trampoline builder.
// Decodes one instruction of 64-bit mode in its legacy encoding: prefixes,
// REX, one-, two- and three-byte opcodes, ModR/M, SIB, displacement and
// immediates, and tells apart the forms that the processor rejects (invalid
// opcode, misplaced LOCK, disallowed operand form, more than 15 bytes).
// VEX, EVEX and XOP encoded instructions are reported as invalid opcodes.
// Table-driven: the opcode knowledge lives in one constant block of tables
// (Decoder.cpp); the code that walks it is short.
#pragma once

#include <cstdint>

// ---- Enums and types ---------------------------------------------------------

// Bits of DecodedInstruction::flags.
enum DecodedFlag : uint32_t
{
    DecodedHasModrm = 0x1,
    DecodedHasSib = 0x2,
    DecodedImm8 = 0x4,    // (flags >> 2) & 0xF is the immediate size in bytes
    DecodedImm16 = 0x8,
    DecodedImm32 = 0x10,
    DecodedImm64 = 0x20,
    DecodedDisp8 = 0x40,
    DecodedDisp16 = 0x80,
    DecodedDisp32 = 0x100,
    DecodedRelative = 0x200,        // the immediate is a relative branch displacement
    DecodedError = 0x1000,          // any error
    DecodedErrorOpcode = 0x2000,    // invalid opcode
    DecodedErrorLength = 0x4000,    // longer than 15 bytes
    DecodedErrorLock = 0x8000,      // LOCK where it is not allowed
    DecodedErrorOperand = 0x10000,  // an operand form the instruction does not allow
    DecodedPrefixF2 = 0x01000000,
    DecodedPrefixF3 = 0x02000000,
    DecodedPrefix66 = 0x04000000,
    DecodedPrefix67 = 0x08000000,
    DecodedPrefixLock = 0x10000000,
    DecodedPrefixSegment = 0x20000000,
    DecodedPrefixRex = 0x40000000,
};

struct DecodedInstruction
{
    uint8_t  length;         // bytes consumed, at most 15
    uint8_t  repeatPrefix;   // F2 or F3 as found, else 0
    uint8_t  lockPrefix;     // F0 or 0
    uint8_t  segmentPrefix;  // 26 2E 36 3E 64 65 or 0
    uint8_t  operandSizePrefix;  // 66 or 0
    uint8_t  addressSizePrefix;  // 67 or 0
    uint8_t  rexW, rexR, rexX, rexB;  // 0 or 1
    uint8_t  opcode;         // the first opcode byte (0F for two-byte opcodes)
    uint8_t  opcode2;        // the byte after 0F, else 0
    uint8_t  modrm;
    uint8_t  modrmMod;
    uint8_t  modrmReg;
    uint8_t  modrmRm;
    uint8_t  sib;
    uint8_t  sibScale;
    uint8_t  sibIndex;
    uint8_t  sibBase;
    uint64_t immediate;      // the immediate bytes as read, little-endian, in the low bytes
                             // (ENTER: the 16-bit one, then the 8-bit one above it);
                             // a memory offset (A0-A3) and a relative displacement go here too
    uint32_t displacement;   // the ModR/M displacement bytes in the low bytes, not sign-extended
    uint32_t flags;          // DecodedFlag bits
    uint8_t  opcode3;        // the byte after 0F 38 or 0F 3A (three-byte opcodes), else 0
};

// ---- Functions ---------------------------------------------------------------

// Decodes the instruction at code (64-bit mode) into out; returns its length,
// which is also stored in out->length. Never more than 15: a longer
// instruction is reported as 15 with DecodedErrorLength. On an invalid opcode
// the length covers the prefixes and the opcode bytes only (plus the ModR/M
// byte for 0F 24 and 0F 26). Reads the whole instruction as encoded, which
// for an over-long one can be up to 28 bytes (16 prefixes, REX, opcode,
// ModR/M, SIB, 4-byte displacement, 4-byte immediate).
uint32_t DecodeInstruction(const void* code, DecodedInstruction* out);
