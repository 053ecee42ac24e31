// The pattern scanner benchmark's scan ranges, plain read and summary table.
// See ScanImages.h.
#include "ScanImages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "Memory/Patterns.h"

std::vector<CompiledPattern> PlugInPatterns()
{
    std::vector<CompiledPattern> patterns;
    for (const char* text : AllPatterns)
        patterns.push_back(ParsePattern(text));
    return patterns;
}

ScanImage RandomImage()
{
    ScanImage image;
    image.name = "random";
    image.origin = "std::mt19937_64, seed 0x5ca11e5";
    image.bytes.resize(ScanImageSize);
    std::mt19937_64 random(0x5ca11e5);
    for (size_t at = 0; at < ScanImageSize; at += 8)
    {
        const uint64_t word = random();
        memcpy(image.bytes.data() + at, &word, 8);
    }
    image.bytesOverwritten = RemovePatterns(image.bytes, PlugInPatterns());
    return image;
}

//-----------------------------------------------------------------------------
// The code sections of PE files
//-----------------------------------------------------------------------------

namespace
{
template <typename T> T ReadLittle(const std::vector<uint8_t>& bytes, size_t at)
{
    T value;
    memcpy(&value, bytes.data() + at, sizeof value);   // x86-64 is little-endian
    return value;
}

// Appends the .text section of the PE file at `path` to `code`; false when the
// file is not an x86-64 PE file with a .text section.
bool AppendTextSection(const std::filesystem::path& path, std::vector<uint8_t>& code)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> headers(64 * 1024);
    file.read(reinterpret_cast<char*>(headers.data()), std::streamsize(headers.size()));
    headers.resize(size_t(file.gcount()));
    file.clear();

    // DOS header: "MZ", and at 0x3C the offset of the "PE\0\0" signature, which
    // the COFF header follows: Machine (+4), NumberOfSections (+6),
    // SizeOfOptionalHeader (+20); the section table comes after the optional
    // header, 40 bytes per section.
    if (headers.size() < 0x40 || headers[0] != 'M' || headers[1] != 'Z')
        return false;
    const size_t pe = ReadLittle<uint32_t>(headers, 0x3C);
    if (pe + 24 > headers.size() || memcmp(headers.data() + pe, "PE\0\0", 4) != 0)
        return false;
    if (ReadLittle<uint16_t>(headers, pe + 4) != 0x8664)   // IMAGE_FILE_MACHINE_AMD64
        return false;
    const size_t sections = ReadLittle<uint16_t>(headers, pe + 6);
    const size_t table = pe + 24 + ReadLittle<uint16_t>(headers, pe + 20);
    if (table + 40 * sections > headers.size())
        return false;
    for (size_t s = 0; s < sections; s++)
    {
        const size_t entry = table + 40 * s;
        if (memcmp(headers.data() + entry, ".text\0\0\0", 8) != 0)
            continue;
        // VirtualSize is the code's length; SizeOfRawData is rounded up to the
        // file alignment, with zeros that are not code.
        const uint32_t virtualSize = ReadLittle<uint32_t>(headers, entry + 8);
        const uint32_t rawSize = ReadLittle<uint32_t>(headers, entry + 16);
        const uint32_t rawOffset = ReadLittle<uint32_t>(headers, entry + 20);
        const size_t size = virtualSize ? std::min(virtualSize, rawSize) : rawSize;
        const size_t at = code.size();
        code.resize(at + size);
        file.seekg(std::streamoff(rawOffset));
        file.read(reinterpret_cast<char*>(code.data() + at), std::streamsize(size));
        code.resize(at + size_t(file.gcount()));
        return code.size() > at;
    }
    return false;
}
}

ScanImage WineCodeImage(const std::string& directory)
{
    ScanImage image;
    image.name = "wine-code";

    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        if (entry.is_regular_file() && entry.path().extension() == ".dll")
            files.push_back(entry.path());
    // Name order, so that the native and the Windows program build the same image.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    std::vector<uint8_t> code;
    size_t used = 0;
    for (const auto& file : files)
        used += AppendTextSection(file, code);
    if (code.empty())
    {
        image.origin = "no x86-64 PE DLL with a .text section in " + directory;
        return image;
    }

    image.bytes.resize(ScanImageSize);
    for (size_t at = 0; at < ScanImageSize; at += code.size())
        memcpy(image.bytes.data() + at, code.data(), std::min(code.size(), ScanImageSize - at));
    char origin[256];
    snprintf(origin, sizeof origin, ".text of %zu DLLs, %.1f MiB, tiled", used, double(code.size()) / (1 << 20));
    image.origin = origin;
    image.bytesOverwritten = RemovePatterns(image.bytes, PlugInPatterns());
    return image;
}

size_t RemovePatterns(std::vector<uint8_t>& bytes, const std::vector<CompiledPattern>& patterns)
{
    // A value that occurs in no pattern: writing it at a byte token's place
    // cannot make any pattern match where none did.
    bool used[256] = {};
    for (const auto& pattern : patterns)
        for (int32_t entry : pattern)
            if (entry >= 0 && entry < 256)
                used[entry] = true;
    const uint8_t filler = uint8_t(std::find(used, used + 256, false) - used);

    size_t overwritten = 0;
    for (bool again = true; again;)
    {
        again = false;
        for (const auto& pattern : patterns)
        {
            const size_t token = size_t(std::find_if(pattern.begin(), pattern.end(), [](int32_t e) { return e != -1; }) -
                                        pattern.begin());
            const uint8_t* end = bytes.data() + bytes.size();
            for (const uint8_t* at = bytes.data(); (at = ScanForPatternSimple(at, end, pattern)); at++)
            {
                bytes[size_t(at - bytes.data()) + token] = filler;
                overwritten++;
                again = true;
            }
        }
    }
    return overwritten;
}

uint64_t SumWords(const uint8_t* bytes, size_t size)
{
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t at = 0; at < size; at += 32)
    {
        uint64_t w0, w1, w2, w3;   // one memcpy per word: four plain 64-bit loads
        memcpy(&w0, bytes + at, 8);
        memcpy(&w1, bytes + at + 8, 8);
        memcpy(&w2, bytes + at + 16, 8);
        memcpy(&w3, bytes + at + 24, 8);
        a += w0;
        b += w1;
        c += w2;
        d += w3;
    }
    return a + b + c + d;
}

void PrintScanSummary(const char* title, const std::vector<ScanFigures>& figures)
{
    printf("\n%s (GB/s, 1 GB = 1e9 bytes; every pattern of the plug-in, all absent)\n", title);
    printf("%-10s %8s %8s %8s %12s %10s %14s\n", "image", "simple", "ours", "read", "ours/simple", "ours/read",
           "ours slowest");
    bool hold = true;
    for (const auto& f : figures)
    {
        const double bySimple = f.simple > 0 ? f.ours / f.simple : 0;
        const double byRead = f.read > 0 ? f.ours / f.read : 0;
        hold = hold && bySimple >= 20 && byRead >= 0.5;
        printf("%-10s %8.2f %8.2f %8.2f %11.1fx %10.2f %14.2f\n", f.image.c_str(), f.simple / 1e9, f.ours / 1e9,
               f.read / 1e9, bySimple, byRead, f.oursSlowestPattern / 1e9);
    }
    printf("targets (ours >= 20x simple and >= 0.5x read on every image): %s\n", hold ? "hold" : "MISSED");
    fflush(stdout);
}
