// Log: the plug-in's start-up log.
//
// One file, "brackwaterlog.txt" in the game's working directory, emptied when
// the library loads. Each line is "[" tag "] " message CR LF and is flushed at
// once. The tag is the base name of the source that writes the line (Main,
// fwTimer, scrThread, Hwnd, ScriptRoutineTracer, Memory, ScriptView,
// RecordView, RoutineNames). No levels, no time stamps. If the file cannot be opened every line is silently dropped.
#pragma once

#include <cstdio>
#include <mutex>

#include "platform/SpinLock.h"
#include <string_view>

struct LogFile
{
    std::FILE* stream = nullptr;   // null: not open, or failed; lines are dropped
    SpinLock   lineLock;           // one line at a time: the script fiber and the
                                   // render thread may write together
};

extern LogFile Log;

inline constexpr const char* LogFileName = "brackwaterlog.txt";

// Static initialisation and unload of the library.
void OpenLog();
void CloseLog();

void LogLine(std::string_view tag, std::string_view message);
