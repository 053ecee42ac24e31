// CommandChannel: the game's test control line. Commands arrive as lines on
// standard input, read by a thread of their own and handed to the main
// thread, which runs them between ticks (TestControl) and answers on standard
// output. The end of input only stops the reader: a game started with its
// input closed runs on until something else stops it.
#pragma once

#include <windows.h>

#include <string>

namespace CommandChannel
{
// Starts the reader thread (once). Without a standard input there is none.
void Start();

// Signalled while a line waits to be taken: the main loop waits on it
// together with its window messages.
HANDLE LineEvent();

// Takes the oldest waiting line (without its line end); false when none.
bool NextLine(std::string* line);

// Writes one line to standard output and flushes it at once: the reader on
// the other side waits for it.
void WriteLine(const std::string& line);
}
