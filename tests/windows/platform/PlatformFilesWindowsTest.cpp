// The platform layer's file stamp and open on Windows: UTF-8 paths reach files
// whose names are not ASCII (through their wide-character names), folders and
// missing files have no stamp, a rewrite moves the stamp. Then the names cache
// finds the file of a script whose Latin-1 name is not ASCII.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "views/RoutineNames.h"

namespace
{
void WriteWide(const wchar_t* path, const char* bytes)
{
    std::FILE* f = _wfopen(path, L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs(bytes, f);
    std::fclose(f);
}
}

TEST(PlatformFiles, StampAndOpenByUtf8Path)
{
    CreateDirectoryW(L"brackwater-names", nullptr);
    DeleteFileW(L"brackwater-names/R\u00E9sum\u00E9.txt");
    const char* path = "brackwater-names/R\xC3\xA9sum\xC3\xA9.txt";
    Platform::FileStamp stamp;
    EXPECT_FALSE(Platform::ReadFileStamp(path, &stamp));
    EXPECT_EQ(Platform::OpenFileForReading(path), nullptr);
    EXPECT_FALSE(Platform::ReadFileStamp("brackwater-names", &stamp));  // a folder
    EXPECT_FALSE(Platform::ReadFileStamp("brackwater-names/\xFF.txt", &stamp));  // not UTF-8

    WriteWide(L"brackwater-names/R\u00E9sum\u00E9.txt", "10 first\n");
    ASSERT_TRUE(Platform::ReadFileStamp(path, &stamp));
    EXPECT_EQ(stamp.size, 9u);
    std::FILE* f = Platform::OpenFileForReading(path);
    ASSERT_NE(f, nullptr);
    char bytes[16] = {};
    EXPECT_EQ(std::fread(bytes, 1, sizeof(bytes), f), 9u);
    std::fclose(f);
    EXPECT_STREQ(bytes, "10 first\n");  // binary: the line end as written

    // The same size written again with a later time: the stamp moves.
    WriteWide(L"brackwater-names/R\u00E9sum\u00E9.txt", "10 later\n");
    HANDLE h = CreateFileW(L"brackwater-names/R\u00E9sum\u00E9.txt", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ULARGE_INTEGER time;
    time.QuadPart = stamp.modified + 10000000;  // one second on, in 100 ns
    FILETIME later = {time.LowPart, time.HighPart};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
    CloseHandle(h);
    Platform::FileStamp after;
    ASSERT_TRUE(Platform::ReadFileStamp(path, &after));
    EXPECT_EQ(after.size, stamp.size);
    EXPECT_EQ(after.modified, stamp.modified + 10000000);
    EXPECT_FALSE(after == stamp);
}

TEST(PlatformFiles, NamesFileOfALatin1ScriptName)
{
    CreateDirectoryW(L"brackwater-names", nullptr);
    WriteWide(L"brackwater-names/caf\u00E9.txt", "0x1A2B main_loop\r\n");
    RoutineNamesCache cache;
    LoadRoutineNames(cache, {"caf\xE9"}, 0);
    const RoutineNameTable* table = RoutineNamesOf(cache, "caf\xE9");
    ASSERT_NE(table, nullptr);
    const std::string* name = RoutineNameAt(*table, 0x1A2B);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, "main_loop");
}
