// DecodeInstruction against Zydis (64-bit mode) as the oracle.
//
// Three sources of instructions:
//   - real code: functions of the Windows DLLs that come with Wine (starts
//     and ends from their exception directories) and of the machine's big
//     shared libraries (STT_FUNC symbols), walked linearly;
//   - every opcode of the one-, two- and three-byte maps under a set of
//     prefixes and REX bytes, with every ModR/M byte;
//   - random byte strings.
// Every legacy-encoded instruction that Zydis decodes in real code must get
// Zydis's length and no error; VEX, EVEX and XOP encodings must get an
// error. Wherever DecodeInstruction reports no error, Zydis must decode the
// same length, apart from the known disagreements listed below. The other
// way round is not required: the decoder may reject an instruction Zydis
// accepts (other vendors' instructions, undocumented aliases), which only
// makes the trampoline builder refuse a target.
#include "hook/Decoder.h"

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- The oracle ---------------------------------------------------------------

struct OracleResult
{
    bool valid = false;   // Zydis decoded it
    bool legacy = false;  // ... in the legacy encoding (not VEX, EVEX, XOP, 3DNow!, MVEX)
    uint32_t length = 0;
    ZyanStatus status = 0;
    ZydisMnemonic mnemonic = ZYDIS_MNEMONIC_INVALID;
};

class Oracle
{
public:
    Oracle() { ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64); }

    OracleResult Decode(const uint8_t* bytes, size_t size) const
    {
        ZydisDecodedInstruction instruction;
        OracleResult result;
        result.status = ZydisDecoderDecodeInstruction(&decoder_, nullptr, bytes, size, &instruction);
        if (!ZYAN_SUCCESS(result.status))
            return result;
        result.valid = true;
        result.legacy = instruction.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY;
        result.length = instruction.length;
        result.mnemonic = instruction.mnemonic;
        return result;
    }

private:
    ZydisDecoder decoder_;
};

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i)
    {
        std::snprintf(digits, sizeof digits, "%02X ", bytes[i]);
        text += digits;
    }
    return text;
}

// ---- Known disagreements ------------------------------------------------------
// Classes of instructions that DecodeInstruction accepts with a length other
// than Zydis's, each for a reason of its own.

struct KnownDisagreement
{
    const char* name;
    const char* reason;
    bool (*matches)(const DecodedInstruction& ours, const OracleResult& zydis);
};

const KnownDisagreement KnownDisagreements[] = {
    {"relative branch with operand-size prefix",
     "66 without REX.W in front of a near relative branch (E8, E9, 0F 80-8F) gives it a 16-bit displacement "
     "on AMD64 processors, and the decoder sizes it so; Intel processors ignore the prefix there, and Zydis "
     "follows Intel with a 32-bit displacement, two bytes longer (or too long for Zydis near 15 bytes).",
     [](const DecodedInstruction& ours, const OracleResult& zydis) {
         const bool rel16 = (ours.flags & DecodedRelative) && (ours.flags & DecodedImm16) && ours.operandSizePrefix &&
                            !ours.rexW;
         if (!rel16)
             return false;
         if (zydis.valid)
             return zydis.length == ours.length + 2u;
         return zydis.status == ZYDIS_STATUS_INSTRUCTION_TOO_LONG && ours.length + 2u > 15;
     }},
};

const KnownDisagreement* FindKnownDisagreement(const DecodedInstruction& ours, const OracleResult& zydis)
{
    for (const KnownDisagreement& known : KnownDisagreements)
        if (known.matches(ours, zydis))
            return &known;
    return nullptr;
}

// Checks one instruction where the decoder reported no error. Returns an
// empty string when it agrees with Zydis or the difference is a known one.
std::string CheckAccepted(const uint8_t* bytes, const DecodedInstruction& ours, const OracleResult& zydis)
{
    if (zydis.valid && zydis.legacy && zydis.length == ours.length)
        return {};
    if (FindKnownDisagreement(ours, zydis))
        return {};
    char text[160];
    std::snprintf(text, sizeof text, "ours %u, Zydis %s%u (status %08X): ", ours.length,
                  zydis.valid ? (zydis.legacy ? "" : "non-legacy ") : "invalid ", zydis.length,
                  static_cast<unsigned>(zydis.status));
    return text + Hex(bytes, 15);
}

