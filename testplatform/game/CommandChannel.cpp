// CommandChannel: lines in on standard input, lines out on standard output.
// See CommandChannel.h.
#include "CommandChannel.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace CommandChannel
{
namespace
{
std::mutex lock;               // guards lines and the event's state
std::deque<std::string> lines; // complete lines not yet taken
HANDLE lineEvent;              // manual reset: set while lines is not empty
bool started;

void Push(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::move(line));
    SetEvent(lineEvent);
}

// Reads until the input ends. Bytes, not C runtime streams: a line is handed
// on as soon as its line end arrives.
void Read(HANDLE input)
{
    std::string partial;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0)
    {
        for (DWORD i = 0; i < count; i++)
        {
            if (buffer[i] == '\n')
            {
                Push(std::move(partial));
                partial.clear();
            }
            else
            {
                partial += buffer[i];
            }
        }
    }
    if (!partial.empty())
        Push(std::move(partial));
}
}

void Start()
{
    if (started)
        return;
    started = true;
    lineEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return;
    // Blocked in ReadFile for the program's whole life; the process ends it.
    std::thread(Read, input).detach();
}

HANDLE LineEvent() { return lineEvent; }

bool NextLine(std::string* line)
{
    std::lock_guard<std::mutex> guard(lock);
    if (lines.empty())
        return false;
    *line = std::move(lines.front());
    lines.pop_front();
    if (lines.empty())
        ResetEvent(lineEvent);
    return true;
}

void WriteLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}
