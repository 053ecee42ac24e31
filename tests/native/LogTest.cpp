// The log file: line format, CR LF, truncation, no interleaving, failed open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "support/LogFile.h"
#include "support/TempDir.h"

TEST(Log, WritesTaggedLinesWithCrLfAndTruncatesOnOpen)
{
    TempDir dir;
    {
        std::ofstream old(LogFileName);
        old << "left over from the last run\n";
    }
    OpenLog();
    LogLine("Main", "Completed Init!");
    // Flushed at once: the line is in the file before the log is closed.
    EXPECT_EQ(ReadFileBytes(LogFileName), "[Main] Completed Init!\r\n");
    LogLine("Memory", "Couldn't find pattern \"E8 ? ? ? ? 45 8D 46 2F\"");
    CloseLog();
    EXPECT_EQ(ReadFileBytes(LogFileName),
              "[Main] Completed Init!\r\n[Memory] Couldn't find pattern \"E8 ? ? ? ? 45 8D 46 2F\"\r\n");
}

TEST(Log, LinesFromTwoThreadsNeverInterleave)
{
    TempDir dir;
    OpenLog();
    const std::string a(200, 'a'), b(200, 'b');
    auto writer = [](const char* tag, const std::string& message) {
        for (int i = 0; i < 2000; i++)
            LogLine(tag, message);
    };
    std::thread t1(writer, "Main", std::cref(a));
    std::thread t2(writer, "Hwnd", std::cref(b));
    t1.join();
    t2.join();
    CloseLog();

    std::istringstream lines(ReadFileBytes(LogFileName));
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
    {
        ASSERT_TRUE(line == "[Main] " + a + "\r" || line == "[Hwnd] " + b + "\r") << line;
        count++;
    }
    EXPECT_EQ(count, 4000);
}

// A log that cannot be opened (something else where the file would go, a
// path into a folder that does not exist) or that fails at its first write (a
// full device): every line is dropped without a crash, nothing is written or
// made in the working directory, and the next load's log works again.
TEST(Log, UnwritableLogDropsEveryLineAndWritesNothing)
{
    namespace fs = std::filesystem;
    struct Case
    {
        const char* name;
        void (*block)();
    } cases[] = {
        {"a directory in its place", [] { fs::create_directory(LogFileName); }},
        {"a link into a missing folder", [] { fs::create_symlink("missing/brackwaterlog.txt", LogFileName); }},
        {"a full device", [] { fs::create_symlink("/dev/full", LogFileName); }},
    };
    auto entries = [] {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::current_path()))
            names.push_back(entry.path().filename().string());
        return names;
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        c.block();
        const std::vector<std::string> before = entries();
        OpenLog();
        for (int i = 0; i < 3; i++)
            LogLine("Main", "Completed Init!");
        EXPECT_EQ(Log.stream, nullptr) << c.name;  // failed for good: no retry
        CloseLog();
        EXPECT_EQ(entries(), before) << c.name;
        if (fs::is_directory(fs::symlink_status(LogFileName)))
            EXPECT_TRUE(fs::is_empty(LogFileName)) << c.name;

        fs::remove(LogFileName);
        OpenLog();
        LogLine("Main", "Completed Init!");
        EXPECT_EQ(CloseAndReadLog(), "[Main] Completed Init!\r\n") << c.name;
    }
}