// Collects failures, keeping a few examples for the message.
struct Mismatches
{
    uint64_t count = 0;
    std::vector<std::string> examples;

    void Add(std::string text)
    {
        ++count;
        if (examples.size() < 20)
            examples.push_back(std::move(text));
    }

    std::string Report() const
    {
        std::string text;
        for (const std::string& example : examples)
            text += "\n  " + example;
        return text;
    }
};

// ---- Executable images --------------------------------------------------------
// A file's bytes, with room behind them so that a decoder reading past the
// last instruction stays inside the buffer, and the file ranges that hold
// functions.

constexpr size_t Slack = 32;

struct FunctionRange
{
    size_t begin;  // file offset of the first byte
    size_t end;    // file offset one past the last byte
};

struct Image
{
    std::vector<uint8_t> bytes;  // the file, then Slack zero bytes
    size_t fileSize = 0;
    std::vector<FunctionRange> functions;
};

template <typename T>
T Read(const Image& image, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= image.fileSize)
        std::memcpy(&value, &image.bytes[offset], sizeof(T));
    return value;
}

bool LoadFile(const std::string& path, Image* image)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    image->fileSize = static_cast<size_t>(file.tellg());
    file.seekg(0);
    image->bytes.assign(image->fileSize + Slack, 0);
    file.read(reinterpret_cast<char*>(image->bytes.data()), static_cast<std::streamsize>(image->fileSize));
    return static_cast<bool>(file);
}

void SortFunctions(Image* image)
{
    auto& functions = image->functions;
    std::sort(functions.begin(), functions.end(),
              [](const FunctionRange& a, const FunctionRange& b) { return a.begin < b.begin; });
    functions.erase(std::unique(functions.begin(), functions.end(),
                                [](const FunctionRange& a, const FunctionRange& b) { return a.begin == b.begin; }),
                    functions.end());
}

// PE32+: functions from the exception directory's RUNTIME_FUNCTION entries
// (begin and end RVAs), in executable sections.
void FindPeFunctions(Image* image)
{
    if (Read<uint16_t>(*image, 0) != 0x5A4D)
        return;
    const size_t pe = Read<uint32_t>(*image, 0x3C);
    if (Read<uint32_t>(*image, pe) != 0x00004550 || Read<uint16_t>(*image, pe + 4) != 0x8664)
        return;
    const uint16_t sectionCount = Read<uint16_t>(*image, pe + 6);
    const size_t optional = pe + 24;
    if (Read<uint16_t>(*image, optional) != 0x20B || Read<uint32_t>(*image, optional + 108) < 4)
        return;
    const uint32_t exceptionRva = Read<uint32_t>(*image, optional + 112 + 3 * 8);
    const uint32_t exceptionSize = Read<uint32_t>(*image, optional + 112 + 3 * 8 + 4);
    const size_t sections = optional + Read<uint16_t>(*image, pe + 20);

    struct Section
    {
        uint32_t rva, size, fileOffset, fileSize;
        bool executable;
    };
    std::vector<Section> table;
    for (uint16_t i = 0; i < sectionCount; ++i)
    {
        const size_t at = sections + i * 40u;
        table.push_back({Read<uint32_t>(*image, at + 12), std::max(Read<uint32_t>(*image, at + 8), Read<uint32_t>(*image, at + 16)),
                         Read<uint32_t>(*image, at + 20), Read<uint32_t>(*image, at + 16),
                         (Read<uint32_t>(*image, at + 36) & 0x20000000) != 0});
    }
    auto toFile = [&](uint32_t rva, bool needExecutable, size_t* offset, size_t* limit) {
        for (const Section& section : table)
            if (rva >= section.rva && rva - section.rva < section.size && rva - section.rva < section.fileSize &&
                (!needExecutable || section.executable))
            {
                *offset = section.fileOffset + (rva - section.rva);
                *limit = std::min<size_t>(section.fileOffset + size_t{section.fileSize}, image->fileSize);
                return *offset < image->fileSize;
            }
        return false;
    };

    size_t directory = 0, directoryLimit = 0;
    if (!exceptionRva || !toFile(exceptionRva, false, &directory, &directoryLimit))
        return;
    for (size_t at = directory; at + 12 <= directory + exceptionSize && at + 12 <= directoryLimit; at += 12)
    {
        const uint32_t begin = Read<uint32_t>(*image, at);
        const uint32_t end = Read<uint32_t>(*image, at + 4);
        size_t offset = 0, limit = 0;
        if (end > begin && toFile(begin, true, &offset, &limit))
            image->functions.push_back({offset, std::min<size_t>(offset + (end - begin), limit)});
    }
    SortFunctions(image);
}

