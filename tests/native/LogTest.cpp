// The log file: line format, CR LF, truncation, no interleaving, failed open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

TEST(Log, UnopenableFileDropsEveryLine)
{
    TempDir dir;
    std::filesystem::create_directory(LogFileName);  // a directory where the file would go
    OpenLog();
    LogLine("Main", "dropped");
    CloseLog();
    EXPECT_TRUE(std::filesystem::is_directory(LogFileName));
}
