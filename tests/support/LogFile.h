// Closes the log (so every line is in the file) and returns the file's bytes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "log/Log.h"

inline std::string ReadFileBytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string CloseAndReadLog()
{
    CloseLog();
    return ReadFileBytes(LogFileName);
}