// ELF64 little-endian: functions from the STT_FUNC entries of .symtab and
// .dynsym that lie in executable sections.
void FindElfFunctions(Image* image)
{
    if (Read<uint32_t>(*image, 0) != 0x464C457F || image->bytes[4] != 2 || image->bytes[5] != 1)
        return;
    const size_t sectionTable = static_cast<size_t>(Read<uint64_t>(*image, 0x28));
    const uint16_t entrySize = Read<uint16_t>(*image, 0x3A);
    const uint16_t sectionCount = Read<uint16_t>(*image, 0x3C);
    auto field64 = [&](uint16_t section, size_t offset) {
        return static_cast<size_t>(Read<uint64_t>(*image, sectionTable + size_t{section} * entrySize + offset));
    };
    auto field32 = [&](uint16_t section, size_t offset) {
        return Read<uint32_t>(*image, sectionTable + size_t{section} * entrySize + offset);
    };
    for (uint16_t symbols = 0; symbols < sectionCount; ++symbols)
    {
        const uint32_t type = field32(symbols, 4);
        if (type != 2 && type != 11)  // SHT_SYMTAB, SHT_DYNSYM
            continue;
        const size_t first = field64(symbols, 24);
        const size_t size = field64(symbols, 32);
        for (size_t at = first; at + 24 <= first + size && at + 24 <= image->fileSize; at += 24)
        {
            const uint8_t info = image->bytes[at + 4];
            const uint16_t section = Read<uint16_t>(*image, at + 6);
            const uint64_t value = Read<uint64_t>(*image, at + 8);
            const uint64_t length = Read<uint64_t>(*image, at + 16);
            if ((info & 0xF) != 2 || section == 0 || section >= sectionCount || length == 0)  // STT_FUNC
                continue;
            if (field32(section, 4) != 1 || !(field64(section, 8) & 0x4))  // SHT_PROGBITS, SHF_EXECINSTR
                continue;
            const size_t address = field64(section, 16);
            const size_t offset = field64(section, 24);
            const size_t sectionSize = field64(section, 32);
            if (value < address || value - address >= sectionSize)
                continue;
            const size_t begin = offset + (value - address);
            const size_t end = std::min<size_t>({begin + length, offset + sectionSize, image->fileSize});
            image->functions.push_back({begin, end});
        }
    }
    SortFunctions(image);
}

// ---- Corpus -----------------------------------------------------------------------

