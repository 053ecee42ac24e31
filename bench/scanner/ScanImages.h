// The scan ranges of the pattern scanner's benchmark, shared by its native
// (Google Benchmark) and Windows (run under Wine) programs, so that both
// measure the same bytes:
//
//   random     64 MiB of pseudo-random bytes (a fixed-seed std::mt19937_64)
//   wine-code  the .text sections of Wine's x86-64 PE DLLs, read from the files
//              in name order and repeated until they fill 64 MiB: real
//              compiled code, full of 48 (REX.W) and E8 (call) bytes
//
// Every pattern of the plug-in is made absent from both, so a scan reads every
// byte: the worst case, and the one a failed search at start-up costs.
//
// Also here: the plain read that the scans are compared with, and the summary
// table both programs print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Memory/Memory.h"

constexpr size_t ScanImageSize = size_t(64) << 20;

// Where Wine keeps its x86-64 PE DLLs; a Windows program running under Wine
// sees the same directory through drive Z:.
#if defined(_WIN32)
inline constexpr const char* WineDllDirectory = "Z:\\usr\\lib\\x86_64-linux-gnu\\wine\\x86_64-windows";
#else
inline constexpr const char* WineDllDirectory = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
#endif

struct ScanImage
{
    std::string name;             // "random" or "wine-code"
    std::string origin;           // one line on what the bytes are
    std::vector<uint8_t> bytes;   // ScanImageSize bytes; empty when it could not be made
    size_t bytesOverwritten = 0;  // pattern occurrences broken up
};

// The plug-in's patterns, compiled.
std::vector<CompiledPattern> PlugInPatterns();

ScanImage RandomImage();

// The .text sections of every *.dll in `directory` (x86-64 PE files only),
// tiled. On failure the image's bytes are empty and `origin` says why.
ScanImage WineCodeImage(const std::string& directory);

// Overwrites one byte of every occurrence of each pattern with a byte value
// that no pattern contains, until no pattern occurs; returns how many bytes it
// changed.
size_t RemovePatterns(std::vector<uint8_t>& bytes, const std::vector<CompiledPattern>& patterns);

// The plain read: the sum of the buffer's 64-bit words (size a multiple of 32),
// with four independent sums so that the adds keep up with the loads.
uint64_t SumWords(const uint8_t* bytes, size_t size);

// One image's figures, in bytes per second.
struct ScanFigures
{
    std::string image;
    double simple = 0, ours = 0, read = 0;
    double oursSlowestPattern = 0;   // the pattern that ScanForPattern scans slowest
};

// Prints the table of figures (GB/s, 1 GB = 1e9 bytes) with the ratios and
// whether ours is at least 20 times the simple scan and at least half the read.
void PrintScanSummary(const char* title, const std::vector<ScanFigures>& figures);
