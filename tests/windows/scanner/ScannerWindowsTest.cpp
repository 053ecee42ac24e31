// The pattern scanner on Windows: FindPattern over this program's own module
// image (the range is set as the library entry sets it), following a real
// RIP-relative load and a real relative call to their targets; a full scan of
// the image for a missing pattern; and ranges fenced by PAGE_NOACCESS pages.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Memory/Memory.h"
#include "log/Log.h"

// A piece of code in this program's .text section whose bytes are known: a
// RIP-relative lea of ScannerProbeTarget, a relative call of
// ScannerProbeCallee, then a marker that occurs nowhere else. It is never run.
extern "C" int ScannerProbeTarget;
extern "C" void ScannerProbeCallee();
int ScannerProbeTarget = 0;
__asm__(
    ".text\n"
    ".globl ScannerProbeCallee\n"
    "ScannerProbeCallee:\n"
    "    ret\n"
    "ScannerProbeCode:\n"
    "    leaq ScannerProbeTarget(%rip), %rcx\n"   // 48 8D 0D disp32
    "    call ScannerProbeCallee\n"               // E8 disp32, a negative one
    "    .byte 0x0F, 0x0B, 0x5A, 0xA5, 0x3C, 0xC3, 0x96, 0x69\n"
    "    ret\n");

namespace
{
// The half-open byte range of this program's main module, as the library entry
// takes the game's.
void UseThisProgramAsTheGame()
{
    MODULEINFO module = {};
    ASSERT_TRUE(K32GetModuleInformation(GetCurrentProcess(), GetModuleHandleW(nullptr), &module, sizeof(module)));
    GameProcess.moduleBase = reinterpret_cast<uintptr_t>(module.lpBaseOfDll);
    GameProcess.moduleEnd = GameProcess.moduleBase + module.SizeOfImage;
}

// Runs a test in a fresh temporary working directory, where the log goes.
struct TempDir
{
    char previous[MAX_PATH];
    std::string path;
    TempDir()
    {
        GetCurrentDirectoryA(MAX_PATH, previous);
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        path = std::string(base) + "brackwater-scanner-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(path.c_str(), nullptr);
        SetCurrentDirectoryA(path.c_str());
    }
    ~TempDir()
    {
        DeleteFileA((path + "\\" + LogFileName).c_str());
        SetCurrentDirectoryA(previous);
        RemoveDirectoryA(path.c_str());
    }
};

std::string ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}

TEST(FindPatternOnWindows, FollowsARealLoadAndCallInThisModule)
{
    UseThisProgramAsTheGame();
    MemoryHandle probe = FindPattern("48 8D 0D ? ? ? ? E8 ? ? ? ? 0F 0B 5A A5 3C C3 96 69");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe.Add(3).Rip().As<int>(), &ScannerProbeTarget);
    EXPECT_EQ(probe.Add(8).Rip().Address(), reinterpret_cast<uintptr_t>(&ScannerProbeCallee));
    // A relative call at the start of the match: the usual Add(1).Rip() chain.
    EXPECT_EQ(probe.Add(7).Add(1).Rip().Address(), reinterpret_cast<uintptr_t>(&ScannerProbeCallee));
}

TEST(FindPatternOnWindows, AMissingPatternScansTheWholeImageAndIsLogged)
{
    TempDir dir;
    OpenLog();
    UseThisProgramAsTheGame();
    // The probe's marker with a last byte it does not have: every page of the
    // image is read, and nothing matches.
    const char* missing = "0F 0B 5A A5 3C C3 96 69 ? C4";
    EXPECT_FALSE(FindPattern(missing));
    CloseLog();
    EXPECT_EQ(ReadFile(LogFileName), std::string("[Memory] Couldn't find pattern \"") + missing + "\"\r\n");
}

// Ranges that end at, or start right after, a PAGE_NOACCESS page, trimmed on
// the other side byte by byte past a whole 64-candidate step: the fast scan,
// on each instruction-set path this CPU has, must read nothing outside the
// range and agree with the simple one.
TEST(ScanForPatternOnWindows, ReadsNothingOutsideAFencedRange)
{
    const size_t page = 4096, inner = 4 * page;
    uint8_t* mapping = static_cast<uint8_t*>(VirtualAlloc(nullptr, inner + 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(mapping, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(mapping, page, PAGE_NOACCESS, &old));
    ASSERT_TRUE(VirtualProtect(mapping + page + inner, page, PAGE_NOACCESS, &old));
    uint8_t* begin = mapping + page;
    uint8_t* end = begin + inner;
    std::mt19937 random(11);
    for (uint8_t* p = begin; p < end; p++)
        *p = uint8_t(random() % 4);

    const CompiledPattern patterns[] = {
        ParsePattern("01 02 03 00 01 02 03 00 01 02 03 00 01 02 03 00 01 02 03 00 01"),
        ParsePattern("03 ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? ? 03"),
        ParsePattern("E8 ? ? ? ? 45 8D 46 2F"),
        ParsePattern("02 03"),
    };
    for (const auto& pattern : patterns)
        for (size_t trim = 0; trim < 130; trim++)
        {
            EXPECT_EQ(ScanForPattern(begin, end - trim, pattern), ScanForPatternSimple(begin, end - trim, pattern));
            EXPECT_EQ(ScanForPattern(begin + trim, end, pattern), ScanForPatternSimple(begin + trim, end, pattern));
            for (ScanPath path : {ScanPath::Avx2, ScanPath::Sse2, ScanPath::Plain})
                if (ScanPathAvailable(path))
                {
                    EXPECT_EQ(ScanForPatternWith(path, begin, end - trim, pattern),
                              ScanForPatternSimple(begin, end - trim, pattern)) << int(path);
                    EXPECT_EQ(ScanForPatternWith(path, begin + trim, end, pattern),
                              ScanForPatternSimple(begin + trim, end, pattern)) << int(path);
                }
        }
    VirtualFree(mapping, 0, MEM_RELEASE);
}