// The code walked, in this order until CorpusTarget legacy instructions have
// been compared. Missing files are skipped.
const char* const WineDirectory = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/";
const char* const WineFiles[] = {
    "ntdll.dll",   "kernelbase.dll", "kernel32.dll", "ucrtbase.dll", "msvcrt.dll",  "user32.dll",
    "gdi32.dll",   "win32u.dll",     "advapi32.dll", "rpcrt4.dll",   "combase.dll", "ole32.dll",
    "oleaut32.dll", "d3d11.dll",     "dxgi.dll",     "wined3d.dll",  "d3dcompiler_47.dll",
    "comctl32.dll", "shell32.dll",   "windowscodecs.dll", "msxml3.dll", "mshtml.dll",
};
const char* const ElfFiles[] = {
    "/usr/lib/x86_64-linux-gnu/libmvec.so.1",  // exports AVX2 and AVX-512 (VEX, EVEX) functions
    "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/usr/lib/x86_64-linux-gnu/libm.so.6",
    "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1",
};
constexpr uint64_t CorpusTarget = 1500000;     // legacy instructions compared
constexpr uint32_t InstructionsPerFunction = 400;

struct CorpusCounts
{
    uint64_t files = 0;
    uint64_t functions = 0;
    uint64_t legacy = 0;     // legacy instructions compared
    uint64_t nonLegacy = 0;  // VEX, EVEX, XOP instructions met
};

// Walks one function from its start until a return or unconditional jump, its
// end, an instruction Zydis cannot decode, or the instruction limit.
void WalkFunction(const Oracle& oracle, const Image& image, const FunctionRange& function, CorpusCounts* counts,
                  Mismatches* mismatches)
{
    size_t at = function.begin;
    for (uint32_t n = 0; n < InstructionsPerFunction && at < function.end; ++n)
    {
        const uint8_t* bytes = &image.bytes[at];
        const OracleResult zydis = oracle.Decode(bytes, function.end - at);
        if (!zydis.valid)
            return;
        DecodedInstruction ours;
        DecodeInstruction(bytes, &ours);
        if (!zydis.legacy)
        {
            ++counts->nonLegacy;
            if (!(ours.flags & DecodedError))
                mismatches->Add("not an error for a non-legacy encoding: " + Hex(bytes, zydis.length));
        }
        else
        {
            ++counts->legacy;
            if (ours.length != zydis.length || (ours.flags & DecodedError))
                mismatches->Add("ours " + std::to_string(ours.length) + " flags " + std::to_string(ours.flags) +
                                ", Zydis " + std::to_string(zydis.length) + ": " + Hex(bytes, zydis.length));
        }
        at += zydis.length;
        if (zydis.mnemonic == ZYDIS_MNEMONIC_RET || zydis.mnemonic == ZYDIS_MNEMONIC_JMP)
            return;
    }
}

TEST(DecoderZydisTest, RealCodeMatchesZydis)
{
    Oracle oracle;
    CorpusCounts counts;
    Mismatches mismatches;
    std::vector<std::string> paths;
    for (const char* name : WineFiles)
        paths.push_back(std::string(WineDirectory) + name);
    for (const char* path : ElfFiles)
        paths.push_back(path);

    for (const std::string& path : paths)
    {
        if (counts.legacy >= CorpusTarget)
            break;
        Image image;
        if (!std::filesystem::exists(path) || !LoadFile(path, &image))
            continue;
        FindPeFunctions(&image);
        if (image.functions.empty())
            FindElfFunctions(&image);
        EXPECT_FALSE(image.functions.empty()) << "no functions found in " << path;
        ++counts.files;
        const CorpusCounts before = counts;
        for (const FunctionRange& function : image.functions)
        {
            if (counts.legacy >= CorpusTarget)
                break;
            ++counts.functions;
            WalkFunction(oracle, image, function, &counts, &mismatches);
        }
        std::printf("[ corpus   ] %s: %llu functions, %llu legacy, %llu VEX/EVEX/XOP\n", path.c_str(),
                    static_cast<unsigned long long>(counts.functions - before.functions),
                    static_cast<unsigned long long>(counts.legacy - before.legacy),
                    static_cast<unsigned long long>(counts.nonLegacy - before.nonLegacy));
    }
    if (counts.files == 0)
        GTEST_SKIP() << "none of the corpus files is installed";

    std::printf("[ corpus   ] %llu files, %llu functions, %llu legacy instructions, %llu VEX/EVEX/XOP, "
                "%llu mismatches\n",
                static_cast<unsigned long long>(counts.files), static_cast<unsigned long long>(counts.functions),
                static_cast<unsigned long long>(counts.legacy), static_cast<unsigned long long>(counts.nonLegacy),
                static_cast<unsigned long long>(mismatches.count));
    EXPECT_EQ(mismatches.count, 0u) << mismatches.Report();
}

