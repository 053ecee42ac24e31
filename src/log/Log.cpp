// Log: the start-up log file. See Log.h.
#include "log/Log.h"

constinit LogFile Log;

void OpenLog()
{
    // Binary mode with explicit CR LF: the file has Windows line ends whatever
    // the C runtime does with text mode, and the same bytes in the native build.
    // fopen shares the file for reading and writing with other programs.
    Log.stream = std::fopen(LogFileName, "wb");
}

void CloseLog()
{
    std::lock_guard<SpinLock> hold(Log.lineLock);
    if (Log.stream)
        std::fclose(Log.stream);
    Log.stream = nullptr;
}

void LogLine(std::string_view tag, std::string_view message)
{
    std::lock_guard<SpinLock> hold(Log.lineLock);
    if (!Log.stream)
        return;
    std::FILE* f = Log.stream;
    bool ok = std::fputc('[', f) != EOF && std::fwrite(tag.data(), 1, tag.size(), f) == tag.size() &&
              std::fputs("] ", f) != EOF && std::fwrite(message.data(), 1, message.size(), f) == message.size() &&
              std::fputs("\r\n", f) != EOF && std::fflush(f) == 0;
    if (!ok)
    {
        // A write error leaves the log failed for good; no retry.
        std::fclose(f);
        Log.stream = nullptr;
    }
}