// ---- Opcode maps ------------------------------------------------------------------

// Every opcode of every map, behind each of these prefix runs and REX bytes,
// followed by every ModR/M byte (and, where a SIB byte follows, one without
// and one with a displacement base).
TEST(DecoderZydisTest, EveryOpcodeAndModrmAgreesWhereAccepted)
{
    const std::vector<std::vector<uint8_t>> prefixRuns = {{}, {0x66}, {0xF3}, {0xF2}, {0xF0}, {0x66, 0xF2}, {0xF0, 0x66}};
    const std::vector<std::vector<uint8_t>> rexBytes = {{}, {0x48}, {0x45}};
    const std::vector<std::vector<uint8_t>> escapes = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
    Oracle oracle;
    Mismatches mismatches;
    uint64_t accepted = 0, rejectedValid = 0;

    for (const auto& prefixes : prefixRuns)
        for (const auto& rex : rexBytes)
            for (const auto& escape : escapes)
                for (int opcode = 0; opcode < 256; ++opcode)
                    for (int modrm = 0; modrm < 256; ++modrm)
                        for (uint8_t sib : {0x00, 0x25})
                        {
                            const bool hasSib = (modrm >> 6) != 3 && (modrm & 7) == 4;
                            if (sib == 0x25 && !hasSib)
                                continue;
                            uint8_t bytes[32];
                            size_t n = 0;
                            for (uint8_t b : prefixes) bytes[n++] = b;
                            for (uint8_t b : rex) bytes[n++] = b;
                            for (uint8_t b : escape) bytes[n++] = b;
                            bytes[n++] = static_cast<uint8_t>(opcode);
                            bytes[n++] = static_cast<uint8_t>(modrm);
                            bytes[n++] = sib;
                            for (uint8_t fill = 0x11; n < sizeof bytes; fill += 0x11)
                                bytes[n++] = fill;

                            DecodedInstruction ours;
                            DecodeInstruction(bytes, &ours);
                            const OracleResult zydis = oracle.Decode(bytes, sizeof bytes);
                            if (ours.flags & DecodedError)
                            {
                                rejectedValid += zydis.valid && zydis.legacy;
                                continue;
                            }
                            ++accepted;
                            std::string failure = CheckAccepted(bytes, ours, zydis);
                            if (!failure.empty())
                                mismatches.Add(failure);
                        }
    std::printf("[ maps     ] %llu accepted, %llu mismatches; %llu valid for Zydis but rejected\n",
                static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(mismatches.count),
                static_cast<unsigned long long>(rejectedValid));
    EXPECT_EQ(mismatches.count, 0u) << mismatches.Report();
}

// ---- Random bytes -----------------------------------------------------------------

TEST(DecoderZydisTest, RandomBytesAgreeWhereAccepted)
{
    std::mt19937 random(20240611);
    Oracle oracle;
    Mismatches mismatches;
    uint64_t accepted = 0;
    constexpr int Strings = 400000;
    for (int i = 0; i < Strings; ++i)
    {
        uint8_t bytes[32];
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        DecodedInstruction ours;
        DecodeInstruction(bytes, &ours);
        if (ours.flags & DecodedError)
            continue;
        ++accepted;
        std::string failure = CheckAccepted(bytes, ours, oracle.Decode(bytes, sizeof bytes));
        if (!failure.empty())
            mismatches.Add(failure);
    }
    std::printf("[ random   ] %d strings, %llu accepted, %llu mismatches\n", Strings,
                static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(mismatches.count));
    EXPECT_EQ(mismatches.count, 0u) << mismatches.Report();
}

}  // namespace
